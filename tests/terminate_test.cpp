// The command's end on an exception that nothing catches: what the exception says, in the
// runtime's words, and an abort.
#include "jump/terminate.h"

#include <gtest/gtest.h>

#include <csignal>
#include <exception>
#include <stdexcept>

namespace {

// Where an exception leaves a function that throws nothing, nobody catches it.
void uncaught(void (*end)()) noexcept {
  end();
}

TEST(TerminateDeathTest, SaysWhatTheExceptionSaysAndAborts) {
  struct Case {
    void (*end)();
    const char* said;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("no room for USERS.IDX"); },
       "^terminate called after throwing an exception\n  what\\(\\):  no room for USERS.IDX\n$"},
      {[] { throw 7; }, "^terminate called after throwing an exception\n$"},
      {[] { std::terminate(); }, "^terminate called without an active exception\n$"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          std::set_terminate(tarnwick_terminate);
          uncaught(c.end);
        },
        testing::KilledBySignal(SIGABRT), c.said);
  }
}

}  // namespace
