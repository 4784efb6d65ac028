// DOS paths on the host: drive roots, the DOS form of a host directory, and resolution of DOS
// paths against host trees whose names may differ from the DOS spelling in case.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "tests/support/drive_map.h"
#include "tests/test_support.h"

namespace {

TEST(DosDirFromHost, MapsHostDirectoriesToDosForm) {
  const std::string long_name(77, 'N');  // "C:\" and 77 characters: exactly the longest form
  struct Case {
    DosDriveMap map;
    std::string host_dir;
    std::optional<std::string> dos_dir;
  } cases[] = {
      {drives({{'C', "/a"}, {'D', "/a/b"}}), "/a/b/c", "D:\\c"},
      {drives({{'D', "/a"}, {'C', "/a/b"}}), "/a/b/c", "C:\\c"},
      {drives({{'C', "/a"}, {'D', "/a/b"}}), "/a/bc/d", "C:\\bc\\d"},
      {drives({{'C', "/a"}, {'D', "/a/b"}}), "/a/b", "D:\\"},
      {drives({{'C', "/a"}}), "/a", "C:\\"},
      {drives({{'C', "/"}}), "/", "C:\\"},
      {drives({{'C', "/"}}), "/srv/bbs/Node1", "C:\\srv\\bbs\\Node1"},
      {drives({{'C', "/a"}, {'D', "/b"}}), "/ab", std::nullopt},
      {drives({{'C', "/a"}, {'D', "/b"}}), "/c/a", std::nullopt},
      {drives({}), "/a", std::nullopt},
      {drives({{'C', "/r"}}), "/r/" + long_name, "C:\\" + long_name},
      {drives({{'C', "/r"}}), "/r/" + long_name + "N", std::nullopt},
      {drives({{'C', "/r"}}), "/r/" + std::string(38, 'a') + "/" + std::string(38, 'b'),
       "C:\\" + std::string(38, 'a') + "\\" + std::string(38, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_dir);
    std::string dos_dir = "unchanged";
    EXPECT_EQ(dos_dir_from_host(c.map, c.host_dir, &dos_dir), c.dos_dir.has_value());
    EXPECT_EQ(dos_dir, c.dos_dir.value_or("unchanged"));
  }
}

// A tree with the spellings a DOS emulator leaves behind:
//   c/MWORK/users.dat   c/MWORK/Conf/   c/BOTH/   c/both/   c/CASE.DAT c/case.dat c/Case.dat
//   d/files/
class DosResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    make_dirs(dir_ / "c/MWORK/Conf");
    write_file(dir_ / "c/MWORK/users.dat", {});
    make_dirs(dir_ / "c/BOTH");
    make_dirs(dir_ / "c/both");
    for (const char* name : {"CASE.DAT", "case.dat", "Case.dat"}) write_file(c_ + "/" + name, {});
    make_dirs(dir_ / "d/files");
    map_ = drives({{'C', c_}, {'D', d_}});
  }

  TempDir dir_;
  const std::string c_ = dir_ / "c";
  const std::string d_ = dir_ / "d";
  DosDriveMap map_;
};

TEST_F(DosResolve, ResolvesDosPathsToHostPaths) {
  struct Case {
    std::string cwd;
    std::string dos_path;
    std::string host_path;
  } cases[] = {
      {"/", "C:\\MWORK\\USERS.DAT", c_ + "/MWORK/users.dat"},
      {"/", "c:/mwork/Users.Dat", c_ + "/MWORK/users.dat"},
      {"/", "C:\\\\MWORK\\.\\\\USERS.DAT", c_ + "/MWORK/users.dat"},
      {"/", "C:\\..\\..\\MWORK", c_ + "/MWORK"},
      {"/", "C:\\MWORK\\..\\..\\..\\mwork\\conf", c_ + "/MWORK/Conf"},
      {"/", "C:MWORK", c_ + "/MWORK"},
      {"/", "C:\\", c_},
      {"/", "D:\\FILES\\NEW.DAT", d_ + "/files/NEW.DAT"},
      {"/", "D:\\Nope\\Sub\\x.dat", d_ + "/Nope/Sub/x.dat"},
      // An exact spelling wins over its case-variants; the other spellings are ambiguous.
      {"/", "C:\\BOTH\\x", c_ + "/BOTH/x"},
      {"/", "C:\\both\\x", c_ + "/both/x"},
      {"/", "C:\\CASE.DAT", c_ + "/CASE.DAT"},
      {"/", "C:\\Case.dat", c_ + "/Case.dat"},
      // Relative to the host's current directory, on the drive that contains it.
      {c_ + "/MWORK", "USERS.DAT", c_ + "/MWORK/users.dat"},
      {c_ + "/MWORK", "conf\\..\\..\\MWORK\\CONF", c_ + "/MWORK/Conf"},
      {c_ + "/MWORK/Conf", "..\\..\\..\\..", c_},
      {c_ + "/MWORK/Conf", "\\MWORK", c_ + "/MWORK"},
      {d_ + "/files", "\\MWORK", d_ + "/MWORK"},
      {d_ + "/files", "C:\\MWORK", c_ + "/MWORK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd + " " + c.dos_path);
    const DosResolved resolved = dos_resolve_path(map_, c.cwd, c.dos_path);
    EXPECT_EQ(resolved.error, DosOpenError::none);
    EXPECT_EQ(resolved.host_path, c.host_path);
  }
}

TEST_F(DosResolve, RefusesUnmappedDrivesAndAmbiguousNames) {
  struct Case {
    std::string dos_path;
    DosOpenError error;
  } cases[] = {
      {"E:\\X.DAT", DosOpenError::not_found},
      {"e:X.DAT", DosOpenError::not_found},
      {"C:\\Both\\x", DosOpenError::ambiguous_name},
      {"C:\\case.DAT", DosOpenError::ambiguous_name},
      {"C:\\MWORK\\..\\cAsE.dAt", DosOpenError::ambiguous_name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dos_path);
    EXPECT_EQ(dos_resolve_path(map_, c_, c.dos_path).error, c.error);
  }
}

// Names DOS would reject are not found, whatever the host could make of them; a trailing
// separator after a name leaves a path that only a directory can answer to.  Without a current
// directory a relative path names nothing, and an absolute one is untouched by that.
TEST_F(DosResolve, RejectsNamesDosRejectsAndRelativePathsWithoutACurrentDirectory) {
  struct Case {
    std::string cwd;
    std::string dos_path;
    DosOpenError error;
    std::string host_path;  // when error is none
  } cases[] = {
      {c_, "C:\\MWORK\\*.DAT", DosOpenError::not_found, ""},
      {c_, "C:\\MWORK\\USERS.?AT", DosOpenError::not_found, ""},
      {c_, "C:\\MW*\\USERS.DAT", DosOpenError::not_found, ""},
      {c_,
       "C:\\MWORK\\US\x01"
       "ERS.DAT",
       DosOpenError::not_found, ""},
      {c_, "C:\\MWORK\\USERS.DAT\t", DosOpenError::not_found, ""},
      {c_, "C:\\MWORK\\100%.DAT", DosOpenError::none, c_ + "/MWORK/100%.DAT"},
      {c_, "C:\\MWORK\\USERS.DAT\\", DosOpenError::none, c_ + "/MWORK/users.dat/"},
      {c_, "C:\\MWORK\\\\", DosOpenError::none, c_ + "/MWORK/"},
      {c_, "C:\\MWORK\\..\\", DosOpenError::none, c_},
      {c_, "", DosOpenError::invalid_request, ""},
      {"", "USERS.DAT", DosOpenError::not_found, ""},
      {"", "etc\\passwd", DosOpenError::not_found, ""},
      {"", "\\MWORK\\USERS.DAT", DosOpenError::not_found, ""},
      {"", ".", DosOpenError::not_found, ""},
      {"", "C:\\MWORK\\USERS.DAT", DosOpenError::none, c_ + "/MWORK/users.dat"},
      {"", "C:MWORK", DosOpenError::none, c_ + "/MWORK"},
      // A host directory under no drive is no DOS current directory either: neither the
      // host's root nor that directory stands in for the drive it does not lie on.
      {dir_.path(), "\\etc\\passwd", DosOpenError::not_found, ""},
      {dir_.path(), "/etc/passwd", DosOpenError::not_found, ""},
      {dir_.path(), "c", DosOpenError::not_found, ""},
      {dir_.path(), "c\\MWORK\\USERS.DAT", DosOpenError::not_found, ""},
      {dir_.path(), "..\\..", DosOpenError::not_found, ""},
      {dir_.path(), "\\", DosOpenError::not_found, ""},
      {"/", "\\etc\\passwd", DosOpenError::not_found, ""},
      {dir_.path(), "D:\\FILES", DosOpenError::none, d_ + "/files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.cwd + "' " + c.dos_path);
    const DosResolved resolved = dos_resolve_path(map_, c.cwd, c.dos_path);
    EXPECT_EQ(resolved.error, c.error);
    EXPECT_EQ(resolved.host_path, c.host_path);
    EXPECT_EQ(dos_spelled_path(map_, c.cwd, c.dos_path).error, c.error);
  }
}

TEST(DosDriveMapFromSettings, ReadsDriveRootsFromTheEnvironment) {
  TempDir dir;
  make_dirs(dir / "d");
  std::filesystem::create_directory_symlink(dir / "d", dir / "link");
  NoDriveSettings none;
  {
    const DosDriveMap map = dos_drive_map_from_settings();
    EXPECT_EQ(map.roots[2], "/");
    for (std::size_t drive = 0; drive < 26; ++drive) {
      if (drive != 2) {
        EXPECT_EQ(map.roots[drive], "") << static_cast<char>('A' + drive);
      }
    }
  }
  {
    ScopedEnv empty_c("TARNWICK_DRIVE_C", "");
    ScopedEnv d("TARNWICK_DRIVE_D", (dir / "d/").c_str());
    // getcwd() reports real paths, so a root given through a link must compare as its target.
    ScopedEnv e("TARNWICK_DRIVE_E", (dir / "link").c_str());
    ScopedEnv z("TARNWICK_DRIVE_Z", "/no/such/root//");
    const DosDriveMap map = dos_drive_map_from_settings();
    EXPECT_EQ(map.roots[2], "/");
    EXPECT_EQ(map.roots[3], dir / "d");
    EXPECT_EQ(map.roots[4], dir / "d");
    EXPECT_EQ(map.roots[25], "/no/such/root");
  }
  {
    ScopedEnv c("TARNWICK_DRIVE_C", dir.path().c_str());
    EXPECT_EQ(dos_drive_map_from_settings().roots[2], dir.path());
  }
}

// A root is the setting's real path wherever the process is: inside the directory a plainly
// spelt setting names, inside a link's target, through the link, or beside a directory whose
// name starts with the setting's last component.
TEST(DosDriveMapFromSettings, ARootIsRealWhereverTheProcessIs) {
  TempDir dir;
  make_dirs(dir / "d/sub");
  make_dirs(dir / "lix");
  std::filesystem::create_directory_symlink(dir / "d", dir / "link");
  std::filesystem::create_directory_symlink(dir / "d", dir / "li");
  NoDriveSettings none;
  const struct {
    std::string setting;
    std::string cwd;
    std::string root;
  } cases[] = {
      {dir / "d", dir / "d/sub", dir / "d"},
      {dir / "link", dir / "d/sub", dir / "d"},
      {dir / "d/", dir / "d", dir / "d"},
      {dir / "link/sub", dir / "d/sub", dir / "d/sub"},
      {dir / "d/../d", dir / "d", dir / "d"},
      {dir / "link", dir / "link/sub", dir / "d"},
      {dir / "d//sub", dir / "d/sub", dir / "d/sub"},
      {dir / "li", dir / "lix", dir / "d"},
      {dir / "d/./sub", dir / "d/sub", dir / "d/sub"},
      {dir / "d", dir.path(), dir / "d"},
      {"/", dir / "d", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting + " from " + c.cwd);
    ScopedCwd cwd(c.cwd);
    ScopedEnv d("TARNWICK_DRIVE_D", c.setting.c_str());
    EXPECT_EQ(dos_drive_map_from_settings().roots[3], c.root);
  }
}

// The settings are found as getenv finds them: by the exact name, in its case.  A relative one
// is read from the current directory each time, however often the same settings are read.
TEST(DosDriveMapFromSettings, ReadsExactNamesAndRelativeSettingsFromWhereTheProcessIs) {
  TempDir dir;
  make_dirs(dir / "one/d");
  make_dirs(dir / "two/d");
  NoDriveSettings none;
  {
    ScopedEnv lower("TARNWICK_DRIVE_d", dir.path().c_str());
    ScopedEnv longer("TARNWICK_DRIVE_DD", dir.path().c_str());
    ScopedEnv digit("TARNWICK_DRIVE_1", dir.path().c_str());
    const DosDriveMap map = dos_drive_map_from_settings();
    for (std::size_t drive = 0; drive < 26; ++drive) {
      EXPECT_EQ(map.roots[drive], drive == 2 ? "/" : "") << static_cast<char>('A' + drive);
    }
  }
  ScopedEnv relative("TARNWICK_DRIVE_D", "d");
  for (const char* where : {"one", "two", "one"}) {
    SCOPED_TRACE(where);
    ScopedCwd cwd(dir / where);
    EXPECT_EQ(dos_drive_map_from_settings().roots[3],
              std::filesystem::canonical(dir / where + "/d").string());
  }
}

// The same rules through the host's own services, which read the drives from the environment
// and the current directory from the process.
class HostPaths : public DosResolve {
 protected:
  void SetUp() override {
    DosResolve::SetUp();
    drive_c_ = std::make_unique<ScopedEnv>("TARNWICK_DRIVE_C", c_.c_str());
    drive_d_ = std::make_unique<ScopedEnv>("TARNWICK_DRIVE_D", d_.c_str());
  }
  void TearDown() override {
    drive_d_.reset();
    drive_c_.reset();
  }

  std::vector<std::string> listing(const std::string& host_dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(host_dir)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  NoDriveSettings none_;
  std::unique_ptr<ScopedEnv> drive_c_;
  std::unique_ptr<ScopedEnv> drive_d_;
};

// A creating open must never add a third spelling of a name that is already there twice.
TEST_F(HostPaths, AmbiguousNameCreatesNothing) {
  ScopedCwd cwd(c_ + "/MWORK");
  const std::vector<std::string> before = listing(c_);
  for (const char* path : {"C:\\CASE.dat", "..\\CaSe.DaT", "C:\\Both\\NEW.DAT"}) {
    for (const DosCreate create :
         {DosCreate::create_or_truncate, DosCreate::open_or_create, DosCreate::create_new}) {
      SCOPED_TRACE(testing::Message() << path << " create " << static_cast<int>(create));
      DosHandle handle = kDosNoHandle;
      EXPECT_EQ(
          dos_host_services().open(path, DosAccess::read_write, create, kDosDenyNone, 0, &handle),
          DosOpenError::ambiguous_name);
      EXPECT_EQ(handle, kDosNoHandle);
    }
  }
  EXPECT_EQ(listing(c_), before);
  EXPECT_TRUE(listing(c_ + "/BOTH").empty());
  EXPECT_TRUE(listing(c_ + "/both").empty());
}

TEST_F(HostPaths, OpensAndFindsFilesByAnyCase) {
  ScopedCwd cwd(c_ + "/MWORK");
  write_file(c_ + "/MWORK/users.dat", pattern_bytes(8));
  const DosServices& host = dos_host_services();
  DosHandle handle = kDosNoHandle;
  ASSERT_EQ(
      host.open("USERS.DAT", DosAccess::read, DosCreate::open_existing, kDosDenyNone, 0, &handle),
      DosOpenError::none);
  std::uint8_t buffer[8];
  EXPECT_EQ(host.read_at(handle, 0, buffer, sizeof buffer), 8);
  host.close(handle);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 8), pattern_bytes(8));

  EXPECT_TRUE(host.file_exists("C:\\mwork\\USERS.DAT"));
  EXPECT_FALSE(host.file_exists("C:\\MWORK\\CONF"));  // a directory is not a file
  EXPECT_FALSE(host.file_exists("C:\\MWORK\\NONE.DAT"));
  EXPECT_FALSE(host.file_exists("C:\\CASE.dat"));  // ambiguous
  EXPECT_TRUE(host.file_exists("C:\\Case.dat"));

  // A creation under a missing spelling keeps the spelling it was given.
  ASSERT_EQ(host.open("D:\\FILES\\New.Dat", DosAccess::write, DosCreate::create_new, kDosDenyNone,
                      0, &handle),
            DosOpenError::none);
  host.close(handle);
  EXPECT_EQ(listing(d_ + "/files"), std::vector<std::string>{"New.Dat"});
}

// The drive roots are taken once per value of the settings: a change to any one letter, the
// others left as they were, is seen by the next open.
TEST_F(HostPaths, ChangedDriveSettingIsSeenByTheNextOpen) {
  const std::string other_d = dir_ / "other";
  make_dirs(other_d);
  write_file(d_ + "/WHERE.DAT", {'d'});
  write_file(other_d + "/WHERE.DAT", {'o'});
  const DosServices& host = dos_host_services();
  const auto first_byte = [&] {
    DosHandle handle = kDosNoHandle;
    std::uint8_t byte = 0;
    if (host.open("D:\\WHERE.DAT", DosAccess::read, DosCreate::open_existing, kDosDenyNone, 0,
                  &handle) != DosOpenError::none) {
      return '?';
    }
    host.read_at(handle, 0, &byte, 1);
    host.close(handle);
    return static_cast<char>(byte);
  };
  EXPECT_EQ(first_byte(), 'd');
  {
    ScopedEnv moved("TARNWICK_DRIVE_D", other_d.c_str());
    EXPECT_EQ(first_byte(), 'o');
  }
  EXPECT_EQ(first_byte(), 'd');
}

// A name DOS would reject, or a file name with a separator after it, is never opened and never
// created, whatever the creation mode; a percent sign is an ordinary character.
TEST_F(HostPaths, NamesDosRejectsAreNotFoundAndNeverCreated) {
  ScopedCwd cwd(c_ + "/MWORK");
  const std::vector<std::string> before = listing(c_ + "/MWORK");
  const DosServices& host = dos_host_services();
  const std::string rejected[] = {"C:\\MWORK\\*.DAT",     "C:\\MWORK\\NEW?.DAT",    "NEW\x07.DAT",
                                  "C:\\MWORK\\NEW.DAT\\", "C:\\MWORK\\USERS.DAT\\", "users.dat\\"};
  for (const std::string& path : rejected) {
    for (const DosCreate create : {DosCreate::open_existing, DosCreate::create_or_truncate,
                                   DosCreate::open_or_create, DosCreate::create_new}) {
      for (const DosAccess access : {DosAccess::read, DosAccess::read_write}) {
        SCOPED_TRACE(testing::Message() << path << " create " << static_cast<int>(create)
                                        << " access " << static_cast<int>(access));
        DosHandle handle = kDosNoHandle;
        EXPECT_EQ(host.open(path.c_str(), access, create, kDosDenyNone, 0, &handle),
                  DosOpenError::not_found);
        EXPECT_EQ(handle, kDosNoHandle);
      }
    }
    EXPECT_FALSE(host.file_exists(path.c_str())) << path;
  }
  EXPECT_EQ(listing(c_ + "/MWORK"), before);

  DosHandle handle = kDosNoHandle;
  ASSERT_EQ(
      host.open("100%.DAT", DosAccess::read_write, DosCreate::create_new, kDosDenyNone, 0, &handle),
      DosOpenError::none);
  host.close(handle);
  EXPECT_TRUE(file_exists(c_ + "/MWORK/100%.DAT"));
  EXPECT_TRUE(host.file_exists("C:\\MWORK\\100%.dat"));
}

// Makes the process's current directory one it cannot name, and gives the old one back.
class UnreadableCwd {
 public:
  enum Kind { deleted, too_long };
  UnreadableCwd(const std::string& base, Kind kind) : base_(base), kind_(kind) {
    const std::string dir = base + "/gone";
    make_dirs(dir);
    if (chdir(dir.c_str()) != 0) return;
    if (kind == deleted) {
      rmdir(dir.c_str());
      return;
    }
    // Longer than the host reports: built one relative step at a time.
    const std::string name(200, 'd');
    for (; depth_ < 25; ++depth_) {
      if (mkdir(name.c_str(), 0755) != 0 || chdir(name.c_str()) != 0) break;
    }
  }
  ~UnreadableCwd() {
    if (kind_ == too_long && chdir((base_ + "/gone").c_str()) == 0) {
      const std::string name(200, 'd');
      for (int i = 0; i < depth_; ++i) (void)!chdir(name.c_str());
      for (int i = 0; i < depth_; ++i) {
        (void)!chdir("..");
        rmdir(name.c_str());
      }
    }
  }
  UnreadableCwd(const UnreadableCwd&) = delete;
  UnreadableCwd& operator=(const UnreadableCwd&) = delete;

 private:
  std::string base_;
  Kind kind_;
  int depth_ = 0;
};

// Without a current DOS directory a path that names no drive names nothing: it is not the same
// path from the host root, which would hand out /etc/passwd for "\\etc\\passwd" and create files
// in "/", nor from a host directory that lies on no drive.  The process has no current DOS
// directory when its host directory is deleted, longer than the host reports, or under no
// drive's root.
TEST_F(HostPaths, PathsWithoutADriveNameNothingWithoutACurrentDirectory) {
  const std::string stray = "tarnwick-stray-" + std::to_string(getpid()) + ".DAT";
  // Where a host directory under no drive would lead: every name below is present there.
  const std::string outside = dir_ / "outside";
  make_dirs(outside + "/etc");
  make_dirs(outside + "/tmp");
  write_file(outside + "/etc/passwd", {'x'});
  enum Where { deleted, too_long, under_no_drive };
  for (const Where where : {deleted, too_long, under_no_drive}) {
    SCOPED_TRACE(where == deleted ? "deleted" : where == too_long ? "too long" : "under no drive");
    ScopedCwd restore(dir_.path());
    std::optional<UnreadableCwd> gone;
    if (where == under_no_drive) {
      ASSERT_EQ(chdir(outside.c_str()), 0);
    } else {
      gone.emplace(dir_.path(),
                   where == deleted ? UnreadableCwd::deleted : UnreadableCwd::too_long);
      char probe[16];
      ASSERT_EQ(getcwd(probe, sizeof probe), nullptr);
    }
    const DosServices& host = dos_host_services();
    const struct {
      std::string path;
      DosAccess access;
      DosCreate create;
    } cases[] = {
        {"etc\\passwd", DosAccess::read, DosCreate::open_existing},
        {"\\etc\\passwd", DosAccess::read, DosCreate::open_existing},
        {"..\\outside\\etc\\passwd", DosAccess::read, DosCreate::open_existing},
        {stray, DosAccess::read_write, DosCreate::open_or_create},
        {"\\" + stray, DosAccess::read_write, DosCreate::create_new},
        {"tmp\\" + stray, DosAccess::read_write, DosCreate::create_or_truncate},
        {"\\tmp\\" + stray, DosAccess::read_write, DosCreate::open_or_create},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      DosHandle handle = kDosNoHandle;
      EXPECT_EQ(host.open(c.path.c_str(), c.access, c.create, kDosDenyNone, 0, &handle),
                DosOpenError::not_found);
      EXPECT_EQ(handle, kDosNoHandle);
      if (handle != kDosNoHandle) host.close(handle);
      EXPECT_FALSE(host.file_exists(c.path.c_str()));
      DosFileId id;
      EXPECT_FALSE(host.path_id(c.path.c_str(), &id));
    }
    for (const std::string& host_dir :
         {std::string("/"), std::string("/tmp/"), outside + "/", outside + "/tmp/"}) {
      EXPECT_FALSE(file_exists(host_dir + stray)) << host_dir;
      if (file_exists(host_dir + stray)) unlink((host_dir + stray).c_str());
    }
    char buffer[kDosMaxCurrentDir + 1];
    EXPECT_FALSE(host.current_dir(buffer, sizeof buffer));
    // A path with a drive does not need the current directory.
    EXPECT_TRUE(host.file_exists("C:\\MWORK\\USERS.DAT"));
  }
}

TEST_F(HostPaths, ReportsTheCurrentDirectoryOnlyWhenDosCould) {
  const std::string deep = c_ + "/" + std::string(77, 'L');
  const std::string too_deep = deep + "L";
  make_dirs(deep);
  make_dirs(too_deep);
  struct Case {
    std::string cwd;
    std::optional<std::string> dos_dir;
  } cases[] = {
      {c_, "C:\\"},
      {c_ + "/MWORK/Conf", "C:\\MWORK\\Conf"},
      {d_ + "/files", "D:\\files"},
      {deep, "C:\\" + std::string(77, 'L')},
      {too_deep, std::nullopt},
      {dir_.path(), std::nullopt},  // under no drive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd);
    ScopedCwd cwd(c.cwd);
    char buffer[kDosMaxCurrentDir + 1] = "unchanged";
    EXPECT_EQ(dos_host_services().current_dir(buffer, sizeof buffer), c.dos_dir.has_value());
    EXPECT_EQ(std::string(buffer), c.dos_dir.value_or("unchanged"));
  }
}

}  // namespace
