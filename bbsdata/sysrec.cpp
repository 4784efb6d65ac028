// The single-record system files, and the fatal-error hook with the cause it can read.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bbsdata/internal.h"

// Moves four fixed-size system records between disk and global buffers, and ends the run when the
// library meets an error it cannot get past. Each read or write wrapper picks a path and a buffer
// and hands them to transfer_record, which repeats whole open-move-close passes under the shared
// attempt rule. Start-up order matters: SYSDAT2.DAT is read first, bbs_take_main_dir then copies
// the main directory out of it, and only then can SYSDAT1.DAT be found. Failures go through
// bbs_fail, which stores the cause in one static object and calls the replaceable hook bbs_fatal.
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
    // Output is cut to 1023 characters plus the terminator, so a longer message loses its tail.
    std::vsnprintf(text.get(), kMessageBufferSize, format, args);
    va_end(args);
    std::fputs(text.get(), stdout);
  } else {
    // Without a buffer the message still goes out: the library's own carry no conversions.
    std::fputs(format, stdout);
  }
  // std::exit does not run the destructors of locals, so the buffer is freed by hand first.
  text.reset();
  std::exit(1);
}

namespace {

// The cause being reported, with copies of its texts: the caller's die with the call.
struct KeptCause {
  BbsFatalCause cause;
  std::string file_name;
  std::string dos_path;
  bool reporting = false;  // within the library's call of the hook
};
// Built on first call, so even a failure during another file's static initialisation finds it
// ready.
KeptCause& kept_cause() {
  static KeptCause kept;
  return kept;
}

}  // namespace

// Null except while the hook runs; the pointed-to cause is overwritten by the next failure.
const BbsFatalCause* bbs_fatal_cause() {
  const KeptCause& kept = kept_cause();
  return kept.reporting ? &kept.cause : nullptr;
}

// Several kinds share a text, so a hook that must tell them apart reads the kind from
// bbs_fatal_cause(). A record_unreadable cause for NODE.DAT gives "Disk read error: NODE.DAT".
std::string bbs_fatal_text(const BbsFatalCause& cause) {
  const std::string name = cause.file_name;
  switch (cause.kind) {
    case BbsFailure::cannot_open:
      return "Unable to open: " + name;
    case BbsFailure::record_unreadable:
    case BbsFailure::index_short:
      return "Disk read error: " + name;
    case BbsFailure::record_unwritable:
      return "Disk write error: " + name;
    case BbsFailure::too_many_records:
      return "Too many records: " + name;
    case BbsFailure::record_too_large:
    case BbsFailure::too_many_users:
    case BbsFailure::no_memory:
      return "Not enough memory!";
    case BbsFailure::main_dir_too_long:
    case BbsFailure::main_dir_unterminated:
      return "Main directory too long in: " + name;
    case BbsFailure::no_conference:
      return "No conference open: " + name;
  }
  return name;
}

void bbs_fail(const BbsFatalCause& cause) {
  KeptCause& kept = kept_cause();
  kept.file_name = cause.file_name;
  // A conference file named before its opener has no path to give.
  const bool from_catalogue = *cause.dos_path == '\0' && cause.data_file != nullptr &&
                              cause.kind != BbsFailure::no_conference;
  kept.dos_path = from_catalogue ? bbs_data_file_path(cause.data_file->file) : cause.dos_path;
  // This copies only the text pointers, so the next two lines aim them at the kept strings, which
  // must already be filled.
  kept.cause = cause;
  kept.cause.file_name = kept.file_name.c_str();
  kept.cause.dos_path = kept.dos_path.c_str();
  const std::string text = bbs_fatal_text(kept.cause);
  // A hook that unwinds (a test's, one that throws) leaves the call as a return would.
  struct Reporting {
    bool& on;
    ~Reporting() { on = false; }
  } reporting{kept.reporting};
  // Set after the guard exists, so that every way out of the hook call clears it.
  kept.reporting = true;
  bbs_fatal(text.c_str());
  std::exit(1);
}

namespace {

// Each pass opens the file, moves the record and closes the file again.
void transfer_record(const std::string& path, const char* file_name, std::uint8_t* record,
                     BbsDirection direction) {
  const BbsFatalCause where{.file_name = file_name,
                            .dos_path = path.c_str(),
                            .record_size = kSystemRecordSize,
                            .record = 1};
  bbs_retry_record(where, [&] {
    const BbsNoteWatch opening;
    DosStream* stream = sh_open(path.c_str(), "r+b", kShareDenyNone);
    if (stream == nullptr) {
      bbs_fail({.kind = BbsFailure::cannot_open,
                .file_name = file_name,
                .dos_path = path.c_str(),
                .note = opening.made()});
    }
    if (direction == BbsDirection::read) {
      sh_read_block(record, kSystemRecordSize, 1, stream);
    } else {
      sh_write_block(record, kSystemRecordSize, 1, stream);
    }
    const BbsPass outcome = bbs_pass_outcome(sh_last_transfer(), direction);
    dos_stream_close(stream);
    return outcome;
  });
}

// The separator is added unconditionally: "C:\BBS" and "NODE.DAT" give "C:\BBS\NODE.DAT", and an
// empty directory gives a path from the drive's root.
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
// The bare name resolves against the current directory, so this works before bbs_main_dir is
// known.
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

// Needs SYSDAT2.DAT already in bbs_sysdat2. The terminator is sought only within the record, so an
// unterminated field cannot run the search past its end.
void bbs_take_main_dir() {
  const auto* text = bbs_sysdat2.raw + kMainDirectoryOffset;
  const auto* end = static_cast<const std::uint8_t*>(
      std::memchr(text, 0, kSystemRecordSize - kMainDirectoryOffset));
  // A length of exactly kMainDirMax still fits, as the destination has one byte more for the
  // terminator.
  if (end == nullptr || static_cast<std::size_t>(end - text) > kMainDirMax) {
    bbs_fail(
        {.kind = end == nullptr ? BbsFailure::main_dir_unterminated : BbsFailure::main_dir_too_long,
         .file_name = "SYSDAT2.DAT",
         .dos_path = "SYSDAT2.DAT",
         .count = end == nullptr ? 0 : end - text,
         .limit = kMainDirMax,
         .record_size = kSystemRecordSize});
  }
  // The extra byte is the terminator: "C:\BBS" copies 7 bytes.
  std::memcpy(bbs_main_dir, text, static_cast<std::size_t>(end - text) + 1);
}
