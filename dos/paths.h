// DOS paths over a host's rules: the spelling of a DOS path as a host path, the drive that
// holds a host directory and the DOS form of that directory, and the drive map built from the
// settings, written once in dos/paths.cpp.  Each host describes its rules (dos/<host>/path.cpp)
// and keeps what only it does: Linux looks a component up in its directory's listing, Windows
// converts text and asks the host what it holds.  Internal to dos/.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dos/dos.h"

// TARNWICK_DRIVE_A .. TARNWICK_DRIVE_Z as one pass over the environment found them: each value
// ("" for an unset or empty setting) and whether it is set at all, which a sysop is told apart.
struct DosDriveSettings {
  std::array<std::string, 26> values;
  std::array<bool, 26> set{};
  bool operator==(const DosDriveSettings&) const = default;
};

struct DosPathRules {
  // Between the components of a host path, and after a root only when the root is a drive's
  // own ("/", "C:\").
  char separator;
  // Whether two host names are one name to the host: byte for byte, or without regard to case.
  bool (*names_equal)(std::string_view a, std::string_view b);
  // Beside DOS's own refusals (wildcards, control characters): whether the host would read a
  // component as something other than a name DOS gave it; null for none.
  bool (*refuses_name)(std::string_view component) = nullptr;
  // Whether the host would read a path's last component as something other than a file (a
  // device); null for none.
  bool (*refuses_last)(std::string_view component) = nullptr;
  // Whether a host path starts from a root of its own, not from where the process is: only
  // such a current directory can lie on a drive, and only such a setting names the same root
  // whatever the current directory, so that the root made of it may be kept while it holds.
  bool (*absolute)(std::string_view host_path);
  // A DOS program's bytes as the host's text; null where they are the same.
  std::string (*host_text)(std::string_view dos_path) = nullptr;
  // The length in DOS characters of host text, std::string_view::npos where it has no DOS
  // form; null where a byte is a character.
  std::size_t (*dos_length)(std::string_view text) = nullptr;

  // TARNWICK_DRIVE_A .. TARNWICK_DRIVE_Z in one pass over the environment.
  DosDriveSettings (*drive_settings)();
  // The root a setting names, spelt as the host reports its directories.
  std::string (*root_from_setting)(std::string_view setting);
  // The root of a letter without a setting; empty for none.
  std::string (*unset_root)(std::size_t drive);
};

// The rules of the host this library is built for.
const DosPathRules& dos_host_path_rules();

// A DOS path taken apart without looking at the file system: the host root it starts from, its
// components below that root with "." and ".." applied, and whether it ends in a separator
// after a name (which DOS takes as a directory, never as a file to open or create).
struct DosSpelled {
  std::string root;
  std::vector<std::string> parts;
  bool trailing_separator = false;
};

// `root` and `parts` joined by the host's separator.
std::string dos_join_host(const DosPathRules& rules, const std::string& root,
                          const std::vector<std::string>& parts);
// The host path of a spelled path, with its trailing separator.
std::string dos_spelled_host_path(const DosPathRules& rules, const DosSpelled& spelled);
// The components of a host path, without empty ones.
std::vector<std::string> dos_split_host(const DosPathRules& rules, std::string_view path);

// Spells `dos_path`, already in the host's text, from the drive it names or the one whose root
// holds `host_cwd`; the errors are dos_spelled_path()'s.
DosOpenError dos_spell(const DosPathRules& rules, const DosDriveMap& drives,
                       std::string_view host_cwd, std::string_view dos_path, DosSpelled* spelled);
// dos_drive_containing() and dos_dir_from_host() over the given rules.
int dos_containing_drive(const DosPathRules& rules, const DosDriveMap& drives,
                         std::string_view host_dir);
bool dos_form_of_dir(const DosPathRules& rules, const DosDriveMap& drives,
                     std::string_view host_dir, std::string* dos_dir);
// The drive map that `settings` (as drive_settings() reads them) give.
DosDriveMap dos_drive_map_of(const DosPathRules& rules,
                             const std::array<std::string, 26>& settings);

// The drive map of the settings now, rebuilt only when they differ from the ones `cache` was
// built from or one of them is not absolute: a root costs the host a look at the file system or
// at the current directory, the settings only a pass over the environment.  A map with a
// relative setting is kept apart, so that the one it replaced still answers once the setting
// is gone; `read` is what the last call found, whichever map it gave.
struct DosDriveMapCache {
  bool filled = false;
  DosDriveSettings settings;
  DosDriveMap map;
  DosDriveSettings read;
  DosDriveMap relative;
};
const DosDriveMap& dos_drive_map_through(const DosPathRules& rules, DosDriveMapCache* cache);

// The drive map of this host's settings now, from the one cache the process keeps of them:
// every reader of the drives, on either host, comes here (as the DosHost's `drives` entry).
// The settings belong to the sysop and may change between two calls, so each call looks at
// the environment once, and makes roots again only when the settings differ.
const DosDriveMap& dos_own_drives();
// The settings the last dos_own_drives() read, without another look at the environment: for
// the words of a drive whose map was just asked for.  A copy, as another thread may read them
// again meanwhile.
DosDriveSettings dos_drive_settings_read();

// The host files that the first component of `dos_path` matching several names matches,
// listed for a sysop ("/a/doors.tmp and /a/Doors.Tmp"); "" where none does or the host cannot
// tell.
std::string dos_case_matches(const DosDriveMap& drives, std::string_view host_cwd,
                             std::string_view dos_path);
