// The installed table of DOS services and the helpers that every host shares.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "dos/dos.h"

namespace {
const DosServices* installed_services = nullptr;
DosNoteHook note_hook = nullptr;

// The setting that the host's trace prints under.
bool trace_setting_on() {
  const char* setting = std::getenv("TARNWICK_TRACE");
  return setting != nullptr && setting[0] == '1' && setting[1] == '\0';
}
}  // namespace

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
