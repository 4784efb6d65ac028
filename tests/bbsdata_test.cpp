// The BBS data library in process: the single-record transfers and the environment loader,
// through the scripted double wherever the number and shape of opens, locks and waits is the
// point, and through the host wherever only the bytes on disk are.
#include "bbsdata/bbsdata.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/bbs_tree.h"
#include "tests/dos_double.h"
#include "tests/fatal_hook.h"
#include "tests/test_support.h"

namespace {

using namespace bbs_tree;

// A hook that breaks the rule and returns: the library must end the program anyway.
void returning_fatal(const char* format, ...) {
  std::fputs(format, stderr);
}

// The default hook prints to stdout, while a death test matches what the child wrote to
// stderr: the child's stdout is pointed there first.
template <typename Body>
void with_default_fatal(Body body) {
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  bbs_fatal = bbs_default_fatal;
  body();
}

// The whole of the death test's output, as a regular expression.
std::string exactly(const std::string& text) {
  std::string pattern = "^";
  for (char c : text) {
    if (c == '.') pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool opened(const ScriptedDos& dos, const std::string& file) {
  for (const DosCall& call : dos.of_kind(DosCall::kOpen)) {
    if (ends_with(call.path, "\\" + file)) return true;
  }
  return false;
}

// The lock requests made on `file` while it was open.  Handles are reused once closed, so the
// window runs from the file's open to the close of that handle.
std::vector<DosCall> locks_on(const ScriptedDos& dos, const std::string& file) {
  std::vector<DosCall> locks;
  DosHandle handle = kDosNoHandle;
  for (const DosCall& call : dos.calls) {
    if (call.kind == DosCall::kOpen && call.granted && ends_with(call.path, "\\" + file)) {
      handle = call.handle;
    } else if (handle != kDosNoHandle && call.handle == handle) {
      if (call.kind == DosCall::kLock) locks.push_back(call);
      if (call.kind == DosCall::kClose) handle = kDosNoHandle;
    }
  }
  return locks;
}

// Each index file is read under one lock of the whole table, from offset 0.
void expect_one_index_lock_each(const ScriptedDos& dos, std::uint32_t table_bytes) {
  for (const char* index : {"USERS.IDX", "ALIAS.IDX"}) {
    SCOPED_TRACE(index);
    const std::vector<DosCall> locks = locks_on(dos, index);
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].offset, 0u);
    EXPECT_EQ(locks[0].length, table_bytes);
  }
}

std::vector<std::uint8_t> doors_buffer() {
  return {bbs_doors.raw, bbs_doors.raw + kSystemRecordSize};
}

class BbsData : public ::testing::Test {
 protected:
  void SetUp() override {
    use_main_dir("TRIBBS");
    bbs_fatal = throwing_fatal;
  }
  // The library keeps module-level state from test to test; leave none of it behind.
  void TearDown() override {
    bbs_cleanup();
    share_active = 0;
    bbs_fatal = bbs_default_fatal;
  }

  // Points bbs_main_dir at C:\<name> and returns its host directory.
  std::string use_main_dir(const std::string& name) {
    std::snprintf(bbs_main_dir, sizeof bbs_main_dir, "C:\\%s", name.c_str());
    return root / name;
  }
  std::string doors_host() const { return root / "TRIBBS/NODE1/NWORK/DOORS.TMP"; }

  TempDir root;
  ScopedEnv drive_c{"TARNWICK_DRIVE_C", root.path().c_str()};
  ScopedEnv share_on{"TARNWICK_SHARE", nullptr};
  ScopedEnv quiet{"TARNWICK_TRACE", nullptr};
  const char* const node_work = "C:\\TRIBBS\\NODE1\\NWORK";
};

// ---------------------------------------------------------------------------------------
// DOORS.TMP
// ---------------------------------------------------------------------------------------

TEST_F(BbsData, DoorsTransferIsOneLockOfTheWholeRecordThenClose) {
  write_node_dir(root / "TRIBBS/NODE1", "C:\\TRIBBS");
  const std::vector<std::uint8_t> original = read_file(doors_host());
  for (bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "read" : "write");
    ScriptedDos dos;
    sh_detect_share();
    std::vector<std::uint8_t> expected = original;
    if (reading) {
      bbs_read_doors(node_work);
      EXPECT_EQ(doors_buffer(), original);
    } else {
      bbs_set_return_menu(bbs_doors, 6);
      put_u16(expected, kReturnMenuOffset, 6);
      bbs_write_doors(node_work);
    }
    EXPECT_EQ(read_file(doors_host()), expected);

    std::vector<DosCall> calls;
    for (const DosCall& call : dos.calls) {
      if (call.kind != DosCall::kShareCheck) calls.push_back(call);
    }
    ASSERT_EQ(calls.size(), 5u) << dos.kinds();
    EXPECT_EQ(calls[0].kind, DosCall::kOpen);
    EXPECT_TRUE(ends_with(calls[0].path, "\\DOORS.TMP")) << calls[0].path;
    const DosCall::Kind transfer = reading ? DosCall::kRead : DosCall::kWrite;
    const DosCall::Kind middle[] = {DosCall::kLock, transfer, DosCall::kUnlock};
    for (std::size_t i = 1; i < 4; ++i) {
      EXPECT_EQ(calls[i].kind, middle[i - 1]) << dos.kinds();
      EXPECT_EQ(calls[i].handle, calls[0].handle);
      EXPECT_EQ(calls[i].offset, 0u);
      EXPECT_EQ(calls[i].length, 256u);
    }
    EXPECT_EQ(calls[4].kind, DosCall::kClose);
    EXPECT_EQ(calls[4].handle, calls[0].handle);
    EXPECT_EQ(dos_stream_open_count(), 0u);
  }
}

// Each pass asks for the lock up to 60 times; a pass that never got it closes the file and
// starts over, for as long as the other node holds the record: a held lock is never taken for
// a fault of the file, however many passes it lasts.
TEST_F(BbsData, DoorsTransferReopensAfterEveryRefusedPassAndSucceeds) {
  write_node_dir(root / "TRIBBS/NODE1", "C:\\TRIBBS");
  const struct {
    int refusals;
    int opens;
  } cases[] = {{1, 1}, {59, 1}, {60, 2}, {61, 2}, {120, 3}, {121, 3}, {300, 6}};
  for (const auto& c : cases) {
    for (bool reading : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << (reading ? "read" : "write") << ", " << c.refusals << " refusals");
      const std::vector<std::uint8_t> on_disk = doors_bytes();
      write_file(doors_host(), on_disk);
      ScriptedDos dos;
      sh_detect_share();
      dos.refuse_locks = c.refusals;
      if (reading) {
        std::memset(bbs_doors.raw, 0, sizeof bbs_doors.raw);
        bbs_read_doors(node_work);
        EXPECT_EQ(doors_buffer(), on_disk);
      } else {
        const std::vector<std::uint8_t> mine = pattern_bytes(256, 77);
        std::memcpy(bbs_doors.raw, mine.data(), mine.size());
        bbs_write_doors(node_work);
        EXPECT_EQ(read_file(doors_host()), mine);
      }
      EXPECT_EQ(dos.count(DosCall::kOpen), c.opens);
      EXPECT_EQ(dos.count(DosCall::kClose), c.opens);
      EXPECT_EQ(dos.count(DosCall::kLock), c.refusals + 1);
      for (const DosCall& lock : dos.of_kind(DosCall::kLock)) {
        EXPECT_EQ(lock.window, kShareWaitMs);
      }
      EXPECT_EQ(dos.count(DosCall::kWait), 0);
      EXPECT_EQ(dos.count(DosCall::kUnlock), 1);
      EXPECT_EQ(dos_stream_open_count(), 0u);
    }
  }
}

TEST_F(BbsData, DoorsTransferTouchesOnlyTheFirst256Bytes) {
  write_node_dir(root / "TRIBBS/NODE1", "C:\\TRIBBS");
  ScriptedDos dos;
  sh_detect_share();

  // Longer file: the read takes the head only, the write leaves the tail and the length.
  const std::vector<std::uint8_t> longer = doors_bytes(300);
  write_file(doors_host(), longer);
  bbs_read_doors(node_work);
  EXPECT_EQ(doors_buffer(), std::vector<std::uint8_t>(longer.begin(), longer.begin() + 256));
  bbs_set_return_menu(bbs_doors, 7);
  bbs_write_doors(node_work);
  std::vector<std::uint8_t> expected = longer;
  put_u16(expected, kReturnMenuOffset, 7);
  EXPECT_EQ(read_file(doors_host()), expected);

  // Shorter file: the write makes it exactly one record.
  write_file(doors_host(), pattern_bytes(100, 3));
  const std::vector<std::uint8_t> mine = pattern_bytes(256, 44);
  std::memcpy(bbs_doors.raw, mine.data(), mine.size());
  bbs_write_doors(node_work);
  EXPECT_EQ(read_file(doors_host()), mine);
}

// No number of passes makes a short file long enough: after three passes, each a second
// after the last in case another program was rewriting the file, it is fatal, and the
// stream is closed on the way out.
TEST_F(BbsData, ShortDoorsFileIsAReadErrorAfterThreePassesASecondApart) {
  write_node_dir(root / "TRIBBS/NODE1", "C:\\TRIBBS");
  const std::vector<std::uint8_t> short_file = doors_bytes(255);
  write_file(doors_host(), short_file);
  ScriptedDos dos;
  sh_detect_share();
  try {
    bbs_read_doors(node_work);
    ADD_FAILURE() << "a 255-byte DOORS.TMP was read";
  } catch (const FatalCalled& fatal) {
    EXPECT_STREQ(fatal.what(), "Disk read error: DOORS.TMP");
  }
  EXPECT_EQ(dos.count(DosCall::kOpen), 3);
  const std::vector<DosCall> waits = dos.of_kind(DosCall::kWait);
  ASSERT_EQ(waits.size(), 2u);
  for (const DosCall& wait : waits) EXPECT_EQ(wait.length, kShareWaitMs);
  EXPECT_EQ(dos_stream_open_count(), 0u);
  EXPECT_EQ(read_file(doors_host()), short_file);
}

// A write the disk never takes is no lock held by another node: after three passes, each a
// second after the last, it is fatal, and DOORS.TMP keeps its bytes.
TEST_F(BbsData, WriteThatNeverSucceedsIsADiskWriteErrorAfterThreePasses) {
  write_node_dir(root / "TRIBBS/NODE1", "C:\\TRIBBS");
  const std::vector<std::uint8_t> original = read_file(doors_host());
  ScriptedDos dos;
  sh_detect_share();
  std::memcpy(bbs_doors.raw, pattern_bytes(256, 91).data(), kSystemRecordSize);
  dos.fail_writes = 1000;
  try {
    bbs_write_doors(node_work);
    ADD_FAILURE() << "the write went through after " << dos.count(DosCall::kWrite) << " refusals";
  } catch (const FatalCalled& fatal) {
    EXPECT_STREQ(fatal.what(), "Disk write error: DOORS.TMP");
  }
  EXPECT_EQ(dos.count(DosCall::kWrite), 3);
  EXPECT_EQ(dos.count(DosCall::kOpen), 3);
  EXPECT_EQ(dos.count(DosCall::kLock), 3);
  EXPECT_EQ(dos.count(DosCall::kUnlock), 3);
  const std::vector<DosCall> waits = dos.of_kind(DosCall::kWait);
  ASSERT_EQ(waits.size(), 2u);
  for (const DosCall& wait : waits) EXPECT_EQ(wait.length, kShareWaitMs);
  EXPECT_EQ(dos_stream_open_count(), 0u);
  EXPECT_EQ(read_file(doors_host()), original);
}

TEST_F(BbsData, DoorsDirectoryWithOrWithoutTrailingBackslashNamesOneFile) {
  write_node_dir(root / "TRIBBS/NODE1", "C:\\TRIBBS");
  const std::string with_slash = std::string(node_work) + "\\";
  std::vector<std::uint8_t> expected = read_file(doors_host());

  bbs_read_doors(node_work);
  EXPECT_EQ(doors_buffer(), expected);
  std::memset(bbs_doors.raw, 0, sizeof bbs_doors.raw);
  bbs_read_doors(with_slash.c_str());
  EXPECT_EQ(doors_buffer(), expected);

  // What one spelling writes, the other reads back.
  bbs_set_return_menu(bbs_doors, 3);
  put_u16(expected, kReturnMenuOffset, 3);
  bbs_write_doors(with_slash.c_str());
  std::memset(bbs_doors.raw, 0, sizeof bbs_doors.raw);
  bbs_read_doors(node_work);
  EXPECT_EQ(doors_buffer(), expected);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(root / "TRIBBS/NODE1/NWORK")) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(BbsData, MainDirectoryTextUpTo80Characters) {
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {"", true},
      {"C:\\TRIBBS", true},
      {"C:\\" + std::string(77, 'D'), true},  // 80 characters
      {"C:\\" + std::string(78, 'D'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    const std::vector<std::uint8_t> record = sysdat2_bytes(c.text);
    std::memcpy(bbs_sysdat2.raw, record.data(), record.size());
    if (c.accepted) {
      bbs_take_main_dir();
      EXPECT_EQ(std::string(bbs_main_dir), c.text);
    } else {
      EXPECT_EXIT(with_default_fatal(bbs_take_main_dir), ::testing::ExitedWithCode(1),
                  exactly("Main directory too long in: SYSDAT2.DAT"));
    }
  }
  // No NUL anywhere in the record.
  std::memset(bbs_sysdat2.raw, 'X', sizeof bbs_sysdat2.raw);
  EXPECT_EXIT(with_default_fatal(bbs_take_main_dir), ::testing::ExitedWithCode(1),
              exactly("Main directory too long in: SYSDAT2.DAT"));
}

TEST_F(BbsData, FatalHookThatReturnsStillEndsTheProgram) {
  std::memset(bbs_sysdat2.raw, 'X', sizeof bbs_sysdat2.raw);
  EXPECT_EXIT(
      {
        bbs_fatal = returning_fatal;
        bbs_take_main_dir();
        std::fputs("went on after a fatal error", stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), exactly("Main directory too long in: SYSDAT2.DAT"));
}

// ---------------------------------------------------------------------------------------
// The loader
// ---------------------------------------------------------------------------------------

TEST_F(BbsData, LoadCountsWholeRecordsAndHoldsTheIndexPrefix) {
  const std::string main = use_main_dir("TRIBBS");
  write_main_dir(main, {3, 5, 1000, 1});
  const std::string mwork = main + "/MWORK/";
  // Partial records at the ends do not count; index entries past user_count are not read.
  write_file(mwork + "MCONF.DAT", pattern_bytes(3 * 256 + 10, kConfSalt));
  write_file(mwork + "FAREA.DAT", pattern_bytes(5 * 1280 + 7, kAreaSalt));
  write_file(mwork + "USERS.DAT", pattern_bytes(1000 * 256 + 100, kUsersSalt));
  std::vector<std::uint8_t> users_idx = pattern_bytes(1010 * 6, kUserIndexSalt);
  const std::uint8_t decoded[][6] = {
      {0x07, 0x00, 0x01, 0x00, 0x05, 0x00},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
      {0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF},
  };
  for (std::size_t i = 0; i < 3; ++i) std::memcpy(&users_idx[i * 6], decoded[i], 6);
  write_file(mwork + "USERS.IDX", users_idx);
  const std::vector<std::uint8_t> alias_idx = pattern_bytes(1003 * 6, kAliasIndexSalt);
  write_file(mwork + "ALIAS.IDX", alias_idx);
  const char* const names[] = {"MCONF.DAT", "FAREA.DAT", "USERS.DAT",
                               "USERS.IDX", "ALIAS.IDX", "USERS.SUP"};
  std::vector<std::vector<std::uint8_t>> before;
  for (const char* name : names) before.push_back(read_file(mwork + name));

  ASSERT_EQ(dos_stream_open_count(), 0u);
  ScriptedDos dos;
  bbs_load();

  EXPECT_EQ(bbs_conference_count, 3);
  EXPECT_EQ(bbs_file_area_count, 5);
  EXPECT_EQ(bbs_user_count, 1000);
  EXPECT_EQ(bbs_supp_record_size, 40);
  EXPECT_EQ(share_active, 1);
  ASSERT_NE(bbs_conf_stats, nullptr);
  ASSERT_NE(bbs_area_stats, nullptr);
  ASSERT_NE(bbs_user_index, nullptr);
  ASSERT_NE(bbs_alias_index, nullptr);
  EXPECT_EQ(std::memcmp(bbs_user_index, users_idx.data(), 1000 * 6), 0);
  EXPECT_EQ(std::memcmp(bbs_alias_index, alias_idx.data(), 1000 * 6), 0);
  const struct {
    std::uint32_t key;
    std::int16_t record;
  } entries[] = {{65543u, 5}, {4294967295u, 32767}, {2147483648u, -1}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bbs_user_key(bbs_user_index[i]), entries[i].key);
    EXPECT_EQ(bbs_user_record(bbs_user_index[i]), entries[i].record);
  }

  expect_one_index_lock_each(dos, 6000u);

  // USERS.DAT and USERS.SUP stay open for the program; the files that were counted do not.
  EXPECT_EQ(bbs_mconf_file, nullptr);
  EXPECT_EQ(bbs_farea_file, nullptr);
  EXPECT_NE(bbs_users_file, nullptr);
  EXPECT_NE(bbs_users_sup_file, nullptr);
  EXPECT_EQ(dos_stream_open_count(), 2u);
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(read_file(mwork + names[i]), before[i]) << names[i];
  }

  bbs_cleanup();
  EXPECT_EQ(dos_stream_open_count(), 0u);
  EXPECT_EQ(dos.count(DosCall::kOpen), dos.count(DosCall::kClose));
  EXPECT_EQ(bbs_users_file, nullptr);
  EXPECT_EQ(bbs_users_sup_file, nullptr);
  EXPECT_EQ(bbs_conf_stats, nullptr);
  EXPECT_EQ(bbs_area_stats, nullptr);
  EXPECT_EQ(bbs_user_index, nullptr);
  EXPECT_EQ(bbs_alias_index, nullptr);
}

// The counters are public: after the load has closed MCONF.DAT and FAREA.DAT, and after the
// clean-up has closed everything, each opens its file the way its first record transfer would
// and counts it, never through a stream that is not there.  The clean-up takes the state back
// to before the load, counts and the USERS.SUP record size included, so that a USERS.SUP
// transfer afterwards is one of a BBS with no conferences and no file areas, not one built
// from tables that are gone.
TEST_F(BbsData, CountersOpenTheirFileWhenItIsNotOpenAndTheCleanUpForgetsTheCounts) {
  const std::string main = use_main_dir("TRIBBS");
  write_main_dir(main, {3, 5, 4, 0});
  bbs_load();
  ASSERT_EQ(bbs_mconf_file, nullptr);
  EXPECT_EQ(bbs_count_mconf(), 3);
  EXPECT_EQ(bbs_count_farea(), 5);
  EXPECT_NE(bbs_mconf_file, nullptr);
  EXPECT_NE(bbs_farea_file, nullptr);
  EXPECT_EQ(bbs_count_users(), 4);

  bbs_cleanup();
  EXPECT_EQ(bbs_conference_count, 0);
  EXPECT_EQ(bbs_file_area_count, 0);
  EXPECT_EQ(bbs_user_count, 0);
  EXPECT_EQ(bbs_supp_record_size, 0);
  const std::vector<std::uint8_t> sup = read_file(main + "/MWORK/USERS.SUP");
  EXPECT_EQ(bbs_read_user_sup(1), 0);
  EXPECT_EQ(bbs_write_user_sup(1), 0);
  EXPECT_EQ(read_file(main + "/MWORK/USERS.SUP"), sup);
  EXPECT_EQ(bbs_find_user(0x01020304u), -1);

  EXPECT_EQ(bbs_count_users(), 4);
  EXPECT_EQ(bbs_count_farea(), 5);
  EXPECT_EQ(bbs_count_mconf(), 3);
  EXPECT_EQ(dos_stream_open_count(), 4u);  // and USERS.SUP, opened by its transfers
}

TEST_F(BbsData, TablesAndIndexFilesOnlyForNonZeroCounts) {
  const struct {
    std::size_t conferences, areas, users;
    std::uint16_t alias_flag;
    bool files_present;
  } cases[] = {
      {0, 0, 0, 1, false}, {0, 0, 0, 1, true}, {3, 0, 0, 1, true},
      {0, 5, 2, 0, true},  {0, 0, 2, 1, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.conferences << " conferences, " << c.areas << " areas, "
                                    << c.users << " users, alias flag " << c.alias_flag
                                    << (c.files_present ? "" : ", MWORK empty"));
    const std::string main = use_main_dir("CASE" + std::to_string(n++));
    write_main_dir(main, {c.conferences, c.areas, c.users, c.alias_flag});
    const char* const data_files[] = {"MCONF.DAT", "FAREA.DAT", "USERS.DAT", "USERS.SUP"};
    if (!c.files_present) {
      std::filesystem::remove_all(main + "/MWORK");
      make_dirs(main + "/MWORK");
    }
    ScriptedDos dos;
    bbs_load();
    const bool aliases = c.users != 0 && c.alias_flag != 0;
    EXPECT_EQ(bbs_conference_count, static_cast<std::int16_t>(c.conferences));
    EXPECT_EQ(bbs_file_area_count, static_cast<std::int16_t>(c.areas));
    EXPECT_EQ(bbs_user_count, static_cast<std::int16_t>(c.users));
    EXPECT_EQ(bbs_conf_stats != nullptr, c.conferences != 0);
    EXPECT_EQ(bbs_area_stats != nullptr, c.areas != 0);
    EXPECT_EQ(bbs_user_index != nullptr, c.users != 0);
    EXPECT_EQ(bbs_alias_index != nullptr, aliases);
    EXPECT_EQ(opened(dos, "USERS.IDX"), c.users != 0);
    EXPECT_EQ(opened(dos, "ALIAS.IDX"), aliases);
    if (!c.files_present) {
      for (const char* name : data_files) {
        ASSERT_TRUE(file_exists(main + "/MWORK/" + name)) << name;
        EXPECT_TRUE(read_file(main + "/MWORK/" + name).empty()) << name;
      }
      EXPECT_FALSE(file_exists(main + "/MWORK/USERS.IDX"));
      EXPECT_FALSE(file_exists(main + "/MWORK/ALIAS.IDX"));
    }
    bbs_cleanup();
  }
}

// Another node creates and fills USERS.DAT between our failed open and our creation: we must
// open its file, not empty it.  The double reports the first open as not found while the
// file is in fact there, which is exactly what that race looks like from this side.
TEST_F(BbsData, FileCreatedByAnotherNodeMeanwhileIsOpenedNotEmptied) {
  const std::string main = use_main_dir("TRIBBS");
  write_main_dir(main, {0, 0, 3, 0});
  const std::vector<std::uint8_t> users = read_file(main + "/MWORK/USERS.DAT");
  ScriptedDos dos;
  dos.refuse_opens = 1;
  dos.open_refusal = DosOpenError::not_found;
  bbs_open_users();
  ASSERT_NE(bbs_users_file, nullptr);
  EXPECT_EQ(bbs_count_users(), 3);
  EXPECT_EQ(read_file(main + "/MWORK/USERS.DAT"), users);
  EXPECT_EQ(dos.count(DosCall::kOpen), 3);  // not found, create refused as present, open
  EXPECT_EQ(dos.count(DosCall::kWait), 0);
}

// alias_index_in_use is the 16-bit word at 157 and 158; its neighbours mean nothing here.
TEST_F(BbsData, AliasSwitchIsTheWordAtOffset157) {
  const struct {
    std::uint8_t bytes[4];  // offsets 156 .. 159
    bool aliases;
  } cases[] = {
      {{0, 0, 0, 0}, false},
      {{0, 1, 0, 0}, true},
      {{0, 0, 1, 0}, true},
      {{0xFF, 0, 0, 0xFF}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string main = use_main_dir("CASE" + std::to_string(n++));
    write_main_dir(main, {1, 1, 2, 0});
    std::vector<std::uint8_t> sysdat1 = sysdat1_bytes(0);
    std::memcpy(&sysdat1[156], c.bytes, 4);
    write_file(main + "/SYSDAT1.DAT", sysdat1);
    ScriptedDos dos;
    bbs_load();
    EXPECT_EQ(bbs_alias_index != nullptr, c.aliases);
    EXPECT_EQ(opened(dos, "ALIAS.IDX"), c.aliases);
    bbs_cleanup();
  }
}

TEST_F(BbsData, LockRequestsOnlyWhenShareReportsInstalled) {
  const struct {
    std::uint8_t al;
    bool locking;
  } cases[] = {{0x00, false}, {0x01, false}, {0xFE, false}, {0xFF, true}};
  write_node_dir(root / "TRIBBS/NODE1", "C:\\TRIBBS");
  write_main_dir(root / "TRIBBS", {2, 2, 3, 1});
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "AL " << int{c.al});
    ScriptedDos dos;
    dos.share_al = c.al;
    bbs_load();
    bbs_read_doors(node_work);
    bbs_write_doors(node_work);
    EXPECT_EQ(share_active, c.locking ? 1 : 0);
    EXPECT_EQ(dos.count(DosCall::kShareCheck), 1);
    if (c.locking) {
      EXPECT_GT(dos.count(DosCall::kLock), 0);
    } else {
      EXPECT_EQ(dos.count(DosCall::kLock), 0);
      EXPECT_EQ(dos.count(DosCall::kUnlock), 0);
    }
    bbs_cleanup();
  }
}

TEST_F(BbsData, LoadAcceptsTheLargestCounts) {
  const std::string main = use_main_dir("TRIBBS");
  write_main_dir(main, {0, 3, 0, 1});
  // 3,276 conferences and 3 areas make a 32,766-byte USERS.SUP record; 10,922 users make
  // index tables of 65,532 bytes.
  sparse_file(main + "/MWORK/MCONF.DAT", 3276 * kRecord);
  sparse_file(main + "/MWORK/USERS.DAT", 10922 * kRecord);
  const std::vector<std::uint8_t> users_idx = pattern_bytes(10922 * 6, kUserIndexSalt);
  write_file(main + "/MWORK/USERS.IDX", users_idx);
  write_file(main + "/MWORK/ALIAS.IDX", pattern_bytes(10922 * 6, kAliasIndexSalt));
  ScriptedDos dos;
  bbs_load();
  EXPECT_EQ(bbs_conference_count, 3276);
  EXPECT_EQ(bbs_supp_record_size, 32766);
  EXPECT_EQ(bbs_user_count, 10922);
  ASSERT_NE(bbs_user_index, nullptr);
  ASSERT_NE(bbs_alias_index, nullptr);
  EXPECT_EQ(std::memcmp(bbs_user_index, users_idx.data(), users_idx.size()), 0);
  expect_one_index_lock_each(dos, 65532u);
}

// A count or record size that wrapped in 16 bits would misplace every USERS.SUP record, and
// an index table over 65,535 bytes cannot be one DOS block: each is fatal.
TEST_F(BbsData, LoadRefusesCountsBeyondTheDataModel) {
  const struct {
    std::uint64_t conferences, areas, users;
    const char* message;
  } cases[] = {
      {32768, 0, 0, "Too many records: MCONF.DAT"},
      {0, 32768, 0, "Too many records: FAREA.DAT"},
      {0, 0, 32768, "Too many records: USERS.DAT"},
      {32767, 0, 0, "Not enough memory!"},  // 327,670-byte USERS.SUP record
      {3276, 4, 0, "Not enough memory!"},   // 32,768
      {6554, 0, 0, "Not enough memory!"},   // 65,540: 4 in 16 bits
      {0, 16384, 0, "Not enough memory!"},  // 32,768 from areas alone
      {0, 0, 10923, "Not enough memory!"},  // index of 65,538 bytes
      {0, 0, 32767, "Not enough memory!"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.conferences << " conferences, " << c.areas << " areas, "
                                    << c.users << " users");
    const std::string main = use_main_dir("CASE" + std::to_string(n++));
    make_dirs(main + "/MWORK");
    write_file(main + "/SYSDAT1.DAT", sysdat1_bytes(1));
    sparse_file(main + "/MWORK/MCONF.DAT", c.conferences * kRecord);
    sparse_file(main + "/MWORK/FAREA.DAT", c.areas * kAreaRecord);
    sparse_file(main + "/MWORK/USERS.DAT", c.users * kRecord);
    EXPECT_EXIT(with_default_fatal(bbs_load), ::testing::ExitedWithCode(1), exactly(c.message));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Fault sweep
// ---------------------------------------------------------------------------------------

// The node's whole job in process (what the command does once it has found DOORS.TMP), with
// each request to the DOS services failed in turn.  A single fault must never tear a file
// or change one that the job does not write; the run either completes or ends through the
// hook, and then only because an index could not be read (index reads are not retried).
TEST_F(BbsData, EachFailedRequestIsRetriedOrFatalAndNoFileIsTorn) {
  const std::string node = root / "TRIBBS/NODE1";
  const auto build_tree = [&] {
    write_main_dir(root / "TRIBBS", {2, 3, 4, 1});
    write_node_dir(node, "C:\\TRIBBS");
  };
  const auto contents = [&] {
    std::vector<std::vector<std::uint8_t>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "TRIBBS")) {
      if (entry.is_regular_file() && entry.path().filename() != "DOORS.TMP") {
        files.push_back(read_file(entry.path().string()));
      }
    }
    return files;
  };
  build_tree();
  const ScopedCwd in_node(node);
  const auto job = [&] {
    bbs_read_sysdat2();
    bbs_take_main_dir();
    bbs_load();
    bbs_read_doors(node_work);
    bbs_set_return_menu(bbs_doors, 6);
    bbs_write_doors(node_work);
  };

  const auto untouched = contents();
  long requests = 0;
  {
    ScriptedDos dos;
    job();
    requests = dos.requests;
  }
  bbs_cleanup();
  const std::vector<std::uint8_t> patched = read_file(doors_host());
  ASSERT_GT(requests, 20);

  for (long fail_at = 1; fail_at <= requests; ++fail_at) {
    SCOPED_TRACE(testing::Message() << "request " << fail_at << " fails");
    build_tree();
    std::string fatal;
    {
      ScriptedDos dos;
      dos.fail_at = fail_at;
      try {
        job();
      } catch (const FatalCalled& called) {
        fatal = called.what();
      }
    }
    bbs_cleanup();
    share_active = 0;
    EXPECT_EQ(dos_stream_open_count(), 0u);
    EXPECT_EQ(contents(), untouched);
    if (fatal.empty()) {
      EXPECT_EQ(read_file(doors_host()), patched);
    } else {
      EXPECT_TRUE(fatal == "Disk read error: USERS.IDX" || fatal == "Disk read error: ALIAS.IDX")
          << fatal;
      EXPECT_EQ(read_file(doors_host()), doors_bytes());
    }
  }
}
