// The look at who holds what, against real DOS nodes under dosemu2: what a node's opens hold in
// the lock directories is read back, in every mode, with the emulator's pid, and the node goes
// on as if nobody had looked.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dos/holders.h"
#include "tests/dosemu2/fixture.h"
#include "tests/proc_locks.h"

namespace {

struct Mode {
  int al;  // INT 21h 3Dh's AL: the access in bits 0-2, the sharing mode in bits 4-6
  DosAccess access;
  std::uint16_t share;
  const char* name;
};
constexpr Mode kModes[] = {
    {0x40, DosAccess::read, kDosDenyNone, "r deny-none"},
    {0x42, DosAccess::read_write, kDosDenyNone, "rw deny-none"},
    {0x41, DosAccess::write, kDosDenyNone, "w deny-none"},
    {0x20, DosAccess::read, kDosDenyWrite, "r deny-write"},
    {0x22, DosAccess::read_write, kDosDenyWrite, "rw deny-write"},
    {0x21, DosAccess::write, kDosDenyWrite, "w deny-write"},
    {0x30, DosAccess::read, kDosDenyRead, "r deny-read"},
    {0x32, DosAccess::read_write, kDosDenyRead, "rw deny-read"},
    {0x31, DosAccess::write, kDosDenyRead, "w deny-read"},
    {0x10, DosAccess::read, kDosDenyAll, "r deny-all"},
    {0x12, DosAccess::read_write, kDosDenyAll, "rw deny-all"},
    {0x11, DosAccess::write, kDosDenyAll, "w deny-all"},
    {0x00, DosAccess::read, kDosShareCompat, "r compatibility"},
    {0x02, DosAccess::read_write, kDosShareCompat, "rw compatibility"},
    {0x01, DosAccess::write, kDosShareCompat, "w compatibility"},
};

std::string open_line(int slot, int al, const char* path) {
  char line[96];
  std::snprintf(line, sizeof line, "open %d 0x%02x %s\r\n", slot, al, path);
  return line;
}

std::string comm_of(long pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

DosFileId id_of(const std::string& host_path) {
  struct stat info;
  EXPECT_EQ(stat(host_path.c_str(), &info), 0) << host_path;
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// What emulators hold of the file, as the look reads it from /tmp's lock bases.
std::vector<Dosemu2Held> held_by_emulators(const std::string& host_path,
                                           std::vector<std::string>* unseen) {
  const DosFileId file = id_of(host_path);
  std::vector<Dosemu2Held> found;
  for (const Dosemu2Held& held : dosemu2_held(flocks_in_force(), unseen)) {
    if (held.file_found && held.file == file && comm_of(held.pid) == "dosemu2.bin") {
      found.push_back(held);
    }
  }
  return found;
}

// Each mode a DOS node opens the file in is read back from its claims: its access, and its
// sharing mode, compatibility mode as such.
TEST_F(DosNodes, TheLookReadsADosNodesOpenInEveryMode) {
  const std::string file = drive_ + "/USERS.DAT";
  write_file(file, pattern_bytes(512, 1));
  std::string script;
  for (std::size_t k = 0; k < std::size(kModes); ++k) {
    script += open_line(0, kModes[k].al, "C:\\USERS.DAT") + "signal C:\\H" + std::to_string(k) +
              "\r\nwait C:\\N" + std::to_string(k) + "\r\nclose 0\r\n";
  }
  auto dos = node("HOLDER", script + "exit\r\n");
  for (std::size_t k = 0; k < std::size(kModes); ++k) {
    const Mode& mode = kModes[k];
    SCOPED_TRACE(mode.name);
    ASSERT_TRUE(signalled(*dos, "H" + std::to_string(k)));
    std::vector<std::string> unseen;
    const std::vector<Dosemu2Held> held = held_by_emulators(file, &unseen);
    EXPECT_EQ(unseen, std::vector<std::string>{});
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(held[0].access_known);
    EXPECT_EQ(held[0].access, mode.access);
    EXPECT_TRUE(held[0].share_known);
    EXPECT_EQ(held[0].share, mode.share) << dos_share_text(held[0].share);
    EXPECT_FALSE(held[0].per_file_lock);
    EXPECT_EQ(held[0].detail, "");
    signal("N" + std::to_string(k));
  }
  // Every open, signal, wait and close answered as it would have unlooked at.
  EXPECT_EQ(finish(*dos), std::vector<std::string>(4 * std::size(kModes), "ok"));
}

// A read-only compatibility-mode open that dosemu2 lets in beside another node's deny-none
// read claims only the file's name: the look says what that tells and what it does not.
TEST_F(DosNodes, AReadOnlyOpenLetInBesideAnotherIsToldAsFarAsItsClaimGoes) {
  const std::string file = drive_ + "/USERS.DAT";
  write_file(file, pattern_bytes(512, 1));
  auto first =
      node("FIRST", open_line(0, 0x40, "C:\\USERS.DAT") +
                        "signal C:\\FIRST\r\nwait C:\\GO\r\nread 0 0 4\r\nclose 0\r\nexit\r\n");
  ASSERT_TRUE(signalled(*first, "FIRST"));
  auto second =
      node("SECOND", open_line(0, 0x00, "C:\\USERS.DAT") +
                         "signal C:\\SECOND\r\nwait C:\\GO\r\nread 0 0 4\r\nclose 0\r\nexit\r\n");
  ASSERT_TRUE(signalled(*second, "SECOND"));
  std::vector<std::string> unseen;
  const std::vector<Dosemu2Held> held = held_by_emulators(file, &unseen);
  EXPECT_EQ(unseen, std::vector<std::string>{});
  ASSERT_EQ(held.size(), 2u);
  const bool first_is_first = held[0].share_known;
  const Dosemu2Held& deny_none = held[first_is_first ? 0 : 1];
  const Dosemu2Held& let_in = held[first_is_first ? 1 : 0];
  EXPECT_EQ(deny_none.access, DosAccess::read);
  EXPECT_TRUE(deny_none.share_known);
  EXPECT_EQ(deny_none.share, kDosDenyNone);
  EXPECT_TRUE(let_in.access_known);
  EXPECT_EQ(let_in.access, DosAccess::read);
  EXPECT_FALSE(let_in.share_known);
  EXPECT_NE(let_in.detail.find("holds only the file's name"), std::string::npos) << let_in.detail;
  EXPECT_NE(deny_none.pid, let_in.pid);
  signal("GO");
  // Both read on and close as they would have unlooked at.
  for (dosemu2::Node* dos : {first.get(), second.get()}) {
    const std::vector<std::string> results = finish(*dos);
    ASSERT_EQ(results.size(), 5u);
    for (const std::string& result : results) EXPECT_EQ(result.substr(0, 2), "ok") << result;
  }
}

// At a host path of 240 bytes a node can no longer make "noncompat": its deny-none open is still
// told as such, since a compatibility-mode open would have claimed "compat", which fits.  Its
// compatibility-mode open, though, meets its own test of the "noncompat" it cannot make, which
// counts as held, and gets in read-only as one let in beside another, holding only the name.
TEST_F(DosNodes, AtAHostPathOf240BytesTheLookStillTellsTheMode) {
  const std::string prefix = dir_.path() + "/";
  const std::string drive = prefix + std::string(240 - prefix.size() - sizeof "/X.DAT" + 1, 'L');
  const std::string file = drive + "/X.DAT";
  ASSERT_EQ(file.size(), 240u);
  make_dirs(drive);
  write_file(file, pattern_bytes(512, 1));
  dosemu2::NodeOptions options;
  options.config = "$_hdimage = \"" + drive_ + " " + drive + " +1\"\n";
  dosemu2::Node dos(
      tools_, drive_, dir_.path(), "LONG",
      open_line(0, 0x42, "D:\\X.DAT") + "signal C:\\H0\r\nwait C:\\N0\r\nclose 0\r\n" +
          open_line(0, 0x00, "D:\\X.DAT") + "signal C:\\H1\r\nwait C:\\N1\r\nclose 0\r\nexit\r\n",
      options);
  ASSERT_TRUE(dos.started());
  const Mode told[] = {{0x42, DosAccess::read_write, kDosDenyNone, "rw deny-none"},
                       {0x00, DosAccess::read, kDosShareCompat, "r compatibility"}};
  for (std::size_t k = 0; k < std::size(told); ++k) {
    SCOPED_TRACE(told[k].name);
    ASSERT_TRUE(signalled(dos, "H" + std::to_string(k)));
    std::vector<std::string> unseen;
    const std::vector<Dosemu2Held> held = held_by_emulators(file, &unseen);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(held[0].access_known);
    EXPECT_EQ(held[0].access, told[k].access);
    if (k == 0) {
      EXPECT_TRUE(held[0].share_known) << held[0].detail;
      EXPECT_EQ(held[0].share, told[k].share) << dos_share_text(held[0].share);
      EXPECT_EQ(held[0].detail, "");
    } else {
      EXPECT_FALSE(held[0].share_known);
      EXPECT_NE(held[0].detail.find("holds only the file's name"), std::string::npos)
          << held[0].detail;
    }
    signal("N" + std::to_string(k));
  }
  EXPECT_EQ(finish(dos), std::vector<std::string>(8, "ok"));
}

// Where no DOS node has started yet, the look finds no base and makes none, where an open of
// ours would make this user's (dosemu2 is installed here) and the one a setting names.  In a
// child, in a /tmp of its own without the bases earlier tests' nodes left.
TEST_F(DosNodes, TheLookMakesNoBase) {
  const std::string named = dir_.path() + "/named-base";
  const pid_t child = fork();
  if (child == 0) {
    std::string why;
    if (!enter_private_tmp(&why)) _exit(2);
    const std::string own = "/tmp/dosemu2_" + std::to_string(geteuid());
    if (file_exists(own)) _exit(3);
    std::vector<std::string> unseen;
    if (!dosemu2_held(flocks_in_force(), &unseen).empty() || file_exists(own)) _exit(4);
    setenv("TARNWICK_DOSEMU2_SHARE", named.c_str(), 1);
    if (!dosemu2_held(flocks_in_force(), &unseen).empty() || file_exists(named)) _exit(5);
    _exit(unseen.empty() ? 0 : 6);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no private /tmp, 3: a base there already, 4: "
                                       "one made, 5: the setting's made, 6: something unseen";
}

// The table of locks misses a lock now and then where others come and go while it is read, so
// the look reads it again itself: given no flock() at all, it still finds the node's.
TEST_F(DosNodes, TheLookReadsTheTableOfLocksAgainItself) {
  const std::string file = drive_ + "/USERS.DAT";
  write_file(file, pattern_bytes(512, 1));
  auto dos = node("HOLDER", open_line(0, 0x20, "C:\\USERS.DAT") +
                                "signal C:\\HELD\r\nwait C:\\GO\r\nclose 0\r\nexit\r\n");
  ASSERT_TRUE(signalled(*dos, "HELD"));
  std::vector<std::string> unseen;
  std::vector<Dosemu2Held> held;
  for (const Dosemu2Held& one : dosemu2_held({}, &unseen)) {
    if (one.file_found && one.file == id_of(file)) held.push_back(one);
  }
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(comm_of(held[0].pid), "dosemu2.bin");
  EXPECT_EQ(held[0].access, DosAccess::read);
  EXPECT_EQ(held[0].share, kDosDenyWrite);
  signal("GO");
  EXPECT_EQ(finish(*dos), std::vector<std::string>(4, "ok"));
}

std::string real_path(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

// The holders the host's look lists for one file, under drive C: as the drive map gives it.
std::vector<DosHolder> holders_of(const std::string& host_path, DosHolderLook* look) {
  *look = DosHolderLook{};
  dos_ops().look_holders({}, look);
  std::vector<DosHolder> found;
  for (const DosHolder& holder : look->holders) {
    if (holder.host_path == real_path(host_path)) found.push_back(holder);
  }
  return found;
}

// A DOS node that holds a file deny write with a region locked is listed by the host's look as
// a DOS node, its emulator's pid, its access and sharing mode from its claims and its range from
// its lock; its next requests answer as they would have, our open and lock are refused by it as
// ever, and once it has closed the file nothing of it is listed.
TEST_F(DosNodes, TheHostsLookListsADosNodesOpenAndRegionLock) {
  const std::string file = drive_ + "/USERS.DAT";
  write_file(file, pattern_bytes(512, 1));
  auto dos = node("HOLDER", open_line(0, 0x22, "C:\\USERS.DAT") +
                                "lock 0 16 32\r\nsignal C:\\HELD\r\nwait C:\\GO\r\n"
                                "write 0 16 4 65\r\nunlock 0 16 32\r\nclose 0\r\n"
                                "signal C:\\DONE\r\nwait C:\\END\r\nexit\r\n");
  ASSERT_TRUE(signalled(*dos, "HELD"));
  DosHolderLook look;
  const std::vector<DosHolder> held = holders_of(file, &look);
  ASSERT_TRUE(look.looked) << look.failure;
  ASSERT_EQ(held.size(), 1u);
  const DosHolder& holder = held[0];
  EXPECT_EQ(holder.dos_path, "C:\\USERS.DAT");
  EXPECT_EQ(holder.program, "dosemu2.bin");
  EXPECT_EQ(comm_of(holder.pid), "dosemu2.bin");
  // The emulator beneath the node's start script, in the node's process group.
  EXPECT_EQ(getpgid(static_cast<pid_t>(holder.pid)), dos->pid());
  EXPECT_EQ(holder.kind, DosHolderKind::dos_node);
  EXPECT_EQ(holder.mode_from, DosModeSource::dosemu2_claims);
  EXPECT_TRUE(holder.access_known);
  EXPECT_EQ(holder.access, DosAccess::read_write);
  EXPECT_TRUE(holder.share_known);
  EXPECT_EQ(holder.share, kDosDenyWrite) << dos_share_text(holder.share);
  EXPECT_EQ(holder.ranges, (std::vector<DosHeldRange>{{16, 32, true}}));
  EXPECT_EQ(holder.detail, "");

  // Looked at, the node refuses our write and our lock as before.
  DosOpenError why = DosOpenError::none;
  DosHandle handle = local_open("C:\\USERS.DAT", DosAccess::read_write, kDosDenyNone, &why);
  EXPECT_EQ(why, DosOpenError::sharing_violation);
  if (handle != kDosNoHandle) host_.close(handle);
  handle = local_open("C:\\USERS.DAT", DosAccess::read, kDosDenyNone, &why);
  ASSERT_NE(handle, kDosNoHandle) << dos_open_error_text(why);
  EXPECT_EQ(host_.lock(handle, 20, 4, 0), DosLockResult::conflict);
  host_.close(handle);

  signal("GO");
  ASSERT_TRUE(signalled(*dos, "DONE"));
  EXPECT_TRUE(holders_of(file, &look).empty());
  signal("END");
  EXPECT_EQ(finish(*dos),
            (std::vector<std::string>{"ok", "ok", "ok", "ok", "ok 4", "ok", "ok", "ok", "ok"}));
  EXPECT_EQ(read_file_at(file, 16, 4), (std::vector<std::uint8_t>{65, 65, 65, 65}));
}

}  // namespace
