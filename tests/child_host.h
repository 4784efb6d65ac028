// What each host provides for child_node.cpp.  Internal to the tests.
#pragma once

#include <string>

#include "tests/child_node.h"

// The environment variable naming the role a child is started to play.
inline constexpr char kChildRoleSetting[] = "TARNWICK_TEST_ROLE";

// The child's end of the channel: its standard input and output.
Peer child_side_of_channel();
// The test binary itself, as a program to start again.
std::string child_own_program();
