// The installed table of DOS services and the helpers that every host shares.
#include <cstdarg>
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
  if (note_hook != nullptr) note_hook(note);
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
