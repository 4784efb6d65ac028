// The command's lines on standard error.  The library's messages stay as they are; the cause
// comes from the library's own account of the failure (bbs_fatal_cause) and, for a failure of
// a file, from the note of the DOS layer (see dos.h) that the cause names as its request's,
// kept here from the last one that can explain a failure.
#include "jump/diagnostics.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bbsdata/bbsdata.h"

namespace {

// A note with its texts copied: the note's own live only for the call.
struct KeptNote {
  bool present = false;
  DosNote note;
  std::string dos_path;
  std::string host_path;
  std::string host_reason;
  std::string mapping;

  void keep(const DosNote& from) {
    present = true;
    note = from;
    dos_path = from.dos_path;
    host_path = from.host_path;
    host_reason = from.host_reason;
    mapping = from.mapping;
    note.dos_path = note.host_path = note.host_reason = note.mapping = "";
  }
  // What a sysop looks for: the host path, or the DOS path where the host has none.
  const std::string& what() const { return host_path.empty() ? dos_path : host_path; }
  // The host's words for the cause, or the DOS layer's.
  std::string reason() const {
    return host_reason.empty() ? dos_open_error_text(note.error) : host_reason;
  }
};

struct State {
  BbsFatalFunction previous_fatal = nullptr;
  DosNoteHook previous_hook = nullptr;
  KeptNote trouble;      // the last failed request or waited-out window on a file
  KeptNote current_dir;  // the last current directory that could not be reported
  // The wait going on: one request (an open or a lock of one file) kept waiting window after
  // window, across the closes and reopens between its passes, until it is granted.
  std::string waiting_for;
  std::uint64_t waited_ms = 0;
  bool noticed = false;
  std::vector<std::string> created;  // the DOS paths of the files this run made
};
State* state = nullptr;

// One line on standard error.  Standard output is flushed first, so that the line follows what
// the console has been told so far even when both go to one file.  A control character in a
// path would break the line, and is shown as '?'.
void say(std::string line) {
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  }
  std::fflush(stdout);
  std::fprintf(stderr, "tarnwick: %s\n", line.c_str());
}

std::string bytes_of(const DosNote& note) {
  return "bytes " + std::to_string(note.offset) + " to " +
         std::to_string(note.offset + note.length - 1);
}

// What a wait is for: one kind of request on one file.
std::string subject_of(DosNoteRequest request, const std::string& dos_path) {
  return (request == DosNoteRequest::lock ? "lock " : "open ") + dos_path;
}

std::string seconds(std::uint64_t milliseconds) {
  return std::to_string((milliseconds + 500) / 1000) + " s";
}

// Who is in the way, where the host could tell.
std::string held_by(const DosNote& note) {
  return *note.holder != '\0' ? std::string("; held by ") + note.holder : std::string{};
}

void notice_wait(const DosNote& note) {
  const std::string what = *note.host_path != '\0' ? note.host_path : note.dos_path;
  if (note.request == DosNoteRequest::lock) {
    say(what + ": waiting for another node to unlock " + bytes_of(note) + held_by(note));
  } else if (note.error == DosOpenError::too_many_open_files) {
    say(what + ": waiting for room in the host's table of open files");
  } else if (note.foreign_lock) {
    say(what + ": waiting for another program to unlock the whole file (its lock covers the " +
        "sharing modes of every node)" + held_by(note));
  } else {
    say(what + ": waiting for another node to close it (open there in a conflicting sharing " +
        "mode)" + held_by(note));
  }
}

// A switch setting whose value the host did not understand; a name that is no setting of ours
// but was probably meant for one; a drive setting whose directory is not what it seems.
void warn_setting(const DosNote& note) {
  if (*note.setting_meant != '\0') {
    say(std::string(note.setting) + "=" + note.setting_value + " is ignored, as no setting " +
        "has that name: did you mean " + note.setting_meant + "?");
    return;
  }
  if (*note.host_reason != '\0') {
    say(std::string(note.setting) + "=" + note.setting_value + " " + note.host_reason);
    return;
  }
  const bool words = *note.setting_words != '\0';
  say(std::string(note.setting) + "=" + note.setting_value + " is not understood (" +
      (words ? note.setting_words : "0, no, false or off; 1, yes, true or on") + "): " +
      (words                  ? note.setting_used
       : note.setting_default ? "on"
                              : "off") +
      ", its default, is used");
}

// A file system whose locks may never reach the nodes of other machines.
void warn_local_locks(const DosNote& note) {
  const std::string what = *note.host_path != '\0' ? note.host_path : note.dos_path;
  say(what + ": its file system keeps the locks on this machine, so nodes on other machines " +
      "never see them: " + note.host_reason +
      "; set TARNWICK_LOCAL_LOCKS_OK=1 if every node runs on this machine");
}

void warn(const DosNote& note) {
  if (note.request == DosNoteRequest::setting) {
    warn_setting(note);
  } else if (note.request == DosNoteRequest::open) {
    warn_local_locks(note);
  } else if (note.request == DosNoteRequest::unseen_nodes) {
    say(note.host_reason);
  }
}

// A file the run made is said at once: it stays, whether the run then succeeds or fails.
void notice_created(const DosNote& note) {
  state->created.emplace_back(note.dos_path);
  const std::string what = *note.host_path != '\0' ? note.host_path : note.dos_path;
  say("created " + what + " (empty): it was missing");
}

bool created_by_this_run(const std::string& dos_path) {
  return std::find(state->created.begin(), state->created.end(), dos_path) != state->created.end();
}

void on_note(const DosNote& note) {
  if (state->previous_hook != nullptr) state->previous_hook(note);
  switch (note.kind) {
    case DosNoteKind::failed:
      (note.request == DosNoteRequest::current_dir ? state->current_dir : state->trouble)
          .keep(note);
      return;
    case DosNoteKind::waited: {
      state->trouble.keep(note);
      const std::string subject = subject_of(note.request, note.dos_path);
      if (subject != state->waiting_for) {
        state->waiting_for = subject;
        state->waited_ms = 0;
        state->noticed = false;
      }
      state->waited_ms += note.waited_ms;
      if (!state->noticed && state->waited_ms >= kWaitNoticeMs) {
        state->noticed = true;
        notice_wait(note);
      }
      return;
    }
    case DosNoteKind::created:
      notice_created(note);
      return;
    case DosNoteKind::wait_over:
      if (subject_of(note.request, note.dos_path) == state->waiting_for) {
        state->waiting_for.clear();
        state->waited_ms = 0;
        state->noticed = false;
      }
      return;
    case DosNoteKind::warning:
      warn(note);
      return;
  }
}

// Why the current directory could not be reported, from the note about it.
std::string current_dir_trouble() {
  const KeptNote& cwd = state->current_dir;
  if (!cwd.present) return "cannot be reported in DOS form";
  if (cwd.note.cwd == DosCwdTrouble::outside) {
    return cwd.host_path + " lies under no mapped drive (" + cwd.mapping + ")";
  }
  if (cwd.note.cwd == DosCwdTrouble::too_long) {
    return cwd.host_path + " is longer than " + std::to_string(kDosMaxCurrentDir) +
           " characters in DOS form (" + cwd.mapping + ")";
  }
  return "cannot be read";
}

// What a refused open needed: a file that opens for reading may still refuse writing.
std::string open_verb(const DosNote& note) {
  if (note.create != DosCreate::open_existing) return "cannot create";
  if (note.error != DosOpenError::access_denied) return "cannot open";
  return note.access == DosAccess::read    ? "cannot open for reading"
         : note.access == DosAccess::write ? "cannot open for writing"
                                           : "cannot open for reading and writing";
}

// A name that reached no file, where the directory it lies in came from a file of the BBS: the
// sysop then knows which file to mend.
std::string origin_of(const DosNote& note, const BbsFatalCause& cause) {
  if (note.error != DosOpenError::not_found && !note.unmapped_drive) return {};
  if (cause.kind != BbsFailure::cannot_open || std::string(cause.file_name) != "SYSDAT1.DAT") {
    return {};
  }
  return std::string("the main directory ") + bbs_main_dir + ", from SYSDAT2.DAT";
}

// A name that matched several host files: the DOS layer lists them where the host can.
std::string ambiguity(const KeptNote& kept) {
  return std::string(": ") + dos_open_error_text(DosOpenError::ambiguous_name) +
         (kept.host_reason.empty() ? "" : " (" + kept.host_reason + ")") +
         "; rename or remove all but one of them";
}

std::string directory_of(const std::string& host_path) {
  const std::size_t separator = host_path.find_last_of("\\/");
  return separator == std::string::npos ? host_path : host_path.substr(0, separator);
}

// Parts of a parenthesis after a cause, those that are there.
std::string aside(const std::string& first, const std::string& second) {
  const std::string both = first.empty() || second.empty() ? first + second : first + "; " + second;
  return both.empty() ? both : " (" + both + ")";
}

std::string open_failure(const KeptNote& kept, const BbsFatalCause& cause) {
  const DosNote& note = kept.note;
  const std::string verb = open_verb(note);
  const std::string origin = origin_of(note, cause);
  if (note.unmapped_drive) {
    return kept.dos_path + ": " + verb + ": drive " + kept.dos_path.substr(0, 2) +
           " is not mapped" + aside(origin, kept.mapping);
  }
  if (note.error == DosOpenError::ambiguous_name)
    return kept.dos_path + ": " + verb + ambiguity(kept);
  std::string line = kept.what() + ": " + verb + ": " + kept.reason();
  if (note.error == DosOpenError::not_found) line += aside(origin, kept.mapping);
  // Only a directory on the way can be missing when a file is created: the run makes missing
  // data files, never the directory they belong in.
  if (note.error == DosOpenError::not_found && note.create != DosCreate::open_existing &&
      !kept.host_path.empty()) {
    line += "; the directory " + directory_of(kept.host_path) +
            " is missing: make it, the run creates the missing files in it but not the directory";
  }
  // A name without a drive that reached no host file, in a run whose current directory DOS
  // could not report: that is why it names nothing.
  if (note.error == DosOpenError::not_found && kept.host_path.empty() &&
      dos_path_uses_current_dir(kept.dos_path) && state->current_dir.present) {
    line += "; the current directory " + current_dir_trouble() +
            ", so a name without a drive names no file";
  }
  return line;
}

std::string read_failure(const KeptNote& kept, const BbsFatalCause& cause) {
  const DosNote& note = kept.note;
  if (note.moved < 0) return kept.what() + ": read failed: " + kept.reason();
  const std::uint64_t needed = note.offset + note.length;
  // The file's length as the host saw it at the short read; unknown, the line goes without.
  const std::string length =
      note.file_length >= 0 ? ": " + std::to_string(note.file_length) + " bytes" : "";
  if (cause.kind == BbsFailure::index_short) {
    // The index is the BBS's to keep, never ours: a run that finds it missing creates it empty,
    // as the loader must, and every run fails here until it holds an entry for each user.
    const std::string why =
        created_by_this_run(kept.dos_path) ? "; this run had just created it, as it was missing"
        : note.file_length == 0 ? "; it is empty, as a run leaves an index it found missing"
                                : "";
    return kept.what() + ": holds fewer entries than the " + std::to_string(cause.count) +
           " users of " + bbs_data_file(BbsDataFile::users).name + length + ", " +
           std::to_string(needed) + " needed" + why + "; every run fails here until it holds one " +
           std::to_string(cause.record_size) +
           "-byte entry per user: rebuild the index with the BBS's own tools, or restore it " +
           "from a backup";
  }
  return kept.what() + ": shorter than its " + std::to_string(needed) + "-byte record" + length;
}

// Why a file named in a fatal message failed, from the note about it.
std::string file_failure(const KeptNote& kept, const BbsFatalCause& cause) {
  const DosNote& note = kept.note;
  if (note.kind == DosNoteKind::waited) {
    const std::string wait =
        seconds(subject_of(note.request, kept.dos_path) == state->waiting_for ? state->waited_ms
                                                                              : note.waited_ms);
    if (note.request == DosNoteRequest::lock) {
      return kept.what() + ": another node kept " + bytes_of(note) +
             " locked for the whole wait of " + wait;
    }
    if (note.error == DosOpenError::too_many_open_files) {
      return kept.what() + ": cannot open: the host's table of open files stayed full for " +
             "the whole wait of " + wait;
    }
    if (note.foreign_lock) {
      return kept.what() + ": cannot open: another program kept the whole file locked for the " +
             "whole wait of " + wait;
    }
    return kept.what() + ": cannot open: another node kept it open in a conflicting sharing " +
           "mode for the whole wait of " + wait;
  }
  switch (note.request) {
    case DosNoteRequest::open:
      return open_failure(kept, cause);
    case DosNoteRequest::read:
      return read_failure(kept, cause);
    case DosNoteRequest::write:
      return kept.what() + ": write failed: " +
             (kept.host_reason.empty() ? "the host took fewer bytes than asked" : kept.host_reason);
    case DosNoteRequest::lock:
      return kept.what() + ": lock of " + bytes_of(note) + " refused: " + kept.host_reason;
    case DosNoteRequest::file_test:
    case DosNoteRequest::current_dir:
    case DosNoteRequest::setting:
    case DosNoteRequest::unseen_nodes:
      break;
  }
  return kept.what() + ": " + kept.reason();
}

std::string cause_of(const BbsFatalCause& cause) {
  const std::string path = cause.dos_path;
  switch (cause.kind) {
    case BbsFailure::record_too_large:
      return path + ": " + std::to_string(cause.conferences) + " conferences and " +
             std::to_string(cause.file_areas) + " file areas make records of " +
             std::to_string(cause.record_size) + " bytes, more than " + std::to_string(cause.limit);
    case BbsFailure::too_many_users:
      return path + ": " + std::to_string(cause.count) + " users, more than the " +
             std::to_string(cause.limit) + " an index table holds";
    case BbsFailure::no_memory:
      return "not enough memory for the tables of the BBS";
    case BbsFailure::main_dir_unterminated:
      return std::string(cause.file_name) + ": the main directory has no end within the record";
    case BbsFailure::main_dir_too_long:
      return std::string(cause.file_name) + ": the main directory is " +
             std::to_string(cause.count) + " characters long, more than " +
             std::to_string(cause.limit);
    case BbsFailure::too_many_records:
      return path + ": holds more than " + std::to_string(cause.limit) + " records";
    default:
      break;
  }
  // The library names the note of the request that failed; the one kept explains the cause
  // only when it is that very note.
  const KeptNote& trouble = state->trouble;
  if (trouble.present && cause.note != 0 && trouble.note.id == cause.note) {
    return file_failure(trouble, cause);
  }
  return std::string(cause.file_name) +
         ": the host gave no cause; TARNWICK_TRACE=1 shows every request";
}

// The library passes fixed texts without conversions, so the previous hook gets the message
// exactly as the library would have passed it.  A call the library did not make has no cause
// to tell.
__attribute__((format(printf, 1, 2))) void on_fatal(const char* format, ...) {
  if (const BbsFatalCause* cause = bbs_fatal_cause()) say(cause_of(*cause));
  state->previous_fatal(format);
}

}  // namespace

Diagnostics::Diagnostics() {
  static State the_state;
  the_state = State{};
  state = &the_state;
  state->previous_fatal = bbs_fatal;
  bbs_fatal = on_fatal;
  state->previous_hook = dos_set_note_hook(on_note);
}

Diagnostics::~Diagnostics() {
  dos_set_note_hook(state->previous_hook);
  bbs_fatal = state->previous_fatal;
  state = nullptr;
}

void Diagnostics::no_menu() const {
  say("no menu given: one of DOOR, FILE, LOGON, MAIN, MESS or SYSOP");
}

void Diagnostics::unknown_menu(const char* word) const {
  const std::string text = word;
  std::string hint;
  // A batch file saved with DOS line ends, run by a shell that ends its lines at LF alone,
  // hands the command its word with the CR still on.
  if (!text.empty() && text.back() == '\r') {
    hint =
        "; it ends in a carriage return: the batch file that ran it has CR LF line ends, "
        "and a Linux shell wants LF alone (dos2unix, or sed -i 's/\\r$//', mends it)";
  } else if (text.rfind("--", 0) == 0) {
    hint = "; the options are --help and --version";
  }
  say("\"" + text + "\" names no menu: one of DOOR, FILE, LOGON, MAIN, MESS or SYSOP" + hint);
}

void Diagnostics::doors_not_found(const char* doors_path, const char* work_dir,
                                  bool default_used) const {
  const KeptNote& kept = state->trouble;
  std::string line;
  bool missing = false;
  if (kept.present && kept.note.request == DosNoteRequest::file_test &&
      kept.dos_path == doors_path) {
    if (kept.note.unmapped_drive) {
      line = kept.dos_path + ": drive " + kept.dos_path.substr(0, 2) + " is not mapped (" +
             kept.mapping + ")";
    } else if (kept.note.error == DosOpenError::ambiguous_name) {
      line = kept.dos_path + ambiguity(kept);
    } else {
      line = kept.what() + ": " + kept.reason();
      if (!default_used && !kept.mapping.empty()) line += " (" + kept.mapping + ")";
      missing = kept.note.error == DosOpenError::not_found;
    }
  } else {
    line = std::string(doors_path) + ": not found";
  }
  if (default_used) {
    line += "; the current directory " + current_dir_trouble() + ", so the default " + work_dir +
            " was tried, which is no node's; run tarnwick from the node's TriBBS directory";
  } else if (missing) {
    // The work directory is the current one with the suffix; what a sysop ran it from is the
    // current one.
    std::string current = work_dir;
    const std::size_t suffix = current.rfind("\\NWORK\\");
    if (suffix != std::string::npos) current.erase(suffix);
    line += ": " + current + " is not a node directory (it holds no NWORK\\DOORS.TMP); run " +
            "tarnwick from the node's TriBBS directory, the one that holds its SYSDAT2.DAT and " +
            "NWORK";
  }
  say(line);
}
