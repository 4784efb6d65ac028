// A scripted double of the DOS services table, after the fault-injecting file systems that
// database test suites use: it records every request, refuses the next N locks or opens with a
// chosen reason, and never sleeps.  File data still goes to the host (real files in a temp
// dir), so what a test reads back is what a node would have found on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dos/dos.h"

struct DosCall {
  enum Kind {
    kOpen,
    kClose,
    kLock,
    kUnlock,
    kWait,
    kShareCheck,
    kCurrentDir,
    kFileExists,
  } kind;
  std::string path;                    // open, file_exists
  DosHandle handle = -1;               // close, lock, unlock, open (the handle granted)
  std::uint32_t offset = 0;            // lock, unlock
  std::uint32_t length = 0;            // lock, unlock; wait: milliseconds
  std::uint32_t block = 0;             // lock, unlock of a run of regions this long; 0: one
  bool granted = true;                 // open, lock, unlock
  std::uint32_t window = 0;            // open, lock: how long the request could have waited
  DosAccess access = DosAccess::read;  // open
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
  int refuse_locks = 0;  // the next N lock requests are refused as held elsewhere
  int refuse_opens = 0;  // the next N opens fail with open_refusal
  DosOpenError open_refusal = DosOpenError::sharing_violation;
  std::uint8_t share_al = kDosShareInstalled;    // what the SHARE check returns
  std::optional<std::string> current_directory;  // nullopt: cannot be reported
  // Fault sweep: request number fail_at (counted from 1 over every request but trace lines)
  // fails once, the way its kind fails when it passes: an open with a sharing violation, a
  // lock refused as held elsewhere, an unlock refused, a transfer moving half its bytes and
  // the next -1, a length -1, a current directory, file test or file time false.  A close,
  // wait or SHARE check only counts.  0: no fault.
  long fail_at = 0;
  long requests = 0;  // requests made so far

  // Record
  std::vector<DosCall> calls;
  std::vector<std::string> trace_lines;

  int count(DosCall::Kind kind) const;
  std::vector<DosCall> of_kind(DosCall::Kind kind) const;

  static ScriptedDos& current();

 private:
  const DosServices* previous_;
};
