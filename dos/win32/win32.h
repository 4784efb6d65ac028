// What the two halves of the Windows host share: text in the host's encodings, and the
// drive settings read from the environment.  Internal to dos/win32/.
#pragma once

#include <windows.h>

#include <array>
#include <string>
#include <string_view>

// UTF-8 to and from the UTF-16 of the host's calls.
std::wstring win32_wide(std::string_view utf8);
std::string win32_utf8(std::wstring_view wide);
// A DOS program's bytes (the OEM code page) to UTF-8, and back; false when a character has no
// OEM form.
std::string win32_utf8_from_oem(std::string_view oem);
bool win32_oem_from_utf8(std::string_view utf8, std::string* oem);

// TARNWICK_DRIVE_A .. TARNWICK_DRIVE_Z in one pass over the environment, in UTF-8.
struct DosDriveSettings;
DosDriveSettings win32_drive_settings();

struct DosDriveMap;
// Whether a DOS path matches several host files that differ only in case, as dos_resolve_path
// tells (DosOpenError::ambiguous_name).  `found` is a handle on what the host found for the
// path, or with `found_is_parent` on the directory it would be in when the host found no file
// there, or INVALID_HANDLE_VALUE: when the host holds what it found as spelt, that answers
// without a look at any directory.
bool win32_matches_several(const DosDriveMap& drives, std::string_view host_cwd,
                           std::string_view dos_path, HANDLE found, bool found_is_parent);
