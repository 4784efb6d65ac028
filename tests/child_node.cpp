// The registry of child roles, and the child's side of a run: what every host shares.
#include "tests/child_node.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "tests/child_host.h"

namespace {

// Built on first use, because ChildRole objects in different source files register before main()
// in no fixed order.
std::map<std::string, ChildBody>& roles() {
  static std::map<std::string, ChildBody> registry;
  return registry;
}

}  // namespace

// Only the pointer is kept, so the name must outlive the role, as a string literal does.
ChildRole::ChildRole(const char* name, ChildBody body) : name_(name) {
  if (!roles().emplace(name, body).second) {
    std::fprintf(stderr, "child_node: two roles named %s\n", name);
    std::abort();
  }
}

bool play_child_role(int argc, char** argv, int* status) {
  const char* name = std::getenv(kChildRoleSetting);
  // An empty setting counts as unset, and `*status` is left untouched.
  if (name == nullptr || *name == '\0') return false;
  const auto found = roles().find(name);
  if (found == roles().end()) {
    std::fprintf(stderr, "child_node: no role named %s\n", name);
    *status = 100;
    // Still true, so that a child with an unknown role exits with 100 instead of running the
    // tests.
    return true;
  }
  const ChildArgs args(argv + 1, argv + argc);
  Peer parent = child_side_of_channel();
  try {
    *status = found->second(parent, args);
  } catch (const std::exception& error) {
    // Goes to stderr because standard output is the channel to the parent.
    std::fprintf(stderr, "child_node: role %s: %s\n", name, error.what());
    *status = 101;
  } catch (...) {
    *status = 101;
  }
  return true;
}

Child::Child(const ChildRole& role, const ChildArgs& args)
    : Child({child_own_program()}, role.name(), args, {}) {}

Child::Child(const std::vector<std::string>& command, const std::string& role,
             const ChildArgs& args, const std::vector<std::string>& settings) {
  std::vector<std::string> argv = command;
  // The role's arguments follow the command's own: {"prog", "-x"} with {"a"} gives prog -x a.
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> environment_settings = settings;
  environment_settings.push_back(std::string(kChildRoleSetting) + "=" + role);
  start(argv, environment_settings);
}
