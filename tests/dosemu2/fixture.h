// The fixture of the DOS-node tests: a C: drive that our node (TARNWICK_DRIVE_C) and each DOS
// node's emulator ($_hdimage) both mount, and the DOS nodes started on it.
//
// Without nasm or dosemu2 the tests are skipped with the reason, unless
// TARNWICK_REQUIRE_DOSEMU2=1 (as in CI), which makes the same reason a failure.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/linux/dosemu2_share.h"
#include "share/share.h"
#include "tests/bbs_tree.h"
#include "tests/dosemu2/dosemu2.h"
#include "tests/test_support.h"

class DosNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_ = dosemu2::find_tools();
    if (!tools_.missing.empty()) {
      if (dosemu2::required()) {
        FAIL() << "TARNWICK_REQUIRE_DOSEMU2=1, and the DOS-node suite cannot run: "
               << tools_.missing;
      }
      GTEST_SKIP() << "no DOS nodes to test against: " << tools_.missing;
    }
    // The lock bases the tests meet must be only those their own nodes make.
    if (!private_tmp_problem().empty()) {
      if (dosemu2::required()) {
        FAIL() << "TARNWICK_REQUIRE_DOSEMU2=1, and the DOS-node suite cannot run: "
               << private_tmp_problem();
      }
      GTEST_SKIP() << private_tmp_problem();
    }
    // What an earlier test's nodes left in this /tmp is looked at afresh.
    dosemu2_forget_bases();
    make_dirs(drive_);
    drive_c_ = std::make_unique<ScopedEnv>("TARNWICK_DRIVE_C", drive_.c_str());
    share_active = 1;
  }
  void TearDown() override { share_active = 0; }

  std::unique_ptr<dosemu2::Node> node(const std::string& name, const std::string& script) {
    auto started = std::make_unique<dosemu2::Node>(tools_, drive_, dir_.path(), name, script);
    EXPECT_TRUE(started->started()) << "could not start " << tools_.emulator;
    return started;
  }
  // Waits for a DOS node's "signal C:\NAME"; boots take about half a second.
  ::testing::AssertionResult signalled(const dosemu2::Node& from, const std::string& name,
                                       int timeout_ms = 20000) {
    if (dosemu2::wait_for_file(dosemu2::signal_path(drive_, name), timeout_ms)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no signal " << name << " from the DOS node; its log:\n"
                                         << from.log_tail();
  }
  void signal(const std::string& name) { dosemu2::make_signal(drive_, name); }
  // A node run as another Unix user (dosemu2::other_user); nullptr, the test skipped, where this
  // process cannot start one.
  std::unique_ptr<dosemu2::Node> node_of_another_user(const std::string& name,
                                                      const std::string& script,
                                                      dosemu2::NodeOptions options = {}) {
    std::string why;
    if (!dosemu2::other_user(&other_, &why)) {
      // As root a missing user is a broken setup, which the suite's requirement must not hide.
      if (geteuid() == 0 && dosemu2::required()) ADD_FAILURE() << why;
      return nullptr;
    }
    options.user = &other_;
    auto started =
        std::make_unique<dosemu2::Node>(tools_, drive_, dir_.path(), name, script, options);
    EXPECT_TRUE(started->started()) << "could not start " << tools_.emulator;
    return started;
  }
  // The lock base a DOS node of this user makes when it starts, made as it makes it, for a test
  // whose first open is ours (the /tmp is the test's own, so no base is there before).
  void make_lock_base_as_a_node_does() { dosemu2::make_lock_base(); }
  // A node's run to its end, and its results.
  std::vector<std::string> finish(dosemu2::Node& node, int timeout_ms = 30000) {
    const int status = node.wait(timeout_ms);
    EXPECT_EQ(status, 0) << "the DOS node did not end well; its log:\n" << node.log_tail();
    return node.results();
  }

  // The BBS the command finds: C:\TRIBBS and its node 1, whose directory is node1_.
  void write_bbs() {
    bbs_tree::write_main_dir(drive_ + "/TRIBBS", bbs_tree::MainShape{});
    bbs_tree::write_node_dir(node1_, "C:\\TRIBBS");
  }

  DosHandle local_open(const std::string& dos_path, DosAccess access, std::uint16_t share,
                       DosOpenError* why, std::uint32_t window_ms = 0) {
    DosHandle handle = kDosNoHandle;
    *why =
        host_.open(dos_path.c_str(), access, DosCreate::open_existing, share, window_ms, &handle);
    return *why == DosOpenError::none ? handle : kDosNoHandle;
  }

  dosemu2::Tools tools_;
  dosemu2::User other_;
  const DosServices& host_ = dos_host_services();
  ScopedEnv share_on_{"TARNWICK_SHARE", nullptr};
  ScopedEnv no_trace_{"TARNWICK_TRACE", nullptr};
  // dosemu2's own lock base, found as a sysop's node finds it (test_main turns it off).
  ScopedEnv dosemu2_share_{"TARNWICK_DOSEMU2_SHARE", "auto"};
  TempDir dir_;
  std::string drive_ = dir_.path() + "/c";
  std::string node1_ = drive_ + "/TRIBBS/NODE1";
  std::string doors_ = node1_ + "/NWORK/DOORS.TMP";
  std::unique_ptr<ScopedEnv> drive_c_;
};

inline double ms_between(long long from_ns, long long to_ns) {
  return static_cast<double>(to_ns - from_ns) / 1e6;
}
