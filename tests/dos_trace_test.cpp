// Who receives a trace line: the host's trace prints it only under TARNWICK_TRACE=1, read at
// every line; any other trace (a test's) receives every line, whatever the setting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dos/dos.h"
#include "tests/test_support.h"

namespace {

std::vector<std::string> collected;

void collect(const char* line) {
  collected.emplace_back(line);
}

TEST(Trace, TheHostPrintsOnlyUnderTheSettingOneAndSeesEachChange) {
  struct Step {
    const char* setting;  // nullptr: unset
    bool printed;
  };
  // Off after on and on after off: a setting read once, or kept from the last line, fails.
  const Step steps[] = {{nullptr, false}, {"1", true},   {"0", false},
                        {"1", true},      {"10", false}, {nullptr, false}};
  for (const Step& step : steps) {
    ScopedEnv trace("TARNWICK_TRACE", step.setting);
    testing::internal::CaptureStderr();
    dos_trace("handle %d: %s", 5, "granted");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              step.printed ? "tarnwick: handle 5: granted\n" : "")
        << "TARNWICK_TRACE " << (step.setting != nullptr ? step.setting : "unset");
  }
}

TEST(Trace, AnotherTraceReceivesEveryLineWhateverTheSetting) {
  DosServices table = dos_host_services();
  table.trace = collect;
  const DosServices* previous = dos_install(&table);
  collected.clear();
  for (const char* setting : {static_cast<const char*>(nullptr), "0", "1"}) {
    ScopedEnv trace("TARNWICK_TRACE", setting);
    dos_trace("handle %d: %s", 5, "granted");
  }
  dos_install(previous);
  EXPECT_EQ(collected, std::vector<std::string>(3, "handle 5: granted"));
}

}  // namespace
