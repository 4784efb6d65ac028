// The trace of a lock wait names the process that holds the lock: the host tells the holder of
// a classic POSIX lock (a DOS node under an emulator) outright, and the holder of an
// open-file-description lock (another node of ours) is found among the processes' open files.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "tests/child_node.h"
#include "tests/support/fake_smbd.h"
#include "tests/test_support.h"

namespace {

std::vector<std::string> traced;

// Holds [0, 256) of the file (host path, DOS path) until told to go: as a classic POSIX lock
// when the first argument is "classic", else through the host table as a node of ours does.
const ChildRole kHolder{
    "LockHolder.holder", [](Peer& parent, const ChildArgs& args) {
      if (args.size() != 3) return 3;
      // Holds a client's lock for it while that client is connected.
      if (args[0] == "smbd" && !play_smbd_with_a_client()) return 4;
      if (args[0] == "open") {
        // Holds the file open deny all: its sharing marks keep every other open out.
        DosHandle handle = kDosNoHandle;
        if (dos_host_services().open(args[2].c_str(), DosAccess::read_write,
                                     DosCreate::open_existing, kDosDenyAll, 0,
                                     &handle) != DosOpenError::none) {
          return 1;
        }
      } else if (args[0] == "classic") {
        const int fd = open(args[1].c_str(), O_RDWR);
        struct flock request {};
        request.l_type = F_WRLCK;
        request.l_whence = SEEK_SET;
        request.l_start = 0;
        request.l_len = 256;
        if (fd < 0 || fcntl(fd, F_SETLK, &request) != 0) return 1;
      } else {
        DosHandle handle = kDosNoHandle;
        if (dos_host_services().open(args[2].c_str(), DosAccess::read_write,
                                     DosCreate::open_existing, kDosDenyNone, 0,
                                     &handle) != DosOpenError::none ||
            dos_host_services().lock(handle, 0, 256, 0) != DosLockResult::granted) {
          return 1;
        }
      }
      parent.send('L');
      return parent.expect('Q') ? 0 : 2;
    }};

class LockHolder : public ::testing::Test {
 protected:
  void SetUp() override {
    traced.clear();
    recording_ = dos_host_services();
    recording_.trace = [](const char* line) { traced.emplace_back(line); };
    previous_ = dos_install(&recording_);
    write_file(file_, pattern_bytes(512, 1));
  }
  void TearDown() override { dos_install(previous_); }

  // A refused request's trace, from a handle of our own.
  std::string refused_lock_trace() {
    DosHandle handle = kDosNoHandle;
    EXPECT_EQ(dos_ops().open(path_.c_str(), DosAccess::read_write, DosCreate::open_existing,
                             kDosDenyNone, 0, &handle),
              DosOpenError::none);
    traced.clear();
    EXPECT_EQ(dos_ops().lock(handle, 100, 10, 0), DosLockResult::conflict);
    dos_ops().close(handle);
    return traced.empty() ? std::string{} : traced.back();
  }

  DosServices recording_{};
  const DosServices* previous_ = nullptr;
  ScopedEnv no_drive_c_{"TARNWICK_DRIVE_C", nullptr};  // C: is the host root
  ScopedEnv share_on_{"TARNWICK_SHARE", nullptr};
  TempDir dir_;
  const std::string file_ = dir_ / "USERS.DAT";
  const std::string path_ = "C:" + file_;
};

TEST_F(LockHolder, TraceOfARefusedLockNamesTheProcessHoldingIt) {
  for (const bool classic : {true, false}) {
    SCOPED_TRACE(classic ? "classic POSIX lock" : "another node's lock");
    Child holder(kHolder, {classic ? "classic" : "node", file_, path_});
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(holder.peer().receive(), 'L');
    {
      ScopedEnv trace("TARNWICK_TRACE", "1");
      const std::string line = refused_lock_trace();
      EXPECT_NE(
          line.find("held elsewhere after 1 look, by pid " + std::to_string(holder.pid()) + " ("),
          std::string::npos)
          << line;
    }
    {
      // Not looked for when nobody reads the trace: the search costs a pass over every process.
      ScopedEnv trace("TARNWICK_TRACE", nullptr);
      EXPECT_EQ(refused_lock_trace().find(", by "), std::string::npos);
    }
    holder.peer().send('Q');
    EXPECT_EQ(holder.join(), 0);
  }
}

// The note of a waited window names the holder as the trace does, for a lock and for an open
// kept out by another node's sharing marks, so that the command's wait line can; a Samba server
// process's with the client it serves.
std::vector<std::string> holders;

TEST_F(LockHolder, NoteOfAWaitNamesTheProcessHoldingIt) {
  const DosNoteHook previous = dos_set_note_hook([](const DosNote& note) {
    if (note.kind == DosNoteKind::waited) holders.emplace_back(note.holder);
  });
  for (const char* kind : {"classic", "node", "open", "smbd"}) {
    SCOPED_TRACE(kind);
    Child holder(kHolder, {kind, file_, path_});
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(holder.peer().receive(), 'L');
    holders.clear();
    DosHandle handle = kDosNoHandle;
    const DosOpenError opened = dos_ops().open(path_.c_str(), DosAccess::read_write,
                                               DosCreate::open_existing, kDosDenyNone, 0, &handle);
    if (std::string(kind) == "open") {
      EXPECT_EQ(opened, DosOpenError::sharing_violation);
    } else {
      ASSERT_EQ(opened, DosOpenError::none);
      EXPECT_EQ(dos_ops().lock(handle, 100, 10, 0), DosLockResult::conflict);
      dos_ops().close(handle);
    }
    std::ifstream comm("/proc/" + std::to_string(holder.pid()) + "/comm");
    std::string name;
    std::getline(comm, name);
    ASSERT_EQ(holders.size(), 1u);
    const std::string client =
        std::string(kind) == "smbd" ? ", serving the client at 127.0.0.1" : "";
    EXPECT_EQ(holders[0], "pid " + std::to_string(holder.pid()) + " (" + name + ")" + client);
    holder.peer().send('Q');
    EXPECT_EQ(holder.join(), 0);
  }
  dos_set_note_hook(previous);
}

// Not root, the holder of another user is not found, and the note says that root would name
// it.  Played by a child of the test that gives up root and asks as nobody.
TEST_F(LockHolder, AHolderOnlyRootCanNameSaysSo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to ask as another user";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  Child holder(kHolder, {"node", file_, path_});
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(holder.peer().receive(), 'L');
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  std::fflush(nullptr);
  const pid_t asker = fork();
  if (asker == 0) {
    close(pipe_ends[0]);
    constexpr uid_t kNobody = 65534;
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(2);
    }
    static int out = pipe_ends[1];
    dos_set_note_hook([](const DosNote& note) {
      if (note.kind != DosNoteKind::waited) return;
      const ssize_t written = write(out, note.holder, std::strlen(note.holder));
      (void)written;
    });
    DosHandle handle = kDosNoHandle;
    if (dos_ops().open(path_.c_str(), DosAccess::read, DosCreate::open_existing, kDosDenyNone, 0,
                       &handle) != DosOpenError::none) {
      _exit(3);
    }
    _exit(dos_ops().lock(handle, 100, 10, 0) == DosLockResult::conflict ? 0 : 4);
  }
  close(pipe_ends[1]);
  std::string said;
  char buffer[256];
  for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    said.append(buffer, static_cast<std::size_t>(got));
  close(pipe_ends[0]);
  int status = -1;
  ASSERT_EQ(waitpid(asker, &status, 0), asker);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said,
            "an open file description of another user's process: run as root to name it (a Samba "
            "client's lock is held by smbd, which runs as root)");
  holder.peer().send('Q');
  EXPECT_EQ(holder.join(), 0);
}

}  // namespace
