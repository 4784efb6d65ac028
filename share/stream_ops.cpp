// Character, line, string and formatted transfers under a lock of the whole file.
//
// The region is [0, L) with L the file's length at the start of the call: every byte that
// existed then is kept from other nodes for the time of the transfer.  These operations pay a
// length query, a lock and an unlock per call; text read in bulk belongs to the buffered reader.
//
// A line or string read may ask for a run of bytes in one transfer while the lock is held, and
// then seeks back to just after the last byte it consumed: the stream keeps no read-ahead, so
// the next call (ours or a block transfer) starts where a byte-at-a-time read would have.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "share/share.h"

namespace {

// Bytes a line or string read asks for at once.  A run past the line's end costs only the
// seek back, never a second lock.
constexpr std::size_t kRunBytes = 4096;

// Nothing touches the stream before the lock is granted, so a lock held elsewhere leaves it
// exactly as it was, indicators included.  A region that can never be locked sets the error
// indicator, so that a caller does not take it for the other node's lock and wait again.
template <typename Result, typename Transfer>
Result whole_file_locked(DosStream* stream, Result refused, Transfer transfer) {
  if (share_active == 0) return transfer();
  const DosHandle handle = dos_stream_handle(stream);
  const std::int64_t length = dos_ops().file_length(handle);
  if (length < 0 || static_cast<std::uint64_t>(length) > kDosLargestOffset) {
    dos_trace("whole-file lock on handle %d: the length %lld cannot be locked", handle,
              static_cast<long long>(length));
    dos_stream_set_error(stream);
    return refused;
  }
  // The same L for the unlock, however long the transfer made the file.
  const auto whole = static_cast<std::uint32_t>(length);
  const bool locking = whole != 0;
  if (locking) {
    const DosLockResult lock = sh_lock_region_outcome(handle, 0, whole);
    if (lock == DosLockResult::invalid) dos_stream_set_error(stream);
    if (lock != DosLockResult::granted) return refused;
  }
  const Result result = transfer();
  if (locking) sh_unlock_region(handle, 0, whole);
  return result;
}

// Puts the stream just after the `used` bytes of a run that began at `start`, where the read
// stopped at its line feed or NUL.  The run read may have met the end of the file beyond them,
// or right after them when that byte is the file's last: a byte-at-a-time read would not have
// looked past it, so the stream is not at its end, and the seek clears the indicator.
void stop_after(DosStream* stream, std::uint32_t start, std::size_t used) {
  dos_stream_seek(stream, std::int64_t{start} + static_cast<std::int64_t>(used));
}

// The bytes one run asks for: no more than the room left and kRunBytes, and no more than DOS
// can address from `start`, so that the bytes before the end of the largest DOS file are read
// as a byte-at-a-time read would read them.  At the last DOS offset itself, where no byte can
// be, a read that has stored nothing yet still asks for one, for the stream to refuse.
std::size_t run_size(std::uint32_t start, std::size_t room, std::size_t stored) {
  const auto addressable = static_cast<std::size_t>(kDosLargestOffset - start);
  const std::size_t wanted = std::min({room - stored, kRunBytes, addressable});
  return wanted == 0 && stored == 0 ? 1 : wanted;
}

char* read_line(char* buffer, std::size_t room, DosStream* stream) {
  const bool failed_before = dos_stream_error(stream);
  std::size_t stored = 0;
  while (stored < room) {
    const std::uint32_t start = dos_stream_tell(stream);
    const std::size_t wanted = run_size(start, room, stored);
    if (wanted == 0) break;
    char* run = buffer + stored;
    const std::size_t got = dos_stream_read(run, 1, wanted, stream);
    const auto* line_feed = static_cast<const char*>(std::memchr(run, '\n', got));
    const std::size_t used = line_feed != nullptr ? std::size_t(line_feed - run) + 1 : got;
    stored += used;
    if (line_feed != nullptr) {
      stop_after(stream, start, used);
      break;
    }
    if (got < wanted) break;
  }
  if (stored == 0 || (dos_stream_error(stream) && !failed_before)) return nullptr;
  buffer[stored] = '\0';
  return buffer;
}

// The buffer always holds a terminated string, whatever stops the read.
char* read_string(char* buffer, std::size_t limit, DosStream* stream) {
  std::size_t stored = 0;
  while (stored < limit) {
    const std::uint32_t start = dos_stream_tell(stream);
    const std::size_t wanted = run_size(start, limit, stored);
    if (wanted == 0) break;
    char* run = buffer + stored;
    const std::size_t got = dos_stream_read(run, 1, wanted, stream);
    if (const auto* nul = static_cast<const char*>(std::memchr(run, '\0', got))) {
      // The NUL from the file is consumed and ends the string where it stands.
      const auto used = std::size_t(nul - run) + 1;
      stop_after(stream, start, used);
      return buffer + stored + used - 1;
    }
    stored += got;
    buffer[stored] = '\0';
    if (got < wanted) break;
  }
  return buffer + stored;
}

int write_text(const char* text, std::size_t length, DosStream* stream) {
  if (dos_stream_write(text, 1, length, stream) != length) return -1;
  return static_cast<int>(std::min<std::size_t>(length, std::numeric_limits<int>::max()));
}

}  // namespace

int sh_getc(DosStream* stream) {
  return whole_file_locked(stream, -1, [&] {
    unsigned char byte;
    return dos_stream_read(&byte, 1, 1, stream) == 1 ? int{byte} : -1;
  });
}

int sh_putc(int ch, DosStream* stream) {
  const auto byte = static_cast<unsigned char>(ch);
  return whole_file_locked(
      stream, -1, [&] { return dos_stream_write(&byte, 1, 1, stream) == 1 ? int{byte} : -1; });
}

char* sh_gets(char* buffer, std::int16_t size, DosStream* stream) {
  if (size <= 1) {
    if (size < 1) return nullptr;
    buffer[0] = '\0';
    return buffer;
  }
  const auto room = static_cast<std::size_t>(size - 1);
  return whole_file_locked<char*>(stream, nullptr, [&] { return read_line(buffer, room, stream); });
}

int sh_puts(const char* text, DosStream* stream) {
  const std::size_t length = std::strlen(text);
  return whole_file_locked(stream, -1, [&] { return write_text(text, length, stream); });
}

// The text is formatted before the lock, so that the other nodes wait only for the write.
int sh_printf(DosStream* stream, const char* format, ...) {
  char local[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int needed = std::vsnprintf(local, sizeof local, format, args);
  va_end(args);
  std::unique_ptr<char[]> heap;
  const char* text = local;
  if (needed >= 0 && static_cast<std::size_t>(needed) >= sizeof local) {
    const std::size_t room = static_cast<std::size_t>(needed) + 1;
    heap.reset(new (std::nothrow) char[room]);
    if (heap) std::vsnprintf(heap.get(), room, format, again);
    text = heap.get();
  }
  va_end(again);
  if (needed < 0 || text == nullptr) return -1;
  const auto length = static_cast<std::size_t>(needed);
  return whole_file_locked(stream, -1, [&] { return write_text(text, length, stream); });
}

char* sh_read_string(char* buffer, std::uint16_t limit, DosStream* stream) {
  buffer[0] = '\0';
  if (limit == 0) return buffer;
  char* end =
      whole_file_locked<char*>(stream, nullptr, [&] { return read_string(buffer, limit, stream); });
  return end != nullptr ? end : buffer;
}
