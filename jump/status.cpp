// tarnwick-status: who holds which BBS file, in which access and sharing mode, with which
// bytes locked, whatever kind of node it is.
//
// It looks through dos_ops().look_holders() alone, which takes no lock, opens nothing for
// writing and makes nothing: running it beside the nodes changes no answer they get.  Here the
// look is only put into words (or JSON), and repeated for --watch.
#include "jump/status.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "dos/dos.h"
#include "dos/holders.h"

namespace {

constexpr const char* kUsage =
    "Usage: tarnwick-status [--json] [--watch SECONDS] [PATH...]\n"
    "       tarnwick-status --help\n";

constexpr const char* kHelp =
    "\n"
    "Shows who holds the BBS's files: for each file under the PATHs (host directories or\n"
    "files; none: drive C:'s tree as TARNWICK_DRIVE_C maps it) each process that has it open\n"
    "or locked, what kind of node it is, its access and sharing mode where they can be told,\n"
    "and the bytes it has locked.  It changes nothing it looks at.\n"
    "\n"
    "  --json           one JSON document: {\"holders\":[...],\"cannot_tell\":[...]}\n"
    "  --watch SECONDS  look again every SECONDS (1 to 3600) until interrupted\n"
    "  --help           this text\n"
    "\n"
    "Exit status 0: it could look; 1: it could not, and standard error says why;\n"
    "2: the command line is not understood.  Run as root to see other users' processes.\n"
    "Manual: man tarnwick-status.\n";

// ---------------------------------------------------------------------------------------
// The command line

// A whole number of seconds from 1 to kStatusWatchMostSeconds, digits only; 0 when it is not.
unsigned watch_seconds_of(std::string_view text) {
  if (text.empty()) return 0;
  unsigned seconds = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    seconds = seconds * 10 + static_cast<unsigned>(c - '0');
    if (seconds > kStatusWatchMostSeconds) return 0;  // and before it could overflow
  }
  return seconds;
}

// ---------------------------------------------------------------------------------------
// Words

const char* kind_words(DosHolderKind kind) {
  switch (kind) {
    case DosHolderKind::our_node:
      return "a Tarnwick node";
    case DosHolderKind::windows_node:
      return "a Windows node under Wine";
    case DosHolderKind::wine_server:
      return "a Wine server";
    case DosHolderKind::smb_client:
      return "an SMB client";  // with its address, by holder_words
    case DosHolderKind::dos_node:
      return "a DOS node under dosemu2";
    case DosHolderKind::other_program:
      return "another program";
    case DosHolderKind::unknown:
      break;
  }
  return "a process that could not be looked into";
}

const char* kind_name(DosHolderKind kind) {
  switch (kind) {
    case DosHolderKind::our_node:
      return "our_node";
    case DosHolderKind::windows_node:
      return "windows_node";
    case DosHolderKind::wine_server:
      return "wine_server";
    case DosHolderKind::smb_client:
      return "smb_client";
    case DosHolderKind::dos_node:
      return "dos_node";
    case DosHolderKind::other_program:
      return "other_program";
    case DosHolderKind::unknown:
      break;
  }
  return "unknown";
}

const char* access_words(DosAccess access) {
  switch (access) {
    case DosAccess::read:
      return "read";
    case DosAccess::write:
      return "write";
    case DosAccess::read_write:
      break;
  }
  return "read/write";
}

const char* access_name(DosAccess access) {
  switch (access) {
    case DosAccess::read:
      return "read";
    case DosAccess::write:
      return "write";
    case DosAccess::read_write:
      break;
  }
  return "read_write";
}

// The sharing mode's name in JSON; its words in text are the same with a space.  A value that
// is none of DOS's five (a host's slip) is given as a number rather than guessed at.
std::string share_name(std::uint16_t share) {
  switch (share) {
    case kDosShareCompat:
      return "compatibility";
    case kDosDenyAll:
      return "deny_all";
    case kDosDenyWrite:
      return "deny_write";
    case kDosDenyRead:
      return "deny_read";
    case kDosDenyNone:
      return "deny_none";
    default:
      break;
  }
  char number[16];
  std::snprintf(number, sizeof number, "0x%02x", static_cast<unsigned>(share));
  return number;
}

const char* mode_from_name(DosModeSource source) {
  switch (source) {
    case DosModeSource::marks:
      return "marks";
    case DosModeSource::dosemu2_claims:
      return "dosemu2_claims";
    case DosModeSource::open_flags:
      return "open_flags";
    case DosModeSource::none:
      break;
  }
  return nullptr;
}

// Outside bytes for a terminal: a control character would break the line or drive the
// terminal, so its bytes are shown as \xHH: the C0 controls and DEL, and the C1 controls in
// their UTF-8 form (C2 80 to C2 9F), which a UTF-8 terminal obeys as well.  Anything else is
// passed as it is.
std::string printable(std::string_view bytes) {
  std::string shown;
  const auto escape = [&shown](unsigned char byte) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    shown += escaped;
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    const unsigned char next = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    if (byte < 0x20 || byte == 0x7f) {
      escape(byte);
    } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
      escape(byte);
      escape(next);
      ++i;
    } else {
      shown += bytes[i];
    }
  }
  return shown;
}

// Words laid out in lines of at most kStatusColumns, the first after `first`, the others
// after `rest` (their indents), broken at spaces; a word longer than a line has its own.
std::string wrapped(std::string_view words, std::string_view first, std::string_view rest) {
  std::string text(first);
  std::size_t line_start = 0;
  bool line_empty = true;
  std::size_t at = 0;
  while (at < words.size()) {
    const std::size_t space = words.find(' ', at);
    const std::size_t end = space == std::string_view::npos ? words.size() : space;
    const std::string_view word = words.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    if (!line_empty && text.size() - line_start + 1 + word.size() > kStatusColumns) {
      text += '\n';
      line_start = text.size();
      text += rest;
      line_empty = true;
    }
    if (!line_empty) text += ' ';
    text += word;
    line_empty = false;
  }
  return text + "\n";
}

// Where the mode was read from is said where it is not the marks: dosemu2's claims tell both
// access and sharing mode, the flags of the host's open the access alone.
std::string mode_words(const DosHolder& holder) {
  std::string access = "access unknown";
  if (holder.access_known) access = std::string("access ") + access_words(holder.access);
  if (holder.access_known && holder.mode_from == DosModeSource::open_flags) {
    access += " (by the host's flags of its open)";
  }
  std::string share = "sharing mode unknown";
  if (holder.share_known) {
    std::string name = share_name(holder.share);
    std::replace(name.begin(), name.end(), '_', ' ');
    share = "sharing mode " + name;
    // Our marks publish compatibility mode as deny all: the two read the same from outside.
    if (holder.share == kDosDenyAll && holder.mode_from == DosModeSource::marks) {
      share += " (or compatibility)";
    }
  }
  if (!holder.access_known && !holder.share_known) return "access and sharing mode unknown";
  std::string words = access + ", " + share;
  if (holder.mode_from == DosModeSource::dosemu2_claims) {
    words += ", from its claims in dosemu2's lock directories";
  }
  return words;
}

std::string range_words(const DosHeldRange& range) {
  const char* how = range.exclusive ? "for writing" : "for reading";
  char words[96];
  if (range.length == 0) {
    std::snprintf(words, sizeof words, "locks from byte %llu to the end %s",
                  static_cast<unsigned long long>(range.offset), how);
  } else if (range.length == 1) {
    std::snprintf(words, sizeof words, "locks byte %llu %s",
                  static_cast<unsigned long long>(range.offset), how);
  } else {
    // A range that would pass the last offset ends there.
    const std::uint64_t last = range.length - 1 > UINT64_MAX - range.offset
                                   ? UINT64_MAX
                                   : range.offset + (range.length - 1);
    std::snprintf(words, sizeof words, "locks bytes %llu to %llu %s",
                  static_cast<unsigned long long>(range.offset),
                  static_cast<unsigned long long>(last), how);
  }
  return words;
}

std::string holder_words(const DosHolder& holder) {
  std::string words = "  ";
  if (holder.pid == 0) {
    words += "pid unknown";
  } else {
    words += "pid " + std::to_string(holder.pid);
  }
  if (!holder.program.empty()) words += " " + printable(holder.program);
  words += ": ";
  words += kind_words(holder.kind);
  if (holder.kind == DosHolderKind::smb_client) {
    words += holder.client.empty() ? " (its address unknown)" : " at " + printable(holder.client);
    words += " through smbd";
  }
  return words;
}

std::string file_words(const DosHolder& holder) {
  if (holder.dos_path.empty()) return printable(holder.host_path) + " (on no DOS drive)";
  return printable(holder.dos_path) + "  (" + printable(holder.host_path) + ")";
}

std::string nothing_held(const std::vector<std::string>& paths, const std::string& drive_c) {
  if (paths.empty()) return "Nothing under drive C: (" + printable(drive_c) + ") is held.\n";
  std::string words = "Nothing under ";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) words += i + 1 == paths.size() ? " or " : ", ";
    words += printable(paths[i]);
  }
  return words + " is held.\n";
}

// The holders by host path, then pid.  The host gives them so; they are put so here as well,
// since the text's grouping by file would repeat a file's line for a host that did not.
std::vector<DosHolder> in_order(std::vector<DosHolder> holders) {
  std::stable_sort(holders.begin(), holders.end(), [](const DosHolder& a, const DosHolder& b) {
    return a.host_path != b.host_path ? a.host_path < b.host_path : a.pid < b.pid;
  });
  return holders;
}

// ---------------------------------------------------------------------------------------
// JSON

// The length of the well-formed UTF-8 sequence at the start of `bytes` (RFC 3629: no overlong
// forms, no surrogates, nothing past U+10FFFF), 0 when there is none.
std::size_t utf8_sequence(std::string_view bytes) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  unsigned char low = 0x80;  // the second byte's range, narrowed where the lead demands
  unsigned char high = 0xbf;
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // overlong below U+0800
    if (lead == 0xed) high = 0x9f;  // the surrogates U+D800..U+DFFF
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // overlong below U+10000
    if (lead == 0xf4) high = 0x8f;  // past U+10FFFF
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  if (at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xbf) return 0;
  }
  return length;
}

std::string json_number(std::uint64_t value) {
  return std::to_string(value);
}

std::string json_or_null(const std::string& value) {
  return value.empty() ? "null" : status_json_string(value);
}

std::string json_holder(const DosHolder& holder) {
  std::string json = "{\"dos_path\":" + json_or_null(holder.dos_path);
  json += ",\"host_path\":" + status_json_string(holder.host_path);
  json += ",\"pid\":" + (holder.pid == 0 ? std::string("null") : std::to_string(holder.pid));
  json += ",\"program\":" + json_or_null(holder.program);
  json += ",\"kind\":\"" + std::string(kind_name(holder.kind)) + "\"";
  json += ",\"client\":" + json_or_null(holder.client);
  json += ",\"access\":" +
          (holder.access_known ? "\"" + std::string(access_name(holder.access)) + "\"" : "null");
  json += ",\"share\":" + (holder.share_known ? "\"" + share_name(holder.share) + "\"" : "null");
  const char* from = mode_from_name(holder.mode_from);
  json +=
      ",\"mode_from\":" + (from == nullptr ? std::string("null") : "\"" + std::string(from) + "\"");
  json += ",\"locks\":[";
  for (std::size_t i = 0; i < holder.ranges.size(); ++i) {
    const DosHeldRange& range = holder.ranges[i];
    if (i > 0) json += ',';
    json += "{\"offset\":" + json_number(range.offset) +
            ",\"length\":" + json_number(range.length) +
            ",\"exclusive\":" + (range.exclusive ? "true" : "false") + "}";
  }
  json += "],\"detail\":" + json_or_null(holder.detail) + "}";
  return json;
}

// ---------------------------------------------------------------------------------------
// The run

// The time a watch's look is headed by: local in the text, UTC in JSON; "" where the host
// cannot tell.
std::string time_now(bool utc) {
  std::tm local{};
  std::tm universal{};
  char text[32] = "";
  if (dos_ops().date_time(&local, &universal)) {
    if (utc) {
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &universal);
    } else {
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    }
  }
  return text;
}

// One look, written out; false when the host could not look, the cause said on err.
bool look_once(const StatusArgs& args, bool watching, std::FILE* out, std::FILE* err) {
  DosHolderLook look;
  dos_ops().look_holders(args.paths, &look);
  if (!look.looked) {
    const std::string cause = look.failure.empty() ? "the host could not look" : look.failure;
    std::fprintf(err, "tarnwick-status: %s\n", printable(cause).c_str());
    return false;
  }
  std::string shown;
  if (args.json) {
    shown = status_json(look, watching ? time_now(true) : std::string());
  } else {
    if (watching) shown = "== " + time_now(false) + " ==\n";
    shown += status_text(look, args.paths, dos_drive_map_from_settings().roots[2]);
  }
  std::fputs(shown.c_str(), out);
  std::fflush(out);
  return true;
}

}  // namespace

StatusArgs status_parse_args(int argc, const char* const* argv) {
  StatusArgs args;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (options_end || word.empty() || word[0] != '-' || word == "-") {
      args.paths.emplace_back(word);
    } else if (word == "--") {
      options_end = true;
    } else if (word == "--help") {
      args.help = true;
    } else if (word == "--json") {
      args.json = true;
    } else if (word == "--watch" || word.starts_with("--watch=")) {
      std::string_view seconds;
      if (word != "--watch") {
        seconds = word.substr(sizeof "--watch=" - 1);
      } else if (i + 1 < argc) {
        seconds = argv[++i];
      } else {
        args.error = "--watch wants a number of seconds";
        return args;
      }
      args.watch_seconds = watch_seconds_of(seconds);
      if (args.watch_seconds == 0) {
        args.error = "--watch wants a whole number of seconds from 1 to 3600, not \"" +
                     printable(seconds) + "\"";
        return args;
      }
    } else {
      args.error =
          "unknown option " + printable(word) + " (a PATH that begins with - goes after --)";
      return args;
    }
  }
  return args;
}

std::string status_text(const DosHolderLook& look, const std::vector<std::string>& paths,
                        const std::string& drive_c) {
  std::string text;
  if (look.holders.empty()) text = nothing_held(paths, drive_c);
  const std::vector<DosHolder> holders = in_order(look.holders);
  for (std::size_t i = 0; i < holders.size(); ++i) {
    const DosHolder& holder = holders[i];
    if (i == 0 || holders[i - 1].host_path != holder.host_path) {
      if (i > 0) text += '\n';
      text += file_words(holder) + "\n";
    }
    text += holder_words(holder) + "\n";
    text += wrapped(mode_words(holder), "    ", "      ");
    for (const DosHeldRange& range : holder.ranges) text += "    " + range_words(range) + "\n";
    if (!holder.detail.empty()) text += wrapped(printable(holder.detail), "    ", "      ");
  }
  if (!look.unseen.empty()) {
    text += "\nWhat this look cannot tell:\n";
    for (const std::string& sentence : look.unseen) {
      text += wrapped(printable(sentence), "  - ", "    ");
    }
  }
  return text;
}

std::string status_json(const DosHolderLook& look, const std::string& time) {
  std::string json = "{";
  if (!time.empty()) json += "\"time\":" + status_json_string(time) + ",";
  json += "\"holders\":[";
  const std::vector<DosHolder> holders = in_order(look.holders);
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (i > 0) json += ',';
    json += json_holder(holders[i]);
  }
  json += "],\"cannot_tell\":[";
  for (std::size_t i = 0; i < look.unseen.size(); ++i) {
    if (i > 0) json += ',';
    json += status_json_string(look.unseen[i]);
  }
  return json + "]}\n";
}

std::string status_json_string(std::string_view bytes) {
  std::string json = "\"";
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    const std::size_t sequence = utf8_sequence(bytes.substr(i));
    if (byte == '"' || byte == '\\') {
      json += '\\';
      json += static_cast<char>(byte);
    } else if (byte == '\n') {
      json += "\\n";
    } else if (byte == '\t') {
      json += "\\t";
    } else if (byte == '\r') {
      json += "\\r";
    } else if (byte < 0x20 || byte == 0x7f || sequence == 0) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(byte));
      json += escaped;
    } else {
      json.append(bytes.substr(i, sequence));
      i += sequence;
      continue;
    }
    ++i;
  }
  return json + "\"";
}

int status_run(int argc, const char* const* argv, std::FILE* out, std::FILE* err,
               long looks_at_most) {
  const StatusArgs args = status_parse_args(argc, argv);
  if (!args.error.empty()) {
    std::fprintf(err, "tarnwick-status: %s\n%s", args.error.c_str(), kUsage);
    return 2;
  }
  if (args.help) {
    std::fprintf(out, "%s%s", kUsage, kHelp);
    return 0;
  }
  const bool watching = args.watch_seconds != 0;
  for (long looks = 1;; ++looks) {
    if (!look_once(args, watching, out, err)) return 1;
    if (!watching || looks == looks_at_most) return 0;
    if (!args.json) std::fputs("\n", out);
    dos_ops().wait_ms(args.watch_seconds * 1000);
  }
}
