// Shared open and locked block transfer.
#include "share/share.h"

std::int16_t share_active = 0;

void sh_detect_share() {
  share_active = dos_ops().share_check() == kDosShareInstalled ? 1 : 0;
}

// Each attempt's window is where the waiting happens: the host looks again within it, so a
// conflict that ends is noticed within milliseconds, while the budget stays kShareAttempts
// windows of kShareWaitMs.  A failure that waiting cannot clear ends the first attempt.
DosStream* sh_open(const char* path, const char* mode, std::uint16_t share, DosOpenError* why) {
  DosOpenError error = DosOpenError::other;
  for (int attempt = 1; attempt <= kShareAttempts; ++attempt) {
    if (DosStream* stream = dos_stream_open(path, mode, share, kShareWaitMs, &error)) {
      if (why != nullptr) *why = DosOpenError::none;
      return stream;
    }
    if (!dos_open_error_is_transient(error)) {
      dos_trace("open %s: %s, not retried", path, dos_open_error_text(error));
      break;
    }
    dos_trace("open %s: %s for the whole of attempt %d of %d", path, dos_open_error_text(error),
              attempt, kShareAttempts);
  }
  if (why != nullptr) *why = error;
  return nullptr;
}

namespace {

template <typename Request>
DosLockResult lock_by_the_rule(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                               Request request) {
  for (int attempt = 1; attempt <= kShareAttempts; ++attempt) {
    switch (request()) {
      case DosLockResult::granted:
        return DosLockResult::granted;
      case DosLockResult::conflict:
        dos_trace("lock handle %d [%u, +%u): held elsewhere for the whole of attempt %d of %d",
                  handle, offset, length, attempt, kShareAttempts);
        break;
      case DosLockResult::invalid:
        dos_trace("lock handle %d [%u, +%u): refused, not retried", handle, offset, length);
        return DosLockResult::invalid;
    }
  }
  return DosLockResult::conflict;
}

}  // namespace

DosLockResult sh_lock_region_outcome(DosHandle handle, std::uint32_t offset, std::uint32_t length) {
  return lock_by_the_rule(handle, offset, length,
                          [&] { return dos_ops().lock(handle, offset, length, kShareWaitMs); });
}

bool sh_lock_region(DosHandle handle, std::uint32_t offset, std::uint32_t length) {
  return sh_lock_region_outcome(handle, offset, length) == DosLockResult::granted;
}

void sh_unlock_region(DosHandle handle, std::uint32_t offset, std::uint32_t length) {
  dos_ops().unlock(handle, offset, length);
}

bool sh_lock_blocks(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                    std::uint32_t block) {
  return lock_by_the_rule(handle, offset, length, [&] {
           return dos_ops().lock_blocks(handle, offset, length, block, kShareWaitMs);
         }) == DosLockResult::granted;
}

void sh_unlock_blocks(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                      std::uint32_t block) {
  dos_ops().unlock_blocks(handle, offset, length, block);
}

namespace {

ShTransfer last_transfer = ShTransfer::moved;

// Ends a block transfer: its count, with why the rest did not move kept for sh_last_transfer().
std::uint16_t ended(std::uint16_t moved, ShTransfer why) {
  last_transfer = why;
  return moved;
}

// A transfer made: a short one ended at the end of the file, or on a fault of it.
std::uint16_t transferred(std::size_t moved, std::uint16_t count, const DosStream* stream) {
  const auto items = static_cast<std::uint16_t>(moved);
  if (items == count) return ended(items, ShTransfer::moved);
  return ended(items, dos_stream_eof(stream) ? ShTransfer::end_of_file : ShTransfer::fault);
}

// The frame common to both directions: lock exactly the bytes to be moved, move them, unlock.
// The bytes to be moved are where the stream will put them: for a write through an append
// stream that is the end of the file, found again once the lock is held, since another node
// may have appended between the look and the lock (then the lock is let go and taken again at
// the new end).
template <typename Transfer>
std::uint16_t locked_block(std::uint16_t size, std::uint16_t count, DosStream* stream, bool writing,
                           Transfer transfer) {
  // Formed in 32 bits: 256 x 300 is 76,800, not the 11,264 that 16 bits would leave.
  const std::uint32_t length = std::uint32_t{size} * std::uint32_t{count};
  if (share_active == 0 || length == 0) return transferred(transfer(), count, stream);
  const DosHandle handle = dos_stream_handle(stream);
  for (int look = 1; look <= kShareAttempts; ++look) {
    const std::int64_t offset = dos_stream_next_offset(stream, writing);
    // Neither can ever be locked: faults of the file, not a wait for another node.
    if (offset < 0 || static_cast<std::uint64_t>(offset) + length > kDosLargestOffset) {
      dos_trace("transfer handle %d at %lld, +%u: beyond what DOS can address", handle,
                static_cast<long long>(offset), length);
      dos_stream_set_error(stream);
      return ended(0, ShTransfer::fault);
    }
    const auto region = static_cast<std::uint32_t>(offset);
    const DosLockResult lock = sh_lock_region_outcome(handle, region, length);
    if (lock == DosLockResult::invalid) {
      dos_stream_set_error(stream);
      return ended(0, ShTransfer::fault);
    }
    if (lock != DosLockResult::granted) return ended(0, ShTransfer::lock_refused);
    if (dos_stream_next_offset(stream, writing) != offset) {
      sh_unlock_region(handle, region, length);
      continue;
    }
    // The stream keeps no read-ahead or write-behind, so the transfer is the file's own bytes
    // now, and a write is in the file before the unlock below.
    const std::size_t moved = transfer();
    sh_unlock_region(handle, region, length);
    return transferred(moved, count, stream);
  }
  dos_trace("transfer handle %d: the end of the file kept moving", handle);
  return ended(0, ShTransfer::lock_refused);
}

}  // namespace

ShTransfer sh_last_transfer() {
  return last_transfer;
}

std::uint16_t sh_read_block(void* buffer, std::uint16_t size, std::uint16_t count,
                            DosStream* stream) {
  return locked_block(size, count, stream, false,
                      [&] { return dos_stream_read(buffer, size, count, stream); });
}

std::uint16_t sh_write_block(const void* buffer, std::uint16_t size, std::uint16_t count,
                             DosStream* stream) {
  return locked_block(size, count, stream, true,
                      [&] { return dos_stream_write(buffer, size, count, stream); });
}
