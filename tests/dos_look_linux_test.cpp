// Who holds what, on the Linux host, with real holders in real processes: our nodes by their
// sharing marks and region locks, other programs by their classic locks and plain opens, each
// listed with its pid, kind, mode and ranges; a Wine server's locks given to its Windows
// program and a Samba server process listed as its client (played by processes so named);
// what another user sees, from the host's table alone; only the files under the roots; a root
// that is not there, or no /proc, refused in words naming it.  And a look changes nothing: not
// the files, not the tree, not dosemu2's lock bases, and no node's next request.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "dos/dos.h"
#include "dos/holders.h"
#include "tests/child_node.h"
#include "tests/support/fake_smbd.h"
#include "tests/support/host_locks.h"
#include "tests/test_support.h"

namespace {

using host_locks::comm_of;
using host_locks::real_path;

// Our node holding files: args in fives, a DOS path, an access (0 read, 1 write, 2 both), a
// sharing mode, and the offset and length of a region it locks (length 0: none).  Says 'L' once
// it holds them all, then holds them until 'Q'.
const ChildRole kNode{
    "Look.node", [](Peer& parent, const ChildArgs& args) {
      for (std::size_t at = 0; at + 5 <= args.size(); at += 5) {
        DosHandle handle = kDosNoHandle;
        if (dos_host_services().open(
                args[at].c_str(), static_cast<DosAccess>(child_number(args[at + 1])),
                DosCreate::open_existing, static_cast<std::uint16_t>(child_number(args[at + 2])), 0,
                &handle) != DosOpenError::none) {
          return 1;
        }
        const auto length = static_cast<std::uint32_t>(child_number(args[at + 4]));
        if (length != 0 &&
            dos_host_services().lock(handle, static_cast<std::uint32_t>(child_number(args[at + 3])),
                                     length, 0) != DosLockResult::granted) {
          return 2;
        }
      }
      parent.send('L');
      return parent.expect('Q') ? 0 : 3;
    }};

// Another program with the file (a host path) open, holding classic locks: "region" a write
// lock of [0, 256), "whole" a read lock of the whole file, "marks" sharing marks as a Windows
// node keeps them (reads and denies-read exclusively, as a pair, and writes shared), "testing"
// a lone exclusive mark (denies-write), as a Windows open at its test of it; "open" holds
// none, on an open for reading, "twice" none on two of them, and "flock" a flock() of the
// whole file.
struct ClassicLock {
  short type;
  std::uint64_t start;
  std::uint64_t length;
};

const std::map<std::string, std::vector<ClassicLock>>& program_locks() {
  static const std::map<std::string, std::vector<ClassicLock>> locks = {
      {"region", {{F_WRLCK, 0, 256}}},
      {"whole", {{F_RDLCK, 0, 0}}},
      {"marks",
       {{F_WRLCK, kDosShareMarkBase + kDosMarkReads, 1},
        {F_WRLCK, kDosShareMarkBase + kDosMarkDeniesRead, 1},
        {F_RDLCK, kDosShareMarkBase + kDosMarkWrites, 1}}},
      {"testing", {{F_WRLCK, kDosShareMarkBase + kDosMarkDeniesWrite, 1}}},
      {"open", {}},
      {"twice", {}},
      {"flock", {}},
  };
  return locks;
}

// A third argument names the process: "smbd" plays a Samba server process with a client, any
// other name (a Wine server's, a Windows program's) is only taken.
int play_program(Peer& parent, const ChildArgs& args) {
  const auto locks = program_locks().find(args.at(1));
  if (locks == program_locks().end()) return 4;
  if (args.size() > 2 && args[2] == "smbd" && !play_smbd_with_a_client()) return 5;
  if (args.size() > 2 && args[2] != "smbd") prctl(PR_SET_NAME, args[2].c_str());
  const int fd = open(args.at(0).c_str(), locks->second.empty() ? O_RDONLY : O_RDWR);
  if (fd < 0) return 1;
  if (args[1] == "twice" && open(args[0].c_str(), O_RDONLY | O_CLOEXEC) < 0) return 1;
  if (args[1] == "flock" && flock(fd, LOCK_EX) != 0) return 2;
  for (const ClassicLock& lock : locks->second) {
    struct flock request {};
    request.l_type = lock.type;
    request.l_whence = SEEK_SET;
    request.l_start = static_cast<off_t>(lock.start);
    request.l_len = static_cast<off_t>(lock.length);
    if (fcntl(fd, F_SETLK, &request) != 0) return 2;
  }
  parent.send('L');
  return parent.expect('Q') ? 0 : 3;
}

const ChildRole kProgram{"Look.program", play_program};

// The DOS path the frame gives a host path while C: is the host's root.
std::string dos_path_here(const std::string& host_path) {
  std::string dos = "C:" + host_path;
  for (char& c : dos) {
    if (c == '/') c = '\\';
  }
  return dos;
}

// Whether one of the sentences holds `words`.
bool says(const std::vector<std::string>& sentences, const std::string& words) {
  for (const std::string& sentence : sentences) {
    if (sentence.find(words) != std::string::npos) return true;
  }
  return false;
}

DosHolderLook look_at(const std::vector<std::string>& roots) {
  DosHolderLook look;
  dos_ops().look_holders(roots, &look);
  return look;
}

// A child holding what it was told, started and holding it, until the end of its scope.
struct Holding {
  Holding(const ChildRole& role, const ChildArgs& args) : child(role, args) {
    held = child.started() && child.peer().receive() == 'L';
  }
  ~Holding() {
    child.peer().send('Q');
    child.join();
  }
  Child child;
  bool held = false;
};

class LinuxLook : public ::testing::Test {
 protected:
  void SetUp() override {
    make_dirs(dir_ / "NODE1");
    make_dirs(dir_ / "NODE2");
    for (const std::string& file : {one_, two_}) write_file(file, pattern_bytes(512, 1));
  }

  ScopedEnv no_drive_c_{"TARNWICK_DRIVE_C", nullptr};  // C: is the host root
  ScopedEnv share_on_{"TARNWICK_SHARE", nullptr};
  TempDir dir_;
  const std::string one_ = real_path(dir_.path()) + "/NODE1/DOORS.DAT";
  const std::string two_ = real_path(dir_.path()) + "/NODE2/USERS.DAT";
};

TEST_F(LinuxLook, OurNodeIsListedWithItsModeAndRanges) {
  struct Case {
    DosAccess access;
    std::uint16_t share;
    std::uint16_t told;  // the sharing mode its marks tell
    std::uint32_t offset;
    std::uint32_t length;
  };
  // clang-format off
  const Case cases[] = {
      {DosAccess::read,       kDosDenyNone,    kDosDenyNone,  100, 10},
      {DosAccess::write,      kDosDenyWrite,   kDosDenyWrite, 0,   1},
      {DosAccess::read_write, kDosDenyRead,    kDosDenyRead,  4096, 256},
      {DosAccess::read_write, kDosDenyAll,     kDosDenyAll,   0,   0},
      {DosAccess::read,       kDosShareCompat, kDosDenyAll,   7,   3},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(dos_share_text(c.share)) + ", access " +
                 std::to_string(static_cast<int>(c.access)));
    Holding node(kNode, {dos_path_of(one_), child_arg(static_cast<int>(c.access)),
                         child_arg(c.share), child_arg(c.offset), child_arg(c.length)});
    ASSERT_TRUE(node.held);
    const DosHolderLook look = look_at({dir_.path()});
    ASSERT_TRUE(look.looked) << look.failure;
    ASSERT_EQ(look.holders.size(), 1u);
    const DosHolder& holder = look.holders[0];
    EXPECT_EQ(holder.host_path, one_);
    EXPECT_EQ(holder.dos_path, dos_path_here(one_));
    EXPECT_EQ(holder.pid, node.child.pid());
    EXPECT_EQ(holder.program, comm_of(node.child.pid()));
    EXPECT_EQ(holder.kind, DosHolderKind::our_node);
    EXPECT_EQ(holder.mode_from, DosModeSource::marks);
    EXPECT_TRUE(holder.access_known);
    EXPECT_EQ(holder.access, c.access);
    EXPECT_TRUE(holder.share_known);
    EXPECT_EQ(holder.share, c.told);
    const std::vector<DosHeldRange> ranges =
        c.length == 0
            ? std::vector<DosHeldRange>{}
            : std::vector<DosHeldRange>{{c.offset, c.length, c.access != DosAccess::read}};
    EXPECT_EQ(holder.ranges, ranges);
    // Nothing of Wine, Samba or other users' processes to say (dosemu2's bases are the
    // machine's, and may have something to say of their own).
    for (const char* words : {"wineserver", "smbd", "could not be looked into"}) {
      EXPECT_FALSE(says(look.unseen, words)) << words;
    }
  }
}

// Two nodes, two files, several regions: each holder its own line, in the order of the files
// and then of the pids, each with its own ranges lowest first.
TEST_F(LinuxLook, SeveralNodesAreListedInTheOrderOfTheirFiles) {
  Holding first(kNode, {dos_path_of(two_), "2", child_arg(kDosDenyNone), "300", "5",
                        dos_path_of(one_), "0", child_arg(kDosDenyNone), "0", "0"});
  ASSERT_TRUE(first.held);
  Holding second(kNode, {dos_path_of(one_), "2", child_arg(kDosDenyNone), "20", "4"});
  ASSERT_TRUE(second.held);
  const DosHolderLook look = look_at({dir_.path()});
  ASSERT_TRUE(look.looked) << look.failure;
  std::vector<std::tuple<std::string, long, std::vector<DosHeldRange>>> seen;
  for (const DosHolder& holder : look.holders) {
    EXPECT_EQ(holder.kind, DosHolderKind::our_node);
    seen.emplace_back(holder.host_path, holder.pid, holder.ranges);
  }
  const long a = static_cast<long>(first.child.pid());
  const long b = static_cast<long>(second.child.pid());
  using Seen = std::tuple<std::string, long, std::vector<DosHeldRange>>;
  const std::vector<Seen> expected = {
      Seen{one_, a < b ? a : b,
           a < b ? std::vector<DosHeldRange>{} : std::vector<DosHeldRange>{{20, 4, true}}},
      Seen{one_, a < b ? b : a,
           a < b ? std::vector<DosHeldRange>{{20, 4, true}} : std::vector<DosHeldRange>{}},
      Seen{two_, a, {{300, 5, true}}},
  };
  EXPECT_EQ(seen, expected);
}

TEST_F(LinuxLook, AnotherProgramIsListedWithItsLocksAndMode) {
  struct Case {
    const char* what;
    DosModeSource from;
    DosAccess access;
    bool share_known;
    std::uint16_t share;
    std::vector<DosHeldRange> ranges;
    const char* detail;  // words its detail holds
  };
  // clang-format off
  const Case cases[] = {
      {"region",  DosModeSource::open_flags, DosAccess::read_write, false, 0, {{0, 256, true}}, ""},
      // To the end of the file, over the marks too.
      {"whole",   DosModeSource::open_flags, DosAccess::read_write, false, 0, {{0, 0, false}}, ""},
      {"marks",   DosModeSource::marks, DosAccess::read_write, true, kDosDenyRead, {}, ""},
      {"testing", DosModeSource::open_flags, DosAccess::read_write, false, 0, {},
       "testing the mark \"denies write\""},
      {"open",    DosModeSource::open_flags, DosAccess::read, false, 0, {}, ""},
      // Two opens that nothing tells apart (close-on-exec is the descriptor's): one holder.
      {"twice",   DosModeSource::open_flags, DosAccess::read, false, 0, {}, ""},
      // A flock() meets no byte lock: no range, but said.
      {"flock",   DosModeSource::open_flags, DosAccess::read, false, 0, {},
       "holds an exclusive flock() of the whole file"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Holding program(kProgram, {two_, c.what});
    ASSERT_TRUE(program.held);
    const DosHolderLook look = look_at({dir_.path()});
    ASSERT_TRUE(look.looked) << look.failure;
    ASSERT_EQ(look.holders.size(), 1u);
    const DosHolder& holder = look.holders[0];
    EXPECT_EQ(holder.host_path, two_);
    EXPECT_EQ(holder.pid, program.child.pid());
    EXPECT_EQ(holder.kind, DosHolderKind::other_program);
    EXPECT_EQ(holder.mode_from, c.from);
    EXPECT_TRUE(holder.access_known);
    EXPECT_EQ(holder.access, c.access);
    EXPECT_EQ(holder.share_known, c.share_known);
    EXPECT_EQ(holder.share_known ? holder.share : 0, c.share);
    EXPECT_EQ(holder.ranges, c.ranges);
    if (*c.detail == '\0') {
      EXPECT_EQ(holder.detail, "");
    } else {
      EXPECT_NE(holder.detail.find(c.detail), std::string::npos) << holder.detail;
    }
  }
}

// The locks of Windows programs are their Wine server's, on descriptors of its own: they are
// given to the one Windows program of that Wine that has the file open, or to the one it
// serves where none shows the file open; otherwise they stay on the server's line, which names
// the programs.  Played by processes so named, of a Wine of the test's own (its prefix).
TEST_F(LinuxLook, AWineServersLocksGoToTheWindowsProgramThatHoldsTheFile) {
  const ScopedEnv prefix("WINEPREFIX", (dir_ / "wine").c_str());
  Holding server(kProgram, {two_, "marks", "wineserver64"});
  ASSERT_TRUE(server.held);
  const long server_pid = static_cast<long>(server.child.pid());
  const std::string by = "its locks are held by wineserver, pid " + std::to_string(server_pid);
  {
    SCOPED_TRACE("one Windows program with the file open");
    Holding program(kProgram, {two_, "open", "DOORS.EXE"});
    ASSERT_TRUE(program.held);
    const DosHolderLook look = look_at({dir_.path()});
    ASSERT_TRUE(look.looked) << look.failure;
    ASSERT_EQ(look.holders.size(), 1u);
    const DosHolder& holder = look.holders[0];
    EXPECT_EQ(holder.pid, program.child.pid());
    EXPECT_EQ(holder.program, "DOORS.EXE");
    EXPECT_EQ(holder.kind, DosHolderKind::windows_node);
    EXPECT_EQ(holder.mode_from, DosModeSource::marks);
    EXPECT_EQ(holder.access, DosAccess::read_write);
    EXPECT_EQ(holder.share, kDosDenyRead);
    EXPECT_EQ(holder.detail, by);
    EXPECT_TRUE(says(look.unseen, "wineserver keeps the Windows programs' share flags"));
  }
  {
    SCOPED_TRACE("one Windows program, without a descriptor of the file");
    Holding program(kProgram, {one_, "open", "DOORS.EXE"});
    ASSERT_TRUE(program.held);
    const DosHolderLook look = look_at({dir_ / "NODE2"});
    ASSERT_TRUE(look.looked) << look.failure;
    ASSERT_EQ(look.holders.size(), 1u);
    EXPECT_EQ(look.holders[0].pid, program.child.pid());
    EXPECT_EQ(look.holders[0].kind, DosHolderKind::windows_node);
    EXPECT_EQ(look.holders[0].detail.rfind(by + " (the one Windows program it serves", 0), 0u)
        << look.holders[0].detail;
  }
  {
    SCOPED_TRACE("two Windows programs with the file open");
    Holding first(kProgram, {two_, "open", "DOORS.EXE"});
    Holding second(kProgram, {two_, "open", "MAIL.EXE"});
    ASSERT_TRUE(first.held && second.held);
    const DosHolderLook look = look_at({dir_.path()});
    ASSERT_TRUE(look.looked) << look.failure;
    ASSERT_EQ(look.holders.size(), 3u);
    for (const DosHolder& holder : look.holders) {
      SCOPED_TRACE(holder.program);
      if (holder.pid == server_pid) {
        EXPECT_EQ(holder.kind, DosHolderKind::wine_server);
        EXPECT_EQ(holder.mode_from, DosModeSource::marks);
        EXPECT_NE(holder.detail.find("DOORS.EXE (pid " + std::to_string(first.child.pid()) + ")"),
                  std::string::npos)
            << holder.detail;
        EXPECT_NE(holder.detail.find("MAIL.EXE (pid " + std::to_string(second.child.pid()) + ")"),
                  std::string::npos)
            << holder.detail;
      } else {
        EXPECT_EQ(holder.kind, DosHolderKind::windows_node);
        // Wine's descriptors read and write whatever the program asked: they tell no access.
        EXPECT_EQ(holder.mode_from, DosModeSource::none);
        EXPECT_FALSE(holder.access_known);
        EXPECT_EQ(holder.detail, "");
      }
    }
  }
}

// A Samba server process holds its client's opens and locks: listed as the client's, with its
// address, and what smbd keeps to itself is said.
TEST_F(LinuxLook, ASambaServerProcessIsListedAsItsClient) {
  Holding server(kProgram, {two_, "region", "smbd"});
  ASSERT_TRUE(server.held);
  const DosHolderLook look = look_at({dir_.path()});
  ASSERT_TRUE(look.looked) << look.failure;
  ASSERT_EQ(look.holders.size(), 1u);
  EXPECT_EQ(look.holders[0].pid, server.child.pid());
  EXPECT_EQ(look.holders[0].program, "smbd");
  EXPECT_EQ(look.holders[0].kind, DosHolderKind::smb_client);
  EXPECT_EQ(look.holders[0].client, "127.0.0.1");
  EXPECT_EQ(look.holders[0].ranges, (std::vector<DosHeldRange>{{0, 256, true}}));
  EXPECT_TRUE(says(look.unseen,
                   "smbd keeps its clients' sharing modes in its own database: "
                   "smbstatus shows them"));
  EXPECT_FALSE(says(look.unseen, "wineserver"));
}

// What a look sees as another user, not root: the holders' descriptors are closed to it, so
// their locks are read from the host's table alone, the files named by a walk of the roots.  A
// classic lock names its process; an open file description's (our node's) is a holder that
// could not be looked into, its marks decoded all the same.  Played by a child of the test that
// gives up root and looks as nobody.
// The looker has `held` open itself (for reading, no lock) while it looks, and writes its pid
// first.
std::string look_as_nobody(const std::string& root, const std::string& held) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return "no pipe";
  std::fflush(nullptr);
  const pid_t looker = fork();
  if (looker == 0) {
    close(pipe_ends[0]);
    constexpr uid_t kNobody = 65534;
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(2);
    }
    const int own = open(held.c_str(), O_RDONLY | O_CLOEXEC);
    const DosHolderLook look = look_at({root});
    std::string said = std::to_string(getpid()) + "\n";
    if (own < 0) said += "cannot open " + held + "\n";
    if (!look.looked) said += "failed: " + look.failure + "\n";
    for (const DosHolder& holder : look.holders) {
      said += holder.host_path + " pid " + std::to_string(holder.pid) + " kind " +
              std::to_string(static_cast<int>(holder.kind)) + " from " +
              std::to_string(static_cast<int>(holder.mode_from)) + " access " +
              std::to_string(static_cast<int>(holder.access)) + " share " +
              std::to_string(holder.share);
      for (const DosHeldRange& range : holder.ranges) {
        said += " [" + std::to_string(range.offset) + " +" + std::to_string(range.length) +
                (range.exclusive ? " W]" : " R]");
      }
      said += " | " + holder.detail + "\n";
    }
    for (const std::string& line : look.unseen) said += "unseen: " + line + "\n";
    const ssize_t written = write(pipe_ends[1], said.data(), said.size());
    _exit(written == static_cast<ssize_t>(said.size()) ? 0 : 3);
  }
  close(pipe_ends[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
    said.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipe_ends[0]);
  int status = -1;
  if (waitpid(looker, &status, 0) != looker || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    said += "the look as nobody failed: " + std::to_string(status);
  }
  return said;
}

TEST_F(LinuxLook, LocksOfProcessesThatCannotBeLookedIntoAreReadFromTheTable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to look as another user";
  for (const std::string& dir : {dir_.path(), dir_ / "NODE1", dir_ / "NODE2"}) {
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  }
  Holding node(kNode, {dos_path_of(one_), "2", child_arg(kDosDenyWrite), "100", "10"});
  ASSERT_TRUE(node.held);
  Holding program(kProgram, {two_, "region"});
  ASSERT_TRUE(program.held);
  // The looker's own open of the file is seen; started after the holders, its pid comes after
  // theirs on the file's lines, though it was found before the table was asked.
  const std::string said = look_as_nobody(dir_.path(), two_);
  const std::string looker = said.substr(0, said.find('\n'));
  const std::string expected =
      looker + "\n" + one_ +
      " pid 0 kind 6 from 1 access 2 share 32 [100 +10 W] | its locks are from the host's "
      "table, which names no process for an open file description's lock\n" +
      two_ + " pid " + std::to_string(program.child.pid()) +
      " kind 5 from 0 access 0 share 64 [0 +256 W] | its open files could not be looked into: "
      "its locks are from the host's table\n" +
      two_ + " pid " + looker + " kind 5 from 3 access 0 share 64 | \n";
  EXPECT_EQ(said.substr(0, said.find("unseen: ")), expected) << said;
  EXPECT_NE(said.find("unseen: "), std::string::npos) << said;
  EXPECT_NE(said.find(" of other users could not be looked into: run as root to see their opens"),
            std::string::npos)
      << said;
}

// Looking as another user, a lock the table gives without its file is named by a walk of the
// roots, bounded at 100,000 entries: a tree that the walk ends within says nothing of it, and
// one it stops in says that locks beyond the bound are not listed.  A lock outside the roots
// (held by a second program) is never found, so the walk goes on to its end or its bound.
TEST_F(LinuxLook, AWalkThatStopsAtItsBoundSaysSo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to look as another user";
  TempDir outside_dir;
  const std::string outside = real_path(outside_dir.path()) + "/ELSEWHERE.DAT";
  write_file(outside, pattern_bytes(64, 4));
  for (const std::string& dir : {dir_.path(), dir_ / "NODE1", dir_ / "NODE2"}) {
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  }
  Holding program(kProgram, {two_, "region"});
  ASSERT_TRUE(program.held);
  Holding elsewhere(kProgram, {outside, "region"});
  ASSERT_TRUE(elsewhere.held);
  const std::string bound_words = "stopped after 100000 entries";
  const std::string small = look_as_nobody(dir_.path(), two_);
  EXPECT_NE(small.find(two_ + " pid " + std::to_string(program.child.pid())), std::string::npos)
      << small;
  EXPECT_EQ(small.find(bound_words), std::string::npos) << small;
  // 100,000 entries more, in directories of 1,000 (empty files cost little).
  for (int directory = 0; directory < 100; ++directory) {
    const std::string path = dir_ / ("MANY" + std::to_string(directory));
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    for (int file = 0; file < 1000; ++file) {
      const int fd =
          open((path + "/" + std::to_string(file)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      close(fd);
    }
  }
  const std::string large = look_as_nobody(dir_.path(), two_);
  EXPECT_NE(large.find("unseen: the walk of the tree to name the files of other processes' "
                       "locks " +
                       bound_words + ": locks on files beyond it are not listed"),
            std::string::npos)
      << large;
}

// A root names a tree or a single file; what lies outside every root is not listed, however
// it is held.
TEST_F(LinuxLook, OnlyTheFilesUnderTheRootsAreListed) {
  const std::string outside = real_path(dir_.path()) + "/OUTSIDE.DAT";
  write_file(outside, pattern_bytes(64, 2));
  // A directory whose name begins with another's is not under it.
  make_dirs(dir_ / "NODE10");
  const std::string beside = real_path(dir_.path()) + "/NODE10/DOORS.DAT";
  write_file(beside, pattern_bytes(64, 3));
  Holding node(kNode, {dos_path_of(one_),    "2", child_arg(kDosDenyNone),  "0", "1",
                       dos_path_of(two_),    "0", child_arg(kDosDenyWrite), "0", "0",
                       dos_path_of(outside), "0", child_arg(kDosDenyNone),  "0", "0",
                       dos_path_of(beside),  "0", child_arg(kDosDenyNone),  "0", "0"});
  ASSERT_TRUE(node.held);
  const struct {
    std::vector<std::string> roots;
    std::vector<std::string> listed;
  } cases[] = {
      {{dir_ / "NODE1"}, {one_}},
      {{two_}, {two_}},
      {{dir_ / "NODE2", dir_ / "NODE1/../NODE1"}, {one_, two_}},
      {{dir_.path()}, {one_, beside, two_, outside}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.roots[0]);
    const DosHolderLook look = look_at(c.roots);
    ASSERT_TRUE(look.looked) << look.failure;
    std::vector<std::string> listed;
    for (const DosHolder& holder : look.holders) listed.push_back(holder.host_path);
    EXPECT_EQ(listed, c.listed);
  }
}

TEST_F(LinuxLook, ARootThatIsNotThereIsRefusedNamingIt) {
  const std::string missing = dir_ / "NODE9";
  const DosHolderLook look = look_at({dir_ / "NODE1", missing});
  EXPECT_FALSE(look.looked);
  EXPECT_NE(look.failure.find(missing), std::string::npos) << look.failure;
  EXPECT_NE(look.failure.find("No such file or directory"), std::string::npos) << look.failure;
  EXPECT_TRUE(look.holders.empty());
}

// The entries of `directory` itself, not below, as state_of gives them.
std::map<std::string, std::string> state_of_top(const std::string& directory);

// Without /proc the host cannot look at all, and says so: played by a child of the test in a
// mount namespace of its own, with an empty /proc.
TEST_F(LinuxLook, WithoutProcTheLookFailsSayingWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, for a mount namespace";
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  std::fflush(nullptr);
  const pid_t looker = fork();
  if (looker == 0) {
    close(pipe_ends[0]);
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
      _exit(77);
    }
    const DosHolderLook look = look_at({dir_.path()});
    const std::string said = (look.looked ? "looked: " : "") + look.failure;
    const ssize_t written = write(pipe_ends[1], said.data(), said.size());
    _exit(written == static_cast<ssize_t>(said.size()) ? 0 : 3);
  }
  close(pipe_ends[1]);
  std::string said;
  char buffer[512];
  for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
    said.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipe_ends[0]);
  int status = -1;
  ASSERT_EQ(waitpid(looker, &status, 0), looker);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(said, "cannot read the host's table of locks, /proc/locks: No such file or directory");
}

// What a look could change, as its state before and after: every entry under `directory`
// (recursively) with its inode, kind, size and times.
std::map<std::string, std::string> state_of(const std::string& directory) {
  std::map<std::string, std::string> state;
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return state;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = directory + "/" + name;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) continue;
    state[path] = std::to_string(info.st_ino) + " " + std::to_string(info.st_mode) + " " +
                  std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
                  std::to_string(info.st_mtim.tv_nsec) + " " + std::to_string(info.st_ctim.tv_sec) +
                  "." + std::to_string(info.st_ctim.tv_nsec);
    if (S_ISDIR(info.st_mode)) {
      for (const auto& [inner, what] : state_of(path)) state[inner] = what;
    }
  }
  closedir(listing);
  return state;
}

std::map<std::string, std::string> state_of_top(const std::string& directory) {
  std::map<std::string, std::string> state;
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return state;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") state[directory + "/" + name] = "";
  }
  closedir(listing);
  return state;
}

// Every dosemu2 lock base in /tmp, with what is in it.
std::map<std::string, std::string> state_of_bases() {
  std::map<std::string, std::string> state;
  for (const auto& [path, what] : state_of_top("/tmp")) {
    if (path.rfind("/tmp/dosemu2_", 0) != 0) continue;
    state[path] = what;
    for (const auto& [inner, inner_what] : state_of(path)) state[inner] = inner_what;
  }
  return state;
}

// The tree and every dosemu2 lock base in /tmp.
std::map<std::string, std::string> watched_state(const std::string& tree) {
  std::map<std::string, std::string> state = state_of(tree);
  for (const auto& [path, what] : state_of_bases()) state[path] = what;
  return state;
}

// What happens to the directories of a state while it lives, as inotify tells it: so that a
// change made and undone between two looks at the state (a lock directory made and removed, a
// file opened and closed) is seen too.  Directories listed are no change, nor is anything
// opened for it.
class Watch {
 public:
  explicit Watch(const std::map<std::string, std::string>& state)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    constexpr std::uint32_t kChanges = IN_OPEN | IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MODIFY |
                                       IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE;
    for (const auto& [path, what] : state) {
      struct stat info;
      if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        watches_[inotify_add_watch(fd_, path.c_str(), kChanges)] = path;
      }
    }
  }
  ~Watch() { close(fd_); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // What happened since it began, in words; "" for nothing.
  std::string changes() const {
    std::string said;
    alignas(inotify_event) char events[16384];
    ssize_t length = 0;
    while ((length = read(fd_, events, sizeof events)) > 0) {
      for (const char* at = events; at < events + length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        at += sizeof(inotify_event) + event->len;
        if ((event->mask & IN_OPEN) != 0 && (event->mask & IN_ISDIR) != 0) continue;
        const auto where = watches_.find(event->wd);
        said += (where == watches_.end() ? std::string("?") : where->second) + "/" +
                (event->len > 0 ? event->name : "") + ": event " + std::to_string(event->mask) +
                "; ";
      }
    }
    return said;
  }

 private:
  int fd_;
  std::map<int, std::string> watches_;
};

// Another node's answers to the requests that the holder decides: a conflicting open, a free
// open, a lock of the holder's region and one of free bytes.
std::string answers(const std::string& dos_path) {
  const DosServices& host = dos_host_services();
  std::string said;
  DosHandle handle = kDosNoHandle;
  said += dos_open_error_text(host.open(dos_path.c_str(), DosAccess::read_write,
                                        DosCreate::open_existing, kDosDenyNone, 0, &handle));
  if (handle != kDosNoHandle) host.close(handle);
  handle = kDosNoHandle;
  said += std::string(", ") +
          dos_open_error_text(host.open(dos_path.c_str(), DosAccess::read, DosCreate::open_existing,
                                        kDosDenyNone, 0, &handle));
  if (handle != kDosNoHandle) {
    said += host.lock(handle, 100, 10, 0) == DosLockResult::granted ? ", region granted"
                                                                    : ", region refused";
    said += host.lock(handle, 200, 10, 0) == DosLockResult::granted ? ", free bytes granted"
                                                                    : ", free bytes refused";
    host.close(handle);
  }
  return said;
}

// Plays the whole of the look that changes nothing in a /tmp of its own, where the holder's
// open makes dosemu2's lock base and the look must leave it as it is.  Says what differed, if
// anything, as its last words, and fails.
const ChildRole kUnchanged{
    "Look.unchanged", [](Peer& parent, const ChildArgs&) {
      std::string why;
      if (!enter_private_tmp(&why)) {
        parent.send_bytes(why.data(), why.size());
        return 77;
      }
      set_env("TARNWICK_DOSEMU2_SHARE", "on");
      // The tree too is the private /tmp's, gone with it.
      const TempDir dir;
      const std::string tree = real_path(dir.path());
      const std::string file = tree + "/NODE1/DOORS.DAT";
      make_dirs(tree + "/NODE1");
      write_file(file, pattern_bytes(512, 1));
      // The holder reads and writes, denying writes, with [100, 110) locked.
      Holding holder(kNode, {dos_path_of(file), "2", child_arg(kDosDenyWrite), "100", "10"});
      if (!holder.held) return 1;
      const auto complain = [&](const std::string& what) {
        parent.send_bytes(what.data(), what.size());
        return 2;
      };
      // Asked first, so that what the asking itself leaves in the lock base is in the state.
      const std::string before = answers(dos_path_of(file));
      const std::map<std::string, std::string> before_state = watched_state(tree);
      if (state_of_bases().empty()) {
        return complain("the holder made no dosemu2 lock base in /tmp");
      }
      std::string changes;
      {
        const Watch watch(before_state);
        DosHolderLook look;
        dos_host_services().look_holders({tree}, &look);
        if (!look.looked || look.holders.size() != 1) return complain("the look found no holder");
        changes = watch.changes();
      }
      if (!changes.empty()) return complain("the look changed the tree or a base: " + changes);
      if (watched_state(tree) != before_state) return complain("the tree or a base changed");
      const std::string after = answers(dos_path_of(file));
      if (after != before) return complain("answers before: " + before + "; after: " + after);
      if (before != "sharing violation, opened, region refused, free bytes granted") {
        return complain("the answers were not those of a holder: " + before);
      }
      return 0;
    }};

TEST_F(LinuxLook, ALookChangesNothingAndEveryNextRequestAnswersAsBefore) {
  Child run(kUnchanged);
  ASSERT_TRUE(run.started());
  const std::string said = run.peer().receive_bytes(4096, 30000);
  const int status = run.join();
  if (status == 77) GTEST_SKIP() << said;
  EXPECT_EQ(status, 0) << said;
}

}  // namespace
