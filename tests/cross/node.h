// A node for the tests across hosts: the test binary of either host, started to play
// kCrossNodeRole, answering one command a line on its channel.  The Linux suite starts it as a
// Linux child and, under Wine, from the Windows build's test binary, and drives both kinds
// alike; what each command does is one call of the library on the node's own host.
//
//   set NAME VALUE|-                        -> ok            (an environment setting; - unsets)
//   open PATH r|w|rw SHARE WINDOW_MS        -> ok HANDLE LOOKS | error OPEN_ERROR LOOKS
//   close HANDLE                            -> ok
//   lock HANDLE OFFSET LENGTH WINDOW_MS [SIGNAL]  -> LOCK_RESULT LOOKS
//   unlock HANDLE OFFSET LENGTH [SIGNAL]    -> LOCK_RESULT
//   load MAIN_DIR                           -> ok            (bbs_load of that DOS directory)
//   bump FIRST_KEY SECOND_KEY CONFERENCE ROUNDS  -> ok | error ROUND
//   copy SOURCE DESTINATION                 -> ok MILLISECONDS   (bbs_copy_file)
//   board HOST_PATH                         -> ok            (maps the board)
//   foreign HOST_PATH read|write            -> ok LOCK | error  (another program's whole-file
//                                              lock, on a handle of its own)
//   unforeign LOCK                          -> ok
//   race SIDE PATH r|w|rw SHARE ROUNDS WINDOW_MS HOLD_MS JITTER_US  -> ok
//   quit                                    -> ok
//
// OPEN_ERROR and LOCK_RESULT are the numbers of DosOpenError and DosLockResult; LOOKS is how
// many times the host looked, as its trace reports.  A SIGNAL is a slot of the board, bumped
// right after the grant of a lock and right before an unlock: the test watches the board and
// times the hand-off from the one to the other.  In a race, SIDE 0 and SIDE 1 meet at the
// board's barrier before each round, open at once (each after a random delay of up to
// JITTER_US), and meet again once both have their answer; a node that gets the file holds it
// HOLD_MS (or, for -1, until that second meeting).
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr char kCrossNodeRole[] = "CrossHost.node";

inline constexpr int kCrossMostRounds = 4000;
inline constexpr int kCrossSignals = 8;

// The board: a small file that the nodes of both hosts map, shared memory between them.
struct CrossBoard {
  std::atomic<std::uint32_t> waiting;
  std::atomic<std::uint32_t> generation;
  std::atomic<std::uint32_t> signals[kCrossSignals];
  std::atomic<std::int32_t> holders;    // race opens granted and not yet let go
  std::atomic<std::uint32_t> overlaps;  // grants made while the other side held the file
  std::atomic<std::uint32_t> tickets;   // grants so far, in the order made
  std::uint8_t opened[2][kCrossMostRounds];
  std::uint16_t looks[2][kCrossMostRounds];
  std::uint32_t rank[2][kCrossMostRounds];  // the ticket of each grant
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// Both sides leave within a few microseconds of each other.
inline void cross_meet(CrossBoard& board, unsigned parties) {
  const std::uint32_t generation = board.generation.load();
  if (board.waiting.fetch_add(1) + 1 == parties) {
    board.waiting.store(0);
    board.generation.fetch_add(1);
    return;
  }
  while (board.generation.load() == generation) {
  }
}
