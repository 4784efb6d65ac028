// Binary streams over DOS handles, and the registry of every stream that is open.
//
// A stream holds no data of its own: each transfer is one positioned read or write through
// the services table, so what the caller's region lock protects is the file itself.
#include <limits>
#include <new>

#include "dos/dos.h"

// Gives callers buffered-file style calls (open, read, write, seek, copy, close) over handles,
// each carried out through the table that dos_ops() returns. Opening parses the mode, obtains a
// handle and links the stream into a doubly linked registry, which closing undoes. Transfers start
// at the stream's own position, loop over partial results and then move the position by the bytes
// done. The registry head and count are plain globals with no lock here, so calls that open or
// close streams must not overlap.
struct DosStream {
  DosHandle handle;
  bool readable;
  bool writable;
  bool append;
  bool at_eof;
  bool failed;
  std::uint64_t position;
  DosStream* previous;  // registry links
  DosStream* next;
};

namespace {

DosStream* open_streams = nullptr;
std::size_t open_stream_count = 0;

void registry_add(DosStream* stream) {
  stream->previous = nullptr;
  stream->next = open_streams;
  if (open_streams != nullptr) open_streams->previous = stream;
  open_streams = stream;
  ++open_stream_count;
}

void registry_remove(DosStream* stream) {
  if (stream->previous != nullptr) {
    stream->previous->next = stream->next;
  } else {
    // A stream without a predecessor is the head, so the head itself has to move on.
    open_streams = stream->next;
  }
  if (stream->next != nullptr) stream->next->previous = stream->previous;
  --open_stream_count;
}

// The byte count of count items of size bytes, or false when it cannot be addressed.
bool transfer_size(std::size_t size, std::size_t count, std::uint64_t position,
                   std::size_t* bytes) {
  // Dividing first keeps the product from wrapping; a size of 0 skips the division and gives 0
  // bytes.
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return false;
  *bytes = size * count;
  // The position is tested first so that the subtraction cannot wrap. At position 4294967290 a
  // transfer of 5 bytes passes and one of 6 is refused.
  return position <= kDosLargestOffset && *bytes <= kDosLargestOffset - position;
}

// Every write of an append stream lands at the end of the file as it is now; false, with the
// stream's error set, when the length cannot be had.
bool move_to_append_point(DosStream* stream) {
  if (!stream->append) return true;
  const std::int64_t end = dos_ops().file_length(stream->handle);
  if (end < 0) {
    stream->failed = true;
    return false;
  }
  stream->position = static_cast<std::uint64_t>(end);
  return true;
}

}  // namespace

DosStream* dos_stream_open(const char* dos_path, const char* mode, std::uint16_t share,
                           std::uint32_t window_ms, DosOpenError* why) {
  DosOpenError ignored;
  // Callers may pass null for `why`; the error then goes into a local.
  DosOpenError& error = why != nullptr ? *why : ignored;
  DosOpenMode parsed;
  if (!dos_parse_open_mode(mode, &parsed)) {
    error = DosOpenError::invalid_request;
    return nullptr;
  }
  auto* stream = new (std::nothrow) DosStream{};
  if (stream == nullptr) {
    error = DosOpenError::other;
    return nullptr;
  }
  error = dos_ops().open(dos_path, parsed.access, parsed.create, share, window_ms, &stream->handle);
  if (error != DosOpenError::none) {
    delete stream;
    return nullptr;
  }
  stream->readable = parsed.access != DosAccess::write;
  stream->writable = parsed.access != DosAccess::read;
  stream->append = parsed.append;
  // Only a stream whose handle is open gets registered, so the failure paths above just free the
  // memory.
  registry_add(stream);
  return stream;
}

void dos_stream_close(DosStream* stream) {
  if (stream == nullptr) return;
  registry_remove(stream);
  dos_ops().close(stream->handle);
  delete stream;
}

// Each close moves the head to the next stream, so the loop never reads a link from a freed one.
void dos_stream_close_all() {
  while (open_streams != nullptr) dos_stream_close(open_streams);
}

std::size_t dos_stream_open_count() {
  return open_stream_count;
}

std::size_t dos_stream_read(void* buffer, std::size_t size, std::size_t count, DosStream* stream) {
  std::size_t wanted;
  if (!stream->readable || !transfer_size(size, count, stream->position, &wanted)) {
    stream->failed = true;
    return 0;
  }
  auto* into = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < wanted) {
    const std::int64_t got =
        dos_ops().read_at(stream->handle, stream->position + done, into + done, wanted - done);
    if (got < 0) {
      stream->failed = true;
      break;
    }
    // The flag is set only when bytes are still wanted: a read that ends exactly at the end of the
    // file leaves it clear.
    if (got == 0) {
      stream->at_eof = true;
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  stream->position += done;
  // Counts whole items, though the position also moves over a partial one. With 10 bytes left, 3
  // items of 4 return 2 and advance by 10.
  return size == 0 ? 0 : done / size;
}

std::size_t dos_stream_write(const void* buffer, std::size_t size, std::size_t count,
                             DosStream* stream) {
  // Must come before the size check, which depends on the position this may change.
  if (!move_to_append_point(stream)) return 0;
  std::size_t wanted;
  if (!stream->writable || !transfer_size(size, count, stream->position, &wanted)) {
    stream->failed = true;
    return 0;
  }
  const auto* from = static_cast<const unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < wanted) {
    const std::int64_t put =
        dos_ops().write_at(stream->handle, stream->position + done, from + done, wanted - done);
    // Zero counts as failure too, since retrying without progress could loop forever.
    if (put <= 0) {
      stream->failed = true;
      break;
    }
    done += static_cast<std::size_t>(put);
  }
  stream->position += done;
  return size == 0 ? 0 : done / size;
}

bool dos_stream_seek(DosStream* stream, std::int64_t offset) {
  if (offset < 0 || static_cast<std::uint64_t>(offset) > kDosLargestOffset) return false;
  stream->position = static_cast<std::uint64_t>(offset);
  // Only the end-of-file mark is cleared; an earlier error stays set.
  stream->at_eof = false;
  return true;
}

std::uint32_t dos_stream_tell(const DosStream* stream) {
  return static_cast<std::uint32_t>(stream->position);
}

std::int64_t dos_stream_next_offset(const DosStream* stream, bool writing) {
  // The stored position is stale for an append, so the length is asked afresh; a negative result
  // means it could not be had.
  if (writing && stream->append) return dos_ops().file_length(stream->handle);
  return static_cast<std::int64_t>(stream->position);
}

DosHandle dos_stream_handle(const DosStream* stream) {
  return stream->handle;
}
bool dos_stream_eof(const DosStream* stream) {
  return stream->at_eof;
}
bool dos_stream_error(const DosStream* stream) {
  return stream->failed;
}
void dos_stream_set_error(DosStream* stream) {
  stream->failed = true;
}

std::size_t dos_stream_copy(DosStream* from, DosStream* to, std::size_t size) {
  if (!move_to_append_point(to)) return 0;
  std::size_t wanted;
  std::size_t room;
  // With items of one byte both sizes equal `size`; the two calls differ in checking each stream's
  // own position.
  if (!from->readable || !to->writable || !transfer_size(1, size, from->position, &wanted) ||
      !transfer_size(1, size, to->position, &room)) {
    return 0;  // not a fault of either stream: the caller's own transfer will say what is wrong
  }
  std::size_t done = 0;
  while (done < wanted) {
    const std::int64_t copied = dos_ops().copy_range(
        from->handle, from->position + done, to->handle, to->position + done, wanted - done);
    // The error flag stays clear, and the bytes already copied still count, so a caller can carry
    // on from the new positions.
    if (copied < 0) break;
    if (copied == 0) {
      from->at_eof = true;
      break;
    }
    done += static_cast<std::size_t>(copied);
  }
  from->position += done;
  to->position += done;
  return done;
}
