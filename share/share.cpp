// Shared open and locked block transfer.
#include "share/share.h"

std::int16_t share_active = 0;

void sh_detect_share() {
  share_active = dos_ops().share_check() == kDosShareInstalled ? 1 : 0;
}

namespace {

// A file that is not there will not appear by waiting, an ambiguous name will not become
// unambiguous, and a file that a create-new open found present stays present: only a
// conflict with another node is worth the retries.
bool worth_retrying(DosOpenError error) {
  return error != DosOpenError::not_found && error != DosOpenError::ambiguous_name &&
         error != DosOpenError::exists;
}

}  // namespace

DosStream* sh_open(const char* path, const char* mode, std::uint16_t share, DosOpenError* why) {
  DosOpenError error = DosOpenError::other;
  for (int attempt = 1; attempt <= kShareAttempts; ++attempt) {
    if (DosStream* stream = dos_stream_open(path, mode, share, &error)) {
      if (why != nullptr) *why = DosOpenError::none;
      return stream;
    }
    if (!worth_retrying(error)) break;
    dos_trace("open %s: %s, attempt %d of %d, waiting", path, dos_open_error_text(error), attempt,
              kShareAttempts);
    dos_ops().wait_ms(kShareWaitMs);
  }
  if (why != nullptr) *why = error;
  return nullptr;
}

bool sh_lock_region(DosHandle handle, std::uint32_t offset, std::uint32_t length) {
  for (int attempt = 1; attempt <= kShareAttempts; ++attempt) {
    if (dos_ops().lock(handle, offset, length)) return true;
    dos_trace("lock handle %d [%u, +%u): refused, attempt %d of %d, waiting", handle, offset,
              length, attempt, kShareAttempts);
    dos_ops().wait_ms(kShareWaitMs);
  }
  return false;
}

void sh_unlock_region(DosHandle handle, std::uint32_t offset, std::uint32_t length) {
  dos_ops().unlock(handle, offset, length);
}

namespace {

// The frame common to both directions: lock exactly the bytes to be moved, move them, unlock.
template <typename Transfer>
std::uint16_t locked_block(std::uint16_t size, std::uint16_t count, DosStream* stream,
                           Transfer transfer) {
  const std::uint32_t offset = dos_stream_tell(stream);
  // Formed in 32 bits: 256 x 300 is 76,800, not the 11,264 that 16 bits would leave.
  const std::uint32_t length = std::uint32_t{size} * std::uint32_t{count};
  const bool locking = share_active != 0 && length != 0;
  const DosHandle handle = dos_stream_handle(stream);
  if (locking && !sh_lock_region(handle, offset, length)) return 0;
  // The stream keeps no read-ahead or write-behind, so the transfer is the file's own bytes
  // now, and a write is in the file before the unlock below.
  const auto moved = static_cast<std::uint16_t>(transfer());
  if (locking) sh_unlock_region(handle, offset, length);
  return moved;
}

}  // namespace

std::uint16_t sh_read_block(void* buffer, std::uint16_t size, std::uint16_t count,
                            DosStream* stream) {
  return locked_block(size, count, stream,
                      [&] { return dos_stream_read(buffer, size, count, stream); });
}

std::uint16_t sh_write_block(const void* buffer, std::uint16_t size, std::uint16_t count,
                             DosStream* stream) {
  return locked_block(size, count, stream,
                      [&] { return dos_stream_write(buffer, size, count, stream); });
}
