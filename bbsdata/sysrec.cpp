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

// Each pass opens the file, moves the record and closes the file again.
void transfer_record(const std::string& path, const char* file_name, std::uint8_t* record,
                     BbsDirection direction) {
  bbs_retry_record(file_name, [&] {
    DosStream* stream = sh_open(path.c_str(), "r+b", kShareDenyNone);
    if (stream == nullptr) bbs_fail(std::string("Unable to open: ") + file_name);
    const std::uint16_t moved = direction == BbsDirection::read
                                    ? sh_read_block(record, kSystemRecordSize, 1, stream)
                                    : sh_write_block(record, kSystemRecordSize, 1, stream);
    const BbsPass outcome = bbs_pass_outcome(moved == 1, stream, direction);
    dos_stream_close(stream);
    return outcome;
  });
}

std::string in_directory(const char* directory, const char* file_name) {
  return std::string(directory) + "\\" + file_name;
}

}  // namespace

void bbs_read_sysdat1() {
  transfer_record(in_directory(bbs_main_dir, "SYSDAT1.DAT"), "SYSDAT1.DAT", bbs_sysdat1.raw,
                  BbsDirection::read);
}
void bbs_write_sysdat1() {
  transfer_record(in_directory(bbs_main_dir, "SYSDAT1.DAT"), "SYSDAT1.DAT", bbs_sysdat1.raw,
                  BbsDirection::write);
}
void bbs_read_sysdat2() {
  transfer_record("SYSDAT2.DAT", "SYSDAT2.DAT", bbs_sysdat2.raw, BbsDirection::read);
}
void bbs_write_sysdat2() {
  transfer_record("SYSDAT2.DAT", "SYSDAT2.DAT", bbs_sysdat2.raw, BbsDirection::write);
}
void bbs_read_node() {
  transfer_record("NODE.DAT", "NODE.DAT", bbs_node.raw, BbsDirection::read);
}
void bbs_write_node() {
  transfer_record("NODE.DAT", "NODE.DAT", bbs_node.raw, BbsDirection::write);
}
void bbs_read_doors(const char* directory) {
  transfer_record(in_directory(directory, "DOORS.TMP"), "DOORS.TMP", bbs_doors.raw,
                  BbsDirection::read);
}
void bbs_write_doors(const char* directory) {
  transfer_record(in_directory(directory, "DOORS.TMP"), "DOORS.TMP", bbs_doors.raw,
                  BbsDirection::write);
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
