// A scripted double of the DOS services table, after the fault-injecting file systems that
// database test suites use: it records every request in order (opens, locks, transfers and
// their results), refuses locks, opens, lengths, writes or kernel copies as a test scripts,
// and never sleeps.  File data still goes to the host (real files in a temp dir), so what a
// test reads back is what a node would have found on disk.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dos/dos.h"
#include "dos/holders.h"

struct DosCall {
  enum Kind {
    kOpen,
    kClose,
    kLock,
    kUnlock,
    kRead,
    kWrite,
    kCopy,
    kLength,
    kWait,
    kShareCheck,
    kCurrentDir,
    kFileExists,
  } kind;
  std::string path;          // open, file_exists
  DosHandle handle = -1;     // the handle asked about; open: the handle granted; copy: the source
  std::uint64_t offset = 0;  // lock, unlock, transfers; copy: in the source
  std::uint64_t length = 0;  // lock, unlock; transfers: bytes asked for; wait: milliseconds
  std::uint64_t block = 0;   // lock, unlock of a run of regions this long; 0: one region
  bool granted = true;       // open, lock, unlock
  std::int64_t result = 0;   // transfers: bytes moved, or -1; length: the length, or -1
  DosHandle to = -1;         // copy: the destination
  std::uint64_t to_offset = 0;                  // copy: in the destination
  std::uint32_t window = 0;                     // open, lock: how long it could have waited
  DosAccess access = DosAccess::read;           // open
  DosCreate create = DosCreate::open_existing;  // open
  std::uint16_t share = 0;                      // open: the sharing mode asked for
  DosOpenError error = DosOpenError::none;      // open: why it failed
};

class ScriptedDos {
 public:
  ScriptedDos();  // installs itself; at most one at a time
  ~ScriptedDos();
  ScriptedDos(const ScriptedDos&) = delete;
  ScriptedDos& operator=(const ScriptedDos&) = delete;

  // Script
  int refuse_locks = 0;   // the next N lock requests are refused with lock_refusal
  long grant_locks = -1;  // this many more lock requests are passed on, every later one is
                          // refused with lock_refusal; -1: all passed on
  // How those refusals answer: held elsewhere, or refused by the host for good (a file system
  // without locks, a full lock table).
  DosLockResult lock_refusal = DosLockResult::conflict;
  int refuse_each_lock = 0;  // every lock is refused this many times in a row, as held
                             // elsewhere, before a request is passed on: another node holding
                             // each record a while
  int refuse_opens = 0;      // the next N opens fail with open_refusal
  DosOpenError open_refusal = DosOpenError::sharing_violation;
  bool opens_under_a_foreign_lock = false;  // those refusals are another program's lock over
                                            // the sharing marks, not another open
  std::string holder;       // who a waited open or lock names as holding what is in the way
  int fail_lengths = 0;     // the next N length requests return -1
  long fail_writes = 0;     // the next N writes fail (-1), the way a full disk's do; a bound, so
                            // that a regression to endless passes ends a test instead of hanging it
  long kernel_copies = -1;  // this many more kernel copies are passed on, every later
                            // one fails as across file systems; -1: all passed on
  std::size_t kernel_copy_limit = 0;  // a kernel copy moves at most this many bytes; 0: no limit
  std::uint8_t share_al = kDosShareInstalled;    // what the SHARE check returns
  std::optional<std::string> current_directory;  // nullopt: cannot be reported
  // Fault sweep: request number fail_at (counted from 1 over every request but trace lines)
  // fails once, the way its kind fails when it passes: an open with a sharing violation, a
  // lock refused as held elsewhere, an unlock refused, a transfer moving half its bytes and
  // the next -1, a length -1, a current directory, file test or file time false.  A close,
  // wait or SHARE check only counts.  0: no fault.
  long fail_at = 0;
  long requests = 0;  // requests made so far

  // The date and time now, local and UTC; nullopt: the host's own clock.
  std::optional<std::pair<std::tm, std::tm>> date_time;
  // What a look at who holds the files answers; nullopt: the host's own look.
  std::optional<DosHolderLook> holders_look;

  // Record
  std::vector<DosCall> calls;
  std::vector<std::vector<std::string>> looked_roots;  // each look's roots, as asked
  std::vector<std::string> trace_lines;

  int count(DosCall::Kind kind) const;
  std::vector<DosCall> of_kind(DosCall::Kind kind) const;
  // The kinds in order, space-separated: "length lock read unlock".
  std::string kinds() const;
  void clear() { calls.clear(); }

  static ScriptedDos& current();

 private:
  const DosServices* previous_;
};
