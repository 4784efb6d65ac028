// The attempt rule that every record transfer of the library follows.
#include "bbsdata/internal.h"

BbsPass bbs_fault_of(BbsDirection direction) {
  return direction == BbsDirection::read ? BbsPass::read_fault : BbsPass::write_fault;
}

BbsPass bbs_pass_outcome(ShTransfer transfer, BbsDirection direction) {
  switch (transfer) {
    case ShTransfer::moved:
      return BbsPass::moved;
    case ShTransfer::lock_refused:
      return BbsPass::refused;
    case ShTransfer::end_of_file:
    case ShTransfer::fault:
      break;
  }
  return bbs_fault_of(direction);
}

void bbs_count_fault(int* faults, BbsPass fault, const BbsFatalCause& record, std::uint64_t note) {
  const bool reading = fault == BbsPass::read_fault;
  if (++*faults == kRecordFaultPasses) {
    BbsFatalCause cause = record;
    cause.kind = reading ? BbsFailure::record_unreadable : BbsFailure::record_unwritable;
    cause.note = note;
    bbs_fail(cause);
  }
  dos_trace("%s: %s failed on pass %d of %d", record.file_name, reading ? "read" : "write", *faults,
            kRecordFaultPasses);
  // A fault that passes (another program rewriting the file at that moment) gets the time to
  // pass before the next try.
  dos_ops().wait_ms(kShareWaitMs);
}
