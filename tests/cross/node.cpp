// The node of the tests across hosts (see node.h): the same code on both hosts, each command one
// call of the library on the node's own host.
#include "tests/cross/node.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bbsdata/bbsdata.h"
#include "dos/dos.h"
#include "share/share.h"
#include "tests/child_node.h"
#include "tests/test_support.h"

namespace {

// The latest line traced by the library. Requests whose looks are reported clear it first, so that
// a count left by an earlier request is not read as theirs.
std::string last_trace;

// Passes the line on through the host's own table and not the installed one, whose trace is this
// function and would call itself.
void keep_trace(const char* line) {
  last_trace = line;
  dos_host_services().trace(line);
}

// How many times the host looked, from the trace of the request just made: "..., 3 looks" or
// "... after 3 looks"; a request granted at its first look may leave no trace of it.
int looks_traced() {
  // The search runs from the end, and the digits are then gathered backwards from the space. In
  // "after 12 looks" the match is at 8, digits stops at 6, and atoi reads 12.
  const std::size_t word = last_trace.rfind(" look");
  if (word == std::string::npos) return 1;
  std::size_t digits = word;
  while (digits > 0 && last_trace[digits - 1] >= '0' && last_trace[digits - 1] <= '9') --digits;
  return digits < word ? std::atoi(last_trace.c_str() + digits) : 1;
}

// For a text it does not know, *access is left unset, so callers must test the result before they
// use it.
bool parse_access(const std::string& text, DosAccess* access) {
  if (text == "r") *access = DosAccess::read;
  if (text == "w") *access = DosAccess::write;
  if (text == "rw") *access = DosAccess::read_write;
  return text == "r" || text == "w" || text == "rw";
}

// A line from the test, without its newline; false once the test has gone.
bool read_line(Peer& test, std::string* line) {
  line->clear();
  for (;;) {
    // Taking one byte at a time reads nothing past the newline, so nothing has to be kept for the
    // next call. An empty answer ends the reading even when part of a line has come.
    const std::string byte = test.receive_bytes(1, 600000);
    if (byte.empty()) return false;
    if (byte[0] == '\n') return true;
    *line += byte[0];
  }
}

void reply(Peer& test, const std::string& text) {
  const std::string line = text + "\n";
  test.send_bytes(line.data(), line.size());
}

// Null until the board command maps it. Without it bump does nothing and a race is refused.
CrossBoard* board = nullptr;

// A slot out of range is ignored, so a lock or unlock still gives its own result whatever signal
// was named.
void bump(int slot) {
  if (board != nullptr && slot >= 0 && slot < kCrossSignals) {
    board->signals[slot].fetch_add(1);
  }
}

// One side of the races: at each round the two sides meet, open at once, hold what they got
// as asked, and meet again.
void race(int side, const std::string& path, DosAccess access, std::uint16_t share, int rounds,
          std::uint32_t window_ms, int hold_ms, int jitter_us) {
  const DosServices& dos = dos_ops();
  // The state of a xorshift generator must not be zero, or it stays zero. The two sides start from
  // different seeds, so their delays differ, yet a race repeats the same delays when run again.
  std::uint32_t random = 2463534242u + static_cast<std::uint32_t>(side) * 7919u;
  for (int round = 0; round < rounds; ++round) {
    // This spins until the other side arrives, without a time limit, so both nodes must be given
    // the same number of rounds.
    cross_meet(*board, 2);
    // The two hosts' opens take different times to reach their marks: a random delay lets
    // every part of one meet every part of the other.
    random ^= random << 13;
    random ^= random >> 17;
    random ^= random << 5;
    // The bound is included: a jitter of 200 gives 0 to 200 microseconds. The loop below spins
    // because a sleep could overshoot by more than the whole delay.
    const auto start = std::chrono::steady_clock::now() +
                       std::chrono::microseconds(
                           jitter_us > 0 ? random % static_cast<std::uint32_t>(jitter_us + 1) : 0);
    while (std::chrono::steady_clock::now() < start) {
    }
    last_trace.clear();
    DosHandle handle = kDosNoHandle;
    const bool granted = dos.open(path.c_str(), access, DosCreate::open_existing, share, window_ms,
                                  &handle) == DosOpenError::none;
    const int looks = looks_traced();
    if (granted) {
      board->rank[side][round] = board->tickets.fetch_add(1) + 1;
      if (hold_ms >= 0) {
        // fetch_add returns the count before the addition, so anything but 0 means the other side
        // has been granted the file and has not yet finished its hold.
        if (board->holders.fetch_add(1) != 0) board->overlaps.fetch_add(1);
        dos.wait_ms(static_cast<std::uint32_t>(hold_ms));
        // The count goes down before the close. The other way round, the other side could be
        // granted the freed file while still counting this one as a holder, and report an overlap
        // that never was.
        board->holders.fetch_sub(1);
        dos.close(handle);
      }
    }
    board->opened[side][round] = granted ? 1 : 0;
    board->looks[side][round] = static_cast<std::uint16_t>(looks);
    cross_meet(*board, 2);
    // With a negative hold the file stays open through the second meeting, so the other side's
    // open has been decided before this handle goes.
    if (granted && hold_ms < 0) dos.close(handle);
  }
}

// Needs at least one word, which serve ensures. A missing argument makes words.at throw, and serve
// turns that into an error reply.
std::string answer(const std::vector<std::string>& words) {
  const std::string& command = words[0];
  const auto number = [&](std::size_t at) { return child_number(words.at(at)); };
  const auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(number(at)); };
  const DosServices& dos = dos_ops();
  if (command == "set") {
    set_env(words.at(1).c_str(), words.at(2) == "-" ? nullptr : words.at(2).c_str());
    return "ok";
  }
  if (command == "open") {
    DosAccess access;
    if (!parse_access(words.at(2), &access)) return "error bad access";
    last_trace.clear();
    DosHandle handle = kDosNoHandle;
    const DosOpenError error = dos.open(words.at(1).c_str(), access, DosCreate::open_existing,
                                        static_cast<std::uint16_t>(number(3)), u32(4), &handle);
    const std::string looks = std::to_string(looks_traced());
    if (error != DosOpenError::none) {
      return "error " + std::to_string(static_cast<int>(error)) + " " + looks;
    }
    return "ok " + std::to_string(handle) + " " + looks;
  }
  if (command == "close") {
    dos.close(static_cast<DosHandle>(number(1)));
    return "ok";
  }
  if (command == "lock") {
    last_trace.clear();
    const DosLockResult result =
        dos.lock(static_cast<DosHandle>(number(1)), u32(2), u32(3), u32(4));
    // The command itself is word 0, so "lock 3 0 1 500 2" has six words and its signal is at 5. A
    // refused lock signals nothing.
    if (result == DosLockResult::granted && words.size() > 5) bump(static_cast<int>(number(5)));
    return std::to_string(static_cast<int>(result)) + " " + std::to_string(looks_traced());
  }
  if (command == "unlock") {
    // The signal comes before the unlock because another node may be granted the region the moment
    // it is free; a later signal could put the start of the hand-off after its end.
    if (words.size() > 4) bump(static_cast<int>(number(4)));
    return std::to_string(
        static_cast<int>(dos.unlock(static_cast<DosHandle>(number(1)), u32(2), u32(3))));
  }
  if (command == "load") {
    std::snprintf(bbs_main_dir, sizeof bbs_main_dir, "%s", words.at(1).c_str());
    bbs_load();
    return "ok";
  }
  if (command == "bump") {
    for (long long round = 0; round < number(4); ++round) {
      if (bbs_bump_counters(u32(1), u32(2), static_cast<std::int16_t>(number(3))) < 0) {
        // Rounds count from 0, so the number reported is also how many succeeded: "error 3"
        // follows three good ones.
        return "error " + std::to_string(round);
      }
    }
    return "ok";
  }
  if (command == "copy") {
    const auto start = std::chrono::steady_clock::now();
    bbs_copy_file(words.at(1).c_str(), words.at(2).c_str());
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return "ok " + std::to_string(spent.count());
  }
  if (command == "foreign") {
    const int lock = hold_whole_file_lock(words.at(1), words.at(2) == "write");
    return lock >= 0 ? "ok " + std::to_string(lock) : "error cannot lock " + words.at(1);
  }
  if (command == "unforeign") {
    release_whole_file_lock(static_cast<int>(number(1)));
    return "ok";
  }
  if (command == "board") {
    board = static_cast<CrossBoard*>(map_shared_file(words.at(1), sizeof(CrossBoard)));
    return board != nullptr ? "ok" : "error cannot map the board " + words.at(1);
  }
  if (command == "race") {
    DosAccess access;
    const int rounds = static_cast<int>(number(5));
    // The board's arrays have kCrossMostRounds entries for each side, and race indexes them by
    // round without a check of its own.
    if (board == nullptr || !parse_access(words.at(3), &access) || rounds > kCrossMostRounds) {
      return "error bad race";
    }
    race(static_cast<int>(number(1)), words.at(2), access, static_cast<std::uint16_t>(number(4)),
         rounds, u32(6), static_cast<int>(number(7)), static_cast<int>(number(8)));
    return "ok";
  }
  return "error unknown command " + command;
}

int serve(Peer& test, const ChildArgs&) {
  share_active = 1;
  // A copy of the host's table with the trace alone replaced. It is a local of serve, so it lives
  // as long as commands are being answered.
  DosServices traced = dos_host_services();
  traced.trace = keep_trace;
  dos_install(&traced);
  reply(test, "ok ready");
  std::string line;
  while (read_line(test, &line)) {
    std::istringstream split(line);
    std::vector<std::string> words;
    for (std::string word; split >> word;) words.push_back(word);
    if (words.empty()) continue;
    if (words[0] == "quit") {
      reply(test, "ok");
      return 0;
    }
    // A command that throws still gets its one line of reply, so the test does not wait in vain
    // and the node goes on to the next command.
    try {
      reply(test, answer(words));
    } catch (const std::exception& error) {
      reply(test, std::string("error ") + error.what());
    }
  }
  // The channel ended without a quit, which the exit value tells apart from the 0 of an orderly
  // end.
  return 1;
}

const ChildRole kNode{kCrossNodeRole, serve};

}  // namespace
