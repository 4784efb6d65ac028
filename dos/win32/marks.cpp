// The Windows host's sharing step: the open's share flags have decided against every other open
// of this host; the sharing marks of dos.h, as byte locks of its handle, decide against the
// other host's nodes.
#include <windows.h>

#include <cstdint>
#include <string>

#include "dos/dos.h"
#include "dos/host.h"
#include "dos/win32/host_calls.h"
#include "dos/win32/host_parts.h"
#include "dos/win32/win32.h"

namespace {

using dos_win32::at_offset;
using dos_win32::handle_of;
using dos_win32::host_calls;

// ---------------------------------------------------------------------------------------
// Sharing marks
// ---------------------------------------------------------------------------------------

// The host has no way to look at a lock without taking it, so a mark of another open is found
// by an exclusive lock of its byte, asked not to wait: refused while any other open holds that
// mark, Linux nodes' included (under Wine the host's own locks decide it too), or while another
// open is at its test of it.  The protocol of dos.h: the test locks first, on every mark the
// open opposes, then its own marks, shared, while it holds them, then the test locks go but for
// those on marks of its own, which it keeps.  A refusal is an answer for this look only: the
// open lets go of everything it took, and looks again within its window.
//
// The test locks are held until the open's own marks are set: letting each go at once would let
// two conflicting opens in, since a Linux open could set its marks and look between this open's
// test and its marks.  A kept byte is one the open both holds and opposes (reads with
// denies-read, writes with denies-write), so kept bytes come in pairs, and any open that touches
// one conflicts with this one.  An exclusive lock inside the block is thus never a mark but an
// open at its test, or such a kept byte; a host that can look at locks passes over a lone test
// lock, but this one can only test, and cannot tell a test lock from a mark: a node stopped in
// the middle of its test keeps out, for as long as it is stopped, every open of this host that
// tests the same byte.  Between two opens of this host the share flags decide first, in one
// step, before any mark is touched.
//
// Whatever lock refuses a test or an own mark, the open is refused at this look: another
// program's lock of the whole file too.  Such a lock hides every mark beneath it, and an open
// that went on without its marks would stay open without them after the lock goes, so that a
// conflicting open of the other host, or of another Wine, would be let in beside it.  While
// another program holds the whole file, then, our opens wait within their windows and are
// refused as sharing violations after them; a lock of data bytes alone, as DOS programs take,
// never reaches the marks and never refuses an open.
//
// Wine takes an exclusive lock of a handle that may only read as a shared one on the host,
// which no Linux mark refuses, so a handle opened for reading also asks for the right to write
// the file's attributes (which no share flag weighs, and which gives Wine a descriptor it may
// write); where the host refuses even that, the open sets its marks untested: the other host's
// nodes see it, it does not see them.
bool lock_byte(HANDLE file, std::uint64_t offset, bool exclusive, DWORD* error) {
  OVERLAPPED where = at_offset(offset);
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0u);
  if (host_calls().lock_file(file, flags, 0, 1, 0, &where)) return true;
  *error = GetLastError();
  return false;
}

void unlock_byte(HANDLE file, std::uint64_t offset) {
  OVERLAPPED where = at_offset(offset);
  host_calls().unlock_file(file, 0, 1, 0, &where);
}

// A byte of this process's own, far above the block of marks (and apart from every other
// process's, as far as a random number keeps them apart): no node marks or tests it, so only a
// foreign lock wide enough to cover the block as well can refuse it.
std::uint64_t own_check_byte() {
  static const std::uint64_t byte = [] {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    std::uint64_t mixed = (std::uint64_t{GetCurrentProcessId()} << 32) ^
                          static_cast<std::uint64_t>(now.QuadPart) * 0x9E3779B97F4A7C15u;
    mixed ^= mixed >> 29;
    return kDosShareMarkBase + (std::uint64_t{1} << 32) + 2 * (mixed & 0x3FFFFFFFFFFFu);
  }();
  return byte;
}

// Why a mark's byte was refused, for the trace and the notes: the refusal is the same either way,
// but a sysop who reads that a program's lock of the whole file keeps the nodes out looks for that
// program, not for another node.  Asked only of a refused look, so it costs one lock and unlock
// there.
DosRefusal refused_because(HANDLE file, DosRefusal by_an_open) {
  DWORD error = 0;
  const std::uint64_t byte = own_check_byte();
  if (!lock_byte(file, byte, true, &error)) {
    return error == ERROR_LOCK_VIOLATION ? DosRefusal::foreign_lock : by_an_open;
  }
  unlock_byte(file, byte);
  return by_an_open;
}

enum class Marks { granted, refused, failed };

Marks apply_marks(HANDLE file, const DosShareMarks& marks, bool can_test, DWORD* error,
                  DosRefusal* why) {
  unsigned tested = 0;
  unsigned held = 0;
  const auto give_up = [&](Marks result, DosRefusal reason) {
    for (unsigned mark = 0; mark < kDosShareMarkCount; ++mark) {
      if (((tested | held) & (1u << mark)) != 0) unlock_byte(file, kDosShareMarkBase + mark);
    }
    *why = reason;
    return result;
  };
  for (unsigned mark = 0; mark < kDosShareMarkCount && can_test; ++mark) {
    if ((marks.opposing & (1u << mark)) == 0) continue;
    if (lock_byte(file, kDosShareMarkBase + mark, true, error)) {
      tested |= 1u << mark;
    } else if (*error != ERROR_LOCK_VIOLATION) {
      return give_up(Marks::failed, DosRefusal::mark_test_refused);
    } else {
      return give_up(Marks::refused, refused_because(file, DosRefusal::another_open_or_test));
    }
  }
  for (unsigned mark = 0; mark < kDosShareMarkCount; ++mark) {
    if ((marks.own & ~tested & (1u << mark)) == 0) continue;
    if (lock_byte(file, kDosShareMarkBase + mark, false, error)) {
      held |= 1u << mark;
    } else if (*error != ERROR_LOCK_VIOLATION) {
      return give_up(Marks::failed, DosRefusal::mark_refused);
    } else {
      return give_up(Marks::refused, refused_because(file, DosRefusal::another_open_at_test));
    }
  }
  for (unsigned mark = 0; mark < kDosShareMarkCount; ++mark) {
    if ((tested & ~marks.own & (1u << mark)) != 0) unlock_byte(file, kDosShareMarkBase + mark);
  }
  return Marks::granted;
}

}  // namespace

DosHostSharing dos_win32::share(DosHostFile file, const std::string&, DosAccess access,
                                std::uint16_t share, bool can_test, std::uint32_t, long long) {
  DosShareMarks marks{};
  dos_share_marks(access, share, &marks);
  DosHostSharing step;
  DWORD error = 0;
  switch (apply_marks(handle_of(file), marks, can_test, &error, &step.why)) {
    case Marks::granted:
      break;
    case Marks::refused:
      step.error = DosOpenError::sharing_violation;
      break;
    case Marks::failed:
      step.error = DosOpenError::other;
      step.host_error = error;
      break;
  }
  return step;
}
