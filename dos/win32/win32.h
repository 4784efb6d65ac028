// What the two halves of the Windows host share: text in the host's encodings, and the
// drive settings read from the environment.  Internal to dos/win32/.
#pragma once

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

// TARNWICK_DRIVE_A .. TARNWICK_DRIVE_Z in one pass over the environment, in UTF-8; empty for an
// unset (or empty) setting.
std::array<std::string, 26> win32_drive_settings();
