// The locked stream operations against the scripted double: the whole-file region [0, L)
// around each transfer, L taken once, refusals that leave the stream as it was, and what each
// operation moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "share/share.h"
#include "tests/dos_double.h"
#include "tests/test_support.h"

namespace {

using Stream = std::unique_ptr<DosStream, decltype(&dos_stream_close)>;

std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return {text.begin(), text.end()};
}

std::int64_t length_of(const std::string& host_path) {
  std::error_code unknown;
  const std::uintmax_t length = std::filesystem::file_size(host_path, unknown);
  return unknown ? -1 : static_cast<std::int64_t>(length);
}

class StreamOps : public ::testing::Test {
 protected:
  void SetUp() override { share_active = 1; }
  void TearDown() override { share_active = 0; }

  Stream open(const std::vector<std::uint8_t>& contents, const char* mode = "r+b") {
    write_file(file_, contents);
    DosOpenError why = DosOpenError::other;
    Stream stream{sh_open(dos_path_of(file_).c_str(), mode, kShareDenyNone, &why),
                  dos_stream_close};
    if (!stream) throw std::runtime_error(std::string{"open: "} + dos_open_error_text(why));
    dos_.clear();
    return stream;
  }

  // Exactly one length request, then one granted lock of [0, length) on the stream's handle,
  // the transfers, and one unlock of the same region: nothing before, between or after.
  void expect_whole_file_frame(const Stream& stream, std::uint32_t length) {
    const DosHandle handle = dos_stream_handle(stream.get());
    ASSERT_GE(dos_.calls.size(), 4u) << dos_.kinds();
    const DosCall& query = dos_.calls.front();
    const DosCall& lock = dos_.calls[1];
    const DosCall& unlock = dos_.calls.back();
    EXPECT_EQ(query.kind, DosCall::kLength);
    EXPECT_EQ(lock.kind, DosCall::kLock);
    EXPECT_TRUE(lock.granted);
    EXPECT_EQ(unlock.kind, DosCall::kUnlock);
    for (const DosCall* region : {&lock, &unlock}) {
      EXPECT_EQ(region->handle, handle);
      EXPECT_EQ(region->offset, 0u);
      EXPECT_EQ(region->length, length);
    }
    for (std::size_t i = 2; i + 1 < dos_.calls.size(); ++i) {
      const DosCall::Kind kind = dos_.calls[i].kind;
      EXPECT_TRUE(kind == DosCall::kRead || kind == DosCall::kWrite) << dos_.kinds();
    }
  }

  ScopedEnv no_drive_c_{"TARNWICK_DRIVE_C", nullptr};
  TempDir dir_;
  const std::string file_ = dir_ / "TEXT.DAT";
  ScriptedDos dos_;
};

// One run of an operation: what it returned, flattened to text for the tables below.
struct Operation {
  const char* name;
  std::function<std::string(DosStream*)> run;
};

char line[64];
char text[64];

const Operation kOperations[] = {
    {"sh_getc", [](DosStream* s) { return std::to_string(sh_getc(s)); }},
    {"sh_putc", [](DosStream* s) { return std::to_string(sh_putc('Q', s)); }},
    {"sh_gets",
     [](DosStream* s) {
       std::memset(line, '#', sizeof line);
       const char* got = sh_gets(line, sizeof line, s);
       return got == nullptr ? std::string{"null"} : std::string{got};
     }},
    {"sh_puts", [](DosStream* s) { return std::to_string(sh_puts("twenty bytes of text", s)); }},
    {"sh_printf",
     [](DosStream* s) { return std::to_string(sh_printf(s, "%s %d %05d", "node", 7, 123)); }},
    {"sh_read_string",
     [](DosStream* s) {
       std::memset(text, '#', sizeof text);
       const char* end = sh_read_string(text, 20, s);
       return std::to_string(end - text) + ":" + text;
     }},
};

// Each operation on a 1,000-byte file locks [0, 1000) around its transfer; the writes, made at
// the end, lengthen the file and still unlock [0, 1000).
TEST_F(StreamOps, EachOperationLocksTheWholeFileOnceAroundItsTransfer) {
  std::vector<std::uint8_t> contents = pattern_bytes(1000, 1);
  contents[0] = 'a';
  contents[1] = '\n';
  for (const Operation& op : kOperations) {
    SCOPED_TRACE(op.name);
    for (const std::uint32_t at : {0u, 1000u}) {
      SCOPED_TRACE(testing::Message() << "at " << at);
      Stream stream = open(contents);
      ASSERT_TRUE(dos_stream_seek(stream.get(), at));
      op.run(stream.get());
      expect_whole_file_frame(stream, 1000);
    }
  }
}

TEST_F(StreamOps, WritesAreInTheFileWhenTheyReturn) {
  Stream stream = open(bytes_of("0123456789"));
  ASSERT_TRUE(dos_stream_seek(stream.get(), 10));
  EXPECT_EQ(sh_putc(0x1FF, stream.get()), 0xFF);  // the low 8 bits, as an unsigned byte
  EXPECT_EQ(sh_puts("50% %s %n", stream.get()), 9);
  EXPECT_EQ(sh_printf(stream.get(), "<%s|%3d>", "100%d", 42), 11);
  const std::string big(2000, 'z');  // longer than the formatter's first buffer
  EXPECT_EQ(sh_printf(stream.get(), "%s!", big.c_str()), 2001);
  EXPECT_EQ(sh_puts("", stream.get()), 0);
  const std::string expected =
      "0123456789\xFF"
      "50% %s %n<100%d| 42>" +
      big + "!";
  EXPECT_EQ(read_file(file_), bytes_of(expected));
  EXPECT_EQ(dos_stream_tell(stream.get()), expected.size());
  // The printf that lengthened the file by 2,001 bytes unlocked only what it had locked.
  const std::vector<DosCall> unlocks = dos_.of_kind(DosCall::kUnlock);
  ASSERT_EQ(unlocks.size(), 5u);
  EXPECT_EQ(unlocks[3].length, 10u + 1 + 9 + 11);
}

TEST_F(StreamOps, EmptyFileIsNeverLocked) {
  for (const Operation& op : kOperations) {
    SCOPED_TRACE(op.name);
    Stream stream = open({});
    op.run(stream.get());
    EXPECT_TRUE(dos_.of_kind(DosCall::kLock).empty()) << dos_.kinds();
    EXPECT_TRUE(dos_.of_kind(DosCall::kUnlock).empty()) << dos_.kinds();
    EXPECT_EQ(dos_.of_kind(DosCall::kLength).size(), 1u);
  }
  // The first write into an empty file went in unlocked; the next call locks what it made.
  Stream stream = open({});
  EXPECT_EQ(sh_putc('A', stream.get()), 'A');
  EXPECT_EQ(sh_putc('B', stream.get()), 'B');
  EXPECT_EQ(dos_.kinds(), "length write length lock write unlock");
  EXPECT_EQ(dos_.of_kind(DosCall::kLock).at(0).length, 1u);
  EXPECT_EQ(read_file(file_), bytes_of("AB"));
}

// A lock held elsewhere all sixty times fails the call with its failure value and leaves
// everything as it was: no transfer, no unlock, the position and both indicators untouched (a
// read made anyway would set end of file here).  A lock the host refuses for good, or a length
// that cannot be had, fails the same way at the first look, but sets the error indicator: a
// caller that tells the two apart by the indicators must not wait for a node that is not there.
TEST_F(StreamOps, RefusalMovesNothingAndOnlyAFaultSetsTheErrorIndicator) {
  const char* expected[] = {"-1", "-1", "null", "-1", "-1", "0:"};
  const std::vector<std::uint8_t> contents = pattern_bytes(1000, 2);
  enum Case { held_elsewhere, refused_by_host, no_length };
  for (const Case how : {held_elsewhere, refused_by_host, no_length}) {
    for (std::size_t i = 0; i < std::size(kOperations); ++i) {
      const Operation& op = kOperations[i];
      SCOPED_TRACE(testing::Message() << op.name << ", case " << how);
      Stream stream = open(contents);
      ASSERT_TRUE(dos_stream_seek(stream.get(), 1000));
      dos_.lock_refusal = how == refused_by_host ? DosLockResult::invalid : DosLockResult::conflict;
      if (how == no_length) {
        dos_.fail_lengths = 1;
      } else {
        dos_.refuse_locks = 60;
      }
      EXPECT_EQ(op.run(stream.get()), expected[i]);
      if (op.name == std::string{"sh_gets"}) {
        EXPECT_EQ(line[0], '#');  // untouched
      }
      const std::size_t locks[] = {60, 1, 0};
      EXPECT_EQ(dos_.of_kind(DosCall::kLock).size(), locks[how]);
      EXPECT_TRUE(dos_.of_kind(DosCall::kUnlock).empty());
      EXPECT_TRUE(dos_.of_kind(DosCall::kRead).empty());
      EXPECT_TRUE(dos_.of_kind(DosCall::kWrite).empty());
      EXPECT_EQ(dos_stream_tell(stream.get()), 1000u);
      EXPECT_FALSE(dos_stream_eof(stream.get()));
      EXPECT_EQ(dos_stream_error(stream.get()), how != held_elsewhere);
      EXPECT_EQ(read_file(file_), contents);
      dos_.refuse_locks = 0;
    }
  }
}

// A transfer that fails half way reports the failure, and the lock is released all the same.
TEST_F(StreamOps, FailedTransferStillUnlocks) {
  const Operation* gets = &kOperations[2];
  const Operation* puts = &kOperations[3];
  for (const Operation* op : {&kOperations[0], gets, puts, &kOperations[4]}) {
    SCOPED_TRACE(op->name);
    Stream stream = open(bytes_of("a line of text\n"));
    dos_.fail_at = dos_.requests + 3;  // the length and the lock pass, the transfer fails
    const std::string got = op->run(stream.get());
    EXPECT_EQ(got, op == gets ? "null" : "-1");
    EXPECT_TRUE(dos_stream_error(stream.get()));
    const std::vector<DosCall> unlocks = dos_.of_kind(DosCall::kUnlock);
    ASSERT_EQ(unlocks.size(), 1u) << dos_.kinds();
    EXPECT_EQ(unlocks[0].length, 15u);
    dos_.fail_at = 0;
  }
}

TEST_F(StreamOps, WithoutShareNothingIsLocked) {
  share_active = 0;
  for (const Operation& op : kOperations) {
    SCOPED_TRACE(op.name);
    Stream stream = open(bytes_of("abc\n"));
    op.run(stream.get());
    EXPECT_TRUE(dos_.of_kind(DosCall::kLock).empty());
    EXPECT_TRUE(dos_.of_kind(DosCall::kUnlock).empty());
    EXPECT_FALSE(dos_.of_kind(DosCall::kRead).empty() && dos_.of_kind(DosCall::kWrite).empty());
  }
}

// A byte of 255 is a character, not the end of the file.
TEST_F(StreamOps, CharacterReadDeliversEveryByteValueThenTheEnd) {
  Stream stream = open({0x00, 0xFF, 0x1A, 0x80});
  for (const int expected : {0x00, 0xFF, 0x1A, 0x80, -1, -1})
    EXPECT_EQ(sh_getc(stream.get()), expected);
  EXPECT_TRUE(dos_stream_eof(stream.get()));
  EXPECT_EQ(dos_stream_tell(stream.get()), 4u);
}

// The line read may fetch a run ahead; afterwards the stream stands just after the last byte
// the line took, as if it had read one byte at a time.
TEST_F(StreamOps, LineReadStopsAfterItsLineFeedOrItsRoom) {
  const std::string long_line = std::string(5000, 'x') + "\n";
  struct Case {
    std::string file;
    std::int16_t size;
    std::vector<std::string> lines;  // "null" for a null result
    std::uint32_t end;               // the stream's position afterwards
  } cases[] = {
      {"ab\ncd", 10, {"ab\n", "cd", "null"}, 5},
      {"abcdefg\n", 5, {"abcd", "efg\n", "null"}, 8},
      {"abcdef\n", 3, {"ab"}, 2},
      {"\n\n", 10, {"\n", "\n", "null"}, 2},
      {std::string{"a\0b\nc", 5},
       10,
       {"a"},
       4},  // a NUL is stored like any byte; the text shows up to it
      {"", 10, {"null"}, 0},
      {"abc", 1, {"", ""}, 0},  // room for the terminator only: nothing is read
      {long_line + "z", 6000, {long_line, "z", "null"}, 5002},
      {long_line, 4097, {std::string(4096, 'x'), std::string(904, 'x') + "\n", "null"}, 5001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file.substr(0, 12) << " size " << c.size);
    Stream stream = open(bytes_of(c.file));
    std::vector<char> buffer(static_cast<std::size_t>(c.size) + 1, '#');
    for (const std::string& expected : c.lines) {
      const char* got = sh_gets(buffer.data(), c.size, stream.get());
      EXPECT_EQ(got == nullptr ? std::string{"null"} : std::string{got}, expected);
    }
    EXPECT_EQ(dos_stream_tell(stream.get()), c.end);
    if (c.size == 1) {
      EXPECT_TRUE(dos_.calls.empty()) << dos_.kinds();
    }
  }
}

TEST_F(StreamOps, LineReadOfNoRoomStoresNothing) {
  Stream stream = open(bytes_of("abc\n"));
  for (const std::int16_t size : {std::int16_t{0}, std::int16_t{-1}, std::int16_t{-32768}}) {
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(sh_gets(buffer, size, stream.get()), nullptr);
    EXPECT_EQ(buffer[0], '#');
  }
  EXPECT_TRUE(dos_.calls.empty());
  EXPECT_EQ(dos_stream_tell(stream.get()), 0u);
}

TEST_F(StreamOps, StringReadStopsAtANulOrTheLimit) {
  std::string nul_after_run(4096, 'r');  // the NUL opens the second run
  nul_after_run += '\0';
  nul_after_run += "next";
  struct Case {
    std::string file;
    std::uint16_t limit;
    std::string expected;
    std::uint32_t next;  // where the stream stands afterwards
  } cases[] = {
      {std::string{"abc\0def", 7}, 10, "abc", 4},
      {"abcdef", 3, "abc", 3},
      {"abc", 10, "abc", 3},
      {std::string{"\0abc", 4}, 10, "", 1},
      {"abc", 0, "", 0},
      {nul_after_run, 5000, std::string(4096, 'r'), 4097},
      {std::string(5000, 's'), 4500, std::string(4500, 's'), 4500},
      {std::string(70000, 't'), 65535, std::string(65535, 't'), 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file.substr(0, 8) << " limit " << c.limit);
    Stream stream = open(bytes_of(c.file));
    std::vector<char> buffer(std::size_t{c.limit} + 1, '#');
    const char* end = sh_read_string(buffer.data(), c.limit, stream.get());
    EXPECT_EQ(std::string(buffer.data()), c.expected);
    EXPECT_EQ(end, buffer.data() + c.expected.size());
    EXPECT_EQ(dos_stream_tell(stream.get()), c.next);
    if (c.limit == 0) {
      EXPECT_TRUE(dos_.calls.empty()) << dos_.kinds();
    }
  }
  // A NUL consumed from the file: the next read starts after it.
  Stream stream = open(bytes_of(std::string{"abc\0def", 7}));
  char buffer[11];
  sh_read_string(buffer, 10, stream.get());
  EXPECT_EQ(sh_getc(stream.get()), 'd');
}

// A line read whose line feed, or a string read whose NUL, is the file's last byte has not met
// the end of the file, as a byte-at-a-time read would not have: the next call's lock held
// elsewhere must still be told from the end by the indicators.  Only the next read that finds
// no byte sets end of file.
TEST_F(StreamOps, ReadStoppingAtTheLastByteLeavesTheEndOfFileIndicatorClear) {
  struct Case {
    const char* name;
    std::string file;
    std::function<bool(DosStream*)> read;  // true when it delivered something
  } cases[] = {
      {"sh_gets", "one\ntwo\n",
       [](DosStream* s) { return sh_gets(line, sizeof line, s) != nullptr; }},
      {"sh_read_string", std::string{"one\0two\0", 8},
       [](DosStream* s) { return sh_read_string(text, 20, s) != text; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream stream = open(bytes_of(c.file));
    ASSERT_TRUE(c.read(stream.get()));
    ASSERT_TRUE(c.read(stream.get()));
    EXPECT_EQ(dos_stream_tell(stream.get()), 8u);
    EXPECT_FALSE(dos_stream_eof(stream.get()));
    dos_.refuse_locks = 60;
    EXPECT_FALSE(c.read(stream.get()));
    EXPECT_FALSE(dos_stream_eof(stream.get()));
    EXPECT_FALSE(dos_stream_error(stream.get()));
    EXPECT_FALSE(c.read(stream.get()));
    EXPECT_TRUE(dos_stream_eof(stream.get()));
  }
}

// ---------------------------------------------------------------------------------------
// The last DOS offset
// ---------------------------------------------------------------------------------------

// A DOS file holds at most 0xFFFFFFFF bytes, so no transfer may end past that offset: the
// stream refuses one by itself, whatever the layers above it check, and moves nothing.  Were
// the bytes written, the file would grow to 4 GiB and the 32-bit position would wrap to 0.
constexpr std::uint64_t kLastOffset = 0xFFFFFFFFu;

// Writes of n bytes that begin at the last offset, and that begin where their last byte would
// land just past it, on a file of 64 bytes: nothing is asked of the host, the file keeps its
// length and its bytes, and the position stays.  With sharing on, the whole-file lock of the
// 64 bytes is granted, so only the stream can stop them.
TEST_F(StreamOps, WriteThatWouldEndPastTheLastDosOffsetWritesNothing) {
  const std::vector<std::uint8_t> contents = pattern_bytes(64, 7);
  const std::vector<std::uint8_t> data = pattern_bytes(32, 8);
  struct Case {
    const char* name;
    std::int16_t sharing;
    std::uint32_t bytes;
    std::function<bool(DosStream*)> refused;
  } cases[] = {
      {"dos_stream_write 1 x 1", 0, 1,
       [&](DosStream* s) { return dos_stream_write(data.data(), 1, 1, s) == 0; }},
      {"dos_stream_write 16 x 1", 0, 16,
       [&](DosStream* s) { return dos_stream_write(data.data(), 16, 1, s) == 0; }},
      {"dos_stream_write 2 x 8", 0, 16,
       [&](DosStream* s) { return dos_stream_write(data.data(), 2, 8, s) == 0; }},
      {"sh_putc, sharing on", 1, 1, [](DosStream* s) { return sh_putc('Q', s) == -1; }},
      {"sh_puts, sharing on", 1, 20,
       [](DosStream* s) { return sh_puts("twenty bytes of text", s) == -1; }},
      {"sh_printf, sharing on", 1, 12,
       [](DosStream* s) { return sh_printf(s, "%s %d %05d", "node", 7, 123) == -1; }},
      {"sh_write_block 1 x 1, sharing off", 0, 1,
       [&](DosStream* s) { return sh_write_block(data.data(), 1, 1, s) == 0; }},
      {"sh_write_block 4 x 4, sharing off", 0, 16,
       [&](DosStream* s) { return sh_write_block(data.data(), 4, 4, s) == 0; }},
  };
  for (const Case& c : cases) {
    for (const std::uint64_t at : {kLastOffset, kLastOffset + 1 - c.bytes}) {
      SCOPED_TRACE(testing::Message() << c.name << " at 0x" << std::hex << at);
      Stream stream = open(contents);
      share_active = c.sharing;
      ASSERT_TRUE(dos_stream_seek(stream.get(), static_cast<std::int64_t>(at)));
      EXPECT_TRUE(c.refused(stream.get()));
      EXPECT_EQ(dos_.count(DosCall::kWrite), 0) << dos_.kinds();
      EXPECT_EQ(dos_stream_tell(stream.get()), at);
      const std::int64_t length = length_of(file_);
      EXPECT_EQ(length, 64);
      if (length == 64) {  // not 4 GiB of it
        EXPECT_EQ(read_file(file_), contents);
      }
    }
  }
}

// Reads and kernel copies near the end of a sparse file longer than DOS can address, whose
// bytes past the last offset are there to be had: one that would end past it moves nothing,
// leaves the caller's buffer and the position, and asks nothing of the host.  One that ends
// exactly at it moves its bytes.
// The 15 bytes before the last DOS offset are there to be read by a line or a string read as
// they would be a byte at a time, although one run of the read would reach past that offset;
// at the offset itself nothing is read, and the stream refuses the try.
TEST_F(StreamOps, LineAndStringReadsDeliverTheBytesUpToTheLastDosOffset) {
  constexpr std::uint64_t kTail = kLastOffset - 15;  // 0xFFFFFFF0
  // "abcd" ends at 0xFFFFFFFE, the last byte a DOS file holds; XYZ lies beyond.
  const std::vector<std::uint8_t> tail = bytes_of("0123456789\nabcdXYZ");
  write_file(file_, {});
  ASSERT_TRUE(write_file_at(file_, kTail, tail));
  Stream big{sh_open(dos_path_of(file_).c_str(), "r+b", kShareDenyNone), dos_stream_close};
  ASSERT_TRUE(big);
  share_active = 0;  // with sharing on, no whole-file lock reaches a file this long
  ASSERT_TRUE(dos_stream_seek(big.get(), static_cast<std::int64_t>(kTail)));
  char got[64];
  ASSERT_NE(sh_gets(got, sizeof got, big.get()), nullptr);
  EXPECT_EQ(std::string(got), "0123456789\n");
  ASSERT_NE(sh_gets(got, sizeof got, big.get()), nullptr);
  EXPECT_EQ(std::string(got), "abcd");
  EXPECT_EQ(dos_stream_tell(big.get()), kLastOffset);
  EXPECT_EQ(sh_gets(got, sizeof got, big.get()), nullptr);
  EXPECT_TRUE(dos_stream_error(big.get()));

  ASSERT_TRUE(dos_stream_seek(big.get(), static_cast<std::int64_t>(kTail) + 11));
  const char* end = sh_read_string(got, 40, big.get());
  EXPECT_EQ(std::string(got), "abcd");
  EXPECT_EQ(end, got + 4);
  EXPECT_EQ(dos_stream_tell(big.get()), kLastOffset);
}

TEST_F(StreamOps, ReadOrCopyThatWouldEndPastTheLastDosOffsetMovesNothing) {
  constexpr std::uint64_t kTail = kLastOffset - 15;  // 0xFFFFFFF0
  const std::vector<std::uint8_t> tail = pattern_bytes(32, 9);
  write_file(file_, {});
  // The file is 0x100000010 bytes, all but its last 32 a hole.
  ASSERT_TRUE(write_file_at(file_, kTail, tail));
  const std::string other = dir_ / "OTHER.DAT";
  const std::vector<std::uint8_t> other_bytes = pattern_bytes(64, 10);
  write_file(other, other_bytes);
  Stream big{sh_open(dos_path_of(file_).c_str(), "r+b", kShareDenyNone), dos_stream_close};
  Stream small{sh_open(dos_path_of(other).c_str(), "r+b", kShareDenyNone), dos_stream_close};
  ASSERT_TRUE(big && small);
  std::uint8_t buffer[32];
  // Sharing off: with it on, a whole-file operation refuses a file this long before the stream
  // sees the transfer, and a block transfer refuses the region before it is locked.
  share_active = 0;
  struct Case {
    const char* name;
    std::uint64_t at;  // of the big file
    std::function<bool()> refused;
  } cases[] = {
      {"dos_stream_read 1 x 1", kLastOffset,
       [&] { return dos_stream_read(buffer, 1, 1, big.get()) == 0; }},
      {"dos_stream_read 16 x 1", kTail,
       [&] { return dos_stream_read(buffer, 16, 1, big.get()) == 0; }},
      {"dos_stream_read 4 x 8", kTail,
       [&] { return dos_stream_read(buffer, 4, 8, big.get()) == 0; }},
      {"sh_getc", kLastOffset, [&] { return sh_getc(big.get()) == -1; }},
      {"sh_read_block 1 x 1", kLastOffset,
       [&] { return sh_read_block(buffer, 1, 1, big.get()) == 0; }},
      {"sh_read_block 8 x 2", kTail, [&] { return sh_read_block(buffer, 8, 2, big.get()) == 0; }},
      {"dos_stream_copy of 16 from it", kTail,
       [&] { return dos_stream_copy(big.get(), small.get(), 16) == 0; }},
      {"dos_stream_copy of 1 into it", kLastOffset,
       [&] { return dos_stream_copy(small.get(), big.get(), 1) == 0; }},
      {"dos_stream_copy of 16 into it", kTail,
       [&] { return dos_stream_copy(small.get(), big.get(), 16) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(dos_stream_seek(big.get(), static_cast<std::int64_t>(c.at)));
    ASSERT_TRUE(dos_stream_seek(small.get(), 0));
    std::memset(buffer, '#', sizeof buffer);
    dos_.clear();
    EXPECT_TRUE(c.refused());
    EXPECT_EQ(dos_.count(DosCall::kRead) + dos_.count(DosCall::kWrite) + dos_.count(DosCall::kCopy),
              0)
        << dos_.kinds();
    EXPECT_TRUE(
        std::all_of(std::begin(buffer), std::end(buffer), [](std::uint8_t b) { return b == '#'; }));
    EXPECT_EQ(dos_stream_tell(big.get()), c.at);
    EXPECT_EQ(dos_stream_tell(small.get()), 0u);
    EXPECT_EQ(read_file(other), other_bytes);
  }
  // The 15 bytes before the last offset are the file's to give.
  ASSERT_TRUE(dos_stream_seek(big.get(), static_cast<std::int64_t>(kTail)));
  EXPECT_EQ(dos_stream_read(buffer, 1, 15, big.get()), 15u);
  EXPECT_EQ(dos_stream_tell(big.get()), kLastOffset);
  EXPECT_TRUE(std::equal(buffer, buffer + 15, tail.begin()));
  big.reset();
  EXPECT_EQ(length_of(file_), 0x100000010);
  EXPECT_EQ(read_file_at(file_, kTail, 32), tail);
}

}  // namespace
