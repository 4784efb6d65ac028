// One block of a file copy, moved under a lock of its bytes in both files.
//
// The source region is locked first and held while the destination's is sought.  Waiting
// with one lock held cannot deadlock here: a copy opens both of its files deny write and
// writes to the destination, so no other copy can have the two files the other way round,
// and every other lock on them belongs to a single-region transfer that waits for nothing.
#include "share/share.h"

namespace {

// The kernel copies between most pairs of files; across some file systems it will not, and
// the rest of the block then goes through our buffer.
bool move_bytes(DosStream* from, DosStream* to, std::uint16_t size, void* buffer) {
  const std::size_t copied = dos_stream_copy(from, to, size);
  if (copied == size) return true;
  if (dos_stream_eof(from) || dos_stream_error(from) || dos_stream_error(to)) return false;
  const std::size_t rest = size - copied;
  return dos_stream_read(buffer, 1, rest, from) == rest &&
         dos_stream_write(buffer, 1, rest, to) == rest;
}

}  // namespace

bool sh_copy_block(DosStream* from, DosStream* to, std::uint16_t size, void* buffer) {
  const bool locking = share_active != 0 && size != 0;
  if (!locking) return move_bytes(from, to, size, buffer);
  const DosHandle source = dos_stream_handle(from);
  const DosHandle destination = dos_stream_handle(to);
  const std::uint32_t source_offset = dos_stream_tell(from);
  const std::uint32_t destination_offset = dos_stream_tell(to);
  if (!sh_lock_region(source, source_offset, size)) return false;
  if (!sh_lock_region(destination, destination_offset, size)) {
    sh_unlock_region(source, source_offset, size);
    return false;
  }
  const bool moved = move_bytes(from, to, size, buffer);
  sh_unlock_region(destination, destination_offset, size);
  sh_unlock_region(source, source_offset, size);
  return moved;
}
