// The small translators: stream open modes, and DOS file time words to and from local time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "dos/dos.h"
#include "tests/test_support.h"

namespace {

TEST(DosParseOpenMode, AcceptsStreamModes) {
  struct Case {
    const char* mode;
    DosAccess access;
    DosCreate create;
    bool append;
  } cases[] = {
      {"r", DosAccess::read, DosCreate::open_existing, false},
      {"rb", DosAccess::read, DosCreate::open_existing, false},
      {"r+b", DosAccess::read_write, DosCreate::open_existing, false},
      {"rb+", DosAccess::read_write, DosCreate::open_existing, false},
      {"wb", DosAccess::write, DosCreate::create_or_truncate, false},
      {"w+b", DosAccess::read_write, DosCreate::create_or_truncate, false},
      {"w+bx", DosAccess::read_write, DosCreate::create_new, false},
      {"wx", DosAccess::write, DosCreate::create_new, false},
      {"a", DosAccess::write, DosCreate::open_or_create, true},
      {"ab+", DosAccess::read_write, DosCreate::open_or_create, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    DosOpenMode parsed{DosAccess::read, DosCreate::open_existing, false};
    ASSERT_TRUE(dos_parse_open_mode(c.mode, &parsed));
    EXPECT_EQ(parsed.access, c.access);
    EXPECT_EQ(parsed.create, c.create);
    EXPECT_EQ(parsed.append, c.append);
  }
}

TEST(DosParseOpenMode, RejectsAnythingElse) {
  for (const char* mode : {"", "x", "b", "+", "r++", "rbb", "rt", "rx", "ax", "wxx", "r+b+", "R"}) {
    SCOPED_TRACE(mode);
    DosOpenMode parsed{};
    EXPECT_FALSE(dos_parse_open_mode(mode, &parsed));
  }
}

std::tm local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return t;
}

TEST(DosFileTime, PacksKnownWordsAndClampsToTheDosRange) {
  struct Case {
    std::tm local;
    std::uint16_t time, date;
  } cases[] = {
      {local_time(2026, 12, 22, 13, 45, 30), 0x6DAF, 0x5D96},
      {local_time(2026, 12, 22, 13, 45, 31), 0x6DAF, 0x5D96},  // two-second resolution
      {local_time(1980, 1, 1, 0, 0, 0), 0x0000, 0x0021},
      {local_time(2107, 12, 31, 23, 59, 58), 0xBF7D, 0xFF9F},
      {local_time(2016, 12, 31, 23, 59, 60), 0xBF7D, 0x499F},  // a leap second
      {local_time(1979, 12, 31, 23, 59, 59), 0x0000, 0x0021},
      {local_time(1970, 6, 15, 12, 0, 0), 0x0000, 0x0021},
      {local_time(2108, 1, 1, 0, 0, 0), 0xBF7D, 0xFF9F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.local.tm_year + 1900 << "-" << c.local.tm_mon + 1 << "-" << c.local.tm_mday
                 << " " << c.local.tm_hour << ":" << c.local.tm_min << ":" << c.local.tm_sec);
    const DosFileTime words = dos_pack_file_time(c.local);
    EXPECT_EQ(words.time, c.time);
    EXPECT_EQ(words.date, c.date);
  }
}

TEST(DosFileTime, UnpacksWordsThatPackBackUnchanged) {
  const std::tm unpacked = dos_unpack_file_time({0x6DAF, 0x5D96});
  EXPECT_EQ(unpacked.tm_year, 2026 - 1900);
  EXPECT_EQ(unpacked.tm_mon, 11);
  EXPECT_EQ(unpacked.tm_mday, 22);
  EXPECT_EQ(unpacked.tm_hour, 13);
  EXPECT_EQ(unpacked.tm_min, 45);
  EXPECT_EQ(unpacked.tm_sec, 30);
  EXPECT_EQ(unpacked.tm_isdst, -1);

  const DosFileTime words[] = {
      {0x0000, 0x0021}, {0x6DAF, 0x5D96}, {0xBF7D, 0xFF9F}, {0x0001, 0x0221}, {0x7BBD, 0x3A5C}};
  for (const DosFileTime& w : words) {
    SCOPED_TRACE(testing::Message() << std::hex << w.time << " " << w.date);
    const DosFileTime back = dos_pack_file_time(dos_unpack_file_time(w));
    EXPECT_EQ(back.time, w.time);
    EXPECT_EQ(back.date, w.date);
  }
}

// What each sharing mode lets other opens do: the share flags of a host whose opens carry
// them, and the marks the Linux host sets.  Anything that is no sharing mode is refused.
TEST(DosShareAllows, EachSharingModeLetsOthersDoWhatDosLets) {
  struct Case {
    std::uint16_t share;
    bool valid;
    bool read;
    bool write;
  } cases[] = {
      {0x00, true, false, false},  // compatibility mode
      {0x10, true, false, false},  // deny all
      {0x20, true, true, false},   // deny write
      {0x30, true, false, true},   // deny read
      {0x40, true, true, true},    // deny none
      {0x50, false, false, false}, {0x70, false, false, false},   {0x41, false, false, false},
      {0x80, false, false, false}, {0xFFFF, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "share 0x" << std::hex << c.share);
    DosShareAllows allows{true, true};
    ASSERT_EQ(dos_share_allows(c.share, &allows), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(allows.read, c.read);
    EXPECT_EQ(allows.write, c.write);
  }
}

// TZ for the life of the object; the C runtime's tzset makes localtime see each change.
void reread_time_zone() {
#ifdef _WIN32
  _tzset();
#else
  tzset();
#endif
}

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    set_env("TZ", zone);
    reread_time_zone();
  }
  ~ScopedTimeZone() {
    set_env("TZ", old_ ? old_->c_str() : nullptr);
    reread_time_zone();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// Central European time as each host's C runtime can be told it.  The Windows runtime takes a
// zone's name and offset from TZ but keeps summer time by rules of its own (the US rules on
// Windows, none under Wine), so on Windows the zone is one hour east all year: the same words
// then name 11:00 UTC in July.
#ifdef _WIN32
constexpr const char* kCentralEurope = "CET-1";
constexpr std::time_t kJulyNoonUtc = 1751367600;  // 2025-07-01 11:00 UTC
#else
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr std::time_t kJulyNoonUtc = 1751364000;  // 2025-07-01 10:00 UTC
#endif

// The words are local time: the file's host time must be the instant they name in the zone in
// force, daylight saving included, and must read back as the same words.
TEST(DosFileTime, HostFileTimeRoundTripsThroughARealFile) {
  struct Case {
    const char* zone;
    DosFileTime words;
    std::time_t utc;
  } cases[] = {
      {"UTC0", {0x6DAF, 0x5D96}, 1797947130},            // 2026-12-22 13:45:30
      {kCentralEurope, {0x6000, 0x5AE1}, kJulyNoonUtc},  // 2025-07-01 12:00 local
      {kCentralEurope, {0x43C0, 0x5A2F}, 1736926200},    // 2025-01-15 08:30 CET
  };
  TempDir dir;
  ScopedEnv drive_c("TARNWICK_DRIVE_C", nullptr);
  const std::string file = dir / "STAMP.DAT";
  write_file(file, pattern_bytes(4));
  const DosServices& host = dos_host_services();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.zone << " " << std::hex << c.words.time << " " << c.words.date);
    ScopedTimeZone zone(c.zone);
    DosHandle handle = kDosNoHandle;
    ASSERT_EQ(host.open(dos_path_of(file).c_str(), DosAccess::read_write, DosCreate::open_existing,
                        kDosDenyNone, 0, &handle),
              DosOpenError::none);
    ASSERT_TRUE(host.set_file_time(handle, c.words.time, c.words.date));
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    ASSERT_TRUE(host.get_file_time(handle, &time, &date));
    host.close(handle);
    EXPECT_EQ(time, c.words.time);
    EXPECT_EQ(date, c.words.date);
    struct stat info;
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, c.utc);
  }
}

}  // namespace
