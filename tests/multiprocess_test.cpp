// Nodes as real processes on real files: what one node holds (region locks, sharing modes)
// must keep every other node out, must vanish with it, and what one node writes must be what
// the next locked read elsewhere returns.  No double: these go through the host services.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "share/share.h"
#include "tests/child_node.h"
#include "tests/support/shared_file.h"
#include "tests/test_support.h"

namespace {

bool granted(DosLockResult result) {
  return result == DosLockResult::granted;
}

// One attempt, no retries: the tests look at single refusals, never at the retry budget.
Stream open_path_once(const std::string& dos_path, const char* mode, std::uint16_t share) {
  return Stream{dos_stream_open(dos_path.c_str(), mode, share, 0, nullptr), dos_stream_close};
}

DosHandle handle_of(const Stream& stream) {
  return dos_stream_handle(stream.get());
}

const DosServices& host() {
  return dos_host_services();
}

// Another node with the file open: args path, mode, sharing mode.  It says 'O' once open
// ('F' when the open failed), then on 'C' closes the file, says 'c' and ends; on 'Q' it ends.
const ChildRole kHoldOpen{"Nodes.hold_open", [](Peer& parent, const ChildArgs& args) {
                            Stream stream = open_path_once(
                                args.at(0), args.at(1).c_str(),
                                static_cast<std::uint16_t>(child_number(args.at(2))));
                            if (!stream) {
                              parent.send('F');
                              return 1;
                            }
                            parent.send('O');
                            const char order = parent.receive();
                            if (order == 'C') {
                              stream.reset();
                              parent.send('c');
                              return 0;
                            }
                            return order == 'Q' ? 0 : 2;
                          }};

ChildArgs hold_open_args(const std::string& dos_path, const char* mode, std::uint16_t share) {
  return {dos_path, mode, child_arg(share)};
}

class Nodes : public SharedFileShareActiveTest {};

const ChildRole kLockAndRelease{"Nodes.lock_and_release", [](Peer& parent, const ChildArgs& args) {
                                  Stream stream = open_path_once(args.at(0), "r+b", kShareDenyNone);
                                  if (!stream) return 1;
                                  if (!granted(host().lock(handle_of(stream), 100, 50, 0)))
                                    return 2;
                                  parent.send('L');
                                  if (!parent.expect('U')) return 3;
                                  if (!granted(host().unlock(handle_of(stream), 100, 50))) return 4;
                                  parent.send('u');
                                  // The stream stays open: the unlock, not a close, must be what
                                  // frees the bytes.
                                  return parent.expect('Q') ? 0 : 5;
                                }};

TEST_F(Nodes, LockHeldByAnotherNodeIsRefusedUntilItsRelease) {
  Child holder(kLockAndRelease, {path_});
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(holder.peer().receive(), 'L');

  Stream writer = open_once("r+b", kShareDenyNone);
  Stream reader = open_once("rb", kShareDenyNone);
  ASSERT_TRUE(writer && reader);
  struct Probe {
    const Stream& stream;
    std::uint32_t offset, length;
    bool granted;
  } probes[] = {
      {writer, 100, 50, false}, {writer, 120, 10, false}, {writer, 99, 2, false},
      {writer, 149, 1, false},  {reader, 140, 20, false}, {writer, 0, 100, true},
      {writer, 150, 10, true},  {reader, 0, 100, true},   {writer, 2000, 4096, true},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(testing::Message() << (&p.stream == &writer ? "read/write" : "read-only") << " ["
                                    << p.offset << ", +" << p.length << ")");
    const bool got = granted(host_.lock(handle(p.stream), p.offset, p.length, 0));
    EXPECT_EQ(got, p.granted);
    if (got) host_.unlock(handle(p.stream), p.offset, p.length);
  }

  holder.peer().send('U');
  ASSERT_EQ(holder.peer().receive(), 'u');
  EXPECT_TRUE(granted(host_.lock(handle(writer), 100, 50, 0)));
  holder.peer().send('Q');
  EXPECT_EQ(holder.join(), 0);
}

// A DOS node under an emulator takes classic POSIX locks; ours must conflict with them both ways.
// Linux only: a Windows node has no POSIX locks of its own to meet (under Wine its regions
// become such locks, which the cross-host check covers).
#ifndef _WIN32
const ChildRole kClassicLock{"Nodes.classic_lock", [](Peer& parent, const ChildArgs& args) {
                               const int fd = open(args.at(0).c_str(), O_RDWR);
                               struct flock request {};
                               request.l_type = F_WRLCK;
                               request.l_whence = SEEK_SET;
                               request.l_start = 100;
                               request.l_len = 50;
                               if (fd < 0 || fcntl(fd, F_SETLK, &request) != 0) return 1;
                               parent.send('L');
                               if (!parent.expect('T')) return 2;
                               request.l_start = 500;
                               request.l_len = 10;
                               parent.send(fcntl(fd, F_SETLK, &request) == 0 ? 'g' : 'r');
                               return parent.expect('Q') ? 0 : 3;
                             }};

TEST_F(Nodes, LocksConflictWithClassicPosixLocks) {
  Child emulated(kClassicLock, {file_});
  ASSERT_TRUE(emulated.started());
  ASSERT_EQ(emulated.peer().receive(), 'L');
  Stream stream = open_once("r+b", kShareDenyNone);
  ASSERT_TRUE(stream);
  EXPECT_FALSE(granted(host_.lock(handle(stream), 140, 20, 0)));
  ASSERT_TRUE(granted(host_.lock(handle(stream), 500, 4, 0)));
  emulated.peer().send('T');
  EXPECT_EQ(emulated.peer().receive(), 'r');
  emulated.peer().send('Q');
  EXPECT_EQ(emulated.join(), 0);
}
#endif  // _WIN32

// The one test that waits for real: another node lets go after about 1.5 s, inside the budget.
const ChildRole kHoldThenRelease{
    "Nodes.hold_then_release", [](Peer& parent, const ChildArgs& args) {
      Stream stream = open_path_once(args.at(0), "r+b", kShareDenyNone);
      if (!stream || !granted(host().lock(handle_of(stream), 256, 128, 0))) return 1;
      parent.send('L');
      if (!parent.expect('G')) return 2;
      host().wait_ms(1500);
      host().unlock(handle_of(stream), 256, 128);
      return parent.expect('Q') ? 0 : 3;
    }};

TEST_F(Nodes, LockedWriteWaitsOutAnotherNodesLock) {
  Child holder(kHoldThenRelease, {path_});
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(holder.peer().receive(), 'L');
  Stream stream = open_once("r+b", kShareDenyNone);
  ASSERT_TRUE(stream);
  ASSERT_FALSE(granted(host_.lock(handle(stream), 300, 1, 0)));

  const std::vector<std::uint8_t> record = pattern_bytes(128, 2);
  ASSERT_TRUE(dos_stream_seek(stream.get(), 256));
  holder.peer().send('G');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sh_write_block(record.data(), 128, 1, stream.get()), 1u);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  EXPECT_LT(waited, std::chrono::milliseconds(4500));
  // Released on return: the holder's region is free for anyone again.
  Stream other = open_once("r+b", kShareDenyNone);
  ASSERT_TRUE(other);
  EXPECT_TRUE(granted(host_.lock(handle(other), 256, 128, 0)));
  holder.peer().send('Q');
  EXPECT_EQ(holder.join(), 0);

  const std::vector<std::uint8_t> on_disk = read_file(file_);
  EXPECT_TRUE(std::equal(record.begin(), record.end(), on_disk.begin() + 256));
}

TEST_F(Nodes, DenyWriteOpenElsewhereKeepsWritersOut) {
  Child holder(kHoldOpen, hold_open_args(path_, "rb", kShareDenyWrite));
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(holder.peer().receive(), 'O');
  struct Case {
    const char* mode;
    std::uint16_t share;
    DosOpenError error;
  } cases[] = {
      {"r+b", kShareDenyNone, DosOpenError::sharing_violation},
      {"r+b", kShareDenyWrite, DosOpenError::sharing_violation},
      {"wb", kShareDenyNone, DosOpenError::sharing_violation},  // and must not empty the file
      {"w+b", kShareDenyNone, DosOpenError::sharing_violation},
      {"ab", kShareDenyNone, DosOpenError::sharing_violation},
      {"rb", kDosDenyRead, DosOpenError::sharing_violation},
      {"rb", kDosDenyAll, DosOpenError::sharing_violation},
      {"rb", kShareDenyNone, DosOpenError::none},
      {"rb", kShareDenyWrite, DosOpenError::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " share 0x" << std::hex << c.share);
    EXPECT_EQ(open_error(c.mode, c.share), c.error);
  }
  EXPECT_EQ(read_file(file_), pattern_bytes(1024, 1));
  holder.peer().send('Q');
  EXPECT_EQ(holder.join(), 0);
  EXPECT_EQ(open_error("r+b", kShareDenyNone), DosOpenError::none);
}

TEST_F(Nodes, DenyWriteOpenFailsWhileAnotherNodeHasTheFileForWriting) {
  struct Case {
    const char* holder_mode;
    DosOpenError deny_write_open;
  } cases[] = {
      {"r+b", DosOpenError::sharing_violation},
      {"ab", DosOpenError::sharing_violation},
      {"rb", DosOpenError::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder_mode);
    Child holder(kHoldOpen, hold_open_args(path_, c.holder_mode, kShareDenyNone));
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(holder.peer().receive(), 'O');
    EXPECT_EQ(open_error("rb", kShareDenyWrite), c.deny_write_open);
    EXPECT_EQ(open_error("rb", kShareDenyNone), DosOpenError::none);
    EXPECT_EQ(open_error("r+b", kShareDenyNone), DosOpenError::none);
    holder.peer().send('C');
    ASSERT_EQ(holder.peer().receive(), 'c');
    EXPECT_EQ(open_error("rb", kShareDenyWrite), DosOpenError::none);
    EXPECT_EQ(holder.join(), 0);
  }
}

const ChildRole kHoldUntilKilled{
    "Nodes.hold_until_killed", [](Peer& parent, const ChildArgs& args) {
      Stream stream = open_path_once(args.at(0), "r+b", kShareDenyWrite);
      if (!stream || !granted(host().lock(handle_of(stream), 0, 64, 0))) return 1;
      parent.send('L');
      while (parent.receive(60000) != '\0') {
      }
      return 2;  // the parent went away without killing us
    }};

TEST_F(Nodes, KilledNodeLeavesNoLockAndNoSharingMark) {
  Child holder(kHoldUntilKilled, {path_});
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(holder.peer().receive(), 'L');
  {
    Stream reader = open_once("rb", kShareDenyNone);
    ASSERT_TRUE(reader);
    EXPECT_FALSE(granted(host_.lock(handle(reader), 10, 10, 0)));
    EXPECT_EQ(open_error("r+b", kShareDenyNone), DosOpenError::sharing_violation);
  }
  holder.kill_now();
  Stream writer = open_once("r+b", kShareDenyWrite);
  ASSERT_TRUE(writer);
  EXPECT_TRUE(granted(host_.lock(handle(writer), 0, 64, 0)));
}

// One node rewrites a record while another has it open and has already read it; the reader's
// next locked read on the same stream must return the new bytes, the writer still open.
// The file starts as pattern_bytes(1024, 1); the rewrite is pattern_bytes(128, 2) at 256.
const ChildRole kRereader{
    "Nodes.rereader", [](Peer& parent, const ChildArgs& args) {
      share_active = 1;
      const std::vector<std::uint8_t> contents = pattern_bytes(1024, 1);
      const std::vector<std::uint8_t> old_record(contents.begin() + 256, contents.begin() + 384);
      const std::vector<std::uint8_t> new_record = pattern_bytes(128, 2);
      Stream stream = open_path_once(args.at(0), "rb", kShareDenyNone);
      if (!stream) return 1;
      std::vector<std::uint8_t> buffer(128);
      if (!dos_stream_seek(stream.get(), 256) ||
          sh_read_block(buffer.data(), 128, 1, stream.get()) != 1 || buffer != old_record) {
        return 2;
      }
      parent.send('R');
      if (!parent.expect('W')) return 3;
      if (!dos_stream_seek(stream.get(), 256) ||
          sh_read_block(buffer.data(), 128, 1, stream.get()) != 1) {
        return 4;
      }
      return buffer == new_record ? 0 : 5;
    }};

TEST_F(Nodes, LockedReadSeesAnotherNodesRewrite) {
  const std::vector<std::uint8_t> contents = read_file(file_);
  const std::vector<std::uint8_t> old_record(contents.begin() + 256, contents.begin() + 384);
  const std::vector<std::uint8_t> new_record = pattern_bytes(128, 2);
  ASSERT_NE(old_record, new_record);
  Child reader(kRereader, {path_});
  ASSERT_TRUE(reader.started());
  Stream writer = open_once("r+b", kShareDenyNone);
  ASSERT_TRUE(writer);
  ASSERT_EQ(reader.peer().receive(), 'R');
  ASSERT_TRUE(dos_stream_seek(writer.get(), 256));
  ASSERT_EQ(sh_write_block(new_record.data(), 128, 1, writer.get()), 1u);
  reader.peer().send('W');
  EXPECT_EQ(reader.join(), 0);
}

// Two opens in one process are two DOS handles: neither shares the other's locks or sharing
// mode, and closing one leaves the other's in force.
TEST_F(Nodes, TwoHandlesInOneProcessConflictLikeTwoNodes) {
  {
    Stream first = open_once("r+b", kShareDenyNone);
    Stream second = open_once("r+b", kShareDenyNone);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(granted(host_.lock(handle(first), 0, 100, 0)));
    EXPECT_FALSE(granted(host_.lock(handle(second), 50, 10, 0)));
    EXPECT_TRUE(granted(host_.lock(handle(second), 100, 10, 0)));
    host_.unlock(handle(second), 100, 10);
    open_once("rb", kShareDenyNone).reset();
    EXPECT_FALSE(granted(host_.lock(handle(second), 50, 10, 0)))
        << "closing a third handle dropped a lock";
    host_.unlock(handle(first), 0, 100);
    EXPECT_TRUE(granted(host_.lock(handle(second), 50, 10, 0)));
  }
  Stream denying = open_once("rb", kShareDenyWrite);
  ASSERT_TRUE(denying);
  EXPECT_EQ(open_error("r+b", kShareDenyNone), DosOpenError::sharing_violation);
  EXPECT_EQ(open_error("rb", kShareDenyNone), DosOpenError::none);
  // Neither the refused open nor the closed reader above may have taken the marks with them.
  EXPECT_EQ(open_error("r+b", kShareDenyNone), DosOpenError::sharing_violation);
  denying.reset();
  EXPECT_EQ(open_error("r+b", kShareDenyNone), DosOpenError::none);

  Stream denying_read = open_once("r+b", kDosDenyRead);
  ASSERT_TRUE(denying_read);
  EXPECT_EQ(open_error("rb", kShareDenyNone), DosOpenError::sharing_violation);
  EXPECT_EQ(open_error("ab", kShareDenyNone), DosOpenError::none);  // writes without reading
}

// Whether another node opens the file: args path, mode, sharing mode; exit status 0 if so.
const ChildRole kOpenOnce{"Nodes.open_once", [](Peer&, const ChildArgs& args) {
                            return open_path_once(
                                       args.at(0), args.at(1).c_str(),
                                       static_cast<std::uint16_t>(child_number(args.at(2))))
                                       ? 0
                                       : 1;
                          }};

TEST_F(Nodes, ShareOffReportsNoShareAndAppliesNoSharingModes) {
  struct Setting {
    const char* value;
    std::uint8_t al;
  } settings[] = {
      {nullptr, kDosShareInstalled}, {"on", kDosShareInstalled}, {"off", 0x00}, {"OFF", 0x00}};
  for (const Setting& s : settings) {
    SCOPED_TRACE(s.value != nullptr ? s.value : "unset");
    ScopedEnv share("TARNWICK_SHARE", s.value);
    EXPECT_EQ(host_.share_check(), s.al);
    sh_detect_share();
    EXPECT_EQ(share_active, s.al == kDosShareInstalled ? 1 : 0);
  }

  Stream denying{nullptr, dos_stream_close};
  {
    ScopedEnv share("TARNWICK_SHARE", "off");
    denying = open_once("r+b", kShareDenyWrite);
    ASSERT_TRUE(denying);
    Child other(kOpenOnce, {path_, "r+b", child_arg(kShareDenyWrite)});
    ASSERT_TRUE(other.started());
    EXPECT_EQ(other.join(), 0);
  }
#ifdef _WIN32
  // On Windows the host weighs every open's access against every other's sharing mode, ours
  // made with sharing off too: with sharing back on, a deny-write open elsewhere is refused
  // while that open can write, and a deny-none open beside it is not.
  Child refused(kOpenOnce, {path_, "r+b", child_arg(kShareDenyWrite)});
  ASSERT_TRUE(refused.started());
  EXPECT_EQ(refused.join(), 1);
  Child beside(kOpenOnce, {path_, "r+b", child_arg(kShareDenyNone)});
  ASSERT_TRUE(beside.started());
  EXPECT_EQ(beside.join(), 0);
#else
  // With sharing back on, the open made while it was off must have left no marks behind.
  Child other(kOpenOnce, {path_, "r+b", child_arg(kShareDenyWrite)});
  ASSERT_TRUE(other.started());
  EXPECT_EQ(other.join(), 0);
#endif
}

}  // namespace
