// A log of the DOS requests that the stream, reader and copy tests look at, in the order they
// were made: lengths, locks, unlocks and the transfers between them.  It wraps whatever table
// is installed (normally a ScriptedDos, which goes on recording its own calls) and can script
// a few refusals that the double does not offer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dos/dos.h"

struct LoggedCall {
  enum Kind { kLength, kLock, kUnlock, kRead, kWrite, kCopy, kOpen, kClose } kind = kLength;
  DosHandle handle = kDosNoHandle;  // copy: the source
  DosHandle to = kDosNoHandle;      // copy: the destination
  std::uint64_t offset = 0;         // lock, unlock, transfers; copy: in the source
  std::uint64_t to_offset = 0;      // copy: in the destination
  std::uint64_t length = 0;         // lock, unlock; transfers: bytes asked for
  std::uint64_t block = 0;          // lock, unlock of a run of regions this long; 0: one
  std::int64_t result = 0;          // transfers: bytes moved; lock: 1 when granted
  std::string path;                 // open
};

class CallLog {
 public:
  CallLog();  // at most one at a time
  ~CallLog();
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;

  // Script
  int fail_lengths = 0;               // the next N length requests return -1
  long kernel_copies = -1;            // this many more kernel copies are passed on, every later
                                      // one fails as across file systems; -1: all passed on
  std::size_t kernel_copy_limit = 0;  // a kernel copy moves at most this many bytes; 0: no limit
  long grant_locks = -1;  // this many more lock requests (of a region or a run) are passed on,
                          // every later one is refused as held elsewhere; -1: all passed on

  // Record
  std::vector<LoggedCall> calls;
  void clear() { calls.clear(); }
  // The kinds in order, space-separated: "length lock read unlock".
  std::string kinds() const;
  std::vector<LoggedCall> of_kind(LoggedCall::Kind kind) const;

  static CallLog& current();
  const DosServices& below() const { return *below_; }

 private:
  const DosServices* below_;
  DosServices table_;
};
