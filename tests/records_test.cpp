// Record access on real files in temp trees: where each record lies, what a transfer moves and
// locks, what it carries, how it retries and when it gives up; the conference openers and
// counts.  The scripted double shows the opens and locks; a wrapping table fails writes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bbsdata/bbsdata.h"
#include "bbsdata/internal.h"
#include "tests/record_fixture.h"

namespace {

using namespace record_test;
using bbs_tree::MainShape;

// One record file as the tests see it: its operations, buffer, stream and where it lies.
struct Kind {
  const char* label;
  std::int16_t (*read)(std::int16_t);
  std::int16_t (*write)(std::int16_t);
  std::uint8_t* buffer;
  std::size_t size;
  DosStream** stream;
  const char* file;     // on disk, in MWORK
  const char* message;  // its name in fatal messages
};

const Kind kMconf{"MCONF.DAT", bbs_read_mconf,  bbs_write_mconf, bbs_conference.raw,
                  256,         &bbs_mconf_file, "MCONF.DAT",     "MCONF.DAT"};
const Kind kFarea{"FAREA.DAT", bbs_read_farea,  bbs_write_farea, bbs_file_area.raw,
                  1280,        &bbs_farea_file, "FAREA.DAT",     "FAREA.DAT"};
const Kind kUsers{"USERS.DAT", bbs_read_user,   bbs_write_user, bbs_user.raw,
                  256,         &bbs_users_file, "USERS.DAT",    "USERS.DAT"};
const Kind kPtr{"M0005.PTR", bbs_read_msg_ptr,  bbs_write_msg_ptr, bbs_msg_ptr.raw,
                239,         &bbs_msg_ptr_file, "M0005.PTR",       "Conference PTR file"};
const Kind kIdx{"M0012.IDX", bbs_read_msg_idx,  bbs_write_msg_idx, bbs_msg_idx.raw,
                16,          &bbs_msg_idx_file, "M0012.IDX",       "Conference IDX file"};

std::vector<std::uint8_t> bytes_of(const std::uint8_t* at, std::size_t size) {
  return {at, at + size};
}

std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& bytes, std::size_t from,
                                std::size_t size) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(from),
          bytes.begin() + static_cast<std::ptrdiff_t>(from + size)};
}

class Records : public RecordTest {
 protected:
  // 3 conferences, `areas` file areas, `users` users; conference 5's PTR file of `ptr_records`
  // and conference 12's IDX file of `idx_records`, both opened (the IDX first).
  void build(std::size_t areas = 4, std::size_t users = 3, std::size_t ptr_records = 3,
             std::size_t idx_records = 3) {
    bbs_tree::write_main_dir(root / "TRIBBS", MainShape{3, areas, users, 1});
    write_file(mwork("M0005.PTR"), pattern_bytes(ptr_records * 239, kPtrSalt));
    write_file(mwork("M0012.IDX"), pattern_bytes(idx_records * 16, kIdxSalt));
    bbs_load();
    bbs_open_msg_idx(12);
    bbs_open_msg_ptr(5);
  }
};

// Record n at (n - 1) x size with the product in 32 bits: FAREA.DAT record 200 at 254,720,
// USERS.DAT record 130 at 33,024, IDX record 5,000 at 79,984.  A read fills the buffer with
// exactly those bytes under a lock of exactly them; a write changes exactly them.
TEST_F(Records, EachRecordLiesAtItsOffsetFormedIn32Bits) {
  build(200, 130, 300, 5000);
  const struct {
    const Kind& kind;
    std::int16_t n;
    std::uint32_t offset;
  } cases[] = {
      {kMconf, 1, 0},       {kMconf, 3, 512},    {kFarea, 200, 254720}, {kFarea, 2, 1280},
      {kUsers, 130, 33024}, {kUsers, 1, 0},      {kPtr, 300, 71461},    {kPtr, 2, 239},
      {kIdx, 5000, 79984},  {kIdx, 2049, 32768},
  };
  std::set<std::string> first_use;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind.label << " record " << c.n);
    const std::vector<std::uint8_t> before = read_file(mwork(c.kind.file));
    ScriptedDos dos;
    sh_detect_share();

    std::memset(c.kind.buffer, 0, c.kind.size);
    EXPECT_EQ(c.kind.read(c.n), 1);
    EXPECT_EQ(bytes_of(c.kind.buffer, c.kind.size), slice(before, c.offset, c.kind.size));

    const std::vector<std::uint8_t> mine = pattern_bytes(c.kind.size, 99);
    std::memcpy(c.kind.buffer, mine.data(), mine.size());
    EXPECT_EQ(c.kind.write(c.n), 1);
    std::vector<std::uint8_t> expected = before;
    std::copy(mine.begin(), mine.end(), expected.begin() + c.offset);
    EXPECT_EQ(read_file(mwork(c.kind.file)), expected);

    // Both transfers locked exactly the record, through this file's stream.  MCONF.DAT and
    // FAREA.DAT were closed by the loader: their first transfer opens them.
    ASSERT_EQ(dos.count(DosCall::kLock), 2);
    ASSERT_EQ(dos.count(DosCall::kUnlock), 2);
    for (const DosCall& call : dos.calls) {
      if (call.kind != DosCall::kLock && call.kind != DosCall::kUnlock) continue;
      EXPECT_EQ(call.handle, dos_stream_handle(*c.kind.stream));
      EXPECT_EQ(call.offset, c.offset);
      EXPECT_EQ(call.length, c.kind.size);
    }
    if (first_use.insert(c.kind.file).second && c.kind.stream != kUsers.stream &&
        c.kind.stream != kPtr.stream && c.kind.stream != kIdx.stream) {
      EXPECT_EQ(opened_names(dos), std::vector<std::string>{c.kind.file});
    } else {
      EXPECT_EQ(dos.count(DosCall::kOpen), 0);
    }
  }
  // The files nobody wrote are as they were.
  EXPECT_EQ(read_file(mwork("USERS.SUP")),
            pattern_bytes(130 * (3 * 10 + 200 * 2), bbs_tree::kSupSalt));
}

// A USERS.SUP record is the conference part then the area part, each moved and locked by
// itself; a part with no entries takes no bytes, no transfer and no lock.
TEST_F(Records, UserSupplementRecordIsTwoPartsEachLockedByItself) {
  const struct {
    std::size_t conferences, areas;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> locks;  // record 2's
  } cases[] = {
      {3, 4, {{38, 30}, {68, 8}}}, {3, 0, {{30, 30}}}, {0, 4, {{8, 8}}}, {0, 0, {}},
      {1, 1, {{12, 10}, {22, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.conferences << " conferences, " << c.areas << " areas");
    bbs_tree::write_main_dir(root / "TRIBBS", MainShape{c.conferences, c.areas, 3, 1});
    bbs_load();
    const std::size_t conf_bytes = c.conferences * 10;
    const std::size_t area_bytes = c.areas * 2;
    const std::size_t record = conf_bytes + area_bytes;
    const std::vector<std::uint8_t> before = read_file(mwork("USERS.SUP"));
    ScriptedDos dos;
    sh_detect_share();

    EXPECT_EQ(bbs_read_user_sup(2), static_cast<std::int16_t>(c.areas));
    if (c.conferences != 0) {
      EXPECT_EQ(bytes_of(bbs_conf_stats[0].raw, conf_bytes), slice(before, record, conf_bytes));
    }
    if (c.areas != 0) {
      EXPECT_EQ(bytes_of(bbs_area_stats[0].raw, area_bytes),
                slice(before, record + conf_bytes, area_bytes));
    }
    const std::vector<std::uint8_t> mine = pattern_bytes(record, 98);
    if (c.conferences != 0) std::memcpy(bbs_conf_stats[0].raw, mine.data(), conf_bytes);
    if (c.areas != 0) std::memcpy(bbs_area_stats[0].raw, mine.data() + conf_bytes, area_bytes);
    EXPECT_EQ(bbs_write_user_sup(2), static_cast<std::int16_t>(c.areas));
    std::vector<std::uint8_t> expected = before;
    std::copy(mine.begin(), mine.end(), expected.begin() + static_cast<std::ptrdiff_t>(record));
    EXPECT_EQ(read_file(mwork("USERS.SUP")), expected);

    std::vector<std::pair<std::uint32_t, std::uint32_t>> locks;
    for (const DosCall& lock : dos.of_kind(DosCall::kLock)) {
      EXPECT_EQ(lock.handle, dos_stream_handle(bbs_users_sup_file));
      locks.emplace_back(lock.offset, lock.length);
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> twice = c.locks;
    twice.insert(twice.end(), c.locks.begin(), c.locks.end());
    EXPECT_EQ(locks, twice);  // the read's, then the write's
    EXPECT_EQ(dos.count(DosCall::kUnlock), static_cast<int>(twice.size()));
    bbs_cleanup();
  }
}

// Writing record count + 1 appends; the loader's counts stay, the conference counts see it.
TEST_F(Records, WritingOnePastTheLastRecordAppends) {
  build();
  const struct {
    const Kind& kind;
    std::int16_t count;
    std::int16_t (*recount)();
  } cases[] = {
      {kMconf, 3, nullptr},         {kFarea, 4, nullptr},         {kUsers, 3, nullptr},
      {kPtr, 3, bbs_count_msg_ptr}, {kIdx, 3, bbs_count_msg_idx},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind.label);
    const std::vector<std::uint8_t> before = read_file(mwork(c.kind.file));
    ASSERT_EQ(before.size(), c.kind.size * static_cast<std::size_t>(c.count));
    const std::vector<std::uint8_t> mine = pattern_bytes(c.kind.size, 97);
    std::memcpy(c.kind.buffer, mine.data(), mine.size());
    EXPECT_EQ(c.kind.write(static_cast<std::int16_t>(c.count + 1)), 1);
    std::vector<std::uint8_t> expected = before;
    expected.insert(expected.end(), mine.begin(), mine.end());
    EXPECT_EQ(read_file(mwork(c.kind.file)), expected);
    if (c.recount != nullptr) {
      EXPECT_EQ(c.recount(), c.count + 1);
    }
  }
  // USERS.SUP too, one record of 38 bytes.
  const std::vector<std::uint8_t> sup = read_file(mwork("USERS.SUP"));
  EXPECT_EQ(bbs_write_user_sup(4), 4);
  EXPECT_EQ(read_file(mwork("USERS.SUP")).size(), sup.size() + 38);
  EXPECT_EQ(bbs_conference_count, 3);
  EXPECT_EQ(bbs_file_area_count, 4);
  EXPECT_EQ(bbs_user_count, 3);
}

// A lock that another node holds for a whole budget of attempts (60 windows of 1,000 ms)
// closes the file and reopens the right one: for a conference file, that of the conference
// opened last of its kind, even after a conference of the other kind (and a TXT file) was
// opened since.  It is no fault of the file: no wait, and no limit on how often it happens.
TEST_F(Records, RefusedLockReopensTheRightFileAndIsNeverAFault) {
  build();
  bbs_read_mconf(1);  // MCONF.DAT and FAREA.DAT open, as after their first transfer
  bbs_read_farea(1);
  bbs_open_msg_txt(9);
  EXPECT_EQ(bbs_msg_ptr_conference, 5);
  EXPECT_EQ(bbs_msg_idx_conference, 12);
  const struct {
    const Kind& kind;
    int refusals;
    int reopens;
  } cases[] = {
      {kIdx, 60, 1},   {kPtr, 60, 1},   {kIdx, 59, 0},    {kPtr, 180, 3},
      {kUsers, 61, 1}, {kMconf, 60, 1}, {kFarea, 120, 2},
  };
  for (const auto& c : cases) {
    for (bool reading : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.kind.label << (reading ? " read, " : " write, ")
                                      << c.refusals << " refusals");
      const std::vector<std::uint8_t> before = read_file(mwork(c.kind.file));
      ScriptedDos dos;
      sh_detect_share();
      dos.refuse_locks = c.refusals;
      const std::vector<std::uint8_t> mine = pattern_bytes(c.kind.size, 96);
      std::memcpy(c.kind.buffer, mine.data(), mine.size());
      EXPECT_EQ(reading ? c.kind.read(2) : c.kind.write(2), 1);
      std::vector<std::uint8_t> expected = before;
      if (reading) {
        EXPECT_EQ(bytes_of(c.kind.buffer, c.kind.size), slice(before, c.kind.size, c.kind.size));
      } else {
        std::copy(mine.begin(), mine.end(),
                  expected.begin() + static_cast<std::ptrdiff_t>(c.kind.size));
      }
      EXPECT_EQ(read_file(mwork(c.kind.file)), expected);
      EXPECT_EQ(opened_names(dos),
                std::vector<std::string>(static_cast<std::size_t>(c.reopens), c.kind.file));
      EXPECT_EQ(dos.count(DosCall::kClose), c.reopens);
      EXPECT_EQ(dos.count(DosCall::kWait), 0);
      EXPECT_EQ(dos.count(DosCall::kLock), c.refusals + 1);
      for (const DosCall& lock : dos.of_kind(DosCall::kLock)) EXPECT_EQ(lock.window, 1000u);
    }
  }
  EXPECT_EQ(bbs_msg_ptr_conference, 5);
  EXPECT_EQ(bbs_msg_idx_conference, 12);
}

// USERS.SUP's retry reopens USERS.SUP whichever part was refused.
TEST_F(Records, RefusedPartOfAUserSupplementRecordReopensUsersSup) {
  build();
  const std::vector<std::uint8_t> before = read_file(mwork("USERS.SUP"));
  for (int refusals : {60, 61, 120}) {
    SCOPED_TRACE(refusals);
    ScriptedDos dos;
    sh_detect_share();
    dos.refuse_locks = refusals;
    EXPECT_EQ(bbs_read_user_sup(3), 4);
    EXPECT_EQ(bytes_of(bbs_conf_stats[0].raw, 30), slice(before, 76, 30));
    EXPECT_EQ(bytes_of(bbs_area_stats[0].raw, 8), slice(before, 106, 8));
    EXPECT_EQ(opened_names(dos),
              std::vector<std::string>(static_cast<std::size_t>(refusals / 60), "USERS.SUP"));
    EXPECT_EQ(dos.count(DosCall::kWait), 0);
  }
}

// A record that the file can never give (beyond its end, or numbered below 1) or never take
// (a disk that refuses every write): three passes a second apart, then the clear message.
// Nothing is changed on the way.
TEST_F(Records, RecordThatCanNeverMoveEndsAfterThreePassesWithItsMessage) {
  build();
  const struct {
    const Kind& kind;
    std::int16_t n;
    bool reading;
  } cases[] = {
      {kMconf, 4, true},  {kFarea, 5, true},  {kUsers, 4, true},  {kPtr, 4, true},
      {kIdx, 4, true},    {kIdx, 0, true},    {kUsers, -1, true}, {kMconf, 1, false},
      {kFarea, 1, false}, {kUsers, 2, false}, {kPtr, 4, false},   {kIdx, 1, false},
      {kIdx, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind.label << (c.reading ? " read " : " write ") << c.n);
    const std::vector<std::uint8_t> before = read_file(mwork(c.kind.file));
    ScriptedDos dos;
    sh_detect_share();
    dos.fail_writes = c.reading ? 0 : 1000;
    const std::string message =
        fatal_message([&] { c.reading ? c.kind.read(c.n) : c.kind.write(c.n); });
    EXPECT_EQ(message,
              std::string(c.reading ? "Disk read error: " : "Disk write error: ") + c.kind.message);
    const std::vector<DosCall> waits = dos.of_kind(DosCall::kWait);
    ASSERT_EQ(waits.size(), 2u);
    for (const DosCall& wait : waits) EXPECT_EQ(wait.length, kShareWaitMs);
    for (const std::string& name : opened_names(dos)) EXPECT_EQ(name, c.kind.file);
    EXPECT_EQ(read_file(mwork(c.kind.file)), before);
    EXPECT_EQ(dos.count(DosCall::kLock), dos.count(DosCall::kUnlock));
  }
  // And the two-part record.
  for (bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "USERS.SUP read 4" : "USERS.SUP write 1");
    ScriptedDos faults;
    faults.fail_writes = reading ? 0 : 1000;
    EXPECT_EQ(fatal_message([&] { reading ? bbs_read_user_sup(4) : bbs_write_user_sup(1); }),
              reading ? "Disk read error: USERS.SUP" : "Disk write error: USERS.SUP");
    EXPECT_EQ(faults.count(DosCall::kWait), 2);
  }
}

// A lock the host refuses for good (a file system that cannot lock byte ranges, a full lock
// table) is a fault of the file, not another node's lock: it is not waited for, and not taken
// again at once either.  Each operation makes its three passes a second apart, one lock request
// and at most one open each, then ends with the clear message, having changed nothing.
TEST_F(Records, LockTheHostRefusesIsAFaultOfTheFileNotAWait) {
  bbs_tree::write_main_dir(root / "TRIBBS", MainShape{3, 4, 3, 1});
  write_file(mwork("USERS.IDX"), index_bytes({{5, 1}, {7, 2}, {9, 3}}));
  write_file(mwork("M0005.PTR"), pattern_bytes(3 * 239, kPtrSalt));
  write_file(mwork("M0012.IDX"), msg_idx_bytes({10, 20, 30}));
  bbs_load();
  bbs_open_msg_idx(12);
  bbs_open_msg_ptr(5);
  const struct {
    const char* label;
    void (*run)();
    const char* message;
  } cases[] = {
      {"read MCONF.DAT", [] { bbs_read_mconf(1); }, "Disk read error: MCONF.DAT"},
      {"write FAREA.DAT", [] { bbs_write_farea(1); }, "Disk write error: FAREA.DAT"},
      {"read USERS.DAT", [] { bbs_read_user(2); }, "Disk read error: USERS.DAT"},
      {"write USERS.DAT", [] { bbs_write_user(2); }, "Disk write error: USERS.DAT"},
      {"read USERS.SUP", [] { bbs_read_user_sup(2); }, "Disk read error: USERS.SUP"},
      {"write USERS.SUP", [] { bbs_write_user_sup(2); }, "Disk write error: USERS.SUP"},
      {"read PTR", [] { bbs_read_msg_ptr(1); }, "Disk read error: Conference PTR file"},
      {"write IDX", [] { bbs_write_msg_idx(1); }, "Disk write error: Conference IDX file"},
      {"search IDX", [] { bbs_find_msg_idx(20); }, "Disk read error: Conference IDX file"},
      {"bump counters", [] { bbs_bump_counters(5, 7, 1); }, "Disk read error: USERS.DAT"},
      {"adjust counter", [] { bbs_adjust_conference_counter(7, 1, 2); },
       "Disk read error: USERS.SUP"},
      {"read SYSDAT1.DAT", [] { bbs_read_sysdat1(); }, "Disk read error: SYSDAT1.DAT"},
      {"write SYSDAT1.DAT", [] { bbs_write_sysdat1(); }, "Disk write error: SYSDAT1.DAT"},
  };
  const std::string files[] = {"TRIBBS/SYSDAT1.DAT",     "TRIBBS/MWORK/MCONF.DAT",
                               "TRIBBS/MWORK/FAREA.DAT", "TRIBBS/MWORK/USERS.DAT",
                               "TRIBBS/MWORK/USERS.SUP", "TRIBBS/MWORK/M0005.PTR",
                               "TRIBBS/MWORK/M0012.IDX"};
  std::vector<std::vector<std::uint8_t>> before;
  for (const std::string& file : files) before.push_back(read_file(root / file));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedDos dos;
    sh_detect_share();
    dos.lock_refusal = DosLockResult::invalid;
    dos.refuse_locks = 1000;  // a bound: a regression to endless passes ends, and shows
    EXPECT_EQ(fatal_message(c.run), c.message);
    EXPECT_EQ(dos.count(DosCall::kLock), 3);
    EXPECT_LE(dos.count(DosCall::kOpen), 4);  // MCONF.DAT is not open after the load
    const std::vector<DosCall> waits = dos.of_kind(DosCall::kWait);
    ASSERT_EQ(waits.size(), 2u);
    for (const DosCall& wait : waits) EXPECT_EQ(wait.length, 1000u);
    for (std::size_t i = 0; i < std::size(files); ++i) {
      EXPECT_EQ(read_file(root / files[i]), before[i]) << files[i];
    }
  }
}

// What a pass makes of each way its block transfer ended: another node's lock is tried again,
// anything the file did is a fault, counted towards the three passes.
TEST(RecordPass, EachWayATransferEndsIsARetryOrAFault) {
  const struct {
    ShTransfer ended;
    BbsDirection direction;
    BbsPass pass;
  } cases[] = {
      {ShTransfer::moved, BbsDirection::read, BbsPass::moved},
      {ShTransfer::moved, BbsDirection::write, BbsPass::moved},
      {ShTransfer::lock_refused, BbsDirection::read, BbsPass::refused},
      {ShTransfer::lock_refused, BbsDirection::write, BbsPass::refused},
      {ShTransfer::fault, BbsDirection::read, BbsPass::read_fault},
      {ShTransfer::fault, BbsDirection::write, BbsPass::write_fault},
      {ShTransfer::end_of_file, BbsDirection::read, BbsPass::read_fault},
      {ShTransfer::end_of_file, BbsDirection::write, BbsPass::write_fault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << static_cast<int>(c.ended) << " " << static_cast<int>(c.direction));
    EXPECT_EQ(bbs_pass_outcome(c.ended, c.direction), c.pass);
  }
}

// The same decisions on a record of USERS.DAT, each way of ending scripted through the double:
// how many transfers a record takes, how many waits of a fault passing, and whether the run
// ends.  Three budgets of another node's lock are no fault; three faults of the file end it.
TEST_F(Records, EachWayATransferEndsDecidesWhetherItIsMadeAgain) {
  build();
  const struct {
    const char* what;
    bool reading;
    std::int16_t n;
    std::function<void(ScriptedDos&)> script;
    int locks;
    int waits;
    std::string fatal;  // "" when the record moves
  } cases[] = {
      {"read, another node's lock for three whole budgets", true, 2,
       [](ScriptedDos& d) { d.refuse_locks = 3 * kShareAttempts; }, 3 * kShareAttempts + 1, 0, ""},
      {"write, another node's lock for three whole budgets", false, 2,
       [](ScriptedDos& d) { d.refuse_locks = 3 * kShareAttempts; }, 3 * kShareAttempts + 1, 0, ""},
      {"read, the lock refused by the host for good", true, 2,
       [](ScriptedDos& d) {
         d.lock_refusal = DosLockResult::invalid;
         d.refuse_locks = 1000;
       },
       3, 2, "Disk read error: USERS.DAT"},
      {"read past the end of the file", true, 4, [](ScriptedDos&) {}, 3, 2,
       "Disk read error: USERS.DAT"},
      {"read, one that the host fails halfway", true, 2,
       [](ScriptedDos& d) { d.fail_at = d.requests + 2; }, 2, 1, ""},
      {"write, one that the host fails", false, 2, [](ScriptedDos& d) { d.fail_writes = 1; }, 2, 1,
       ""},
      {"write, every one the host fails", false, 2, [](ScriptedDos& d) { d.fail_writes = 1000; }, 3,
       2, "Disk write error: USERS.DAT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDos dos;
    sh_detect_share();
    c.script(dos);
    const std::string message =
        fatal_message([&] { c.reading ? bbs_read_user(c.n) : bbs_write_user(c.n); });
    EXPECT_EQ(message, c.fatal);
    EXPECT_EQ(dos.count(DosCall::kLock), c.locks);
    EXPECT_EQ(dos.count(DosCall::kWait), c.waits);
    for (const DosCall& wait : dos.of_kind(DosCall::kWait)) EXPECT_EQ(wait.length, kShareWaitMs);
  }
}

// Every single failed request inside a transfer, in turn: the transfer still completes, with
// the right bytes in the buffer and in the file, whatever failed.
TEST_F(Records, EachFailedRequestOfATransferIsRetriedToTheRightResult) {
  build();
  const std::vector<std::uint8_t> sup = read_file(mwork("USERS.SUP"));
  const std::vector<std::uint8_t> mine = pattern_bytes(38, 95);
  const auto job = [&] {
    bbs_read_user_sup(2);
    const std::vector<std::uint8_t> got = [] {
      std::vector<std::uint8_t> bytes = bytes_of(bbs_conf_stats[0].raw, 30);
      const std::vector<std::uint8_t> areas = bytes_of(bbs_area_stats[0].raw, 8);
      bytes.insert(bytes.end(), areas.begin(), areas.end());
      return bytes;
    }();
    std::memcpy(bbs_conf_stats[0].raw, mine.data(), 30);
    std::memcpy(bbs_area_stats[0].raw, mine.data() + 30, 8);
    bbs_write_user_sup(3);
    return got;
  };
  long requests = 0;
  {
    ScriptedDos dos;
    sh_detect_share();
    job();
    requests = dos.requests;
  }
  ASSERT_GE(requests, 8);
  std::vector<std::uint8_t> expected = sup;
  std::copy(mine.begin(), mine.end(), expected.begin() + 76);
  for (long fail_at = 2; fail_at <= requests; ++fail_at) {  // 1 is the SHARE check
    SCOPED_TRACE(testing::Message() << "request " << fail_at << " fails");
    write_file(mwork("USERS.SUP"), sup);
    ScriptedDos dos;
    sh_detect_share();
    dos.fail_at = fail_at;
    EXPECT_EQ(job(), slice(sup, 38, 38));
    EXPECT_EQ(read_file(mwork("USERS.SUP")), expected);
    EXPECT_LE(dos.count(DosCall::kWait), 1);
  }
}

TEST_F(Records, ConferenceFilesAreNamedWithAtLeastFourDigitsAndCreatedWhenMissing) {
  build();
  const struct {
    void (*open)(std::int16_t);
    std::int16_t conference;
    const char* name;
  } cases[] = {
      {bbs_open_msg_ptr, 7, "M0007.PTR"},   {bbs_open_msg_idx, 7, "M0007.IDX"},
      {bbs_open_msg_txt, 7, "M0007.TXT"},   {bbs_open_msg_ptr, 12345, "M12345.PTR"},
      {bbs_open_msg_idx, 999, "M0999.IDX"}, {bbs_open_msg_txt, 32767, "M32767.TXT"},
      {bbs_open_msg_ptr, 4, "M0004.PTR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDos dos;
    c.open(c.conference);
    const std::vector<DosCall> opens = dos.of_kind(DosCall::kOpen);
    ASSERT_FALSE(opens.empty());
    EXPECT_EQ(opens.back().path, std::string("C:\\TRIBBS\\MWORK\\") + c.name);
    EXPECT_EQ(opens.back().share, kShareDenyNone);
    ASSERT_TRUE(file_exists(mwork(c.name)));
    EXPECT_TRUE(read_file(mwork(c.name)).empty());
  }
  // M0004.PTR was opened last, newly created: it counts 0.
  EXPECT_EQ(bbs_count_msg_ptr(), 0);
  EXPECT_EQ(bbs_msg_ptr_conference, 4);
  EXPECT_EQ(bbs_msg_idx_conference, 999);
}

TEST_F(Records, ConferenceCountsAreWholeRecordsUpTo32767) {
  build();
  const struct {
    std::uintmax_t bytes;
    std::int16_t ptr_count, idx_count;
  } cases[] = {
      {0, 0, 0},
      {500, 2, 31},
      {239 * 16, 16, 239},
      {32767u * 239, 32767, 32767},
      {40000u * 239, 32767, 32767},  // longer files count the records a number can name
      {40000u * 16, 2677, 32767},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    bbs_tree::sparse_file(mwork("M0005.PTR"), c.bytes);
    bbs_tree::sparse_file(mwork("M0012.IDX"), c.bytes);
    EXPECT_EQ(bbs_count_msg_ptr(), c.ptr_count);
    EXPECT_EQ(bbs_count_msg_idx(), c.idx_count);
  }
}

// Opening another conference of a kind closes the file it replaces: walking every conference
// holds one file of each kind open, not one per conference.
TEST_F(Records, OpeningAnotherConferenceClosesTheFileItReplaces) {
  build();
  bbs_open_msg_txt(1);
  const std::size_t open_before = dos_stream_open_count();
  for (std::int16_t conference = 1; conference <= 300; ++conference) {
    bbs_open_msg_ptr(conference);
    bbs_open_msg_idx(conference);
    bbs_open_msg_txt(conference);
  }
  EXPECT_EQ(dos_stream_open_count(), open_before);
  EXPECT_EQ(bbs_msg_ptr_conference, 300);
  EXPECT_EQ(bbs_msg_idx_conference, 300);
  // The current ones are those opened last.
  write_file(mwork("M0300.PTR"), pattern_bytes(2 * 239, kPtrSalt));
  EXPECT_EQ(bbs_count_msg_ptr(), 2);
  EXPECT_EQ(bbs_read_msg_ptr(2), 1);
  EXPECT_EQ(bytes_of(bbs_msg_ptr.raw, 239), slice(pattern_bytes(2 * 239, kPtrSalt), 239, 239));

  bbs_cleanup();
  EXPECT_EQ(dos_stream_open_count(), 0u);
  EXPECT_EQ(bbs_msg_ptr_file, nullptr);
  EXPECT_EQ(bbs_msg_idx_file, nullptr);
  EXPECT_EQ(bbs_msg_txt_file, nullptr);
}

// Before a conference of a kind was opened (and after the clean-up) there is no file of that
// kind to move a record of: a clear fatal error, and nothing opened.
TEST_F(Records, TransferOfAKindNoConferenceWasOpenedForIsFatal) {
  bbs_tree::write_main_dir(root / "TRIBBS", MainShape{});
  bbs_load();
  const struct {
    const char* label;
    void (*call)();
    const char* message;
  } cases[] = {
      {"read PTR", [] { bbs_read_msg_ptr(1); }, "No conference open: Conference PTR file"},
      {"write PTR", [] { bbs_write_msg_ptr(1); }, "No conference open: Conference PTR file"},
      {"count PTR", [] { bbs_count_msg_ptr(); }, "No conference open: Conference PTR file"},
      {"read IDX", [] { bbs_read_msg_idx(1); }, "No conference open: Conference IDX file"},
      {"write IDX", [] { bbs_write_msg_idx(1); }, "No conference open: Conference IDX file"},
      {"count IDX", [] { bbs_count_msg_idx(); }, "No conference open: Conference IDX file"},
      {"find", [] { bbs_find_msg_idx(5); }, "No conference open: Conference IDX file"},
      {"at least", [] { bbs_find_msg_idx_at_least(5); }, "No conference open: Conference IDX file"},
  };
  const auto expect_all_fatal = [&](const char* when) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.label << when);
      ScriptedDos dos;
      EXPECT_EQ(fatal_message(c.call), c.message);
      EXPECT_EQ(dos.count(DosCall::kOpen), 0);
    }
  };
  expect_all_fatal("");
  // A TXT file open stands in for neither.
  bbs_open_msg_txt(1);
  expect_all_fatal(", TXT open");
  // After the clean-up no conference is current any more.
  bbs_open_msg_ptr(1);
  bbs_open_msg_idx(1);
  bbs_cleanup();
  EXPECT_EQ(bbs_msg_ptr_conference, 0);
  EXPECT_EQ(bbs_msg_idx_conference, 0);
  bbs_load();
  expect_all_fatal(", after the clean-up");
  // Each kind stands for itself.
  bbs_open_msg_idx(1);
  EXPECT_EQ(fatal_message([] { bbs_count_msg_ptr(); }), "No conference open: Conference PTR file");
  bbs_cleanup();
  bbs_load();
  bbs_open_msg_ptr(1);
  EXPECT_EQ(fatal_message([] { bbs_find_msg_idx(1); }), "No conference open: Conference IDX file");
}

}  // namespace
