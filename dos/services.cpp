// The installed table of DOS services and the helpers that every host shares.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dos/dos.h"
#include "dos/host.h"

namespace {
const DosServices* installed_services = nullptr;
DosNoteHook note_hook = nullptr;
std::uint64_t notes_made = 0;    // the notes handed to a hook so far
std::uint64_t last_trouble = 0;  // the id of the last of them that told a failure or a wait

// The setting that the host's trace prints under.
bool trace_setting_on() {
  return dos_host().tracing();
}

bool same_word(std::string_view value, std::string_view word) {
  if (value.size() != word.size()) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i] >= 'A' && value[i] <= 'Z' ? static_cast<char>(value[i] + 32) : value[i];
    if (c != word[i]) return false;
  }
  return true;
}

// The settings and values warned about so far.  A program or a test may change a setting
// between requests; a run of the command sets each once, so it is one warning per setting.
std::vector<std::pair<std::string, std::string>> warned_settings;
}  // namespace

DosSwitch dos_switch_word(const char* value) {
  if (value == nullptr || *value == '\0') return DosSwitch::unset;
  for (const char* word : {"0", "no", "false", "off"}) {
    if (same_word(value, word)) return DosSwitch::off;
  }
  for (const char* word : {"1", "yes", "true", "on"}) {
    if (same_word(value, word)) return DosSwitch::on;
  }
  return DosSwitch::unknown;
}

namespace {

constexpr char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Letters added, dropped, changed or two neighbours swapped between `a` and `b`, counted up to
// `most` + 1: a name that far off was not meant for the other.
std::size_t edits_between(std::string_view a, std::string_view b, std::size_t most) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  if ((n > m ? n - m : m - n) > most) return most + 1;
  // Every name in the environment is weighed at every run, so this stays off the heap, counts
  // no further than `most` + 1 (a cell more than `most` away from the diagonal is past it
  // already) and stops once two rows in a row are past `most`: a name that is no slip of ours
  // costs a few cells.  Our names are short; one this long is no slip of them.
  constexpr std::size_t kLongest = 64;
  if (m > kLongest) return most + 1;
  const std::size_t past = most + 1;
  std::array<std::size_t, kLongest + 1> rows[3];
  std::size_t* two_back = rows[0].data();
  std::size_t* previous = rows[1].data();
  std::size_t* current = rows[2].data();
  for (std::size_t j = 0; j <= m; ++j) previous[j] = std::min(j, past);
  std::size_t previous_least = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    const std::size_t first = i > most ? i - most : 1;
    const std::size_t last = std::min(m, i + most);
    std::fill(current, current + m + 1, past);
    current[0] = std::min(i, past);
    std::size_t least = current[0];
    for (std::size_t j = first; j <= last; ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      std::size_t edits = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        edits = std::min(edits, two_back[j - 2] + 1);
      }
      current[j] = std::min(edits, past);
      least = std::min(least, current[j]);
    }
    // A transposition reaches back two rows, so only two rows past `most` settle it.
    if (least > most && previous_least > most) return past;
    previous_least = least;
    std::size_t* const oldest = two_back;
    two_back = previous;
    previous = current;
    current = oldest;
  }
  return previous[m];
}

// Whether `name`, in any case, can be within two edits of a name that starts TARNWICK: at least
// six of its eight letters are then in the first ten characters (each edit spoils at most one
// of them, or puts one more character in front).  Most of the environment fails at once.
bool near_our_prefix(std::string_view name) {
  // TARNWICK's letters are all different: a set of letters does.
  constexpr auto letters = [](std::string_view text) {
    std::uint32_t set = 0;
    for (const char c : text) {
      const char capital = upper(c);
      if (capital >= 'A' && capital <= 'Z') set |= 1u << (capital - 'A');
    }
    return set;
  };
  constexpr std::uint32_t kOurs = letters("TARNWICK");
  return std::popcount(letters(name.substr(0, 10)) & kOurs) >= 6;
}

bool is_drive_setting(std::string_view name) {
  constexpr std::string_view kDrive = "TARNWICK_DRIVE_";
  return name.size() == kDrive.size() + 1 && name.substr(0, kDrive.size()) == kDrive &&
         name.back() >= 'A' && name.back() <= 'Z';
}

}  // namespace

std::string dos_setting_meant(std::string_view name, bool case_matters) {
  // The library's settings, and those of the project's tools and tests, which are no typing
  // slips of them.
  static constexpr std::string_view kOwn[] = {"TARNWICK_SHARE", "TARNWICK_TRACE",
                                              "TARNWICK_LOCAL_LOCKS_OK", "TARNWICK_DOSEMU2_SHARE"};
  static constexpr std::string_view kOthers[] = {
      "TARNWICK_DOSEMU2",     "TARNWICK_DOSEMU2_CACHE", "TARNWICK_REQUIRE_DOSEMU2",
      "TARNWICK_REQUIRE_SMB", "TARNWICK_REQUIRE_CROSS", "TARNWICK_SMBD",
      "TARNWICK_TEST_ROLE",   "TARNWICK_WINEPREFIX",    "TARNWICK_WINE_RUN"};
  constexpr std::size_t kMostEdits = 2;
  if (!near_our_prefix(name)) return {};
  for (std::string_view own : kOwn) {
    if (name == own) return {};
  }
  for (std::string_view other : kOthers) {
    if (name == other) return {};
  }
  if (is_drive_setting(name)) return {};
  std::string upper_name(name);
  for (char& c : upper_name) c = upper(c);
  // A drive's setting is meant for the letter the name ends in; ending in no letter, for some
  // letter.
  std::string drive = "TARNWICK_DRIVE_";
  const char last = upper_name.empty() ? '\0' : upper_name.back();
  drive += last >= 'A' && last <= 'Z' ? last : '?';
  std::string meant;
  std::size_t fewest = kMostEdits + 1;
  const auto weigh = [&](std::string_view own, std::string_view said) {
    const std::size_t edits = edits_between(upper_name, own, kMostEdits);
    if (edits < fewest) {
      fewest = edits;
      meant = said;
    }
  };
  for (std::string_view own : kOwn) weigh(own, own);
  weigh(drive, drive.back() == '?' ? "TARNWICK_DRIVE_ and a letter" : drive);
  // Only the case differs: the host finds it anyway where it ignores case.
  if (fewest == 0 && !case_matters) return {};
  return fewest <= kMostEdits ? meant : std::string{};
}

// Said only where a hook listens, so that a later hook still hears of it.
bool dos_setting_on(const char* name, const char* value, bool default_on) {
  switch (dos_switch_word(value)) {
    case DosSwitch::off:
      return false;
    case DosSwitch::on:
      return true;
    case DosSwitch::unset:
      return default_on;
    case DosSwitch::unknown:
      break;
  }
  if (dos_noting()) {
    std::pair<std::string, std::string> key{name, value};
    bool known = false;
    for (const auto& warned : warned_settings) known = known || warned == key;
    if (!known) {
      warned_settings.push_back(std::move(key));
      DosNote note;
      note.kind = DosNoteKind::warning;
      note.request = DosNoteRequest::setting;
      note.setting = name;
      note.setting_value = value;
      note.setting_default = default_on;
      dos_note(note);
    }
  }
  return default_on;
}

const DosServices& dos_ops() {
  return installed_services != nullptr ? *installed_services : dos_host_services();
}

const DosServices* dos_install(const DosServices* services) {
  const DosServices* previous = &dos_ops();
  installed_services = services;
  return previous;
}

// Most runs trace nothing, and a line costs more to format than the request it describes: so
// it is not formatted for the host's trace while the setting is off.  The setting is asked
// each time (a scan of the environment, no copy), since a program or a test may change it
// between requests; any other trace, a test's, gets every line.
void dos_trace(const char* format, ...) {
  const DosServices& services = dos_ops();
  if (services.trace == dos_host_services().trace && !trace_setting_on()) return;
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  services.trace(line);
}

DosNoteHook dos_set_note_hook(DosNoteHook hook) {
  const DosNoteHook previous = note_hook;
  note_hook = hook;
  return previous;
}

bool dos_noting() {
  return note_hook != nullptr;
}

void dos_note(const DosNote& note) {
  if (note_hook == nullptr) return;
  DosNote numbered = note;
  numbered.id = ++notes_made;
  if (note.kind == DosNoteKind::failed || note.kind == DosNoteKind::waited) {
    last_trouble = numbered.id;
  }
  note_hook(numbered);
}

std::uint64_t dos_last_trouble_note() {
  return last_trouble;
}

const char* dos_open_error_text(DosOpenError error) {
  switch (error) {
    case DosOpenError::none:
      return "opened";
    case DosOpenError::not_found:
      return "not found";
    case DosOpenError::sharing_violation:
      return "sharing violation";
    case DosOpenError::access_denied:
      return "access denied";
    case DosOpenError::too_many_open_files:
      return "too many open files";
    case DosOpenError::ambiguous_name:
      return "name matches several host files that differ only in case";
    case DosOpenError::exists:
      return "already exists";
    case DosOpenError::is_directory:
      return "is a directory";
    case DosOpenError::name_too_long:
      return "name too long";
    case DosOpenError::link_loop:
      return "loop of symbolic links";
    case DosOpenError::invalid_request:
      return "not a valid open request";
    case DosOpenError::other:
      break;
  }
  return "failed";
}

bool dos_open_error_is_transient(DosOpenError error) {
  return error == DosOpenError::sharing_violation || error == DosOpenError::too_many_open_files;
}

const char* dos_share_text(std::uint16_t share) {
  switch (share) {
    case kDosDenyNone:
      return "deny none";
    case kDosDenyWrite:
      return "deny write";
    case kDosDenyRead:
      return "deny read";
    case kDosDenyAll:
      return "deny all";
    case kDosShareCompat:
      return "compatibility";
    default:
      return "no sharing mode";
  }
}
