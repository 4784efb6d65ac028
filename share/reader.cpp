// The buffered text reader: loads of up to kReaderLoadSize bytes, each one locked block read,
// and characters and lines delivered from memory with CR LF folding and Ctrl-Z as the end.
//
// The CR rule looks ahead past a CR, over any further CRs, to see whether an LF ends the run.
// The look may have to load the next block, which replaces the buffer; the CRs it has already
// looked past are then counted in `crs_looked_past` and delivered before the buffer, so the
// outcome is the same wherever the loads fall.
//
// The line read finds the line's LF with memchr and copies what comes before it with memcpy:
// a CR amid a line is delivered as itself, and the CRs right before the LF fold into it, so
// the line needs no look at each byte.  CRs at the end of what is loaded (or of the room) go
// to the character read, which alone can look past them into the next load.  Each load notes
// where its first Ctrl-Z stands (one memchr), so the runs never need to look for one.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>

#include "share/share.h"

ReaderSlot sh_reader_slots[kReaderSlots] = {};

namespace {

constexpr int kCr = 13;
constexpr int kLf = 10;
constexpr int kCtrlZ = 26;

std::int16_t load_size = kReaderLoadSize;

enum class Load { loaded, at_end, failed };

void release(TextReader* reader) {
  dos_stream_close(reader->stream);
  delete[] reader->buffer;
  delete reader;
}

Load load_next(TextReader* reader) {
  if (reader->position == reader->length) return Load::at_end;
  const auto bytes = static_cast<std::uint16_t>(
      std::min<std::int32_t>(reader->length - reader->position, load_size));
  // A load that came back short has moved the stream; each load starts where the last whole
  // one ended.
  dos_stream_seek(reader->stream, reader->position);
  if (sh_read_block(reader->buffer, bytes, 1, reader->stream) != 1) {
    reader->left = 0;
    if (sh_last_transfer() == ShTransfer::end_of_file) {
      // The file has become shorter than it was at the open.  What is still there need not be
      // what was there before, so nothing more of it is delivered.
      dos_trace("reader on handle %d: the file ends before %d, where it used to end",
                dos_stream_handle(reader->stream), reader->length);
      reader->position = reader->length;
      return Load::at_end;
    }
    return Load::failed;  // a lock not had or a read error: the next call tries again
  }
  reader->cursor = reader->buffer;
  reader->left = static_cast<std::int16_t>(bytes);
  reader->position += bytes;
  const void* ctrl_z = std::memchr(reader->buffer, kCtrlZ, bytes);
  reader->plain_end =
      ctrl_z != nullptr ? static_cast<const std::uint8_t*>(ctrl_z) : reader->buffer + bytes;
  return Load::loaded;
}

void consume(TextReader* reader, std::size_t bytes) {
  reader->cursor += bytes;
  reader->left = static_cast<std::int16_t>(reader->left - static_cast<std::int16_t>(bytes));
}

// The next byte of the file without the CR rule: the CRs looked past come first.
int next_byte(TextReader* reader) {
  if (reader->crs_looked_past > 0) {
    --reader->crs_looked_past;
    return kCr;
  }
  if (reader->left == 0 && load_next(reader) != Load::loaded) return -1;
  const int byte = *reader->cursor;
  if (byte == kCtrlZ) {
    reader->left = 0;
    reader->position = reader->length;
    return -1;
  }
  ++reader->cursor;
  --reader->left;
  return byte;
}

}  // namespace

TextReader* sh_reader_open(const char* path) {
  ReaderSlot* slot = std::find_if(std::begin(sh_reader_slots), std::end(sh_reader_slots),
                                  [](const ReaderSlot& s) { return s.in_use == 0; });
  if (slot == std::end(sh_reader_slots)) {
    dos_trace("reader for %s: all %d readers are open", path, kReaderSlots);
    return nullptr;
  }
  auto* reader = new (std::nothrow) TextReader{};
  if (reader == nullptr) return nullptr;
  reader->stream = sh_open(path, "rb", kShareDenyNone);
  if (reader->stream == nullptr) {
    delete reader;
    return nullptr;
  }
  reader->buffer = new (std::nothrow) std::uint8_t[kReaderBufferSize];
  if (reader->buffer == nullptr) {
    dos_stream_close(reader->stream);
    delete reader;
    return nullptr;
  }
  const std::int64_t length = dos_ops().file_length(dos_stream_handle(reader->stream));
  if (length < 0 || length > std::numeric_limits<std::int32_t>::max()) {
    dos_trace("reader for %s: the length %lld cannot be read through", path,
              static_cast<long long>(length));
    release(reader);
    return nullptr;
  }
  reader->cursor = reader->buffer;
  reader->plain_end = reader->buffer;
  reader->left = 0;
  reader->position = 0;
  reader->length = static_cast<std::int32_t>(length);
  reader->crs_looked_past = 0;
  slot->reader = reader;
  slot->in_use = 1;
  return reader;
}

int sh_reader_getc(TextReader* reader) {
  const int byte = next_byte(reader);
  if (byte != kCr) return byte;
  // What follows: the CRs looked past so far, then the loaded bytes, then later loads.
  for (;;) {
    if (reader->left == 0 && load_next(reader) != Load::loaded) return kCr;
    while (reader->left > 0 && *reader->cursor == kCr) {
      ++reader->cursor;
      --reader->left;
      ++reader->crs_looked_past;
    }
    if (reader->left == 0) continue;
    if (*reader->cursor != kLf) return kCr;
    ++reader->cursor;
    --reader->left;
    reader->crs_looked_past = 0;
    return kLf;
  }
}

char* sh_reader_gets(char* buffer, std::int16_t size, TextReader* reader) {
  if (size <= 1) {
    if (size < 1) return nullptr;
    buffer[0] = '\0';
    return buffer;
  }
  const std::size_t room = static_cast<std::size_t>(size) - 1;
  std::size_t stored = 0;
  while (stored < room) {
    if (reader->crs_looked_past == 0 && reader->left > 0) {
      const std::uint8_t* from = reader->cursor;
      const std::size_t span =
          std::min(room - stored, static_cast<std::size_t>(reader->plain_end - from));
      const auto* lf = static_cast<const std::uint8_t*>(std::memchr(from, kLf, span));
      const std::uint8_t* end = lf != nullptr ? lf : from + span;
      // A CR amid the text is itself; the CRs just before an LF fold into it.  CRs that end a
      // span without an LF may yet be followed by one, so the character read decides them.
      const std::uint8_t* kept = end;
      while (kept != from && kept[-1] == kCr) --kept;
      const auto run = static_cast<std::size_t>(kept - from);
      std::memcpy(buffer + stored, from, run);
      stored += run;
      if (lf != nullptr) {
        buffer[stored++] = '\n';
        consume(reader, static_cast<std::size_t>(lf - from) + 1);
        break;
      }
      consume(reader, run);
      if (run != 0 && kept == end) continue;  // the room or this load's plain bytes ran out
    }
    const int ch = sh_reader_getc(reader);
    if (ch < 0) break;
    buffer[stored++] = static_cast<char>(ch);
    if (ch == kLf) break;
  }
  if (stored == 0) return nullptr;
  buffer[stored] = '\0';
  return buffer;
}

void sh_reader_close(TextReader* reader) {
  for (ReaderSlot& slot : sh_reader_slots) {
    if (slot.in_use != 0 && slot.reader == reader) {
      slot.in_use = 0;
      slot.reader = nullptr;
      break;
    }
  }
  release(reader);
}

void sh_reader_close_all() {
  for (ReaderSlot& slot : sh_reader_slots) {
    if (slot.in_use == 0) continue;
    TextReader* reader = slot.reader;
    slot.in_use = 0;
    slot.reader = nullptr;
    release(reader);
  }
}

void sh_reader_set_load_size(std::int16_t bytes) {
  load_size = bytes >= 1 && bytes <= kReaderLoadSize ? bytes : kReaderLoadSize;
}
