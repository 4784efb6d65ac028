// The installed table of DOS services and the helpers that every host shares.
#include <cstdarg>
#include <cstdio>

#include "dos/dos.h"

namespace {
const DosServices* installed_services = nullptr;
DosNoteHook note_hook = nullptr;
}  // namespace

const DosServices& dos_ops() {
  return installed_services != nullptr ? *installed_services : dos_host_services();
}

const DosServices* dos_install(const DosServices* services) {
  const DosServices* previous = &dos_ops();
  installed_services = services;
  return previous;
}

void dos_trace(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  dos_ops().trace(line);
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
