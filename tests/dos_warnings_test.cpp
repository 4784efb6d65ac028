// The warnings of the notes, on either host: a switch setting takes the usual words for off and
// on in any case, and any other value is its default with one warning; an open on a file system
// whose locks stay on this machine is said once per drive (the host's answer replaced,
// since no such mount is at hand).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/host.h"
#include "tests/test_support.h"

namespace {

struct Warning {
  DosNoteRequest request;
  std::string setting;
  std::string value;
  bool default_on;
  std::string dos_path;
  std::string host_reason;
  bool operator==(const Warning&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Warning& w) {
  return out << static_cast<int>(w.request) << " " << w.setting << "=" << w.value << " default "
             << w.default_on << " [" << w.dos_path << "] [" << w.host_reason << "]";
}

std::vector<Warning>* warnings = nullptr;

void record(const DosNote& note) {
  if (note.kind != DosNoteKind::warning) return;
  warnings->push_back({note.request, note.setting, note.setting_value, note.setting_default,
                       note.dos_path, note.host_reason});
}

class Warnings : public ::testing::Test {
 protected:
  void SetUp() override {
    warnings = &seen_;
    previous_ = dos_set_note_hook(record);
  }
  void TearDown() override {
    dos_set_note_hook(previous_);
    warnings = nullptr;
  }
  std::vector<Warning> take() {
    std::vector<Warning> taken;
    taken.swap(seen_);
    return taken;
  }

  std::vector<Warning> seen_;
  DosNoteHook previous_ = nullptr;
};

TEST_F(Warnings, SwitchSettingsTakeTheUsualWordsInAnyCase) {
  const struct {
    const char* value;  // nullptr: unset
    bool share;         // what TARNWICK_SHARE comes to
    bool trace;         // and TARNWICK_TRACE
    bool warned;
  } cases[] = {
      {nullptr, true, false, false}, {"", true, false, false},     {"0", false, false, false},
      {"no", false, false, false},   {"NO", false, false, false},  {"False", false, false, false},
      {"off", false, false, false},  {"OFF", false, false, false}, {"1", true, true, false},
      {"yes", true, true, false},    {"YES", true, true, false},   {"true", true, true, false},
      {"TrUe", true, true, false},   {"on", true, true, false},    {"On", true, true, false},
      {"bogus", true, false, true},  {"2", true, false, true},     {"of", true, false, true},
      {" on", true, false, true},    {"yes ", true, false, true},
  };
  const DosHost& host = dos_host_own();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? std::string("\"") + c.value + "\"" : "unset");
    {
      ScopedEnv share("TARNWICK_SHARE", c.value);
      EXPECT_EQ(host.sharing(), c.share);
      EXPECT_EQ(dos_host_services().share_check(), c.share ? kDosShareInstalled : 0x00);
    }
    {
      ScopedEnv trace("TARNWICK_TRACE", c.value);
      EXPECT_EQ(host.tracing(), c.trace);
    }
    std::vector<Warning> expected;
    if (c.warned) {
      expected.push_back({DosNoteRequest::setting, "TARNWICK_SHARE", c.value, true, "", ""});
      expected.push_back({DosNoteRequest::setting, "TARNWICK_TRACE", c.value, false, "", ""});
    }
    EXPECT_EQ(take(), expected);
  }
}

// Once per setting and value, however often it is read; a program without a hook hears
// nothing, and a hook installed later still does.
TEST_F(Warnings, AValueNotUnderstoodIsSaidOnce) {
  ScopedEnv share("TARNWICK_SHARE", "maybe");
  dos_set_note_hook(nullptr);
  EXPECT_TRUE(dos_host_own().sharing());
  dos_set_note_hook(record);
  EXPECT_TRUE(seen_.empty());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(dos_host_own().sharing());
  EXPECT_EQ(
      take(),
      (std::vector<Warning>{{DosNoteRequest::setting, "TARNWICK_SHARE", "maybe", true, "", ""}}));
  ScopedEnv other("TARNWICK_SHARE", "perhaps");
  EXPECT_TRUE(dos_host_own().sharing());
  EXPECT_EQ(take().size(), 1u);
}

// A name a letter or two away from one of the settings, or differing in case where the host
// tells case apart, is taken for that setting; the settings themselves, those of the project's
// tools, and names further off are none.
TEST(SettingNames, ASlipNamesTheSettingMeant) {
  const struct {
    const char* name;
    const char* meant_here;  // where case matters
    const char* meant_host;  // where the host ignores case
  } cases[] = {
      {"TARNWICK_SHARE", "", ""},
      {"TARNWICK_TRACE", "", ""},
      {"TARNWICK_LOCAL_LOCKS_OK", "", ""},
      {"TARNWICK_DOSEMU2_SHARE", "", ""},
      {"TARNWICK_DRIVE_A", "", ""},
      {"TARNWICK_DRIVE_Z", "", ""},
      {"TARNWICK_DOSEMU2", "", ""},
      {"TARNWICK_REQUIRE_DOSEMU2", "", ""},
      {"TARNWICK_TEST_ROLE", "", ""},
      {"PATH", "", ""},
      {"TARNWICK_SHAREWARE", "", ""},
      {"TARNWICK_DRIVE_c", "TARNWICK_DRIVE_C", ""},
      {"tarnwick_trace", "TARNWICK_TRACE", ""},
      {"TARNWIK_DRIVE_C", "TARNWICK_DRIVE_C", "TARNWICK_DRIVE_C"},
      {"TARNWICK_DRIVE_CC", "TARNWICK_DRIVE_C", "TARNWICK_DRIVE_C"},
      {"TARNWICK_DRIVEC", "TARNWICK_DRIVE_C", "TARNWICK_DRIVE_C"},
      {"tarnwik_drive_d", "TARNWICK_DRIVE_D", "TARNWICK_DRIVE_D"},
      {"TARNWICK_DRIVE_1", "TARNWICK_DRIVE_ and a letter", "TARNWICK_DRIVE_ and a letter"},
      {"TARNWICK_SHARES", "TARNWICK_SHARE", "TARNWICK_SHARE"},
      {"TARNWICK_SAHRE", "TARNWICK_SHARE", "TARNWICK_SHARE"},
      {"TRANWICK_TRACE", "TARNWICK_TRACE", "TARNWICK_TRACE"},
      {"TARNWICK_TRAC", "TARNWICK_TRACE", "TARNWICK_TRACE"},
      {"TARNWICK_LOCAL_LOCK_OK", "TARNWICK_LOCAL_LOCKS_OK", "TARNWICK_LOCAL_LOCKS_OK"},
      {"TARNWICK_DOSEMU_SHARE", "TARNWICK_DOSEMU2_SHARE", "TARNWICK_DOSEMU2_SHARE"},
      {"TARNWICK_SH", "", ""},  // three letters off
      // Two slips in the name's first letters: still weighed, not passed over.
      {"XXRNWICK_SHARE", "TARNWICK_SHARE", "TARNWICK_SHARE"},
      {"ATRNWCIK_TRACE", "TARNWICK_TRACE", "TARNWICK_TRACE"},
      {"XYTARNWICK_TRACE", "TARNWICK_TRACE", "TARNWICK_TRACE"},
      {"XDG_RUNTIME_DIR", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dos_setting_meant(c.name, true), c.meant_here);
    EXPECT_EQ(dos_setting_meant(c.name, false), c.meant_host);
  }
}

class LocalLocks : public Warnings {
 protected:
  void SetUp() override {
    Warnings::SetUp();
    host_ = dos_host_own();
    host_.local_locks = [](DosHostFile) {
      ++asked;
      return std::string("kept here");
    };
    previous_host_ = dos_install_host(&host_);
    asked = 0;
  }
  void TearDown() override {
    dos_install_host(previous_host_);
    Warnings::TearDown();
  }
  bool open_close(const std::string& dos_path) {
    DosHandle handle = kDosNoHandle;
    if (dos_ops().open(dos_path.c_str(), DosAccess::read_write, DosCreate::open_or_create,
                       kDosDenyNone, 0, &handle) != DosOpenError::none) {
      return false;
    }
    dos_ops().close(handle);
    return true;
  }

  static inline int asked = 0;
  DosHost host_{};
  const DosHost* previous_host_ = nullptr;
  TempDir dir_;
  ScopedEnv drive_c_{"TARNWICK_DRIVE_C", dir_.path().c_str()};
  ScopedEnv share_{"TARNWICK_SHARE", nullptr};
};

// The frame asks the host at the first granted open on a drive while SHARE is on, whether or
// not a hook listens (an open's requests are the same either way), and says the drive once, to
// the first hook that listens: the first file's note stands for every other on it.
TEST_F(LocalLocks, AFileSystemWhoseLocksStayHereIsSaidOnce) {
  {
    ScopedEnv off("TARNWICK_SHARE", "off");
    ASSERT_TRUE(open_close("C:\\FIRST.DAT"));
    EXPECT_EQ(asked, 0);
  }
  dos_set_note_hook(nullptr);
  ASSERT_TRUE(open_close("C:\\FIRST.DAT"));
  ASSERT_TRUE(open_close("C:\\SECOND.DAT"));
  EXPECT_EQ(asked, 1);
  dos_set_note_hook(record);
  ASSERT_TRUE(open_close("C:\\FIRST.DAT"));
  ASSERT_TRUE(open_close("C:\\SECOND.DAT"));
  EXPECT_FALSE(open_close("C:\\NOSUCH\\THIRD.DAT"));
  EXPECT_EQ(
      take(),
      (std::vector<Warning>{{DosNoteRequest::open, "", "", false, "C:\\FIRST.DAT", "kept here"}}));
  EXPECT_EQ(asked, 1);
}

// Each drive is asked once, at its first granted open, and two letters for one directory are
// one drive; a drive whose first open was refused is asked at its next.
TEST_F(LocalLocks, EachDriveIsAskedAtItsFirstGrantedOpen) {
  make_dirs(dir_ / "D");
  make_dirs(dir_ / "E");
  ScopedEnv drive_d("TARNWICK_DRIVE_D", (dir_ / "D").c_str());
  ScopedEnv drive_e("TARNWICK_DRIVE_E", (dir_ / "E").c_str());
  ScopedEnv drive_f("TARNWICK_DRIVE_F", (dir_ / "D").c_str());
  const struct {
    const char* dos_path;
    bool granted;
    int asked;
  } opens[] = {
      {"C:\\A.DAT", true, 1}, {"C:\\B.DAT", true, 1}, {"E:\\NOSUCH\\C.DAT", false, 1},
      {"D:\\D.DAT", true, 2}, {"F:\\F.DAT", true, 2}, {"C:\\G.DAT", true, 2},
      {"E:\\E.DAT", true, 3}, {"D:\\H.DAT", true, 3},
  };
  for (const auto& open : opens) {
    SCOPED_TRACE(open.dos_path);
    EXPECT_EQ(open_close(open.dos_path), open.granted);
    EXPECT_EQ(asked, open.asked);
  }
  // Said once for each directory that stands for a drive, at its first granted open.
  std::vector<std::string> said;
  for (const Warning& warning : take()) said.push_back(warning.dos_path);
  EXPECT_EQ(said, (std::vector<std::string>{"C:\\A.DAT", "D:\\D.DAT", "E:\\E.DAT"}));
}

}  // namespace
