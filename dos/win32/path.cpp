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
// in UTF-8 and become UTF-16 only at the call into the host (dos/win32/primitives.cpp).
#include <windows.h>

#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/paths.h"
#include "dos/win32/win32.h"

namespace {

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

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

// A drive's letter and a separator after it, or a share's double separator; "D:BBS" and "\BBS"
// are read from where the process is, on the current drive.
bool absolute(std::string_view path) {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) return true;
  return path.size() >= 3 && path[1] == ':' && is_separator(path[2]) &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// A character the host would read as something other than part of a name: a colon names a
// stream of the file, the others are refused by the host anyway.  The host drops dots and
// spaces at the end of a name, so ".. " would be ".." to it and climb a directory the DOS path
// never named; a name of nothing else is none DOS allows.
bool refuses_name(std::string_view component) {
  return component.find_first_not_of(". ") == std::string_view::npos ||
         component.find_first_of(":<>|\"") != std::string_view::npos;
}

std::size_t oem_length(std::string_view text) {
  std::string oem;
  return win32_oem_from_utf8(text, &oem) ? oem.size() : std::string_view::npos;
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

constexpr DosPathRules kRules = {
    .separator = '\\',
    .names_equal = host_names_equal,
    .refuses_name = refuses_name,
    .refuses_last = names_a_device,
    .absolute = absolute,
    .host_text = win32_utf8_from_oem,
    .dos_length = oem_length,
    .drive_settings = win32_drive_settings,
    .root_from_setting = full_root,
    // Every letter stands for a drive of the host when it is not set.
    .unset_root = [](std::size_t drive) -> std::string {
      return {static_cast<char>('A' + drive), ':', '\\'};
    },
};

enum class Match { none, one, several };

// What `name` matches in the host directory `dir`: several when it matches several host names
// that differ only in case, none of them spelt exactly as `name` (an exact spelling is what the
// host takes, as the Linux host does).  A look at the name alone answers for a name that is not
// there or is spelt as the host holds it, which is the common case; only a name spelt otherwise
// lists what of the directory might match it.
Match match_in(const std::string& dir, const std::string& name) {
  WIN32_FIND_DATAW found;
  const std::wstring wide_name = win32_wide(name);
  HANDLE listing = FindFirstFileExW(win32_wide(dos_join_host(kRules, dir, {name})).c_str(),
                                    FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (listing == INVALID_HANDLE_VALUE) return Match::none;
  FindClose(listing);
  if (wide_name == found.cFileName) return Match::one;
  // The host answers a name without wildcards with the one file it picks; a wildcard in place
  // of the last character makes it list every name that could match.
  std::wstring pattern = win32_wide(dos_join_host(kRules, dir, {name}));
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

DosDriveSettings win32_drive_settings() {
  DosDriveSettings settings;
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
    if (settings.set[drive]) continue;
    settings.set[drive] = true;
    settings.values[drive] = win32_utf8(text.substr(kPrefixLength + 2));
  }
  FreeEnvironmentStringsW(block);
  return settings;
}

const DosPathRules& dos_host_path_rules() {
  return kRules;
}

namespace {

// Whether a component below the drive's root matches several names.  Components are looked at
// from the root down, and the first that is not there ends the look: nothing below it is.
bool any_matches_several(const DosSpelled& spelled) {
  std::vector<std::string> parts;
  parts.reserve(spelled.parts.size());
  for (const std::string& component : spelled.parts) {
    const Match match = match_in(dos_join_host(kRules, spelled.root, parts), component);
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
  DosSpelled spelled;
  if (dos_spell(kRules, drives, host_cwd, win32_utf8_from_oem(dos_path), &spelled) !=
          DosOpenError::none ||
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
  DosSpelled spelled;
  const DosOpenError error =
      dos_spell(kRules, drives, host_cwd, win32_utf8_from_oem(dos_path), &spelled);
  if (error != DosOpenError::none) return {error, {}};
  if (any_matches_several(spelled)) return {DosOpenError::ambiguous_name, {}};
  return {DosOpenError::none, dos_spelled_host_path(kRules, spelled)};
}

// The host finds a name in any case and names none of the others it passed over.
std::string dos_case_matches(const DosDriveMap&, std::string_view, std::string_view) {
  return {};
}
