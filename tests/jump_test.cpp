// The tarnwick command end to end: the built binary, run in a temp tree with its own
// environment, judged by its exact console bytes, its exit status and every byte of the tree
// afterwards; and the command's own code run in process under the scripted double, where the
// point is every DOS request a run makes.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bbsdata/bbsdata.h"
#include "dos/dos.h"
#include "dos/host.h"
#include "jump/diagnostics.h"
#include "tests/bbs_tree.h"
#include "tests/child_node.h"
#include "tests/dos_double.h"
#include "tests/fatal_hook.h"
#include "tests/test_support.h"

// The command itself (jump/tarnwick.cpp), linked in for the in-process tests.
int tarnwick_run(int argc, char** argv);

namespace {

namespace fs = std::filesystem;
using namespace bbs_tree;

const std::string kBanner =
    "Tarnwick 1.0\n"
    "Menu jump for TriBBS nodes, written by the Tarnwick developers.\n\n";
const std::string kUsage =
    "Use as:     VANT <menu>\n\n"
    "Where:      <menu> is the menu you wish to jump to.\n\n"
    "Valid options are:      DOOR  - To jump to the TriBBS DOOR menu.\n"
    "                        FILE  - To jump to the TriBBS FILE menu.\n"
    "                        LOGON - To jump to the TriBBS LOGON screens.\n"
    "                                (Used to view LOGONxx.xxx screens again.\n"
    "                                * Will run NDLOGON.BAT if available.\n"
    "                        MAIN  - To jump to the TriBBS main menu.\n"
    "                                (This simulates a quick logon).\n"
    "                        MESS  - To jump to the TriBBS message menu.\n"
    "                        SYSOP - To jump to the TriBBS sysop menu.\n"
    "                                * Use with caution *\n";
const std::string kUnknownWord = "\nUnable to determine option given on command line.\n\n";
const std::string kMenus = "one of DOOR, FILE, LOGON, MAIN, MESS or SYSOP\n";
// What mends a short index, said after its cause on every run.
const std::string kIndexMend =
    "; every run fails here until it holds one 6-byte entry per user: rebuild the index with "
    "the BBS's own tools, or restore it from a backup";
const std::string kNotANode =
    " is not a node directory (it holds no NWORK\\DOORS.TMP); run tarnwick from the node's "
    "TriBBS directory, the one that holds its SYSDAT2.DAT and NWORK";
const std::string kNoDoors =
    "\nUnable to fine DOORS.TMP file, unable to continue\n"
    "NOTE:  VANT must be located and run from your nodes TriBBS directory\n";

// A line on standard error as this host words it: its host paths with its own separators, and
// on Windows the host's reason for a missing name, which tells a missing file from a missing
// directory on the way to it where Linux says "No such file or directory" for both.
std::string host_words(std::string text, bool missing_directory = false) {
#ifdef _WIN32
  const std::string enoent = "No such file or directory";
  if (const std::size_t at = text.find(enoent); at != std::string::npos) {
    text.replace(at, enoent.size(),
                 missing_directory ? "The system cannot find the path specified"
                                   : "The system cannot find the file specified");
  }
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
#else
  (void)missing_directory;
#endif
  return text;
}

// What the command writes to the console, as the host's C runtime writes it: on Windows each
// line ends in CR LF, as it did on DOS.
std::string console(const std::string& text) {
#ifdef _WIN32
  std::string lines;
  for (char c : text) {
    if (c == '\n') lines += '\r';
    lines += c;
  }
  return lines;
#else
  return text;
#endif
}

RunResult tarnwick(const std::vector<std::string>& args, const std::string& cwd,
                   const std::string& drive_c, std::vector<std::string> settings = {}) {
  settings.push_back("TARNWICK_DRIVE_C=" + drive_c);
  return run_program(built_program(TARNWICK_COMMAND), args, cwd, settings);
}

// Everything under a root: directories, and files with their bytes and modification times,
// so that a file rewritten with its own bytes counts as touched too.
struct Entry {
  bool directory = false;
  std::vector<std::uint8_t> bytes;
  std::int64_t mtime_ns = 0;
  bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<std::string, Entry>;

Snapshot snapshot(const std::string& root) {
  Snapshot tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(item.path(), root).generic_string();
    Entry entry;
    if (item.is_directory()) {
      entry.directory = true;
    } else {
      if (item.is_regular_file()) entry.bytes = read_file(item.path().string());
      std::error_code unknown;
      const auto written = fs::last_write_time(item.path(), unknown);
      if (!unknown) {
        entry.mtime_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch())
                .count();
      }
    }
    tree[relative] = std::move(entry);
  }
  return tree;
}

// The paths that differ between two snapshots (added, removed or changed), less `ignored`;
// empty when the trees are the same.
std::string differences(const Snapshot& before, const Snapshot& after,
                        const std::vector<std::string>& ignored = {}) {
  auto skip = [&](const std::string& path) {
    for (const std::string& i : ignored) {
      if (i == path) return true;
    }
    return false;
  };
  std::string text;
  for (const auto& [path, entry] : before) {
    if (skip(path)) continue;
    const auto found = after.find(path);
    if (found == after.end()) {
      text += "removed " + path + "\n";
    } else if (!(found->second == entry)) {
      text += (found->second.bytes == entry.bytes ? "touched " : "changed ") + path + "\n";
    }
  }
  for (const auto& [path, entry] : after) {
    if (!skip(path) && before.count(path) == 0) text += "created " + path + "\n";
  }
  return text;
}

// The bytes DOORS.TMP must hold once `code` is stored into `original`.
std::vector<std::uint8_t> with_code(std::vector<std::uint8_t> original, std::uint16_t code) {
  put_u16(original, 28, code);
  return original;
}

// The standard tree, in a fresh temp dir that stands for drive C: the main directory is
// C:\TRIBBS and the node C:\TRIBBS\NODE1.
struct Tree {
  void build(const MainShape& shape = {}) const {
    write_main_dir(main_dir(), shape);
    write_node_dir(node(), "C:\\TRIBBS");
  }
  std::string main_dir() const { return root / "TRIBBS"; }
  std::string mwork(const std::string& name) const { return root / ("TRIBBS/MWORK/" + name); }
  std::string node() const { return root / "TRIBBS/NODE1"; }
  std::string doors() const { return root / "TRIBBS/NODE1/NWORK/DOORS.TMP"; }
  RunResult run(const std::vector<std::string>& args,
                const std::vector<std::string>& settings = {}) const {
    return tarnwick(args, node(), root.path(), settings);
  }

  TempDir root;
};

const char* const kDoorsRelative = "TRIBBS/NODE1/NWORK/DOORS.TMP";

// Something the existence test takes for a file but no open for writing can use.  On Linux a
// socket bound at the path (root, as CI runs, can open a file whatever its permissions); on
// Windows a file whose read-only attribute refuses every open for writing, whoever asks.
void unopenable_at(const std::string& host_path) {
#ifdef _WIN32
  write_file(host_path, doors_bytes());
  fs::permissions(host_path, fs::perms::owner_write, fs::perm_options::remove);
#else
  fs::remove(host_path);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (host_path.size() >= sizeof address.sun_path) throw std::runtime_error("path too long");
  std::memcpy(address.sun_path, host_path.c_str(), host_path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  const bool bound =
      fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  if (!bound) throw std::runtime_error("cannot bind a socket at " + host_path);
#endif
}

TEST(Jump, StoresTheMenuCodeOfEveryWordInAnyCase) {
  const Tree t;
  t.build();
  const struct {
    std::vector<std::string> args;
    std::uint16_t code;
  } cases[] = {
      {{"DOOR"}, 0},
      {{"door"}, 0},
      {{"dOoR"}, 0},
      {{"FILE"}, 5},
      {{"file"}, 5},
      {{"File"}, 5},
      {{"LOGON"}, 3},
      {{"logon"}, 3},
      {{"LoGoN"}, 3},
      {{"MAIN"}, 4},
      {{"main"}, 4},
      {{"mAIN"}, 4},
      {{"MESS"}, 6},
      {{"mess"}, 6},
      {{"Mess"}, 6},
      {{"SYSOP"}, 7},
      {{"sysop"}, 7},
      {{"sYsOp"}, 7},
      {{"MAIN", "foo", "bar"}, 4},
      {{"door", "SYSOP"}, 0},
      {{"file", "nonsense"}, 5},
  };
  const std::vector<std::uint8_t> original = read_file(t.doors());
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "tarnwick " << testing::PrintToString(c.args));
    write_file(t.doors(), original);
    const Snapshot before = snapshot(t.root.path());
    const RunResult r = t.run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, console(kBanner));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(t.doors()), with_code(original, c.code));
    EXPECT_EQ(differences(before, snapshot(t.root.path()), {kDoorsRelative}), "");
  }
}

TEST(Jump, WordsThatNameNoMenuPrintTheUsageAndTouchNothing) {
  const Tree t;
  t.build();
  const Snapshot before = snapshot(t.root.path());
  const struct {
    std::vector<std::string> args;
    std::string after_banner;
    std::string err;
  } cases[] = {
      {{}, kUsage, "tarnwick: no menu given: " + kMenus},
      {{"DOORS"}, kUnknownWord + kUsage, "tarnwick: \"DOORS\" names no menu: " + kMenus},
      {{" DOOR"}, kUnknownWord + kUsage, "tarnwick: \" DOOR\" names no menu: " + kMenus},
      {{"DOOR "}, kUnknownWord + kUsage, "tarnwick: \"DOOR \" names no menu: " + kMenus},
      {{""}, kUnknownWord + kUsage, "tarnwick: \"\" names no menu: " + kMenus},
      {{"mai"}, kUnknownWord + kUsage, "tarnwick: \"mai\" names no menu: " + kMenus},
      {{"SYSOP7"}, kUnknownWord + kUsage, "tarnwick: \"SYSOP7\" names no menu: " + kMenus},
      {{"/?"}, kUnknownWord + kUsage, "tarnwick: \"/?\" names no menu: " + kMenus},
      {{"", "MAIN"}, kUnknownWord + kUsage, "tarnwick: \"\" names no menu: " + kMenus},
      {{"a\nb"}, kUnknownWord + kUsage, "tarnwick: \"a?b\" names no menu: " + kMenus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "tarnwick " << testing::PrintToString(c.args));
    const RunResult r = t.run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, console(kBanner + c.after_banner));
    EXPECT_EQ(r.err, console(c.err));
  }
  EXPECT_EQ(differences(before, snapshot(t.root.path())), "");
}

// `text` with every "<root>" replaced by the host directory standing for C:.
std::string rooted(std::string text, const std::string& root) {
  for (std::size_t at = text.find("<root>"); at != std::string::npos;
       at = text.find("<root>", at)) {
    text.replace(at, 6, root);
    at += root.size();
  }
  return text;
}

// Each failure: the console's message on standard output as it always was, and on standard
// error one line that says which host file, and why ("<root>" stands for C:'s directory).
TEST(Jump, EachFailurePrintsItsMessageAndLeavesTheTreeAlone) {
  const struct {
    const char* what;
    std::function<void(const Tree&)> damage;
    std::string message;
    std::vector<std::string> created;  // empty files the failed run may leave
    std::string cause;                 // the line on standard error, without "tarnwick: "
    bool missing_directory = false;    // the cause is a directory missing on the way
    std::string win32_cause = "";      // where Windows says it otherwise than host_words()
  } cases[] = {
      {"no DOORS.TMP, no MWORK files",
       [](const Tree& t) {
         fs::remove(t.doors());
         fs::remove_all(t.mwork(""));
         make_dirs(t.mwork(""));
       },
       kNoDoors,
       {},
       "<root>/TRIBBS/NODE1/NWORK/DOORS.TMP: No such file or directory "
       "(TARNWICK_DRIVE_C=<root>): C:\\TRIBBS\\NODE1" +
           kNotANode},
      {"no SYSDAT2.DAT",
       [](const Tree& t) { fs::remove(t.node() + "/SYSDAT2.DAT"); },
       "Unable to open: SYSDAT2.DAT",
       {},
       "<root>/TRIBBS/NODE1/SYSDAT2.DAT: cannot open: No such file or directory"},
      {"SYSDAT2.DAT of 100 bytes",
       [](const Tree& t) {
         std::vector<std::uint8_t> bytes = sysdat2_bytes("C:\\TRIBBS");
         bytes.resize(100);
         write_file(t.node() + "/SYSDAT2.DAT", bytes);
       },
       "Disk read error: SYSDAT2.DAT",
       {},
       "<root>/TRIBBS/NODE1/SYSDAT2.DAT: shorter than its 256-byte record: 100 bytes"},
      {"main directory on a drive that is not mapped",
       [](const Tree& t) { write_file(t.node() + "/SYSDAT2.DAT", sysdat2_bytes("D:\\TRIBBS")); },
       "Unable to open: SYSDAT1.DAT",
       {},
       "D:\\TRIBBS\\SYSDAT1.DAT: cannot open: drive D: is not mapped "
       "(the main directory D:\\TRIBBS, from SYSDAT2.DAT; TARNWICK_DRIVE_D is not set)",
       false,
       // On Windows an unset letter is the host's own drive, which the temp dir's D:\TRIBBS is
       // not on: the host looks there, and finds no such directory.
       "D:\\TRIBBS\\SYSDAT1.DAT: cannot open: The system cannot find the path specified "
       "(the main directory D:\\TRIBBS, from SYSDAT2.DAT; TARNWICK_DRIVE_D is not set, so D: is "
       "D:\\)"},
      {"main directory that does not exist",
       [](const Tree& t) { write_file(t.node() + "/SYSDAT2.DAT", sysdat2_bytes("C:\\NOWHERE")); },
       "Unable to open: SYSDAT1.DAT",
       {},
       "<root>/NOWHERE/SYSDAT1.DAT: cannot open: No such file or directory "
       "(the main directory C:\\NOWHERE, from SYSDAT2.DAT; TARNWICK_DRIVE_C=<root>)",
       true},
      // A name DOS rejects, from a current directory that is fine: nothing is said of the
      // current directory.
      {"main directory with a wildcard and no drive",
       [](const Tree& t) { write_file(t.node() + "/SYSDAT2.DAT", sysdat2_bytes("TRI*BS")); },
       "Unable to open: SYSDAT1.DAT",
       {},
       "TRI*BS\\SYSDAT1.DAT: cannot open: not found (the main directory TRI*BS, from SYSDAT2.DAT)"},
      {"no SYSDAT1.DAT",
       [](const Tree& t) { fs::remove(t.main_dir() + "/SYSDAT1.DAT"); },
       "Unable to open: SYSDAT1.DAT",
       {},
       "<root>/TRIBBS/SYSDAT1.DAT: cannot open: No such file or directory "
       "(the main directory C:\\TRIBBS, from SYSDAT2.DAT; TARNWICK_DRIVE_C=<root>)"},
      {"no MWORK",
       [](const Tree& t) { fs::remove_all(t.mwork("")); },
       "Unable to open: MCONF.DAT",
       {},
       "<root>/TRIBBS/MWORK/MCONF.DAT: cannot create: No such file or directory "
       "(TARNWICK_DRIVE_C=<root>); the directory <root>/TRIBBS/MWORK is missing: make it, the "
       "run creates the missing files in it but not the directory",
       true},
      {"USERS.IDX one entry short",
       [](const Tree& t) {
         write_file(t.mwork("USERS.IDX"), pattern_bytes(3 * 6 + 5, kUserIndexSalt));
       },
       "Disk read error: USERS.IDX",
       {},
       "<root>/TRIBBS/MWORK/USERS.IDX: holds fewer entries than the 4 users of USERS.DAT: "
       "23 bytes, 24 needed" +
           kIndexMend},
      {"no USERS.IDX",
       [](const Tree& t) { fs::remove(t.mwork("USERS.IDX")); },
       "Disk read error: USERS.IDX",
       {"TRIBBS/MWORK/USERS.IDX"},
       // Said when made, and again in the cause: the empty file is this run's own.
       "created <root>/TRIBBS/MWORK/USERS.IDX (empty): it was missing\n"
       "tarnwick: <root>/TRIBBS/MWORK/USERS.IDX: holds fewer entries than the 4 users of "
       "USERS.DAT: 0 bytes, 24 needed; this run had just created it, as it was missing" +
           kIndexMend},
      {"USERS.IDX empty, as an earlier run left it",
       [](const Tree& t) { write_file(t.mwork("USERS.IDX"), {}); },
       "Disk read error: USERS.IDX",
       {},
       "<root>/TRIBBS/MWORK/USERS.IDX: holds fewer entries than the 4 users of USERS.DAT: "
       "0 bytes, 24 needed; it is empty, as a run leaves an index it found missing" +
           kIndexMend},
      {"ALIAS.IDX one entry short",
       [](const Tree& t) {
         write_file(t.mwork("ALIAS.IDX"), pattern_bytes(3 * 6, kAliasIndexSalt));
       },
       "Disk read error: ALIAS.IDX",
       {},
       "<root>/TRIBBS/MWORK/ALIAS.IDX: holds fewer entries than the 4 users of USERS.DAT: "
       "18 bytes, 24 needed" +
           kIndexMend},
      {"DOORS.TMP present but not a file that opens",
       [](const Tree& t) { unopenable_at(t.doors()); },
       "Unable to open: DOORS.TMP",
       {},
       "<root>/TRIBBS/NODE1/NWORK/DOORS.TMP: cannot open: No such device or address"},
      {"DOORS.TMP a directory",
       [](const Tree& t) {
         fs::remove(t.doors());
         make_dirs(t.doors());
       },
       kNoDoors,
       {},
       "<root>/TRIBBS/NODE1/NWORK/DOORS.TMP: is a directory (TARNWICK_DRIVE_C=<root>)"},
      {"DOORS.TMP of 255 bytes",
       [](const Tree& t) { write_file(t.doors(), doors_bytes(255)); },
       "Disk read error: DOORS.TMP",
       {},
       "<root>/TRIBBS/NODE1/NWORK/DOORS.TMP: shorter than its 256-byte record: 255 bytes"},
      {"DOORS.TMP empty",
       [](const Tree& t) { write_file(t.doors(), {}); },
       "Disk read error: DOORS.TMP",
       {},
       "<root>/TRIBBS/NODE1/NWORK/DOORS.TMP: shorter than its 256-byte record: 0 bytes"},
      {"main directory without its NUL",
       [](const Tree& t) {
         write_file(t.node() + "/SYSDAT2.DAT", std::vector<std::uint8_t>(256, 'A'));
       },
       "Main directory too long in: SYSDAT2.DAT",
       {},
       "SYSDAT2.DAT: the main directory has no end within the record"},
      {"more conferences and areas than a USERS.SUP record holds",
       [](const Tree& t) {
         sparse_file(t.mwork("MCONF.DAT"), 3000 * kRecord);
         sparse_file(t.mwork("FAREA.DAT"), 1500 * kAreaRecord);
       },
       "Not enough memory!",
       {},
       "C:\\TRIBBS\\MWORK\\USERS.SUP: 3000 conferences and 1500 file areas make records of "
       "33000 bytes, more than 32767"},
      {"32,768 conferences",
       [](const Tree& t) { sparse_file(t.mwork("MCONF.DAT"), 32768 * kRecord); },
       "Too many records: MCONF.DAT",
       {},
       "C:\\TRIBBS\\MWORK\\MCONF.DAT: holds more than 32767 records"},
      {"10,923 users",
       [](const Tree& t) {
         sparse_file(t.mwork("USERS.DAT"), 10923 * kRecord);
         write_file(t.mwork("USERS.IDX"), pattern_bytes(10923 * 6, kUserIndexSalt));
       },
       "Not enough memory!",
       {},
       "C:\\TRIBBS\\MWORK\\USERS.DAT: 10923 users, more than the 10922 an index table holds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Tree t;
    t.build();
    c.damage(t);
#ifdef _WIN32
    if (c.message == "Unable to open: DOORS.TMP" && host_writes_read_only_files(t.doors())) {
      std::printf("[ SKIPPED  ] %s: this host lets us write a read-only file (Wine run as root)\n",
                  c.what);
      continue;
    }
#endif
    const Snapshot before = snapshot(t.root.path());
    const RunResult r = t.run({"MAIN"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, console(kBanner + c.message));
#ifdef _WIN32
    const std::string cause = c.win32_cause.empty() ? c.cause : c.win32_cause;
#else
    const std::string& cause = c.cause;
#endif
    EXPECT_EQ(r.err, console("tarnwick: " +
                             rooted(host_words(cause, c.missing_directory), t.root.path()) + "\n"));
    const Snapshot after = snapshot(t.root.path());
    EXPECT_EQ(differences(before, after, c.created), "");
    for (const std::string& path : c.created) {
      const auto found = after.find(path);
      ASSERT_NE(found, after.end()) << path;
      EXPECT_TRUE(found->second.bytes.empty()) << path;
    }
  }
}

#ifndef _WIN32
// A DOORS.TMP the user may read but not write.  Run as root, since root may open any file, the
// command runs as an unprivileged user (nobody, through setpriv) who owns the tree.
TEST(Jump, DoorsTmpTheUserMayNotWriteIsNamedWithTheReason) {
  constexpr uid_t kNobody = 65534;
  const Tree t;
  t.build();
  std::string program = built_program(TARNWICK_COMMAND);
  std::vector<std::string> args{"MAIN"};
  if (geteuid() == 0) {
    ASSERT_EQ(chown(t.root.path().c_str(), kNobody, kNobody), 0);
    for (const auto& item : fs::recursive_directory_iterator(t.root.path())) {
      ASSERT_EQ(lchown(item.path().c_str(), kNobody, kNobody), 0) << item.path();
    }
    const std::string nobody = std::to_string(kNobody);
    args = {"--reuid=" + nobody, "--regid=" + nobody, "--clear-groups", program, "MAIN"};
    program = "/usr/bin/setpriv";
    if (!fs::exists(program)) GTEST_SKIP() << "no setpriv to run the command as another user";
  }
  fs::permissions(t.doors(),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const Snapshot before = snapshot(t.root.path());
  const RunResult r = run_program(program, args, t.node(), {"TARNWICK_DRIVE_C=" + t.root.path()});
  if (r.err.rfind("setpriv: ", 0) == 0) GTEST_SKIP() << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner + "Unable to open: DOORS.TMP");
  EXPECT_EQ(r.err, "tarnwick: " + t.doors() +
                       ": cannot open for reading and writing: Permission denied\n");
  EXPECT_EQ(differences(before, snapshot(t.root.path())), "");
}
#endif

TEST(Jump, MainDirectoryOfUpTo80CharactersIsUsed) {
  const Tree t;
  const struct {
    std::size_t name_length;
    bool accepted;
  } cases[] = {{77, true}, {78, false}};  // C:\ and the name: 80 and 81 characters
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name_length);
    const std::string name(c.name_length, 'M');
    const std::string node_dir = t.root / ("NODE" + std::to_string(c.name_length));
    write_main_dir(t.root / name, {});
    write_node_dir(node_dir, "C:\\" + name);
    const RunResult r = tarnwick({"MESS"}, node_dir, t.root.path());
    EXPECT_EQ(r.status, c.accepted ? 0 : 1);
    EXPECT_EQ(r.out,
              console(kBanner + (c.accepted ? "" : "Main directory too long in: SYSDAT2.DAT")));
    EXPECT_EQ(r.err, console(c.accepted ? ""
                                        : "tarnwick: SYSDAT2.DAT: the main directory is 81 "
                                          "characters long, more than 80\n"));
    EXPECT_EQ(read_file(node_dir + "/NWORK/DOORS.TMP"),
              c.accepted ? with_code(doors_bytes(), 6) : doors_bytes());
  }
}

TEST(Jump, MissingDataFilesAreCreatedEmpty) {
  const Tree t;
  const struct {
    const char* what;
    std::size_t users;
    std::vector<std::string> removed;
  } cases[] = {
      {"empty MWORK, alias index in use",
       0,
       {"MCONF.DAT", "FAREA.DAT", "USERS.DAT", "USERS.SUP", "USERS.IDX", "ALIAS.IDX"}},
      {"only USERS.SUP missing", 4, {"USERS.SUP"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(t.main_dir());
    t.build({2, 3, c.users, 1});
    for (const std::string& name : c.removed) fs::remove(t.mwork(name));
    const Snapshot before = snapshot(t.root.path());
    const RunResult r = t.run({"LOGON"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, console(kBanner));
    EXPECT_EQ(read_file(t.doors()), with_code(doors_bytes(), 3));
    std::vector<std::string> expected_new;
    std::string said;  // one line for each file made, as the loader makes them
    for (const std::string& name : c.removed) {
      if (name == "USERS.IDX" || name == "ALIAS.IDX") {
        EXPECT_FALSE(file_exists(t.mwork(name))) << name;  // no users: no index is opened
      } else {
        ASSERT_TRUE(file_exists(t.mwork(name))) << name;
        EXPECT_TRUE(read_file(t.mwork(name)).empty()) << name;
        expected_new.push_back("TRIBBS/MWORK/" + name);
        said += "tarnwick: created " + t.mwork(name) + " (empty): it was missing\n";
      }
    }
    EXPECT_EQ(r.err, console(host_words(said)));
    expected_new.push_back(kDoorsRelative);
    EXPECT_EQ(differences(before, snapshot(t.root.path()), expected_new), "");
  }
}

#ifndef _WIN32
// A file the run makes belongs to the tree: the owner, group and read and write bits of the
// directory it is made in, whoever runs the command.  Root can give it all; another user only
// a group of its own and the mode, and the trace says what stayed.  Run as root (skipped
// otherwise), the tree owned by a user that is not root.
TEST(Jump, CreatedFilesTakeTheOwnerGroupAndModeOfTheirDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a tree to another user";
  const std::string setpriv = "/usr/bin/setpriv";
  constexpr uid_t kOwner = 4242;
  constexpr gid_t kGroup = 4343;
  constexpr uid_t kNobody = 65534;
  const struct {
    const char* what;
    std::vector<std::string> as;  // setpriv's options; none: root itself
    mode_t mwork_mode;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::string given;  // what the trace says the file was given
    std::string kept;   // and what of it could not be set
  } cases[] = {
      {"root, MWORK 0750",
       {},
       0750,
       kOwner,
       kGroup,
       0640,
       "owner 4242, group 4343 and mode 0640",
       ""},
      {"root, MWORK 2775",
       {},
       02775,
       kOwner,
       kGroup,
       0664,
       "owner 4242, group 4343 and mode 0664",
       ""},
      {"nobody in the tree's group, MWORK 0770",
       {"--reuid=65534", "--regid=65534", "--groups=4343"},
       0770,
       kNobody,
       kGroup,
       0660,
       "owner 4242, group 4343 and mode 0660",
       "; owner not set (Operation not permitted): it is owner 65534, group 4343, mode 0660"},
      {"nobody outside the tree's group, MWORK 0777",
       {"--reuid=65534", "--regid=65534", "--clear-groups"},
       0777,
       kNobody,
       kNobody,
       0666,
       "owner 4242, group 4343 and mode 0666",
       "; owner and group not set (Operation not permitted): it is owner 65534, group 65534, "
       "mode 0666"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Tree t;
    t.build();
    fs::remove(t.mwork("FAREA.DAT"));
    ASSERT_EQ(chmod(t.root.path().c_str(), 0755), 0);
    for (const auto& item : fs::recursive_directory_iterator(t.root.path())) {
      ASSERT_EQ(lchown(item.path().c_str(), kOwner, kGroup), 0) << item.path();
      // Every file open to all, so that only the creation is what the case is about.
      ASSERT_EQ(chmod(item.path().c_str(), item.is_directory() ? 0777 : 0666), 0);
    }
    ASSERT_EQ(chmod(t.mwork("").c_str(), c.mwork_mode), 0);
    std::string program = built_program(TARNWICK_COMMAND);
    std::vector<std::string> args = c.as;
    if (!args.empty()) {
      if (!fs::exists(setpriv)) GTEST_SKIP() << "no setpriv to run the command as another user";
      args.push_back(program);
      program = setpriv;
    }
    args.push_back("FILE");
    const RunResult r = run_program(program, args, t.node(),
                                    {"TARNWICK_DRIVE_C=" + t.root.path(), "TARNWICK_TRACE=1"});
    if (r.err.rfind("setpriv: ", 0) == 0) GTEST_SKIP() << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kBanner);
    const std::string made = t.mwork("FAREA.DAT");
    EXPECT_NE(r.err.find("\ntarnwick: created " + made + " (empty): it was missing\n"),
              std::string::npos)
        << r.err;
    const std::string rights =
        c.given + " of its directory " + t.main_dir() + "/MWORK" + c.kept + "\n";
    EXPECT_NE(r.err.find("create C:\\TRIBBS\\MWORK\\FAREA.DAT -> " + made + ": " + rights),
              std::string::npos)
        << r.err;
    struct stat info {};
    ASSERT_EQ(stat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, c.uid);
    EXPECT_EQ(info.st_gid, c.gid);
    EXPECT_EQ(info.st_mode & 07777, c.mode);
  }
}
#endif

TEST(Jump, AliasIndexIsReadOnlyWhenSysdat1SaysSo) {
  const Tree t;
  const struct {
    std::uint16_t alias_flag;
    bool alias_present;
    int status;
    std::string message;
  } cases[] = {
      {0, true, 0, ""},
      {0, false, 0, ""},
      {1, true, 1, "Disk read error: ALIAS.IDX"},
      {0x0100, true, 1, "Disk read error: ALIAS.IDX"},
  };
  const std::string short_alias =
      "/TRIBBS/MWORK/ALIAS.IDX: holds fewer entries than the 4 users of USERS.DAT: 6 bytes, 24 "
      "needed" +
      kIndexMend + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "flag " << c.alias_flag << ", ALIAS.IDX "
                                    << (c.alias_present ? "short" : "absent"));
    fs::remove_all(t.main_dir());
    t.build({2, 3, 4, c.alias_flag});
    if (c.alias_present) {
      write_file(t.mwork("ALIAS.IDX"), pattern_bytes(6, kAliasIndexSalt));
    } else {
      fs::remove(t.mwork("ALIAS.IDX"));
    }
    write_file(t.doors(), doors_bytes());
    const RunResult r = t.run({"FILE"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, console(kBanner + c.message));
    EXPECT_EQ(r.err,
              c.status == 0 ? "" : console("tarnwick: " + t.root.path() + host_words(short_alias)));
    EXPECT_EQ(file_exists(t.mwork("ALIAS.IDX")), c.alias_present);
    EXPECT_EQ(read_file(t.doors()), c.status == 0 ? with_code(doors_bytes(), 5) : doors_bytes());
  }
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Trees copied from DOS media are often all lower case on the host.  Existing files are found
// whatever their case; a missing one is created with the name the program writes.
TEST(Jump, LowerCaseTreeIsFoundAndGetsNoSecondSpelling) {
  const Tree t;
  TempDir upper;
  write_main_dir(upper / "TRIBBS", {});
  write_node_dir(upper / "TRIBBS/NODE1", "C:\\TRIBBS");
  fs::remove(upper / "TRIBBS/MWORK/MCONF.DAT");
  for (const auto& item : fs::recursive_directory_iterator(upper.path())) {
    const std::string relative = ascii_lower(fs::relative(item.path(), upper.path()).string());
    if (item.is_directory()) {
      make_dirs(t.root / relative);
    } else {
      fs::copy_file(item.path(), t.root / relative);
    }
  }
  const Snapshot before = snapshot(t.root.path());
  ASSERT_EQ(before.count("tribbs/node1/nwork/doors.tmp"), 1u);

  const RunResult r = tarnwick({"Sysop"}, t.root / "tribbs/node1", t.root.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, console(kBanner));
  // On Windows the host finds a name in any case, and the path stays as the DOS path spells it.
#ifdef _WIN32
  const std::string made_in = "/TRIBBS/MWORK/";
#else
  const std::string made_in = "/tribbs/mwork/";
#endif
  EXPECT_EQ(r.err, console(host_words("tarnwick: created " + t.root.path() + made_in +
                                      "MCONF.DAT (empty): it was missing\n")));
  const Snapshot after = snapshot(t.root.path());
  EXPECT_EQ(after.at("tribbs/node1/nwork/doors.tmp").bytes, with_code(doors_bytes(), 7));
  ASSERT_EQ(after.count("tribbs/mwork/MCONF.DAT"), 1u);
  EXPECT_TRUE(after.at("tribbs/mwork/MCONF.DAT").bytes.empty());
  EXPECT_EQ(differences(before, after, {"tribbs/node1/nwork/doors.tmp", "tribbs/mwork/MCONF.DAT"}),
            "");
}

// When the node directory is the drive root, DOS reports "C:\", and the work directory's text
// gets a doubled backslash that must still name C:\NWORK.
TEST(Jump, NodeDirectoryAtTheDriveRoot) {
  const Tree t;
  const std::string drive = t.root / "node";
  write_main_dir(drive + "/TRIBBS", {});
  write_node_dir(drive, "C:\\TRIBBS");
  const Snapshot before = snapshot(drive);
  const RunResult r = tarnwick({"main"}, drive, drive, {"TARNWICK_TRACE=1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, console(kBanner));
  EXPECT_NE(r.err.find("C:\\\\NWORK\\DOORS.TMP"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(drive + "/NWORK/DOORS.TMP"), with_code(doors_bytes(), 4));
  EXPECT_EQ(differences(before, snapshot(drive), {"NWORK/DOORS.TMP"}), "");
}

// A current directory DOS cannot report (outside every drive, or over 80 characters in DOS
// form) sends the program to C:\TRIBBS\MWORK\NWORK instead, and a DOORS.TMP in the real
// current directory is then left alone.  One of exactly 80 characters is still reported.  When
// the default has no DOORS.TMP either, standard error says why the default was used.  A host
// directory outside every drive is no DOS directory at all, so the SYSDAT2.DAT lying there is
// not the current directory's either: the run ends where it reads it.
TEST(Jump, UnreportableCurrentDirectoryFallsBackToMworkNwork) {
  const struct {
    const char* what;
    std::size_t name_length;  // the node directory C:\<name>; 0: outside every drive
    bool fallback_present;
    bool reported;
    std::string message;  // empty: DOORS.TMP is rewritten
  } cases[] = {
  // On Windows every directory with a drive letter is on that drive, unset letters included,
  // so no temp dir lies outside every drive there.
#ifndef _WIN32
      {"outside every drive, fallback present", 0, true, false, "Unable to open: SYSDAT2.DAT"},
      {"outside every drive, fallback absent", 0, false, false, kNoDoors},
#endif
      {"81 characters, fallback present", 78, true, false, ""},
      {"81 characters, fallback absent", 78, false, false, kNoDoors},
      {"80 characters, fallback present", 77, true, true, ""},
  };
  const char* const fallback_relative = "TRIBBS/MWORK/NWORK/DOORS.TMP";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir drive;
    TempDir elsewhere;
    write_main_dir(drive / "TRIBBS", {});
    const std::string node_relative = std::string(c.name_length, 'N');
    const std::string cwd = c.name_length == 0 ? elsewhere.path() : drive / node_relative;
    write_node_dir(cwd, "C:\\TRIBBS");
    const std::string fallback = drive / fallback_relative;
    if (c.fallback_present) {
      make_dirs(drive / "TRIBBS/MWORK/NWORK");
      write_file(fallback, doors_bytes());
    }
    const Snapshot drive_before = snapshot(drive.path());
    const Snapshot elsewhere_before = snapshot(elsewhere.path());

    const RunResult r = tarnwick({"DOOR"}, cwd, drive.path());
    const bool succeeds = c.message.empty();
    EXPECT_EQ(r.status, succeeds ? 0 : 1);
    EXPECT_EQ(r.out, console(kBanner + c.message));
    const std::string why = c.name_length == 0 ? " lies under no mapped drive"
                                               : " is longer than 80 characters in DOS form";
    std::string err;
    if (c.message == kNoDoors) {
      err = "tarnwick: " + drive / fallback_relative +
            ": No such file or directory; the current directory " + cwd + why +
            " (TARNWICK_DRIVE_C=" + drive.path() +
            "), so the default C:\\TRIBBS\\MWORK\\NWORK\\ was tried, which is no node's; run "
            "tarnwick from the node's TriBBS directory\n";
    } else if (!succeeds) {
      err = "tarnwick: SYSDAT2.DAT: cannot open: not found; the current directory " + cwd + why +
            " (TARNWICK_DRIVE_C=" + drive.path() + "), so a name without a drive names no file\n";
    }
    // The default's NWORK is never made here: on Windows the host says a directory is missing.
    EXPECT_EQ(r.err, console(host_words(err, true)));
    const std::string used =
        c.reported ? node_relative + "/NWORK/DOORS.TMP" : std::string(fallback_relative);
    if (c.fallback_present || c.reported) {
      EXPECT_EQ(read_file(drive / used), succeeds ? with_code(doors_bytes(), 0) : doors_bytes());
    }
    EXPECT_EQ(differences(drive_before, snapshot(drive.path()), {used}), "");
    EXPECT_EQ(differences(elsewhere_before, snapshot(elsewhere.path())), "");
  }
}

// Another node holding DOORS.TMP's record: a forked child takes a region lock on it through
// the host services, reports when it holds it, keeps it until released (or `hold_ms` pass),
// and reports the return-menu bytes it finds in the file just before it unlocks.
// args: drive C:'s host directory, the DOS path, how long to hold at most (ms).
int hold_doors_record(Peer& test, const ChildArgs& args) {
  set_env("TARNWICK_DRIVE_C", args.at(0).c_str());
  const DosServices& dos = dos_host_services();
  DosHandle handle = kDosNoHandle;
  if (dos.open(args.at(1).c_str(), DosAccess::read_write, DosCreate::open_existing, kDosDenyNone, 0,
               &handle) != DosOpenError::none ||
      dos.lock(handle, 0, 256, 0) != DosLockResult::granted) {
    test.send('F');
    return 1;
  }
  test.send('L');
  test.receive(static_cast<int>(child_number(args.at(2))));  // a release, the test gone, time up
  std::uint8_t menu[2] = {0, 0};
  const bool seen = dos.read_at(handle, 28, menu, 2) == 2;
  dos.unlock(handle, 0, 256);
  test.send_bytes(menu, 2);
  dos.close(handle);
  return seen ? 0 : 2;
}

const ChildRole kDoorsHolder{"Jump.doors_holder", hold_doors_record};

class LockHolder {
 public:
  LockHolder(const std::string& drive_c, const std::string& dos_path, int hold_ms)
      : child_(kDoorsHolder, {drive_c, dos_path, child_arg(hold_ms)}) {}

  bool holding() { return child_.peer().receive() == 'L'; }
  void release() { child_.peer().send('U'); }
  // The two bytes at offset 28 as the holder saw them under its lock.
  std::vector<std::uint8_t> seen_before_unlock() {
    const std::string bytes = child_.peer().receive_bytes(2);
    return {bytes.begin(), bytes.end()};
  }
  int join() { return child_.join(); }
  // What the wait line says of the holder: on Linux its pid and its name; Windows names none.
  std::string held_by() {
#ifdef _WIN32
    return {};
#else
    std::ifstream comm("/proc/" + std::to_string(child_.pid()) + "/comm");
    std::string name;
    std::getline(comm, name);
    return "; held by pid " + std::to_string(child_.pid()) + " (" + name + ")";
#endif
  }

 private:
  Child child_;
};

// Jumps node 1 while another node holds DOORS.TMP's record for `hold_ms`; standard error must
// be `err` with "<doors>" standing for DOORS.TMP's host path and "<held>" for what the wait line
// says of the other node's process.
void jump_while_another_node_holds_doors(int hold_ms, const std::string& err) {
  const Tree t;
  t.build();
  const std::vector<std::uint8_t> original = read_file(t.doors());
  LockHolder holder(t.root.path(), "C:\\TRIBBS\\NODE1\\NWORK\\DOORS.TMP", hold_ms);
  ASSERT_TRUE(holder.holding());
  const std::string held = holder.held_by();
  const RunResult r = t.run({"MESS"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, console(kBanner));
  EXPECT_GE(r.seconds, hold_ms / 1000 - 1.0);
  std::string expected = err;
  if (const std::size_t at = expected.find("<doors>"); at != std::string::npos) {
    expected.replace(at, 7, t.doors());
  }
  if (const std::size_t at = expected.find("<held>"); at != std::string::npos) {
    expected.replace(at, 6, held);
  }
  EXPECT_EQ(r.err, console(expected));
  // Nothing reached the file while it was locked; the word arrived after the unlock.
  EXPECT_EQ(holder.seen_before_unlock(),
            std::vector<std::uint8_t>(original.begin() + 28, original.begin() + 30));
  EXPECT_EQ(holder.join(), 0);
  EXPECT_EQ(read_file(t.doors()), with_code(original, 6));
}

// The tests that take real seconds.  A wait of about 2 s passes in silence; by 3 s (the end of
// the third window of the wait) standard error says once what the command waits for, and
// nothing more until the other node lets go at about 4 s.
TEST(Jump, WaitsForAnotherNodeToUnlockDoorsTmp) {
  jump_while_another_node_holds_doors(2000, "");
}

TEST(Jump, SaysOnceWhatItWaitsForWhenTheWaitPassesThreeSeconds) {
  jump_while_another_node_holds_doors(
      4000, "tarnwick: <doors>: waiting for another node to unlock bytes 0 to 255<held>\n");
}

// Without SHARE nothing is locked, so a lock another node holds neither delays nor stops us.
TEST(Jump, ShareOffNeitherLocksNorWaits) {
  const Tree t;
  t.build();
  LockHolder holder(t.root.path(), "C:\\TRIBBS\\NODE1\\NWORK\\DOORS.TMP", 30000);
  ASSERT_TRUE(holder.holding());
  const RunResult r = t.run({"SYSOP"}, {"TARNWICK_SHARE=off"});
  holder.release();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, console(kBanner));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(holder.seen_before_unlock(), (std::vector<std::uint8_t>{7, 0}));
  EXPECT_EQ(holder.join(), 0);
  EXPECT_EQ(read_file(t.doors()), with_code(doors_bytes(), 7));
}

// A name that is a slip for one of the settings is ignored, as before, and named with the one
// meant; a name of no setting, or far from every one, is left alone.
TEST(Jump, SlipsInSettingNamesAreSaidWithTheSettingMeant) {
  const Tree t;
  t.build();
  const auto ignored = [](const std::string& entry, const std::string& meant) {
    return "tarnwick: " + entry + " is ignored, as no setting has that name: did you mean " +
           meant + "?\n";
  };
  const struct {
    std::vector<std::string> settings;
    std::string err;
  } cases[] = {
      {{"TARNWIK_DRIVE_C=/nowhere"}, ignored("TARNWIK_DRIVE_C=/nowhere", "TARNWICK_DRIVE_C")},
      {{"TARNWICK_DRIVES_D=/x"}, ignored("TARNWICK_DRIVES_D=/x", "TARNWICK_DRIVE_D")},
      {{"TARNWICK_DRIVE_1=/x"}, ignored("TARNWICK_DRIVE_1=/x", "TARNWICK_DRIVE_ and a letter")},
      {{"TARNWICK_SHARES=off"}, ignored("TARNWICK_SHARES=off", "TARNWICK_SHARE")},
      {{"TARNWICK_TRASE=1"}, ignored("TARNWICK_TRASE=1", "TARNWICK_TRACE")},
      {{"TARNWICK_LOCAL_LOCK_OK=1"},
       ignored("TARNWICK_LOCAL_LOCK_OK=1", "TARNWICK_LOCAL_LOCKS_OK")},
      {{"TARNWICK_SAHRE=off", "TARNWICK_TRACE=0"}, ignored("TARNWICK_SAHRE=off", "TARNWICK_SHARE")},
      {{"TARNWICK_SHARE=off", "TARNWICK_TRACE=0", "TARNWICK_LOCAL_LOCKS_OK=1"}, ""},
      {{"TARNWICK_DOSEMU2=/x", "TARNWICK_REQUIRE_DOSEMU2=1", "TARNWICK_TEST_ROLE=x"}, ""},
      {{"TARNWICK_SHAREWARE=1", "TARNISH_DRIVE_C=/x", "DRIVE_C=/x"}, ""},
#ifndef _WIN32
      // Windows finds a setting whatever the case of its name.
      {{"TARNWICK_DRIVE_c=/nowhere"}, ignored("TARNWICK_DRIVE_c=/nowhere", "TARNWICK_DRIVE_C")},
      {{"tarnwick_share=off"}, ignored("tarnwick_share=off", "TARNWICK_SHARE")},
#endif
  };
  const std::vector<std::uint8_t> original = read_file(t.doors());
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.settings));
    write_file(t.doors(), original);
    const RunResult r = t.run({"MAIN"}, c.settings);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, console(kBanner));
    EXPECT_EQ(r.err, console(c.err));
    EXPECT_EQ(read_file(t.doors()), with_code(original, 4));
  }
}

#ifndef _WIN32
// A drive setting that is a relative path is still taken from the current directory, and said;
// one that names no directory is said before the line of the failure it causes.
TEST(Jump, DriveSettingsThatAreNotWhatTheySeemAreSaid) {
  const Tree t;
  t.build();
  const RunResult relative = t.run({"MAIN"}, {"TARNWICK_DRIVE_C=../.."});
  EXPECT_EQ(relative.status, 0);
  EXPECT_EQ(relative.err,
            "tarnwick: TARNWICK_DRIVE_C=../.. is not an absolute path: it is taken "
            "from the current directory, as " +
                t.root.path() + ", and moves with it; give it an absolute path\n");
  EXPECT_EQ(read_file(t.doors()), with_code(doors_bytes(), 4));

  const std::string gone = t.root / "gone";
  const RunResult missing = t.run({"MAIN"}, {"TARNWICK_DRIVE_C=" + gone});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, kBanner + kNoDoors);
  EXPECT_EQ(missing.err,
            "tarnwick: TARNWICK_DRIVE_C=" + gone + " names no directory (" + gone +
                ": No such file or directory): give it the directory that holds the BBS tree as "
                "C:\\\n"
                "tarnwick: " +
                gone + "/TRIBBS/MWORK/NWORK/DOORS.TMP: No such file or directory; the current " +
                "directory " + t.node() + " lies under no mapped drive (TARNWICK_DRIVE_C=" + gone +
                "), so the default C:\\TRIBBS\\MWORK\\NWORK\\ was tried, which is no node's; run " +
                "tarnwick from the node's TriBBS directory\n");
  EXPECT_EQ(read_file(t.doors()), with_code(doors_bytes(), 4));
}

// Two host names that differ only in case both match the DOS name: the run refuses the file, and
// the line names both, so that the sysop can keep the right one.
TEST(Jump, NamesThatDifferOnlyInCaseAreListed) {
  const struct {
    const char* what;
    std::function<void(const Tree&)> twin;
    std::string message;
    std::string cause;
  } cases[] = {
      {"DOORS.TMP",
       [](const Tree& t) {
         fs::rename(t.doors(), t.node() + "/NWORK/doors.tmp");
         write_file(t.node() + "/NWORK/Doors.Tmp", doors_bytes());
       },
       kNoDoors,
       "C:\\TRIBBS\\NODE1\\NWORK\\DOORS.TMP: name matches several host files that differ only "
       "in case (<root>/TRIBBS/NODE1/NWORK/Doors.Tmp and <root>/TRIBBS/NODE1/NWORK/doors.tmp)"},
      {"MCONF.DAT",
       [](const Tree& t) {
         fs::rename(t.mwork("MCONF.DAT"), t.mwork("mconf.DAT"));
         fs::copy_file(t.mwork("mconf.DAT"), t.mwork("Mconf.dat"));
       },
       "Unable to open: MCONF.DAT",
       "C:\\TRIBBS\\MWORK\\MCONF.DAT: cannot open: name matches several host files that differ "
       "only in case (<root>/TRIBBS/MWORK/Mconf.dat and <root>/TRIBBS/MWORK/mconf.DAT)"},
      {"the directory MWORK",
       [](const Tree& t) {
         fs::rename(t.mwork(""), t.main_dir() + "/mwork");
         fs::create_directory(t.main_dir() + "/Mwork");
       },
       "Unable to open: MCONF.DAT",
       "C:\\TRIBBS\\MWORK\\MCONF.DAT: cannot open: name matches several host files that "
       "differ only in case (<root>/TRIBBS/Mwork and <root>/TRIBBS/mwork)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Tree t;
    t.build();
    c.twin(t);
    const Snapshot before = snapshot(t.root.path());
    const RunResult r = t.run({"MAIN"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + c.message);
    EXPECT_EQ(r.err, "tarnwick: " + rooted(c.cause, t.root.path()) +
                         "; rename or remove all but one of them\n");
    EXPECT_EQ(differences(before, snapshot(t.root.path())), "");
  }
}
#endif

// The GNU options are no menu words: the usage or the version on standard output and status
// 0, the tree untouched.  Another word beginning with "--", and a word that a batch file with
// CR LF line ends hands over with its CR, name no menu, as before, with a hint on what is meant.
TEST(Jump, HelpAndVersionAndHintsForWordsThatAreNoMenu) {
  const Tree t;
  t.build();
  const std::string help =
      "\nOptions:                --help    - This text.\n"
      "                        --version - The version, in the first line above.\n\n"
      "Run it from the node's TriBBS directory (the one holding SYSDAT2.DAT and NWORK).\n"
      "Exit status 0: the menu's code is stored; 1: nothing was changed, and standard\n"
      "error says why.  The stored code, on Linux from the node's directory:\n"
      "    od -An -tu2 -j28 -N2 NWORK/DOORS.TMP\n"
      "Manual: man tarnwick.\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string after_banner;
    std::string err;
  } cases[] = {
      {{"--help"}, 0, kUsage + help, ""},
      {{"--help", "MAIN"}, 0, kUsage + help, ""},
      {{"--version"}, 0, "", ""},
      {{"--HELP"},
       1,
       kUnknownWord + kUsage,
       "tarnwick: \"--HELP\" names no menu: one of DOOR, FILE, LOGON, MAIN, MESS or SYSOP; the "
       "options are --help and --version\n"},
      {{"--main"},
       1,
       kUnknownWord + kUsage,
       "tarnwick: \"--main\" names no menu: one of DOOR, FILE, LOGON, MAIN, MESS or SYSOP; the "
       "options are --help and --version\n"},
      {{"MAIN\r"},
       1,
       kUnknownWord + kUsage,
       "tarnwick: \"MAIN?\" names no menu: one of DOOR, FILE, LOGON, MAIN, MESS or SYSOP; it ends "
       "in a carriage return: the batch file that ran it has CR LF line ends, and a Linux shell "
       "wants LF alone (dos2unix, or sed -i 's/\\r$//', mends it)\n"},
      {{"\r"},
       1,
       kUnknownWord + kUsage,
       "tarnwick: \"?\" names no menu: one of DOOR, FILE, LOGON, MAIN, MESS or SYSOP; it ends in a "
       "carriage return: the batch file that ran it has CR LF line ends, and a Linux shell wants "
       "LF alone (dos2unix, or sed -i 's/\\r$//', mends it)\n"},
  };
  const Snapshot before = snapshot(t.root.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "tarnwick " << testing::PrintToString(c.args));
    const RunResult r = t.run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, console(kBanner + c.after_banner));
    EXPECT_EQ(r.err, console(c.err));
  }
  EXPECT_EQ(differences(before, snapshot(t.root.path())), "");
}

// A switch setting takes the usual words for off and on; a value it does not take gets one line
// and the default, however often the run reads it.
TEST(Jump, MisspeltSettingsAreSaidOnceAndTheDefaultIsUsed) {
  const Tree t;
  t.build();
  const struct {
    const char* setting;
    const char* err;
  } cases[] = {
      {"TARNWICK_SHARE=NO", ""},
      {"TARNWICK_TRACE=False", ""},
      {"TARNWICK_SHARE=bogus",
       "tarnwick: TARNWICK_SHARE=bogus is not understood (0, no, false or off; 1, yes, true or "
       "on): on, its default, is used\n"},
      {"TARNWICK_TRACE=yess",
       "tarnwick: TARNWICK_TRACE=yess is not understood (0, no, false or off; 1, yes, true or "
       "on): off, its default, is used\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const RunResult r = t.run({"MAIN"}, {c.setting});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, console(kBanner));
    EXPECT_EQ(r.err, console(c.err));
  }
  // Understood as on: the trace is there.
  const RunResult traced = t.run({"MAIN"}, {"TARNWICK_TRACE=Yes"});
  EXPECT_NE(traced.err.find("-> " + t.doors()), std::string::npos) << traced.err;
}

TEST(Jump, TraceGoesToStandardErrorOnly) {
  const Tree t;
  t.build();
  const RunResult r = t.run({"MAIN"}, {"TARNWICK_TRACE=1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, console(kBanner));
  EXPECT_NE(r.err.find("-> " + t.doors()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("-> " + t.mwork("USERS.IDX")), std::string::npos) << r.err;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.rfind("tarnwick: ", 0), 0u) << line;
  }
  EXPECT_EQ(read_file(t.doors()), with_code(doors_bytes(), 4));
}

// A tree from the sample tool, made without the library: carried through byte for byte.
TEST(Jump, SampleTreeKeepsEveryByteButTheReturnMenu) {
  const Tree t;
  const RunResult made = run_program(built_program(TARNWICK_SAMPLE_TOOL),
                                     {"--users", "5", "--conferences", "3", "--areas", "2",
                                      "--nodes", "2", "--alias", "on", t.root.path()},
                                     t.root.path(), {});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const std::string node2 = "TRIBBS/NODE2/NWORK/DOORS.TMP";
  const Snapshot before = snapshot(t.root.path());
  ASSERT_EQ(before.count(node2), 1u);
  const RunResult r = tarnwick({"sysop"}, t.root / "TRIBBS/NODE2", t.root.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, console(kBanner));
  const Snapshot after = snapshot(t.root.path());
  EXPECT_EQ(after.at(node2).bytes, with_code(before.at(node2).bytes, 7));
  EXPECT_EQ(differences(before, after, {node2}), "");

  // The command line the tool ends with runs as it is printed: in a shell here, in cmd.exe on
  // Windows, whose zip holds the manual as text.
  const std::size_t at = made.out.find("\nRun");
  ASSERT_NE(at, std::string::npos) << made.out;
  const std::size_t end = made.out.find('\n', at + 1);
#ifdef _WIN32
  const std::string line = made.out.substr(at + 1, end - at - 1);
  EXPECT_EQ(line.rfind("Run (cmd.exe): cd /d \"", 0), 0u) << line;
  EXPECT_NE(line.find("NODE1\" && set \"TARNWICK_DRIVE_C="), std::string::npos) << line;
  EXPECT_NE(line.find("\" && tarnwick MAIN"), std::string::npos) << line;
  EXPECT_NE(made.out.find("\nManual: tarnwick.txt, beside tarnwick.exe in the zip"),
            std::string::npos);
#else
  const std::string line = made.out.substr(at + 6, end - at - 6);
  const std::string node1 = "TRIBBS/NODE1/NWORK/DOORS.TMP";
  const RunResult ran = run_program("/bin/sh", {"-c", line}, "/", {});
  EXPECT_EQ(ran.status, 0) << line << "\n" << ran.err;
  EXPECT_EQ(snapshot(t.root.path()).at(node1).bytes, with_code(before.at(node1).bytes, 4)) << line;
#endif
}

// ---------------------------------------------------------------------------------------
// The command in process, under the scripted double: every DOS request of a whole run
// ---------------------------------------------------------------------------------------

class JumpInProcess : public ::testing::Test {
 protected:
  void SetUp() override { bbs_fatal = throwing_fatal; }
  void TearDown() override {
    bbs_cleanup();
    share_active = 0;
    bbs_fatal = bbs_default_fatal;
  }

  // Runs the command from the node directory with the double reporting it as current; the
  // result is the exit status, or 1 with the message when the library called the hook.
  // Standard error goes to `err` when it is given.
  int run(std::vector<std::string> args, ScriptedDos& dos, std::string* fatal = nullptr,
          std::string* err = nullptr) {
    const ScopedCwd in_node(t.node());
    dos.current_directory = "C:\\TRIBBS\\NODE1";
    args.insert(args.begin(), "tarnwick");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = 1;
    try {
      status = tarnwick_run(static_cast<int>(args.size()), argv.data());
    } catch (const FatalCalled& called) {
      if (fatal != nullptr) *fatal = called.what();
    }
    const std::string stderr_text = testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = stderr_text;
    testing::internal::GetCapturedStdout();
    return status;
  }

  Tree t;
  ScopedEnv drive_c{"TARNWICK_DRIVE_C", t.root.path().c_str()};
  ScopedEnv share_on{"TARNWICK_SHARE", nullptr};
  ScopedEnv quiet{"TARNWICK_TRACE", nullptr};
};

struct Region {
  std::uint64_t offset;
  std::uint64_t length;
  bool operator==(const Region&) const = default;
};

// One open request of a run and the lock requests made on its handle until it was closed.
struct OpenSeen {
  std::string path;
  DosAccess access;
  DosCreate create;
  std::uint16_t share;
  DosOpenError error;
  std::vector<Region> locks;
  bool operator==(const OpenSeen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const OpenSeen& open) {
  static const char* const kAccess[] = {"read", "write", "read/write"};
  static const char* const kCreate[] = {"open existing", "create or truncate", "open or create",
                                        "create new"};
  out << open.path << " (" << kAccess[static_cast<int>(open.access)] << ", "
      << kCreate[static_cast<int>(open.create)] << ", share 0x" << std::hex << open.share
      << std::dec << "): " << dos_open_error_text(open.error) << ", locks";
  for (const Region& lock : open.locks) out << " [" << lock.offset << "+" << lock.length << "]";
  return out;
}

std::vector<OpenSeen> opens_of(const ScriptedDos& dos) {
  std::vector<OpenSeen> opens;
  std::map<DosHandle, std::size_t> open_handles;
  for (const DosCall& call : dos.calls) {
    if (call.kind == DosCall::kOpen) {
      if (call.granted) open_handles[call.handle] = opens.size();
      opens.push_back({call.path, call.access, call.create, call.share, call.error, {}});
    } else if (call.kind == DosCall::kLock && open_handles.count(call.handle) != 0) {
      opens[open_handles[call.handle]].locks.push_back({call.offset, call.length});
    } else if (call.kind == DosCall::kClose) {
      open_handles.erase(call.handle);
    }
  }
  return opens;
}

// Every open of a whole run, in order, with its open mode and sharing mode, and which
// transfers were made under a lock.  The record files are opened for update ("r+b") even to
// be read; every file is opened deny none, so that other nodes keep using it; a missing data
// file is created only when absent ("w+bx").  SYSDAT2.DAT is read before file sharing is
// detected, so without a lock; SYSDAT1.DAT, the indexes and DOORS.TMP after, so under one.
TEST_F(JumpInProcess, EveryOpenOfARunWithItsModeSharingAndLocks) {
  constexpr auto rw = DosAccess::read_write;
  constexpr auto existing = DosCreate::open_existing;
  constexpr auto create_new = DosCreate::create_new;
  constexpr auto none = DosOpenError::none;
  constexpr auto not_found = DosOpenError::not_found;
  const std::vector<Region> record{{0, 256}};
  const std::string mwork = "C:\\TRIBBS\\MWORK\\";
  const std::string doors = "C:\\TRIBBS\\NODE1\\NWORK\\\\DOORS.TMP";
  const struct {
    const char* what;
    MainShape shape;
    std::vector<std::string> removed;  // from MWORK before the run
    std::vector<OpenSeen> opens;
  } cases[] = {
      {"every file present, four users, aliases in use",
       {2, 3, 4, 1},
       {},
       {
           {"SYSDAT2.DAT", rw, existing, kDosDenyNone, none, {}},
           {"C:\\TRIBBS\\SYSDAT1.DAT", rw, existing, kDosDenyNone, none, record},
           {mwork + "MCONF.DAT", rw, existing, kDosDenyNone, none, {}},
           {mwork + "FAREA.DAT", rw, existing, kDosDenyNone, none, {}},
           {mwork + "USERS.DAT", rw, existing, kDosDenyNone, none, {}},
           {mwork + "USERS.IDX", rw, existing, kDosDenyNone, none, {{0, 24}}},
           {mwork + "ALIAS.IDX", rw, existing, kDosDenyNone, none, {{0, 24}}},
           {mwork + "USERS.SUP", rw, existing, kDosDenyNone, none, {}},
           {doors, rw, existing, kDosDenyNone, none, record},
           {doors, rw, existing, kDosDenyNone, none, record},
       }},
      {"empty MWORK: the data files are created",
       {0, 0, 0, 1},
       {"MCONF.DAT", "FAREA.DAT", "USERS.DAT", "USERS.IDX", "ALIAS.IDX", "USERS.SUP"},
       {
           {"SYSDAT2.DAT", rw, existing, kDosDenyNone, none, {}},
           {"C:\\TRIBBS\\SYSDAT1.DAT", rw, existing, kDosDenyNone, none, record},
           {mwork + "MCONF.DAT", rw, existing, kDosDenyNone, not_found, {}},
           {mwork + "MCONF.DAT", rw, create_new, kDosDenyNone, none, {}},
           {mwork + "FAREA.DAT", rw, existing, kDosDenyNone, not_found, {}},
           {mwork + "FAREA.DAT", rw, create_new, kDosDenyNone, none, {}},
           {mwork + "USERS.DAT", rw, existing, kDosDenyNone, not_found, {}},
           {mwork + "USERS.DAT", rw, create_new, kDosDenyNone, none, {}},
           {mwork + "USERS.SUP", rw, existing, kDosDenyNone, not_found, {}},
           {mwork + "USERS.SUP", rw, create_new, kDosDenyNone, none, {}},
           {doors, rw, existing, kDosDenyNone, none, record},
           {doors, rw, existing, kDosDenyNone, none, record},
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(t.root.path() + "/TRIBBS");
    t.build(c.shape);
    for (const std::string& name : c.removed) fs::remove(t.mwork(name));
    ScriptedDos dos;
    std::string err;
    EXPECT_EQ(run({"MESS"}, dos, nullptr, &err), 0);
    EXPECT_EQ(read_file(t.doors()), with_code(doors_bytes(), 6));
    // Each creation said once, with the host file it made.
    std::string said;
    for (const OpenSeen& open : c.opens) {
      if (open.create != create_new) continue;
      const std::string name = open.path.substr(mwork.size());
      said += "tarnwick: created " + host_words(t.mwork(name)) + " (empty): it was missing\n";
    }
    EXPECT_EQ(err, said);
    const std::vector<OpenSeen> opens = opens_of(dos);
    ASSERT_EQ(opens.size(), c.opens.size()) << testing::PrintToString(opens);
    for (std::size_t i = 0; i < opens.size(); ++i) {
      EXPECT_EQ(opens[i], c.opens[i]) << "open " << i;
    }
    // Sharing is detected once, after SYSDAT2.DAT is read and before SYSDAT1.DAT is opened.
    EXPECT_EQ(dos.count(DosCall::kShareCheck), 1);
    std::vector<DosCall::Kind> order;
    for (const DosCall& call : dos.calls) {
      if (call.kind == DosCall::kOpen || call.kind == DosCall::kShareCheck) {
        order.push_back(call.kind);
      }
    }
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[1], DosCall::kShareCheck);
    bbs_cleanup();
    share_active = 0;
  }
}

// A file system whose locks stay on this machine is said once, however many of the run's files
// lie on it, with its reason and the setting that silences it (the host's answer replaced: no
// FUSE mount here).
TEST_F(JumpInProcess, SaysOnceWhenTheLocksOfTheTreeStayOnThisMachine) {
  DosHost local = dos_host_own();
  local.local_locks = [](DosHostFile) { return std::string("a FUSE file system (fuse.sshfs)"); };
  const DosHost* previous = dos_install_host(&local);
  t.build();
  ScriptedDos dos;
  std::string err;
  EXPECT_EQ(run({"MAIN"}, dos, nullptr, &err), 0);
  dos_install_host(previous);
  EXPECT_GT(dos.count(DosCall::kOpen), 2);
  // The first file the run opens names it, by its host path.
  const std::string line =
      "SYSDAT2.DAT: its file system keeps the locks on this machine, so nodes on other machines "
      "never see them: a FUSE file system (fuse.sshfs); set TARNWICK_LOCAL_LOCKS_OK=1 if every "
      "node runs on this machine\n";
  EXPECT_EQ(err.rfind("tarnwick: " + t.node(), 0), 0u) << err;
  ASSERT_GE(err.size(), line.size());
  EXPECT_EQ(err.substr(err.size() - line.size()), line) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// What standard error says of waits and of budgets that run out, under the double: each
// refusal it scripts stands for a window of 1,000 ms waited out.  A wait is one request kept
// waiting (across the reopenings between passes); it gets one line once it has lasted 3 s, and
// two waits one after the other are two waits, even on one file.
TEST_F(JumpInProcess, SaysWhatItWaitsForOnceAWaitPassesThreeSeconds) {
  const std::string sysdat1 = "tarnwick: C:\\TRIBBS\\SYSDAT1.DAT";
  const std::string users_idx = "tarnwick: C:\\TRIBBS\\MWORK\\USERS.IDX";
  const std::string alias_idx = "tarnwick: C:\\TRIBBS\\MWORK\\ALIAS.IDX";
  const std::string doors = "tarnwick: C:\\TRIBBS\\NODE1\\NWORK\\\\DOORS.TMP";
  const std::string record = ": waiting for another node to unlock bytes 0 to 255\n";
  const std::string entries = ": waiting for another node to unlock bytes 0 to 23\n";
  const std::string held_open =
      "tarnwick: SYSDAT2.DAT: waiting for another node to close it (open there in a conflicting "
      "sharing mode)\n";
  const struct {
    const char* what;
    std::function<void(ScriptedDos&)> script;
    std::string fatal;  // the library's message; "" when the run succeeds
    std::string err;
  } cases[] = {
      {"SYSDAT1.DAT's lock refused twice", [](ScriptedDos& d) { d.refuse_locks = 2; }, "", ""},
      {"three times", [](ScriptedDos& d) { d.refuse_locks = 3; }, "", sysdat1 + record},
      {"130 times, over two reopenings", [](ScriptedDos& d) { d.refuse_locks = 130; }, "",
       sysdat1 + record},
      {"every lock twice, DOORS.TMP's two one after the other",
       [](ScriptedDos& d) { d.refuse_each_lock = 2; }, "", ""},
      {"every lock three times", [](ScriptedDos& d) { d.refuse_each_lock = 3; }, "",
       sysdat1 + record + users_idx + entries + alias_idx + entries + doors + record + doors +
           record},
      {"SYSDAT1.DAT's lock refused three times by a process the host names",
       [](ScriptedDos& d) {
         d.refuse_locks = 3;
         d.holder = "pid 4242 (smbd)";
       },
       "",
       sysdat1 + ": waiting for another node to unlock bytes 0 to 255; held by pid 4242 (smbd)\n"},
      {"SYSDAT2.DAT held open for 3 s", [](ScriptedDos& d) { d.refuse_opens = 3; }, "", held_open},
      {"SYSDAT2.DAT held open for 3 s by a process the host names",
       [](ScriptedDos& d) {
         d.refuse_opens = 3;
         d.holder = "pid 538 (python3)";
       },
       "",
       "tarnwick: SYSDAT2.DAT: waiting for another node to close it (open there in a conflicting "
       "sharing mode); held by pid 538 (python3)\n"},
      {"SYSDAT2.DAT held open throughout", [](ScriptedDos& d) { d.refuse_opens = 60; },
       "Unable to open: SYSDAT2.DAT",
       held_open + "tarnwick: SYSDAT2.DAT: cannot open: another node kept it open in a conflicting "
                   "sharing mode for the whole wait of 60 s\n"},
      {"SYSDAT2.DAT under another program's whole-file lock throughout",
       [](ScriptedDos& d) {
         d.refuse_opens = 60;
         d.opens_under_a_foreign_lock = true;
       },
       "Unable to open: SYSDAT2.DAT",
       "tarnwick: SYSDAT2.DAT: waiting for another program to unlock the whole file (its lock "
       "covers the sharing modes of every node)\n"
       "tarnwick: SYSDAT2.DAT: cannot open: another program kept the whole file locked for the "
       "whole wait of 60 s\n"},
      {"the host's table of open files full throughout",
       [](ScriptedDos& d) {
         d.refuse_opens = 60;
         d.open_refusal = DosOpenError::too_many_open_files;
       },
       "Unable to open: SYSDAT2.DAT",
       "tarnwick: SYSDAT2.DAT: waiting for room in the host's table of open files\n"
       "tarnwick: SYSDAT2.DAT: cannot open: the host's table of open files stayed full for the "
       "whole wait of 60 s\n"},
      {"USERS.IDX's lock refused throughout", [](ScriptedDos& d) { d.grant_locks = 1; },
       "Disk read error: USERS.IDX",
       users_idx + entries + users_idx +
           ": another node kept bytes 0 to 23 locked for the whole wait of 60 s\n"},
      {"SYSDAT1.DAT's lock refused by the host for good",
       [](ScriptedDos& d) {
         d.refuse_locks = 3;
         d.lock_refusal = DosLockResult::invalid;
       },
       "Disk read error: SYSDAT1.DAT",
       sysdat1 + ": lock of bytes 0 to 255 refused: scripted by the test\n"},
      {"DOORS.TMP's writes refused", [](ScriptedDos& d) { d.fail_writes = 3; },
       "Disk write error: DOORS.TMP", doors + ": write failed: scripted by the test\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(t.root.path() + "/TRIBBS");
    t.build();
    ScriptedDos dos;
    c.script(dos);
    std::string fatal;
    std::string err;
    EXPECT_EQ(run({"MAIN"}, dos, &fatal, &err), c.fatal.empty() ? 0 : 1);
    EXPECT_EQ(fatal, c.fatal);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(read_file(t.doors()), c.fatal.empty() ? with_code(doors_bytes(), 4) : doors_bytes());
    // The command puts back the hooks it replaced.
    EXPECT_EQ(bbs_fatal, throwing_fatal);
    EXPECT_EQ(dos_set_note_hook(nullptr), nullptr);
    bbs_cleanup();
    share_active = 0;
  }
}

// A failure is explained by the note of its own request, never by a note about another file
// that only shares its name.  Before USERS.DAT of the tree fails, an open of another
// directory's USERS.DAT fails too; the line then tells the tree's file's own cause, or that the
// host gave none where its request made no note.
TEST_F(JumpInProcess, AFailureIsExplainedByItsOwnRequestsNoteNotByAnotherFileOfItsName) {
  const std::string record_bytes = "bytes 0 to " + std::to_string(kRecord - 1);
  const struct {
    const char* what;
    std::int16_t record;
    std::function<void(ScriptedDos&)> script;
    std::string err;
  } cases[] = {
      {"record 0, which no seek reaches: no request, so no note", 0, [](ScriptedDos&) {},
       "tarnwick: USERS.DAT: the host gave no cause; TARNWICK_TRACE=1 shows every request\n"},
      {"record 1, whose lock the host refuses for good", 1,
       [](ScriptedDos& d) {
         d.refuse_locks = 1000;
         d.lock_refusal = DosLockResult::invalid;
       },
       "tarnwick: C:\\TRIBBS\\MWORK\\USERS.DAT: lock of " + record_bytes +
           " refused: scripted by the test\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(t.root.path() + "/TRIBBS");
    t.build();
    fs::create_directories(t.root / "OTHER");
    const ScopedCwd in_node(t.node());
    ScriptedDos dos;
    dos.current_directory = "C:\\TRIBBS\\NODE1";
    sh_detect_share();
    bbs_read_sysdat2();
    bbs_take_main_dir();
    bbs_load();
    std::string fatal;
    testing::internal::CaptureStderr();
    {
      const Diagnostics diagnostics;
      EXPECT_EQ(sh_open("C:\\OTHER\\USERS.DAT", "rb", kShareDenyNone), nullptr);
      c.script(dos);
      try {
        bbs_read_user(c.record);
      } catch (const FatalCalled& called) {
        fatal = called.what();
      }
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(fatal, "Disk read error: USERS.DAT");
    bbs_cleanup();
    share_active = 0;
  }
}

}  // namespace
