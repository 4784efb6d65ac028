// The frame's window through the host seam: the clock and the pauses are scripted, so where each
// look falls, and what is left of the window at each, is exact whatever the machine's load.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dos/dos.h"
#include "dos/host.h"

namespace {

// A host whose file is always there and whose sharing step refuses until the look numbered
// `grant_at` (counted from 1; 0: never).  Each step takes 5 ms, as a wait for another program's
// hold of the gate may; each pause takes 300 ms, or what is left of the window when that is less.
struct Script {
  long long now_us = 0;
  int grant_at = 0;
  std::vector<long long> look_at_ms;  // the clock at each sharing step
  std::vector<long long> left_ms;     // what the frame said was left of the window there
};
Script script;

constexpr long long kStepUs = 5000;
constexpr long long kPauseUs = 300000;

DosHostOpen scripted_open(const char*, DosAccess, DosCreate, std::uint16_t, bool) {
  DosHostOpen opened;
  opened.file = 7;
  opened.host_path = "/scripted/USERS.DAT";
  return opened;
}

DosHostSharing scripted_share(DosHostFile, const std::string&, DosAccess, std::uint16_t, bool,
                              std::uint32_t, long long left_us) {
  script.look_at_ms.push_back(script.now_us / 1000);
  script.left_ms.push_back(left_us / 1000);
  script.now_us += kStepUs;
  DosHostSharing step;
  if (static_cast<int>(script.look_at_ms.size()) != script.grant_at) {
    step.error = DosOpenError::sharing_violation;
    step.why = DosRefusal::another_open;
  }
  return step;
}

void scripted_pause(std::size_t, long long left_us) {
  EXPECT_GT(left_us, 0) << "a pause was asked for with nothing left of the window";
  script.now_us += left_us < kPauseUs ? left_us : kPauseUs;
}

class FrameWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    script = {};
    host_ = dos_host_own();
    host_.sharing = [] { return true; };
    host_.tracing = [] { return false; };
    host_.now_us = [] { return script.now_us; };
    host_.pause = scripted_pause;
    host_.open = scripted_open;
    host_.close = [](DosHostFile) {};
    host_.share = scripted_share;
    previous_ = dos_install_host(&host_);
  }
  void TearDown() override { dos_install_host(previous_); }

  DosHost host_{};
  const DosHost* previous_ = nullptr;
};

// The last look comes at the window's very end, after the pause that reaches it, and each look's
// sharing step is given what is left of the window then, the time its earlier steps took
// included.
TEST_F(FrameWindow, TheLastLookFallsAtTheEndAndEachStepIsGivenWhatIsLeft) {
  const struct {
    std::uint32_t window_ms;
    int grant_at;
    DosOpenError result;
    std::vector<long long> look_at_ms;
    std::vector<long long> left_ms;
  } rows[] = {
      // 0, then 5 + 300, 610, 915; the pause after 920 is cut to the 80 ms left.
      {1000, 0, DosOpenError::sharing_violation, {0, 305, 610, 915, 1000}, {1000, 695, 390, 85, 0}},
      // The look at the end counts: granted there, the open is granted.
      {1000, 5, DosOpenError::none, {0, 305, 610, 915, 1000}, {1000, 695, 390, 85, 0}},
      {1000, 2, DosOpenError::none, {0, 305}, {1000, 695}},
      // A window of 0 is one look.
      {0, 0, DosOpenError::sharing_violation, {0}, {0}},
      // Shorter than one pause: one look at the start, one at the end.
      {100, 0, DosOpenError::sharing_violation, {0, 100}, {100, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "window " << row.window_ms << " ms, granted at look " << row.grant_at);
    script = {};
    script.grant_at = row.grant_at;
    DosHandle handle = kDosNoHandle;
    EXPECT_EQ(dos_ops().open("C:\\USERS.DAT", DosAccess::read_write, DosCreate::open_existing,
                             kDosDenyNone, row.window_ms, &handle),
              row.result);
    EXPECT_EQ(script.look_at_ms, row.look_at_ms);
    EXPECT_EQ(script.left_ms, row.left_ms);
    if (handle != kDosNoHandle) dos_ops().close(handle);
  }
}

}  // namespace
