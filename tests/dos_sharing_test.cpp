// Sharing modes and region locks between real processes on real files, as DOS decides them:
// the whole matrix of access and sharing mode, opens that race each other, locks of programs
// that are not nodes, the regions one handle may lock and unlock, and waits that end as soon
// as the other node lets go.  The budgets are shortened through the table, never slept out.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "share/share.h"
#include "tests/child_node.h"
#include "tests/support/shared_file.h"
#include "tests/test_support.h"

namespace {

struct OpenKind {
  const char* mode;
  std::uint16_t share;
};

std::string describe(const OpenKind& kind) {
  return std::string(kind.mode) + " " + dos_share_text(kind.share);
}

// Another node with the file open: args path, mode, sharing mode.  It says 'O' once open and
// ends on 'Q'.
const ChildRole kHoldOpen{
    "Sharing.hold_open", [](Peer& parent, const ChildArgs& args) {
      Stream stream{
          dos_stream_open(args.at(0).c_str(), args.at(1).c_str(),
                          static_cast<std::uint16_t>(child_number(args.at(2))), 0, nullptr),
          dos_stream_close};
      if (!stream) return 1;
      parent.send('O');
      return parent.expect('Q') ? 0 : 2;
    }};

class Sharing : public SharedFileShareActiveTest {
 protected:
  using SharedFileTest::open_error;
  using SharedFileTest::open_once;
  Stream open_once(const OpenKind& kind, DosOpenError* why = nullptr) {
    return open_once(kind.mode, kind.share, why);
  }
  DosOpenError open_error(const OpenKind& kind) { return open_error(kind.mode, kind.share); }
};

// Every first open against every second one.  Rows are the first open, columns the second in
// the same order; Y means the second opens.  Compatibility mode shares with nothing, here even
// within one process: every handle stands for a node of its own.
constexpr OpenKind kKinds[] = {
    {"rb", kDosDenyNone},    {"r+b", kDosDenyNone},    {"wb", kDosDenyNone},
    {"rb", kDosDenyWrite},   {"r+b", kDosDenyWrite},   {"wb", kDosDenyWrite},
    {"rb", kDosDenyRead},    {"r+b", kDosDenyRead},    {"wb", kDosDenyRead},
    {"rb", kDosDenyAll},     {"r+b", kDosDenyAll},     {"wb", kDosDenyAll},
    {"rb", kDosShareCompat}, {"r+b", kDosShareCompat}, {"wb", kDosShareCompat},
};
// clang-format off
constexpr const char* kMatrix[] = {
//  none  write read  all   compat   (deny ...; in each: read, read/write, write)
    "YYY" "YYY" "---" "---" "---",  // rb  deny none
    "YYY" "---" "---" "---" "---",  // r+b deny none
    "YYY" "---" "YYY" "---" "---",  // wb  deny none
    "Y--" "Y--" "---" "---" "---",  // rb  deny write
    "Y--" "---" "---" "---" "---",  // r+b deny write
    "Y--" "---" "Y--" "---" "---",  // wb  deny write
    "--Y" "--Y" "---" "---" "---",  // rb  deny read
    "--Y" "---" "---" "---" "---",  // r+b deny read
    "--Y" "---" "--Y" "---" "---",  // wb  deny read
    "---" "---" "---" "---" "---",  // rb  deny all
    "---" "---" "---" "---" "---",  // r+b deny all
    "---" "---" "---" "---" "---",  // wb  deny all
    "---" "---" "---" "---" "---",  // rb  compat
    "---" "---" "---" "---" "---",  // r+b compat
    "---" "---" "---" "---" "---",  // wb  compat
};
// clang-format on
constexpr std::size_t kKindCount = std::size(kKinds);

TEST_F(Sharing, MatrixOfAccessAndSharingModeInAnotherProcessAndInTheSame) {
  for (const bool same_process : {false, true}) {
    for (std::size_t first = 0; first < kKindCount; ++first) {
      SCOPED_TRACE(testing::Message() << (same_process ? "same process" : "other process")
                                      << ", first " << describe(kKinds[first]));
      Stream held{nullptr, dos_stream_close};
      std::unique_ptr<Child> holder;
      if (same_process) {
        held = open_once(kKinds[first]);
        ASSERT_TRUE(held);
      } else {
        holder = std::make_unique<Child>(
            kHoldOpen, ChildArgs{path_, kKinds[first].mode, child_arg(kKinds[first].share)});
        ASSERT_TRUE(holder->started());
        ASSERT_EQ(holder->peer().receive(), 'O');
      }
      for (std::size_t second = 0; second < kKindCount; ++second) {
        SCOPED_TRACE("second " + describe(kKinds[second]));
        const bool opens = kMatrix[first][second] == 'Y';
        EXPECT_EQ(open_error(kKinds[second]),
                  opens ? DosOpenError::none : DosOpenError::sharing_violation);
      }
      if (holder) {
        holder->peer().send('Q');
        EXPECT_EQ(holder->join(), 0);
      }
    }
  }
}

// Linux only, these: they are about the Linux host's own stand-in for sharing modes (the gate
// that decides two racing opens, the marks a foreign whole-file lock covers).  On Windows the
// host decides an open against every other in one step, and no byte lock touches an open.
#ifndef _WIN32
// A barrier for processes, in shared memory: both sides leave it within a few microseconds
// of each other, which is what makes each round a race.
struct Barrier {
  std::atomic<unsigned> waiting;
  std::atomic<unsigned> generation;
};

void meet(Barrier& barrier, unsigned parties) {
  const unsigned generation = barrier.generation.load();
  if (barrier.waiting.fetch_add(1) + 1 == parties) {
    barrier.waiting.store(0);
    barrier.generation.fetch_add(1);
    return;
  }
  for (unsigned spins = 0; barrier.generation.load() == generation; ++spins) {
    if (spins > 1000) sched_yield();
  }
}

struct RaceBoard {
  Barrier barrier;
  std::uint8_t opened[2][4000];
};

// The board lives in a file that both sides map: a child started afresh shares no memory
// with its parent otherwise.
RaceBoard* map_board(const std::string& host_path, bool create) {
  const int fd = open(host_path.c_str(), O_RDWR | (create ? O_CREAT | O_TRUNC : 0), 0600);
  if (fd < 0) return nullptr;
  if (create && ftruncate(fd, sizeof(RaceBoard)) != 0) {
    close(fd);
    return nullptr;
  }
  void* shared = mmap(nullptr, sizeof(RaceBoard), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (shared == MAP_FAILED) return nullptr;
  return create ? new (shared) RaceBoard{} : static_cast<RaceBoard*>(shared);
}

// One side of the races: an open at each meeting, held until the next.
void race(RaceBoard* board, int side, const std::string& dos_path, const OpenKind& kind,
          int rounds) {
  for (int round = 0; round < rounds; ++round) {
    meet(board->barrier, 2);
    Stream stream{dos_stream_open(dos_path.c_str(), kind.mode, kind.share, 0, nullptr),
                  dos_stream_close};
    board->opened[side][round] = stream ? 1 : 0;
    meet(board->barrier, 2);
  }
}

// The second side: args board file, path, mode, sharing mode, rounds.
const ChildRole kRacer{
    "Sharing.racer", [](Peer&, const ChildArgs& args) {
      RaceBoard* board = map_board(args.at(0), false);
      if (board == nullptr) return 1;
      race(board, 1, args.at(1),
           {args.at(2).c_str(), static_cast<std::uint16_t>(child_number(args.at(3)))},
           static_cast<int>(child_number(args.at(4))));
      munmap(board, sizeof(RaceBoard));
      return 0;
    }};

// Two processes open the file at the same moment, each holding what it got until both have
// tried.  Of two conflicting opens exactly one wins; opens without a conflict both win, and an
// open that loses leaves no mark behind that could refuse another one.
TEST_F(Sharing, RacingOpensAreDecidedAsDosDecidesThem) {
  struct Case {
    const char* name;
    std::optional<OpenKind> held;  // open before the race, for the whole of it
    OpenKind side[2];
    int rounds;
    // 'one': exactly one side wins each round; otherwise what each side must get every round
    bool exactly_one;
    bool wins[2];
  } cases[] = {
      {"deny-write read against deny-none read/write",
       std::nullopt,
       {{"rb", kDosDenyWrite}, {"r+b", kDosDenyNone}},
       2000,
       true,
       {}},
      {"deny-none read against deny-none read/write",
       std::nullopt,
       {{"rb", kDosDenyNone}, {"r+b", kDosDenyNone}},
       2000,
       false,
       {true, true}},
      {"deny-write reads",
       std::nullopt,
       {{"rb", kDosDenyWrite}, {"rb", kDosDenyWrite}},
       1000,
       false,
       {true, true}},
      {"a doomed deny-read open against a reader with no conflict",
       OpenKind{"rb", kDosDenyNone},
       {{"r+b", kDosDenyRead}, {"rb", kDosDenyNone}},
       1000,
       false,
       {false, true}},
  };
  const std::string board_file = dir_ / "RACE.BRD";
  RaceBoard* board = map_board(board_file, true);
  ASSERT_NE(board, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(board->opened, 0, sizeof board->opened);
    Stream held{nullptr, dos_stream_close};
    if (c.held) {
      held = open_once(*c.held);
      ASSERT_TRUE(held);
    }
    Child other(kRacer, {board_file, path_, c.side[1].mode, child_arg(c.side[1].share),
                         child_arg(c.rounds)});
    ASSERT_TRUE(other.started());
    race(board, 0, path_, c.side[0], c.rounds);
    ASSERT_EQ(other.join(), 0);
    int both_won = 0;
    int both_lost = 0;
    int other_outcome = 0;
    for (int round = 0; round < c.rounds; ++round) {
      const bool first = board->opened[0][round] != 0;
      const bool second = board->opened[1][round] != 0;
      both_won += first && second ? 1 : 0;
      both_lost += !first && !second ? 1 : 0;
      if (!c.exactly_one && (first != c.wins[0] || second != c.wins[1])) ++other_outcome;
    }
    if (c.exactly_one) {
      EXPECT_EQ(both_won, 0) << "of " << c.rounds << " races";
      EXPECT_EQ(both_lost, 0) << "of " << c.rounds << " races";
    } else {
      EXPECT_EQ(other_outcome, 0) << "of " << c.rounds << " races";
    }
  }
  munmap(board, sizeof(RaceBoard));
}

// A program that is not a node, locking the file: args host path, fcntl command, lock type,
// "lockf" or "fcntl", the length (0: to the end of the file, which covers the sharing marks).
// It says 'L' once held; on 'U' it lets go 30 ms later and says 'R'; it ends on 'Q'.
const ChildRole kForeignProgram{
    "Sharing.foreign_program", [](Peer& parent, const ChildArgs& args) {
      const int fd = open(args.at(0).c_str(), O_RDWR);
      if (fd < 0) return 1;
      const auto length = static_cast<off_t>(child_number(args.at(4)));
      const bool via_lockf = args.at(3) == "lockf";
      struct flock lock {};
      lock.l_type = static_cast<short>(child_number(args.at(2)));
      lock.l_whence = SEEK_SET;
      lock.l_len = length;
      const int command = static_cast<int>(child_number(args.at(1)));
      if (via_lockf ? lockf(fd, F_TLOCK, length) != 0 : fcntl(fd, command, &lock) != 0) return 2;
      parent.send('L');
      const char next = parent.receive();
      if (next == 'U') {
        dos_host_services().wait_ms(30);
        lock.l_type = F_UNLCK;
        if (via_lockf ? lockf(fd, F_ULOCK, length) != 0 : fcntl(fd, command, &lock) != 0) return 3;
        parent.send('R');
        return parent.expect('Q') ? 0 : 4;
      }
      return next == 'Q' ? 0 : 4;
    }};

struct ForeignLock {
  const char* name;
  int command;  // F_SETLK (classic) or F_OFD_SETLK
  short type;
  bool via_lockf;
};
constexpr ForeignLock kForeignLocks[] = {
    {"lockf(F_TLOCK, 0)", F_SETLK, F_WRLCK, true},
    {"classic read lock", F_SETLK, F_RDLCK, false},
    {"classic write lock", F_SETLK, F_WRLCK, false},
    {"open-file-description read lock", F_OFD_SETLK, F_RDLCK, false},
    {"open-file-description write lock", F_OFD_SETLK, F_WRLCK, false},
};

ChildArgs foreign_args(const std::string& file, const ForeignLock& f, std::uint64_t length) {
  return {file, child_arg(f.command), child_arg(f.type), f.via_lockf ? "lockf" : "fcntl",
          child_arg(static_cast<long long>(length))};
}

const OpenKind kSomeOpens[] = {{"rb", kDosDenyNone},   {"r+b", kDosDenyNone}, {"rb", kDosDenyWrite},
                               {"r+b", kDosDenyWrite}, {"r+b", kDosDenyAll},  {"wb", kDosDenyNone}};

// What the note of the last waited-out window of an open says kept it out.
std::string waited_reason;
bool waited_for_a_foreign_lock = false;
void keep_waited_reason(const DosNote& note) {
  if (note.kind == DosNoteKind::waited && note.request == DosNoteRequest::open) {
    waited_reason = note.host_reason;
    waited_for_a_foreign_lock = note.foreign_lock;
  }
}

// Another program's lock "to the end of the file" covers the sharing marks: beneath it no mark
// can be seen, and under an exclusive one no mark can be set.  So no open counts as open while
// it is held: every open is refused, and says why, and looks again within its window.  Once
// the lock goes, an open that was waiting opens with its marks, which keep a conflicting open
// out, as they would have without the foreign lock.
TEST_F(Sharing, ForeignLockOverTheMarksHoldsEveryOpenBackUntilItGoes) {
  for (const ForeignLock& f : kForeignLocks) {
    SCOPED_TRACE(f.name);
    Child program(kForeignProgram, foreign_args(file_, f, 0));
    ASSERT_TRUE(program.started());
    ASSERT_EQ(program.peer().receive(), 'L');
    const DosNoteHook previous = dos_set_note_hook(keep_waited_reason);
    for (const OpenKind& kind : kSomeOpens) {
      SCOPED_TRACE(describe(kind));
      waited_reason.clear();
      waited_for_a_foreign_lock = false;
      EXPECT_EQ(open_error(kind), DosOpenError::sharing_violation);
      EXPECT_EQ(waited_reason, "a lock of another program covers the sharing marks");
      EXPECT_TRUE(waited_for_a_foreign_lock);
    }
    dos_set_note_hook(previous);
    program.peer().send('U');
    const auto start = std::chrono::steady_clock::now();
    Stream reader{dos_stream_open(path_.c_str(), "rb", kDosDenyWrite, 1000, nullptr),
                  dos_stream_close};
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(reader);
    EXPECT_GE(waited, std::chrono::milliseconds(20));
    EXPECT_EQ(program.peer().receive(), 'R');
    EXPECT_EQ(open_error({"r+b", kDosDenyNone}), DosOpenError::sharing_violation)
        << "a writer opened beside a reader that denies writing";
    reader.reset();
    EXPECT_EQ(open_error({"r+b", kDosDenyNone}), DosOpenError::none);
    program.peer().send('Q');
    EXPECT_EQ(program.join(), 0);
  }
}

// A lock of data bytes, as DOS nodes' region locks are, never decides an open, however much of
// the file it covers: only the block of marks far above any DOS offset counts.
TEST_F(Sharing, ForeignLockOfDataBytesNeverRefusesAnOpen) {
  for (const ForeignLock& f : kForeignLocks) {
    SCOPED_TRACE(f.name);
    Child program(kForeignProgram, foreign_args(file_, f, kDosLargestOffset + 1));
    ASSERT_TRUE(program.started());
    ASSERT_EQ(program.peer().receive(), 'L');
    for (const OpenKind& kind : kSomeOpens) {
      SCOPED_TRACE(describe(kind));
      DosOpenError why = DosOpenError::other;
      Stream stream = open_once(kind, &why);
      EXPECT_EQ(why, DosOpenError::none);
      // Only a read-only handle's shared lock goes beside a foreign read lock.
      const bool reads_only = std::string(kind.mode) == "rb";
      if (stream) {
        EXPECT_EQ(host_.lock(handle(stream), 0, 10, 0), f.type == F_RDLCK && reads_only
                                                            ? DosLockResult::granted
                                                            : DosLockResult::conflict);
      }
    }
    program.peer().send('Q');
    EXPECT_EQ(program.join(), 0);
  }
}

// The marks of an open made before another program's whole-file lock stay where they are
// beneath it, and hold once it goes: a conflicting open is refused before, during and after.
TEST_F(Sharing, MarksSetBeforeAForeignLockHoldAfterIt) {
  const struct {
    OpenKind held;
    OpenKind refused;
    OpenKind opens;
  } cases[] = {
      {{"rb", kDosDenyWrite}, {"r+b", kDosDenyNone}, {"rb", kDosDenyNone}},
      {{"r+b", kDosDenyNone}, {"rb", kDosDenyWrite}, {"rb", kDosDenyNone}},
      {{"rb", kDosDenyNone}, {"rb", kDosDenyRead}, {"r+b", kDosDenyNone}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("held " + describe(c.held));
    Child node(kHoldOpen, {path_, c.held.mode, child_arg(c.held.share)});
    ASSERT_TRUE(node.started());
    ASSERT_EQ(node.peer().receive(), 'O');
    Child program(kForeignProgram, foreign_args(file_, kForeignLocks[3], 0));
    ASSERT_TRUE(program.started());
    ASSERT_EQ(program.peer().receive(), 'L');
    EXPECT_EQ(open_error(c.refused), DosOpenError::sharing_violation) << describe(c.refused);
    EXPECT_EQ(open_error(c.opens), DosOpenError::sharing_violation) << describe(c.opens);
    program.peer().send('U');
    EXPECT_EQ(program.peer().receive(), 'R');
    EXPECT_EQ(open_error(c.refused), DosOpenError::sharing_violation) << describe(c.refused);
    EXPECT_EQ(open_error(c.opens), DosOpenError::none) << describe(c.opens);
    program.peer().send('Q');
    EXPECT_EQ(program.join(), 0);
    node.peer().send('Q');
    EXPECT_EQ(node.join(), 0);
  }
}

// An open of the other host at its test, or keeping bytes it both holds and opposes: exclusive
// classic locks (Wine holds a Windows node's locks as classic locks of its server) inside the
// block of marks, one on each mark of the bit mask args[1], of the file args[0].  It says 'L'
// once held; on 'U' it lets go args[2] ms later and says 'R'.
const ChildRole kMarkTester{
    "Sharing.mark_tester", [](Peer& parent, const ChildArgs& args) {
      const int fd = open(args.at(0).c_str(), O_RDWR);
      if (fd < 0) return 1;
      const auto marks = static_cast<unsigned>(child_number(args.at(1)));
      const auto each = [&](short type) {
        for (unsigned mark = 0; mark < kDosShareMarkCount; ++mark) {
          if ((marks & (1u << mark)) == 0) continue;
          struct flock test {};
          test.l_type = type;
          test.l_whence = SEEK_SET;
          test.l_start = static_cast<off_t>(kDosShareMarkBase + mark);
          test.l_len = 1;
          if (fcntl(fd, F_SETLK, &test) != 0) return false;
        }
        return true;
      };
      if (!each(F_WRLCK)) return 1;
      parent.send('L');
      if (!parent.expect('U')) return 2;
      dos_host_services().wait_ms(static_cast<std::uint32_t>(child_number(args.at(2))));
      if (!each(F_UNLCK)) return 3;
      parent.send('R');
      return parent.expect('Q') ? 0 : 4;
    }};

// An exclusive lock inside the block of marks is another host's open: at its test of a mark it
// opposes, or keeping a pair of bytes it both holds and opposes.  One that keeps an own mark
// of ours out is refused at that look, and the open looks again; once the lock goes it opens
// with every mark of its own held (a reader must not open without its read mark, which would
// let a later deny-read open in beside it).  A lone test lock on a mark the open only looks at
// is an open that does not conflict with this one (any that did would meet the open's own
// marks), so it is passed over: a node stopped in the middle of its test keeps out no open
// that would open beside it.
TEST_F(Sharing, ExclusiveLocksInsideTheMarksRefuseOnlyTheOpensTheyConflictWith) {
  constexpr unsigned kReads = 1u << kDosMarkReads;
  constexpr unsigned kWrites = 1u << kDosMarkWrites;
  constexpr unsigned kDeniesWrite = 1u << kDosMarkDeniesWrite;
  constexpr unsigned kDeniesRead = 1u << kDosMarkDeniesRead;
  const struct Case {
    const char* name;
    unsigned locked;
    OpenKind open;
    bool meets_it;
    OpenKind then_refused;  // once it has opened
  } cases[] = {
      {"a reader setting its read mark", kReads, {"rb", kDosDenyNone}, true, {"rb", kDosDenyRead}},
      {"a writer setting its write mark",
       kWrites,
       {"wb", kDosDenyNone},
       true,
       {"rb", kDosDenyWrite}},
      {"a reader beside a reader that denies reading (a kept pair)",
       kReads | kDeniesRead,
       {"rb", kDosDenyNone},
       true,
       {"wb", kDosDenyRead}},
      {"two merged test locks",
       kReads | kWrites,
       {"r+b", kDosDenyNone},
       true,
       {"rb", kDosDenyWrite}},
      {"a reader beside another reader at its test of the deny-read mark",
       kDeniesRead,
       {"rb", kDosDenyNone},
       false,
       {"wb", kDosDenyRead}},
      {"a writer beside a writer at its tests",
       kDeniesWrite | kDeniesRead,
       {"r+b", kDosDenyNone},
       false,
       {"rb", kDosDenyWrite}},
      {"a test lock on marks the open does not touch",
       kDeniesWrite,
       {"rb", kDosDenyNone},
       false,
       {"rb", kDosDenyRead}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child tester(kMarkTester, {file_, child_arg(c.locked), child_arg(30)});
    ASSERT_TRUE(tester.started());
    ASSERT_EQ(tester.peer().receive(), 'L');
    EXPECT_EQ(open_error(c.open),
              c.meets_it ? DosOpenError::sharing_violation : DosOpenError::none);
    tester.peer().send('U');
    const auto start = std::chrono::steady_clock::now();
    Stream opened{dos_stream_open(path_.c_str(), c.open.mode, c.open.share, 1000, nullptr),
                  dos_stream_close};
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(opened);
    if (c.meets_it) {
      EXPECT_GE(waited, std::chrono::milliseconds(25));
    }
    EXPECT_LT(waited, std::chrono::milliseconds(500));
    EXPECT_EQ(tester.peer().receive(), 'R');
    EXPECT_EQ(open_error(c.then_refused), DosOpenError::sharing_violation)
        << describe(c.then_refused) << " opened beside " << describe(c.open);
    tester.peer().send('Q');
    EXPECT_EQ(tester.join(), 0);
  }
}
#endif  // _WIN32

// DOS keeps a handle's regions apart: a handle cannot lock bytes it already holds, and an unlock
// must name exactly a region it locked.  Both are refusals that change nothing, never a merge
// of two regions or a part of one freed.
TEST_F(Sharing, AHandleLocksAndUnlocksOnlyWholeRegionsOfItsOwn) {
  Stream mine = open_once({"r+b", kDosDenyNone});
  Stream other = open_once({"r+b", kDosDenyNone});
  ASSERT_TRUE(mine && other);
  ASSERT_EQ(host_.lock(handle(mine), 100, 50, 0), DosLockResult::granted);
  struct Lock {
    std::uint32_t offset, length;
    DosLockResult result;
  } locks[] = {
      {100, 50, DosLockResult::invalid},
      {120, 10, DosLockResult::invalid},
      {90, 20, DosLockResult::invalid},
      {149, 1, DosLockResult::invalid},
      {0, 1000, DosLockResult::invalid},
      {150, 10, DosLockResult::granted},
      {50, 50, DosLockResult::granted},
      {0xFFFFFFF0u, 0x20, DosLockResult::invalid},
      {0xFFFFFFF0u, 0x10, DosLockResult::granted},
  };
  for (const Lock& l : locks) {
    SCOPED_TRACE(testing::Message() << "lock [" << l.offset << ", +" << l.length << ")");
    EXPECT_EQ(host_.lock(handle(mine), l.offset, l.length, 0), l.result);
  }
  const Lock unlocks[] = {
      {100, 20, DosLockResult::invalid}, {120, 30, DosLockResult::invalid},
      {50, 100, DosLockResult::invalid}, {100, 60, DosLockResult::invalid},
      {500, 10, DosLockResult::invalid}, {150, 10, DosLockResult::granted},
      {150, 10, DosLockResult::invalid},
  };
  for (const Lock& u : unlocks) {
    SCOPED_TRACE(testing::Message() << "unlock [" << u.offset << ", +" << u.length << ")");
    EXPECT_EQ(host_.unlock(handle(mine), u.offset, u.length), u.result);
  }
  // The refused unlocks freed nothing: every byte of [100, 150) is still held.
  for (const std::uint32_t offset : {100u, 119u, 120u, 149u}) {
    EXPECT_EQ(host_.lock(handle(other), offset, 1, 0), DosLockResult::conflict) << offset;
  }
  EXPECT_EQ(host_.lock(handle(other), 150, 10, 0), DosLockResult::granted);
  EXPECT_EQ(host_.unlock(handle(mine), 100, 50), DosLockResult::granted);
  EXPECT_EQ(host_.lock(handle(other), 100, 50, 0), DosLockResult::granted);

  // A closed handle's regions are forgotten with it, even when the descriptor comes back.
  const DosHandle old_handle = handle(mine);
  ASSERT_EQ(host_.lock(handle(mine), 2000, 10, 0), DosLockResult::granted);
  mine.reset();
  Stream again = open_once({"r+b", kDosDenyNone});
  ASSERT_TRUE(again);
  ASSERT_EQ(handle(again), old_handle);
  EXPECT_EQ(host_.lock(handle(again), 2000, 10, 0), DosLockResult::granted);
  EXPECT_EQ(host_.unlock(handle(again), 50, 50), DosLockResult::invalid);
}

// A run of regions is taken whole or not at all, and each of its regions is then one of the
// handle's own: unlocked alone, or with a run that names exactly regions still held.
TEST_F(Sharing, ARunOfRegionsIsTakenWholeAndEachIsItsOwn) {
  Stream mine = open_once({"r+b", kDosDenyNone});
  Stream other = open_once({"r+b", kDosDenyNone});
  ASSERT_TRUE(mine && other);
  const auto lock_other = [&](std::uint32_t offset) {
    const DosLockResult result = host_.lock(handle(other), offset, 1, 0);
    if (result == DosLockResult::granted) host_.unlock(handle(other), offset, 1);
    return result;
  };
  ASSERT_EQ(host_.lock(handle(other), 150, 10, 0), DosLockResult::granted);
  EXPECT_EQ(host_.lock_blocks(handle(mine), 100, 110, 25, 0), DosLockResult::conflict);
  EXPECT_EQ(lock_other(100), DosLockResult::granted) << "part of a refused run was taken";
  ASSERT_EQ(host_.unlock(handle(other), 150, 10), DosLockResult::granted);

  // [100, 125) [125, 150) [150, 175) [175, 200) [200, 210)
  ASSERT_EQ(host_.lock_blocks(handle(mine), 100, 110, 25, 0), DosLockResult::granted);
  EXPECT_EQ(lock_other(209), DosLockResult::conflict);
  EXPECT_EQ(lock_other(210), DosLockResult::granted);
  EXPECT_EQ(host_.lock(handle(mine), 205, 10, 0), DosLockResult::invalid);
  EXPECT_EQ(host_.unlock(handle(mine), 125, 25), DosLockResult::granted);
  EXPECT_EQ(lock_other(130), DosLockResult::granted);
  EXPECT_EQ(host_.unlock(handle(mine), 100, 50), DosLockResult::invalid);
  EXPECT_EQ(host_.unlock_blocks(handle(mine), 100, 110, 25), DosLockResult::invalid);
  for (const std::uint32_t offset : {100u, 150u, 209u}) {
    EXPECT_EQ(lock_other(offset), DosLockResult::conflict) << "a refused unlock freed " << offset;
  }
  EXPECT_EQ(host_.unlock_blocks(handle(mine), 150, 60, 25), DosLockResult::granted);
  EXPECT_EQ(lock_other(150), DosLockResult::granted);
  EXPECT_EQ(lock_other(209), DosLockResult::granted);
  EXPECT_EQ(lock_other(100), DosLockResult::conflict);
  EXPECT_EQ(host_.lock_blocks(handle(mine), 300, 10, 0, 0), DosLockResult::invalid);
  EXPECT_EQ(host_.lock_blocks(handle(mine), 300, kDosMostRunRegions + 1, 1, 0),
            DosLockResult::invalid);
  ASSERT_EQ(host_.lock_blocks(handle(mine), 300, kDosMostRunRegions, 1, 0), DosLockResult::granted);
  // A run past the end of DOS's offsets must not wrap round to the file's first bytes.
  ASSERT_EQ(host_.lock(handle(mine), 0, 0x40, 0), DosLockResult::granted);
  ASSERT_EQ(host_.lock(handle(mine), 0xFFFFFFC0u, 0x40, 0), DosLockResult::granted);
  EXPECT_EQ(host_.unlock_blocks(handle(mine), 0xFFFFFFC0u, 0x80, 0x40), DosLockResult::invalid);
  EXPECT_EQ(host_.unlock(handle(mine), 0, 0x40), DosLockResult::granted);
  EXPECT_EQ(host_.unlock(handle(mine), 0xFFFFFFC0u, 0x40), DosLockResult::granted);
  EXPECT_EQ(host_.unlock_blocks(handle(mine), 300, kDosMostRunRegions, 1), DosLockResult::granted);
}

// The layer's own rule, through sh_lock_region: a lock of bytes the handle holds cannot clear by
// waiting, so it fails at the first request.
TEST_F(Sharing, LockOfBytesTheHandleHoldsFailsAtOnce) {
  Stream stream = open_once({"r+b", kDosDenyNone});
  ASSERT_TRUE(stream);
  ASSERT_TRUE(sh_lock_region(handle(stream), 0, 256));
  int requests = 0;
  static int* counter = nullptr;
  counter = &requests;
  DosServices counting = dos_host_services();
  counting.lock = [](DosHandle h, std::uint32_t o, std::uint32_t l, std::uint32_t w) {
    ++*counter;
    return dos_host_services().lock(h, o, l, w);
  };
  const DosServices* previous = dos_install(&counting);
  EXPECT_FALSE(sh_lock_region(handle(stream), 128, 16));
  dos_install(previous);
  EXPECT_EQ(requests, 1);
}

// Counts the table's lock and open requests and passes them to the host with the window it is
// given, or with `window_override` when that is set: the budget of 60 attempts shortened
// without sleeping through 60 s.
struct CountingHost {
  static inline int locks = 0;
  static inline int opens = 0;
  static inline std::optional<std::uint32_t> window_override;

  CountingHost() {
    locks = opens = 0;
    window_override.reset();
    table_ = dos_host_services();
    table_.lock = [](DosHandle h, std::uint32_t o, std::uint32_t l, std::uint32_t w) {
      ++locks;
      return dos_host_services().lock(h, o, l, window_override.value_or(w));
    };
    table_.open = [](const char* p, DosAccess a, DosCreate c, std::uint16_t s, std::uint32_t w,
                     DosHandle* h) {
      ++opens;
      return dos_host_services().open(p, a, c, s, window_override.value_or(w), h);
    };
    previous_ = dos_install(&table_);
  }
  ~CountingHost() { dos_install(previous_); }
  CountingHost(const CountingHost&) = delete;
  CountingHost& operator=(const CountingHost&) = delete;

  DosServices table_;
  const DosServices* previous_;
};

// Holds a record of args[0] (args[1] "lock") or the file deny write, says 'H', and on 'W'
// holds on while `hold_on` runs, then lets go.
template <typename HoldOn>
int hold_record_or_file(Peer& parent, const ChildArgs& args, HoldOn hold_on) {
  const bool lock = args.at(1) == "lock";
  Stream stream{dos_stream_open(args.at(0).c_str(), lock ? "r+b" : "rb",
                                lock ? kDosDenyNone : kDosDenyWrite, 0, nullptr),
                dos_stream_close};
  const DosServices& host = dos_host_services();
  if (!stream ||
      (lock && host.lock(dos_stream_handle(stream.get()), 256, 128, 0) != DosLockResult::granted)) {
    return 1;
  }
  parent.send('H');
  if (!parent.expect('W')) return 2;
  hold_on();
  if (lock) host.unlock(dos_stream_handle(stream.get()), 256, 128);
  stream.reset();
  return 0;
}

// The same, letting go 30 ms after 'W'.
const ChildRole kLetsGo{"Sharing.lets_go", [](Peer& parent, const ChildArgs& args) {
                          return hold_record_or_file(parent, args, [] {
                            // the parent is inside its first window by now
                            dos_host_services().wait_ms(30);
                          });
                        }};

// Another node holds a record (or the file, deny write) and lets go while we wait: we get it
// within the first window, not at the next one-second tick.
TEST_F(Sharing, WaitEndsWhenAnotherNodeLetsGo) {
  for (const bool lock : {true, false}) {
    SCOPED_TRACE(lock ? "record lock" : "deny-write open");
    Child holder(kLetsGo, {path_, lock ? "lock" : "open"});
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(holder.peer().receive(), 'H');
    Stream mine = open_once({"rb", kDosDenyNone});
    ASSERT_TRUE(mine);
    CountingHost counting;
    holder.peer().send('W');
    if (lock) {
      EXPECT_TRUE(sh_lock_region(handle(mine), 300, 1));
      EXPECT_EQ(CountingHost::locks, 1);
      sh_unlock_region(handle(mine), 300, 1);
    } else {
      Stream writer{sh_open(path_.c_str(), "r+b", kShareDenyNone), dos_stream_close};
      EXPECT_TRUE(writer);
      EXPECT_EQ(CountingHost::opens, 1);
    }
    EXPECT_EQ(holder.join(), 0);
  }
}

// The same, holding on for args[2] ms after 'W', or less once the parent says it has its
// answer.
const ChildRole kHoldsAWhile{"Sharing.holds_a_while", [](Peer& parent, const ChildArgs& args) {
                               return hold_record_or_file(parent, args, [&] {
                                 parent.receive(static_cast<int>(child_number(args.at(2))));
                               });
                             }};
// The host waits out the whole of one window before it reports a conflict: a single request
// with a window of 1,000 ms that meets a holder letting go at about 300 ms is granted within it,
// and one that meets a holder of 1.5 s reports the conflict after the full second (and returns,
// since the window is never overrun).  A region lock and a deny-write open alike.
TEST_F(Sharing, OneRequestWaitsTheWholeOfItsWindow) {
  using std::chrono::milliseconds;
  struct Case {
    bool lock;
    int hold_ms;
    bool granted;
  } cases[] = {{true, 300, true}, {true, 1500, false}, {false, 300, true}, {false, 1500, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.lock ? "record lock" : "deny-write open") << " held " << c.hold_ms << " ms");
    Child holder(kHoldsAWhile, {path_, c.lock ? "lock" : "open", child_arg(c.hold_ms)});
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(holder.peer().receive(), 'H');
    Stream mine = open_once({"rb", kDosDenyNone});
    ASSERT_TRUE(mine);
    DosHandle writer = kDosNoHandle;
    const auto request = [&](std::uint32_t window_ms) {
      if (c.lock) return host_.lock(handle(mine), 300, 1, window_ms) == DosLockResult::granted;
      return host_.open(path_.c_str(), DosAccess::read_write, DosCreate::open_existing,
                        kDosDenyNone, window_ms, &writer) == DosOpenError::none;
    };
    ASSERT_FALSE(request(0)) << "the holder holds nothing";
    holder.peer().send('W');
    const auto start = std::chrono::steady_clock::now();
    const bool granted = request(1000);
    const auto waited = std::chrono::steady_clock::now() - start;
    holder.peer().send('Q');
    EXPECT_EQ(holder.join(), 0);
    if (granted && c.lock) host_.unlock(handle(mine), 300, 1);
    if (granted && !c.lock) host_.close(writer);
    EXPECT_EQ(granted, c.granted);
    if (c.granted) {
      EXPECT_GE(waited, milliseconds(250));
      EXPECT_LT(waited, milliseconds(1000));
    } else {
      EXPECT_GE(waited, milliseconds(1000));
      EXPECT_LT(waited, milliseconds(2000));
    }
  }
}

// A node that never lets go: the budget runs out after its 60 attempts, each one a conflict
// that waited its whole window, and then the lock or open fails as it always has.
const ChildRole kNeverLetsGo{
    "Sharing.never_lets_go", [](Peer& parent, const ChildArgs& args) {
      Stream stream{dos_stream_open(args.at(0).c_str(), "r+b", kDosDenyWrite, 0, nullptr),
                    dos_stream_close};
      if (!stream || dos_host_services().lock(dos_stream_handle(stream.get()), 0, 64, 0) !=
                         DosLockResult::granted) {
        return 1;
      }
      parent.send('H');
      return parent.expect('Q') ? 0 : 2;
    }};

TEST_F(Sharing, NodeThatNeverLetsGoExhaustsTheBudget) {
  Child holder(kNeverLetsGo, {path_});
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(holder.peer().receive(), 'H');
  Stream mine = open_once({"rb", kDosDenyNone});
  ASSERT_TRUE(mine);
  {
    CountingHost counting;
    CountingHost::window_override = 2;
    EXPECT_FALSE(sh_lock_region(handle(mine), 10, 10));
    EXPECT_EQ(CountingHost::locks, kShareAttempts);
    DosOpenError why = DosOpenError::none;
    EXPECT_EQ(sh_open(path_.c_str(), "r+b", kShareDenyNone, &why), nullptr);
    EXPECT_EQ(why, DosOpenError::sharing_violation);
    EXPECT_EQ(CountingHost::opens, kShareAttempts);
  }
  holder.peer().send('Q');
  EXPECT_EQ(holder.join(), 0);
}

}  // namespace
