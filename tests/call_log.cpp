/*
 * Puts a recording table of DOS functions in front of the installed one for as long as a CallLog
 * lives. The constructor copies the installed table, replaces the entries to be watched with the
 * free functions here and installs the copy; the destructor puts the earlier table back. Each
 * replacement finds the log through `active`, forwards to the table below and appends a
 * LoggedCall. Length, copy and lock requests may instead be refused by the script counters without
 * reaching the table below, and such refusals are recorded too.
 */
#include "tests/call_log.h"

#include <algorithm>
#include <stdexcept>

namespace {

// The replacement functions take no object argument, so this pointer is their only way to the log.
CallLog* active = nullptr;

CallLog& log() {
  return CallLog::current();
}

LoggedCall logged(LoggedCall::Kind kind, DosHandle handle = kDosNoHandle) {
  LoggedCall call;
  call.kind = kind;
  call.handle = handle;
  return call;
}

void record(LoggedCall call) {
  log().calls.push_back(std::move(call));
}

DosOpenError logged_open(const char* dos_path, DosAccess access, DosCreate create,
                         std::uint16_t share, std::uint32_t window_ms, DosHandle* handle) {
  const DosOpenError error = log().below().open(dos_path, access, create, share, window_ms, handle);
  LoggedCall call = logged(LoggedCall::kOpen);
  // The path is copied into the entry, so the caller's buffer need not outlive the call; it must
  // not be null, even for an open that fails.
  call.path = dos_path;
  // `*handle` is read only after a successful open; a failed one is logged with kDosNoHandle and
  // result 0.
  call.handle = error == DosOpenError::none ? *handle : kDosNoHandle;
  call.result = error == DosOpenError::none ? 1 : 0;
  record(call);
  return error;
}

void logged_close(DosHandle handle) {
  // Recorded before it is forwarded; there is no result to store, so `result` stays 0.
  record(logged(LoggedCall::kClose, handle));
  log().below().close(handle);
}

std::int64_t logged_read_at(DosHandle handle, std::uint64_t offset, void* buffer,
                            std::size_t size) {
  const std::int64_t got = log().below().read_at(handle, offset, buffer, size);
  LoggedCall call = logged(LoggedCall::kRead, handle);
  call.offset = offset;
  // Both the size asked for and the count returned are kept, so a short read shows: 512 asked and
  // 100 read gives length 512, result 100.
  call.length = size;
  call.result = got;
  record(call);
  return got;
}

std::int64_t logged_write_at(DosHandle handle, std::uint64_t offset, const void* buffer,
                             std::size_t size) {
  const std::int64_t put = log().below().write_at(handle, offset, buffer, size);
  LoggedCall call = logged(LoggedCall::kWrite, handle);
  call.offset = offset;
  call.length = size;
  call.result = put;
  record(call);
  return put;
}

std::int64_t logged_copy_range(DosHandle from, std::uint64_t from_offset, DosHandle to,
                               std::uint64_t to_offset, std::size_t size) {
  CallLog& l = log();
  std::int64_t copied = -1;
  if (l.kernel_copies != 0) {
    // Only a positive count runs down, so -1 passes everything on. With 2, two copies go through
    // (2, 1, 0) and the third returns -1 without reaching the table below.
    if (l.kernel_copies > 0) --l.kernel_copies;
    // The cut size is also what gets logged: 4096 asked under a limit of 1000 is recorded as
    // length 1000. A refused copy skips this and logs the full size.
    if (l.kernel_copy_limit != 0) size = std::min(size, l.kernel_copy_limit);
    copied = l.below().copy_range(from, from_offset, to, to_offset, size);
  }
  LoggedCall call = logged(LoggedCall::kCopy, from);
  call.to = to;
  call.offset = from_offset;
  call.to_offset = to_offset;
  call.length = size;
  call.result = copied;
  record(call);
  return copied;
}

std::int64_t logged_file_length(DosHandle handle) {
  CallLog& l = log();
  std::int64_t length = -1;
  // This counts failures, where `grant_locks` and `kernel_copies` count requests let through: 2
  // makes two requests return -1, then forwarding resumes.
  if (l.fail_lengths > 0) {
    --l.fail_lengths;
  } else {
    length = l.below().file_length(handle);
  }
  LoggedCall call = logged(LoggedCall::kLength, handle);
  call.result = length;
  record(call);
  return length;
}

// A lock request of either kind; `block` 0 is a single region.
DosLockResult logged_lock_request(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                                  std::uint32_t block, std::uint32_t window_ms) {
  CallLog& l = log();
  DosLockResult result = DosLockResult::conflict;
  if (l.grant_locks != 0) {
    // The count is used up by each request passed on, even one that the table below then refuses.
    if (l.grant_locks > 0) --l.grant_locks;
    result = block == 0 ? l.below().lock(handle, offset, length, window_ms)
                        : l.below().lock_blocks(handle, offset, length, block, window_ms);
  }
  LoggedCall call = logged(LoggedCall::kLock, handle);
  call.offset = offset;
  call.length = length;
  call.block = block;
  call.result = result == DosLockResult::granted ? 1 : 0;
  record(call);
  return result;
}

DosLockResult logged_unlock_request(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                                    std::uint32_t block) {
  // Recorded before forwarding, so the outcome is not in the log: `result` stays 0 whatever is
  // returned.
  LoggedCall call = logged(LoggedCall::kUnlock, handle);
  call.offset = offset;
  call.length = length;
  call.block = block;
  record(call);
  return block == 0 ? log().below().unlock(handle, offset, length)
                    : log().below().unlock_blocks(handle, offset, length, block);
}

DosLockResult logged_lock(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                          std::uint32_t window_ms) {
  return logged_lock_request(handle, offset, length, 0, window_ms);
}

DosLockResult logged_unlock(DosHandle handle, std::uint32_t offset, std::uint32_t length) {
  return logged_unlock_request(handle, offset, length, 0);
}

// `block` must be nonzero to reach lock_blocks below, since 0 selects the single-region call.
DosLockResult logged_lock_blocks(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                                 std::uint32_t block, std::uint32_t window_ms) {
  return logged_lock_request(handle, offset, length, block, window_ms);
}

DosLockResult logged_unlock_blocks(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                                   std::uint32_t block) {
  return logged_unlock_request(handle, offset, length, block);
}

const char* kind_name(LoggedCall::Kind kind) {
  switch (kind) {
    case LoggedCall::kLength:
      return "length";
    case LoggedCall::kLock:
      return "lock";
    case LoggedCall::kUnlock:
      return "unlock";
    case LoggedCall::kRead:
      return "read";
    case LoggedCall::kWrite:
      return "write";
    case LoggedCall::kCopy:
      return "copy";
    case LoggedCall::kOpen:
      return "open";
    case LoggedCall::kClose:
      return "close";
  }
  return "?";
}

}  // namespace

// `table_` is copied through `below_`, so `below_` must stay declared first in the class. Entries
// not replaced below keep their original functions and go unlogged.
CallLog::CallLog() : below_(&dos_ops()), table_(*below_) {
  // Thrown before anything is installed, so the log already active keeps working.
  if (active != nullptr) throw std::logic_error("one CallLog at a time");
  active = this;
  table_.open = logged_open;
  table_.close = logged_close;
  table_.read_at = logged_read_at;
  table_.write_at = logged_write_at;
  table_.copy_range = logged_copy_range;
  table_.file_length = logged_file_length;
  table_.lock = logged_lock;
  table_.unlock = logged_unlock;
  table_.lock_blocks = logged_lock_blocks;
  table_.unlock_blocks = logged_unlock_blocks;
  // The installed pointer refers to a member of this object, which must therefore stay in place
  // until the destructor runs.
  dos_install(&table_);
}

CallLog::~CallLog() {
  // Restores the table saved at construction whatever is installed by now, so tables installed
  // later must be removed first.
  dos_install(below_);
  active = nullptr;
}

CallLog& CallLog::current() {
  // Needs a live CallLog, as the pointer is not checked.
  return *active;
}

std::string CallLog::kinds() const {
  std::string text;
  for (const LoggedCall& call : calls) {
    if (!text.empty()) text += ' ';
    text += kind_name(call.kind);
  }
  return text;
}

// Returns copies in call order, which stay valid after clear().
std::vector<LoggedCall> CallLog::of_kind(LoggedCall::Kind kind) const {
  std::vector<LoggedCall> found;
  for (const LoggedCall& call : calls) {
    if (call.kind == kind) found.push_back(call);
  }
  return found;
}
