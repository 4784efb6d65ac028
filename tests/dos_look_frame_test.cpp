// The frame's part in a look at who holds what, through the host seam: the roots it gives the
// host, and the DOS path it gives each holder by the drive map.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/holders.h"
#include "dos/host.h"

namespace {

DosDriveMap scripted_drives;
std::vector<std::vector<std::string>> asked_roots;

const DosDriveMap& drives() {
  return scripted_drives;
}

void holders(const std::vector<std::string>& roots, DosHolderLook* look) {
  asked_roots.push_back(roots);
  look->looked = true;
  for (const char* path : {"/srv/bbs/TRIBBS/NODE1/NWORK/DOORS.TMP", "/srv/bbs/more/X.DAT",
                           "/srv/bbs", "/srv/other/Y.DAT"}) {
    DosHolder holder;
    holder.host_path = path;
    look->holders.push_back(holder);
  }
}

class LookThroughTheFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = dos_host_own();
    host_.drives = drives;
    host_.holders = holders;
    scripted_drives = DosDriveMap{};
    scripted_drives.roots[2] = "/srv/bbs";
    scripted_drives.roots[3] = "/srv/bbs/more";
    asked_roots.clear();
    previous_ = dos_install_host(&host_);
  }
  void TearDown() override { dos_install_host(previous_); }

  DosHost host_{};
  const DosHost* previous_ = nullptr;
};

// With no roots the host is asked about drive C:'s tree, and each holder gets its DOS path from
// the drive whose root holds it, the longest root winning; one under no drive gets none.
TEST_F(LookThroughTheFrame, EachHolderGetsItsDosPathAndNoRootsMeanDriveC) {
  DosHolderLook look;
  dos_host_services().look_holders({}, &look);
  ASSERT_TRUE(look.looked);
  ASSERT_EQ(asked_roots, (std::vector<std::vector<std::string>>{{"/srv/bbs"}}));
  std::vector<std::string> dos_paths;
  for (const DosHolder& holder : look.holders) dos_paths.push_back(holder.dos_path);
  EXPECT_EQ(dos_paths, (std::vector<std::string>{"C:\\TRIBBS\\NODE1\\NWORK\\DOORS.TMP", "D:\\X.DAT",
                                                 "C:\\", ""}));
  // Roots asked for are the host's to look at, as they are.
  dos_host_services().look_holders({"/srv/bbs/TRIBBS/NODE1", "/srv/other"}, &look);
  ASSERT_EQ(asked_roots.size(), 2u);
  EXPECT_EQ(asked_roots[1], (std::vector<std::string>{"/srv/bbs/TRIBBS/NODE1", "/srv/other"}));
}

// Without roots and without a drive C:, there is no tree to look at: the look fails saying so,
// and the host is not asked.
TEST_F(LookThroughTheFrame, NoRootsAndNoDriveCIsAFailureThatSaysSo) {
  scripted_drives.roots[2].clear();
  DosHolderLook look;
  dos_host_services().look_holders({}, &look);
  EXPECT_FALSE(look.looked);
  EXPECT_EQ(look.failure, "drive C: is not mapped, so there is no BBS tree to look at: name one");
  EXPECT_TRUE(asked_roots.empty());
}

}  // namespace
