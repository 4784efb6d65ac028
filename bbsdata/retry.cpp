// The attempt rule that every record transfer of the library follows.
#include "bbsdata/internal.h"

BbsPass bbs_pass_outcome(bool moved, const DosStream* stream, BbsDirection direction) {
  if (moved) return BbsPass::moved;
  if (!dos_stream_eof(stream) && !dos_stream_error(stream)) return BbsPass::refused;
  return direction == BbsDirection::read ? BbsPass::read_fault : BbsPass::write_fault;
}

void bbs_count_fault(int* faults, BbsPass fault, const BbsFatalCause& record) {
  const bool reading = fault == BbsPass::read_fault;
  if (++*faults == kRecordFaultPasses) {
    BbsFatalCause cause = record;
    cause.kind = reading ? BbsFailure::record_unreadable : BbsFailure::record_unwritable;
    bbs_fail(cause);
  }
  dos_trace("%s: %s failed on pass %d of %d", record.file_name, reading ? "read" : "write", *faults,
            kRecordFaultPasses);
  // A fault that passes (another program rewriting the file at that moment) gets the time to
  // pass before the next try.
  dos_ops().wait_ms(kShareWaitMs);
}
