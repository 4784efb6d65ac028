// The Windows host's settings: the switches, the environment a misspelt setting is looked for
// in, the current directory and the drive map, each read from the process's environment.
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/host.h"
#include "dos/paths.h"
#include "dos/win32/host_calls.h"
#include "dos/win32/host_parts.h"
#include "dos/win32/win32.h"

namespace {

// One setting of the environment; empty when unset.  Read from the process environment, which
// the C runtime's putenv also sets, so a setting made either way is seen.
std::string setting(const char* name) {
  std::string value(64, '\0');
  for (;;) {
    const DWORD length =
        GetEnvironmentVariableA(name, value.data(), static_cast<DWORD>(value.size()));
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);
  }
}

}  // namespace

std::vector<std::string> dos_win32::environment() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    entries.push_back(win32_utf8(entry));
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

bool dos_win32::sharing() {
  return dos_setting_on("TARNWICK_SHARE", setting("TARNWICK_SHARE").c_str(), true);
}

bool dos_win32::tracing() {
  return dos_setting_on("TARNWICK_TRACE", setting("TARNWICK_TRACE").c_str(), false);
}

// The current directory in UTF-8; empty when the host cannot report it.
std::string dos_win32::current_dir() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) return {};
    if (length < buffer.size()) {
      buffer.resize(length);
      return win32_utf8(buffer);
    }
    buffer.resize(length);
  }
}

// The drive setting that decides where a DOS path with a drive letter lies, in the words a
// sysop sets it with.  Every letter stands for a host directory here (an unset one for the
// host's drive of that letter), so none is unmapped.
DosDriveWords dos_win32::drive_words(std::size_t drive) {
  const char letter = static_cast<char>('A' + drive);
  const std::string name = std::string("TARNWICK_DRIVE_") + letter;
  dos_host().drives();
  const DosDriveSettings settings = dos_drive_settings_read();
  if (!settings.values[drive].empty()) return {name + "=" + settings.values[drive], false};
  return {name + (!settings.set[drive] ? " is not set" : " is empty") + ", so " + letter + ": is " +
              letter + ":\\",
          false};
}

// Every letter stands for a drive of the host when it is not set, so a directory with a drive
// letter always lies under some drive; one on a share named without a letter ("\\server\share")
// may not.  The letters set to a directory could have held it: the others stand for the
// host's drives, which a directory under none of them is on none of either.  The settings are
// those of the map the caller was given.
bool dos_win32::drive_listed(std::size_t drive, const DosDriveMap&) {
  return !dos_drive_settings_read().values[drive].empty();
}
