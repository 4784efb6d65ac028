/*
 * Stands between the code under test and the host's DOS services. Requests through the installed
 * table land in the functions below, which consult the current ScriptedDos, answer from its script
 * or pass the request to the host, and log many of them as a DosCall. Scripted outcomes also raise
 * the notes that the host would have raised. The bookkeeping for those notes and for half-done
 * transfers lives in file-level variables that no lock guards, so requests must come from one
 * thread at a time, while a ScriptedDos is alive.
 */
#include "tests/dos_double.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

namespace {

// Set for the life of a ScriptedDos and null otherwise; the functions of the table reach their
// script through it.
ScriptedDos* active = nullptr;

// The host's own table, not the installed one: going through the installed one would call straight
// back into the double.
const DosServices& host() {
  return dos_host_services();
}

// The notes a host makes (see dos.h), for the outcomes the double scripts; what it passes on to
// the host, the host notes itself.  Scripted outcomes have no host path: a note names the DOS
// path alone.
constexpr char kScripted[] = "scripted by the test";
// Locks and transfers name a handle alone, so their notes look the path up here.
std::map<DosHandle, std::string> open_paths;  // of the handles granted
// One path at a time: a scripted refusal of a second path replaces the first, whose later grant
// then makes no wait_over note.
std::string open_kept_waiting;                // the DOS path whose open was last refused
std::set<DosHandle> locks_kept_waiting;       // handles whose last lock was refused
// Counted across all handles, for refuse_each_lock.
int locks_refused_in_a_row = 0;

// Empty for a handle that was not opened through the double. The pointer is good until the handle
// is closed or granted again.
const char* path_of(DosHandle handle) {
  const auto found = open_paths.find(handle);
  return found != open_paths.end() ? found->second.c_str() : "";
}

// A transient error is noted as a wait that used up its whole window, although no time passed;
// another error is noted as a failure with 0 ms waited and no foreign lock.
void note_scripted_open(const char* dos_path, DosOpenError error, DosCreate create,
                        std::uint32_t window_ms, bool foreign_lock) {
  DosNote note;
  note.kind = dos_open_error_is_transient(error) ? DosNoteKind::waited : DosNoteKind::failed;
  note.dos_path = dos_path;
  note.error = error;
  note.host_reason = kScripted;
  note.foreign_lock = foreign_lock && note.kind == DosNoteKind::waited;
  note.create = create;
  note.waited_ms = note.kind == DosNoteKind::waited ? window_ms : 0;
  if (note.kind == DosNoteKind::waited) note.holder = ScriptedDos::current().holder.c_str();
  if (note.kind == DosNoteKind::waited) open_kept_waiting = dos_path;
  dos_note(note);
}

void note_scripted_lock(DosNoteKind kind, DosHandle handle, std::uint64_t offset,
                        std::uint64_t length, std::uint32_t window_ms) {
  DosNote note;
  note.kind = kind;
  note.request = DosNoteRequest::lock;
  note.dos_path = path_of(handle);
  // A wait, or the end of one, carries no host reason.
  note.host_reason = kind == DosNoteKind::failed ? kScripted : "";
  note.offset = offset;
  note.length = length;
  note.waited_ms = window_ms;
  if (kind == DosNoteKind::waited) note.holder = ScriptedDos::current().holder.c_str();
  dos_note(note);
}

void note_scripted_transfer(DosNoteRequest request, DosHandle handle, std::uint64_t offset,
                            std::size_t size, std::int64_t moved) {
  DosNote note;
  note.request = request;
  note.dos_path = path_of(handle);
  note.host_reason = moved < 0 ? kScripted : "";
  note.offset = offset;
  note.length = size;
  note.moved = moved;
  // Asked of the host directly, so this look at the length is neither counted, failed nor recorded
  // as a request of the code under test.
  note.file_length = dos_host_services().file_length(handle);
  dos_note(note);
}

// Counts the request and tells whether it is the one the sweep fails.
bool faulted() {
  ScriptedDos& d = ScriptedDos::current();
  // Equality makes the fault strike once: with fail_at 3, the third request fails and the fourth
  // compares 4 with 3. The count is at least 1 here, so 0 never matches.
  return ++d.requests == d.fail_at;
}

// The host decides with a window of 0: the double never waits, it only records the window.
DosOpenError double_open(const char* dos_path, DosAccess access, DosCreate create,
                         std::uint16_t share, std::uint32_t window_ms, DosHandle* handle) {
  ScriptedDos& d = ScriptedDos::current();
  DosCall call{DosCall::kOpen, dos_path};
  call.window = window_ms;
  call.access = access;
  call.create = create;
  call.share = share;
  DosOpenError result;
  bool scripted = true;
  // Tested first so that every open is counted; a faulted open leaves refuse_opens as it was.
  if (faulted()) {
    result = DosOpenError::sharing_violation;
  } else if (d.refuse_opens > 0) {
    --d.refuse_opens;
    result = d.open_refusal;
  } else {
    result = host().open(dos_path, access, create, share, 0, handle);
    scripted = false;
  }
  if (scripted) {
    note_scripted_open(dos_path, result, create, window_ms, d.opens_under_a_foreign_lock);
  }
  call.granted = result == DosOpenError::none;
  call.error = result;
  if (call.granted) {
    call.handle = *handle;
    open_paths[*handle] = dos_path;
    // The host never saw the scripted refusal, so the end of the wait has to be noted here.
    if (open_kept_waiting == dos_path) {
      open_kept_waiting.clear();
      DosNote over;
      over.kind = DosNoteKind::wait_over;
      over.dos_path = dos_path;
      dos_note(over);
    }
  }
  d.calls.push_back(call);
  return result;
}

void double_close(DosHandle handle) {
  // Called for its count alone; the close goes ahead even when it is the request to fail.
  faulted();
  ScriptedDos::current().calls.push_back({DosCall::kClose, {}, handle});
  // Forgotten before the host can hand the same handle out again; a leftover entry in
  // locks_kept_waiting would give the new file's first lock a false wait_over.
  open_paths.erase(handle);
  locks_kept_waiting.erase(handle);
  host().close(handle);
}

// A lock request of either kind; `block` 0 is a single region.
DosLockResult scripted_lock(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                            std::uint32_t block, std::uint32_t window_ms) {
  ScriptedDos& d = ScriptedDos::current();
  // Empty means that the host decides. The sources of a refusal are tried in a fixed order, and
  // one that applies leaves the counters of those after it untouched.
  std::optional<DosLockResult> scripted;
  if (faulted()) {
    scripted = DosLockResult::conflict;
  } else if (d.refuse_locks > 0) {
    --d.refuse_locks;
    // With refuse_each_lock at 2, two requests are refused as the run goes from 0 to 2; the third
    // is passed on and sets the run back to 0, so the next lock meets two refusals again.
    scripted = d.lock_refusal;
  } else if (locks_refused_in_a_row < d.refuse_each_lock) {
    scripted = DosLockResult::conflict;
  } else if (d.grant_locks == 0) {
    // At 0 the allowance is spent and stays so; a negative value matches neither this test nor the
    // next and lets every request through. From 2, two requests pass and the third is refused.
    scripted = d.lock_refusal;
  } else if (d.grant_locks > 0) {
    --d.grant_locks;
  }
  locks_refused_in_a_row = scripted ? locks_refused_in_a_row + 1 : 0;
  DosLockResult result;
  if (scripted == DosLockResult::conflict) {
    result = DosLockResult::conflict;
    // Kept for conflicts alone, the refusals that waiting can clear.
    locks_kept_waiting.insert(handle);
    note_scripted_lock(DosNoteKind::waited, handle, offset, length, window_ms);
  } else if (scripted) {
    result = *scripted;
    note_scripted_lock(DosNoteKind::failed, handle, offset, length, 0);
  } else {
    result = block == 0 ? host().lock(handle, offset, length, 0)
                        : host().lock_blocks(handle, offset, length, block, 0);
    // The erase runs only after a grant, so a refusal by the host keeps the wait open, and a wait
    // ends with one note however many refusals it had. The key is the handle: a grant of a
    // different region on it ends the wait too.
    if (result == DosLockResult::granted && locks_kept_waiting.erase(handle) != 0) {
      note_scripted_lock(DosNoteKind::wait_over, handle, offset, length, 0);
    }
  }
  DosCall call{DosCall::kLock, {}, handle, offset, length, block, result == DosLockResult::granted};
  // The window the caller asked for, not the 0 given to the host.
  call.window = window_ms;
  d.calls.push_back(call);
  return result;
}

DosLockResult scripted_unlock(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                              std::uint32_t block) {
  // A faulted unlock never reaches the host, so the region stays locked there.
  DosLockResult result = DosLockResult::invalid;
  if (!faulted()) {
    result = block == 0 ? host().unlock(handle, offset, length)
                        : host().unlock_blocks(handle, offset, length, block);
  }
  ScriptedDos::current().calls.push_back(
      {DosCall::kUnlock, {}, handle, offset, length, block, result == DosLockResult::granted});
  return result;
}

DosLockResult double_lock(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                          std::uint32_t window_ms) {
  return scripted_lock(handle, offset, length, 0, window_ms);
}

DosLockResult double_unlock(DosHandle handle, std::uint32_t offset, std::uint32_t length) {
  return scripted_unlock(handle, offset, length, 0);
}

DosLockResult double_lock_blocks(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                                 std::uint32_t block, std::uint32_t window_ms) {
  return scripted_lock(handle, offset, length, block, window_ms);
}

DosLockResult double_unlock_blocks(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                                   std::uint32_t block) {
  return scripted_unlock(handle, offset, length, block);
}

std::uint8_t double_share_check() {
  ScriptedDos& d = ScriptedDos::current();
  faulted();
  d.calls.push_back({DosCall::kShareCheck, {}});
  return d.share_al;
}

bool double_current_dir(char* buffer, std::size_t size) {
  ScriptedDos& d = ScriptedDos::current();
  d.calls.push_back({DosCall::kCurrentDir, {}});
  // The size must leave room for the closing NUL: a buffer of 64 takes a path of up to 63
  // characters. The fault test stands first so that the request is counted even when there is no
  // directory to report.
  if (faulted() || !d.current_directory || d.current_directory->size() >= size) return false;
  std::memcpy(buffer, d.current_directory->c_str(), d.current_directory->size() + 1);
  return true;
}

bool double_file_exists(const char* dos_path) {
  ScriptedDos::current().calls.push_back({DosCall::kFileExists, dos_path});
  // When faulted, the host is not asked.
  return !faulted() && host().file_exists(dos_path);
}

void double_wait(std::uint32_t milliseconds) {
  faulted();
  DosCall call{DosCall::kWait, {}};
  // The time asked for is logged as the length, and the call returns at once.
  call.length = milliseconds;
  ScriptedDos::current().calls.push_back(call);
}

void double_trace(const char* line) {
  ScriptedDos::current().trace_lines.emplace_back(line);
}

// A faulted transfer moves the first half of its bytes, and the caller's request for the rest
// fails: a disk that fills up, or a network share that drops, in the middle of a record.
bool half_then_fail = false;
// Whether the last transfer's outcome was the script's rather than the host's.
bool transfer_scripted = false;

// Runs a transfer of n bytes under the fault sweep. A fault at n = 1024 moves 512 and arms
// half_then_fail, and the next transfer returns -1; with n of 0 or 1 there is no half to move, so
// it fails at once.
template <typename Transfer>
std::int64_t faultable_transfer(std::size_t n, Transfer transfer) {
  transfer_scripted = true;
  // Checked before the count, so the failing second half is not a request of its own in the sweep.
  // The flag belongs to no handle: the next read, write or copy takes it.
  if (half_then_fail) {
    half_then_fail = false;
    return -1;
  }
  if (faulted()) {
    if (n / 2 == 0) return -1;
    half_then_fail = true;
    return transfer(n / 2);
  }
  // Cleared before the call, because the write's own script may set it again from inside the
  // transfer.
  transfer_scripted = false;
  return transfer(n);
}

std::int64_t record_transfer(DosCall::Kind kind, DosHandle handle, std::uint64_t offset,
                             std::size_t size, std::int64_t result) {
  // The size is what the caller asked for, even when a fault moved half of it.
  DosCall call{kind, {}, handle, offset, size};
  call.result = result;
  ScriptedDos::current().calls.push_back(call);
  return result;
}

std::int64_t double_read_at(DosHandle h, std::uint64_t o, void* b, std::size_t n) {
  const std::int64_t got =
      faultable_transfer(n, [&](std::size_t part) { return host().read_at(h, o, b, part); });
  if (transfer_scripted) note_scripted_transfer(DosNoteRequest::read, h, o, n, got);
  return record_transfer(DosCall::kRead, h, o, n, got);
}

std::int64_t double_write_at(DosHandle h, std::uint64_t o, const void* b, std::size_t n) {
  const std::int64_t put = faultable_transfer(n, [&](std::size_t part) {
    ScriptedDos& d = ScriptedDos::current();
    // Sits inside the transfer, so the first half of a faulted write also draws on fail_writes,
    // while the -1 for its rest does not.
    if (d.fail_writes > 0) {
      --d.fail_writes;
      // Without this the -1 would pass for the host's own and no note would be made.
      transfer_scripted = true;
      return std::int64_t{-1};
    }
    return host().write_at(h, o, b, part);
  });
  if (transfer_scripted) note_scripted_transfer(DosNoteRequest::write, h, o, n, put);
  return record_transfer(DosCall::kWrite, h, o, n, put);
}

std::int64_t double_copy_range(DosHandle from, std::uint64_t from_offset, DosHandle to,
                               std::uint64_t to_offset, std::size_t n) {
  ScriptedDos& d = ScriptedDos::current();
  // Cut before the fault halves it and before it is logged: with a limit of 4096, a request for
  // 10000 is recorded as 4096, and a fault moves 2048.
  if (d.kernel_copy_limit != 0) n = std::min(n, d.kernel_copy_limit);
  const std::int64_t copied = faultable_transfer(n, [&](std::size_t part) {
    // At 0 every further copy fails; a negative count is never decremented and so never runs out.
    if (d.kernel_copies == 0) return std::int64_t{-1};
    if (d.kernel_copies > 0) --d.kernel_copies;
    return host().copy_range(from, from_offset, to, to_offset, part);
  });
  DosCall call{DosCall::kCopy, {}, from, from_offset, n};
  call.to = to;
  call.to_offset = to_offset;
  call.result = copied;
  d.calls.push_back(call);
  return copied;
}

std::int64_t double_file_length(DosHandle h) {
  ScriptedDos& d = ScriptedDos::current();
  std::int64_t length = -1;
  // A faulted length request does not use up one of fail_lengths.
  if (!faulted()) {
    if (d.fail_lengths > 0) {
      --d.fail_lengths;
    } else {
      length = host().file_length(h);
    }
  }
  DosCall call{DosCall::kLength, {}, h};
  call.result = length;
  d.calls.push_back(call);
  return length;
}

// Counted for the sweep but not logged, as are the file times and path_id below, so `requests` can
// run ahead of `calls`.
bool double_file_id(DosHandle h, DosFileId* id) {
  return !faulted() && host().file_id(h, id);
}
bool double_get_file_time(DosHandle h, std::uint16_t* t, std::uint16_t* d) {
  return !faulted() && host().get_file_time(h, t, d);
}
bool double_set_file_time(DosHandle h, std::uint16_t t, std::uint16_t d) {
  return !faulted() && host().set_file_time(h, t, d);
}

bool double_path_id(const char* dos_path, DosFileId* id) {
  return !faulted() && host().path_id(dos_path, id);
}

// Takes no part in the count, so reading the clock does not shift which request a sweep fails.
bool double_date_time(std::tm* local, std::tm* utc) {
  ScriptedDos& d = ScriptedDos::current();
  if (!d.date_time) return host().date_time(local, utc);
  *local = d.date_time->first;
  *utc = d.date_time->second;
  return true;
}

void double_look_holders(const std::vector<std::string>& roots, DosHolderLook* look) {
  ScriptedDos& d = ScriptedDos::current();
  // Logged whether the script or the host answers.
  d.looked_roots.push_back(roots);
  if (d.holders_look) {
    *look = *d.holders_look;
  } else {
    host().look_holders(roots, look);
  }
}

// C++ wants these designators in the order in which DosServices declares its members.
constexpr DosServices kDoubleServices = {
    .open = double_open,
    .close = double_close,
    .read_at = double_read_at,
    .write_at = double_write_at,
    .copy_range = double_copy_range,
    .file_length = double_file_length,
    .file_id = double_file_id,
    .lock = double_lock,
    .unlock = double_unlock,
    .lock_blocks = double_lock_blocks,
    .unlock_blocks = double_unlock_blocks,
    .share_check = double_share_check,
    .current_dir = double_current_dir,
    .file_exists = double_file_exists,
    .get_file_time = double_get_file_time,
    .set_file_time = double_set_file_time,
    .wait_ms = double_wait,
    .trace = double_trace,
    .path_id = double_path_id,
    .date_time = double_date_time,
    .look_holders = double_look_holders,
};

}  // namespace

ScriptedDos::ScriptedDos() {
  // Thrown before anything is changed, so the double already installed keeps working; the
  // destructor does not run for an object whose constructor throws.
  if (active != nullptr) throw std::logic_error("one ScriptedDos at a time");
  active = this;
  // File-level state outlives each object: a test that ended between a half transfer and its
  // failure would otherwise fail the next test's first transfer.
  half_then_fail = false;
  open_paths.clear();
  open_kept_waiting.clear();
  locks_kept_waiting.clear();
  locks_refused_in_a_row = 0;
  previous_ = dos_install(&kDoubleServices);
}

ScriptedDos::~ScriptedDos() {
  // The table goes back first, so that no request can reach the double once `active` is null.
  dos_install(previous_);
  active = nullptr;
}

// Needs a live ScriptedDos: the pointer is not checked.
ScriptedDos& ScriptedDos::current() {
  return *active;
}

int ScriptedDos::count(DosCall::Kind kind) const {
  int n = 0;
  for (const DosCall& call : calls) n += call.kind == kind ? 1 : 0;
  return n;
}

std::vector<DosCall> ScriptedDos::of_kind(DosCall::Kind kind) const {
  std::vector<DosCall> found;
  for (const DosCall& call : calls) {
    if (call.kind == kind) found.push_back(call);
  }
  return found;
}

std::string ScriptedDos::kinds() const {
  // Indexed by DosCall::Kind, so the names must keep the enum's order; the assertion below checks
  // their number, not their order.
  static const char* const names[] = {"open", "close",       "lock",        "unlock",
                                      "read", "write",       "copy",        "length",
                                      "wait", "share-check", "current-dir", "file-exists"};
  static_assert(std::size(names) == DosCall::kFileExists + 1, "a name for every kind");
  std::string text;
  for (const DosCall& call : calls) {
    if (!text.empty()) text += ' ';
    text += names[call.kind];
  }
  return text;
}
