// What every test program does before its tests: a child plays its role; the rest run in a
// private /tmp where they can meet dosemu2's lock bases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/child_node.h"
#include "tests/test_support.h"

namespace {

std::string& tmp_problem() {
  static std::string problem;
  return problem;
}

// Whether the setting of dosemu2's protocol has it look for the bases in /tmp: on, or "auto",
// rather than off or a directory named.
bool protocol_looks_in_tmp(const char* setting) {
  if (setting == nullptr) return false;
  std::string word = setting;
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return word != "0" && word != "no" && word != "false" && word != "off" && word.rfind('/', 0) != 0;
}

}  // namespace

const std::string& private_tmp_problem() {
  return tmp_problem();
}

int run_test_program(int argc, char** argv, bool starts_dos_nodes) {
  int status = 0;
  // A child shares its parent's /tmp: it is in the parent's namespace already.
  if (play_child_role(argc, argv, &status)) return status;
  if (starts_dos_nodes || protocol_looks_in_tmp(std::getenv("TARNWICK_DOSEMU2_SHARE"))) {
    std::string why;
    if (!enter_private_tmp(&why)) {
      tmp_problem() = "no private /tmp for dosemu2's lock bases: " + why;
      std::fprintf(stderr, "note: %s\n", tmp_problem().c_str());
    }
  }
  // What the suite sees must not depend on whether dosemu2 has ever run on this machine (its lock
  // base in /tmp outlives it, and every open would then claim there too): its protocol is off
  // unless asked for, and the tests of that protocol name their base themselves.  Child nodes
  // inherit the setting.
  if (std::getenv("TARNWICK_DOSEMU2_SHARE") == nullptr) set_env("TARNWICK_DOSEMU2_SHARE", "off");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
