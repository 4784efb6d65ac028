// Drive maps for the tests of DOS paths on either host.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dos/dos.h"
#include "tests/test_support.h"

inline DosDriveMap drives(std::initializer_list<std::pair<char, std::string>> roots) {
  DosDriveMap map;
  for (const auto& [letter, root] : roots) {
    map.roots[static_cast<std::size_t>(letter - 'A')] = root;
  }
  return map;
}

// Every TARNWICK_DRIVE_* unset for the life of the object, so that a test sees only the
// drives it sets itself.
class NoDriveSettings {
 public:
  NoDriveSettings() {
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      const std::string name = std::string("TARNWICK_DRIVE_") + letter;
      unset_.push_back(std::make_unique<ScopedEnv>(name.c_str(), nullptr));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> unset_;
};
