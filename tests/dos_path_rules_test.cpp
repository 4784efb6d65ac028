// The path rules written once for every host (dos/paths.h), over two made-up hosts: one that
// separates with '/' and tells names apart by their bytes, one that separates with '\' and
// compares names without regard to ASCII case, refuses a colon, reads "DEV" as a device and
// counts "%%" as one DOS character.  Each host's own rules are in dos_path_test.cpp and
// dos_path_win32_test.cpp.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "dos/paths.h"

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool blind_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The settings the made-up hosts read, and how often they made a root of one.
std::array<std::string, 26> g_settings;
int g_roots_made = 0;

DosDriveSettings read_settings() {
  DosDriveSettings settings;
  settings.values = g_settings;
  for (std::size_t drive = 0; drive < 26; ++drive) settings.set[drive] = !g_settings[drive].empty();
  return settings;
}

std::string made_root(std::string_view setting) {
  ++g_roots_made;
  return "root:" + std::string(setting);
}

const DosPathRules kSlash = {
    .separator = '/',
    .names_equal = [](std::string_view a, std::string_view b) { return a == b; },
    .absolute = [](std::string_view path) { return !path.empty() && path.front() == '/'; },
    .drive_settings = read_settings,
    .root_from_setting = made_root,
    .unset_root = [](std::size_t drive) { return std::string(drive == 2 ? "/" : ""); },
};

const DosPathRules kBackslash = {
    .separator = '\\',
    .names_equal = blind_equal,
    .refuses_name = [](std::string_view name) { return name.find(':') != std::string_view::npos; },
    .refuses_last = [](std::string_view name) { return blind_equal(name, "DEV"); },
    .absolute = [](std::string_view path) { return path.size() >= 3 && path[1] == ':'; },
    .dos_length =
        [](std::string_view text) {
          if (text.find('!') != std::string_view::npos) return std::string_view::npos;
          std::size_t length = text.size();
          for (std::size_t at = text.find("%%"); at != std::string_view::npos;
               at = text.find("%%", at + 2)) {
            --length;
          }
          return length;
        },
    .drive_settings = read_settings,
    .root_from_setting = made_root,
    .unset_root =
        [](std::size_t drive) {
          return std::string{static_cast<char>('A' + drive), ':'};
        },
};

DosDriveMap drives(std::initializer_list<std::pair<char, std::string>> roots) {
  DosDriveMap map;
  for (const auto& [letter, root] : roots) {
    map.roots[static_cast<std::size_t>(letter - 'A')] = root;
  }
  return map;
}

struct SpellCase {
  const DosPathRules* rules;
  DosDriveMap map;
  std::string cwd;
  std::string dos_path;
  DosOpenError error;
  std::string host_path;  // when error is none
};

TEST(DosPathRules, SpellsWithTheHostsSeparatorAndRefusals) {
  const DosDriveMap slash = drives({{'C', "/srv/bbs"}, {'D', "/"}});
  const DosDriveMap back = drives({{'C', "X:\\BBS"}, {'D', "X:\\"}});
  const SpellCase cases[] = {
      {&kSlash, slash, "", "C:\\A\\B.DAT", DosOpenError::none, "/srv/bbs/A/B.DAT"},
      {&kSlash, slash, "", "c:/A/../../B.DAT", DosOpenError::none, "/srv/bbs/B.DAT"},
      {&kSlash, slash, "", "C:\\", DosOpenError::none, "/srv/bbs"},
      {&kSlash, slash, "", "D:\\ETC\\", DosOpenError::none, "/ETC/"},
      {&kSlash, slash, "", "C:\\A:B", DosOpenError::none, "/srv/bbs/A:B"},
      {&kSlash, slash, "", "C:\\DEV", DosOpenError::none, "/srv/bbs/DEV"},
      {&kSlash, slash, "", "E:\\X", DosOpenError::not_found, ""},
      {&kSlash, slash, "", "C:\\A*", DosOpenError::not_found, ""},
      {&kSlash, slash, "", "", DosOpenError::invalid_request, ""},
      // From the current directory, on the drive with the longest root that holds it.
      {&kSlash, slash, "/srv/bbs/NODE1", "X.DAT", DosOpenError::none, "/srv/bbs/NODE1/X.DAT"},
      {&kSlash, slash, "/srv/bbs/NODE1", "\\X.DAT", DosOpenError::none, "/srv/bbs/X.DAT"},
      {&kSlash, slash, "/srv/other", "..\\X.DAT", DosOpenError::none, "/srv/X.DAT"},
      {&kSlash, slash, "/srv/other", "\\X.DAT", DosOpenError::none, "/X.DAT"},
      // A current directory the host does not hold from a root is on no drive.
      {&kSlash, drives({{'C', "srv"}}), "srv/bbs", "X.DAT", DosOpenError::not_found, ""},
      {&kSlash, drives({{'C', "/srv/bbs"}}), "/srv/bbsx", "X", DosOpenError::not_found, ""},

      {&kBackslash, back, "", "C:\\A\\B.DAT", DosOpenError::none, "X:\\BBS\\A\\B.DAT"},
      {&kBackslash, back, "", "C:/A/", DosOpenError::none, "X:\\BBS\\A\\"},
      {&kBackslash, back, "", "D:\\A", DosOpenError::none, "X:\\A"},
      {&kBackslash, back, "", "D:\\", DosOpenError::none, "X:\\"},
      {&kBackslash, back, "", "C:\\A:B", DosOpenError::not_found, ""},
      {&kBackslash, back, "", "C:\\dev", DosOpenError::not_found, ""},
      {&kBackslash, back, "", "C:\\DEV\\.", DosOpenError::not_found, ""},
      {&kBackslash, back, "", "C:\\DEV\\X", DosOpenError::none, "X:\\BBS\\DEV\\X"},
      // The root holds a current directory spelt in another case, and the rest keeps its case.
      {&kBackslash, back, "x:\\bbs\\Node1", "X.DAT", DosOpenError::none, "X:\\BBS\\Node1\\X.DAT"},
      {&kBackslash, back, "x:\\other", "X.DAT", DosOpenError::none, "X:\\other\\X.DAT"},
      {&kBackslash, back, "\\\\server\\bbs", "X.DAT", DosOpenError::not_found, ""},
  };
  for (const SpellCase& c : cases) {
    SCOPED_TRACE("'" + c.dos_path + "' from '" + c.cwd + "' with '" + c.rules->separator + "'");
    DosSpelled spelled;
    const DosOpenError error = dos_spell(*c.rules, c.map, c.cwd, c.dos_path, &spelled);
    EXPECT_EQ(error, c.error);
    if (error == DosOpenError::none) {
      EXPECT_EQ(dos_spelled_host_path(*c.rules, spelled), c.host_path);
    }
  }
}

TEST(DosPathRules, FindsTheDriveAndTheDosFormOfAHostDirectory) {
  const std::string longest(77, 'N');  // "C:\" and 77 characters: the longest form
  const std::string shorter(76, 'N');
  struct Case {
    const DosPathRules* rules;
    DosDriveMap map;
    std::string host_dir;
    int drive;
    std::optional<std::string> dos_dir;
  } cases[] = {
      {&kSlash, drives({{'C', "/a"}, {'D', "/a/b"}}), "/a/b/c", 3, "D:\\c"},
      {&kSlash, drives({{'C', "/a"}, {'D', "/a/b"}}), "/a/bc", 2, "C:\\bc"},
      {&kSlash, drives({{'C', "/"}}), "/x/y", 2, "C:\\x\\y"},
      {&kSlash, drives({{'C', "/a"}}), "/A/b", -1, std::nullopt},
      {&kSlash, drives({{'C', "/a"}}), "/", -1, std::nullopt},
      {&kSlash, drives({{'C', "/r"}}), "/r/" + longest, 2, "C:\\" + longest},
      {&kSlash, drives({{'C', "/r"}}), "/r/" + longest + "N", 2, std::nullopt},
      {&kBackslash, drives({{'C', "X:\\BBS"}, {'D', "X:\\"}}), "x:\\bbs\\Node1", 2, "C:\\Node1"},
      {&kBackslash, drives({{'C', "X:\\BBS"}, {'D', "X:\\"}}), "X:\\BBSX", 3, "D:\\BBSX"},
      {&kBackslash, drives({{'C', "X:\\BBS"}}), "Y:\\BBS", -1, std::nullopt},
      // The limit is in DOS characters as the host counts them, and text without a DOS form
      // has none.
      {&kBackslash, drives({{'C', "X:\\R"}}), "X:\\R\\" + shorter + "%%", 2,
       "C:\\" + shorter + "%%"},
      {&kBackslash, drives({{'C', "X:\\R"}}), "X:\\R\\" + shorter + "%%N", 2, std::nullopt},
      {&kBackslash, drives({{'C', "X:\\R"}}), "X:\\R\\A!", 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_dir);
    EXPECT_EQ(dos_containing_drive(*c.rules, c.map, c.host_dir), c.drive);
    std::string dos_dir = "unchanged";
    EXPECT_EQ(dos_form_of_dir(*c.rules, c.map, c.host_dir, &dos_dir), c.dos_dir.has_value());
    EXPECT_EQ(dos_dir, c.dos_dir.value_or("unchanged"));
  }
}

TEST(DosPathRules, SplitsAndJoinsWithTheHostsSeparator) {
  EXPECT_EQ(dos_split_host(kSlash, "/a//b/"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(dos_split_host(kBackslash, "X:\\a/b\\\\c"),
            (std::vector<std::string>{"X:", "a/b", "c"}));
  EXPECT_EQ(dos_join_host(kSlash, "/", {"a", "b"}), "/a/b");
  EXPECT_EQ(dos_join_host(kSlash, "", {"a"}), "/a");
  EXPECT_EQ(dos_join_host(kBackslash, "X:\\", {"a", "b"}), "X:\\a\\b");
  EXPECT_EQ(dos_join_host(kBackslash, "X:\\R", {}), "X:\\R");
}

// A root is made of a setting once for as long as the settings hold; a relative setting is read
// from where the process is, which may have moved, so its root is made afresh each time.
TEST(DosPathRules, MakesTheDriveMapOncePerValueOfTheSettings) {
  g_settings = {};
  g_settings[3] = "/d";
  g_roots_made = 0;
  DosDriveMapCache cache;
  const auto map = [&] { return dos_drive_map_through(kSlash, &cache); };

  DosDriveMap drives = map();
  EXPECT_EQ(drives.roots[2], "/");
  EXPECT_EQ(drives.roots[3], "root:/d");
  EXPECT_EQ(drives.roots[4], "");
  EXPECT_EQ(g_roots_made, 1);
  for (int i = 0; i < 3; ++i) map();
  EXPECT_EQ(g_roots_made, 1);

  g_settings[2] = "/c";
  drives = map();
  EXPECT_EQ(drives.roots[2], "root:/c");
  EXPECT_EQ(drives.roots[3], "root:/d");
  EXPECT_EQ(g_roots_made, 3);
  map();
  EXPECT_EQ(g_roots_made, 3);

  g_settings[2] = "";
  EXPECT_EQ(map().roots[2], "/");
  EXPECT_EQ(g_roots_made, 4);

  g_settings[4] = "relative";
  EXPECT_EQ(map().roots[4], "root:relative");
  EXPECT_EQ(map().roots[4], "root:relative");
  EXPECT_EQ(g_roots_made, 8);

  // The map of the settings before the relative one still answers.
  g_settings[4] = "";
  EXPECT_EQ(map().roots[4], "");
  EXPECT_EQ(g_roots_made, 8);
}

// The settings kept beside the maps are those of the last look, whichever map it gave: a drive's
// words must not name a relative setting the sysop has since removed.
TEST(DosPathRules, KeepsTheSettingsOfTheLastLookWhicheverMapItGave) {
  g_settings = {};
  g_settings[3] = "/d";
  DosDriveMapCache cache;
  for (const char* e : {"", "relative", ""}) {
    SCOPED_TRACE(std::string("E: ") + e);
    g_settings[4] = e;
    dos_drive_map_through(kSlash, &cache);
    EXPECT_EQ(cache.read.values[3], "/d");
    EXPECT_EQ(cache.read.values[4], e);
    EXPECT_EQ(cache.read.set[4], *e != '\0');
  }
}

}  // namespace
