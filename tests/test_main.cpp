// The test binary's main: a child started to play a role plays it; otherwise the tests run.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/child_node.h"
#include "tests/test_support.h"

int main(int argc, char** argv) {
  int status = 0;
  if (play_child_role(argc, argv, &status)) return status;
  // What the suite sees must not depend on whether dosemu2 has ever run on this machine (its lock
  // base in /tmp outlives it, and every open would then claim there too): its protocol is off
  // unless asked for, and the tests of that protocol name their base themselves.  Child nodes
  // inherit the setting.
  if (std::getenv("TARNWICK_DOSEMU2_SHARE") == nullptr) set_env("TARNWICK_DOSEMU2_SHARE", "off");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
