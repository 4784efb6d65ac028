// The text edits, the path join and the file copy.  The copy runs against the scripted double
// (to see every block under its locks, and refusals) and against a real second process that
// holds a file open deny write or a region locked while the copy waits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <sys/utime.h>
#else
#include <fcntl.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bbsdata/bbsdata.h"
#include "tests/child_node.h"
#include "tests/dos_double.h"
#include "tests/test_support.h"

namespace {

// ---------------------------------------------------------------------------------------
// Text edits and the join
// ---------------------------------------------------------------------------------------

struct Edit {
  std::string before;
  std::string after;
};

// Edits `before` in a buffer with guard bytes behind its terminator, which must survive.
template <typename Function>
void expect_edits(const Edit* begin, const Edit* end, Function edit) {
  for (const Edit* e = begin; e != end; ++e) {
    SCOPED_TRACE(testing::PrintToString(e->before));
    std::vector<char> buffer(e->before.begin(), e->before.end());
    buffer.push_back('\0');
    buffer.insert(buffer.end(), {'G', 'G'});
    edit(buffer.data());
    EXPECT_EQ(std::string(buffer.data()), e->after);
    EXPECT_EQ(buffer[buffer.size() - 2], 'G');
    EXPECT_EQ(buffer[buffer.size() - 1], 'G');
  }
}

TEST(TextEdits, StripNewlineDropsOneTrailingLineFeed) {
  const Edit cases[] = {
      {"", ""},   {"ABC", "ABC"},   {"ABC\n", "ABC"},   {"ABC\n\n", "ABC\n"}, {"ABC\r\n", "ABC\r"},
      {"\n", ""}, {"A\nB", "A\nB"}, {"ABC\r", "ABC\r"},
  };
  expect_edits(std::begin(cases), std::end(cases), bbs_strip_newline);
}

TEST(TextEdits, TrimSpacesRemovesOnlyLeadingAndTrailingSpaces) {
  const Edit cases[] = {
      {"  A B  ", "A B"},   {"   ", ""},      {"A", "A"},  {"", ""},    {"\tA\t", "\tA\t"},
      {" \tA\t ", "\tA\t"}, {"A  B", "A  B"}, {" A", "A"}, {"A ", "A"}, {" ", ""},
      {"  x", "x"},         {"%s  ", "%s"},
  };
  expect_edits(std::begin(cases), std::end(cases), bbs_trim_spaces);
}

TEST(TextEdits, CapitalizeWordsTouchesOnlyAsciiLetters) {
  const Edit cases[] = {
      {"hELLO   wORLD", "Hello   World"},
      {"", ""},
      {"3RD", "3rd"},
      {"O'BRIEN", "O'brien"},
      {" lead and trail ", " Lead And Trail "},
      {"tab\tSEPARATED", "Tab\tseparated"},
      {"\x80\xE9T\xFF z\xC9", "\x80\xe9t\xff Z\xc9"},
      {"@A[ `a{", "@a[ `a{"},  // the neighbours of the letter ranges stay
  };
  expect_edits(std::begin(cases), std::end(cases),
               [](char* text) { EXPECT_EQ(bbs_capitalize_words(text), text); });
}

TEST(TextEdits, JoinPathAddsOneBackslashWhereNeeded) {
  struct Join {
    const char* directory;
    const char* name;
    const char* joined;
  } cases[] = {
      {"C:\\BBS", "A.TXT", "C:\\BBS\\A.TXT"},
      {"C:\\", "A.TXT", "C:\\A.TXT"},
      {"C:", "A.TXT", "C:\\A.TXT"},
      {"", "A.TXT", "\\A.TXT"},
      {"C:\\100%\\%s%n", "%d.TXT", "C:\\100%\\%s%n\\%d.TXT"},
      {"C:\\BBS\\\\", "", "C:\\BBS\\\\"},
      {"C:\\BBS/", "A.TXT", "C:\\BBS/\\A.TXT"},
  };
  for (const Join& j : cases) {
    SCOPED_TRACE(testing::Message() << j.directory << " + " << j.name);
    char destination[64];
    std::memset(destination, '#', sizeof destination);
    EXPECT_EQ(bbs_join_path(destination, j.directory, j.name), destination);
    EXPECT_STREQ(destination, j.joined);
    EXPECT_EQ(destination[std::strlen(j.joined) + 1], '#');
    // Joined onto the directory's own buffer.
    char in_place[64];
    std::strcpy(in_place, j.directory);
    EXPECT_STREQ(bbs_join_path(in_place, in_place, j.name), j.joined);
  }
}

// ---------------------------------------------------------------------------------------
// The copy
// ---------------------------------------------------------------------------------------

DosFileTime stamp_of(const std::string& host_path) {
  struct stat info {};
  std::tm local{};
  if (stat(host_path.c_str(), &info) != 0) return {0, 0};
#ifdef _WIN32
  if (localtime_s(&local, &info.st_mtime) != 0) return {0, 0};
#else
  if (localtime_r(&info.st_mtime, &local) == nullptr) return {0, 0};
#endif
  return dos_pack_file_time(local);
}

void set_stamp(const std::string& host_path, DosFileTime words) {
  std::tm local = dos_unpack_file_time(words);
  const std::time_t when = std::mktime(&local);
#ifdef _WIN32
  struct _utimbuf times {
    when, when
  };
  ASSERT_EQ(_utime(host_path.c_str(), &times), 0);
#else
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, host_path.c_str(), times, 0), 0);
#endif
}

bool operator==(DosFileTime a, DosFileTime b) {
  return a.time == b.time && a.date == b.date;
}

// 2001-02-03 04:05:06: far from today, so a copy that kept its own time cannot pass.
constexpr DosFileTime kOldStamp = {4 << 11 | 5 << 5 | 6 / 2, (2001 - 1980) << 9 | 2 << 5 | 3};
constexpr DosFileTime kOtherStamp = {12 << 11, (1999 - 1980) << 9 | 9 << 5 | 9};

struct Region {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const Region&) const = default;
};

// The regions one handle holds locked, as a test follows them through a log.
struct HeldRegions {
  std::vector<Region> regions;

  bool overlaps(const Region& other) const {
    return std::any_of(regions.begin(), regions.end(), [&](const Region& held) {
      return other.offset < held.offset + held.length && held.offset < other.offset + other.length;
    });
  }
  // Whether [at, at + n) lies wholly inside held regions (adjacent ones may share the span).
  bool covers(std::uint64_t at, std::uint64_t n) const {
    const std::uint64_t end = at + n;
    while (at < end) {
      const auto held = std::find_if(regions.begin(), regions.end(), [&](const Region& r) {
        return r.offset <= at && at < r.offset + r.length;
      });
      if (held == regions.end()) return false;
      at = held->offset + held->length;
    }
    return true;
  }
  bool release(const Region& region) {
    const auto held = std::find(regions.begin(), regions.end(), region);
    if (held == regions.end()) return false;
    regions.erase(held);
    return true;
  }
};

// The regions a lock or unlock request names: one, or a run cut into blocks.
std::vector<Region> regions_of(const DosCall& call) {
  if (call.block == 0) return {{call.offset, call.length}};
  std::vector<Region> regions;
  for (std::uint64_t at = 0; at < call.length; at += call.block) {
    regions.push_back({call.offset + at, std::min(call.block, call.length - at)});
  }
  return regions;
}

class Copy : public ::testing::Test {
 protected:
  void SetUp() override { share_active = 1; }
  void TearDown() override { share_active = 0; }

  void make_source(std::size_t size) {
    source_bytes_ = pattern_bytes(size, 3);
    write_file(source_, source_bytes_);
    set_stamp(source_, kOldStamp);
  }
  void make_destination(std::size_t size) {
    destination_bytes_ = pattern_bytes(size, 4);
    write_file(destination_, destination_bytes_);
    set_stamp(destination_, kOtherStamp);
  }
  void copy() { bbs_copy_file(dos_path_of(source_).c_str(), dos_path_of(destination_).c_str()); }

  DosHandle opened(const std::string& host_path) const {
    for (const DosCall& call : dos_.of_kind(DosCall::kOpen)) {
      if (call.path == dos_path_of(host_path) && call.granted) return call.handle;
    }
    return kDosNoHandle;
  }

  void expect_destination_untouched() {
    EXPECT_EQ(read_file(destination_), destination_bytes_);
    EXPECT_TRUE(stamp_of(destination_) == kOtherStamp);
    EXPECT_EQ(opened(destination_), kDosNoHandle);
    for (const DosCall& call : dos_.of_kind(DosCall::kOpen)) {
      EXPECT_NE(call.path, dos_path_of(destination_)) << "the destination was opened";
    }
  }

  // Every block is locked in the source and then in the destination, at the same offset and
  // with its own length, before any of its bytes move, and unlocked after; every byte moved
  // lies inside locks held at the time in both files.  Nothing stays locked.
  void expect_blocks_under_locks(std::size_t size) {
    const DosHandle from = opened(source_);
    const DosHandle to = opened(destination_);
    ASSERT_NE(from, kDosNoHandle);
    ASSERT_NE(to, kDosNoHandle);
    HeldRegions source_locks;
    HeldRegions destination_locks;
    std::vector<Region> blocks;
    std::uint64_t copied = 0;
    for (const DosCall& call : dos_.calls) {
      HeldRegions* locks = call.handle == from ? &source_locks
                           : call.handle == to ? &destination_locks
                                               : nullptr;
      const auto moved = std::uint64_t(std::max<std::int64_t>(call.result, 0));
      switch (call.kind) {
        case DosCall::kLock:
          ASSERT_NE(locks, nullptr);
          ASSERT_TRUE(call.granted);
          for (const Region& block : regions_of(call)) {
            ASSERT_FALSE(locks->overlaps(block));
            locks->regions.push_back(block);
            if (locks == &source_locks) blocks.push_back(block);
            if (locks == &destination_locks) {
              EXPECT_NE(std::find(source_locks.regions.begin(), source_locks.regions.end(), block),
                        source_locks.regions.end())
                  << "not a block the source holds: " << block.offset;
            }
          }
          break;
        case DosCall::kUnlock:
          ASSERT_NE(locks, nullptr);
          for (const Region& block : regions_of(call)) {
            EXPECT_TRUE(locks->release(block)) << "unlock of a region not held: " << block.offset;
          }
          break;
        case DosCall::kCopy:
          EXPECT_TRUE(source_locks.covers(call.offset, moved));
          EXPECT_TRUE(destination_locks.covers(call.to_offset, moved));
          copied += moved;
          break;
        case DosCall::kRead:
          if (call.handle == from) {
            EXPECT_TRUE(source_locks.covers(call.offset, moved));
          }
          break;
        case DosCall::kWrite:
          if (call.handle != to) break;
          EXPECT_TRUE(destination_locks.covers(call.offset, moved));
          EXPECT_TRUE(source_locks.covers(call.offset, moved));
          copied += moved;
          break;
        default:
          break;
      }
    }
    EXPECT_TRUE(source_locks.regions.empty());
    EXPECT_TRUE(destination_locks.regions.empty());
    EXPECT_EQ(copied, size);
    std::vector<Region> expected;
    for (std::uint64_t at = 0; at < size; at += kCopyBlockSize) {
      expected.push_back({at, std::min<std::uint64_t>(size - at, kCopyBlockSize)});
    }
    EXPECT_EQ(blocks, expected);
  }

  ScopedEnv no_drive_c_{"TARNWICK_DRIVE_C", nullptr};
  ScopedEnv share_on_{"TARNWICK_SHARE", nullptr};
  TempDir dir_;
  const std::string source_ = dir_ / "SOURCE.DAT";
  const std::string destination_ = dir_ / "COPY.DAT";
  std::vector<std::uint8_t> source_bytes_;
  std::vector<std::uint8_t> destination_bytes_;
  ScriptedDos dos_;
};

// Whole blocks, a block and one byte, nothing at all; by the kernel, through the buffer, and
// by the kernel for part of the first block and the buffer for the rest.
TEST_F(Copy, CopiesEveryByteUnderItsLocksWithTheSourcesDateAndTime) {
  struct Way {
    const char* name;
    long kernel_copies;
    std::size_t kernel_limit;
  } ways[] = {{"kernel", -1, 0}, {"buffer", 0, 0}, {"kernel, then buffer", 3, 1000}};
  // 1,044,481 bytes are two runs of blocks held together, the second one block and a byte.
  for (const std::size_t size : {0u, 1u, 61440u, 61441u, 122880u, 200000u, 1044481u}) {
    for (const Way& way : ways) {
      SCOPED_TRACE(testing::Message() << size << " bytes, " << way.name);
      make_source(size);
      make_destination(150000);  // longer than most sources: it must be emptied first
      dos_.clear();
      dos_.kernel_copies = way.kernel_copies;
      dos_.kernel_copy_limit = way.kernel_limit;
      copy();
      EXPECT_EQ(read_file(destination_), source_bytes_);
      EXPECT_TRUE(stamp_of(destination_) == kOldStamp);
      EXPECT_EQ(read_file(source_), source_bytes_);
      expect_blocks_under_locks(size);
      EXPECT_EQ(dos_stream_open_count(), 0u);
    }
  }
}

TEST_F(Copy, MissingSourceLeavesTheDestinationUntouched) {
  make_destination(1000);
  copy();
  expect_destination_untouched();
  EXPECT_FALSE(file_exists(source_));
}

// Both files are opened deny write (0x20), the source for reading and the destination emptied
// for writing, so that no other node writes either while the copy runs.  While another handle
// has the source open for writing nothing is copied; while another has the destination open
// for writing the destination is neither emptied nor written.
TEST_F(Copy, BothFilesAreOpenedDenyWriteSoAWriterElsewhereStopsTheCopy) {
  make_source(70000);
  make_destination(1000);
  copy();
  ASSERT_EQ(read_file(destination_), source_bytes_);
  const std::vector<DosCall> opens = dos_.of_kind(DosCall::kOpen);
  ASSERT_EQ(opens.size(), 2u) << dos_.kinds();
  EXPECT_EQ(opens[0].path, dos_path_of(source_));
  EXPECT_EQ(opens[0].access, DosAccess::read);
  EXPECT_EQ(opens[0].share, 0x20);
  EXPECT_EQ(opens[1].path, dos_path_of(destination_));
  EXPECT_EQ(opens[1].access, DosAccess::write);
  EXPECT_EQ(opens[1].create, DosCreate::create_or_truncate);
  EXPECT_EQ(opens[1].share, 0x20);

  for (const std::string* written : {&source_, &destination_}) {
    SCOPED_TRACE(written == &source_ ? "source open for writing" : "destination open for writing");
    make_source(70000);
    make_destination(1000);
    DosStream* writer =
        dos_stream_open(dos_path_of(*written).c_str(), "r+b", kShareDenyNone, 0, nullptr);
    ASSERT_NE(writer, nullptr);
    dos_.clear();
    copy();
    dos_stream_close(writer);
    EXPECT_EQ(read_file(destination_), destination_bytes_);
    EXPECT_TRUE(stamp_of(destination_) == kOtherStamp);
    EXPECT_EQ(read_file(source_), source_bytes_);
    EXPECT_EQ(opened(destination_), kDosNoHandle);
    for (const DosCall& open : dos_.of_kind(DosCall::kOpen)) EXPECT_EQ(open.share, 0x20);
    EXPECT_EQ(dos_stream_open_count(), 0u);
  }
}

// Names with conversions in them are names: they are copied and traced as written.
TEST_F(Copy, PercentSignsInPathsAreData) {
  const std::string source = dir_ / "P%s%n.DAT";
  const std::string destination = dir_ / "Q%d%n.DAT";
  write_file(source, pattern_bytes(1000, 8));
  bbs_copy_file(dos_path_of(source).c_str(), dos_path_of(destination).c_str());
  EXPECT_EQ(read_file(destination), read_file(source));
  bbs_copy_file(dos_path_of(dir_ / "MISSING%s%n.DAT").c_str(), dos_path_of(destination).c_str());
  const bool traced = std::any_of(
      dos_.trace_lines.begin(), dos_.trace_lines.end(),
      [](const std::string& line) { return line.find("MISSING%s%n.DAT") != std::string::npos; });
  EXPECT_TRUE(traced);
}

// A lock that cannot be had in the middle of the copy stops it: the runs of blocks before it
// are copied, the copy keeps its own date, and nothing is left locked or open.  A run's source
// blocks are one request and its destination blocks the next.
TEST_F(Copy, BlockWhoseLockIsRefusedStopsTheCopy) {
  constexpr std::size_t kRun = std::size_t{kShareCopyRunBlocks} * kCopyBlockSize;
  struct Case {
    const char* name;
    std::size_t size;
    long granted;
    std::size_t copied;
  } cases[] = {
      {"the first run's source blocks", 150000, 0, 0},
      {"the first run's destination blocks", 150000, 1, 0},
      {"the second run's source blocks", kRun + 61441, 2, kRun},
      {"the second run's destination blocks", kRun + 61441, 3, kRun},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_source(c.size);
    make_destination(10);
    dos_.clear();
    dos_.grant_locks = c.granted;
    copy();
    const std::vector<std::uint8_t> copied = read_file(destination_);
    ASSERT_EQ(copied.size(), c.copied);
    EXPECT_TRUE(std::equal(copied.begin(), copied.end(), source_bytes_.begin()));
    EXPECT_FALSE(stamp_of(destination_) == kOldStamp);
    EXPECT_EQ(dos_.of_kind(DosCall::kUnlock).size(), std::size_t(c.granted));
    EXPECT_EQ(dos_stream_open_count(), 0u);
  }
}

// Both names reach one host file.  With sharing off nothing else would stop "wb" from
// emptying the source, so the refusal must come before the destination is opened.
TEST_F(Copy, CopyOntoItselfIsRefusedBeforeTheDestinationIsOpened) {
  make_source(70000);
  std::filesystem::create_hard_link(source_, dir_ / "HARD.DAT");
  std::vector<std::string> spellings{dos_path_of(dir_ / "HARD.DAT")};
#ifndef _WIN32
  // A Windows program may make symbolic links only with a privilege it is rarely given.
  std::filesystem::create_symlink(source_, dir_ / "SOFT.DAT");
  spellings.push_back(dos_path_of(dir_ / "SOFT.DAT"));
#endif
  std::string backslashed = dos_path_of(source_);
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  backslashed.replace(backslashed.size() - 10, 10, "source.dat");
  std::string upper = dos_path_of(source_);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  spellings.insert(spellings.end(), {dos_path_of(source_), backslashed, upper});
  for (const char* sharing : {"on", "off"}) {
    ScopedEnv setting{"TARNWICK_SHARE", sharing == std::string{"on"} ? nullptr : "off"};
    for (const std::string& destination : spellings) {
      SCOPED_TRACE(testing::Message() << destination << ", sharing " << sharing);
      dos_.clear();
      bbs_copy_file(dos_path_of(source_).c_str(), destination.c_str());
      EXPECT_EQ(read_file(source_), source_bytes_);
      EXPECT_TRUE(stamp_of(source_) == kOldStamp);
      EXPECT_EQ(dos_.of_kind(DosCall::kOpen).size(), 1u) << dos_.kinds();
      EXPECT_EQ(dos_stream_open_count(), 0u);
    }
  }
}

// A length the copy cannot count (beyond a signed 32-bit number, or not to be had) is refused
// before the destination is opened, never copied in part.
TEST_F(Copy, SourceTooLongToCountIsRefusedBeforeTheDestination) {
  make_destination(1000);
  for (const std::uintmax_t length : {std::uintmax_t{0x80000000}, std::uintmax_t{0x100000005}}) {
    SCOPED_TRACE(length);
    write_file(source_, {});
    std::filesystem::resize_file(source_, length);  // sparse: no disk is used
    dos_.clear();
    copy();
    expect_destination_untouched();
  }
  make_source(100);
  dos_.clear();
  dos_.fail_lengths = 1;
  copy();
  expect_destination_untouched();
}

// Without SHARE the copy takes no lock and still moves every byte, in runs by the kernel and
// through the buffer alike.
TEST_F(Copy, WithoutShareEveryByteIsCopiedAndNothingLocked) {
  share_active = 0;
  for (const long kernel_copies : {-1L, 0L}) {
    SCOPED_TRACE(kernel_copies == 0 ? "buffer" : "kernel");
    make_source(1044481);
    make_destination(10);
    dos_.clear();
    dos_.kernel_copies = kernel_copies;
    copy();
    EXPECT_EQ(read_file(destination_), source_bytes_);
    EXPECT_TRUE(stamp_of(destination_) == kOldStamp);
    EXPECT_EQ(dos_.count(DosCall::kLock) + dos_.count(DosCall::kUnlock), 0) << dos_.kinds();
  }
}

// Blocks that would end past the last DOS offset are refused whole, with sharing on or off:
// nothing is moved, and no offset wraps round to 0, where a lock would guard (and a write
// clobber) the first bytes.
TEST_F(Copy, BlocksPastTheLastDosOffsetAreRefusedAndNothingWraps) {
  constexpr std::uint32_t kNearTheEnd = 0xFFFF0000u;
  for (const std::int16_t sharing : {std::int16_t{1}, std::int16_t{0}}) {
    SCOPED_TRACE(sharing != 0 ? "sharing on" : "sharing off");
    share_active = sharing;
    write_file(source_, {});
    std::filesystem::resize_file(source_, std::uintmax_t{kNearTheEnd} + 0x20000);  // sparse
    make_destination(100);
    DosStream* from = sh_open(dos_path_of(source_).c_str(), "rb", kShareDenyWrite);
    DosStream* to = sh_open(dos_path_of(destination_).c_str(), "r+b", kShareDenyWrite);
    ASSERT_NE(from, nullptr);
    ASSERT_NE(to, nullptr);
    ASSERT_TRUE(dos_stream_seek(from, kNearTheEnd));
    ASSERT_TRUE(dos_stream_seek(to, kNearTheEnd));
    std::vector<std::uint8_t> buffer(kCopyBlockSize);
    dos_.clear();
    EXPECT_FALSE(sh_copy_blocks(from, to, 0x20000, kCopyBlockSize, buffer.data()));
    for (const DosCall& call : dos_.calls) {
      if (call.kind == DosCall::kLock) {
        EXPECT_FALSE(call.granted) << "locked [" << call.offset << ", +" << call.length << ")";
      }
      if (call.kind == DosCall::kWrite || call.kind == DosCall::kCopy) {
        const std::uint64_t at = call.kind == DosCall::kCopy ? call.to_offset : call.offset;
        EXPECT_GE(at, kNearTheEnd) << dos_.kinds();
        EXPECT_LE(call.result, 0) << "bytes moved past the last DOS offset";
      }
    }
    dos_stream_close(to);
    dos_stream_close(from);
    struct stat after {};
    ASSERT_EQ(stat(destination_.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, off_t{100}) << "part of the run was written";
    EXPECT_EQ(read_file(destination_), destination_bytes_);
  }
}

// ---------------------------------------------------------------------------------------
// The copy against a real second node
// ---------------------------------------------------------------------------------------

class CopyNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    share_active = 1;
    write_file(source_, source_bytes_);
    set_stamp(source_, kOldStamp);
  }
  void TearDown() override { share_active = 0; }

  // Runs the copy while a child playing `role` holds the destination, and lets go about
  // 1.5 s later.
  void copy_while_held(const ChildRole& role) {
    Child holder(role, {dos_path_of(destination_)});
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(holder.peer().receive(), 'H');
    holder.peer().send('G');
    const auto start = std::chrono::steady_clock::now();
    bbs_copy_file(dos_path_of(source_).c_str(), dos_path_of(destination_).c_str());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1000));
    EXPECT_LT(waited, std::chrono::milliseconds(5000));
    EXPECT_EQ(holder.join(), 0);
    EXPECT_EQ(read_file(destination_), source_bytes_);
    EXPECT_TRUE(stamp_of(destination_) == kOldStamp);
  }

  ScopedEnv no_drive_c_{"TARNWICK_DRIVE_C", nullptr};
  ScopedEnv share_on_{"TARNWICK_SHARE", nullptr};
  TempDir dir_;
  const std::string source_ = dir_ / "SOURCE.DAT";
  const std::string destination_ = dir_ / "COPY.DAT";
  const std::vector<std::uint8_t> source_bytes_ = pattern_bytes(100000, 5);
};

// A node holding the destination (args[0]) as `hold` takes it, says 'H', and on 'G' lets go
// about 1.5 s later.
template <bool (*hold)(const std::string& dos_path)>
int hold_destination(Peer& parent, const ChildArgs& args) {
  if (!hold(args.at(0))) return 1;
  parent.send('H');
  if (!parent.expect('G')) return 2;
  dos_host_services().wait_ms(1500);
  return 0;  // leaving closes the stream, which drops its sharing mode and locks
}

bool open_deny_write(const std::string& dos_path) {
  return dos_stream_open(dos_path.c_str(), "rb", kShareDenyWrite, 0, nullptr) != nullptr;
}

// Reads the destination, deny none, and holds a lock in its second block.
bool lock_second_block(const std::string& dos_path) {
  DosStream* stream = dos_stream_open(dos_path.c_str(), "rb", kShareDenyNone, 0, nullptr);
  return stream != nullptr && dos_host_services().lock(dos_stream_handle(stream), 70000, 10, 0) ==
                                  DosLockResult::granted;
}

const ChildRole kDenyWriteHolder{"CopyNodes.deny_write_holder", hold_destination<open_deny_write>};
const ChildRole kBlockLockHolder{"CopyNodes.block_lock_holder",
                                 hold_destination<lock_second_block>};

TEST_F(CopyNodes, CopyWaitsForADenyWriteOpenOfTheDestination) {
  write_file(destination_, {'o', 'l', 'd'});
  copy_while_held(kDenyWriteHolder);
}

TEST_F(CopyNodes, CopyWaitsForALockInTheDestination) {
  write_file(destination_, pattern_bytes(80000, 6));
  copy_while_held(kBlockLockHolder);
}

}  // namespace
