// The DOS-node suite's main: its tests run in a /tmp of their own, where dosemu2's lock bases
// are only those that its nodes and ours make.
#include "tests/test_support.h"

int main(int argc, char** argv) {
  return run_test_program(argc, argv, true);
}
