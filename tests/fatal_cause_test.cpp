// What the fatal hook is told besides its text: for each failure of the library, which kind,
// which file and which numbers, read by the hook while it runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "bbsdata/bbsdata.h"
#include "tests/record_fixture.h"

namespace {

using namespace record_test;
using bbs_tree::kAreaRecord;
using bbs_tree::kRecord;
using bbs_tree::MainShape;
using bbs_tree::sparse_file;

// The cause as the hook saw it, its texts copied.
struct Seen {
  BbsFatalCause cause;
  std::string text;
  std::string file_name;
  std::string dos_path;
  std::string entry;  // the catalogue entry's name, "" for none
};
// Kept outside the tests because the hook is a plain function that cannot be handed a test object.
Seen seen;

// Installed as bbs_fatal. It asks for the cause while the failure is still being reported, stores
// it in seen and leaves by exception, so control goes back to the test and not into the failing
// library call.
void cause_reading_fatal(const char* format, ...) {
  const BbsFatalCause* cause = bbs_fatal_cause();
  // A call without a cause throws before seen is touched, and the prefix in its text lets a test
  // tell it from one of the library's.
  if (cause == nullptr) throw FatalCalled(std::string("no cause: ") + format);
  // data_file is null for a file outside the catalogue, such as SYSDAT1.DAT or DOORS.TMP, and
  // becomes the empty entry name that those cases expect.
  seen = {*cause, format, cause->file_name, cause->dos_path,
          cause->data_file != nullptr ? cause->data_file->name : ""};
  throw FatalCalled(format);
}

// What one case must find in seen. Everything after file_name defaults to empty or 0 and is still
// compared, so a case that leaves a number out asserts that the library left it at 0.
struct Expected {
  BbsFailure kind;
  std::string text;
  std::string file_name;
  std::string dos_path = {};
  std::string entry = {};
  std::int64_t count = 0;
  std::int64_t limit = 0;
  // For USERS.SUP this depends on the board. The expected sizes fit 10 bytes a conference and 2 a
  // file area: 3 * 10 + 4 * 2 = 38 for the tree of build(), 3000 * 10 + 1500 * 2 = 33,000 for the
  // oversized one.
  std::int64_t record_size = 0;
  std::int64_t record = 0;
  // Whole entries only: 17 bytes of USERS.IDX are two entries of 6 and 5 bytes over, so 12 is
  // expected against the 3 * 6 = 18 needed.
  std::int64_t bytes_had = 0;
  // For 10,923 users this is 10,923 * 6 = 65,538, past the 65,535 that 16 bits can hold; the limit
  // of 10,922 users still gives 65,532.
  std::int64_t bytes_needed = 0;
  std::int64_t conferences = 0;
  std::int64_t file_areas = 0;
};

class FatalCause : public RecordTest {
 protected:
  // 3 conferences, 4 file areas, 3 users, conference 5's PTR file of 3 records, a node.
  void build() {
    // Wipes what the previous case damaged, such as an MCONF.DAT of 32,768 records, so that no
    // case depends on its place in the table.
    std::filesystem::remove_all(root / "TRIBBS");
    bbs_tree::write_main_dir(root / "TRIBBS", MainShape{3, 4, 3, 1});
    write_file(mwork("M0005.PTR"), pattern_bytes(3 * 239, kPtrSalt));
    bbs_tree::write_node_dir(root / "TRIBBS/NODE1", "C:\\TRIBBS");
  }
  // The tree loaded, and conference 5's PTR file opened.
  static void loaded() {
    // Static, so that the table's lambdas, which capture nothing, can call it. It runs inside the
    // case's EXPECT_THROW: a fatal raised here would be recorded in place of the intended one and
    // fail the comparison.
    bbs_load();
    bbs_open_msg_ptr(5);
  }
};

// Each row goes through build, damage, run, cleanup and comparison. Rows whose failure comes from
// memory, from an argument or from the scripted disk leave the tree as built and have an empty
// damage step.
TEST_F(FatalCause, EachFailureTellsTheHookItsKindFileAndNumbers) {
  // The DOS view of the TRIBBS directory under root: files are damaged by their host paths, but
  // the cause has to name them as the library addresses them.
  const std::string main = "C:\\TRIBBS\\";
  const std::string mwork_dos = main + "MWORK\\";
  const auto load = [](ScriptedDos&) { bbs_load(); };
  const struct {
    const char* what;
    std::function<void()> damage;
    std::function<void(ScriptedDos&)> run;
    Expected expected;
  } cases[] = {
      {"no SYSDAT1.DAT",
       [this] { std::filesystem::remove(root / "TRIBBS/SYSDAT1.DAT"); },
       load,
       {BbsFailure::cannot_open, "Unable to open: SYSDAT1.DAT", "SYSDAT1.DAT", main + "SYSDAT1.DAT",
        ""}},
      {"no MWORK",
       [this] { std::filesystem::remove_all(mwork("")); },
       load,
       {BbsFailure::cannot_open, "Unable to open: MCONF.DAT", "MCONF.DAT", mwork_dos + "MCONF.DAT",
        "MCONF.DAT"}},
      {"no MWORK, conference 9's TXT file",
       [this] { std::filesystem::remove_all(mwork("")); },
       [](ScriptedDos&) { bbs_open_msg_txt(9); },
       {BbsFailure::cannot_open, "Unable to open: Conference TXT file", "Conference TXT file",
        mwork_dos + "M0009.TXT", "Conference TXT file"}},
      {"USERS.IDX of 2 entries and 5 bytes",
       [this] { write_file(mwork("USERS.IDX"), pattern_bytes(17)); },
       load,
       {.kind = BbsFailure::index_short,
        .text = "Disk read error: USERS.IDX",
        .file_name = "USERS.IDX",
        .dos_path = mwork_dos + "USERS.IDX",
        .entry = "USERS.IDX",
        .count = 3,
        .record_size = 6,
        .bytes_had = 12,
        .bytes_needed = 18}},
      {"ALIAS.IDX empty",
       [this] { write_file(mwork("ALIAS.IDX"), {}); },
       load,
       {.kind = BbsFailure::index_short,
        .text = "Disk read error: ALIAS.IDX",
        .file_name = "ALIAS.IDX",
        .dos_path = mwork_dos + "ALIAS.IDX",
        .entry = "ALIAS.IDX",
        .count = 3,
        .record_size = 6,
        .bytes_needed = 18}},
      {"32,768 conferences",
       [this] { sparse_file(mwork("MCONF.DAT"), 32768 * kRecord); },
       load,
       {.kind = BbsFailure::too_many_records,
        .text = "Too many records: MCONF.DAT",
        .file_name = "MCONF.DAT",
        .dos_path = mwork_dos + "MCONF.DAT",
        .entry = "MCONF.DAT",
        .count = 32768,
        .limit = 32767,
        .record_size = 256}},
      {"40,000 file areas",
       [this] { sparse_file(mwork("FAREA.DAT"), 40000 * kAreaRecord + 7); },
       load,
       {.kind = BbsFailure::too_many_records,
        .text = "Too many records: FAREA.DAT",
        .file_name = "FAREA.DAT",
        .dos_path = mwork_dos + "FAREA.DAT",
        .entry = "FAREA.DAT",
        .count = 40000,
        .limit = 32767,
        .record_size = 1280}},
      {"3,000 conferences and 1,500 file areas",
       [this] {
         // Each count is below the limit of 32,767 on its own; it is the USERS.SUP record they add
         // up to that is too long.
         sparse_file(mwork("MCONF.DAT"), 3000 * kRecord);
         sparse_file(mwork("FAREA.DAT"), 1500 * kAreaRecord);
       },
       load,
       {.kind = BbsFailure::record_too_large,
        .text = "Not enough memory!",
        .file_name = "USERS.SUP",
        .dos_path = mwork_dos + "USERS.SUP",
        .entry = "USERS.SUP",
        .limit = 32767,
        .record_size = 33000,
        .conferences = 3000,
        .file_areas = 1500}},
      {"10,923 users",
       [this] { sparse_file(mwork("USERS.DAT"), 10923 * kRecord); },
       load,
       {.kind = BbsFailure::too_many_users,
        .text = "Not enough memory!",
        .file_name = "USERS.DAT",
        .dos_path = mwork_dos + "USERS.DAT",
        .entry = "USERS.DAT",
        .count = 10923,
        .limit = 10922,
        .record_size = 6,
        .bytes_needed = 65538}},
      {"a main directory of 81 characters",
       [] {},
       [](ScriptedDos&) {
         // 81 characters and a NUL: one more than the 80 allowed, yet terminated, so the length
         // can be told and is expected in count.
         std::memset(bbs_sysdat2.raw, 'A', 81);
         bbs_sysdat2.raw[81] = 0;
         bbs_take_main_dir();
       },
       {.kind = BbsFailure::main_dir_too_long,
        .text = "Main directory too long in: SYSDAT2.DAT",
        .file_name = "SYSDAT2.DAT",
        .dos_path = "SYSDAT2.DAT",
        .count = 81,
        .limit = 80,
        .record_size = 256}},
      {"a main directory without its NUL",
       [] {},
       [](ScriptedDos&) {
         // With no NUL in the whole buffer there is no length to tell. The text is the same as for
         // 81 characters, so only the kind and a count of 0 set the two failures apart.
         std::memset(bbs_sysdat2.raw, 'A', sizeof bbs_sysdat2.raw);
         bbs_take_main_dir();
       },
       {.kind = BbsFailure::main_dir_unterminated,
        .text = "Main directory too long in: SYSDAT2.DAT",
        .file_name = "SYSDAT2.DAT",
        .dos_path = "SYSDAT2.DAT",
        .limit = 80,
        .record_size = 256}},
      {"MCONF.DAT record 4 of 3",
       [] {},
       [](ScriptedDos&) {
         loaded();
         bbs_read_mconf(4);
       },
       {.kind = BbsFailure::record_unreadable,
        .text = "Disk read error: MCONF.DAT",
        .file_name = "MCONF.DAT",
        .dos_path = mwork_dos + "MCONF.DAT",
        .entry = "MCONF.DAT",
        .record_size = 256,
        .record = 4}},
      {"conference 5's PTR record 9 of 3",
       [] {},
       [](ScriptedDos&) {
         loaded();
         bbs_read_msg_ptr(9);
       },
       {.kind = BbsFailure::record_unreadable,
        .text = "Disk read error: Conference PTR file",
        .file_name = "Conference PTR file",
        .dos_path = mwork_dos + "M0005.PTR",
        .entry = "Conference PTR file",
        .record_size = 239,
        .record = 9}},
      {"USERS.SUP record 2 on a disk that takes no write",
       [] {},
       [](ScriptedDos& dos) {
         loaded();
         // Set after loaded(), so that loading and opening still have a working disk. The 1000
         // failures have to outlast the passes the library makes over a record before it gives up.
         dos.fail_writes = 1000;
         bbs_write_user_sup(2);
       },
       {.kind = BbsFailure::record_unwritable,
        .text = "Disk write error: USERS.SUP",
        .file_name = "USERS.SUP",
        .dos_path = mwork_dos + "USERS.SUP",
        .entry = "USERS.SUP",
        .record_size = 38,
        .record = 2}},
      {"DOORS.TMP of 100 bytes",
       [this] { write_file(root / "TRIBBS/NODE1/NWORK/DOORS.TMP", bbs_tree::doors_bytes(100)); },
       [](ScriptedDos&) { bbs_read_doors("C:\\TRIBBS\\NODE1\\NWORK"); },
       {.kind = BbsFailure::record_unreadable,
        .text = "Disk read error: DOORS.TMP",
        .file_name = "DOORS.TMP",
        .dos_path = main + "NODE1\\NWORK\\DOORS.TMP",
        .record_size = 256,
        .record = 1}},
      {"an IDX record before any IDX file was opened",
       [] {},
       [](ScriptedDos&) {
         // loaded() asks only for the PTR file, so the IDX file has a catalogue entry but no path
         // yet, and the row expects an empty dos_path.
         loaded();
         bbs_read_msg_idx(1);
       },
       {.kind = BbsFailure::no_conference,
        .text = "No conference open: Conference IDX file",
        .file_name = "Conference IDX file",
        .entry = "Conference IDX file"}},
  };
  bbs_fatal = cause_reading_fatal;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    build();
    c.damage();
    // Without this, a run that never reached the hook would be compared with the previous row's
    // cause.
    seen = {};
    {
      // Instant waits: a record that never moves ends after its passes at once.
      ScriptedDos dos;
      EXPECT_THROW(c.run(dos), FatalCalled);
    }
    // The throw leaves the library wherever it stood, so it is cleaned up before the next build()
    // removes the files it worked on.
    bbs_cleanup();
    const Expected& e = c.expected;
    EXPECT_EQ(seen.cause.kind, e.kind);
    EXPECT_EQ(seen.text, e.text);
    EXPECT_EQ(seen.file_name, e.file_name);
    EXPECT_EQ(seen.dos_path, e.dos_path);
    EXPECT_EQ(seen.entry, e.entry);
    EXPECT_EQ(seen.cause.count, e.count);
    EXPECT_EQ(seen.cause.limit, e.limit);
    EXPECT_EQ(seen.cause.record_size, e.record_size);
    EXPECT_EQ(seen.cause.record, e.record);
    EXPECT_EQ(seen.cause.bytes_had, e.bytes_had);
    EXPECT_EQ(seen.cause.bytes_needed, e.bytes_needed);
    EXPECT_EQ(seen.cause.conferences, e.conferences);
    EXPECT_EQ(seen.cause.file_areas, e.file_areas);
  }
}

// A program's own call of the hook has no cause, even right after one of the library's.
TEST_F(FatalCause, AProgramsOwnCallOfTheHookHasNone) {
  bbs_fatal = cause_reading_fatal;
  EXPECT_THROW(bbs_open_msg_txt(9), FatalCalled);  // no MWORK: the library's own
  EXPECT_EQ(seen.text, "Unable to open: Conference TXT file");
  // The cause lasts only while the hook runs, even when the hook leaves by exception: it is null
  // again here, while seen still holds its copy.
  EXPECT_EQ(bbs_fatal_cause(), nullptr);
  EXPECT_EQ(fatal_message([] { bbs_fatal("Sysop says no"); }), "no cause: Sysop says no");
}

// Each entry of the catalogue sits at its own kind's place, which is how the library finds it.
TEST(DataFileCatalogue, EachEntryIsFoundByItsKind) {
  const struct {
    BbsDataFile file;
    const char* name;
    std::size_t record_size;
    // The address of the library's stream variable and not an open stream, so the entries can be
    // checked with no file opened; null for the two index files.
    DosStream** stream;
    bool kept_open;
  } cases[] = {
      {BbsDataFile::mconf, "MCONF.DAT", 256, &bbs_mconf_file, false},
      {BbsDataFile::farea, "FAREA.DAT", 1280, &bbs_farea_file, false},
      {BbsDataFile::users, "USERS.DAT", 256, &bbs_users_file, true},
      {BbsDataFile::users_sup, "USERS.SUP", 0, &bbs_users_sup_file, true},
      {BbsDataFile::users_idx, "USERS.IDX", 6, nullptr, false},
      {BbsDataFile::alias_idx, "ALIAS.IDX", 6, nullptr, false},
      {BbsDataFile::msg_ptr, "Conference PTR file", 239, &bbs_msg_ptr_file, false},
      {BbsDataFile::msg_idx, "Conference IDX file", 16, &bbs_msg_idx_file, false},
      {BbsDataFile::msg_txt, "Conference TXT file", 0, &bbs_msg_txt_file, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BbsDataFileEntry& entry = bbs_data_file(c.file);
    // Guards the order of the catalogue: an entry put in at the wrong place shows up here as
    // another kind.
    EXPECT_EQ(entry.file, c.file);
    EXPECT_STREQ(entry.name, c.name);
    EXPECT_EQ(entry.record_size, c.record_size);
    EXPECT_EQ(entry.stream, c.stream);
    EXPECT_EQ(entry.kept_open, c.kept_open);
  }
}

}  // namespace
