// The BBS calling the command from a DOS node: the node's door step runs dosemu2's UNIX command,
// which starts the Linux program in the emulator's host working directory, so the step names
// the node's own directory with `UNIX -d` on the same line.  The DOS program plays the BBS: it
// changes to the node's directory as the node's batch does, and runs the line.  dosemu2 refuses
// its UNIX command to a root login, so the nodes here run as another user, the BBS's account.
#include <unistd.h>

#include <filesystem>

#include "bbsdata/bbsdata.h"
#include "tests/bbs_tree.h"
#include "tests/dosemu2/fixture.h"

namespace {

class DoorStep : public DosNodes {
 protected:
  void SetUp() override {
    DosNodes::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bbs_tree::write_main_dir(drive_ + "/TRIBBS", bbs_tree::MainShape{});
    for (const char* node : {"NODE1", "NODE2"}) {
      bbs_tree::write_node_dir(drive_ + "/TRIBBS/" + node, "C:\\TRIBBS");
    }
    // The command is allowed by its full path, and found on the emulator's PATH by its name.
    const std::string command = std::filesystem::path(TARNWICK_COMMAND).lexically_normal();
    const std::string command_dir = std::filesystem::path(command).parent_path();
    options_.config = "$_unix_exec = \"" + command + "\"\n";
    options_.environment = {"PATH=" + command_dir + ":/usr/bin:/bin"};
    options_.reachable = {command_dir};
    // Started well away from the BBS's tree.
    options_.start_dir = dir_.path();
  }

  std::string doors(const char* node) const {
    return drive_ + "/TRIBBS/" + node + "/NWORK/DOORS.TMP";
  }
  // The door step of a node's batch, the node's host directory given to UNIX -d.
  std::string door_step(const char* node, const char* word) const {
    return std::string("unix -d ") + drive_ + "/TRIBBS/" + node + " tarnwick " + word + "\r\n";
  }

  dosemu2::NodeOptions options_;
};

// Without -d the command runs where the emulator was started, finds no DOORS.TMP there and
// changes nothing (the DOS program sees a non-zero exit code); with the node's directory it
// jumps that node, and only that node.
TEST_F(DoorStep, UnixCommandWithTheNodesDirectoryJumpsThatNodeOnly) {
  auto bbs = node_of_another_user(
      "BBS2",
      "cd C:\\TRIBBS\\NODE2\r\nunix tarnwick MAIN\r\n" + door_step("NODE2", "MAIN") + "exit\r\n",
      options_);
  if (bbs == nullptr) GTEST_SKIP() << "no DOS node of another user: not root, or no `nobody`";
  const std::vector<std::string> results = finish(*bbs);
  ASSERT_EQ(results.size(), 3u) << bbs->log_tail();
  EXPECT_EQ(results[0], "ok");
  // dosemu2 passes on no more of the program's status than success or failure.
  EXPECT_EQ(results[1].rfind("ok ", 0), 0u) << results[1];
  EXPECT_NE(results[1], "ok 0") << "the command found a DOORS.TMP where the emulator started";
  EXPECT_EQ(results[2], "ok 0") << bbs->log_tail();
  EXPECT_EQ(read_file(doors("NODE2")), bbs_tree::doors_jumped_to(4));
  EXPECT_EQ(read_file(doors("NODE1")), bbs_tree::doors_bytes());
}

// The directory -d sets is the emulator's from then on: a later UNIX call without it still acts
// on that node (which is why each door step names its own).
TEST_F(DoorStep, UnixDirectoryStaysTheEmulatorsForItsLaterCalls) {
  auto bbs = node_of_another_user(
      "BBS2", door_step("NODE2", "MAIN") + "unix tarnwick SYSOP\r\nexit\r\n", options_);
  if (bbs == nullptr) GTEST_SKIP() << "no DOS node of another user: not root, or no `nobody`";
  EXPECT_EQ(finish(*bbs), (std::vector<std::string>{"ok 0", "ok 0"})) << bbs->log_tail();
  EXPECT_EQ(read_file(doors("NODE2")), bbs_tree::doors_jumped_to(7));
  EXPECT_EQ(read_file(doors("NODE1")), bbs_tree::doors_bytes());
}

// Another DOS node holds NODE2's DOORS.TMP deny write (as the BBS's own programs may, between
// door steps): the door step waits for it, and jumps the node once it has closed.
TEST_F(DoorStep, DoorStepWaitsForAnotherDosNodeHoldingDoorsTmp) {
  auto holder = node_of_another_user("HOLDER",
                                     "open 0 0x22 C:\\TRIBBS\\NODE2\\NWORK\\DOORS.TMP\r\n"
                                     "signal C:\\HELD\r\nwait C:\\GO\r\nclose 0\r\nexit\r\n");
  if (holder == nullptr) GTEST_SKIP() << "no DOS node of another user: not root, or no `nobody`";
  ASSERT_TRUE(signalled(*holder, "HELD"));
  auto bbs = node_of_another_user(
      "BBS2",
      "cd C:\\TRIBBS\\NODE2\r\nsignal C:\\CALLING\r\n" + door_step("NODE2", "FILE") + "exit\r\n",
      options_);
  ASSERT_TRUE(signalled(*bbs, "CALLING"));
  // Unhindered, the step is done within a few tens of milliseconds of its start.
  const auto results_before = [&] { return bbs->results(); };
  for (int look = 0; look < 60; ++look) {
    usleep(10000);
    ASSERT_EQ(results_before().size(), 2u) << "the door step did not wait for the holder";
  }
  EXPECT_EQ(read_file(doors("NODE2")), bbs_tree::doors_bytes());
  signal("GO");
  const long long told_ns = dosemu2::monotonic_ns();
  EXPECT_EQ(finish(*bbs), (std::vector<std::string>{"ok", "ok", "ok 0"})) << bbs->log_tail();
  std::printf(
      "figure: the door step ended %.1f ms after the DOS node holding DOORS.TMP was "
      "told to close (the emulator's exit included)\n",
      ms_between(told_ns, dosemu2::monotonic_ns()));
  EXPECT_EQ(read_file(doors("NODE2")), bbs_tree::doors_jumped_to(5));
  EXPECT_EQ(read_file(doors("NODE1")), bbs_tree::doors_bytes());
  EXPECT_EQ(finish(*holder), (std::vector<std::string>{"ok", "ok", "ok", "ok"}));
}

// dosemu2 refuses the UNIX command to a root login at the configuration: a node run as root
// with $_unix_exec set stops before DOS boots (with exit status 0), runs nothing, and says why.
TEST_F(DoorStep, NodeRunAsRootWithUnixExecDoesNotStart) {
  if (geteuid() != 0) GTEST_SKIP() << "not root";
  options_.start_dir.clear();
  dosemu2::Node root(tools_, drive_, dir_.path(), "ROOT", door_step("NODE2", "MAIN") + "exit\r\n",
                     options_);
  ASSERT_TRUE(root.started());
  EXPECT_EQ(root.wait(30000), 0);
  EXPECT_TRUE(root.results().empty());
  EXPECT_NE(root.log_tail().find("$_unix_exec not allowed under root login"), std::string::npos)
      << root.log_tail();
  EXPECT_EQ(read_file(doors("NODE2")), bbs_tree::doors_bytes());
}

}  // namespace
