// DOS paths over the host's rules (dos/paths.h): what both hosts do alike with a DOS path, a
// host directory and the drive settings.  Nothing here touches the file system; the rules do
// where they must (a drive root's real path).
#include "dos/paths.h"

#include <mutex>
#include <utility>

namespace {

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool has_drive(std::string_view dos_path) {
  return dos_path.size() >= 2 && dos_path[1] == ':' &&
         ((dos_path[0] >= 'A' && dos_path[0] <= 'Z') || (dos_path[0] >= 'a' && dos_path[0] <= 'z'));
}

// A character that no DOS file name holds: the wildcards, which DOS would expand or refuse, and
// control characters.  Such a name can never be one that another node created.
bool rejected_in_name(char c) {
  return c == '*' || c == '?' || static_cast<unsigned char>(c) < 0x20;
}

bool refused(const DosPathRules& rules, std::string_view component) {
  if (rules.refuses_name != nullptr && rules.refuses_name(component)) return true;
  for (char c : component) {
    if (rejected_in_name(c)) return true;
  }
  return false;
}

// Whether `root` contains `host_dir` (itself included), comparing whole components.
bool root_contains(const DosPathRules& rules, std::string_view root, std::string_view host_dir) {
  if (host_dir.size() < root.size() || !rules.names_equal(host_dir.substr(0, root.size()), root)) {
    return false;
  }
  return host_dir.size() == root.size() || root.back() == rules.separator ||
         host_dir[root.size()] == rules.separator;
}

// The components of `host_dir` below the root of `drive`, which contains it.
std::vector<std::string> below_root(const DosPathRules& rules, const DosDriveMap& drives, int drive,
                                    std::string_view host_dir) {
  return dos_split_host(rules,
                        host_dir.substr(drives.roots[static_cast<std::size_t>(drive)].size()));
}

}  // namespace

std::string dos_join_host(const DosPathRules& rules, const std::string& root,
                          const std::vector<std::string>& parts) {
  std::string path = root;
  for (const std::string& part : parts) {
    if (path.empty() || path.back() != rules.separator) path += rules.separator;
    path += part;
  }
  return path;
}

std::string dos_spelled_host_path(const DosPathRules& rules, const DosSpelled& spelled) {
  std::string path = dos_join_host(rules, spelled.root, spelled.parts);
  if (spelled.trailing_separator && !spelled.parts.empty()) path += rules.separator;
  return path;
}

std::vector<std::string> dos_split_host(const DosPathRules& rules, std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find(rules.separator, start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

int dos_containing_drive(const DosPathRules& rules, const DosDriveMap& drives,
                         std::string_view host_dir) {
  int best = -1;
  for (int drive = 0; drive < 26; ++drive) {
    const std::string& root = drives.roots[static_cast<std::size_t>(drive)];
    if (root.empty() || !root_contains(rules, root, host_dir)) continue;
    if (best < 0 || root.size() > drives.roots[static_cast<std::size_t>(best)].size()) {
      best = drive;
    }
  }
  return best;
}

DosOpenError dos_spell(const DosPathRules& rules, const DosDriveMap& drives,
                       std::string_view host_cwd, std::string_view dos_path, DosSpelled* spelled) {
  if (dos_path.empty()) return DosOpenError::invalid_request;
  std::string_view rest = dos_path;
  if (has_drive(rest)) {
    // The process keeps one current directory, not one a drive, so "C:NAME" starts at C:'s
    // root too.
    spelled->root = drives.roots[static_cast<std::size_t>(ascii_lower(rest[0]) - 'a')];
    if (spelled->root.empty()) return DosOpenError::not_found;
    rest.remove_prefix(2);
  } else {
    // Without a current directory there is nothing a relative path (or one that starts at the
    // current drive's root) can name, and a host directory under no drive's root is no current
    // directory: it has no drive.  Resolving such a path from the host root, or from that host
    // directory, would hand a node files it was never pointed at.
    if (host_cwd.empty() || !rules.absolute(host_cwd)) return DosOpenError::not_found;
    const int drive = dos_containing_drive(rules, drives, host_cwd);
    if (drive < 0) return DosOpenError::not_found;
    spelled->root = drives.roots[static_cast<std::size_t>(drive)];
    if (!is_separator(rest.front())) spelled->parts = below_root(rules, drives, drive, host_cwd);
  }
  bool ends_in_name = false;
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    const std::string_view component = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    if (component.empty()) continue;
    ends_in_name = false;
    if (component == ".") continue;
    if (component == "..") {
      if (!spelled->parts.empty()) spelled->parts.pop_back();
      continue;
    }
    if (refused(rules, component)) return DosOpenError::not_found;
    spelled->parts.emplace_back(component);
    ends_in_name = true;
  }
  // The last component is the one a host may read as a device, whatever led to it ("NUL\.").
  if (rules.refuses_last != nullptr && !spelled->parts.empty() &&
      rules.refuses_last(spelled->parts.back())) {
    return DosOpenError::not_found;
  }
  spelled->trailing_separator = ends_in_name && is_separator(dos_path.back());
  return DosOpenError::none;
}

bool dos_form_of_dir(const DosPathRules& rules, const DosDriveMap& drives,
                     std::string_view host_dir, std::string* dos_dir) {
  const int drive = dos_containing_drive(rules, drives, host_dir);
  if (drive < 0) return false;
  std::string form{static_cast<char>('A' + drive), ':', '\\'};
  const std::vector<std::string> parts = below_root(rules, drives, drive, host_dir);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) form += '\\';
    form += parts[i];
  }
  // The limit is DOS's, in DOS characters, whatever the host's text holds.
  const std::size_t length = rules.dos_length != nullptr ? rules.dos_length(form) : form.size();
  if (length == std::string_view::npos || length > kDosMaxCurrentDir) return false;
  *dos_dir = std::move(form);
  return true;
}

DosDriveMap dos_drive_map_of(const DosPathRules& rules,
                             const std::array<std::string, 26>& settings) {
  DosDriveMap drives;
  for (std::size_t drive = 0; drive < 26; ++drive) {
    drives.roots[drive] = !settings[drive].empty() ? rules.root_from_setting(settings[drive])
                                                   : rules.unset_root(drive);
  }
  return drives;
}

const DosDriveMap& dos_drive_map_through(const DosPathRules& rules, DosDriveMapCache* cache) {
  DosDriveSettings settings = rules.drive_settings();
  bool absolute = true;
  for (const std::string& setting : settings.values) {
    absolute = absolute && (setting.empty() || rules.absolute(setting));
  }
  if (!absolute) {
    cache->relative = dos_drive_map_of(rules, settings.values);
    cache->read = std::move(settings);
    return cache->relative;
  }
  if (!cache->filled || cache->settings != settings) {
    cache->map = dos_drive_map_of(rules, settings.values);
    cache->settings = settings;
    cache->filled = true;
  }
  cache->read = std::move(settings);
  return cache->map;
}

namespace {

std::mutex own_lock;
DosDriveMapCache own_cache;

}  // namespace

const DosDriveMap& dos_own_drives() {
  const std::lock_guard<std::mutex> hold(own_lock);
  return dos_drive_map_through(dos_host_path_rules(), &own_cache);
}

DosDriveSettings dos_drive_settings_read() {
  const std::lock_guard<std::mutex> hold(own_lock);
  return own_cache.read;
}

DosDriveMap dos_drive_map_from_settings() {
  return dos_own_drives();
}

int dos_drive_containing(const DosDriveMap& drives, std::string_view host_dir) {
  return dos_containing_drive(dos_host_path_rules(), drives, host_dir);
}

bool dos_dir_from_host(const DosDriveMap& drives, std::string_view host_dir, std::string* dos_dir) {
  return dos_form_of_dir(dos_host_path_rules(), drives, host_dir, dos_dir);
}

bool dos_path_uses_current_dir(std::string_view dos_path) {
  return !has_drive(dos_path);
}

DosResolved dos_spelled_path(const DosDriveMap& drives, std::string_view host_cwd,
                             std::string_view dos_path) {
  const DosPathRules& rules = dos_host_path_rules();
  DosSpelled spelled;
  const DosOpenError error =
      rules.host_text != nullptr
          ? dos_spell(rules, drives, host_cwd, rules.host_text(dos_path), &spelled)
          : dos_spell(rules, drives, host_cwd, dos_path, &spelled);
  if (error != DosOpenError::none) return {error, {}};
  return {DosOpenError::none, dos_spelled_host_path(rules, spelled)};
}
