// DOS paths on a Linux host: the host's rules for dos/paths.cpp, and the lookup of a path
// component in its directory, which alone touches the file system.  Drive letters map to host
// directories through TARNWICK_DRIVE_<letter>, and an unset C: is the host's root.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dos/dos.h"
#include "dos/paths.h"

namespace {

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

bool absolute(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

// The settings in one pass over the environment, the first entry of a name counting as for
// getenv: 26 getenv calls over a sysop's environment cost more than the open that asks.
DosDriveSettings drive_settings() {
  static constexpr char kPrefix[] = "TARNWICK_DRIVE_";
  constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
  DosDriveSettings settings;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* text = *entry;
    if (std::strncmp(text, kPrefix, kPrefixLength) != 0) continue;
    const char letter = text[kPrefixLength];
    if (letter < 'A' || letter > 'Z' || text[kPrefixLength + 1] != '=') continue;
    const auto drive = static_cast<std::size_t>(letter - 'A');
    if (settings.set[drive]) continue;
    settings.set[drive] = true;
    settings.values[drive] = text + kPrefixLength + 2;
  }
  return settings;
}

// A drive root as a canonical absolute path, so that it compares equal to what getcwd()
// reports for the same directory even through symbolic links.  The real path costs a readlink
// per component; where the current directory lies in the setting, the setting is already real,
// which one getcwd() tells: getcwd() names every directory on its way as it is, never through a
// link, and with no empty, "." or ".." component.
std::string canonical_root(std::string_view setting) {
  std::string_view trimmed = setting;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed == "/") return "/";
  if (absolute(trimmed)) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr && cwd[0] == '/') {
      const std::string_view here(cwd);
      if (here.substr(0, trimmed.size()) == trimmed &&
          (here.size() == trimmed.size() || here[trimmed.size()] == '/')) {
        return std::string(trimmed);
      }
    }
  }
  const std::string text(setting);
  std::unique_ptr<char, decltype(&std::free)> real(realpath(text.c_str(), nullptr), &std::free);
  std::string root = real != nullptr ? real.get() : text;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

std::string unset_root(std::size_t drive) {
  // Appended rather than assigned from a literal: GCC 12 at -O3 reports a false -Wrestrict
  // overlap for a literal assigned to a string it cannot see is empty.
  std::string root;
  if (drive == 2) root.push_back('/');
  return root;
}

// Every name DOS could give is a name here, its bytes are the host's own, and names differ in
// any byte.
constexpr DosPathRules kRules = {
    .separator = '/',
    .names_equal = [](std::string_view a, std::string_view b) { return a == b; },
    .absolute = absolute,
    .drive_settings = drive_settings,
    .root_from_setting = canonical_root,
    .unset_root = unset_root,
};

enum class Lookup { exact, unique, none, ambiguous };

// Finds `name` in host directory `dir`: the exact name, else the one entry that equals it
// without regard to ASCII case.  Listings are read afresh each time: another node may have
// created the file since the last call.
// Every name that matched is kept in `all` when it is given, for a refusal to name them.
Lookup lookup_component(const std::string& dir, const std::string& name, std::string* found,
                        std::vector<std::string>* all = nullptr) {
  struct stat info;
  if (lstat(dos_join_host(kRules, dir, {name}).c_str(), &info) == 0) return Lookup::exact;
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return Lookup::none;
  int matches = 0;
  while (const dirent* entry = readdir(listing)) {
    if (ascii_iequal(entry->d_name, name)) {
      *found = entry->d_name;
      ++matches;
      if (all != nullptr) all->push_back(dos_join_host(kRules, dir, {entry->d_name}));
    }
  }
  closedir(listing);
  if (matches > 1) return Lookup::ambiguous;
  return matches == 1 ? Lookup::unique : Lookup::none;
}

}  // namespace

const DosPathRules& dos_host_path_rules() {
  return kRules;
}

namespace {

// Spells each component of `spelled` as the host spells it, in place; false where one matches
// several host names, which are then in *matches where it is given.
bool spell_as_host(DosSpelled* spelled, std::vector<std::string>* matches = nullptr) {
  std::vector<std::string> parts;
  parts.reserve(spelled->parts.size());
  for (const std::string& component : spelled->parts) {
    std::string found;
    if (matches != nullptr) matches->clear();
    switch (
        lookup_component(dos_join_host(kRules, spelled->root, parts), component, &found, matches)) {
      case Lookup::exact:
      case Lookup::none:
        parts.push_back(component);
        break;
      case Lookup::unique:
        parts.push_back(std::move(found));
        break;
      case Lookup::ambiguous:
        return false;
    }
  }
  spelled->parts = std::move(parts);
  return true;
}

}  // namespace

DosResolved dos_resolve_path(const DosDriveMap& drives, std::string_view host_cwd,
                             std::string_view dos_path) {
  DosSpelled spelled;
  const DosOpenError error = dos_spell(kRules, drives, host_cwd, dos_path, &spelled);
  if (error != DosOpenError::none) return {error, {}};
  if (!spell_as_host(&spelled)) return {DosOpenError::ambiguous_name, {}};
  return {DosOpenError::none, dos_spelled_host_path(kRules, spelled)};
}

std::string dos_case_matches(const DosDriveMap& drives, std::string_view host_cwd,
                             std::string_view dos_path) {
  DosSpelled spelled;
  if (dos_spell(kRules, drives, host_cwd, dos_path, &spelled) != DosOpenError::none) return {};
  std::vector<std::string> all;
  if (spell_as_host(&spelled, &all)) return {};
  std::sort(all.begin(), all.end());
  std::string named;
  for (std::size_t i = 0; i < all.size(); ++i) {
    named += (i == 0 ? "" : i + 1 == all.size() ? " and " : ", ") + all[i];
  }
  return named;
}
