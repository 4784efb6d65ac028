// The buffered text reader: CR LF folding and Ctrl-Z wherever the loads fall, the line read
// against the character read, the slot table, loads that fail or come back short, and a load
// that waits for another node's lock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bbsdata/bbsdata.h"
#include "share/share.h"
#include "tests/child_node.h"
#include "tests/dos_double.h"
#include "tests/test_support.h"

namespace {

constexpr int kCr = 13;
constexpr int kLf = 10;

class Reader : public ::testing::Test {
 protected:
  void SetUp() override { share_active = 1; }
  void TearDown() override {
    sh_reader_close_all();
    sh_reader_set_load_size(kReaderLoadSize);
    share_active = 0;
  }

  TextReader* open(const std::string& contents) {
    write_file(file_, {contents.begin(), contents.end()});
    return sh_reader_open(path_.c_str());
  }

  static std::vector<int> drain(TextReader* reader) {
    std::vector<int> got;
    for (int ch; (ch = sh_reader_getc(reader)) != -1;) got.push_back(ch);
    return got;
  }

  ScopedEnv no_drive_c_{"TARNWICK_DRIVE_C", nullptr};
  TempDir dir_;
  const std::string file_ = dir_ / "BULLETIN.TXT";
  const std::string path_ = dos_path_of(file_);
  ScriptedDos dos_;
};

struct Folding {
  std::string file;
  std::vector<int> delivered;
};

const Folding kFoldings[] = {
    {"\r\n", {kLf}},
    {"\r\r\n", {kLf}},
    {"\r\r\r\n", {kLf}},
    {"\n", {kLf}},
    {"\rx", {kCr, 'x'}},
    {"\r\rx", {kCr, kCr, 'x'}},
    {"\r", {kCr}},
    {"\r\r", {kCr, kCr}},
    {"\r\x1A", {kCr}},
    {"AB\r\nC", {'A', 'B', kLf, 'C'}},
    {"AB\x1A"
     "CD",
     {'A', 'B'}},
    {"\x1A\r\n", {}},
    {"\r\r\x1A\r\n", {kCr, kCr}},
    {"x\r\r\ry\r\n", {'x', kCr, kCr, kCr, 'y', kLf}},
    {"\r\n\r\n\r", {kLf, kLf, kCr}},
    {"\r\r\r\r\r\rz\r\r\r\r\n", {kCr, kCr, kCr, kCr, kCr, kCr, 'z', kLf}},
    {"\n\r\n\r\r", {kLf, kLf, kCr, kCr}},
    {"line one\r\nline two\r\r\nend", {}},  // filled in below: plain text around the rules
    {std::string{"a\0\r\nb", 5}, {'a', 0, kLf, 'b'}},
};

std::vector<int> expected_of(const Folding& f) {
  if (!f.delivered.empty() || f.file.find("line one") == std::string::npos) return f.delivered;
  std::vector<int> out;
  for (const char c : std::string{"line one\nline two\nend"}) out.push_back(c);
  return out;
}

// Every load size from 1 byte to the whole file (and the default) puts the load boundaries at
// every place in these files; the outcome must never depend on them.
TEST_F(Reader, FoldsCrLfAndEndsAtCtrlZWhereverTheLoadsFall) {
  for (const Folding& f : kFoldings) {
    const std::vector<int> expected = expected_of(f);
    for (std::size_t load = 1; load <= f.file.size() + 1; ++load) {
      SCOPED_TRACE(testing::Message() << testing::PrintToString(f.file) << " in loads of " << load);
      sh_reader_set_load_size(static_cast<std::int16_t>(load));
      TextReader* reader = open(f.file);
      ASSERT_NE(reader, nullptr);
      EXPECT_EQ(drain(reader), expected);
      EXPECT_EQ(sh_reader_getc(reader), -1);  // and at the end for good
      EXPECT_EQ(sh_reader_getc(reader), -1);
      sh_reader_close(reader);
    }
  }
}

// The line read copies runs and leaves the rules to the character read: in pieces of every
// size it must deliver exactly what the character read delivers, each piece ending after its
// LF or at its room, and then null.
TEST_F(Reader, LineReadDeliversWhatTheCharacterReadDelivers) {
  for (const Folding& f : kFoldings) {
    if (f.file.find('\0') != std::string::npos) continue;  // a stored NUL hides the rest
    std::string expected;
    for (const int ch : expected_of(f)) expected += static_cast<char>(ch);
    for (std::size_t load = 1; load <= f.file.size() + 1; ++load) {
      for (std::int16_t size = 2; size <= static_cast<std::int16_t>(f.file.size()) + 2; ++size) {
        SCOPED_TRACE(testing::Message() << testing::PrintToString(f.file) << " in loads of " << load
                                        << ", size " << size);
        sh_reader_set_load_size(static_cast<std::int16_t>(load));
        TextReader* reader = open(f.file);
        ASSERT_NE(reader, nullptr);
        std::string joined;
        std::vector<char> buffer(static_cast<std::size_t>(size), '#');
        while (const char* piece = sh_reader_gets(buffer.data(), size, reader)) {
          const std::string text{piece};
          ASSERT_FALSE(text.empty());
          ASSERT_LE(text.size(), static_cast<std::size_t>(size - 1));
          const std::size_t lf = text.find('\n');
          EXPECT_TRUE(lf == std::string::npos || lf == text.size() - 1);
          joined += text;
          ASSERT_LE(joined.size(), expected.size());
        }
        EXPECT_EQ(joined, expected);
        sh_reader_close(reader);
      }
    }
  }
}

TEST_F(Reader, LineReadInPiecesAndWithoutRoom) {
  TextReader* reader = open("abcdefg\nhi");
  ASSERT_NE(reader, nullptr);
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(sh_reader_gets(buffer, 0, reader), nullptr);
  EXPECT_EQ(sh_reader_gets(buffer, -5, reader), nullptr);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(sh_reader_gets(buffer, 1, reader), buffer);  // room for an empty string only
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(dos_.count(DosCall::kLock), 0) << "a read without room loaded something";
  EXPECT_STREQ(sh_reader_gets(buffer, 5, reader), "abcd");
  EXPECT_STREQ(sh_reader_gets(buffer, 5, reader), "efg\n");
  EXPECT_STREQ(sh_reader_gets(buffer, 5, reader), "hi");
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(sh_reader_gets(buffer, 5, reader), nullptr);
  EXPECT_EQ(buffer[0], '#') << "null must leave the buffer untouched";
}

TEST_F(Reader, EmptyFileEndsAtOnceWithoutARead) {
  TextReader* reader = open("");
  ASSERT_NE(reader, nullptr);
  dos_.calls.clear();
  EXPECT_EQ(sh_reader_getc(reader), -1);
  char buffer[4] = {'#'};
  EXPECT_EQ(sh_reader_gets(buffer, sizeof buffer, reader), nullptr);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_TRUE(dos_.calls.empty());
}

// 30,721 bytes come in two loads, each one locked block read of exactly its bytes; a CR LF
// split between the two is one LF.
TEST_F(Reader, LoadsAreLockedBlocksOfAtMost30720Bytes) {
  std::string contents(30721, 'q');
  contents[30719] = '\r';
  contents[30720] = '\n';
  TextReader* reader = open(contents);
  ASSERT_NE(reader, nullptr);
  dos_.calls.clear();
  const std::vector<int> got = drain(reader);
  ASSERT_EQ(got.size(), 30720u);
  EXPECT_EQ(got[30718], 'q');
  EXPECT_EQ(got.back(), kLf);
  const std::vector<DosCall> locks = dos_.of_kind(DosCall::kLock);
  const std::vector<DosCall> unlocks = dos_.of_kind(DosCall::kUnlock);
  ASSERT_EQ(locks.size(), 2u);
  ASSERT_EQ(unlocks.size(), 2u);
  EXPECT_EQ(locks[0].offset, 0u);
  EXPECT_EQ(locks[0].length, 30720u);
  EXPECT_EQ(locks[1].offset, 30720u);
  EXPECT_EQ(locks[1].length, 1u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(unlocks[i].offset, locks[i].offset);
    EXPECT_EQ(unlocks[i].length, locks[i].length);
  }
}

// A load whose lock is refused sixty times reads as the end, but only for that call: nothing
// is lost, and the next call loads the same bytes.
TEST_F(Reader, RefusedLoadIsTriedAgainByTheNextCall) {
  sh_reader_set_load_size(3);
  char buffer[20];
  {
    TextReader* reader = open("abcdef\n");
    ASSERT_NE(reader, nullptr);
    dos_.refuse_locks = kShareAttempts;
    EXPECT_EQ(sh_reader_getc(reader), -1);
    EXPECT_EQ(dos_.count(DosCall::kUnlock), 0);
    EXPECT_EQ(sh_reader_getc(reader), 'a');
    EXPECT_EQ(sh_reader_getc(reader), 'b');
    EXPECT_EQ(sh_reader_getc(reader), 'c');
    // In the middle of a line, the refusal ends the piece; the rest follows.
    dos_.refuse_locks = kShareAttempts;
    EXPECT_EQ(sh_reader_gets(buffer, sizeof buffer, reader), nullptr);
    EXPECT_STREQ(sh_reader_gets(buffer, sizeof buffer, reader), "def\n");
    sh_reader_close(reader);
  }
  {
    // The look past a CR meets a refused load: the CR is a CR, and the LF comes next.
    TextReader* reader = open("ab\r\ncd");
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(sh_reader_getc(reader), 'a');
    EXPECT_EQ(sh_reader_getc(reader), 'b');
    dos_.refuse_locks = kShareAttempts;
    EXPECT_EQ(sh_reader_getc(reader), kCr);
    EXPECT_EQ(drain(reader), (std::vector<int>{kLf, 'c', 'd'}));
  }
  {
    // A read error is not the end either: the load is made again from where it began.
    TextReader* reader = open("abcdef\n");
    ASSERT_NE(reader, nullptr);
    dos_.fail_at = dos_.requests + 2;  // the lock passes, the read fails half way
    EXPECT_EQ(sh_reader_getc(reader), -1);
    EXPECT_EQ(drain(reader), (std::vector<int>{'a', 'b', 'c', 'd', 'e', 'f', kLf}));
    sh_reader_close(reader);
  }
  {
    TextReader* reader = open("abcdef\n");
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(sh_reader_getc(reader), 'a');
    dos_.refuse_locks = kShareAttempts;
    EXPECT_STREQ(sh_reader_gets(buffer, sizeof buffer, reader), "bc");
    EXPECT_STREQ(sh_reader_gets(buffer, sizeof buffer, reader), "def\n");
  }
}

// A file cut shorter than it was at the open ends the reader at the first load that comes
// back short, for good: what is there now need not be what was there, even if it grows again.
TEST_F(Reader, FileThatShrinksEndsAtTheFirstShortLoad) {
  for (const off_t cut : {0, 12, 25}) {
    SCOPED_TRACE(testing::Message() << "cut to " << cut);
    sh_reader_set_load_size(10);
    std::string contents;
    for (int i = 0; i < 100; ++i) contents += static_cast<char>('A' + i % 26);
    TextReader* reader = open(contents);
    ASSERT_NE(reader, nullptr);
    for (std::size_t i = 0; i < 15; ++i) ASSERT_EQ(sh_reader_getc(reader), contents[i]);
    ASSERT_EQ(truncate(file_.c_str(), cut), 0);
    // The bytes already loaded were read under their lock and are still delivered.
    for (std::size_t i = 15; i < 20; ++i) EXPECT_EQ(sh_reader_getc(reader), contents[i]);
    EXPECT_EQ(sh_reader_getc(reader), -1);
    write_file(file_, {contents.begin(), contents.end()});
    dos_.calls.clear();
    char buffer[8] = {'#'};
    EXPECT_EQ(sh_reader_getc(reader), -1);
    EXPECT_EQ(sh_reader_gets(buffer, sizeof buffer, reader), nullptr);
    EXPECT_TRUE(dos_.calls.empty()) << "an ended reader loaded again";
    sh_reader_close(reader);
  }
  // The look past a CR that meets the shortened file delivers the CR, then the end.
  sh_reader_set_load_size(5);
  TextReader* reader = open("abc\r\r\nxy");
  ASSERT_NE(reader, nullptr);
  for (const int expected : {'a', 'b', 'c'}) EXPECT_EQ(sh_reader_getc(reader), expected);
  ASSERT_EQ(truncate(file_.c_str(), 5), 0);
  EXPECT_EQ(drain(reader), (std::vector<int>{kCr, kCr}));
}

// The slot is claimed last: a 21st open fails before it opens anything, and a failed open
// takes no slot.
TEST_F(Reader, TwentyReadersAtOnceAndNotOneMore) {
  write_file(file_, {'x'});
  std::vector<TextReader*> readers;
  for (int i = 0; i < kReaderSlots; ++i) {
    readers.push_back(sh_reader_open(path_.c_str()));
    ASSERT_NE(readers.back(), nullptr);
    EXPECT_EQ(sh_reader_slots[i].in_use, 1);
    EXPECT_EQ(sh_reader_slots[i].reader, readers.back());
  }
  const std::size_t streams = dos_stream_open_count();
  dos_.calls.clear();
  EXPECT_EQ(sh_reader_open(path_.c_str()), nullptr);
  EXPECT_EQ(dos_.count(DosCall::kOpen), 0);
  EXPECT_EQ(dos_stream_open_count(), streams);

  sh_reader_close(readers[7]);
  EXPECT_EQ(sh_reader_slots[7].in_use, 0);
  EXPECT_EQ(sh_reader_open((path_ + ".NOT").c_str()), nullptr);  // missing: no slot taken
  EXPECT_EQ(sh_reader_slots[7].in_use, 0);
  EXPECT_EQ(dos_stream_open_count(), streams - 1);
  TextReader* again = sh_reader_open(path_.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(sh_reader_slots[7].reader, again);
  EXPECT_EQ(sh_reader_getc(again), 'x');

  sh_reader_close_all();
  for (const ReaderSlot& slot : sh_reader_slots) EXPECT_EQ(slot.in_use, 0);
  EXPECT_EQ(dos_stream_open_count(), streams - std::size_t{kReaderSlots});
}

// The library's exit-time clean-up closes every stream; a reader's goes through the reader's
// own close, so that no slot is left holding a reader whose stream is gone.
TEST_F(Reader, ExitCleanUpFreesEveryReadersSlot) {
  ASSERT_NE(open("abc"), nullptr);
  ASSERT_NE(sh_reader_open(path_.c_str()), nullptr);
  bbs_cleanup();
  for (const ReaderSlot& slot : sh_reader_slots) EXPECT_EQ(slot.in_use, 0);
  EXPECT_EQ(dos_stream_open_count(), 0u);
}

// Another node holding [0, 2) of the file at args[0] until told, then 1.5 s more.
const ChildRole kFirstBytesHolder{
    "ReaderNodes.first_bytes_holder", [](Peer& parent, const ChildArgs& args) {
      const DosServices& host = dos_host_services();
      DosStream* stream = dos_stream_open(args.at(0).c_str(), "r+b", kShareDenyNone, 0, nullptr);
      if (stream == nullptr) return 1;
      if (host.lock(dos_stream_handle(stream), 0, 2, 0) != DosLockResult::granted) return 2;
      parent.send('L');
      if (!parent.expect('G')) return 3;
      host.wait_ms(1500);
      host.unlock(dos_stream_handle(stream), 0, 2);
      return parent.expect('Q') ? 0 : 4;
    }};

// No double here: another process holds a lock on the first bytes, and the reader's first
// load waits for it within its lock budget.
TEST(ReaderNodes, LoadWaitsForAnotherNodesLock) {
  ScopedEnv no_drive_c{"TARNWICK_DRIVE_C", nullptr};
  ScopedEnv share_on{"TARNWICK_SHARE", nullptr};
  TempDir dir;
  const std::string file = dir / "NEWS.TXT";
  const std::string path = dos_path_of(file);
  write_file(file, {'h', 'i', '\r', '\n'});
  share_active = 1;
  Child holder(kFirstBytesHolder, {path});
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(holder.peer().receive(), 'L');
  TextReader* reader = sh_reader_open(path.c_str());
  ASSERT_NE(reader, nullptr);
  holder.peer().send('G');
  const auto start = std::chrono::steady_clock::now();
  char buffer[8];
  EXPECT_STREQ(sh_reader_gets(buffer, sizeof buffer, reader), "hi\n");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  EXPECT_LT(waited, std::chrono::milliseconds(4500));
  holder.peer().send('Q');
  EXPECT_EQ(holder.join(), 0);
  sh_reader_close(reader);
  share_active = 0;
}

}  // namespace
