// What the files of the BBS data library share among themselves; not part of its interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "bbsdata/bbsdata.h"

// Reports a fatal error through bbs_fatal: the cause is kept, its texts copied, for
// bbs_fatal_cause(), and the hook gets the cause's fixed text.  A catalogued file's cause
// without a path gets the catalogue's.  Should the hook return after all, the program still
// ends, with status 1.
[[noreturn]] void bbs_fail(const BbsFatalCause& cause);

// Watches the DOS layer's notes from its making on: made() is the last note of a failure or a
// wait since then, which a fatal cause names as the one that explains it; 0 when none was made.
class BbsNoteWatch {
 public:
  std::uint64_t made() const {
    const std::uint64_t last = dos_last_trouble_note();
    return last != before_ ? last : 0;
  }

 private:
  std::uint64_t before_ = dos_last_trouble_note();
};

// The fixed text of a cause, as the hook gets it.
std::string bbs_fatal_text(const BbsFatalCause& cause);

// The DOS path of a file in the main directory's MWORK: bbs_main_dir + "\MWORK\" + name.
std::string bbs_mwork_path(const char* file_name);
// The DOS path of a catalogued file: a conference PTR or IDX file's is that of its current
// conference; a TXT file's is not kept ("").
std::string bbs_data_file_path(BbsDataFile file);

// The open-or-create rule of every multi-record file in MWORK: open "r+b", deny none; when the
// file does not exist, create it empty; otherwise fatal with "Unable to open: <its name>".
DosStream* bbs_open_or_create(const std::string& path, BbsDataFile file);

// Marks every stream variable of the catalogue not open, and no conference current: for the
// clean-up, once every stream has been closed.
void bbs_forget_data_streams();

// Closes the stream of a stream variable and marks the variable not open at once.
void bbs_close_stream(DosStream*& stream);

// Whole records of `record_size` bytes in the file behind the stream; 0 when its length cannot
// be had.  Not cut to 16 bits: each caller decides what a longer file means to it.
std::int64_t bbs_whole_records(const DosStream* stream, std::size_t record_size);

// ---------------------------------------------------------------------------------------
// The attempt rule of every record transfer
// ---------------------------------------------------------------------------------------
//
// A pass that fails for want of the lock (another node held it through all of the lock's
// attempts) is simply made again, for as long as that node holds it.  A pass that fails on the
// file itself (fewer bytes there than the record, a write the disk refuses, an offset that
// cannot be reached) cannot succeed by repetition; a few passes, a wait apart, cover a fault
// that passes, and then the run ends through bbs_fatal.

enum class BbsDirection : std::uint8_t { read, write };

enum class BbsPass : std::uint8_t {
  moved,        // the record went whole
  refused,      // the lock was not had: another node holds the record
  read_fault,   // the file failed the read
  write_fault,  // the file failed the write
};

inline constexpr int kRecordFaultPasses = 3;

// What a pass makes of how its locked block transfer ended (sh_last_transfer()): a lock held
// elsewhere is tried again, an end of file or a fault of the file counts as a fault.
BbsPass bbs_pass_outcome(ShTransfer transfer, BbsDirection direction);
// A pass that failed on the file itself, in its direction.
BbsPass bbs_fault_of(BbsDirection direction);

// Counts one faulted pass: the kRecordFaultPasses-th ends the run with "Disk read error:
// <file>" or "Disk write error: <file>", the cause `record` (its file, record and size) with
// the kind the fault gives and `note`, the DOS layer's note of that pass; each one before it
// waits kShareWaitMs.
void bbs_count_fault(int* faults, BbsPass fault, const BbsFatalCause& record, std::uint64_t note);

// Makes passes until one moves the record, by the rule above.  `pass` makes one attempt and
// returns how it ended; it leaves its file ready for the next one.  `record` names the record
// for the cause, should the run end.
template <typename Pass>
void bbs_retry_record(const BbsFatalCause& record, Pass pass) {
  int faults = 0;
  for (;;) {
    const BbsNoteWatch watch;
    const BbsPass outcome = pass();
    if (outcome == BbsPass::moved) return;
    if (outcome != BbsPass::refused) bbs_count_fault(&faults, outcome, record, watch.made());
  }
}

// ---------------------------------------------------------------------------------------
// Updates that lose no other node's change
// ---------------------------------------------------------------------------------------

// Reads record n of USERS.DAT into bbs_user (of USERS.SUP into bbs_conf_stats and
// bbs_area_stats), runs `change` on it and writes it back, all under one lock of the whole
// record (USERS.SUP: both parts, one region) taken before the read and released after the
// write.  The transfers inside the lock take no lock of their own.  Same attempt rule as every
// record transfer; `change` runs once for every read that succeeds.
void bbs_update_user(std::int16_t n, const std::function<void()>& change);
void bbs_update_user_sup(std::int16_t n, const std::function<void()>& change);
