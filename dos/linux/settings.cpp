// The Linux host's settings: the switches, the environment a misspelt setting is looked for in,
// the current directory and the drive map, each read from the process's environment.
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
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

namespace {

// The TARNWICK_DRIVE_<letter> settings in one pass over the environment: every open asks for
// them, and 26 getenv calls over a sysop's environment cost more than the open itself.  The
// first entry of a name counts, as for getenv.
std::array<const char*, 26> drive_settings() {
  static constexpr char kPrefix[] = "TARNWICK_DRIVE_";
  constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
  std::array<const char*, 26> settings{};
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* text = *entry;
    if (std::strncmp(text, kPrefix, kPrefixLength) != 0) continue;
    const char letter = text[kPrefixLength];
    if (letter < 'A' || letter > 'Z' || text[kPrefixLength + 1] != '=') continue;
    const char*& setting = settings[static_cast<std::size_t>(letter - 'A')];
    if (setting == nullptr) setting = text + kPrefixLength + 2;
  }
  return settings;
}

}  // namespace

// The drive roots' real paths cost a readlink per component of each root, so they are taken
// once per value of the settings: the settings belong to the sysop and may change between two
// calls (the tests change them), but looking at them costs only a pass over the environment.
const DosDriveMap& dos_linux::drives() {
  struct Cache {
    bool filled = false;
    std::array<std::string, 26> settings;
    std::array<bool, 26> set{};
    DosDriveMap map;
  };
  static Cache cache;
  const std::array<const char*, 26> settings = drive_settings();
  bool same = cache.filled;
  for (std::size_t drive = 0; drive < 26 && same; ++drive) {
    const char* setting = settings[drive];
    same = (setting != nullptr) == cache.set[drive] &&
           (setting == nullptr || cache.settings[drive] == setting);
  }
  if (!same) {
    for (std::size_t drive = 0; drive < 26; ++drive) {
      cache.set[drive] = settings[drive] != nullptr;
      cache.settings[drive] = settings[drive] != nullptr ? settings[drive] : "";
    }
    cache.map = dos_drive_map_from_settings();
    cache.filled = true;
  }
  return cache.map;
}

// An unset C: is the host root here; an unset other letter stands for nothing.
DosDriveWords dos_linux::drive_words(std::size_t drive) {
  const char* setting = drive_settings()[drive];
  const std::string name = std::string("TARNWICK_DRIVE_") + static_cast<char>('A' + drive);
  DosDriveWords words;
  words.unmapped = dos_host().drives().roots[drive].empty();
  if (setting != nullptr && *setting != '\0') {
    words.text = name + "=" + setting;
    return words;
  }
  const std::string missing = name + (setting == nullptr ? " is not set" : " is empty");
  words.text = drive == 2 ? missing + ", so C: is /" : missing;
  return words;
}

// Every drive that stands for a directory could have held it.
bool dos_linux::drive_listed(std::size_t drive, const DosDriveMap& drives) {
  return !drives.roots[drive].empty();
}
