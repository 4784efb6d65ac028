// DOS paths on a Unix host: drive letters to host directories, and back for the current
// directory.  Only the lookup of a single path component touches the file system.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "dos/dos.h"

namespace {

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// A drive root as a canonical absolute path, so that it compares equal to what getcwd()
// reports for the same directory even through symbolic links.
std::string canonical_root(const char* setting) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(setting, nullptr), &std::free);
  std::string root = real != nullptr ? real.get() : setting;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// Whether `root` contains `host_dir` (itself included), comparing whole components.
bool root_contains(std::string_view root, std::string_view host_dir) {
  if (root == "/") return !host_dir.empty() && host_dir.front() == '/';
  if (host_dir.substr(0, root.size()) != root) return false;
  return host_dir.size() == root.size() || host_dir[root.size()] == '/';
}

// The drive whose root contains host_dir, preferring the longest root; -1 for none.
int containing_drive(const DosDriveMap& drives, std::string_view host_dir) {
  int best = -1;
  for (int drive = 0; drive < 26; ++drive) {
    const std::string& root = drives.roots[static_cast<std::size_t>(drive)];
    if (root.empty() || !root_contains(root, host_dir)) continue;
    if (best < 0 || root.size() > drives.roots[static_cast<std::size_t>(best)].size()) {
      best = drive;
    }
  }
  return best;
}

std::vector<std::string> split_host(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string join_host(const std::string& root, const std::vector<std::string>& parts) {
  std::string path = root;
  for (const std::string& part : parts) {
    if (path.empty() || path.back() != '/') path += '/';
    path += part;
  }
  return path;
}

enum class Lookup { exact, unique, none, ambiguous };

// Finds `name` in host directory `dir`: the exact name, else the one entry that equals it
// without regard to ASCII case.  Listings are read afresh each time: another node may have
// created the file since the last call.
Lookup lookup_component(const std::string& dir, const std::string& name, std::string* found) {
  struct stat info;
  if (lstat(join_host(dir, {name}).c_str(), &info) == 0) return Lookup::exact;
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return Lookup::none;
  int matches = 0;
  while (const dirent* entry = readdir(listing)) {
    if (ascii_iequal(entry->d_name, name)) {
      *found = entry->d_name;
      ++matches;
    }
  }
  closedir(listing);
  if (matches > 1) return Lookup::ambiguous;
  return matches == 1 ? Lookup::unique : Lookup::none;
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

// A DOS path taken apart without looking at the file system: the host root it starts from, its
// components below that root with "." and ".." applied, and whether it ends in a separator
// after a name (which DOS takes as a directory, never as a file to open or create).
struct Spelled {
  std::string root;
  std::vector<std::string> parts;
  bool trailing_separator = false;

  std::string host_path() const {
    std::string path = join_host(root, parts);
    if (trailing_separator && !parts.empty()) path += '/';
    return path;
  }
};

DosOpenError spell(const DosDriveMap& drives, std::string_view host_cwd, std::string_view dos_path,
                   Spelled* spelled) {
  if (dos_path.empty()) return DosOpenError::invalid_request;
  std::string_view rest = dos_path;
  if (has_drive(rest)) {
    // The host keeps no current directory per drive, so "C:NAME" starts at C:'s root too.
    spelled->root = drives.roots[static_cast<std::size_t>(ascii_lower(rest[0]) - 'a')];
    if (spelled->root.empty()) return DosOpenError::not_found;
    rest.remove_prefix(2);
  } else {
    // Without a current directory there is nothing a relative path (or one that starts at the
    // current drive's root) can name, and a host directory under no drive's root is no current
    // directory: it has no drive.  Resolving such a path from the host root, or from that host
    // directory, would hand a node files it was never pointed at.
    if (host_cwd.empty() || host_cwd.front() != '/') return DosOpenError::not_found;
    const int drive = containing_drive(drives, host_cwd);
    if (drive < 0) return DosOpenError::not_found;
    spelled->root = drives.roots[static_cast<std::size_t>(drive)];
    if (!is_separator(rest.front())) {
      spelled->parts = split_host(host_cwd.substr(spelled->root == "/" ? 0 : spelled->root.size()));
    }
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
    for (char c : component) {
      if (rejected_in_name(c)) return DosOpenError::not_found;
    }
    spelled->parts.emplace_back(component);
    ends_in_name = true;
  }
  spelled->trailing_separator = ends_in_name && is_separator(dos_path.back());
  return DosOpenError::none;
}

}  // namespace

DosDriveMap dos_drive_map_from_settings() {
  DosDriveMap drives;
  char name[] = "TARNWICK_DRIVE_?";
  for (std::size_t drive = 0; drive < 26; ++drive) {
    name[sizeof name - 2] = static_cast<char>('A' + drive);
    const char* setting = std::getenv(name);
    if (setting != nullptr && *setting != '\0') drives.roots[drive] = canonical_root(setting);
  }
  // Appended rather than assigned from a literal: GCC 12 at -O3 reports a false -Wrestrict
  // overlap for a literal assigned to a string it cannot see is empty.
  if (drives.roots[2].empty()) drives.roots[2].push_back('/');
  return drives;
}

int dos_drive_containing(const DosDriveMap& drives, std::string_view host_dir) {
  return containing_drive(drives, host_dir);
}

bool dos_dir_from_host(const DosDriveMap& drives, std::string_view host_dir, std::string* dos_dir) {
  const int drive = containing_drive(drives, host_dir);
  if (drive < 0) return false;
  const std::string& root = drives.roots[static_cast<std::size_t>(drive)];
  std::string form{static_cast<char>('A' + drive), ':', '\\'};
  const std::vector<std::string> parts = split_host(host_dir.substr(root == "/" ? 0 : root.size()));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) form += '\\';
    form += parts[i];
  }
  if (form.size() > kDosMaxCurrentDir) return false;
  *dos_dir = std::move(form);
  return true;
}

bool dos_path_uses_current_dir(std::string_view dos_path) {
  return !has_drive(dos_path);
}

DosResolved dos_spelled_path(const DosDriveMap& drives, std::string_view host_cwd,
                             std::string_view dos_path) {
  Spelled spelled;
  const DosOpenError error = spell(drives, host_cwd, dos_path, &spelled);
  if (error != DosOpenError::none) return {error, {}};
  return {DosOpenError::none, spelled.host_path()};
}

DosResolved dos_resolve_path(const DosDriveMap& drives, std::string_view host_cwd,
                             std::string_view dos_path) {
  Spelled spelled;
  const DosOpenError error = spell(drives, host_cwd, dos_path, &spelled);
  if (error != DosOpenError::none) return {error, {}};
  std::vector<std::string> parts;
  parts.reserve(spelled.parts.size());
  for (const std::string& component : spelled.parts) {
    std::string found;
    switch (lookup_component(join_host(spelled.root, parts), component, &found)) {
      case Lookup::exact:
      case Lookup::none:
        parts.push_back(component);
        break;
      case Lookup::unique:
        parts.push_back(std::move(found));
        break;
      case Lookup::ambiguous:
        return {DosOpenError::ambiguous_name, {}};
    }
  }
  spelled.parts = std::move(parts);
  return {DosOpenError::none, spelled.host_path()};
}
