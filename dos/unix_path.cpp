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

}  // namespace

DosDriveMap dos_drive_map_from_settings() {
  DosDriveMap drives;
  char name[] = "TARNWICK_DRIVE_?";
  for (std::size_t drive = 0; drive < 26; ++drive) {
    name[sizeof name - 2] = static_cast<char>('A' + drive);
    const char* setting = std::getenv(name);
    if (setting != nullptr && *setting != '\0') drives.roots[drive] = canonical_root(setting);
  }
  if (drives.roots[2].empty()) drives.roots[2] = "/";
  return drives;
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

DosResolved dos_resolve_path(const DosDriveMap& drives, std::string_view host_cwd,
                             std::string_view dos_path) {
  std::string root;
  std::vector<std::string> parts;  // components below root; ".." never pops past root
  std::string_view rest = dos_path;
  const bool has_drive = rest.size() >= 2 && rest[1] == ':' &&
                         ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'));
  if (has_drive) {
    // The host keeps no current directory per drive, so "C:NAME" starts at C:'s root too.
    root = drives.roots[static_cast<std::size_t>(ascii_lower(rest[0]) - 'a')];
    if (root.empty()) return {DosOpenError::not_found, {}};
    rest.remove_prefix(2);
  } else {
    const int drive = containing_drive(drives, host_cwd);
    root = drive < 0 ? "/" : drives.roots[static_cast<std::size_t>(drive)];
    if (rest.empty() || !is_separator(rest.front())) {
      parts = split_host(host_cwd.substr(root == "/" ? 0 : root.size()));
    }
  }

  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    const std::string component{rest.substr(0, end)};
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    std::string found;
    switch (lookup_component(join_host(root, parts), component, &found)) {
      case Lookup::exact:
      case Lookup::none:
        parts.push_back(component);
        break;
      case Lookup::unique:
        parts.push_back(found);
        break;
      case Lookup::ambiguous:
        return {DosOpenError::ambiguous_name, {}};
    }
  }
  return {DosOpenError::none, join_host(root, parts)};
}
