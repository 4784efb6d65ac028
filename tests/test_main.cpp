// The test binary's main: a child started to play a role plays it; otherwise the tests run.
#include <gtest/gtest.h>

#include "tests/child_node.h"

int main(int argc, char** argv) {
  int status = 0;
  if (play_child_role(argc, argv, &status)) return status;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
