// The Linux host's sharing step: an open's marks set and the others' looked at under the gate,
// then its claim in dosemu2's lock directories.
//
// Region locks and sharing marks are F_OFD_SETLK locks, never classic F_SETLK locks (dropped
// when any descriptor of the file closes) and never flock() (which does not conflict with the
// byte-range locks that DOS nodes under an emulator take).  The one flock() is the sharing gate,
// for exactly that reason: no byte-range lock can stand in it.
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dos/dos.h"
#include "dos/host.h"
#include "dos/linux/dosemu2_share.h"
#include "dos/linux/host_calls.h"
#include "dos/linux/host_parts.h"
#include "dos/linux/posix.h"

namespace {

using dos_linux::byte_range;
using dos_linux::error_number;
using dos_linux::fd_of;
using dos_linux::lock_call;
using dos_linux::lock_holder;
using dos_linux::mark_partner;

// ---------------------------------------------------------------------------------------
// Sharing marks
// ---------------------------------------------------------------------------------------

// The sharing marks, as dos.h sets out the protocol that both hosts keep.  Here an open sets its
// own marks and then asks the host whether another open holds one that it opposes: F_OFD_GETLK
// passes over the descriptor's own locks, so it answers for the others alone.  The host merges
// adjacent locks of one owner (and Wine, one process holding the locks of every Windows program
// it runs, merges those of several nodes), so a mark is any shared lock lying wholly inside the
// block of marks.
//
// An exclusive lock inside the block is a Windows open: at its test of the byte, or keeping the
// byte as a mark of its own.  It keeps bytes only in pairs (reads with denies-read, writes with
// denies-write: the bytes it both holds and opposes), so an exclusive byte whose partner is not
// held exclusively as well is an open at its test of a byte it opposes, not a mark.  Such an
// open conflicts with this one only if one of them holds a mark the other opposes, and this
// open's own marks are set before it looks, where that open's test meets them (or they meet its
// test): so the lone test lock is passed over, and a node stopped in its test refuses no open
// that does not conflict with it.
//
// Any other lock that reaches a mark this open sets or looks at is wider than the block:
// another program's lock "to the end of the file".  The host reports one conflicting lock per
// question, so beneath it no mark can be seen (under Wine a Windows program's whole-file lock
// and a Windows node's marks are even one lock), and where it is exclusive our own mark cannot
// be set.  An open never counts as open without its marks or without having looked, so it is
// refused at this look and looks again within its window, as against another open's mark.  A
// lock of data bytes only (below 2^32, where every DOS region lies) never touches an open.
//
// The gate is an exclusive whole-file flock(), held for the few microseconds of an open's set
// and look.  Without it two conflicting opens of this host may set their marks at the same
// time and each find the other's: both are refused (never both granted), and both look again.
// Under the gate exactly one of them wins, and one that loses lets its marks go before the
// gate opens, so that no open under the gate ever sees them.  It is a flock() rather than a
// byte lock because a read-only descriptor can hold an exclusive flock() but no exclusive byte
// lock, and because the host keeps flock() apart from byte-range locks: no region lock of
// another program can cover the gate, and the gate never stands in any node's region lock.  The
// gate is invisible to Windows and over SMB, which is why the marks alone must hold between hosts.
//
// An open that finds the gate held does not wait for it at once: it looks, and only where it
// finds nothing in its way sets its marks and looks again, which decides it without the gate as
// well as under it (a clean look after the set is a grant either way).  So a program that
// flock()s the file for its own ends costs an open that meets no other open nothing, and an open
// that loses there has set marks only when its first look was clean: only against an open racing
// it, never against one that holds the file.  An open that found another in its way waits for
// the gate, for at most kGateWaitUs and never past its window, though a window of 0 still gets
// kGateWaitUs (so that of two opens of this host racing with one look each, exactly one wins),
// and then decides with the gate, or without it when the gate stays held.
using dos_linux::kMarkCount;
using dos_linux::kShareMarkBase;
constexpr long long kGateWaitUs = 5000;

bool in_mark_block(const struct flock& held) {
  return held.l_len > 0 && held.l_start >= kShareMarkBase &&
         held.l_start + held.l_len <= kShareMarkBase + kMarkCount;
}

// What a look at other opens' locks on the marks found: none; a mark; an exclusive lock inside
// the block that is another host's open holding the file, or two of them at their tests; a
// lock of another program wider than the block; or the host could not be asked.
enum class Probe { free, marked, exclusive, covered, failed };

// Whether another open holds `mark`, which this open opposes, in a way that refuses it.
Probe probe_mark(int fd, unsigned mark) {
  struct flock held = byte_range(F_WRLCK, kShareMarkBase + mark, 1);
  if (lock_call(fd, F_OFD_GETLK, &held) != 0) return Probe::failed;
  if (held.l_type == F_UNLCK) return Probe::free;
  if (!in_mark_block(held)) return Probe::covered;
  if (held.l_type == F_RDLCK) return Probe::marked;
  // Only an exclusive lock refuses a shared one: the partner is asked about exclusive locks.
  struct flock partner = byte_range(F_RDLCK, kShareMarkBase + mark_partner(mark), 1);
  if (lock_call(fd, F_OFD_GETLK, &partner) != 0) return Probe::failed;
  if (partner.l_type == F_UNLCK) return Probe::free;
  return in_mark_block(partner) ? Probe::exclusive : Probe::covered;
}

// Calls `visit(first, end)` for each run of adjacent marks in `marks` (a bit per mark), until
// it answers something other than `go_on`.
template <typename Result, typename Visit>
Result for_each_run(unsigned marks, Result go_on, Visit visit) {
  for (unsigned first = 0; first < kMarkCount;) {
    if ((marks & (1u << first)) == 0) {
      ++first;
      continue;
    }
    unsigned end = first + 1;
    while (end < kMarkCount && (marks & (1u << end)) != 0) ++end;
    const Result result = visit(first, end);
    if (result != go_on) return result;
    first = end;
  }
  return go_on;
}

// Whether another open holds one of `marks` in a way that refuses this open.  One question per
// run first, since almost always nothing is there; a byte at a time only where something is.
Probe probe_marks(int fd, unsigned marks) {
  return for_each_run(marks, Probe::free, [&](unsigned first, unsigned end) {
    struct flock run = byte_range(F_WRLCK, kShareMarkBase + first, end - first);
    if (lock_call(fd, F_OFD_GETLK, &run) != 0) return Probe::failed;
    if (run.l_type == F_UNLCK) return Probe::free;
    for (unsigned mark = first; mark < end; ++mark) {
      const Probe found = probe_mark(fd, mark);
      if (found != Probe::free) return found;
    }
    return Probe::free;
  });
}

// Sets the marks in `marks`, one request per run of adjacent marks.  Only an exclusive lock
// keeps a shared mark out: another host's open that opposes the mark, or a lock of another
// program wider than the block.  Either refuses the open at this look.
Probe set_marks(int fd, unsigned marks) {
  return for_each_run(marks, Probe::free, [&](unsigned first, unsigned end) {
    for (int tries = 0; tries < 2; ++tries) {
      struct flock run = byte_range(F_RDLCK, kShareMarkBase + first, end - first);
      if (lock_call(fd, F_OFD_SETLK, &run) == 0) return Probe::free;
      if (errno != EAGAIN && errno != EACCES) return Probe::failed;
      struct flock held = byte_range(F_RDLCK, kShareMarkBase + first, end - first);
      if (lock_call(fd, F_OFD_GETLK, &held) != 0) return Probe::failed;
      // Let go between the two questions: asked once more.
      if (held.l_type != F_UNLCK) return in_mark_block(held) ? Probe::exclusive : Probe::covered;
    }
    return Probe::exclusive;
  });
}

void release_marks(int fd) {
  struct flock all = byte_range(F_UNLCK, kShareMarkBase, kMarkCount);
  lock_call(fd, F_OFD_SETLK, &all);
}

enum class Gate { held, busy, absent };

// One try.  A file system that has no flock() of its own may refuse it outright (a network
// mount that emulates it with a whole-file byte lock refuses that on a read-only descriptor):
// the open then goes on without the gate, as it does past a gate held too long, never fails
// for it.
Gate try_gate(int fd) {
  if (dos_linux::flock_call(fd, LOCK_EX | LOCK_NB) == 0) return Gate::held;
  if (errno == EWOULDBLOCK) return Gate::busy;
  dos_trace("handle %d: no sharing gate here (%s); testing the marks without it", fd,
            std::strerror(errno));
  return Gate::absent;
}

Gate wait_for_gate(int fd, long long budget_us) {
  if (dos_linux::flock_within(fd, LOCK_EX, budget_us)) return Gate::held;
  if (errno != EWOULDBLOCK) {
    dos_trace("handle %d: no sharing gate here (%s); testing the marks without it", fd,
              std::strerror(errno));
    return Gate::absent;
  }
  dos_trace("handle %d: the sharing gate stays held; testing the marks without it", fd);
  return Gate::busy;
}

void release_gate(int fd) {
  dos_linux::flock_call(fd, LOCK_UN);
}

// DOS nodes under dosemu2 keep their sharing modes elsewhere: an open counts only once both have
// granted it, and a refusal there lets our marks go.  It is asked once the gate is let go:
// dosemu2 takes a blocking flock() of the data file around every record-lock request of its
// nodes, so the gate held through the claim would stall their I/O on the file.  The claim's
// wait for dosemu2's per-file lock (which two opens of ours may meet at, for microseconds) is
// what is left of the window, and at least the gate's budget.
DosOpenError claim_for_dosemu2(int fd, const std::string& host_path, DosAccess access,
                               std::uint16_t share, long long claim_budget_us, DosRefusal* why,
                               std::string* why_words) {
  // Switched off, there is nothing to look for: not even who we are.
  if (dos_switch_word(std::getenv(kDosemu2Setting)) == DosSwitch::off) {
    return DosOpenError::none;
  }
  const DosOpenError claimed =
      dosemu2_claim_for_handle(fd, host_path, access, share, claim_budget_us, why, why_words);
  if (claimed != DosOpenError::none) release_marks(fd);
  return claimed;
}

// Sets this open's marks and looks for the marks of other opens that refuse it, as one step
// against every other open of this host where the gate can be had within `gate_budget_us`; then
// claims the open in dosemu2's lock directories within `claim_budget_us`.  What refused it, for
// the trace and the notes, in *why.
DosOpenError apply_sharing_mode(int fd, const std::string& host_path, DosAccess access,
                                std::uint16_t share, long long gate_budget_us,
                                long long claim_budget_us, DosRefusal* why,
                                std::string* why_words) {
  DosShareMarks marks{};
  dos_share_marks(access, share, &marks);
  Gate gate = try_gate(fd);
  Probe found = Probe::free;
  bool decided = false;  // without the gate
  if (gate == Gate::busy) {
    found = probe_marks(fd, marks.opposing);
    if (found == Probe::free) found = set_marks(fd, marks.own);
    if (found == Probe::free) found = probe_marks(fd, marks.opposing);
    decided = found == Probe::free;
    if (!decided && found != Probe::failed) {
      release_marks(fd);
      gate = wait_for_gate(fd, gate_budget_us);
    }
  }
  if (!decided && found != Probe::failed) {
    found = set_marks(fd, marks.own);
    if (found == Probe::free) found = probe_marks(fd, marks.opposing);
  }
  // The host's reason for a request it refused outright, kept past the clean-up.
  const int failure = errno;
  if (found != Probe::free) release_marks(fd);
  if (gate == Gate::held) release_gate(fd);
  errno = failure;
  const DosOpenError claimed =
      found == Probe::free
          ? claim_for_dosemu2(fd, host_path, access, share, claim_budget_us, why, why_words)
          : DosOpenError::none;
  switch (found) {
    case Probe::free:
      return claimed;
    case Probe::marked:
      *why = DosRefusal::another_open;
      return DosOpenError::sharing_violation;
    case Probe::exclusive:
      *why = DosRefusal::another_hosts_open;
      return DosOpenError::sharing_violation;
    case Probe::covered:
      *why = DosRefusal::foreign_lock;
      if (dos_host().tracing()) {
        dos_trace("handle %d: %s, held by %s", fd, dos_refusal_text(*why).c_str(),
                  lock_holder(fd, byte_range(F_WRLCK, kShareMarkBase, kMarkCount)).c_str());
      }
      return DosOpenError::sharing_violation;
    case Probe::failed:
      break;
  }
  *why = DosRefusal::mark_refused;
  return DosOpenError::other;
}

}  // namespace

// One look's sharing step; the gate's budget and the claim's come out of what is left of the
// window.
DosHostSharing dos_linux::share(DosHostFile file, const std::string& host_path, DosAccess access,
                                std::uint16_t share, bool, std::uint32_t window_ms,
                                long long left_us) {
  const long long gate_budget_us = window_ms == 0 || left_us > kGateWaitUs ? kGateWaitUs
                                   : left_us < 0                           ? 0
                                                                           : left_us;
  const long long claim_budget_us = left_us > kGateWaitUs ? left_us : kGateWaitUs;
  dosemu2_forget_refusal();
  DosHostSharing step;
  step.error = apply_sharing_mode(fd_of(file), host_path, access, share, gate_budget_us,
                                  claim_budget_us, &step.why, &step.why_words);
  // Only a byte-range lock request fails the sharing step this way: the file system refuses
  // them, and errno says how.
  if (step.error == DosOpenError::other) step.host_error = error_number(errno);
  return step;
}
