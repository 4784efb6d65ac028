// A fatal hook for tests: it throws the library's message instead of ending the process, so
// that a test can look at what a fatal error leaves behind.  The library passes fixed texts.
#pragma once

#include <stdexcept>

struct FatalCalled : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline void throwing_fatal(const char* format, ...) {
  throw FatalCalled(format);
}
