// The Linux host below its table: its own system calls replaced (dos/linux/host_calls.h), or one
// of the primitives beneath the frame (dos/host.h), so that the host can be made to refuse a
// lock, a look at the marks, the gate or a truncate for a reason of its own, and the gap between
// two steps of an open can be held open for as long as a test needs, where a race would have to
// be won by luck.  Real files and real locks otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/host.h"
#include "dos/linux/dosemu2_share.h"
#include "dos/linux/host_calls.h"
#include "tests/support/shared_file.h"
#include "tests/test_support.h"

namespace {

// The calls the test puts in place of the host's, for the life of the object.
class ScopedCalls {
 public:
  explicit ScopedCalls(const DosLinuxCalls& calls) : calls_(calls) {
    previous_ = dos_linux_install_calls(&calls_);
  }
  ~ScopedCalls() { dos_linux_install_calls(previous_); }
  ScopedCalls(const ScopedCalls&) = delete;
  ScopedCalls& operator=(const ScopedCalls&) = delete;

 private:
  DosLinuxCalls calls_;
  const DosLinuxCalls* previous_;
};

// The primitives the test puts in place of the host's, for the life of the object.
class ScopedHost {
 public:
  explicit ScopedHost(const DosHost& host) : host_(host) { previous_ = dos_install_host(&host_); }
  ~ScopedHost() { dos_install_host(previous_); }
  ScopedHost(const ScopedHost&) = delete;
  ScopedHost& operator=(const ScopedHost&) = delete;

 private:
  DosHost host_;
  const DosHost* previous_;
};

struct Seen {
  DosNoteKind kind;
  DosNoteRequest request;
  DosOpenError error;
  std::string host_reason;
};
std::vector<Seen>* notes = nullptr;
void record(const DosNote& note) {
  notes->push_back({note.kind, note.request, note.error, note.host_reason});
}

class LinuxHost : public SharedFileTest {
 protected:
  void SetUp() override {
    SharedFileTest::SetUp();
    notes = &notes_;
    previous_hook_ = dos_set_note_hook(record);
  }
  void TearDown() override {
    dos_set_note_hook(previous_hook_);
    notes = nullptr;
    for (const DosHandle handle : handles_) dos_ops().close(handle);
  }

  // An open through the host's table, kept until the end of the test unless closed.
  DosOpenError open(DosAccess access, std::uint16_t share, std::uint32_t window_ms,
                    DosHandle* handle = nullptr, DosCreate create = DosCreate::open_existing) {
    DosHandle opened = kDosNoHandle;
    const DosOpenError error =
        dos_ops().open(path_.c_str(), access, create, share, window_ms, &opened);
    if (error == DosOpenError::none) handles_.push_back(opened);
    if (handle != nullptr) *handle = opened;
    return error;
  }

  std::vector<Seen> notes_;
  DosNoteHook previous_hook_ = nullptr;
  std::vector<DosHandle> handles_;
};

// A lock the host refuses for a reason of its own (no lock manager on the mount, a full lock
// table, a request it does not support) cannot clear by waiting: it is reported at the first
// request, whatever the window, as `invalid` with the host's words, and an open whose sharing
// mark is refused so fails at its first look.  Another node's lock, by contrast, is looked at
// again until the window passes.
int lock_requests = 0;
int refuse_with = 0;
int refused_data_lock(int fd, int command, struct flock* request) {
  const bool data = request->l_start < (off_t{1} << 32);
  if (command == F_OFD_SETLK && request->l_type != F_UNLCK && data == (refuse_with > 0)) {
    ++lock_requests;
    errno = refuse_with > 0 ? refuse_with : -refuse_with;
    return -1;
  }
  return dos_linux_real_calls().fcntl_lock(fd, command, request);
}

TEST_F(LinuxHost, ALockTheHostRefusesIsReportedAtTheFirstRequest) {
  DosHandle handle = kDosNoHandle;
  ASSERT_EQ(open(DosAccess::read_write, kDosDenyNone, 0, &handle), DosOpenError::none);
  DosLinuxCalls calls = dos_linux_real_calls();
  calls.fcntl_lock = refused_data_lock;
  const ScopedCalls replaced(calls);
  const struct {
    int error;
    const char* words;
  } refusals[] = {
      {ENOLCK, "No locks available"},
      {EINVAL, "Invalid argument"},
      {EOPNOTSUPP, "Operation not supported"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.words);
    refuse_with = refusal.error;
    for (const bool run : {false, true}) {
      SCOPED_TRACE(run ? "lock_blocks" : "lock");
      lock_requests = 0;
      notes_.clear();
      const DosLockResult result =
          run ? host_.lock_blocks(handle, 0, 4096, 1024, 1000) : host_.lock(handle, 0, 10, 1000);
      EXPECT_EQ(result, DosLockResult::invalid);
      EXPECT_EQ(lock_requests, 1);
      ASSERT_EQ(notes_.size(), 1u);
      EXPECT_EQ(notes_[0].kind, DosNoteKind::failed);
      EXPECT_EQ(notes_[0].request, DosNoteRequest::lock);
      EXPECT_EQ(notes_[0].host_reason, refusal.words);
    }
    // The same refusal of a sharing mark: the open fails at its first look.
    refuse_with = -refusal.error;
    lock_requests = 0;
    notes_.clear();
    EXPECT_EQ(open(DosAccess::read, kDosDenyWrite, 1000), DosOpenError::other);
    EXPECT_EQ(lock_requests, 1);
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0].kind, DosNoteKind::failed);
    EXPECT_EQ(notes_[0].request, DosNoteRequest::open);
    EXPECT_EQ(notes_[0].host_reason, refusal.words);
  }
  // A conflict is worth waiting for: looked at again within a window of 20 ms.
  refuse_with = EAGAIN;
  lock_requests = 0;
  EXPECT_EQ(host_.lock(handle, 0, 10, 20), DosLockResult::conflict);
  EXPECT_GT(lock_requests, 1);
}

// An open that another open refuses lets go of its marks before it opens the gate: an open made
// the moment the gate opens, with one look, must not meet them.  The test holds that moment open
// by making the second open from inside the first one's release of the gate.
int gate_releases_seen = 0;
DosOpenError opened_at_release = DosOpenError::other;
const std::string* release_path = nullptr;
int open_at_gate_release(int fd, int operation) {
  if (operation == LOCK_UN && release_path != nullptr) {
    const std::string path = *release_path;
    release_path = nullptr;
    ++gate_releases_seen;
    DosHandle handle = kDosNoHandle;
    opened_at_release = dos_host_services().open(
        path.c_str(), DosAccess::read, DosCreate::open_existing, kDosDenyNone, 0, &handle);
    if (opened_at_release == DosOpenError::none) dos_host_services().close(handle);
  }
  return dos_linux_real_calls().flock(fd, operation);
}

TEST_F(LinuxHost, ARefusedOpenLetsGoOfItsMarksBeforeItOpensTheGate) {
  ASSERT_EQ(open(DosAccess::read, kDosDenyNone, 0), DosOpenError::none);
  DosLinuxCalls calls = dos_linux_real_calls();
  calls.flock = open_at_gate_release;
  const ScopedCalls replaced(calls);
  gate_releases_seen = 0;
  release_path = &path_;
  // Reads, writes and denies reading: refused by the reader, and the reader at the release,
  // which only a deny-read mark left behind would refuse, must open.
  EXPECT_EQ(open(DosAccess::read_write, kDosDenyRead, 0), DosOpenError::sharing_violation);
  release_path = nullptr;
  EXPECT_EQ(gate_releases_seen, 1);
  EXPECT_EQ(opened_at_release, DosOpenError::none);
}

// An open's claim in dosemu2's lock directories is made once the gate is let go: dosemu2 takes
// a blocking flock() of the data file around each of its nodes' record-lock requests, so every
// microsecond of our claim under the gate would stall their I/O on the file.  Seen from the
// release of the gate: the claim is not there yet, and is once the open is granted.
const std::string* claim_dir = nullptr;
int claim_seen_at_release = -1;
int claim_at_gate_release(int fd, int operation) {
  if (operation == LOCK_UN && claim_dir != nullptr && claim_seen_at_release < 0) {
    struct stat info;
    claim_seen_at_release = stat((*claim_dir + "/.tarnwick").c_str(), &info) == 0 ? 1 : 0;
  }
  return dos_linux_real_calls().flock(fd, operation);
}

TEST_F(LinuxHost, TheGateIsLetGoBeforeTheClaimForDosemu2) {
  const TempDir base;
  const ScopedEnv setting("TARNWICK_DOSEMU2_SHARE", base.path().c_str());
  const std::string bare = base / ("dosemu2_sh/" + dosemu2_lock_name(file_));
  DosLinuxCalls calls = dos_linux_real_calls();
  calls.flock = claim_at_gate_release;
  const ScopedCalls replaced(calls);
  claim_dir = &bare;
  claim_seen_at_release = -1;
  EXPECT_EQ(open(DosAccess::read, kDosDenyWrite, 0), DosOpenError::none);
  claim_dir = nullptr;
  EXPECT_EQ(claim_seen_at_release, 0) << bare;
  struct stat info;
  EXPECT_EQ(stat((bare + "/.tarnwick").c_str(), &info), 0) << bare;
}

// Another program's flock() of the file holds the gate for as long as it likes.  An open that
// meets no other open decides without the gate at once; one that meets another waits for the
// gate only briefly, within its window, and with a window of 0 a few milliseconds at most.
int gate_tries = 0;
int counting_flock(int fd, int operation) {
  if ((operation & LOCK_EX) != 0) ++gate_tries;
  return dos_linux_real_calls().flock(fd, operation);
}

TEST_F(LinuxHost, AnotherProgramsFlockCostsAnOpenNoWaitAndNoWindowIsOverrun) {
  ASSERT_EQ(open(DosAccess::read, kDosDenyWrite, 0), DosOpenError::none);
  const int program = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(program, 0);
  ASSERT_EQ(flock(program, LOCK_EX | LOCK_NB), 0);
  DosLinuxCalls calls = dos_linux_real_calls();
  calls.flock = counting_flock;
  const ScopedCalls replaced(calls);

  gate_tries = 0;
  const auto clean_start = std::chrono::steady_clock::now();
  EXPECT_EQ(open(DosAccess::read, kDosDenyNone, 1000), DosOpenError::none);
  EXPECT_EQ(gate_tries, 1) << "an open that meets no other open waited for the gate";
  std::printf(
      "figure: an open that meets no other open, the gate held by another program: "
      "granted after %.3f ms\n",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - clean_start)
          .count());

  for (const std::uint32_t window_ms : {0u, 20u, 50u}) {
    SCOPED_TRACE(testing::Message() << "window " << window_ms << " ms");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(open(DosAccess::read_write, kDosDenyNone, window_ms),
              DosOpenError::sharing_violation);
    const double spent_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("figure: window %u ms, the gate held by another program: refused after %.1f ms\n",
                window_ms, spent_ms);
    // Only a stall is caught here: a loaded machine can add tens of milliseconds to any wait.
    // Where each look falls against the window's end is checked exactly through the scripted
    // clock (FrameWindow).
    EXPECT_LT(spent_ms, window_ms + 1000.0);
  }
  ::close(program);
}

// What the host's errors mean to DOS: the reason an open fails, and whether waiting can clear it.
TEST(LinuxHostWords, EachErrnoIsTheDosErrorItMeans) {
  const struct {
    int error;
    DosOpenError dos;
  } rows[] = {
      {ENOENT, DosOpenError::not_found},
      {ENOTDIR, DosOpenError::not_found},
      {EACCES, DosOpenError::access_denied},
      {EPERM, DosOpenError::access_denied},
      {EROFS, DosOpenError::access_denied},
      {EISDIR, DosOpenError::is_directory},
      {ENAMETOOLONG, DosOpenError::name_too_long},
      {ELOOP, DosOpenError::link_loop},
      {ETXTBSY, DosOpenError::sharing_violation},
      {EEXIST, DosOpenError::exists},
      {EMFILE, DosOpenError::too_many_open_files},
      {ENFILE, DosOpenError::too_many_open_files},
      {EIO, DosOpenError::other},
      {ENOSPC, DosOpenError::other},
      {0, DosOpenError::other},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    EXPECT_EQ(dos_linux_open_error(row.error), row.dos);
  }
}

// An open that empties the file ("w") is granted first and empties it after: when the host then
// refuses the truncate, the open fails with the host's reason, the file is as it was, and
// nothing of the open stays behind (no descriptor, no mark: a deny-all open gets the file).
int truncate_refusal = 0;
bool refused_truncate(DosHostFile, DosHostError* error) {
  *error = static_cast<DosHostError>(truncate_refusal);
  return false;
}

TEST_F(LinuxHost, ATruncateTheHostRefusesAfterTheGrantFailsTheOpenAndLeavesTheFile) {
  const struct {
    int error;
    DosOpenError dos;
    const char* words;
  } refusals[] = {{EROFS, DosOpenError::access_denied, "Read-only file system"},
                  {EIO, DosOpenError::other, "Input/output error"}};
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.words);
    DosHost host = dos_host_own();
    host.truncate = refused_truncate;
    truncate_refusal = refusal.error;
    notes_.clear();
    {
      const ScopedHost replaced(host);
      const KeptTrace trace;
      EXPECT_EQ(
          open(DosAccess::read_write, kDosDenyWrite, 0, nullptr, DosCreate::create_or_truncate),
          refusal.dos);
      EXPECT_TRUE(trace.says(std::string("open ") + path_ + ": " +
                             dos_open_error_text(refusal.dos) + " (" + refusal.words + ")"))
          << trace.all();
    }
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0].kind, DosNoteKind::failed);
    EXPECT_EQ(notes_[0].request, DosNoteRequest::open);
    EXPECT_EQ(notes_[0].error, refusal.dos);
    EXPECT_EQ(notes_[0].host_reason, refusal.words);
    EXPECT_EQ(read_file(file_), pattern_bytes(1024, 1));
    EXPECT_EQ(open(DosAccess::read_write, kDosDenyAll, 0), DosOpenError::none);
    for (const DosHandle handle : handles_) dos_ops().close(handle);
    handles_.clear();
  }
}

// The host's own code asks the table for the drive map and the current directory, as the frame
// does: a test that replaces either entry is seen by every path the host resolves (an open, a
// file test, a file's identity), not by the frame alone.  D: stands for nothing here and the
// process's current directory is not the file's, so each path names the file only through the
// replaced entry.
DosDriveMap replaced_map;
std::string replaced_cwd;
int map_asked = 0;
int cwd_asked = 0;
const DosDriveMap& replaced_drives() {
  ++map_asked;
  return replaced_map;
}
std::string replaced_current_dir() {
  ++cwd_asked;
  return replaced_cwd;
}

TEST_F(LinuxHost, TheHostsOwnPathsSeeADriveMapOrCurrentDirectoryATestReplaces) {
  const ScopedEnv no_drive_d("TARNWICK_DRIVE_D", nullptr);
  replaced_map = dos_host_own().drives();
  replaced_map.roots[3] = dir_.path();
  replaced_cwd = dir_.path();
  const struct {
    const char* entry;
    const char* dos_path;
    int* asked;
  } rows[] = {{"drives", "D:\\USERS.DAT", &map_asked}, {"current_dir", "USERS.DAT", &cwd_asked}};
  struct stat info;
  ASSERT_EQ(stat(file_.c_str(), &info), 0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.entry);
    DosHandle handle = kDosNoHandle;
    DosFileId id{};
    EXPECT_NE(dos_ops().open(row.dos_path, DosAccess::read, DosCreate::open_existing, kDosDenyNone,
                             0, &handle),
              DosOpenError::none);
    EXPECT_FALSE(dos_ops().file_exists(row.dos_path));
    EXPECT_FALSE(dos_ops().path_id(row.dos_path, &id));

    DosHost host = dos_host_own();
    if (row.asked == &map_asked) host.drives = replaced_drives;
    if (row.asked == &cwd_asked) host.current_dir = replaced_current_dir;
    *row.asked = 0;
    const ScopedHost replaced(host);
    ASSERT_EQ(dos_ops().open(row.dos_path, DosAccess::read, DosCreate::open_existing, kDosDenyNone,
                             0, &handle),
              DosOpenError::none);
    handles_.push_back(handle);
    EXPECT_TRUE(dos_ops().file_exists(row.dos_path));
    ASSERT_TRUE(dos_ops().path_id(row.dos_path, &id));
    EXPECT_EQ(id.device, static_cast<std::uint64_t>(info.st_dev));
    EXPECT_EQ(id.inode, static_cast<std::uint64_t>(info.st_ino));
    EXPECT_GE(*row.asked, 3);
  }
}

// A look at another open's marks that the host refuses (F_OFD_GETLK failing) cannot clear by
// waiting: the open fails at its first look with the host's reason, and lets go of the marks it
// set, so that once the host answers again a deny-all open gets the file.
int getlk_refusals = 0;
int refused_getlk(int fd, int command, struct flock* request) {
  if (command == F_OFD_GETLK) {
    ++getlk_refusals;
    errno = ENOLCK;
    return -1;
  }
  return dos_linux_real_calls().fcntl_lock(fd, command, request);
}

TEST_F(LinuxHost, ALookAtTheMarksThatTheHostRefusesFailsTheOpenAtItsFirstLook) {
  DosLinuxCalls calls = dos_linux_real_calls();
  calls.fcntl_lock = refused_getlk;
  getlk_refusals = 0;
  {
    const ScopedCalls replaced(calls);
    const KeptTrace trace;
    EXPECT_EQ(open(DosAccess::read, kDosDenyWrite, 1000), DosOpenError::other);
    EXPECT_TRUE(trace.says(": failed: No locks available, 1 look")) << trace.all();
  }
  EXPECT_EQ(getlk_refusals, 1);
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].kind, DosNoteKind::failed);
  EXPECT_EQ(notes_[0].error, DosOpenError::other);
  EXPECT_EQ(notes_[0].host_reason, "No locks available");
  EXPECT_EQ(open(DosAccess::read_write, kDosDenyAll, 0), DosOpenError::none);
}

// A file system that refuses flock() outright (a network mount that emulates it with a byte lock
// a read-only descriptor cannot take) leaves the open without its gate: it says so, and the
// marks alone still keep the sharing modes, refusing what conflicts and letting in what does not.
int refused_gate(int, int operation) {
  if ((operation & LOCK_EX) != 0) {
    errno = ENOLCK;
    return -1;
  }
  return 0;
}

TEST_F(LinuxHost, WithoutTheGateTheMarksAloneKeepTheSharingModes) {
  DosLinuxCalls calls = dos_linux_real_calls();
  calls.flock = refused_gate;
  const ScopedCalls replaced(calls);
  const KeptTrace trace;
  ASSERT_EQ(open(DosAccess::read, kDosDenyWrite, 0), DosOpenError::none);
  EXPECT_TRUE(
      trace.says("no sharing gate here (No locks available); testing the marks without it"));
  EXPECT_EQ(open(DosAccess::read, kDosDenyNone, 0), DosOpenError::none);
  EXPECT_EQ(open(DosAccess::read_write, kDosDenyNone, 20), DosOpenError::sharing_violation);
  EXPECT_EQ(open(DosAccess::read, kDosDenyRead, 0), DosOpenError::sharing_violation);
}

// Which mounts keep their locks on this machine, from what statfs() and /proc/self/mountinfo
// say of them.
TEST(LinuxLocalLocks, FuseAndLockLessNetworkMountsAreTold) {
  constexpr unsigned long kFuse = 0x65735546;
  constexpr unsigned long kNfs = 0x6969;
  constexpr unsigned long kCifs = 0xFF534D42;
  constexpr unsigned long kSmb2 = 0xFE534D42;
  constexpr unsigned long kExt4 = 0xEF53;
  const struct {
    unsigned long type;
    const char* line;
    const char* said;  // the start of the reason; "" for none
  } cases[] = {
      {kFuse,
       "61 30 0:52 / /mnt/bbs rw,nosuid,nodev,relatime shared:33 - fuse.sshfs host:/srv "
       "rw,user_id=1000,group_id=1000\n",
       "a FUSE file system (fuse.sshfs) keeps every lock in this machine's kernel"},
      {kFuse, "62 30 0:53 / /mnt/smb rw - fuse.smbnetfs smbnetfs rw,user_id=1000\n",
       "a FUSE file system (fuse.smbnetfs)"},
      {kFuse, "63 30 0:54 / /run/user/1000/gvfs rw,nosuid - fuse.gvfsd-fuse gvfsd-fuse rw\n",
       "a FUSE file system (fuse.gvfsd-fuse)"},
      {kFuse, "", "a FUSE file system (fuse)"},
      {kFuse, "64 30 8:17 / /media/disk rw - fuseblk /dev/sdb1 rw,user_id=0\n", ""},
      {kNfs, "70 30 0:60 / /mnt/nfs rw - nfs srv:/bbs rw,vers=3,nolock,proto=tcp\n",
       "an NFS mount with nolock keeps its byte-range locks on this machine"},
      {kNfs, "71 30 0:61 / /mnt/nfs rw - nfs srv:/bbs rw,vers=3,local_lock=posix\n",
       "an NFS mount with local_lock=posix"},
      {kNfs, "72 30 0:62 / /mnt/nfs rw - nfs4 srv:/bbs rw,vers=4.2,local_lock=none\n", ""},
      {kNfs, "73 30 0:63 / /mnt/nolock rw - nfs srv:/nolock rw,vers=3\n", ""},
      {kCifs, "80 30 0:70 / /mnt/cifs rw - cifs //srv/bbs rw,vers=3.1.1,nobrl,uid=0\n",
       "an SMB mount with nobrl sends no byte-range lock to the server"},
      {kSmb2, "81 30 0:71 / /mnt/smb3 rw - smb3 //srv/bbs rw,nobrl\n", "an SMB mount with nobrl"},
      {kSmb2, "82 30 0:72 / /mnt/smb3 rw - smb3 //srv/bbs rw,nobrlx,cache=strict\n", ""},
      {kExt4, "90 30 8:1 / / rw,nolock - ext4 /dev/sda1 rw,nobrl\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string said = dos_linux_local_locks(c.type, c.line);
    if (*c.said == '\0') {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
    }
  }
}

// The host asks about the file system a file lies on: the temp dir's keeps no lock to itself
// (the suite is not run from a FUSE mount), and one that statfs() calls FUSE does, unless the
// sysop's switch says every node runs here.
std::vector<std::string> setting_warnings;

TEST(LinuxLocalLocks, TheHostAsksTheFileSystemOfTheOpenFile) {
  TempDir dir;
  write_file(dir / "F.DAT", {1});
  const int fd = ::open((dir / "F.DAT").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ScopedEnv unset("TARNWICK_LOCAL_LOCKS_OK", nullptr);
  EXPECT_EQ(dos_host_own().local_locks(fd), "");
  DosLinuxCalls calls = dos_linux_real_calls();
  calls.fstatfs = [](int file, struct statfs* info) {
    const int result = fstatfs(file, info);
    info->f_type = 0x65735546;
    return result;
  };
  const ScopedCalls fuse(calls);
  const DosNoteHook previous = dos_set_note_hook([](const DosNote& note) {
    if (note.request == DosNoteRequest::setting) setting_warnings.emplace_back(note.setting);
  });
  const struct {
    const char* setting;
    bool said;
  } cases[] = {{nullptr, true}, {"0", true},   {"no", true},   {"1", false},
               {"YES", false},  {"on", false}, {"bogus", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting != nullptr ? c.setting : "unset");
    ScopedEnv ok("TARNWICK_LOCAL_LOCKS_OK", c.setting);
    const std::string said = dos_host_own().local_locks(fd);
    EXPECT_EQ(said.rfind("a FUSE file system (", 0) == 0, c.said) << said;
  }
  dos_set_note_hook(previous);
  EXPECT_EQ(setting_warnings, std::vector<std::string>{"TARNWICK_LOCAL_LOCKS_OK"});
  ::close(fd);
}

}  // namespace
