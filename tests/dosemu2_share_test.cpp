// The Linux host's part in dosemu2's sharing protocol, against lock directories laid out and
// held as a dosemu2 node holds them.  The node here is a small fake of our own, written from the
// protocol (see dos/linux/dosemu2_share.cpp): it makes a name's directory with a live marker in
// it and keeps both under flock(), checks and claims the kinds of its open under the file's
// exclusive lock, and can be "killed" by closing its descriptors, which leaves its entries
// behind as a killed node's are.  Real DOS nodes under a real dosemu2 are another suite's.
#include "dos/linux/dosemu2_share.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dos/dos.h"
#include "dos/linux/host_calls.h"
#include "tests/test_support.h"

namespace {

struct FakeHeld {
  std::string directory;
  std::string marker;
  int directory_fd = -1;
  int marker_fd = -1;
};

int markers_made = 0;

// Holds `name` in `area` of `base` as a node does.  Exclusive holds are what a node takes for
// the file during its open; a refused one is -1 fds.
FakeHeld fake_hold(const std::string& base, const char* area, const std::string& name,
                   bool exclusive) {
  FakeHeld held;
  const std::string area_path = base + "/" + area;
  mkdir(area_path.c_str(), 0775);
  held.directory = area_path + "/" + name;
  mkdir(held.directory.c_str(), 0770);
  held.marker = held.directory + "/LCK.." + std::to_string(getpid()) + "_fake" +
                std::to_string(++markers_made);
  held.marker_fd = open(held.marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(held.marker_fd, 0);
  EXPECT_EQ(flock(held.marker_fd, LOCK_EX), 0);
  held.directory_fd = open(held.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(held.directory_fd, 0);
  EXPECT_EQ(flock(held.directory_fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB), 0)
      << held.directory;
  return held;
}

void fake_let_go(const FakeHeld& held) {
  unlink(held.marker.c_str());
  close(held.marker_fd);
  rmdir(held.directory.c_str());
  close(held.directory_fd);
  rmdir(held.directory.substr(0, held.directory.rfind('/')).c_str());
}

// A killed node: its locks die with it, its entries stay.
void fake_die(const FakeHeld& held) {
  close(held.marker_fd);
  close(held.directory_fd);
}

// A node's test of a held name (its delete and rename test the bare name this way).
bool fake_sees_held(const std::string& base, const std::string& name) {
  const int fd = open((base + "/dosemu2_sh/" + name).c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return held;
}

std::string lock_name(const std::string& host_path) {
  std::string name = host_path;
  for (char& c : name) c = c == '/' ? '\\' : c;
  return name;
}

// One open, as both sides describe it.  Compatibility mode is 0x00.
struct Mode {
  DosAccess access;
  std::uint16_t share;
};
bool reads(Mode m) {
  return m.access != DosAccess::write;
}
bool writes(Mode m) {
  return m.access != DosAccess::read;
}
bool denies_read(Mode m) {
  return m.share == kDosDenyAll || m.share == kDosDenyRead || m.share == kDosShareCompat;
}
bool denies_write(Mode m) {
  return m.share == kDosDenyAll || m.share == kDosDenyWrite || m.share == kDosShareCompat;
}

// DOS's table for two opens of two machines, compatibility mode counting as deny all.
bool dos_refuses(Mode a, Mode b) {
  return (reads(a) && denies_read(b)) || (writes(a) && denies_write(b)) ||
         (reads(b) && denies_read(a)) || (writes(b) && denies_write(a));
}

// A node's open, by the node's own rules (without its read-only exceptions): nullopt when
// refused, else what it holds.
std::optional<std::vector<FakeHeld>> fake_node_open(const std::string& base,
                                                    const std::string& host_path, Mode m) {
  const std::string name = lock_name(host_path);
  const FakeHeld gate = fake_hold(base, "dosemu2_ex", name, true);
  const auto held = [&](const char* kind) { return fake_sees_held(base, name + "." + kind); };
  const bool compat = m.share == kDosShareCompat;
  const bool deny_read = m.share == kDosDenyAll || m.share == kDosDenyRead;
  const bool deny_write = m.share == kDosDenyAll || m.share == kDosDenyWrite;
  bool refused = compat ? held("noncompat")
                        : held("compat") || (reads(m) && held("denyR")) ||
                              (writes(m) && held("denyW")) || (deny_read && held("R")) ||
                              (deny_write && held("W"));
  std::optional<std::vector<FakeHeld>> result;
  if (!refused) {
    std::vector<const char*> kinds{compat ? "compat" : "noncompat"};
    if (reads(m)) kinds.push_back("R");
    if (writes(m)) kinds.push_back("W");
    if (deny_read) kinds.push_back("denyR");
    if (deny_write) kinds.push_back("denyW");
    std::vector<FakeHeld> holds;
    for (const char* kind : kinds) {
      holds.push_back(fake_hold(base, "dosemu2_sh", name + "." + kind, false));
    }
    holds.push_back(fake_hold(base, "dosemu2_sh", name, false));
    result = std::move(holds);
  }
  fake_let_go(gate);
  return result;
}

// A node's open that finds the file's exclusive lock held: it would wait; this one gives up,
// so that a test can ask at a moment of its choosing whether a node could get in there.
bool exclusive_lock_free(const std::string& base, const std::string& host_path) {
  const std::string directory = base + "/dosemu2_ex/" + lock_name(host_path);
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

void fake_close(const std::vector<FakeHeld>& holds) {
  for (const FakeHeld& held : holds) fake_let_go(held);
}

std::vector<std::string> entries(const std::string& directory) {
  std::vector<std::string> names;
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return names;
  while (const struct dirent* entry = readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.push_back(entry->d_name);
    }
  }
  closedir(listing);
  return names;
}

// What is left in a base that is not a free name of ours: a name's directory that holds anything
// but our keeper, or is held under flock(), or anything else in the base or its areas.  What
// an open of ours leaves once released is <area>/<name>/.tarnwick, free.
std::vector<std::string> left_but_free_names(const std::string& base) {
  std::vector<std::string> left;
  for (const std::string& area : entries(base)) {
    if (area != "dosemu2_ex" && area != "dosemu2_sh") {
      left.push_back(area);
      continue;
    }
    for (const std::string& name : entries(base + "/" + area)) {
      const std::string directory = base + "/" + area + "/" + name;
      if (entries(directory) != std::vector<std::string>{".tarnwick"}) left.push_back(directory);
      const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) left.push_back(directory + " (held)");
      if (fd >= 0) close(fd);
    }
  }
  return left;
}

Dosemu2Base mine(const std::string& path) {
  return {path, geteuid(), getegid()};
}

const Mode kModes[] = {
    {DosAccess::read, kDosShareCompat},       {DosAccess::write, kDosShareCompat},
    {DosAccess::read_write, kDosShareCompat}, {DosAccess::read, kDosDenyAll},
    {DosAccess::write, kDosDenyAll},          {DosAccess::read_write, kDosDenyAll},
    {DosAccess::read, kDosDenyWrite},         {DosAccess::write, kDosDenyWrite},
    {DosAccess::read_write, kDosDenyWrite},   {DosAccess::read, kDosDenyRead},
    {DosAccess::write, kDosDenyRead},         {DosAccess::read_write, kDosDenyRead},
    {DosAccess::read, kDosDenyNone},          {DosAccess::write, kDosDenyNone},
    {DosAccess::read_write, kDosDenyNone},
};

std::string text(Mode m) {
  static const char* const access[] = {"read", "write", "read/write"};
  return std::string(access[static_cast<int>(m.access)]) + " share " + std::to_string(m.share);
}

class Dosemu2Share : public ::testing::Test {
 protected:
  DosOpenError claim(Mode m, Dosemu2Claim* held, long long wait_us = 5000) {
    why_ = DosRefusal::none;
    return dosemu2_claim({mine(base_)}, file_, m.access, m.share, wait_us, held, &why_);
  }

  TempDir dir_;
  const std::string base_ = dir_.path();
  const std::string file_ = "/srv/bbs/SYSDAT1.DAT";
  const std::string name_ = "\\srv\\bbs\\SYSDAT1.DAT";
  DosRefusal why_ = DosRefusal::none;
};

// Every pair of the table, both ways: refused exactly where DOS refuses two machines' opens,
// and every refused open of ours leaves nothing held (once the node closes, the base holds only
// our free names).
TEST_F(Dosemu2Share, EveryPairOfTheTableIsRefusedAsDosRefusesItBothWays) {
  for (const Mode node : kModes) {
    for (const Mode ours : kModes) {
      SCOPED_TRACE("node " + text(node) + ", ours " + text(ours));
      const bool refused = dos_refuses(node, ours);
      {  // The node first.
        const auto node_open = fake_node_open(base_, file_, node);
        ASSERT_TRUE(node_open.has_value());
        Dosemu2Claim held;
        const DosOpenError error = claim(ours, &held);
        EXPECT_EQ(error, refused ? DosOpenError::sharing_violation : DosOpenError::none);
        EXPECT_EQ(held.empty(), refused);
        held.release();
        fake_close(*node_open);
        EXPECT_EQ(left_but_free_names(base_), std::vector<std::string>{});
      }
      {  // Ours first.
        Dosemu2Claim held;
        ASSERT_EQ(claim(ours, &held), DosOpenError::none);
        const auto node_open = fake_node_open(base_, file_, node);
        EXPECT_EQ(!node_open.has_value(), refused);
        if (node_open) fake_close(*node_open);
        held.release();
        EXPECT_EQ(left_but_free_names(base_), std::vector<std::string>{});
      }
    }
  }
}

// What a node reads as "open": the bare name, held from our claim to its release, so that the
// node refuses to delete or rename the file; released, nothing of ours is held.
TEST_F(Dosemu2Share, OurOpenHoldsTheBareNameUntilReleased) {
  Dosemu2Claim held;
  ASSERT_EQ(claim({DosAccess::read, kDosDenyNone}, &held), DosOpenError::none);
  EXPECT_TRUE(fake_sees_held(base_, name_));
  EXPECT_TRUE(fake_sees_held(base_, name_ + ".noncompat"));
  EXPECT_TRUE(fake_sees_held(base_, name_ + ".R"));
  EXPECT_FALSE(fake_sees_held(base_, name_ + ".W"));
  Dosemu2Claim moved = std::move(held);
  EXPECT_TRUE(fake_sees_held(base_, name_));
  moved.release();
  EXPECT_FALSE(fake_sees_held(base_, name_));
  EXPECT_EQ(left_but_free_names(base_), std::vector<std::string>{});
}

// A killed node's entries: its directories and markers stay, its locks are gone.  They refuse
// nothing; our claim moves in beside them and beside a live holder, whose name stays held after
// we let go.  The dead markers are left to a node's own sweep of the name.
TEST_F(Dosemu2Share, AKilledNodesEntriesRefuseNothingAndALiveHoldersStayHeld) {
  const auto dead = fake_node_open(base_, file_, {DosAccess::read_write, kDosDenyAll});
  ASSERT_TRUE(dead.has_value());
  fake_die(fake_hold(base_, "dosemu2_ex", name_, true));  // killed in the middle of an open
  for (const FakeHeld& held : *dead) fake_die(held);
  const auto live = fake_hold(base_, "dosemu2_sh", name_, false);  // another node's bare name

  Dosemu2Claim held;
  ASSERT_EQ(claim({DosAccess::read_write, kDosDenyAll}, &held), DosOpenError::none);
  for (const FakeHeld& entry : *dead) {
    EXPECT_TRUE(file_exists(entry.directory + "/.tarnwick")) << entry.directory;
    EXPECT_TRUE(fake_sees_held(base_, entry.directory.substr(entry.directory.rfind('/') + 1)));
  }
  EXPECT_TRUE(file_exists(live.marker));
  held.release();
  EXPECT_TRUE(fake_sees_held(base_, name_));  // the live node's, still
  EXPECT_FALSE(fake_sees_held(base_, name_ + ".denyW"));
  fake_let_go(live);
  EXPECT_FALSE(fake_sees_held(base_, name_));
}

// A node stopped in the middle of its open keeps the file's exclusive lock: our claim waits
// for it only as long as it is told, refuses for that look and leaves nothing; one that lets go
// within the wait lets us in.
TEST_F(Dosemu2Share, TheFilesExclusiveLockIsWaitedForOnlyWithinTheWait) {
  const FakeHeld gate = fake_hold(base_, "dosemu2_ex", name_, true);
  Dosemu2Claim held;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(claim({DosAccess::read, kDosDenyNone}, &held, 3000), DosOpenError::sharing_violation);
  const auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_GE(spent, std::chrono::microseconds(3000));
  EXPECT_LT(spent, std::chrono::milliseconds(500));
  EXPECT_TRUE(held.empty());
  EXPECT_FALSE(fake_sees_held(base_, name_));

  std::thread node([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fake_let_go(gate);
  });
  EXPECT_EQ(claim({DosAccess::read, kDosDenyNone}, &held, 2000000), DosOpenError::none);
  node.join();
  EXPECT_TRUE(fake_sees_held(base_, name_));
}

// Under two bases (a user's and a setuid install's), a refusal under the second lets go of
// what the first had claimed.
TEST_F(Dosemu2Share, ARefusalUnderOneBaseLeavesNothingUnderAnother) {
  TempDir other;
  const auto node = fake_node_open(other.path(), file_, {DosAccess::read, kDosDenyWrite});
  ASSERT_TRUE(node.has_value());
  Dosemu2Claim held;
  EXPECT_EQ(dosemu2_claim({mine(base_), mine(other.path())}, file_, DosAccess::read_write,
                          kDosDenyNone, 5000, &held, &why_),
            DosOpenError::sharing_violation);
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(left_but_free_names(base_), std::vector<std::string>{});
  fake_close(*node);
}

// A host path whose name with the longest kind cannot be one directory entry: no node can
// claim that file either, so nothing is claimed and nothing refused.
TEST_F(Dosemu2Share, ANameNoNodeCanMakeIsNotClaimed) {
  const std::string deep = "/srv/" + std::string(240, 'd') + "/X.DAT";
  Dosemu2Claim held;
  EXPECT_EQ(dosemu2_claim({mine(base_)}, deep, DosAccess::read, kDosDenyAll, 5000, &held, &why_),
            DosOpenError::none);
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(entries(base_), std::vector<std::string>{});
}

// At every length a node makes every name whose temporary directory (the name, the kind and
// ".XXXXXX") fits in one entry, and claims and tests those: we claim exactly those too, so that
// between 239 and 248 bytes (where the kinds drop out one by one) each side still sees the
// other's claims of what both can make, and our open is neither refused by the names a node
// cannot make nor skipped.
TEST_F(Dosemu2Share, AtEveryPathLengthWeClaimWhatANodeCanMake) {
  const std::size_t kNameMax = NAME_MAX;
  const std::size_t kStaging = 7;  // ".XXXXXX"
  for (const std::size_t length : {238u, 239u, 240u, 241u, 242u, 243u, 245u, 246u, 248u, 249u}) {
    SCOPED_TRACE("a host path of " + std::to_string(length) + " bytes");
    const std::string path = "/" + std::string(length - 7, 'p') + "/X.DAT";
    ASSERT_EQ(path.size(), length);
    const std::string name = lock_name(path);
    const auto fits = [&](const std::string& suffix) {
      return length + suffix.size() + kStaging <= kNameMax;
    };
    Dosemu2Claim held;
    ASSERT_EQ(dosemu2_claim({mine(base_)}, path, DosAccess::read_write, kDosDenyWrite, 5000, &held,
                            &why_),
              DosOpenError::none)
        << dos_refusal_text(why_);
    EXPECT_EQ(held.empty(), !fits(""));
    for (const char* kind : {".noncompat", ".R", ".W", ".denyW", ""}) {
      EXPECT_EQ(fake_sees_held(base_, name + kind), fits(kind)) << "kind " << kind;
    }
    EXPECT_FALSE(fake_sees_held(base_, name + ".denyR"));
    // A node's open that writes, which our claim of "denyW" refuses where the node can test it.
    if (fits(".denyW")) {
      const auto node = fake_node_open(base_, path, {DosAccess::read_write, kDosDenyNone});
      EXPECT_FALSE(node.has_value());
      if (node) fake_close(*node);
    }
    held.release();
  }
}

// A node acting between two steps of our claim: the host's flock() seam lets the test act at
// each of our shared locks, just before that name is claimed.
struct Gap {
  std::string base;
  std::string file;
  Mode node;
  int claims_seen = 0;
  int node_granted = 0;
  int exclusive_free = 0;
};
Gap* gap = nullptr;

int node_in_the_gap(int fd, int operation) {
  if (gap != nullptr && operation == (LOCK_SH | LOCK_NB)) {
    ++gap->claims_seen;
    if (exclusive_lock_free(gap->base, gap->file)) {
      ++gap->exclusive_free;
      if (auto node = fake_node_open(gap->base, gap->file, gap->node)) {
        ++gap->node_granted;
        fake_close(*node);
      }
    }
  }
  return dos_linux_real_calls().flock(fd, operation);
}

// Until every name of our open is claimed, the file's exclusive lock stays ours: a node that
// comes in between two of our claims waits for it, and so never checks a kind we have yet to
// claim (its write open, checked before our "W" is claimed, would be granted beside ours).
TEST_F(Dosemu2Share, NoNodeGetsInBetweenOurClaims) {
  Gap seen{base_, file_, {DosAccess::read_write, kDosDenyWrite}};
  DosLinuxCalls calls = dos_linux_real_calls();
  calls.flock = node_in_the_gap;
  const DosLinuxCalls* previous = dos_linux_install_calls(&calls);
  gap = &seen;
  Dosemu2Claim held;
  const DosOpenError error = claim({DosAccess::read_write, kDosDenyNone}, &held);
  gap = nullptr;
  dos_linux_install_calls(previous);
  EXPECT_EQ(error, DosOpenError::none);
  EXPECT_EQ(seen.claims_seen, 4);  // noncompat, R, W and the bare name
  EXPECT_EQ(seen.exclusive_free, 0);
  EXPECT_EQ(seen.node_granted, 0);
  // Once we hold the file, the node's open is refused as DOS refuses it.
  EXPECT_FALSE(fake_node_open(base_, file_, seen.node).has_value());
}

// Temporary directories <base>/<name>.XXXXXX of holders killed in the middle of a claim: no
// node ever removes them.  Our first claim in a base sweeps those untouched for ten minutes
// whose markers no live holder keeps locked, and leaves a live holder's and a recent one.
TEST_F(Dosemu2Share, DeadHoldersTemporaryDirectoriesAreSweptLiveAndRecentOnesKept) {
  const auto staging = [&](const char* suffix, bool marker, int minutes_old) {
    const std::string directory = base_ + "/" + name_ + ".R." + suffix;
    EXPECT_EQ(mkdir(directory.c_str(), 0770), 0);
    int fd = -1;
    if (marker) {
      fd = open((directory + "/LCK..1_" + suffix).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      EXPECT_GE(fd, 0);
    }
    const struct timespec then[2] = {{time(nullptr) - minutes_old * 60, 0},
                                     {time(nullptr) - minutes_old * 60, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, directory.c_str(), then, 0), 0);
    return std::pair{directory, fd};
  };
  const auto [dead, dead_fd] = staging("aaaaaa", true, 20);
  const auto [empty, empty_fd] = staging("bbbbbb", false, 11);
  const auto [live, live_fd] = staging("cccccc", true, 20);
  ASSERT_EQ(flock(live_fd, LOCK_EX), 0);
  const auto [recent, recent_fd] = staging("dddddd", true, 2);
  close(dead_fd);
  close(recent_fd);

  Dosemu2Claim held;
  ASSERT_EQ(claim({DosAccess::read, kDosDenyNone}, &held), DosOpenError::none);
  EXPECT_FALSE(file_exists(dead));
  EXPECT_FALSE(file_exists(empty));
  EXPECT_TRUE(file_exists(live));
  EXPECT_TRUE(file_exists(recent));
  close(live_fd);
  (void)empty_fd;
}

// Root claiming in another user's base (the BBS user's, whose DOS nodes use it): what we make
// there is that user's, with the modes a node of theirs gives it, so a node of theirs that
// starts while we hold a file makes its own claims beside ours: refused on our file as DOS
// refuses it, granted on another, and on ours once we let go.
bool all_held(const std::optional<std::vector<FakeHeld>>& holds) {
  if (!holds) return false;
  for (const FakeHeld& held : *holds) {
    if (held.directory_fd < 0 || held.marker_fd < 0) return false;
  }
  return true;
}

int as_user(uid_t user, gid_t group, const std::function<bool()>& node) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(user) != 0) _exit(3);
    _exit(node() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Dosemu2Share, InAnotherUsersBaseWhatWeMakeIsTheirsAndTheirNodesGoOn) {
  if (geteuid() != 0) GTEST_SKIP() << "only root claims in another user's base";
  const uid_t user = 65534;
  const gid_t group = 65534;
  ASSERT_EQ(chown(base_.c_str(), user, group), 0);
  const std::string other_file = "/srv/bbs/USERS.DAT";
  Dosemu2Claim held;
  ASSERT_EQ(dosemu2_claim({{base_, user, group}}, file_, DosAccess::read_write, kDosDenyWrite, 5000,
                          &held, &why_),
            DosOpenError::none);
  for (const std::string& area : entries(base_)) {
    struct stat info;
    ASSERT_EQ(stat((base_ + "/" + area).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, user) << area;
    EXPECT_EQ(info.st_gid, group) << area;
    EXPECT_EQ(info.st_mode & 0700, 0700u) << area;
    for (const std::string& name : entries(base_ + "/" + area)) {
      const std::string directory = base_ + "/" + area + "/" + name;
      ASSERT_EQ(stat(directory.c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, user) << directory;
      EXPECT_EQ(info.st_gid, group) << directory;
      EXPECT_EQ(info.st_mode & 07777, 0770u) << directory;
      ASSERT_EQ(stat((directory + "/.tarnwick").c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, user) << directory;
    }
  }
  EXPECT_EQ(
      as_user(
          user, group,
          [&] {
            const auto ours = fake_node_open(base_, file_, {DosAccess::read_write, kDosDenyNone});
            const auto other =
                fake_node_open(base_, other_file, {DosAccess::read_write, kDosDenyWrite});
            return !ours && all_held(other);
          }),
      0);
  held.release();
  EXPECT_EQ(
      as_user(
          user, group,
          [&] {
            return all_held(fake_node_open(base_, file_, {DosAccess::read_write, kDosDenyNone}));
          }),
      0);
}

// Another user's base is theirs to change while root claims in it: a symbolic link they put
// in place of an area, or of a name, must not lead root to make anything where they could not
// make it themselves (a directory of root's, here), and the claim is refused, not granted on
// half its names.
TEST_F(Dosemu2Share, ALinkInAnotherUsersBaseLeadsRootNowhereTheyCouldNotGo) {
  if (geteuid() != 0) GTEST_SKIP() << "only root claims in another user's base";
  const uid_t user = 65534;
  const gid_t group = 65534;
  TempDir roots;  // root's own, mode 0700 but for the link's target
  const std::string target = roots.path() + "/target";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(chmod(roots.path().c_str(), 0755), 0);
  for (const char* link : {"dosemu2_sh", "dosemu2_ex"}) {
    SCOPED_TRACE(std::string(link) + " a link to a directory of root's");
    TempDir theirs;
    const std::string base = theirs.path();
    ASSERT_EQ(chown(base.c_str(), user, group), 0);
    ASSERT_EQ(symlink(target.c_str(), (base + "/" + link).c_str()), 0);
    ASSERT_EQ(lchown((base + "/" + link).c_str(), user, group), 0);
    Dosemu2Claim held;
    EXPECT_EQ(dosemu2_claim({{base, user, group}}, file_, DosAccess::read_write, kDosDenyWrite,
                            5000, &held, &why_),
              DosOpenError::other);
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(entries(target), std::vector<std::string>{}) << "root made something through it";
  }
}

TEST(Dosemu2Names, AHostPathBecomesOneEntryWithBackslashes) {
  EXPECT_EQ(dosemu2_lock_name("/srv/bbs/SYSDAT1.DAT"), "\\srv\\bbs\\SYSDAT1.DAT");
  EXPECT_EQ(dosemu2_lock_name("/srv/bbs/Doors/a b.txt"), "\\srv\\bbs\\Doors\\a b.txt");
}

// Where the lock directories are, as a table: what /tmp holds (names and owners), the setting,
// the user, the drives' owners and whether dosemu2 is installed, against the bases, what is
// made, and what the sysop hears of.  Users 4242 and 4343 stand for the BBS's and another.
struct Entry {
  const char* name;
  uid_t owner;
  char kind = 'd';  // 'd' directory, 'l' symbolic link, 'f' file
};
struct BasesCase {
  const char* what;
  std::vector<Entry> tmp;
  const char* setting;
  uid_t uid;
  std::vector<uid_t> drive_owners;
  bool installed;
  std::vector<std::string> bases;
  std::vector<std::string> made;
  std::vector<std::string> unusable;
  std::vector<std::string> untrusted;
  bool understood = true;
};

bool installed_here() {
  return true;
}
bool not_installed_here() {
  return false;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Dosemu2Bases, TheSettingTheUserAndWhatTmpHoldsChooseTheBases) {
  if (geteuid() != 0) GTEST_SKIP() << "the table gives /tmp's entries other owners: run as root";
  const BasesCase cases[] = {
      {"nothing yet, no dosemu2 here", {}, nullptr, 4242, {}, false, {}, {}, {}, {}},
      {"nothing yet, dosemu2 here",
       {},
       nullptr,
       4242,
       {},
       true,
       {"dosemu2_4242"},
       {"dosemu2_4242"},
       {},
       {}},
      {"nothing yet, on says nodes run here",
       {},
       "On",
       4242,
       {},
       false,
       {"dosemu2_4242"},
       {"dosemu2_4242"},
       {},
       {}},
      {"empty is auto",
       {{"dosemu2_4242", 4242}},
       "",
       4242,
       {},
       false,
       {"dosemu2_4242"},
       {},
       {},
       {}},
      {"every base the user owns, a setuid install's of either side",
       {{"dosemu2_4242", 4242},
        {"dosemu2_4242_998", 4242},
        {"dosemu2_4343_4242", 4242},
        {"dosemu2_4343_4343", 4343}},
       "auto",
       4242,
       {},
       true,
       {"dosemu2_4242", "dosemu2_4242_998", "dosemu2_4343_4242"},
       {},
       {"dosemu2_4343_4343"},
       {}},
      {"a setuid install's base, started by another, where its user may write (as root: "
       "always)",
       {{"dosemu2_4343_4242", 4343}, {"dosemu2_4343", 4343}},
       nullptr,
       4242,
       {},
       false,
       {"dosemu2_4343_4242"},
       {},
       {"dosemu2_4343"},
       {}},
      {"another user's base cannot be used",
       {{"dosemu2_4343", 4343}},
       nullptr,
       4242,
       {},
       false,
       {},
       {},
       {"dosemu2_4343"},
       {}},
      {"root uses every user's",
       {{"dosemu2_4242", 4242}, {"dosemu2_4343_77", 4343}, {"dosemu2_0", 0}},
       nullptr,
       0,
       {},
       false,
       {"dosemu2_0", "dosemu2_4242", "dosemu2_4343_77"},
       {},
       {},
       {}},
      {"names not dosemu2's, links, files and owners not named are passed over",
       {{"dosemu2_4242", 4343},
        {"dosemu2_0", 0},
        {"dosemu2_x", 0},
        {"dosemu2_1_2_3", 1},
        {"dosemu2_5", 0, 'l'},
        {"dosemu2_6", 0, 'f'},
        {"dosemu2_", 0}},
       nullptr,
       0,
       {},
       false,
       {"dosemu2_0"},
       {},
       {},
       {"dosemu2_4242"}},
      {"root makes the drive owner's base, dosemu2 here",
       {},
       nullptr,
       0,
       {4242, 0},
       true,
       {"dosemu2_0", "dosemu2_4242"},
       {"dosemu2_0", "dosemu2_4242"},
       {},
       {}},
      {"root makes the drive owner's base, on",
       {},
       "yes",
       0,
       {4242},
       false,
       {"dosemu2_0", "dosemu2_4242"},
       {"dosemu2_0", "dosemu2_4242"},
       {},
       {}},
      {"root makes nothing without dosemu2", {}, nullptr, 0, {4242}, false, {}, {}, {}, {}},
      {"the drive owner's base is there already",
       {{"dosemu2_4242", 4242}},
       nullptr,
       0,
       {4242},
       true,
       {"dosemu2_0", "dosemu2_4242"},
       {"dosemu2_0"},
       {},
       {}},
      {"not the drive owner's, root's own is not made over a planted one",
       {{"dosemu2_0", 4343}},
       nullptr,
       0,
       {},
       true,
       {},
       {},
       {},
       {"dosemu2_0"}},
      {"off", {{"dosemu2_4242", 4242}}, "off", 4242, {}, true, {}, {}, {}, {}},
      {"0", {{"dosemu2_0", 0}}, "0", 0, {4242}, true, {}, {}, {}, {}},
      {"False", {{"dosemu2_4242", 4242}}, "False", 4242, {}, true, {}, {}, {}, {}},
      {"a misspelt off is auto",
       {{"dosemu2_4242", 4242}},
       "of",
       4242,
       {},
       false,
       {"dosemu2_4242"},
       {},
       {},
       {},
       false},
      {"a relative directory is auto",
       {},
       "relative/dir",
       4242,
       {},
       true,
       {"dosemu2_4242"},
       {"dosemu2_4242"},
       {},
       {},
       false},
  };
  for (const BasesCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    // As /tmp is: every user may make an entry of their own in it.
    ASSERT_EQ(chmod(tmp.path().c_str(), 01777), 0);
    for (const Entry& entry : c.tmp) {
      const std::string path = tmp.path() + "/" + entry.name;
      if (entry.kind == 'd') {
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        ASSERT_EQ(lchown(path.c_str(), entry.owner, entry.owner), 0);
      } else if (entry.kind == 'l') {
        ASSERT_EQ(symlink(tmp.path().c_str(), path.c_str()), 0);
      } else {
        write_file(path, {});
      }
    }
    Dosemu2BaseQuery query;
    query.setting = c.setting;
    query.tmp = tmp.path();
    query.uid = c.uid;
    query.gid = c.uid;
    for (const uid_t owner : c.drive_owners) query.drive_owners.emplace_back(owner, owner + 1);
    query.dosemu2_installed = c.installed ? installed_here : not_installed_here;
    Dosemu2BaseFindings findings;
    const std::vector<Dosemu2Base> bases = dosemu2_lock_bases(query, &findings);
    const auto names = [&](const std::vector<std::string>& paths) {
      std::vector<std::string> last;
      for (const std::string& path : paths) last.push_back(path.substr(tmp.path().size() + 1));
      return sorted(last);
    };
    std::vector<std::string> base_paths;
    for (const Dosemu2Base& base : bases) base_paths.push_back(base.path);
    std::vector<std::string> unusable;
    for (const Dosemu2Base& base : findings.unusable) unusable.push_back(base.path);
    EXPECT_EQ(names(base_paths), c.bases);
    EXPECT_EQ(names(findings.made), c.made);
    EXPECT_EQ(names(unusable), c.unusable);
    EXPECT_EQ(names(findings.untrusted), c.untrusted);
    EXPECT_EQ(findings.setting_understood, c.understood);
    EXPECT_EQ(findings.failure, "");
    for (const Dosemu2Base& base : bases) {
      struct stat info;
      ASSERT_EQ(lstat(base.path.c_str(), &info), 0);
      EXPECT_EQ(base.owner, info.st_uid) << base.path;
      EXPECT_EQ(base.group, info.st_gid) << base.path;
      // Another user's base, made by root, is theirs as their own node would have made it.
      const bool made_for_4242 =
          std::find(c.made.begin(), c.made.end(), "dosemu2_4242") != c.made.end();
      if (base.path == tmp.path() + "/dosemu2_4242" && made_for_4242 && c.uid == 0) {
        EXPECT_EQ(info.st_uid, 4242u);
        EXPECT_EQ(info.st_gid, 4243u);
        EXPECT_EQ(info.st_mode & 07777, 0755u);
      }
    }
    // Nothing else is left in /tmp: no staging directory of a base made for another user.
    EXPECT_EQ(entries(tmp.path()).size(), c.tmp.size() + c.made.size());
  }
}

// A named base is made when missing, as a node makes it; one that cannot be made is said in
// words naming the setting and what is missing.
TEST(Dosemu2Bases, ANamedBaseIsMadeOrTheReasonNamesTheSettingAndTheDirectory) {
  TempDir tmp;
  const std::string named = tmp.path() + "/named";
  Dosemu2BaseQuery query;
  query.setting = named.c_str();
  query.tmp = tmp.path();
  query.uid = geteuid();
  Dosemu2BaseFindings findings;
  std::vector<Dosemu2Base> bases = dosemu2_lock_bases(query, &findings);
  ASSERT_EQ(bases.size(), 1u);
  EXPECT_EQ(bases[0].path, named);
  EXPECT_EQ(findings.made, std::vector<std::string>{named});
  struct stat info;
  ASSERT_EQ(stat(named.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  bases = dosemu2_lock_bases(query, &findings);
  EXPECT_EQ(bases.size(), 1u);
  EXPECT_EQ(findings.made, std::vector<std::string>{});

  const std::string orphan = tmp.path() + "/gone/base";
  query.setting = orphan.c_str();
  EXPECT_EQ(dosemu2_lock_bases(query, &findings).size(), 0u);
  EXPECT_EQ(findings.failure, "TARNWICK_DOSEMU2_SHARE=" + orphan + ": its directory " + tmp.path() +
                                  "/gone is missing, so the lock directories "
                                  "cannot be made there");
}

// The drive's directory as dosemu2 spells a $_hdimage: links kept, the rest normalised.
TEST(Dosemu2Names, ADriveIsSpeltAsTheNodeSpellsItsDirectory) {
  const struct {
    const char* path;
    const char* cwd;
    const char* normal;
  } cases[] = {
      {"/srv/bbs", "/x", "/srv/bbs"},
      {"/srv//bbs/", "/x", "/srv/bbs"},
      {"/srv/./bbs/.", "/x", "/srv/bbs"},
      {"/srv/old/../bbs", "/x", "/srv/bbs"},
      {"/../srv/bbs", "/x", "/srv/bbs"},
      {"bbs", "/home/sysop", "/home/sysop/bbs"},
      {"../bbs", "/home/sysop", "/home/bbs"},
      {"/", "/x", "/"},
      {"/srv/..", "/x", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dosemu2_normal_path(c.path, c.cwd), c.normal) << c.path;
  }
  std::array<std::string, 26> settings{};
  std::array<std::string, 26> roots{};
  settings[2] = "/srv/link//";
  roots[2] = "/data/bbs";
  settings[3] = "files";
  roots[3] = "/data/bbs/files";
  EXPECT_EQ(dosemu2_node_path("/data/bbs/SYSDAT1.DAT", settings, roots, "/home"),
            "/srv/link/SYSDAT1.DAT");
  EXPECT_EQ(dosemu2_node_path("/data/bbs/files/A.ZIP", settings, roots, "/home"),
            "/home/files/A.ZIP");
  EXPECT_EQ(dosemu2_node_path("/data/bbsx/A.ZIP", settings, roots, "/home"), "/data/bbsx/A.ZIP");
  roots[2] = "/";
  settings[2] = "/";
  EXPECT_EQ(dosemu2_node_path("/data/X.DAT", settings, roots, "/home"), "/data/X.DAT");
}

}  // namespace

namespace {

// Through the host's open and close: a drive given relative to the current directory and
// through a symbolic link, a DOS name spelt in another case than the host file's.  We name the
// file by the drive as its setting spells it (made absolute, the link kept) and the host's
// spelling below, as a node whose $_hdimage is spelt so does.
class Dosemu2HostOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    make_dirs(dir_ / "bbs");
    write_file(dir_ / "bbs/SysDat1.Dat", pattern_bytes(64));
    ASSERT_EQ(symlink("bbs", (dir_ / "link").c_str()), 0);
    char* real = realpath(dir_.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    host_file_ = std::string(real) + "/link/SysDat1.Dat";
    std::free(real);
  }
  void TearDown() override {
    for (const DosHandle handle : handles_) host_.close(handle);
  }
  DosOpenError open(Mode m, std::uint32_t window_ms, DosHandle* handle = nullptr) {
    DosHandle opened = kDosNoHandle;
    const DosOpenError error = host_.open("C:\\SYSDAT1.DAT", m.access, DosCreate::open_existing,
                                          m.share, window_ms, &opened);
    if (error == DosOpenError::none && handle == nullptr) handles_.push_back(opened);
    if (handle != nullptr) *handle = opened;
    return error;
  }

  const DosServices& host_ = dos_host_services();
  TempDir dir_;
  TempDir base_;
  ScopedCwd cwd_{dir_.path()};
  ScopedEnv drive_{"TARNWICK_DRIVE_C", "link"};
  ScopedEnv share_on_{"TARNWICK_SHARE", nullptr};
  ScopedEnv setting_{"TARNWICK_DOSEMU2_SHARE", base_.path().c_str()};
  std::string host_file_;
  std::vector<DosHandle> handles_;
};

TEST_F(Dosemu2HostOpen, ANodesOpenRefusesOursAndOursTheNodesUntilClosed) {
  auto node = fake_node_open(base_.path(), host_file_, {DosAccess::read_write, kDosDenyWrite});
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(open({DosAccess::read_write, kDosDenyNone}, 0), DosOpenError::sharing_violation);
  EXPECT_EQ(open({DosAccess::read, kDosDenyNone}, 0), DosOpenError::none);
  // A refusal looks again within the window: the node lets go meanwhile.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    fake_close(*node);
  });
  EXPECT_EQ(open({DosAccess::read_write, kDosDenyNone}, 2000), DosOpenError::none);
  closer.join();

  for (const DosHandle handle : handles_) host_.close(handle);
  handles_.clear();
  EXPECT_EQ(left_but_free_names(base_.path()), std::vector<std::string>{});

  DosHandle handle = kDosNoHandle;
  ASSERT_EQ(open({DosAccess::read, kDosDenyAll}, 0, &handle), DosOpenError::none);
  EXPECT_TRUE(fake_sees_held(base_.path(), lock_name(host_file_)));
  EXPECT_FALSE(fake_node_open(base_.path(), host_file_, {DosAccess::read, kDosDenyNone}));
  host_.close(handle);
  node = fake_node_open(base_.path(), host_file_, {DosAccess::read, kDosDenyNone});
  EXPECT_TRUE(node.has_value());
  if (node) fake_close(*node);
  EXPECT_EQ(left_but_free_names(base_.path()), std::vector<std::string>{});
}

struct NoteSeen {
  DosNoteKind kind;
  DosOpenError error;
  std::string holder;
};
std::vector<NoteSeen>* notes_seen = nullptr;
void keep_note(const DosNote& note) {
  if (notes_seen != nullptr && note.request == DosNoteRequest::open) {
    notes_seen->push_back({note.kind, note.error, note.holder});
  }
}

class Dosemu2HostNotes : public Dosemu2HostOpen {
 protected:
  void SetUp() override {
    Dosemu2HostOpen::SetUp();
    notes_seen = &notes_;
    previous_ = dos_set_note_hook(keep_note);
  }
  void TearDown() override {
    dos_set_note_hook(previous_);
    notes_seen = nullptr;
    Dosemu2HostOpen::TearDown();
  }
  // How the host names this process, which plays the DOS node.
  static std::string node_named() {
    const std::vector<std::uint8_t> bytes = read_file("/proc/self/comm");
    std::string comm(bytes.begin(), bytes.end());
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return "pid " + std::to_string(getpid()) + " (" + comm + "), a DOS node";
  }
  // The host keeps what a drive setting resolved to while the setting reads the same: a drive
  // of its own for this fixture's directory.
  const std::string drive_path_ = dir_ / "link";
  ScopedEnv absolute_drive_{"TARNWICK_DRIVE_C", drive_path_.c_str()};
  std::vector<NoteSeen> notes_;
  DosNoteHook previous_ = nullptr;
};

// A DOS node's claim that refuses our open is named in the wait's note by the process its live
// marker names; so is a node stopped while it holds the file's exclusive lock.
TEST_F(Dosemu2HostNotes, TheWaitNamesTheDosNodeInTheWay) {
  auto node = fake_node_open(base_.path(), host_file_, {DosAccess::read_write, kDosDenyAll});
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(open({DosAccess::read, kDosDenyNone}, 0), DosOpenError::sharing_violation);
  fake_close(*node);
  const FakeHeld stopped = fake_hold(base_.path(), "dosemu2_ex", lock_name(host_file_), true);
  EXPECT_EQ(open({DosAccess::read, kDosDenyNone}, 0), DosOpenError::sharing_violation);
  fake_let_go(stopped);
  ASSERT_EQ(notes_.size(), 2u);
  for (const NoteSeen& seen : notes_) {
    EXPECT_EQ(seen.kind, DosNoteKind::waited);
    EXPECT_EQ(seen.error, DosOpenError::sharing_violation);
    EXPECT_EQ(seen.holder, node_named());
  }
  // Once the node has let go, the next open ends the wait.
  notes_.clear();
  EXPECT_EQ(open({DosAccess::read, kDosDenyNone}, 0), DosOpenError::none);
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].kind, DosNoteKind::wait_over);
}

// dosemu2's per-file lock is held by a node for the length of its open (and by ours for a few
// microseconds): a wait for it is a wait within the open's window, at its one look, and not a
// refusal by a sharing mode that the window loop would look at again and note.
TEST_F(Dosemu2HostNotes, AWaitForTheFilesExclusiveLockIsPartOfTheLook) {
  const FakeHeld busy = fake_hold(base_.path(), "dosemu2_ex", lock_name(host_file_), true);
  // The clock starts before the thread that lets go, so its 60 ms lie inside what is measured
  // however late the open itself begins on a loaded machine.
  const auto start = std::chrono::steady_clock::now();
  std::thread node([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    fake_let_go(busy);
  });
  const DosOpenError error = open({DosAccess::read_write, kDosDenyNone}, 2000);
  const auto spent = std::chrono::steady_clock::now() - start;
  node.join();
  EXPECT_EQ(error, DosOpenError::none);
  EXPECT_GE(spent, std::chrono::milliseconds(60));
  EXPECT_TRUE(notes_.empty());  // not even the end of a wait: one look
}

}  // namespace
