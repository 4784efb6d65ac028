// The DOS services table, once for every host, over the host's primitives (dos/host.h).
//
// Divisions:
// - The primitives in use
// - What the layer knows of each handle it opened
// - Looking again within a window
// - Notes
// - Open and close
// - Region locks
// - Transfers and what an open file is
// - Paths without an open
// - The table
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "dos/dos.h"
#include "dos/host.h"
#include "dos/paths.h"
#include "dos/regions.h"

namespace {

// ---------------------------------------------------------------------------------------
// The primitives in use
// ---------------------------------------------------------------------------------------

const DosHost* installed_host = nullptr;

}  // namespace

const DosHost& dos_host() {
  return installed_host != nullptr ? *installed_host : dos_host_own();
}

const DosHost* dos_install_host(const DosHost* host) {
  const DosHost* previous = installed_host;
  installed_host = host;
  return previous;
}

std::string dos_refusal_text(DosRefusal why, const std::string& own_words) {
  switch (why) {
    case DosRefusal::none:
      break;
    case DosRefusal::another_open:
      return "another open's sharing mode";
    case DosRefusal::another_hosts_open:
      return "an exclusive lock among the sharing marks (another host's open)";
    case DosRefusal::another_open_or_test:
      return "another open's sharing mode, or another open at its test";
    case DosRefusal::another_open_at_test:
      return "another open at its test of the sharing marks";
    case DosRefusal::foreign_lock:
      return "a lock of another program covers the sharing marks";
    case DosRefusal::mark_refused:
      return "the host refused a sharing mark";
    case DosRefusal::mark_test_refused:
      return "the host refused a test of a sharing mark";
    case DosRefusal::dosemu2_node:
      return "a dosemu2 node's open of the file (its sharing mode)";
    case DosRefusal::dosemu2_per_file_lock:
      return "dosemu2's per-file lock stays held (a node in the middle of an open)";
    case DosRefusal::dosemu2_directories:
      return "dosemu2's lock directories refused us";
    case DosRefusal::dosemu2_setting:
      return own_words;
  }
  return {};
}

namespace {

// ---------------------------------------------------------------------------------------
// What the layer knows of each handle it opened
// ---------------------------------------------------------------------------------------

// DOS keeps, per handle, its access and the regions it has locked; no host keeps that view (see
// regions.h), so the layer keeps it itself.  Indexed by handle less the host's first handle:
// handles are small and reused.
struct HandleState {
  DosHostFile file = kDosNoHostFile;
  bool writable = false;
  bool kept_waiting = false;  // its last lock request waited out a window: see dos_note()
  std::vector<DosRegion> regions;
  std::string dos_path;  // as opened, and what it named: for the notes
  std::string host_path;
};
std::vector<HandleState> handles;

HandleState* handle_state(DosHandle handle) {
  const DosHandle first = kDosHostTraits.first_handle;
  if (handle < first || static_cast<std::size_t>(handle - first) >= handles.size()) {
    return nullptr;
  }
  HandleState& state = handles[static_cast<std::size_t>(handle - first)];
  return state.file != kDosNoHostFile ? &state : nullptr;
}

// The host file a handle stands for.  Where handles are the host's files, one the layer did
// not open is still handed to the host as it is.
DosHostFile file_of(DosHandle handle) {
  if (const HandleState* state = handle_state(handle)) return state->file;
  return kDosHostTraits.handles_are_files ? DosHostFile{handle} : kDosNoHostFile;
}

DosHandle remember_handle(DosHostFile file, bool writable, const char* dos_path,
                          const std::string& host_path) {
  std::size_t index = 0;
  if (kDosHostTraits.handles_are_files) {
    index = static_cast<std::size_t>(file - kDosHostTraits.first_handle);
    if (index >= handles.size()) handles.resize(index + 1);
  } else {
    while (index < handles.size() && handles[index].file != kDosNoHostFile) ++index;
    if (index == handles.size()) handles.emplace_back();
  }
  handles[index] = HandleState{file, writable, false, {}, dos_path, host_path};
  return kDosHostTraits.first_handle + static_cast<DosHandle>(index);
}

// ---------------------------------------------------------------------------------------
// Looking again within a window
// ---------------------------------------------------------------------------------------

long long microseconds_since(long long start_us) {
  return dos_host().now_us() - start_us;
}

// Looks again until `attempt` succeeds, reports a failure that waiting cannot clear, or the
// window has passed; the host's pause comes between two looks and never runs past the window,
// so the last look comes at its end.  Nothing is left behind: no timer, signal handler or
// thread.  Returns the last result and counts the looks.
template <typename Attempt>
auto within_window(std::uint32_t window_ms, int* looks, Attempt attempt) {
  const long long start = dos_host().now_us();
  const long long window_us = static_cast<long long>(window_ms) * 1000;
  for (std::size_t look = 0;; ++look) {
    auto [result, worth_waiting] = attempt();
    *looks = static_cast<int>(look + 1);
    if (!worth_waiting) return result;
    const long long left_us = window_us - microseconds_since(start);
    if (left_us <= 0) return result;
    dos_host().pause(look, left_us);
  }
}

const char* plural(int count) {
  return count == 1 ? "" : "s";
}

// ---------------------------------------------------------------------------------------
// Notes
// ---------------------------------------------------------------------------------------

// The drive setting that decides where a DOS path with a drive letter lies; nothing for a path
// that names no drive (it lies where the process is).
DosDriveWords drive_words(const char* dos_path) {
  if (dos_path == nullptr || *dos_path == '\0' || dos_path_uses_current_dir(dos_path)) return {};
  return dos_host().drive_words(static_cast<std::size_t>((dos_path[0] | 0x20) - 'a'));
}

// The host files a name refused as ambiguous matches, for the sysop who must choose.
std::string case_matches(const char* dos_path) {
  const DosHost& host = dos_host();
  return dos_case_matches(host.drives(),
                          dos_path_uses_current_dir(dos_path) ? host.current_dir() : "", dos_path);
}

// The DOS path whose last open waited out its window: the open that gets the file next ends
// that wait, even when it gets it at its first look.
std::string open_kept_waiting;

// Another open in the way is the whole cause of a sharing violation, and the host's words for
// it say no more than the error; another program's lock over the marks is not an open, and is
// said.
void note_open(DosNoteKind kind, const char* dos_path, const std::string& host_path,
               DosOpenError error, DosHostError host_error, DosAccess access, DosCreate create,
               std::uint32_t window_ms, const std::string& holder = {},
               DosRefusal refused = DosRefusal::none, const std::string& refused_words = {}) {
  if (kind == DosNoteKind::waited) {
    open_kept_waiting = dos_path;
  } else if (kind == DosNoteKind::wait_over) {
    open_kept_waiting.clear();
  }
  if (!dos_noting()) return;
  const DosDriveWords words = drive_words(dos_path);
  // A failure of the host's own finding (a setting it cannot follow) has no error number: its
  // words are the reason.
  const bool foreign_lock = refused == DosRefusal::foreign_lock;
  const bool own_finding = error == DosOpenError::other && refused != DosRefusal::none;
  const std::string reason = foreign_lock      ? dos_refusal_text(refused)
                             : host_error != 0 ? dos_host().reason(error, host_error)
                             : own_finding     ? dos_refusal_text(refused, refused_words)
                             : error == DosOpenError::ambiguous_name ? case_matches(dos_path)
                                                                     : std::string{};
  DosNote note;
  note.kind = kind;
  note.request = DosNoteRequest::open;
  note.dos_path = dos_path != nullptr ? dos_path : "";
  note.host_path = host_path.c_str();
  note.error = error;
  note.host_reason = reason.c_str();
  note.foreign_lock = foreign_lock;
  note.mapping = words.text.c_str();
  note.unmapped_drive = words.unmapped;
  note.create = create;
  note.access = access;
  note.waited_ms = kind == DosNoteKind::waited ? window_ms : 0;
  note.holder = holder.c_str();
  dos_note(note);
}

// What the host said of each drive's file system, by the drive's host directory: asked at the
// first granted open on the drive, whether or not a hook listens, so that an open makes the same
// requests either way, and once per drive rather than once per open (an open would otherwise
// pay a look at the file system, and the file's device to know it, every time).  A drive whose
// tree spans several file systems is judged by the file first opened on it.
struct DriveLocks {
  std::string root;
  std::string why;  // "" where the locks leave this machine
  bool said = false;
};
std::vector<DriveLocks> drive_locks;

// The host directory that stands for the drive holding `host_path`: its drive's root, or the
// file's own directory where no drive holds it.
std::string drive_root_of(const std::string& host_path) {
  const DosDriveMap& drives = dos_host().drives();
  const int drive = dos_drive_containing(drives, host_path);
  if (drive >= 0) return drives.roots[static_cast<std::size_t>(drive)];
  return host_path.substr(0, host_path.find_last_of("/\\") + 1);
}

// An open granted on a file system whose locks may stay on this machine: said once per drive,
// to the first hook that listens.
void note_local_locks(const char* dos_path, const std::string& host_path, DosHostFile file) {
  const std::string root = drive_root_of(host_path);
  DriveLocks* known = nullptr;
  for (DriveLocks& drive : drive_locks) {
    if (drive.root == root) known = &drive;
  }
  if (known == nullptr) {
    drive_locks.push_back({root, dos_host().local_locks(file), false});
    known = &drive_locks.back();
  }
  if (known->why.empty() || known->said || !dos_noting()) return;
  known->said = true;
  DosNote note;
  note.kind = DosNoteKind::warning;
  note.request = DosNoteRequest::open;
  note.dos_path = dos_path;
  note.host_path = host_path.c_str();
  note.host_reason = known->why.c_str();
  dos_note(note);
}

// A file the open made: it stays, whatever the open's outcome.
void note_created(const char* dos_path, const std::string& host_path, DosAccess access,
                  DosCreate create) {
  if (!dos_noting()) return;
  DosNote note;
  note.kind = DosNoteKind::created;
  note.request = DosNoteRequest::open;
  note.dos_path = dos_path;
  note.host_path = host_path.c_str();
  note.create = create;
  note.access = access;
  dos_note(note);
}

// A transfer that moved less than it was asked to: at the end of the file, or refused.
void note_short_transfer(DosNoteRequest request, DosHandle handle, std::uint64_t offset,
                         std::size_t size, std::int64_t moved, DosHostError host_error) {
  const HandleState* state = handle_state(handle);
  if (!dos_noting() || state == nullptr) return;
  const std::string reason =
      moved < 0 ? dos_host().reason(DosOpenError::other, host_error) : std::string{};
  DosNote note;
  note.request = request;
  note.dos_path = state->dos_path.c_str();
  note.host_path = state->host_path.c_str();
  note.host_reason = reason.c_str();
  note.offset = offset;
  note.length = size;
  note.moved = moved;
  note.file_length = dos_host().length(state->file);
  dos_note(note);
}

void note_lock(DosNoteKind kind, const HandleState* state, std::uint32_t offset,
               std::uint32_t length, const std::string& reason, std::uint32_t window_ms,
               const std::string& holder = {}) {
  if (!dos_noting()) return;
  DosNote note;
  note.kind = kind;
  note.request = DosNoteRequest::lock;
  note.dos_path = state != nullptr ? state->dos_path.c_str() : "";
  note.host_path = state != nullptr ? state->host_path.c_str() : "";
  note.host_reason = reason.c_str();
  note.offset = offset;
  note.length = length;
  note.waited_ms = window_ms;
  note.holder = holder.c_str();
  dos_note(note);
}

// What a file test found in place of a file.
void note_no_file(const char* dos_path, const DosHostFileTest& test) {
  if (!dos_noting()) return;
  const DosDriveWords words = drive_words(dos_path);
  std::string reason;
  DosNote note;
  note.request = DosNoteRequest::file_test;
  note.dos_path = dos_path;
  note.host_path = test.resolved.error == DosOpenError::none ? test.resolved.host_path.c_str() : "";
  note.error = test.resolved.error;
  if (note.error == DosOpenError::none) {
    note.error = test.absent;
    if (test.absent == DosOpenError::not_found)
      reason = dos_host().reason(note.error, test.host_error);
  } else if (note.error == DosOpenError::ambiguous_name) {
    reason = case_matches(dos_path);
  }
  note.host_reason = reason.c_str();
  note.mapping = words.text.c_str();
  note.unmapped_drive = words.unmapped;
  dos_note(note);
}

// Why the current directory has no DOS form, with the settings that decided it.
void note_no_current_dir(const std::string& cwd, const DosDriveMap& drives) {
  if (!dos_noting()) return;
  const DosHost& host = dos_host();
  DosNote note;
  note.request = DosNoteRequest::current_dir;
  note.host_path = cwd.c_str();
  std::string words;
  const int drive = cwd.empty() ? -1 : dos_drive_containing(drives, cwd);
  if (cwd.empty()) {
    note.cwd = DosCwdTrouble::unreadable;
  } else if (drive < 0) {
    note.cwd = DosCwdTrouble::outside;
    for (std::size_t letter = 0; letter < 26; ++letter) {
      if (!host.drive_listed(letter, drives)) continue;
      if (!words.empty()) words += ", ";
      words += host.drive_words(letter).text;
    }
  } else {
    note.cwd = DosCwdTrouble::too_long;
    words = host.drive_words(static_cast<std::size_t>(drive)).text;
  }
  note.mapping = words.c_str();
  dos_note(note);
}

// ---------------------------------------------------------------------------------------
// Open and close
// ---------------------------------------------------------------------------------------

const char* access_words(DosAccess access) {
  if (access == DosAccess::read) return "read";
  return access == DosAccess::write && kDosHostTraits.writes_alone ? "write" : "read/write";
}

// One DOS open across the looks of its window: the request, and what its looks have found.
struct OpenAttempt {
  const char* dos_path = nullptr;
  DosAccess access = DosAccess::read;
  DosCreate create = DosCreate::open_existing;
  std::uint16_t share = 0;
  std::uint32_t window_ms = 0;
  bool sharing = false;    // TARNWICK_SHARE is on: the sharing step is asked
  long long start_us = 0;  // the host's clock at the first look
  DosHostOpen opened;      // the host file while the open holds one
  bool created = false;    // by an earlier look, whose file is then its own to open
  std::string rights;      // what the host gave the file it created
  DosRefusal refused_by = DosRefusal::none;  // what the last sharing step said refused it
  std::string refused_words;                 // its words, where they vary
  DosOpenError error = DosOpenError::none;
  bool not_emptied = false;  // granted, and then the host refused to empty the file
  int looks = 0;
};

// One look: the host file, where an earlier look did not keep it, then its sharing step.  Says
// whether another look could clear a failure.
std::pair<DosOpenError, bool> look_once(OpenAttempt& open) {
  const DosHost& host = dos_host();
  DosHostOpen& opened = open.opened;
  if (opened.file == kDosNoHostFile) {
    opened =
        host.open(open.dos_path, open.access, open.created ? DosCreate::open_existing : open.create,
                  open.share, open.sharing);
    if (opened.file == kDosNoHostFile) {
      return {opened.error, dos_open_error_is_transient(opened.error)};
    }
    if (opened.created) {
      open.created = true;
      open.rights = opened.rights;
    }
  }
  if (!open.sharing) return {DosOpenError::none, false};
  const DosHostSharing step = host.share(
      opened.file, opened.host_path, open.access, open.share, opened.can_test, open.window_ms,
      static_cast<long long>(open.window_ms) * 1000 - microseconds_since(open.start_us));
  if (step.error != DosOpenError::none) {
    open.refused_by = step.why;
    open.refused_words = step.why_words;
    opened.host_error = step.host_error;
    if (!kDosHostTraits.keeps_file_between_looks) {
      host.close(opened.file);
      opened.file = kDosNoHostFile;
    }
  }
  return {step.error, dos_open_error_is_transient(step.error)};
}

// The open's one exit: every outcome is traced and noted here, and a granted open gets its
// handle.
DosOpenError finish_open(OpenAttempt& open, DosHandle* handle) {
  const DosHost& host = dos_host();
  const char* dos_path = open.dos_path;
  DosHostOpen& opened = open.opened;
  const DosOpenError error = open.error;
  if (error == DosOpenError::invalid_request) {
    dos_trace("open %s: %s", dos_path != nullptr ? dos_path : "(null)", dos_open_error_text(error));
    note_open(DosNoteKind::failed, dos_path, {}, error, 0, open.access, open.create, 0);
    return error;
  }
  if (open.not_emptied) {
    // The host's reason is the whole cause: no other node was in the way.
    host.close(opened.file);
    dos_trace("open %s: %s (%s)", dos_path, dos_open_error_text(error),
              host.error_text(opened.host_error).c_str());
    note_open(DosNoteKind::failed, dos_path, opened.host_path, error, opened.host_error,
              open.access, open.create, 0);
    return error;
  }
  if (error != DosOpenError::none) {
    // Another node's open or lock in the way: who it is, where the host can tell, while someone
    // reads the trace or the notes (the look costs a pass over the host's processes).
    const std::string holder =
        error == DosOpenError::sharing_violation && (dos_noting() || host.tracing())
            ? host.open_holder(opened.file, open.access, open.share)
            : std::string{};
    if (opened.file != kDosNoHostFile) host.close(opened.file);
    const std::string reason = opened.host_error != 0
                                   ? host.error_text(opened.host_error)
                                   : dos_refusal_text(open.refused_by, open.refused_words);
    dos_trace("open %s -> %s: %s%s%s, %d look%s%s%s", dos_path,
              opened.host_path.empty() ? "?" : opened.host_path.c_str(), dos_open_error_text(error),
              reason.empty() ? "" : ": ", reason.c_str(), open.looks, plural(open.looks),
              holder.empty() ? "" : ", by ", holder.c_str());
    note_open(dos_open_error_is_transient(error) ? DosNoteKind::waited : DosNoteKind::failed,
              dos_path, opened.host_path, error, opened.host_error, open.access, open.create,
              open.window_ms, holder, open.refused_by, open.refused_words);
    return error;
  }
  if (open.looks > 1 || open_kept_waiting == dos_path) {
    note_open(DosNoteKind::wait_over, dos_path, opened.host_path, error, 0, open.access,
              open.create, 0);
  }
  if (open.sharing) note_local_locks(dos_path, opened.host_path, opened.file);
  *handle =
      remember_handle(opened.file, open.access != DosAccess::read, dos_path, opened.host_path);
  dos_trace("%s %s -> %s (%s, %s): handle %d, %d look%s", open.created ? "create" : "open",
            dos_path, opened.host_path.c_str(), access_words(open.access),
            dos_share_text(open.share), *handle, open.looks, plural(open.looks));
  return DosOpenError::none;
}

// An open that empties the file ("w") opens what is there, and empties it only once the open
// is granted against every other one's sharing mode: a refused open must not destroy another
// node's data.
DosOpenError frame_open(const char* dos_path, DosAccess access, DosCreate create,
                        std::uint16_t share, std::uint32_t window_ms, DosHandle* handle) {
  const DosHost& host = dos_host();
  OpenAttempt open;
  open.dos_path = dos_path;
  open.access = access;
  open.create = create;
  open.share = share;
  open.window_ms = window_ms;
  DosShareAllows allows;
  if (dos_path == nullptr || *dos_path == '\0' || !dos_share_allows(share, &allows) ||
      access > DosAccess::read_write || create > DosCreate::create_new) {
    open.error = DosOpenError::invalid_request;
    return finish_open(open, handle);
  }
  open.sharing = host.sharing();
  open.start_us = host.now_us();
  open.error = within_window(window_ms, &open.looks, [&] { return look_once(open); });
  if (open.created) {
    dos_trace("create %s -> %s: %s", dos_path, open.opened.host_path.c_str(),
              open.rights.empty() ? "made as the host makes new files" : open.rights.c_str());
    note_created(dos_path, open.opened.host_path, access, create);
  }
  if (open.sharing && !open.opened.can_test) {
    dos_trace("open %s: a handle the host lets only read cannot test the other host's marks",
              dos_path);
  }
  if (open.error == DosOpenError::none && create == DosCreate::create_or_truncate &&
      !open.created && !host.truncate(open.opened.file, &open.opened.host_error)) {
    open.error = host.open_error(open.opened.host_error);
    open.not_emptied = true;
  }
  return finish_open(open, handle);
}

void frame_close(DosHandle handle) {
  const DosHostFile file = file_of(handle);
  if (HandleState* state = handle_state(handle)) *state = HandleState{};
  if (file != kDosNoHostFile) dos_host().close(file);
}

// ---------------------------------------------------------------------------------------
// Region locks
// ---------------------------------------------------------------------------------------

// The host locks of a run: the run itself where the host merges a handle's adjacent locks,
// otherwise each region.
std::vector<DosRegion> host_pieces(std::uint32_t offset, std::uint32_t length,
                                   const std::vector<DosRegion>& regions) {
  if (kDosHostTraits.run_is_one_lock) return {DosRegion{offset, length}};
  return regions;
}

// Every piece, or none: those taken before a refusal are let go again at once.
DosHostLock take_pieces(DosHostFile file, bool exclusive, const std::vector<DosRegion>& pieces,
                        DosHostError* error) {
  const DosHost& host = dos_host();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const DosHostLock taken = host.lock(file, exclusive, pieces[i], error);
    if (taken == DosHostLock::granted) continue;
    for (std::size_t before = 0; before < i; ++before) {
      DosHostError ignored = 0;
      host.unlock(file, pieces[before], &ignored);
    }
    return taken;
  }
  return DosHostLock::granted;
}

// The lock's kind follows the handle's access, which the layer knows from its open, so it costs
// no request: a read-only handle takes a shared lock (the host refuses an exclusive one on it),
// which still keeps every writer out; a handle open for writing takes an exclusive lock.  Only
// another handle's lock is worth waiting for; any other refusal says the same at every look.
DosLockResult frame_lock_blocks(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                                std::uint32_t block, std::uint32_t window_ms) {
  const DosHost& host = dos_host();
  HandleState* state = handle_state(handle);
  const char* refusal = state == nullptr ? "not an open handle"
                                         : dos_lock_refusal(state->regions, offset, length, block);
  // Covers no byte; on a host a zero length may mean "to the end".
  if (refusal == nullptr && length == 0) return DosLockResult::granted;
  if (refusal != nullptr) {
    dos_trace("lock handle %d [%u, +%u): %s", handle, offset, length, refusal);
    note_lock(DosNoteKind::failed, state, offset, length, refusal, 0);
    return DosLockResult::invalid;
  }
  const std::vector<DosRegion> regions = dos_run_regions(offset, length, block);
  const std::vector<DosRegion> pieces = host_pieces(offset, length, regions);
  DosHostError error = 0;
  int looks = 0;
  const DosLockResult result = within_window(window_ms, &looks, [&] {
    switch (take_pieces(state->file, state->writable, pieces, &error)) {
      case DosHostLock::granted:
        return std::pair{DosLockResult::granted, false};
      case DosHostLock::held_elsewhere:
        return std::pair{DosLockResult::conflict, true};
      case DosHostLock::failed:
        break;
    }
    return std::pair{DosLockResult::invalid, false};
  });
  // Who holds the bytes, looked for only while someone reads the trace or the notes: the look
  // costs a pass over the host's processes.
  const std::string holder = result == DosLockResult::conflict && (dos_noting() || host.tracing())
                                 ? host.lock_holder(state->file, state->writable, {offset, length})
                                 : std::string{};
  if (result == DosLockResult::granted) {
    state->regions.insert(state->regions.end(), regions.begin(), regions.end());
    if (looks > 1 || state->kept_waiting) {
      note_lock(DosNoteKind::wait_over, state, offset, length, {}, 0);
    }
  } else if (result == DosLockResult::conflict) {
    note_lock(DosNoteKind::waited, state, offset, length, {}, window_ms, holder);
  } else {
    note_lock(DosNoteKind::failed, state, offset, length, host.reason(DosOpenError::other, error),
              0);
  }
  state->kept_waiting = result == DosLockResult::conflict;
  if (result == DosLockResult::invalid) {
    dos_trace("lock handle %d [%u, +%u): refused by the host%s%s%s", handle, offset, length,
              kDosHostTraits.refusal_before, host.error_text(error).c_str(),
              kDosHostTraits.refusal_after);
  } else if (result == DosLockResult::conflict) {
    dos_trace("lock handle %d [%u, +%u): held elsewhere after %d look%s%s%s", handle, offset,
              length, looks, plural(looks), holder.empty() ? "" : ", by ", holder.c_str());
  } else if (looks > 1) {
    dos_trace("lock handle %d [%u, +%u): granted after %d looks", handle, offset, length, looks);
  }
  return result;
}

DosLockResult frame_lock(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                         std::uint32_t window_ms) {
  return frame_lock_blocks(handle, offset, length, length, window_ms);
}

// An unlock names exactly regions the handle locked, as DOS requires; anything else is refused
// and changes nothing.  A host would refuse it too, but not always in one way (Windows says
// ERROR_NOT_LOCKED, Wine ERROR_LOCK_VIOLATION, Linux unlocks what is not held), and not for a
// run half of which is held.
DosLockResult frame_unlock_blocks(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                                  std::uint32_t block) {
  const DosHost& host = dos_host();
  HandleState* state = handle_state(handle);
  if (state != nullptr && length == 0) return DosLockResult::granted;
  if (state == nullptr || !dos_run_is_held(state->regions, offset, length, block)) {
    dos_trace("unlock handle %d [%u, +%u): no such region locked", handle, offset, length);
    return DosLockResult::invalid;
  }
  const std::vector<DosRegion> regions = dos_run_regions(offset, length, block);
  for (const DosRegion& region : regions) std::erase(state->regions, region);
  bool unlocked = true;
  for (const DosRegion& piece : host_pieces(offset, length, regions)) {
    DosHostError error = 0;
    if (host.unlock(state->file, piece, &error)) continue;
    unlocked = false;
    if (kDosHostTraits.traces_unlock_refusals) {
      dos_trace("unlock handle %d [%u, +%u): refused by the host%s%s%s", handle, piece.offset,
                piece.length, kDosHostTraits.refusal_before, host.error_text(error).c_str(),
                kDosHostTraits.refusal_after);
    }
  }
  return unlocked ? DosLockResult::granted : DosLockResult::invalid;
}

DosLockResult frame_unlock(DosHandle handle, std::uint32_t offset, std::uint32_t length) {
  return frame_unlock_blocks(handle, offset, length, length);
}

// ---------------------------------------------------------------------------------------
// Transfers and what an open file is
// ---------------------------------------------------------------------------------------

std::int64_t frame_read_at(DosHandle handle, std::uint64_t offset, void* buffer, std::size_t size) {
  DosHostError error = 0;
  const std::int64_t got = dos_host().read_at(file_of(handle), offset, buffer, size, &error);
  if (got < static_cast<std::int64_t>(size)) {
    note_short_transfer(DosNoteRequest::read, handle, offset, size, got, error);
  }
  return got;
}

std::int64_t frame_write_at(DosHandle handle, std::uint64_t offset, const void* buffer,
                            std::size_t size) {
  DosHostError error = 0;
  const std::int64_t put = dos_host().write_at(file_of(handle), offset, buffer, size, &error);
  if (put < static_cast<std::int64_t>(size)) {
    note_short_transfer(DosNoteRequest::write, handle, offset, size, put, error);
  }
  return put;
}

std::int64_t frame_copy_range(DosHandle from, std::uint64_t from_offset, DosHandle to,
                              std::uint64_t to_offset, std::size_t size) {
  return dos_host().copy_range(file_of(from), from_offset, file_of(to), to_offset, size);
}

std::int64_t frame_file_length(DosHandle handle) {
  return dos_host().length(file_of(handle));
}

bool frame_file_id(DosHandle handle, DosFileId* id) {
  return dos_host().file_id(file_of(handle), id);
}

// The DOS words are local time, made and read by the C runtime's own rules for the zone in force.
bool frame_get_file_time(DosHandle handle, std::uint16_t* time, std::uint16_t* date) {
  std::tm local;
  if (!dos_host().modified(file_of(handle), &local)) return false;
  const DosFileTime words = dos_pack_file_time(local);
  *time = words.time;
  *date = words.date;
  return true;
}

bool frame_set_file_time(DosHandle handle, std::uint16_t time, std::uint16_t date) {
  std::tm local = dos_unpack_file_time({time, date});
  const std::time_t when = std::mktime(&local);
  return when != -1 && dos_host().set_modified(file_of(handle), when);
}

// ---------------------------------------------------------------------------------------
// Paths without an open
// ---------------------------------------------------------------------------------------

bool frame_file_exists(const char* dos_path) {
  const DosHostFileTest test = dos_host().file_test(dos_path, dos_noting());
  dos_trace("path %s -> %s: %s", dos_path,
            test.resolved.error == DosOpenError::none ? test.resolved.host_path.c_str()
                                                      : dos_open_error_text(test.resolved.error),
            test.present ? "present" : "absent");
  if (!test.present) note_no_file(dos_path, test);
  return test.present;
}

bool frame_path_id(const char* dos_path, DosFileId* id) {
  return dos_host().path_id(dos_path, id);
}

// ---------------------------------------------------------------------------------------
// Who holds what
// ---------------------------------------------------------------------------------------

// A host file's DOS path: the drive whose root holds it (the longest root wins), then the rest
// with backslashes; "" where no drive holds it.
std::string dos_path_of(const DosDriveMap& drives, const std::string& host_path) {
  const int drive = dos_drive_containing(drives, host_path);
  if (drive < 0) return {};
  const std::string& root = drives.roots[static_cast<std::size_t>(drive)];
  std::string rest = host_path.substr(root.size());
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.erase(0, 1);
  for (char& c : rest) {
    if (c == '/') c = '\\';
  }
  return std::string(1, static_cast<char>('A' + drive)) + ":\\" + rest;
}

void frame_look_holders(const std::vector<std::string>& roots, DosHolderLook* look) {
  const DosHost& host = dos_host();
  const DosDriveMap& drives = host.drives();
  *look = DosHolderLook{};
  if (roots.empty() && drives.roots[2].empty()) {
    look->failure = "drive C: is not mapped, so there is no BBS tree to look at: name one";
    return;
  }
  host.holders(roots.empty() ? std::vector<std::string>{drives.roots[2]} : roots, look);
  for (DosHolder& holder : look->holders) holder.dos_path = dos_path_of(drives, holder.host_path);
}

// The settings that are not what they seem, said before the current directory they decide
// is reported: a slip in a name leaves the setting unset, a relative drive root moves with the
// current directory, and a missing one holds no node.  Once per entry, as the switches' values.
std::vector<std::string> settings_said;

void note_setting(const std::string& name, const std::string& value, const std::string& meant,
                  const std::string& trouble) {
  const std::string entry = name + "=" + value;
  for (const std::string& said : settings_said) {
    if (said == entry) return;
  }
  settings_said.push_back(entry);
  DosNote note;
  note.kind = DosNoteKind::warning;
  note.request = DosNoteRequest::setting;
  note.setting = name.c_str();
  note.setting_value = value.c_str();
  note.setting_meant = meant.c_str();
  note.host_reason = trouble.c_str();
  dos_note(note);
}

void note_settings() {
  if (!dos_noting()) return;
  const DosHost& host = dos_host();
  for (const std::string& entry : dos_host().environment()) {
    const std::size_t equals = entry.find('=', 1);
    if (equals == std::string::npos) continue;
    const std::string name = entry.substr(0, equals);
    const std::string meant = dos_setting_meant(name, kDosHostTraits.setting_case_matters);
    if (!meant.empty()) note_setting(name, entry.substr(equals + 1), meant, "");
  }
  const DosPathRules& rules = dos_host_path_rules();
  const DosDriveMap& drives = host.drives();
  const std::array<std::string, 26> settings = dos_drive_settings_read().values;
  for (std::size_t drive = 0; drive < 26; ++drive) {
    if (settings[drive].empty() || drives.roots[drive].empty()) continue;
    const std::string name = std::string("TARNWICK_DRIVE_") + static_cast<char>('A' + drive);
    std::string trouble;
    const std::string root_dos = std::string(1, static_cast<char>('A' + drive)) + ":\\";
    const DosHostFileTest root = host.file_test(root_dos.c_str(), true);
    if (root.resolved.error == DosOpenError::none && !root.present &&
        root.absent == DosOpenError::not_found) {
      trouble = "names no directory (" + drives.roots[drive] + ": " +
                host.reason(DosOpenError::not_found, root.host_error) +
                "): give it the directory that holds the BBS tree as " + root_dos;
    } else if (!rules.absolute(settings[drive])) {
      trouble = "is not an absolute path: it is taken from the current directory, as " +
                drives.roots[drive] + ", and moves with it; give it an absolute path";
    }
    if (!trouble.empty()) note_setting(name, settings[drive], "", trouble);
  }
}

bool frame_current_dir(char* buffer, std::size_t size) {
  note_settings();
  const DosHost& host = dos_host();
  const std::string cwd = host.current_dir();
  const DosDriveMap& drives = host.drives();
  std::string dos_dir;
  std::string bytes;
  if (cwd.empty() || !dos_dir_from_host(drives, cwd, &dos_dir) ||
      !host.dos_bytes(dos_dir, &bytes) || bytes.size() >= size) {
    note_no_current_dir(cwd, drives);
    return false;
  }
  std::memcpy(buffer, bytes.c_str(), bytes.size() + 1);
  return true;
}

// ---------------------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------------------

std::uint8_t frame_share_check() {
  return dos_host().sharing() ? kDosShareInstalled : 0x00;
}

bool frame_date_time(std::tm* local, std::tm* utc) {
  const std::time_t now = std::time(nullptr);
  const std::tm* in_zone = now == -1 ? nullptr : std::localtime(&now);
  if (in_zone == nullptr) return false;
  *local = *in_zone;
  const std::tm* in_utc = std::gmtime(&now);
  if (in_utc == nullptr) return false;
  *utc = *in_utc;
  return true;
}

void frame_wait_ms(std::uint32_t milliseconds) {
  dos_host().sleep_ms(milliseconds);
}

void frame_trace(const char* line) {
  if (dos_host().tracing()) std::fprintf(stderr, "tarnwick: %s\n", line);
}

constexpr DosServices kHostServices = {
    .open = frame_open,
    .close = frame_close,
    .read_at = frame_read_at,
    .write_at = frame_write_at,
    .copy_range = frame_copy_range,
    .file_length = frame_file_length,
    .file_id = frame_file_id,
    .lock = frame_lock,
    .unlock = frame_unlock,
    .lock_blocks = frame_lock_blocks,
    .unlock_blocks = frame_unlock_blocks,
    .share_check = frame_share_check,
    .current_dir = frame_current_dir,
    .file_exists = frame_file_exists,
    .get_file_time = frame_get_file_time,
    .set_file_time = frame_set_file_time,
    .wait_ms = frame_wait_ms,
    .trace = frame_trace,
    .path_id = frame_path_id,
    .date_time = frame_date_time,
    .look_holders = frame_look_holders,
};

}  // namespace

const DosServices& dos_host_services() {
  return kHostServices;
}
