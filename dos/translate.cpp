// Pure translations between the stream library's and DOS's vocabularies.
#include "dos/dos.h"

// Turns stream mode strings into access and creation choices, share values into the access left to
// other opens, and calendar times into packed DOS words and back. The functions keep no state and
// do not call each other. Those returning bool write through their pointer only on success, so a
// refusal leaves the caller's value untouched.
bool dos_parse_open_mode(std::string_view mode, DosOpenMode* parsed) {
  if (mode.empty()) return false;
  DosOpenMode result{};
  switch (mode.front()) {
    case 'r':
      result = {DosAccess::read, DosCreate::open_existing, false};
      break;
    case 'w':
      result = {DosAccess::write, DosCreate::create_or_truncate, false};
      break;
    case 'a':
      result = {DosAccess::write, DosCreate::open_or_create, true};
      break;
    default:
      return false;
  }
  bool seen_plus = false;
  bool seen_binary = false;
  bool seen_exclusive = false;
  // "r+b" and "rb+" are both the binary update mode; the host has no text mode to select.
  for (char flag : mode.substr(1)) {
    if (flag == '+' && !seen_plus) {
      seen_plus = true;
      // Only the access widens: "r+" still needs an existing file, and "w+" still empties one.
      result.access = DosAccess::read_write;
    } else if (flag == 'b' && !seen_binary) {
      seen_binary = true;
    } else if (flag == 'x' && !seen_exclusive && mode.front() == 'w') {
      seen_exclusive = true;
      result.create = DosCreate::create_new;
    } else {
      return false;
    }
  }
  *parsed = result;
  return true;
}

bool dos_share_allows(std::uint16_t share, DosShareAllows* allows) {
  switch (share) {
    case kDosDenyNone:
      *allows = {true, true};
      return true;
    case kDosDenyWrite:
      *allows = {true, false};
      return true;
    case kDosDenyRead:
      *allows = {false, true};
      return true;
    // Compatibility mode is treated as strictly as deny-all.
    case kDosDenyAll:
    case kDosShareCompat:
      *allows = {false, false};
      return true;
    default:
      return false;
  }
}

DosFileTime dos_pack_file_time(const std::tm& local) {
  const int year = local.tm_year + 1900;
  if (year < 1980) return {0, (1u << 5) | 1u};  // 1980-01-01 00:00:00, the DOS epoch
  // The seven-bit year ends at 1980 + 127, so later times become 2107-12-31 23:59:58.
  if (year > 2107) return {(23u << 11) | (59u << 5) | 29u, (127u << 9) | (12u << 5) | 31u};
  // Seconds are stored halved, so odd ones round down: 13:45:31 packs as 13, 45, 15 (0x6DAF) and
  // unpacks as 13:45:30. A leap second counts as 59.
  const auto time = static_cast<std::uint16_t>(
      (static_cast<unsigned>(local.tm_hour) << 11) | (static_cast<unsigned>(local.tm_min) << 5) |
      (static_cast<unsigned>(local.tm_sec > 59 ? 59 : local.tm_sec) / 2u));
  const auto date = static_cast<std::uint16_t>((static_cast<unsigned>(year - 1980) << 9) |
                                               (static_cast<unsigned>(local.tm_mon + 1) << 5) |
                                               static_cast<unsigned>(local.tm_mday));
  return {time, date};
}

std::tm dos_unpack_file_time(DosFileTime words) {
  std::tm local{};
  local.tm_sec = (words.time & 0x1F) * 2;
  local.tm_min = (words.time >> 5) & 0x3F;
  local.tm_hour = (words.time >> 11) & 0x1F;
  local.tm_mday = words.date & 0x1F;
  local.tm_mon = ((words.date >> 5) & 0x0F) - 1;
  // tm_year counts from 1900, the DOS field from 1980.
  local.tm_year = ((words.date >> 9) & 0x7F) + 80;
  // The words carry no daylight-saving flag; a negative value leaves mktime() to determine it.
  local.tm_isdst = -1;
  return local;
}
