// DOS paths on a Windows host.  A DOS path already is a host path: a drive letter names that
// drive unless TARNWICK_DRIVE_<letter> maps it to another directory (a BBS moved from
// C:\TRIBBS to D:\BBS\TRIBBS keeps the paths in its records).  The host matches names without
// regard to case, so there is no lookup of our own; but a host file system that tells case
// apart (Wine's, the Linux machine underneath; a share served from one) can hold two names that
// differ in case alone, and then the host takes whichever it meets first.  Such a name is
// refused as ambiguous, as the Linux host refuses it.  The paths are still taken apart here and
// put together again, so that "..", a rooted path and the names that Windows would read in its
// own way (a device, a stream) can never reach above a drive's root or past a file.
//
// DOS paths are bytes in the OEM code page, as a DOS program has them; host paths are kept
// in UTF-8 and become UTF-16 only at the call into the host (dos/win32/services.cpp).
#include <windows.h>

#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/win32/win32.h"

namespace {

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Host names compare as the host compares them: without regard to case.
bool host_names_equal(std::string_view a, std::string_view b) {
  const std::wstring wide_a = win32_wide(a);
  const std::wstring wide_b = win32_wide(b);
  return CompareStringOrdinal(wide_a.c_str(), static_cast<int>(wide_a.size()), wide_b.c_str(),
                              static_cast<int>(wide_b.size()), TRUE) == CSTR_EQUAL;
}

// A root as the host spells it in full ("D:\BBS", "\\server\share\bbs"), backslashes only,
// no separator at its end unless it is a drive's own root ("D:\").
std::string full_root(std::string_view setting) {
  const std::wstring wide = win32_wide(setting);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) {
      full = wide;
      break;
    }
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);
  }
  std::string root = win32_utf8(full);
  for (char& c : root) {
    if (c == '/') c = '\\';
  }
  while (root.size() > 3 && root.back() == '\\') root.pop_back();
  if (root.size() == 2 && root[1] == ':') root += '\\';
  return root;
}

bool ends_in_separator(std::string_view path) {
  return !path.empty() && path.back() == '\\';
}

// Whether `root` contains `host_dir` (itself included), comparing whole components.
bool root_contains(std::string_view root, std::string_view host_dir) {
  if (host_dir.size() < root.size() || !host_names_equal(host_dir.substr(0, root.size()), root)) {
    return false;
  }
  return host_dir.size() == root.size() || ends_in_separator(root) || host_dir[root.size()] == '\\';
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
    std::size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string join_host(const std::string& root, const std::vector<std::string>& parts) {
  std::string path = root;
  for (const std::string& part : parts) {
    if (!ends_in_separator(path)) path += '\\';
    path += part;
  }
  return path;
}

bool has_drive(std::string_view dos_path) {
  return dos_path.size() >= 2 && dos_path[1] == ':' &&
         ((dos_path[0] >= 'A' && dos_path[0] <= 'Z') || (dos_path[0] >= 'a' && dos_path[0] <= 'z'));
}

// A character that no DOS file name holds (the wildcards, control characters), or that the
// host would read as something other than part of a name: a colon names a stream of the
// file, the others are refused by the host anyway.
bool rejected_in_name(char c) {
  return c == '*' || c == '?' || static_cast<unsigned char>(c) < 0x20 || c == ':' || c == '<' ||
         c == '>' || c == '|' || c == '"';
}

// The host drops dots and spaces at the end of a name, so ".. " would be ".." to it and
// climb a directory the DOS path never named; a name of nothing else is none DOS allows.
bool only_dots_and_spaces(std::string_view component) {
  return component.find_first_not_of(". ") == std::string_view::npos;
}

// The host reads a last component whose name, up to its first dot and without the blanks
// before it, is one of these as the device ("NUL.TXT", "nul ", "Con.A.B"), in any directory:
// such a name is no file, and an open or a creation would reach the device.  Only the last
// component is read so; a directory of such a name (one made beneath Wine) is a directory.
bool names_a_device(std::string_view component) {
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper;
  for (char c : base) upper += ascii_upper(c);
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (upper == device) return true;
  }
  if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) {
    return false;
  }
  // COM1 to COM9 and LPT1 to LPT9, and with the superscript digits (UTF-8 here) that Windows
  // takes for 1, 2 and 3.
  const std::string_view number = std::string_view(upper).substr(3);
  return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

struct Spelled {
  std::string root;
  std::vector<std::string> parts;
  bool trailing_separator = false;

  std::string host_path() const {
    std::string path = join_host(root, parts);
    if (trailing_separator && !parts.empty()) path += '\\';
    return path;
  }
};

DosOpenError spell(const DosDriveMap& drives, std::string_view host_cwd, std::string_view dos_path,
                   Spelled* spelled) {
  if (dos_path.empty()) return DosOpenError::invalid_request;
  std::string_view rest = dos_path;
  if (has_drive(rest)) {
    // The process keeps one current directory, so "C:NAME" starts at C:'s root too.
    spelled->root = drives.roots[static_cast<std::size_t>(ascii_upper(rest[0]) - 'A')];
    if (spelled->root.empty()) return DosOpenError::not_found;
    rest.remove_prefix(2);
  } else {
    // A path without a drive starts from the current directory, or from the root of the
    // drive that holds it; a current directory on no drive (a share named by its server)
    // gives such a path nothing to name.
    const int drive = host_cwd.empty() ? -1 : containing_drive(drives, host_cwd);
    if (drive < 0) return DosOpenError::not_found;
    spelled->root = drives.roots[static_cast<std::size_t>(drive)];
    if (!is_separator(rest.front())) {
      spelled->parts = split_host(host_cwd.substr(spelled->root.size()));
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
    if (only_dots_and_spaces(component)) return DosOpenError::not_found;
    for (char c : component) {
      if (rejected_in_name(c)) return DosOpenError::not_found;
    }
    spelled->parts.emplace_back(component);
    ends_in_name = true;
  }
  // The last component is the one the host may read as a device, whatever led to it ("NUL\.").
  if (!spelled->parts.empty() && names_a_device(spelled->parts.back())) {
    return DosOpenError::not_found;
  }
  spelled->trailing_separator = ends_in_name && is_separator(dos_path.back());
  return DosOpenError::none;
}

enum class Match { none, one, several };

// What `name` matches in the host directory `dir`: several when it matches several host names
// that differ only in case, none of them spelt exactly as `name` (an exact spelling is what the
// host takes, as the Linux host does).  A look at the name alone answers for a name that is not
// there or is spelt as the host holds it, which is the common case; only a name spelt otherwise
// lists what of the directory might match it.
Match match_in(const std::string& dir, const std::string& name) {
  WIN32_FIND_DATAW found;
  const std::wstring wide_name = win32_wide(name);
  HANDLE listing = FindFirstFileExW(win32_wide(join_host(dir, {name})).c_str(), FindExInfoBasic,
                                    &found, FindExSearchNameMatch, nullptr, 0);
  if (listing == INVALID_HANDLE_VALUE) return Match::none;
  FindClose(listing);
  if (wide_name == found.cFileName) return Match::one;
  // The host answers a name without wildcards with the one file it picks; a wildcard in place
  // of the last character makes it list every name that could match.
  std::wstring pattern = win32_wide(join_host(dir, {name}));
  pattern.back() = L'?';
  listing =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (listing == INVALID_HANDLE_VALUE) return Match::one;
  int matches = 0;
  bool exact = false;
  do {
    exact = exact || wide_name == found.cFileName;
    const int length = static_cast<int>(wcslen(found.cFileName));
    if (CompareStringOrdinal(found.cFileName, length, wide_name.c_str(),
                             static_cast<int>(wide_name.size()), TRUE) == CSTR_EQUAL) {
      ++matches;
    }
  } while (FindNextFileW(listing, &found));
  FindClose(listing);
  return matches > 1 && !exact ? Match::several : Match::one;
}

}  // namespace

std::wstring win32_wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

std::string win32_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length,
                      nullptr, nullptr);
  return utf8;
}

std::string win32_utf8_from_oem(std::string_view oem) {
  bool ascii = true;
  for (char c : oem) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii || oem.empty()) return std::string(oem);
  const int length =
      MultiByteToWideChar(CP_OEMCP, 0, oem.data(), static_cast<int>(oem.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, oem.data(), static_cast<int>(oem.size()), wide.data(), length);
  return win32_utf8(wide);
}

bool win32_oem_from_utf8(std::string_view utf8, std::string* oem) {
  bool ascii = true;
  for (char c : utf8) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    *oem = std::string(utf8);
    return true;
  }
  const std::wstring wide = win32_wide(utf8);
  BOOL lost = FALSE;
  const int length = WideCharToMultiByte(CP_OEMCP, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, &lost);
  if (length <= 0 || lost) return false;
  oem->assign(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_OEMCP, 0, wide.data(), static_cast<int>(wide.size()), oem->data(), length,
                      nullptr, nullptr);
  return true;
}

std::array<std::string, 26> win32_drive_settings() {
  std::array<std::string, 26> settings;
  std::array<bool, 26> seen{};
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return settings;
  static constexpr wchar_t kPrefix[] = L"TARNWICK_DRIVE_";
  constexpr std::size_t kPrefixLength = std::size(kPrefix) - 1;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    // The environment's names are matched without regard to case on Windows.
    if (text.size() < kPrefixLength + 2 ||
        CompareStringOrdinal(entry, static_cast<int>(kPrefixLength), kPrefix,
                             static_cast<int>(kPrefixLength), TRUE) != CSTR_EQUAL ||
        text[kPrefixLength + 1] != L'=') {
      continue;
    }
    wchar_t letter = text[kPrefixLength];
    if (letter >= L'a' && letter <= L'z') letter = static_cast<wchar_t>(letter - L'a' + L'A');
    if (letter < L'A' || letter > L'Z') continue;
    const auto drive = static_cast<std::size_t>(letter - L'A');
    if (seen[drive]) continue;
    seen[drive] = true;
    settings[drive] = win32_utf8(text.substr(kPrefixLength + 2));
  }
  FreeEnvironmentStringsW(block);
  return settings;
}

DosDriveMap dos_drive_map_from_settings() {
  DosDriveMap drives;
  const std::array<std::string, 26> settings = win32_drive_settings();
  for (std::size_t drive = 0; drive < 26; ++drive) {
    if (!settings[drive].empty()) {
      drives.roots[drive] = full_root(settings[drive]);
    } else {
      drives.roots[drive] = {static_cast<char>('A' + drive), ':', '\\'};
    }
  }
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
  const std::vector<std::string> parts = split_host(host_dir.substr(root.size()));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) form += '\\';
    form += parts[i];
  }
  // The limit is DOS's, in DOS characters: bytes of the OEM code page, not of UTF-8.
  std::string oem;
  if (!win32_oem_from_utf8(form, &oem) || oem.size() > kDosMaxCurrentDir) return false;
  *dos_dir = std::move(form);
  return true;
}

bool dos_path_uses_current_dir(std::string_view dos_path) {
  return !has_drive(dos_path);
}

DosResolved dos_spelled_path(const DosDriveMap& drives, std::string_view host_cwd,
                             std::string_view dos_path) {
  Spelled spelled;
  const DosOpenError error = spell(drives, host_cwd, win32_utf8_from_oem(dos_path), &spelled);
  if (error != DosOpenError::none) return {error, {}};
  return {DosOpenError::none, spelled.host_path()};
}

namespace {

// Whether a component below the drive's root matches several names.  Components are looked at
// from the root down, and the first that is not there ends the look: nothing below it is.
bool any_matches_several(const Spelled& spelled) {
  std::vector<std::string> parts;
  parts.reserve(spelled.parts.size());
  for (const std::string& component : spelled.parts) {
    const Match match = match_in(join_host(spelled.root, parts), component);
    if (match == Match::several) return true;
    if (match == Match::none) break;
    parts.push_back(component);
  }
  return false;
}

// Whether the host's own name of what `found` is open on ends in the first `count` components,
// spelt exactly so: then the host took each of them as spelt, and had no choice to make.
bool held_as_spelt(HANDLE found, const std::vector<std::string>& parts, std::size_t count) {
  std::vector<char> buffer(sizeof(FILE_NAME_INFO) + 2 * 32768);
  if (!GetFileInformationByHandleEx(found, FileNameInfo, buffer.data(),
                                    static_cast<DWORD>(buffer.size()))) {
    return false;
  }
  const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buffer.data());
  std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
  for (std::size_t i = count; i > 0; --i) {
    const std::size_t cut = name.find_last_of(L'\\');
    if (cut == std::wstring_view::npos || name.substr(cut + 1) != win32_wide(parts[i - 1])) {
      return false;
    }
    name = name.substr(0, cut);
  }
  return true;
}

}  // namespace

bool win32_matches_several(const DosDriveMap& drives, std::string_view host_cwd,
                           std::string_view dos_path, HANDLE found, bool found_is_parent) {
  Spelled spelled;
  if (spell(drives, host_cwd, win32_utf8_from_oem(dos_path), &spelled) != DosOpenError::none ||
      spelled.parts.empty()) {
    return false;
  }
  // What the host found in a directory it holds as spelt has one name only: the name itself,
  // or none of it (the host finds a name in any case, so no spelling of it is in there).
  const std::size_t count = spelled.parts.size() - (found_is_parent ? 1 : 0);
  if (found != INVALID_HANDLE_VALUE && held_as_spelt(found, spelled.parts, count)) return false;
  return any_matches_several(spelled);
}

// The host finds every name whatever its case, so the path as spelt is the path, unless a
// component below the drive's root matches several names.
DosResolved dos_resolve_path(const DosDriveMap& drives, std::string_view host_cwd,
                             std::string_view dos_path) {
  Spelled spelled;
  const DosOpenError error = spell(drives, host_cwd, win32_utf8_from_oem(dos_path), &spelled);
  if (error != DosOpenError::none) return {error, {}};
  if (any_matches_several(spelled)) return {DosOpenError::ambiguous_name, {}};
  return {DosOpenError::none, spelled.host_path()};
}
