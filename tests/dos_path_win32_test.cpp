// DOS paths on a Windows host: a drive letter is that drive unless TARNWICK_DRIVE_<letter> maps
// it elsewhere, the host finds names whatever their case, no spelling reaches above a drive's
// root or names a device, and a name that matches several host files in case (beneath Wine) is
// refused as on Linux.  The Linux rules are in dos_path_test.cpp.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "tests/support/drive_map.h"
#include "tests/test_support.h"

namespace {

TEST(WindowsDosPaths, SpellsDosPathsOnTheDrivesTheyName) {
  const DosDriveMap own = drives({{'C', "C:\\"}, {'D', "D:\\"}});
  const DosDriveMap moved = drives({{'C', "D:\\BBS"}, {'D', "D:\\"}});
  struct Case {
    const DosDriveMap& map;
    std::string cwd;
    std::string dos_path;
    DosOpenError error;
    std::string host_path;
  } cases[] = {
      {own, "", "C:\\TRIBBS\\SYSDAT1.DAT", DosOpenError::none, "C:\\TRIBBS\\SYSDAT1.DAT"},
      {own, "", "c:/tribbs/mwork/users.dat", DosOpenError::none, "C:\\tribbs\\mwork\\users.dat"},
      {own, "", "C:\\TRIBBS\\..\\..\\..\\X.DAT", DosOpenError::none, "C:\\X.DAT"},
      {own, "", "C:\\", DosOpenError::none, "C:\\"},
      {own, "", "C:DOORS.TMP", DosOpenError::none, "C:\\DOORS.TMP"},
      {own, "", "C:\\NWORK\\", DosOpenError::none, "C:\\NWORK\\"},
      {moved, "", "C:\\TRIBBS\\SYSDAT1.DAT", DosOpenError::none, "D:\\BBS\\TRIBBS\\SYSDAT1.DAT"},
      {moved, "", "C:\\..\\..\\WINDOWS\\WIN.INI", DosOpenError::none, "D:\\BBS\\WINDOWS\\WIN.INI"},
      {moved, "", "D:\\BBS\\TRIBBS", DosOpenError::none, "D:\\BBS\\TRIBBS"},
      // Relative to the current directory, and rooted at the drive that holds it: the longest
      // root that contains it, so C: for a directory under D:\BBS.
      {moved, "D:\\BBS\\TRIBBS\\NODE1", "NWORK\\DOORS.TMP", DosOpenError::none,
       "D:\\BBS\\TRIBBS\\NODE1\\NWORK\\DOORS.TMP"},
      {moved, "D:\\BBS\\TRIBBS\\NODE1", "..\\..\\..\\..\\X", DosOpenError::none, "D:\\BBS\\X"},
      {moved, "D:\\BBS\\TRIBBS\\NODE1", "\\TRIBBS\\SYSDAT1.DAT", DosOpenError::none,
       "D:\\BBS\\TRIBBS\\SYSDAT1.DAT"},
      {moved, "d:\\bbs\\tribbs", "\\X", DosOpenError::none, "D:\\BBS\\X"},
      {moved, "D:\\OTHER", "\\X", DosOpenError::none, "D:\\X"},
      // A current directory on no drive, or none at all: a path without a drive names nothing.
      {moved, "\\\\server\\share\\bbs", "\\X", DosOpenError::not_found, ""},
      {moved, "\\\\server\\share\\bbs", "X", DosOpenError::not_found, ""},
      {moved, "", "X", DosOpenError::not_found, ""},
      {drives({}), "", "C:\\X", DosOpenError::not_found, ""},
      // Names DOS rejects, and names the host would read as something else: a stream of a file,
      // a name that loses its dots and spaces to become "..".
      {own, "", "C:\\USERS.*", DosOpenError::not_found, ""},
      {own, "", "C:\\USERS?.DAT", DosOpenError::not_found, ""},
      {own, "", "C:\\USERS.DAT:hidden", DosOpenError::not_found, ""},
      {own, "", "C:\\A\\D:\\X", DosOpenError::not_found, ""},
      {own, "", "C:\\.. \\X", DosOpenError::not_found, ""},
      {own, "", "C:\\...\\X", DosOpenError::not_found, ""},
      {own, "", "C:\\A<B", DosOpenError::not_found, ""},
      {own, "", "C:\\A|B", DosOpenError::not_found, ""},
      {own, "", std::string("C:\\A\x01"), DosOpenError::not_found, ""},
      {own, "", "", DosOpenError::invalid_request, ""},
      // A last component that the host reads as a device, whatever its case, extension and
      // blanks: no file is there, and none may be made.
      {own, "", "C:\\NUL", DosOpenError::not_found, ""},
      {own, "", "c:\\tribbs\\Con.Dat", DosOpenError::not_found, ""},
      {own, "", "C:\\nul ", DosOpenError::not_found, ""},
      {own, "", "C:\\NUL .TXT", DosOpenError::not_found, ""},
      {own, "", "C:\\AUX.DAT", DosOpenError::not_found, ""},
      {own, "", "C:\\prn.", DosOpenError::not_found, ""},
      {own, "", "C:\\COM1", DosOpenError::not_found, ""},
      {own, "", "C:\\com9.log", DosOpenError::not_found, ""},
      {own, "", "C:\\LPT1", DosOpenError::not_found, ""},
      {own, "", "C:\\CONIN$", DosOpenError::not_found, ""},
      {own, "", "C:\\conout$.x", DosOpenError::not_found, ""},
      {own, "", "C:\\NUL\\", DosOpenError::not_found, ""},
      {own, "", "C:\\NUL\\.", DosOpenError::not_found, ""},
      {own, "", std::string("C:\\COM\xFD"), DosOpenError::not_found, ""},  // OEM 0xFD: ²
      {moved, "D:\\BBS\\TRIBBS", "NUL", DosOpenError::not_found, ""},
      // The host reads no other component so, nor names that only begin like a device's.
      {own, "", "C:\\CON\\X.DAT", DosOpenError::none, "C:\\CON\\X.DAT"},
      {own, "", "C:\\NUL\\..\\X.DAT", DosOpenError::none, "C:\\X.DAT"},
      {own, "", "C:\\COM10", DosOpenError::none, "C:\\COM10"},
      {own, "", "C:\\COM0", DosOpenError::none, "C:\\COM0"},
      {own, "", "C:\\NULL.DAT", DosOpenError::none, "C:\\NULL.DAT"},
      {own, "", "C:\\CONFIG.SYS", DosOpenError::none, "C:\\CONFIG.SYS"},
      {own, "", "C:\\ AUX", DosOpenError::none, "C:\\ AUX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.dos_path << "' from '" << c.cwd << "'");
    const DosResolved spelled = dos_spelled_path(c.map, c.cwd, c.dos_path);
    EXPECT_EQ(spelled.error, c.error);
    EXPECT_EQ(spelled.host_path, c.host_path);
    const DosResolved resolved = dos_resolve_path(c.map, c.cwd, c.dos_path);
    EXPECT_EQ(resolved.error, c.error);
    EXPECT_EQ(resolved.host_path, c.host_path);
  }
}

// n e acutes, in UTF-8.
std::string accented(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += "\xC3\xA9";
  return text;
}

TEST(WindowsDosPaths, ReportsHostDirectoriesInDosForm) {
  const std::string long_name(77, 'N');
  const DosDriveMap map = drives({{'C', "Z:\\srv\\bbs"}, {'Z', "Z:\\"}, {'D', "\\\\server\\bbs"}});
  struct Case {
    std::string host_dir;
    std::optional<std::string> dos_dir;
  } cases[] = {
      {"Z:\\srv\\bbs\\TRIBBS\\NODE1", "C:\\TRIBBS\\NODE1"},
      {"z:\\SRV\\BBS\\Node1", "C:\\Node1"},
      {"Z:\\srv\\bbs", "C:\\"},
      {"Z:\\srv\\bbsx", "Z:\\srv\\bbsx"},
      {"Z:\\", "Z:\\"},
      {"\\\\server\\bbs\\TRIBBS", "D:\\TRIBBS"},
      {"\\\\server\\other", std::nullopt},
      {"Z:\\srv\\bbs\\" + long_name, "C:\\" + long_name},
      {"Z:\\srv\\bbs\\" + long_name + "N", std::nullopt},
      // The limit counts DOS characters: an e acute is one byte of the OEM code page, and two of
      // the UTF-8 that the DOS form is held in here.
      {"Z:\\srv\\bbs\\" + accented(77), "C:\\" + accented(77)},
      {"Z:\\srv\\bbs\\" + accented(78), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_dir);
    std::string dos_dir = "untouched";
    EXPECT_EQ(dos_dir_from_host(map, c.host_dir, &dos_dir), c.dos_dir.has_value());
    EXPECT_EQ(dos_dir, c.dos_dir.value_or("untouched"));
  }
}

TEST(WindowsDosPaths, UnsetDrivesAreThemselvesAndSettingsAreSpeltInFull) {
  NoDriveSettings none;
  {
    const DosDriveMap map = dos_drive_map_from_settings();
    for (std::size_t drive = 0; drive < 26; ++drive) {
      EXPECT_EQ(map.roots[drive], std::string{static_cast<char>('A' + drive)} + ":\\");
    }
  }
  ScopedEnv d("TARNWICK_DRIVE_D", "Z:/srv/bbs/");
  ScopedEnv e("TARNWICK_DRIVE_E", "Z:\\srv\\.\\bbs\\..\\files\\\\");
  ScopedEnv f("TARNWICK_DRIVE_F", "Y:");
  const DosDriveMap map = dos_drive_map_from_settings();
  EXPECT_EQ(map.roots[3], "Z:\\srv\\bbs");
  EXPECT_EQ(map.roots[4], "Z:\\srv\\files");
  EXPECT_EQ(map.roots[5], "Y:\\");
  EXPECT_EQ(map.roots[2], "C:\\");
}

// A setting that names no drive's root of its own ("bbs", "\\bbs", "D:bbs") is read from where the
// process is each time, however often the same settings are read; one that does is read once.
TEST(WindowsDosPaths, ARelativeSettingIsReadFromTheCurrentDirectoryEachTime) {
  TempDir dir;
  make_dirs(dir / "one");
  make_dirs(dir / "two");
  NoDriveSettings none;
  ScopedEnv relative("TARNWICK_DRIVE_D", "bbs");
  for (const char* where : {"one", "two", "one"}) {
    SCOPED_TRACE(where);
    ScopedCwd cwd(dir / where);
    const std::string expected =
        std::filesystem::path(dir / where + "\\bbs").make_preferred().string();
    EXPECT_EQ(dos_drive_map_from_settings().roots[3], expected);
  }
}

// The rules through the host's own services: a drive mapped to a temp dir, files found in any
// case, nothing above its root, and rejected names never created.
class WindowsHostPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    make_dirs(dir_ / "SUB");
    write_file(dir_ / "SUB/FILE.DAT", pattern_bytes(16));
    write_file(dir_ / "TOP.DAT", pattern_bytes(8));
  }
  DosOpenError open(const char* path, DosCreate create = DosCreate::open_existing) {
    DosHandle handle = kDosNoHandle;
    const DosOpenError error =
        dos_host_services().open(path, DosAccess::read_write, create, kDosDenyNone, 0, &handle);
    if (error == DosOpenError::none) dos_host_services().close(handle);
    return error;
  }
  std::size_t entries() const {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      (void)entry;
      ++count;
    }
    return count;
  }

  NoDriveSettings none_;
  TempDir dir_;
  ScopedEnv drive_q_{"TARNWICK_DRIVE_Q", dir_.path().c_str()};
};

TEST_F(WindowsHostPaths, MappedDriveOpensInAnyCaseAndNeverAboveItsRoot) {
  EXPECT_EQ(open("Q:\\SUB\\FILE.DAT"), DosOpenError::none);
  EXPECT_EQ(open("q:\\sub\\file.dat"), DosOpenError::none);
  EXPECT_EQ(open("Q:\\..\\..\\TOP.DAT"), DosOpenError::none);
  EXPECT_EQ(open("Q:\\SUB\\..\\..\\SUB\\FILE.DAT"), DosOpenError::none);
  EXPECT_EQ(open("Q:\\SUB"), DosOpenError::is_directory);
  EXPECT_EQ(open("Q:\\SUB\\"), DosOpenError::is_directory);
  EXPECT_EQ(open("Q:\\TOP.DAT\\"), DosOpenError::not_found);
  EXPECT_EQ(open("Q:\\MISSING.DAT"), DosOpenError::not_found);
  EXPECT_TRUE(dos_host_services().file_exists("Q:\\Sub\\File.Dat"));
  EXPECT_FALSE(dos_host_services().file_exists("Q:\\SUB"));
  DosFileId by_path{};
  DosFileId other_spelling{};
  ASSERT_TRUE(dos_host_services().path_id("Q:\\SUB\\FILE.DAT", &by_path));
  ASSERT_TRUE(dos_host_services().path_id("q:/sub/./file.dat", &other_spelling));
  EXPECT_EQ(by_path, other_spelling);
}

TEST_F(WindowsHostPaths, NamesDosRejectsAreNotFoundAndNeverCreated) {
  const std::size_t before = entries();
  for (const char* path : {"Q:\\NEW*.DAT", "Q:\\NEW?.DAT", "Q:\\TOP.DAT:stream", "Q:\\.. \\NEW.DAT",
                           "Q:\\NEW.DAT\\", "Q:\\NEW<.DAT"}) {
    for (const DosCreate create :
         {DosCreate::create_or_truncate, DosCreate::open_or_create, DosCreate::create_new}) {
      SCOPED_TRACE(testing::Message() << path << " create " << static_cast<int>(create));
      EXPECT_EQ(open(path, create), DosOpenError::not_found);
    }
  }
  EXPECT_EQ(entries(), before);
  EXPECT_EQ(read_file(dir_ / "TOP.DAT"), pattern_bytes(8));
}

TEST_F(WindowsHostPaths, CurrentDirectoryIsReportedOnTheMappedDrive) {
  const ScopedCwd in_sub(dir_ / "SUB");
  char buffer[kDosMaxCurrentDir + 1];
  ASSERT_TRUE(dos_host_services().current_dir(buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "Q:\\SUB");
  EXPECT_EQ(open("FILE.DAT"), DosOpenError::none);
  EXPECT_EQ(open("\\TOP.DAT"), DosOpenError::none);
  EXPECT_EQ(open("..\\..\\..\\TOP.DAT"), DosOpenError::none);
}

// A device name is no file: not there for a file test or a look at its identity, not found for
// an open, and never created, in any directory.  Asked of the host, each of them opens the
// device (or is present as one).
TEST_F(WindowsHostPaths, DeviceNamesAreNoFilesAndNothingIsMadeForThem) {
  const std::size_t before = entries();
  for (const char* name : {"CON", "con", "NUL", "NUL.TXT", "nul ", "Nul .Txt", "COM1", "AUX.DAT",
                           "CONIN$", "CONOUT$", "PRN", "LPT1", "COM9", "lpt9.log"}) {
    for (const std::string dir : {"Q:\\", "Q:\\SUB\\"}) {
      const std::string path = dir + name;
      SCOPED_TRACE(path);
      EXPECT_FALSE(dos_host_services().file_exists(path.c_str()));
      DosFileId id{};
      EXPECT_FALSE(dos_host_services().path_id(path.c_str(), &id));
      for (const DosCreate create : {DosCreate::open_existing, DosCreate::create_or_truncate,
                                     DosCreate::open_or_create, DosCreate::create_new}) {
        EXPECT_EQ(open(path.c_str(), create), DosOpenError::not_found);
      }
    }
  }
  EXPECT_EQ(entries(), before);
}

// One rule for the host's lengths in every entry that takes a path (MAX_PATH the whole path):
// a file test and a look at the identity say nothing is there where an open says the name is
// too long, even where the host would find the file (Wine has no such limit).
TEST_F(WindowsHostPaths, EveryEntryHoldsAPathToTheHostsLengths) {
  const auto made = [&](std::size_t length) {
    const std::string path = dir_.path() + "\\" + std::string(length - dir_.path().size() - 1, 'N');
    const HANDLE file = CreateFileW((L"\\\\?\\" + std::filesystem::path(path).wstring()).c_str(),
                                    GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    CloseHandle(file);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << path.size();
    return "Q:\\" + path.substr(dir_.path().size() + 1);
  };
  const std::string longest = made(259);
  const std::string too_long = made(268);
  const std::size_t before = entries();
  DosFileId id{};
  EXPECT_TRUE(dos_host_services().file_exists(longest.c_str()));
  EXPECT_TRUE(dos_host_services().path_id(longest.c_str(), &id));
  EXPECT_EQ(open(longest.c_str()), DosOpenError::none);
  EXPECT_FALSE(dos_host_services().file_exists(too_long.c_str()));
  EXPECT_FALSE(dos_host_services().path_id(too_long.c_str(), &id));
  for (const DosCreate create : {DosCreate::open_existing, DosCreate::create_or_truncate,
                                 DosCreate::open_or_create, DosCreate::create_new}) {
    EXPECT_EQ(open(too_long.c_str(), create), DosOpenError::name_too_long);
    EXPECT_EQ(open((too_long + "X").c_str(), create), DosOpenError::name_too_long);
  }
  // The host path counts, however short the DOS path that names it.
  const ScopedCwd in_root(dir_.path());
  EXPECT_TRUE(dos_host_services().file_exists(longest.substr(3).c_str()));
  EXPECT_FALSE(dos_host_services().file_exists(too_long.substr(3).c_str()));
  EXPECT_EQ(open(too_long.substr(3).c_str()), DosOpenError::name_too_long);
  EXPECT_EQ(entries(), before);
}

// DOS counts the current directory's 80 characters in its own code page, where an e acute is
// one: "Q:\" and 40 of them are 43, though 83 bytes of UTF-8.
TEST_F(WindowsHostPaths, CurrentDirectoryIsCountedInDosCharacters) {
  namespace fs = std::filesystem;
  const auto accented = [&](std::size_t n) {
    std::u8string name;
    for (std::size_t i = 0; i < n; ++i) name += u8"\u00e9";
    fs::path dir = fs::path(dir_.path()) / name;
    fs::create_directory(dir);
    return dir;
  };
  char oem_e[2] = {};
  ASSERT_EQ(WideCharToMultiByte(CP_OEMCP, 0, L"\u00e9", 1, oem_e, 1, nullptr, nullptr), 1);
  const fs::path before = fs::current_path();
  char buffer[kDosMaxCurrentDir + 1] = "unchanged";
  fs::current_path(accented(40));
  EXPECT_TRUE(dos_host_services().current_dir(buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer), "Q:\\" + std::string(40, oem_e[0]));
  fs::current_path(accented(77));
  EXPECT_TRUE(dos_host_services().current_dir(buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer), "Q:\\" + std::string(77, oem_e[0]));
  fs::current_path(accented(78));
  EXPECT_FALSE(dos_host_services().current_dir(buffer, sizeof buffer));
  fs::current_path(before);
}

// Beneath Wine the host's file system tells case apart, so one directory can hold users.dat
// and USERS.DAT, and the host takes whichever it meets first for a third spelling.  As on the
// Linux host: the exact spelling is that file, and any other is refused as ambiguous by every
// entry, in any component, and nothing is made beside them.
TEST_F(WindowsHostPaths, NamesThatMatchSeveralHostFilesInCaseAreRefused) {
  write_file(dir_ / "users.dat", pattern_bytes(4, 1));
  make_dirs(dir_ / "mwork");
  write_file(dir_ / "mwork/X.DAT", pattern_bytes(4, 2));
  if (!make_beneath_wine(dir_ / "USERS.DAT") || !make_beneath_wine(dir_ / "MWORK", true)) {
    GTEST_SKIP() << "no file system beneath that tells case apart";
  }
  const std::size_t before = entries();
  ASSERT_EQ(before, 8u);  // the fixture's 3, both USERS.DAT, both MWORK, mwork\X.DAT
  DosFileId lower{};
  DosFileId upper{};
  ASSERT_TRUE(dos_host_services().path_id("Q:\\users.dat", &lower));
  ASSERT_TRUE(dos_host_services().path_id("Q:\\USERS.DAT", &upper));
  EXPECT_NE(lower, upper);
  EXPECT_TRUE(dos_host_services().file_exists("Q:\\users.dat"));
  EXPECT_EQ(open("Q:\\USERS.DAT"), DosOpenError::none);
  EXPECT_EQ(open("Q:\\mwork\\x.dat"), DosOpenError::none);
  for (const char* path : {"Q:\\Users.dat", "Q:\\SUB\\..\\users.DAT", "Q:\\Mwork\\X.DAT",
                           "Q:\\Mwork\\NEW.DAT", "Q:\\MWork\\"}) {
    SCOPED_TRACE(path);
    DosFileId id{};
    EXPECT_FALSE(dos_host_services().file_exists(path));
    EXPECT_FALSE(dos_host_services().path_id(path, &id));
    for (const DosCreate create : {DosCreate::open_existing, DosCreate::create_or_truncate,
                                   DosCreate::open_or_create, DosCreate::create_new}) {
      EXPECT_EQ(open(path, create), DosOpenError::ambiguous_name) << static_cast<int>(create);
    }
  }
  {
    const ScopedCwd in_root(dir_.path());
    EXPECT_FALSE(dos_host_services().file_exists("Users.Dat"));
    EXPECT_EQ(open("Users.Dat"), DosOpenError::ambiguous_name);
  }
  EXPECT_EQ(entries(), before);
  EXPECT_EQ(read_file(dir_ / "users.dat"), pattern_bytes(4, 1));
}

}  // namespace
