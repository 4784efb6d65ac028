// The single-record system files and the fatal-error hook.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bbsdata/internal.h"

SysDat1Record bbs_sysdat1;
SysDat2Record bbs_sysdat2;
NodeRecord bbs_node;
DoorsRecord bbs_doors;
char bbs_main_dir[kMainDirMax + 1];
BbsFatalFunction bbs_fatal = bbs_default_fatal;

void bbs_default_fatal(const char* format, ...) {
  constexpr std::size_t kMessageBufferSize = 1024;
  std::unique_ptr<char, decltype(&std::free)> text(
      static_cast<char*>(std::malloc(kMessageBufferSize)), &std::free);
  if (text != nullptr) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(text.get(), kMessageBufferSize, format, args);
    va_end(args);
    std::fputs(text.get(), stdout);
  } else {
    // Without a buffer the message still goes out: the library's own carry no conversions.
    std::fputs(format, stdout);
  }
  text.reset();
  std::exit(1);
}

void bbs_fail(const std::string& message) {
  bbs_fatal(message.c_str());
  std::exit(1);
}

namespace {

enum class Direction { read, write };

// A pass that fails for want of the lock is retried for as long as the other node holds it.
// A pass that fails on the file itself (fewer than 256 bytes to read, a write the disk
// refuses) can never succeed by repetition; a few passes cover a passing fault, then fatal.
constexpr int kRecordFaultPasses = 3;

void transfer_record(const std::string& path, const char* file_name, std::uint8_t* record,
                     Direction direction) {
  int faults = 0;
  for (;;) {
    DosStream* stream = sh_open(path.c_str(), "r+b", kShareDenyNone);
    if (stream == nullptr) bbs_fail(std::string("Unable to open: ") + file_name);
    const std::uint16_t moved = direction == Direction::read
                                    ? sh_read_block(record, kSystemRecordSize, 1, stream)
                                    : sh_write_block(record, kSystemRecordSize, 1, stream);
    const bool file_fault = dos_stream_eof(stream) || dos_stream_error(stream);
    dos_stream_close(stream);
    if (moved == 1) return;
    if (file_fault) {
      if (++faults == kRecordFaultPasses) {
        bbs_fail(
            std::string(direction == Direction::read ? "Disk read error: " : "Disk write error: ") +
            file_name);
      }
      // A fault that passes (another program rewriting the file at that moment) gets the
      // time to pass before the next try.
      dos_ops().wait_ms(kShareWaitMs);
    }
  }
}

std::string in_directory(const char* directory, const char* file_name) {
  return std::string(directory) + "\\" + file_name;
}

}  // namespace

void bbs_read_sysdat1() {
  transfer_record(in_directory(bbs_main_dir, "SYSDAT1.DAT"), "SYSDAT1.DAT", bbs_sysdat1.raw,
                  Direction::read);
}
void bbs_write_sysdat1() {
  transfer_record(in_directory(bbs_main_dir, "SYSDAT1.DAT"), "SYSDAT1.DAT", bbs_sysdat1.raw,
                  Direction::write);
}
void bbs_read_sysdat2() {
  transfer_record("SYSDAT2.DAT", "SYSDAT2.DAT", bbs_sysdat2.raw, Direction::read);
}
void bbs_write_sysdat2() {
  transfer_record("SYSDAT2.DAT", "SYSDAT2.DAT", bbs_sysdat2.raw, Direction::write);
}
void bbs_read_node() {
  transfer_record("NODE.DAT", "NODE.DAT", bbs_node.raw, Direction::read);
}
void bbs_write_node() {
  transfer_record("NODE.DAT", "NODE.DAT", bbs_node.raw, Direction::write);
}
void bbs_read_doors(const char* directory) {
  transfer_record(in_directory(directory, "DOORS.TMP"), "DOORS.TMP", bbs_doors.raw,
                  Direction::read);
}
void bbs_write_doors(const char* directory) {
  transfer_record(in_directory(directory, "DOORS.TMP"), "DOORS.TMP", bbs_doors.raw,
                  Direction::write);
}

void bbs_take_main_dir() {
  const auto* text = bbs_sysdat2.raw + kMainDirectoryOffset;
  const auto* end = static_cast<const std::uint8_t*>(
      std::memchr(text, 0, kSystemRecordSize - kMainDirectoryOffset));
  if (end == nullptr || static_cast<std::size_t>(end - text) > kMainDirMax) {
    bbs_fail("Main directory too long in: SYSDAT2.DAT");
  }
  std::memcpy(bbs_main_dir, text, static_cast<std::size_t>(end - text) + 1);
}
