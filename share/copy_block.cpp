// Blocks of a file copy, each moved under a lock of its bytes in both files.
//
// Blocks go in runs.  Every block of a run is locked, as a region of its own, in the source and
// then in the destination, before the kernel moves the whole run in one call, and unlocked once
// the run is in the destination.  Another node meets exactly the regions a block-by-block copy
// would lock; the requests and the kernel call are the run's, because a lock and a copy call
// per block cost the host more than the bytes themselves (and a block that is not a power of
// two long leaves the destination's page cache cut into small pieces).
//
// Waiting with locks held cannot deadlock here: a copy opens both of its files deny write and
// writes to the destination, so no other copy can have the two files the other way round,
// and every other lock on them belongs to a single-region transfer that waits for nothing.
#include <algorithm>

#include "share/share.h"

namespace {

// The kernel copies between most pairs of files; across some file systems it will not, and
// the rest of the run then goes through our buffer, a block at a time.
bool move_bytes(DosStream* from, DosStream* to, std::uint32_t size, std::uint16_t block_size,
                void* buffer) {
  const std::size_t copied = dos_stream_copy(from, to, size);
  if (copied == size) return true;
  if (dos_stream_eof(from) || dos_stream_error(from) || dos_stream_error(to)) return false;
  for (std::size_t rest = size - copied; rest > 0;) {
    const std::size_t part = std::min<std::size_t>(rest, block_size);
    if (dos_stream_read(buffer, 1, part, from) != part ||
        dos_stream_write(buffer, 1, part, to) != part) {
      return false;
    }
    rest -= part;
  }
  return true;
}

// One run of at most kShareCopyRunBlocks blocks: whole, or false.  A run whose locks cannot be
// had moves nothing and leaves nothing locked.
bool copy_run(DosStream* from, DosStream* to, std::uint32_t size, std::uint16_t block_size,
              void* buffer) {
  if (share_active == 0) return move_bytes(from, to, size, block_size, buffer);
  const DosHandle source = dos_stream_handle(from);
  const DosHandle destination = dos_stream_handle(to);
  const std::uint32_t source_offset = dos_stream_tell(from);
  const std::uint32_t destination_offset = dos_stream_tell(to);
  if (!sh_lock_blocks(source, source_offset, size, block_size)) return false;
  if (!sh_lock_blocks(destination, destination_offset, size, block_size)) {
    sh_unlock_blocks(source, source_offset, size, block_size);
    return false;
  }
  const bool moved = move_bytes(from, to, size, block_size, buffer);
  sh_unlock_blocks(destination, destination_offset, size, block_size);
  sh_unlock_blocks(source, source_offset, size, block_size);
  return moved;
}

}  // namespace

bool sh_copy_blocks(DosStream* from, DosStream* to, std::uint32_t size, std::uint16_t block_size,
                    void* buffer) {
  if (block_size == 0) return size == 0;
  // No block may end past what DOS can address, or its offsets would wrap to the file's start.
  if (std::uint64_t{dos_stream_tell(from)} + size > kDosLargestOffset ||
      std::uint64_t{dos_stream_tell(to)} + size > kDosLargestOffset) {
    return false;
  }
  const std::uint32_t run_size = std::uint32_t{block_size} * kShareCopyRunBlocks;
  for (std::uint32_t rest = size; rest > 0;) {
    const std::uint32_t part = std::min(rest, run_size);
    if (!copy_run(from, to, part, block_size, buffer)) return false;
    rest -= part;
  }
  return true;
}
