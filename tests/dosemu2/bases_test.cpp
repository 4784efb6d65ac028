// dosemu2's lock bases as DOS nodes and our node meet them: from a boot that left /tmp clean,
// and across users.  Each test program's
// /tmp is its own (see main.cpp), so a base made or removed here is only this suite's.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dos/linux/dosemu2_share.h"
#include "tests/bbs_tree.h"
#include "tests/dosemu2/fixture.h"
#include "tests/smb/samba.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

// The bases in this suite's own /tmp go, as at a boot that cleans /tmp.
void clean_bases() {
  for (const auto& entry : fs::directory_iterator("/tmp")) {
    if (entry.path().filename().string().rfind("dosemu2_", 0) == 0) fs::remove_all(entry.path());
  }
}

std::string own_base() {
  return "/tmp/dosemu2_" + std::to_string(getuid());
}

// Our deny-all open is made while no DOS node has run since /tmp was cleaned: where a node may
// start here (dosemu2 on the PATH, or the setting saying so) the open makes the base as the node
// would, and the node that starts after it is refused with 20h.  Without either, nothing is
// claimed, and the node gets in: the rule's edge.
TEST_F(DosNodes, OurOpenMadeBeforeAnyNodeRanRefusesANodeStartedAfterIt) {
  const std::string bin = dir_.path() + "/bin";
  fs::create_directories(bin);
  fs::create_symlink(tools_.emulator, bin + "/dosemu");
  const std::string plain = "/usr/local/bin:/usr/bin:/bin";
  const struct {
    const char* what;
    const char* setting;
    std::string path;
    bool claims;
  } cases[] = {
      {"auto, dosemu2 on the PATH", "auto", bin + ":" + plain, true},
      {"unset, dosemu2 on the PATH", nullptr, plain + ":" + bin, true},
      {"on, dosemu2 not on the PATH", "on", plain, true},
      {"auto, dosemu2 not on the PATH", "auto", plain, false},
  };
  write_file(drive_ + "/USERS.DAT", pattern_bytes(512, 1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clean_bases();
    const ScopedEnv setting("TARNWICK_DOSEMU2_SHARE", c.setting);
    const ScopedEnv path("PATH", c.path.c_str());
    dosemu2_forget_bases();
    DosOpenError why = DosOpenError::other;
    const DosHandle ours = local_open("C:\\USERS.DAT", DosAccess::read_write, kDosDenyAll, &why);
    ASSERT_NE(ours, kDosNoHandle) << dos_open_error_text(why);
    EXPECT_EQ(fs::is_directory(own_base()), c.claims);
    auto dos = node("LATER", "open 0 0x40 C:\\USERS.DAT\r\nexit\r\n");
    EXPECT_EQ(finish(*dos), std::vector<std::string>{c.claims ? "e0020" : "ok"});
    host_.close(ours);
  }
  dosemu2_forget_bases();
}

// As root, a DOS node of another user (the BBS's account) holding DOORS.TMP deny write keeps
// `tarnwick MAIN` waiting, though the node's base is not root's own, until it closes.
TEST_F(DosNodes, RootsCommandWaitsForADosNodeOfAnotherUserHoldingDoorsDenyWrite) {
  write_bbs();
  auto dos = node_of_another_user("DOORS",
                                  "open 0 0x22 C:\\TRIBBS\\NODE1\\NWORK\\DOORS.TMP\r\n"
                                  "signal C:\\HELD\r\nwait C:\\GO\r\nclose 0\r\nexit\r\n");
  if (dos == nullptr) GTEST_SKIP() << "no DOS node of another user: not root, or no `nobody`";
  ASSERT_TRUE(signalled(*dos, "HELD"));
  samba::Process command({TARNWICK_COMMAND, "MAIN"}, {}, node1_);
  ASSERT_TRUE(command.started());
  const bool waited = command.runs_for(300);
  EXPECT_TRUE(waited) << "root's command did not wait for the other user's DOS node";
  EXPECT_EQ(read_file(doors_), bbs_tree::doors_bytes());
  signal("GO");
  EXPECT_EQ(command.wait(10000), 0);
  EXPECT_EQ(read_file(doors_), bbs_tree::doors_jumped_to(4));
  EXPECT_EQ(finish(*dos), (std::vector<std::string>{"ok", "ok", "ok", "ok"}));
}

// As root, before the drive's user has run any DOS node since /tmp was cleaned: root's open makes
// that user's base, theirs and made as their node would have made it, so a node of theirs that
// starts while we hold the file boots in it and is refused with 20h, and opens the file once we
// have closed.  A base left root's would keep that node from making anything in it ("Bad or
// missing Command Interpreter").
TEST_F(DosNodes, RootsOpenMakesTheDrivesUsersBaseAsTheirNodeWouldMakeIt) {
  dosemu2::User user;
  std::string why;
  if (!dosemu2::other_user(&user, &why)) GTEST_SKIP() << why;
  write_file(drive_ + "/USERS.DAT", pattern_bytes(512, 1));
  dosemu2::hand_over(user, drive_);
  clean_bases();
  const ScopedEnv setting("TARNWICK_DOSEMU2_SHARE", "on");
  dosemu2_forget_bases();
  DosOpenError error = DosOpenError::other;
  const DosHandle ours = local_open("C:\\USERS.DAT", DosAccess::read_write, kDosDenyAll, &error);
  ASSERT_NE(ours, kDosNoHandle) << dos_open_error_text(error);
  const std::string base = "/tmp/dosemu2_" + std::to_string(user.uid);
  struct stat info {};
  ASSERT_EQ(stat(base.c_str(), &info), 0) << base << " was not made";
  EXPECT_EQ(info.st_uid, user.uid);
  EXPECT_EQ(info.st_gid, user.gid);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  auto dos = node_of_another_user("LATER",
                                  "open 0 0x40 C:\\USERS.DAT\r\nsignal C:\\TRIED\r\n"
                                  "wait C:\\CLOSED\r\nopen 1 0x40 C:\\USERS.DAT\r\nclose 1\r\n"
                                  "exit\r\n");
  ASSERT_NE(dos, nullptr);
  EXPECT_TRUE(signalled(*dos, "TRIED"));
  host_.close(ours);
  signal("CLOSED");
  EXPECT_EQ(finish(*dos), (std::vector<std::string>{"e0020", "ok", "ok", "ok", "ok"}));
  dosemu2_forget_bases();
}

// A run that cannot use the DOS nodes' base (another user's, and not root) cannot see their
// sharing modes: it goes on, and says so once, with whose nodes and what to do.
TEST_F(DosNodes, ARunThatCannotUseTheDosNodesBaseSaysSoOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "runs the command as another user: run the suite as root";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv to run the command as nobody";
  write_bbs();
  // The BBS's files stay root's, as its DOS nodes' are, and are open to the other user.
  fs::permissions(dir_.path(), fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(drive_, fs::perms::all, fs::perm_options::add);
  for (const auto& item : fs::recursive_directory_iterator(drive_)) {
    fs::permissions(item.path(), fs::perms::all, fs::perm_options::add);
  }
  auto dos = node("DOORS",
                  "open 0 0x22 C:\\TRIBBS\\NODE1\\NWORK\\DOORS.TMP\r\n"
                  "signal C:\\HELD\r\nwait C:\\GO\r\nclose 0\r\nexit\r\n");
  ASSERT_TRUE(signalled(*dos, "HELD"));
  const std::string nobody = std::to_string(kNobody);
  const RunResult r = run_program(
      "/usr/bin/setpriv",
      {"--reuid=" + nobody, "--regid=" + nobody, "--clear-groups", TARNWICK_COMMAND, "MAIN"},
      node1_, {"TARNWICK_DRIVE_C=" + drive_, "TARNWICK_DOSEMU2_SHARE=auto"});
  signal("GO");
  EXPECT_EQ(r.status, 0) << r.err;
  const auto user = [](uid_t uid) {
    const struct passwd* entry = getpwuid(uid);
    const std::string number = "uid " + std::to_string(uid);
    return entry != nullptr ? std::string(entry->pw_name) + " (" + number + ")" : number;
  };
  EXPECT_EQ(r.err, "tarnwick: DOS nodes of " + user(0) +
                       " keep their sharing modes in /tmp/dosemu2_0, which this run (" +
                       user(kNobody) +
                       ") cannot claim in, so sharing modes between those nodes and this run "
                       "are not enforced: run as that user, or as root\n");
  EXPECT_EQ(finish(*dos), (std::vector<std::string>{"ok", "ok", "ok", "ok"}));
}

// The setting's values that are neither a word nor an absolute directory are said once, and
// auto is used; a named base that cannot be made fails the open with the setting and what is
// missing.  No DOS node is needed: only the suite's own /tmp.
class Dosemu2Setting : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!private_tmp_problem().empty()) {
      if (dosemu2::required()) FAIL() << private_tmp_problem();
      GTEST_SKIP() << private_tmp_problem();
    }
    bbs_tree::write_main_dir(drive_ + "/TRIBBS", bbs_tree::MainShape{});
    bbs_tree::write_node_dir(drive_ + "/TRIBBS/NODE1", "C:\\TRIBBS");
  }
  TempDir dir_;
  std::string drive_ = dir_.path() + "/c";
};

TEST_F(Dosemu2Setting, AValueNotUnderstoodIsSaidAndABaseThatCannotBeMadeIsNamed) {
  const std::string not_understood =
      " is not understood (0, no, false or off; 1, yes, true, on or auto; or an absolute "
      "directory): auto, its default, is used\n";
  const std::string sysdat2 = drive_ + "/TRIBBS/NODE1/SYSDAT2.DAT";
  const struct {
    std::string value;
    int status;
    std::string err;
  } cases[] = {
      {"of", 0, "tarnwick: TARNWICK_DOSEMU2_SHARE=of" + not_understood},
      {"relative/dir", 0, "tarnwick: TARNWICK_DOSEMU2_SHARE=relative/dir" + not_understood},
      {"/tmp/gone/base", 1,
       "tarnwick: " + sysdat2 +
           ": cannot open: TARNWICK_DOSEMU2_SHARE=/tmp/gone/base: its directory /tmp/gone is "
           "missing, so the lock directories cannot be made there\n"},
      {"auto", 0, ""},
      {"OFF", 0, ""},
      {dir_.path() + "/base", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const RunResult r =
        run_program(TARNWICK_COMMAND, {"MAIN"}, drive_ + "/TRIBBS/NODE1",
                    {"TARNWICK_DRIVE_C=" + drive_, "TARNWICK_DOSEMU2_SHARE=" + c.value});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(fs::is_directory(dir_.path() + "/base"));
}

}  // namespace
