// The main of the test programs that start no DOS node.
#include "tests/test_support.h"

int main(int argc, char** argv) {
  return run_test_program(argc, argv, false);
}
