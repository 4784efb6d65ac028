// The shared-file layer against the scripted double: which regions are locked around each
// transfer, how refusals are retried and given up on, and which open failures are retried.
#include "share/share.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/child_node.h"
#include "tests/dos_double.h"
#include "tests/test_support.h"

namespace {

using Stream = std::unique_ptr<DosStream, decltype(&dos_stream_close)>;

// With TARNWICK_DRIVE_C unset, a host path under a temp dir is a DOS path.
std::string dos_path(const std::string& host_path) {
  return dos_path_of(host_path);
}

class SharedBlock : public ::testing::Test {
 protected:
  void SetUp() override { share_active = 1; }
  void TearDown() override { share_active = 0; }

  // Throws rather than returning nullptr, so that a failed open ends the test at once.
  Stream open(const std::string& host_path, const char* mode) {
    DosOpenError why = DosOpenError::other;
    Stream stream{sh_open(dos_path(host_path).c_str(), mode, kShareDenyNone, &why),
                  dos_stream_close};
    if (!stream) {
      throw std::runtime_error(host_path + " " + mode + ": " + dos_open_error_text(why));
    }
    return stream;
  }

  void forget_calls() { dos_.clear(); }

  // The calls of one granted transfer, leaving aside looks at the length: a lock of exactly
  // [offset, offset + length), the transfer inside it, and one unlock of the same region on the
  // same handle.
  void expect_one_locked_transfer(DosHandle handle, std::uint32_t offset, std::uint32_t length) {
    std::vector<DosCall> calls;
    for (const DosCall& call : dos_.calls) {
      if (call.kind != DosCall::kLength) calls.push_back(call);
    }
    ASSERT_GE(calls.size(), 3u) << dos_.kinds();
    const DosCall& lock = calls.front();
    const DosCall& unlock = calls.back();
    EXPECT_EQ(lock.kind, DosCall::kLock);
    EXPECT_TRUE(lock.granted);
    EXPECT_EQ(unlock.kind, DosCall::kUnlock);
    for (const DosCall* call : {&lock, &unlock}) {
      EXPECT_EQ(call->handle, handle);
      EXPECT_EQ(call->offset, offset);
      EXPECT_EQ(call->length, length);
    }
    for (std::size_t i = 1; i + 1 < calls.size(); ++i) {
      const DosCall& transfer = calls[i];
      EXPECT_TRUE(transfer.kind == DosCall::kRead || transfer.kind == DosCall::kWrite)
          << dos_.kinds();
      EXPECT_EQ(transfer.handle, handle);
      EXPECT_GE(transfer.offset, offset) << "transfer outside its lock";
      EXPECT_LE(transfer.offset + transfer.length, std::uint64_t{offset} + length)
          << "transfer outside its lock";
    }
  }

  ScopedEnv no_drive_c_{"TARNWICK_DRIVE_C", nullptr};
  TempDir dir_;
  ScriptedDos dos_;
};

struct Region {
  std::uint16_t size;
  std::uint16_t count;
  std::uint32_t position;
  std::uint32_t length;  // what must be locked
};

// 256 x 300 and 4096 x 16 are where a 16-bit product goes wrong (11,264 and 0).
const Region kRegions[] = {
    {256, 300, 0, 76800},
    {256, 300, 70000, 76800},
    {4096, 16, 3, 65536},
    {1, 1, 70000, 1},
};

TEST_F(SharedBlock, WriteLocksExactlyTheBytesItWrites) {
  for (const Region& r : kRegions) {
    SCOPED_TRACE(testing::Message() << r.size << " x " << r.count << " at " << r.position);
    const std::string file = dir_ / "REGION.DAT";
    write_file(file, {});
    Stream stream = open(file, "r+b");
    ASSERT_TRUE(dos_stream_seek(stream.get(), r.position));
    const std::vector<std::uint8_t> data = pattern_bytes(r.length, 1);
    forget_calls();

    EXPECT_EQ(sh_write_block(data.data(), r.size, r.count, stream.get()), r.count);
    expect_one_locked_transfer(dos_stream_handle(stream.get()), r.position, r.length);
    EXPECT_EQ(dos_stream_tell(stream.get()), r.position + r.length);
    const std::vector<std::uint8_t> on_disk = read_file(file);
    ASSERT_EQ(on_disk.size(), r.position + r.length);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), on_disk.begin() + r.position));
  }
}

TEST_F(SharedBlock, ReadLocksExactlyTheBytesItReads) {
  for (const Region& r : kRegions) {
    SCOPED_TRACE(testing::Message() << r.size << " x " << r.count << " at " << r.position);
    const std::string file = dir_ / "REGION.DAT";
    const std::vector<std::uint8_t> contents = pattern_bytes(r.position + r.length + 100, 2);
    write_file(file, contents);
    Stream stream = open(file, "rb");
    ASSERT_TRUE(dos_stream_seek(stream.get(), r.position));
    std::vector<std::uint8_t> buffer(r.length);
    forget_calls();

    EXPECT_EQ(sh_read_block(buffer.data(), r.size, r.count, stream.get()), r.count);
    expect_one_locked_transfer(dos_stream_handle(stream.get()), r.position, r.length);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), contents.begin() + r.position));
  }
}

// A read cut short by the end of the file still held (and must release) the whole region.
TEST_F(SharedBlock, ReadReachingEndOfFileReturnsWholeItemsAndUnlocks) {
  struct Case {
    std::uint32_t position;
    std::uint16_t size, count, items;
  } cases[] = {{0, 300, 4, 3}, {900, 300, 1, 0}, {1000, 10, 5, 0}};
  const std::string file = dir_ / "SHORT.DAT";
  const std::vector<std::uint8_t> contents = pattern_bytes(1000, 3);
  write_file(file, contents);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " x " << c.count << " at " << c.position);
    Stream stream = open(file, "rb");
    ASSERT_TRUE(dos_stream_seek(stream.get(), c.position));
    std::vector<std::uint8_t> buffer(std::size_t{c.size} * c.count);
    forget_calls();

    EXPECT_EQ(sh_read_block(buffer.data(), c.size, c.count, stream.get()), c.items);
    expect_one_locked_transfer(dos_stream_handle(stream.get()), c.position,
                               std::uint32_t{c.size} * c.count);
    EXPECT_TRUE(std::equal(contents.begin() + c.position, contents.end(), buffer.begin()));
    EXPECT_TRUE(dos_stream_eof(stream.get()));
    EXPECT_EQ(dos_stream_tell(stream.get()), 1000u);  // past the part of an item, too
  }
}

// A zero-length block locks nothing, yet the transfer is still made: here it is made on a
// stream that cannot do it, and the stream's error shows that it was.
TEST_F(SharedBlock, ZeroLengthBlockLocksNothingButStillTransfers) {
  struct Case {
    std::uint16_t size, count;
  } cases[] = {{0, 300}, {256, 0}};
  const std::string file = dir_ / "ZERO.DAT";
  write_file(file, pattern_bytes(64));
  std::uint8_t buffer[64] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " x " << c.count);
    Stream write_only = open(file, "wb");
    Stream read_only = open(file, "rb");
    forget_calls();
    EXPECT_EQ(sh_read_block(buffer, c.size, c.count, write_only.get()), 0u);
    EXPECT_EQ(sh_write_block(buffer, c.size, c.count, read_only.get()), 0u);
    EXPECT_TRUE(dos_stream_error(write_only.get()));
    EXPECT_TRUE(dos_stream_error(read_only.get()));
    EXPECT_TRUE(dos_.calls.empty());
  }
}

TEST_F(SharedBlock, WithoutShareNoLockOrUnlockIsEverRequested) {
  share_active = 0;
  dos_.refuse_locks = 1000;
  const std::string file = dir_ / "NOSHARE.DAT";
  write_file(file, {});
  Stream stream = open(file, "w+b");
  const std::vector<std::uint8_t> data = pattern_bytes(76800, 4);
  ASSERT_TRUE(dos_stream_seek(stream.get(), 70000));
  forget_calls();

  EXPECT_EQ(sh_write_block(data.data(), 256, 300, stream.get()), 300u);
  std::vector<std::uint8_t> back(data.size());
  ASSERT_TRUE(dos_stream_seek(stream.get(), 70000));
  EXPECT_EQ(sh_read_block(back.data(), 256, 300, stream.get()), 300u);
  EXPECT_EQ(back, data);
  EXPECT_EQ(dos_.count(DosCall::kLock) + dos_.count(DosCall::kUnlock), 0) << dos_.kinds();
  EXPECT_EQ(dos_.count(DosCall::kWrite), 1) << dos_.kinds();
  EXPECT_EQ(dos_.count(DosCall::kRead), 1) << dos_.kinds();
}

TEST_F(SharedBlock, ThreeRefusalsThenTheLockIsGranted) {
  const std::string file = dir_ / "RETRY.DAT";
  write_file(file, pattern_bytes(512, 5));
  Stream stream = open(file, "r+b");
  const std::vector<std::uint8_t> data = pattern_bytes(128, 6);
  ASSERT_TRUE(dos_stream_seek(stream.get(), 256));
  forget_calls();
  dos_.refuse_locks = 3;

  EXPECT_EQ(sh_write_block(data.data(), 128, 1, stream.get()), 1u);
  // Each refused request spent its whole window waiting; no separate wait follows it.
  ASSERT_EQ(dos_.kinds(), "lock lock lock lock write unlock");
  for (std::size_t i = 0; i < 4; ++i) {
    const DosCall& lock = dos_.calls[i];
    EXPECT_EQ(lock.granted, i == 3);
    EXPECT_EQ(lock.offset, 256u);
    EXPECT_EQ(lock.length, 128u);
    EXPECT_EQ(lock.window, kShareWaitMs);
  }
  const std::vector<std::uint8_t> on_disk = read_file(file);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), on_disk.begin() + 256));
}

// After the last refusal nothing is moved and nothing is left behind: no unlock of a region
// never granted, the caller's buffer or the file as it was, and the position where it was.
TEST_F(SharedBlock, SixtyRefusalsGiveUpWithNothingMoved) {
  const std::string file = dir_ / "BUSY.DAT";
  const std::vector<std::uint8_t> contents = pattern_bytes(1024, 7);
  for (const bool writing : {false, true}) {
    SCOPED_TRACE(writing ? "write" : "read");
    write_file(file, contents);
    Stream stream = open(file, "r+b");
    ASSERT_TRUE(dos_stream_seek(stream.get(), 300));
    std::vector<std::uint8_t> buffer(200, 0xEE);
    const std::vector<std::uint8_t> before = buffer;
    forget_calls();
    dos_.refuse_locks = 100;

    const std::uint16_t moved = writing ? sh_write_block(buffer.data(), 20, 10, stream.get())
                                        : sh_read_block(buffer.data(), 20, 10, stream.get());
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(dos_.refuse_locks, 100 - kShareAttempts);
    EXPECT_EQ(dos_.count(DosCall::kLock), kShareAttempts);
    for (const DosCall& lock : dos_.of_kind(DosCall::kLock)) {
      EXPECT_FALSE(lock.granted);
      EXPECT_EQ(lock.offset, 300u);
      EXPECT_EQ(lock.length, 200u);
      EXPECT_EQ(lock.window, kShareWaitMs);
    }
    EXPECT_EQ(dos_.count(DosCall::kWait), 0);
    EXPECT_EQ(dos_.count(DosCall::kUnlock), 0);
    EXPECT_EQ(dos_.count(DosCall::kRead) + dos_.count(DosCall::kWrite), 0) << dos_.kinds();
    EXPECT_EQ(buffer, before);
    EXPECT_EQ(read_file(file), contents);
    EXPECT_EQ(dos_stream_tell(stream.get()), 300u);
    // Another node's lock is no fault of the file: the caller may try again.
    EXPECT_FALSE(dos_stream_error(stream.get()));
    EXPECT_FALSE(dos_stream_eof(stream.get()));
    dos_.refuse_locks = 0;
  }
}

// A lock the host refuses for good (no lock manager on the mount, a full lock table) is not
// asked for again: one request, nothing moved, and the error indicator set, so that a caller
// tells it from another node's lock and does not come straight back for more.
TEST_F(SharedBlock, LockTheHostRefusesFailsAtOnceAsAFaultOfTheFile) {
  const std::string file = dir_ / "NOLOCKS.DAT";
  const std::vector<std::uint8_t> contents = pattern_bytes(1024, 8);
  for (const bool writing : {false, true}) {
    SCOPED_TRACE(writing ? "write" : "read");
    write_file(file, contents);
    Stream stream = open(file, "r+b");
    ASSERT_TRUE(dos_stream_seek(stream.get(), 256));
    std::vector<std::uint8_t> buffer(256, 0xEE);
    forget_calls();
    dos_.lock_refusal = DosLockResult::invalid;
    dos_.refuse_locks = 100;
    const std::uint16_t moved = writing ? sh_write_block(buffer.data(), 256, 1, stream.get())
                                        : sh_read_block(buffer.data(), 256, 1, stream.get());
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(dos_.kinds(), "lock");
    EXPECT_TRUE(dos_stream_error(stream.get()));
    EXPECT_FALSE(dos_stream_eof(stream.get()));
    EXPECT_EQ(dos_stream_tell(stream.get()), 256u);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(256, 0xEE));
    EXPECT_EQ(read_file(file), contents);
    dos_.refuse_locks = 0;
  }
}

// The budget of the design, in numbers: a node that meets another node's open or lock waits
// 60 windows of 1,000 ms, a minute, before it gives up; not a request more, and no window
// shorter.  Every path to the rule is counted: the open, a lock of one region and of a run, a
// record transfer either way, a whole-file operation and a load of the text reader.
TEST_F(SharedBlock, EveryWaitIsSixtyWindowsOfOneSecond) {
  const std::string file = dir_ / "BUDGET.DAT";
  write_file(file, pattern_bytes(512, 8));
  const std::string path = dos_path(file);
  std::vector<std::uint8_t> buffer(512);
  struct Case {
    const char* name;
    DosCall::Kind refused;
    std::function<bool(DosStream*)> succeeds;
  } cases[] = {
      {"sh_open", DosCall::kOpen,
       [&](DosStream*) {
         return Stream{sh_open(path.c_str(), "r+b", kShareDenyNone), dos_stream_close} != nullptr;
       }},
      {"sh_reader_open", DosCall::kOpen,
       [&](DosStream*) {
         TextReader* reader = sh_reader_open(path.c_str());
         if (reader == nullptr) return false;
         sh_reader_close(reader);
         return true;
       }},
      {"sh_lock_region", DosCall::kLock,
       [](DosStream* s) { return sh_lock_region(dos_stream_handle(s), 100, 20); }},
      {"sh_lock_blocks", DosCall::kLock,
       [](DosStream* s) { return sh_lock_blocks(dos_stream_handle(s), 0, 300, 100); }},
      {"sh_read_block", DosCall::kLock,
       [&](DosStream* s) { return sh_read_block(buffer.data(), 16, 4, s) != 0; }},
      {"sh_write_block", DosCall::kLock,
       [&](DosStream* s) { return sh_write_block(buffer.data(), 16, 4, s) != 0; }},
      {"sh_getc", DosCall::kLock, [](DosStream* s) { return sh_getc(s) != -1; }},
      {"a load of the text reader", DosCall::kLock,
       [&](DosStream*) {
         TextReader* reader = sh_reader_open(path.c_str());
         if (reader == nullptr) return false;
         const bool loaded = sh_reader_getc(reader) != -1;
         sh_reader_close(reader);
         return loaded;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream stream = open(file, "r+b");
    forget_calls();
    (c.refused == DosCall::kOpen ? dos_.refuse_opens : dos_.refuse_locks) = 1000;
    EXPECT_FALSE(c.succeeds(stream.get()));
    const std::vector<DosCall> requests = dos_.of_kind(c.refused);
    EXPECT_EQ(requests.size(), 60u) << dos_.kinds();
    for (const DosCall& request : requests) {
      EXPECT_FALSE(request.granted);
      EXPECT_EQ(request.window, 1000u);
    }
    dos_.refuse_opens = 0;
    dos_.refuse_locks = 0;
  }
  EXPECT_EQ(read_file(file), pattern_bytes(512, 8));
}

// An append stream's bytes land at the end of the file whatever its position, so that is where
// the lock must be: at its old position it would guard bytes the write never touches.
TEST_F(SharedBlock, AppendStreamLocksWhereItsBytesLand) {
  const std::string file = dir_ / "LOG.DAT";
  write_file(file, pattern_bytes(1000, 1));
  for (const char* mode : {"ab", "a+b"}) {
    SCOPED_TRACE(mode);
    Stream stream = open(file, mode);
    const std::int64_t end = static_cast<std::int64_t>(read_file(file).size());
    const std::vector<std::uint8_t> data = pattern_bytes(40, 2);
    forget_calls();
    EXPECT_EQ(sh_write_block(data.data(), 10, 4, stream.get()), 4u);
    expect_one_locked_transfer(dos_stream_handle(stream.get()), static_cast<std::uint32_t>(end),
                               40);
    const std::vector<std::uint8_t> on_disk = read_file(file);
    ASSERT_EQ(on_disk.size(), static_cast<std::size_t>(end) + 40);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), on_disk.begin() + end));
  }
}

// Another node appends between our look at the end and our lock: the lock no longer covers
// where the bytes would land, so it is let go and taken again at the new end.
TEST_F(SharedBlock, AppendStreamFollowsAnEndThatMovedBeforeItsLock) {
  const std::string file = dir_ / "LOG.DAT";
  write_file(file, pattern_bytes(1000, 1));
  Stream stream = open(file, "ab");
  static std::string appended_to;
  static const DosServices* scripted = nullptr;
  appended_to = file;
  scripted = &dos_ops();
  DosServices appending = *scripted;  // the scripted double goes on recording underneath
  appending.lock = [](DosHandle h, std::uint32_t o, std::uint32_t l, std::uint32_t w) {
    if (!appended_to.empty()) {
      std::vector<std::uint8_t> bytes = read_file(appended_to);
      bytes.resize(bytes.size() + 24, 0x55);
      write_file(appended_to, bytes);
      appended_to.clear();
    }
    return scripted->lock(h, o, l, w);
  };
  dos_install(&appending);
  forget_calls();
  const std::vector<std::uint8_t> data = pattern_bytes(8, 3);
  EXPECT_EQ(sh_write_block(data.data(), 8, 1, stream.get()), 1u);
  const std::vector<DosCall> locks = dos_.of_kind(DosCall::kLock);
  const std::vector<DosCall> unlocks = dos_.of_kind(DosCall::kUnlock);
  ASSERT_EQ(locks.size(), 2u);
  ASSERT_EQ(unlocks.size(), 2u);
  EXPECT_EQ(locks[0].offset, 1000u);
  EXPECT_EQ(unlocks[0].offset, 1000u);
  EXPECT_EQ(locks[1].offset, 1024u);
  EXPECT_EQ(unlocks[1].offset, 1024u);
  dos_install(scripted);
  std::string order;
  for (const DosCall& call : dos_.calls) {
    if (call.kind == DosCall::kWrite) {
      EXPECT_EQ(call.offset, 1024u);
      order += "write ";
    } else if (call.kind == DosCall::kLock || call.kind == DosCall::kUnlock) {
      order += call.kind == DosCall::kLock ? "lock " : "unlock ";
    }
  }
  EXPECT_EQ(order, "lock unlock lock write unlock ") << "the bytes moved outside the new lock";
  const std::vector<std::uint8_t> on_disk = read_file(file);
  ASSERT_EQ(on_disk.size(), 1032u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), on_disk.begin() + 1024));
}

// DOS addresses 32-bit offsets and a DOS file holds at most 2^32 - 1 bytes.  A transfer that
// would reach past that fails with nothing locked and nothing moved; a position never wraps
// round to 0, where a lock would then guard (and a write destroy) the first record.
TEST_F(SharedBlock, NothingIsLockedOrMovedBeyondTheLargestDosFile) {
  const std::string file = dir_ / "HUGE.DAT";
  write_file(file, pattern_bytes(64, 4));
  Stream stream = open(file, "r+b");
  std::vector<std::uint8_t> data = pattern_bytes(16, 5);
  ASSERT_TRUE(dos_stream_seek(stream.get(), 0xFFFFFFF0u));
  forget_calls();
  EXPECT_EQ(sh_write_block(data.data(), 16, 1, stream.get()), 0u);
  EXPECT_EQ(sh_read_block(data.data(), 16, 1, stream.get()), 0u);
  EXPECT_TRUE(dos_.calls.empty());
  EXPECT_EQ(dos_stream_tell(stream.get()), 0xFFFFFFF0u);
  // No node's lock stands in the way, so no retry could ever move it: a fault of the file.
  EXPECT_TRUE(dos_stream_error(stream.get()));

  // The last 15 bytes DOS can address are there to be written; after them, nothing is.
  EXPECT_EQ(sh_write_block(data.data(), 15, 1, stream.get()), 1u);
  EXPECT_EQ(dos_stream_tell(stream.get()), 0xFFFFFFFFu);
  forget_calls();
  EXPECT_EQ(sh_write_block(data.data(), 1, 1, stream.get()), 0u);
  EXPECT_EQ(sh_read_block(data.data(), 1, 1, stream.get()), 0u);
  EXPECT_EQ(sh_write_block(data.data(), 1, 1, stream.get()), 0u);
  EXPECT_TRUE(dos_.calls.empty());
  EXPECT_EQ(dos_stream_tell(stream.get()), 0xFFFFFFFFu);
  stream.reset();
  std::vector<std::uint8_t> head(64);
  {
    Stream reader = open(file, "rb");
    ASSERT_EQ(dos_stream_read(head.data(), 1, 64, reader.get()), 64u);
  }
  EXPECT_EQ(head, pattern_bytes(64, 4));
}

// What each way a block transfer ends tells its caller, besides the count: whether another
// node is in the way (worth another try) or the file itself failed it.  The last case is where
// the stream's indicators would mislead: a stream with an earlier fault kept meets another
// node's lock.
TEST_F(SharedBlock, EachTransferSaysHowItEnded) {
  const std::string file = dir_ / "ENDS.DAT";
  const struct {
    const char* what;
    bool writing;
    std::uint32_t position;
    std::function<void(ScriptedDos&, DosStream*)> script;
    std::uint16_t moved;  // of 10 items of 20 bytes
    ShTransfer ended;
  } cases[] = {
      {"a whole read", false, 0, [](ScriptedDos&, DosStream*) {}, 10, ShTransfer::moved},
      {"a whole write", true, 0, [](ScriptedDos&, DosStream*) {}, 10, ShTransfer::moved},
      {"a read whose lock another node holds throughout", false, 0,
       [](ScriptedDos& d, DosStream*) { d.refuse_locks = 100; }, 0, ShTransfer::lock_refused},
      {"a write whose lock another node holds throughout", true, 0,
       [](ScriptedDos& d, DosStream*) { d.refuse_locks = 100; }, 0, ShTransfer::lock_refused},
      {"a read whose lock the host refuses for good", false, 0,
       [](ScriptedDos& d, DosStream*) {
         d.lock_refusal = DosLockResult::invalid;
         d.refuse_locks = 100;
       },
       0, ShTransfer::fault},
      {"a write whose lock the host refuses for good", true, 0,
       [](ScriptedDos& d, DosStream*) {
         d.lock_refusal = DosLockResult::invalid;
         d.refuse_locks = 100;
       },
       0, ShTransfer::fault},
      {"a read the file ends in, 24 bytes before its end", false, 1000,
       [](ScriptedDos&, DosStream*) {}, 1, ShTransfer::end_of_file},
      {"a read at the end of the file", false, 1024, [](ScriptedDos&, DosStream*) {}, 0,
       ShTransfer::end_of_file},
      {"a read the host fails halfway", false, 0,
       [](ScriptedDos& d, DosStream*) { d.fail_at = d.requests + 2; }, 5, ShTransfer::fault},
      {"a write the host fails", true, 0, [](ScriptedDos& d, DosStream*) { d.fail_writes = 1; }, 0,
       ShTransfer::fault},
      {"a read beyond the largest DOS file", false, 0xFFFFFFF0u, [](ScriptedDos&, DosStream*) {}, 0,
       ShTransfer::fault},
      {"a write beyond the largest DOS file", true, 0xFFFFFFF0u, [](ScriptedDos&, DosStream*) {}, 0,
       ShTransfer::fault},
      {"a read without SHARE the file ends in", false, 1000,
       [](ScriptedDos&, DosStream*) { share_active = 0; }, 1, ShTransfer::end_of_file},
      {"a write without SHARE the host fails", true, 0,
       [](ScriptedDos& d, DosStream*) {
         share_active = 0;
         d.fail_writes = 1;
       },
       0, ShTransfer::fault},
      {"a read whose lock another node holds, on a stream with a fault kept", false, 0,
       [](ScriptedDos& d, DosStream* stream) {
         dos_stream_set_error(stream);
         d.refuse_locks = 100;
       },
       0, ShTransfer::lock_refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(file, pattern_bytes(1024, 9));
    Stream stream = open(file, "r+b");
    ASSERT_TRUE(dos_stream_seek(stream.get(), c.position));
    std::vector<std::uint8_t> buffer(200, 0xEE);
    share_active = 1;
    c.script(dos_, stream.get());
    const std::uint16_t moved = c.writing ? sh_write_block(buffer.data(), 20, 10, stream.get())
                                          : sh_read_block(buffer.data(), 20, 10, stream.get());
    EXPECT_EQ(moved, c.moved);
    EXPECT_EQ(sh_last_transfer(), c.ended);
    dos_.refuse_locks = 0;
    dos_.lock_refusal = DosLockResult::conflict;
    dos_.fail_at = 0;
    dos_.fail_writes = 0;
  }
}

class SharedOpen : public ::testing::Test {
 protected:
  ScopedEnv no_drive_c_{"TARNWICK_DRIVE_C", nullptr};
  TempDir dir_;
  ScriptedDos dos_;
};

// Failures that waiting cannot cure are reported after one attempt.
TEST_F(SharedOpen, HopelessFailuresAreNotRetried) {
  write_file(dir_ / "HERE.DAT", pattern_bytes(16));
  write_file(dir_ / "Twice.dat", {});
  write_file(dir_ / "TWICE.DAT", {});
  struct Case {
    std::string path;
    const char* mode;
    DosOpenError why;
  };
  std::vector<Case> cases = {
      {dir_ / "MISSING.DAT", "rb", DosOpenError::not_found},
      {dir_ / "MISSING.DAT", "r+b", DosOpenError::not_found},
      {dir_ / "NODIR/NEW.DAT", "w+b", DosOpenError::not_found},
      {dir_ / "HERE.DAT", "w+bx", DosOpenError::exists},
  };
#ifndef _WIN32
  // Only the Linux host can hold two names that differ in case alone; on Windows the second
  // write_file above rewrote the first.
  cases.push_back({dir_ / "twice.DAT", "w+b", DosOpenError::ambiguous_name});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << " " << c.mode);
    dos_.calls.clear();
    DosOpenError why = DosOpenError::none;
    EXPECT_EQ(sh_open(dos_path(c.path).c_str(), c.mode, kShareDenyNone, &why), nullptr);
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(dos_.count(DosCall::kOpen), 1);
    EXPECT_EQ(dos_.count(DosCall::kWait), 0);
  }
  EXPECT_EQ(read_file(dir_ / "HERE.DAT"), pattern_bytes(16));
  EXPECT_FALSE(file_exists(dir_ / "NODIR"));
}

// What a sysop or another program can get wrong, on real files: each fails at the first
// attempt, and the trace names the reason, so that the fatal "Unable to open" comes at once
// and the trace says why.
TEST_F(SharedOpen, FailuresThatWaitingCannotClearFailAtOnceWithTheirReason) {
  make_dirs(dir_ / "ADIR");
  write_file(dir_ / "HERE.DAT", pattern_bytes(16));
  const std::string long_name(300, 'N');
  struct Case {
    std::string path;
    const char* mode;
    std::uint16_t share;
    DosOpenError why;
  };
  std::vector<Case> cases = {
      {dos_path(dir_ / "ADIR"), "rb", kShareDenyNone, DosOpenError::is_directory},
      {dos_path(dir_ / "ADIR"), "r+b", kShareDenyNone, DosOpenError::is_directory},
      {dos_path(dir_ / "ADIR") + "\\", "rb", kShareDenyNone, DosOpenError::is_directory},
      {dos_path(dir_ / long_name), "rb", kShareDenyNone, DosOpenError::name_too_long},
      {dos_path(dir_ / long_name), "w+b", kShareDenyNone, DosOpenError::name_too_long},
      {dos_path(dir_ / "HERE.DAT"), "rq", kShareDenyNone, DosOpenError::invalid_request},
      {dos_path(dir_ / "HERE.DAT"), "", kShareDenyNone, DosOpenError::invalid_request},
      {dos_path(dir_ / "HERE.DAT"), "rb", 0x50, DosOpenError::invalid_request},
      {dos_path(dir_ / "HERE.DAT"), "rb", 0x41, DosOpenError::invalid_request},
      {"", "rb", kShareDenyNone, DosOpenError::invalid_request},
      {"", "w+b", kShareDenyNone, DosOpenError::invalid_request},
  };
#ifndef _WIN32
  // A Windows program may make symbolic links only with a privilege it is rarely given.
  std::filesystem::create_symlink(dir_ / "LOOP.DAT", dir_ / "LOOP.DAT");
  cases.push_back({dos_path(dir_ / "LOOP.DAT"), "rb", kShareDenyNone, DosOpenError::link_loop});
  cases.push_back({dos_path(dir_ / "LOOP.DAT"), "r+b", kShareDenyNone, DosOpenError::link_loop});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "'" << c.path.substr(0, 60) << "' " << c.mode << " 0x" << std::hex << c.share);
    dos_.calls.clear();
    dos_.trace_lines.clear();
    DosOpenError why = DosOpenError::none;
    EXPECT_EQ(sh_open(c.path.c_str(), c.mode, c.share, &why), nullptr);
    EXPECT_EQ(why, c.why);
    EXPECT_LE(dos_.count(DosCall::kOpen), 1);
    EXPECT_EQ(dos_.count(DosCall::kWait), 0);
    const std::string reason = std::string(dos_open_error_text(c.why)) + ", not retried";
    EXPECT_TRUE(std::any_of(
        dos_.trace_lines.begin(), dos_.trace_lines.end(),
        [&](const std::string& line) { return line.find(reason) != std::string::npos; }))
        << "no trace line says '" << reason << "'";
  }
  EXPECT_EQ(read_file(dir_ / "HERE.DAT"), pattern_bytes(16));
  // Nothing was created: the directory holds what the test put there (ADIR, HERE.DAT, and on
  // Linux LOOP.DAT).
#ifdef _WIN32
  constexpr std::ptrdiff_t kPutThere = 2;
#else
  constexpr std::ptrdiff_t kPutThere = 3;
#endif
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            kPutThere);
}

// Opens the file through the scripted double and checks that the refusal was access denied, not
// retried, and said so in the trace: 0 when all of that holds.
int open_refused_for_access(ScriptedDos& dos, const std::string& dos_path) {
  DosOpenError why = DosOpenError::none;
  if (sh_open(dos_path.c_str(), "r+b", kShareDenyNone, &why) != nullptr) return 2;
  if (why != DosOpenError::access_denied) return 3;
  if (dos.count(DosCall::kOpen) != 1 || dos.count(DosCall::kWait) != 0) return 4;
  for (const std::string& line : dos.trace_lines) {
    if (line.find("access denied, not retried") != std::string::npos) return 0;
  }
  return 5;
}

#ifdef _WIN32
// A file the node may not open for writing, for real: on Windows its read-only attribute
// refuses every open for writing, whoever asks, and the refusal comes at the first attempt.
TEST_F(SharedOpen, FileTheUserMayNotOpenFailsAtOnce) {
  const std::string file = dir_ / "DOORS.TMP";
  write_file(file, pattern_bytes(256));
  std::filesystem::permissions(file, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  if (host_writes_read_only_files(file)) {
    GTEST_SKIP() << "this host lets us write a read-only file (Wine run as root does)";
  }
  EXPECT_EQ(open_refused_for_access(dos_, dos_path(file)), 0);
  std::filesystem::permissions(file, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
}
#else
// As a node that is not root (the suite may run as root, who may open anything, so the child
// gives that up first).
const ChildRole kUnprivilegedNode{
    "SharedOpen.unprivileged_node", [](Peer&, const ChildArgs& args) {
      if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
        return 1;
      }
      ScriptedDos dos;
      return open_refused_for_access(dos, args.at(0));
    }};

// A file the node's user may not open, for real: a node that may not read it is refused at the
// first attempt, and the trace says why.
TEST_F(SharedOpen, FileTheUserMayNotOpenFailsAtOnce) {
  const std::string file = dir_ / "DOORS.TMP";
  write_file(file, pattern_bytes(256));
  ASSERT_EQ(chmod(file.c_str(), 0), 0);
  Child node(kUnprivilegedNode, {dos_path(file)});
  ASSERT_TRUE(node.started());
  EXPECT_EQ(node.join(), 0);
}
#endif

// Only another node's open (or a full system file table) can clear by waiting; each of the
// 60 attempts waits its window for it.  A refusal of any other kind ends the first attempt.
TEST_F(SharedOpen, ConflictsAreRetriedSixtyWindowsOtherRefusalsNot) {
  const std::string file = dir_ / "NODE.DAT";
  write_file(file, pattern_bytes(16));
  struct Case {
    DosOpenError refusal;
    int attempts;
  } cases[] = {
      {DosOpenError::sharing_violation, kShareAttempts},
      {DosOpenError::too_many_open_files, kShareAttempts},
      {DosOpenError::access_denied, 1},
      {DosOpenError::is_directory, 1},
      {DosOpenError::invalid_request, 1},
      {DosOpenError::other, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dos_open_error_text(c.refusal));
    dos_.calls.clear();
    dos_.refuse_opens = 1000;
    dos_.open_refusal = c.refusal;
    DosOpenError why = DosOpenError::none;
    EXPECT_EQ(sh_open(dos_path(file).c_str(), "r+b", kShareDenyNone, &why), nullptr);
    EXPECT_EQ(why, c.refusal);
    EXPECT_EQ(dos_.count(DosCall::kOpen), c.attempts);
    for (const DosCall& open : dos_.of_kind(DosCall::kOpen)) {
      EXPECT_EQ(open.window, kShareWaitMs);
    }
    EXPECT_EQ(dos_.count(DosCall::kWait), 0);
  }
}

TEST_F(SharedOpen, ConflictThatClearsOpensTheFile) {
  const std::string file = dir_ / "NODE.DAT";
  write_file(file, pattern_bytes(16, 9));
  dos_.refuse_opens = 2;
  DosOpenError why = DosOpenError::other;
  Stream stream{sh_open(dos_path(file).c_str(), "rb", kShareDenyNone, &why), dos_stream_close};
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(why, DosOpenError::none);
  EXPECT_EQ(dos_.count(DosCall::kOpen), 3);
  EXPECT_EQ(dos_.count(DosCall::kWait), 0);
  std::uint8_t buffer[16];
  EXPECT_EQ(dos_stream_read(buffer, 1, sizeof buffer, stream.get()), sizeof buffer);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + sizeof buffer), pattern_bytes(16, 9));
}

class ShareDetection : public ::testing::Test {
 protected:
  void TearDown() override { share_active = 0; }
  ScriptedDos dos_;
};

TEST_F(ShareDetection, OnlyTheInstalledAnswerTurnsSharingOn) {
  struct Case {
    std::uint8_t al;
    std::int16_t active;
  } cases[] = {{0x00, 0}, {0x01, 0}, {0x80, 0}, {0xFE, 0}, {0xFF, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "AL " << unsigned{c.al});
    share_active = static_cast<std::int16_t>(1 - c.active);
    dos_.share_al = c.al;
    dos_.calls.clear();
    sh_detect_share();
    EXPECT_EQ(share_active, c.active);
    EXPECT_EQ(dos_.count(DosCall::kShareCheck), 1);
  }
}

}  // namespace
