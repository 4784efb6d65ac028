// DOS paths on a Windows host: a drive letter is that drive unless TARNWICK_DRIVE_<letter> maps
// it elsewhere, the host finds names whatever their case, and no spelling reaches above a
// drive's root.  The Linux rules (case lookups, ambiguous names) are in dos_path_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "tests/test_support.h"

namespace {

DosDriveMap drives(std::initializer_list<std::pair<char, std::string>> roots) {
  DosDriveMap map;
  for (const auto& [letter, root] : roots) {
    map.roots[static_cast<std::size_t>(letter - 'A')] = root;
  }
  return map;
}

// Every TARNWICK_DRIVE_* unset for the life of the object.
class NoDriveSettings {
 public:
  NoDriveSettings() {
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      const std::string name = std::string("TARNWICK_DRIVE_") + letter;
      unset_.push_back(std::make_unique<ScopedEnv>(name.c_str(), nullptr));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> unset_;
};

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

}  // namespace
