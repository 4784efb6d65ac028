// The file copy: both files open deny write for the whole copy, each block moved under a lock
// of its bytes in each file, and the copy stamped with the source's DOS date and time.
//
// Everything that can refuse a copy is settled before the destination is opened, because
// opening it "wb" empties it: a destination that is the source itself under another name (with
// file sharing off nothing else would stop the open from emptying the source), and a source
// whose length cannot be had or does not fit the copy's signed 32-bit count.
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "bbsdata/bbsdata.h"

namespace {

// Whether destination_path names the file open as `source`: the same host file reached by
// another spelling, a link, or a second name.  When a file is there and the source's identity
// cannot be told, the two are taken to be one, so that the copy cannot empty its source.
bool names_the_source(const char* destination_path, DosStream* source) {
  DosFileId destination_id;
  if (!dos_ops().path_id(destination_path, &destination_id)) return false;
  DosFileId source_id;
  return !dos_ops().file_id(dos_stream_handle(source), &source_id) || source_id == destination_id;
}

}  // namespace

void bbs_copy_file(const char* source_path, const char* destination_path) {
  const std::unique_ptr<std::uint8_t[]> buffer{new (std::nothrow) std::uint8_t[kCopyBlockSize]};
  if (!buffer) return;
  DosStream* source = sh_open(source_path, "rb", kShareDenyWrite);
  if (source == nullptr) return;
  const DosHandle source_handle = dos_stream_handle(source);
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  const bool stamped = dos_ops().get_file_time(source_handle, &time, &date);

  if (names_the_source(destination_path, source)) {
    dos_trace("copy %s to %s: both name one file, not copied", source_path, destination_path);
    dos_stream_close(source);
    return;
  }
  const std::int64_t length = dos_ops().file_length(source_handle);
  if (length < 0 || length > std::numeric_limits<std::int32_t>::max()) {
    dos_trace("copy %s: its length %lld cannot be copied", source_path,
              static_cast<long long>(length));
    dos_stream_close(source);
    return;
  }

  DosStream* destination = sh_open(destination_path, "wb", kShareDenyWrite);
  if (destination == nullptr) {
    dos_stream_close(source);
    return;
  }
  const bool whole = sh_copy_blocks(source, destination, static_cast<std::uint32_t>(length),
                                    kCopyBlockSize, buffer.get());
  if (!whole) {
    dos_trace("copy %s to %s: a block failed, the copy is incomplete", source_path,
              destination_path);
  } else if (stamped) {
    // Unread, the source's stamp would be an invented one; the copy then keeps its own.
    dos_ops().set_file_time(dos_stream_handle(destination), time, date);
  }
  dos_stream_close(destination);
  dos_stream_close(source);
}
