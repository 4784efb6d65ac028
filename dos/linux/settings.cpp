// The Linux host's settings: the switches, the environment a misspelt setting is looked for in,
// the current directory and the drive map, each read from the process's environment.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/host.h"
#include "dos/linux/host_parts.h"
#include "dos/paths.h"

bool dos_linux::tracing() {
  return dos_setting_on("TARNWICK_TRACE", std::getenv("TARNWICK_TRACE"), false);
}

std::vector<std::string> dos_linux::environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

bool dos_linux::sharing() {
  return dos_setting_on("TARNWICK_SHARE", std::getenv("TARNWICK_SHARE"), true);
}

// Empty when the process has no current directory it can name: deleted, or longer than the
// host reports.
std::string dos_linux::current_dir() {
  char buffer[4096];
  if (getcwd(buffer, sizeof buffer) == nullptr || buffer[0] != '/') return {};
  return buffer;
}

// An unset C: is the host root here; an unset other letter stands for nothing.
DosDriveWords dos_linux::drive_words(std::size_t drive) {
  const std::string name = std::string("TARNWICK_DRIVE_") + static_cast<char>('A' + drive);
  DosDriveWords words;
  words.unmapped = dos_host().drives().roots[drive].empty();
  const DosDriveSettings settings = dos_drive_settings_read();
  if (!settings.values[drive].empty()) {
    words.text = name + "=" + settings.values[drive];
    return words;
  }
  const std::string missing = name + (!settings.set[drive] ? " is not set" : " is empty");
  words.text = drive == 2 ? missing + ", so C: is /" : missing;
  return words;
}

// Every drive that stands for a directory could have held it.
bool dos_linux::drive_listed(std::size_t drive, const DosDriveMap& drives) {
  return !drives.roots[drive].empty();
}
