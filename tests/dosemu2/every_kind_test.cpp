// One BBS, every kind of node at once: on the sample tree, served by a private smbd, our node
// (a child process using the library), another program (a plain process with a classic lock),
// a DOS node under dosemu2, a remote node through smbd and a Windows node under Wine each hold
// a file of the tree in a sharing mode with a region locked.  One look at the whole tree lists
// each with its pid, kind, mode and range, and nothing else; so does the built tarnwick-status.
// Every node's next request, and our opens of the files, are answered as before the looks, and
// the host's locks on the files are the same.
//
// The Windows node needs the Windows build and Wine; without them that kind is left out with
// the reason, unless TARNWICK_REQUIRE_CROSS=1, which makes it a failure.  Without smbd and
// impacket the test is skipped, unless TARNWICK_REQUIRE_SMB=1.  TARNWICK_STATUS_SAMPLE=<file>
// writes the command's text output there.
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dos/holders.h"
#include "tests/child_node.h"
#include "tests/cross/driver.h"
#include "tests/dosemu2/fixture.h"
#include "tests/smb/samba.h"
#include "tests/support/host_locks.h"
#include "tests/support/proc_locks.h"

namespace {

// The record beyond every held region that each node asks for next, before and after a look.
constexpr std::uint32_t kNextOffset = 1024;

// Answers each 'N' with the next request's result ('g' granted, 'c' refused; let go at once) and
// ends at 'Q'.
int answer_next_requests(Peer& parent, const std::function<bool()>& next) {
  parent.send('L');
  for (;;) {
    const char asked = parent.receive(120000);
    if (asked == 'Q') return 0;
    if (asked != 'N') return 3;
    parent.send(next() ? 'g' : 'c');
  }
}

// Our node, named as the command is: args a DOS path, an access, a sharing mode, and the
// offset and length of the region it locks.
const ChildRole kOurNode{
    "EveryKind.our_node", [](Peer& parent, const ChildArgs& args) {
      prctl(PR_SET_NAME, "tarnwick");
      const DosServices& dos = dos_host_services();
      DosHandle handle = kDosNoHandle;
      if (dos.open(args.at(0).c_str(), static_cast<DosAccess>(child_number(args.at(1))),
                   DosCreate::open_existing, static_cast<std::uint16_t>(child_number(args.at(2))),
                   0, &handle) != DosOpenError::none) {
        return 1;
      }
      if (dos.lock(handle, static_cast<std::uint32_t>(child_number(args.at(3))),
                   static_cast<std::uint32_t>(child_number(args.at(4))),
                   0) != DosLockResult::granted) {
        return 2;
      }
      return answer_next_requests(parent, [&] {
        if (dos.lock(handle, kNextOffset, 1, 0) != DosLockResult::granted) return false;
        return dos.unlock(handle, kNextOffset, 1) == DosLockResult::granted;
      });
    }};

bool classic_lock(int fd, short type, std::uint64_t start, std::uint64_t length) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = static_cast<off_t>(start);
  request.l_len = static_cast<off_t>(length);
  return fcntl(fd, F_SETLK, &request) == 0;
}

// Another program, a backup tool: a host path open for reading and writing, and a classic
// write lock of args' offset and length.
const ChildRole kOtherProgram{
    "EveryKind.other_program", [](Peer& parent, const ChildArgs& args) {
      prctl(PR_SET_NAME, "backup");
      const int fd = open(args.at(0).c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) return 1;
      if (!classic_lock(fd, F_WRLCK, static_cast<std::uint64_t>(child_number(args.at(1))),
                        static_cast<std::uint64_t>(child_number(args.at(2))))) {
        return 2;
      }
      return answer_next_requests(parent, [&] {
        return classic_lock(fd, F_WRLCK, kNextOffset, 1) &&
               classic_lock(fd, F_UNLCK, kNextOffset, 1);
      });
    }};

// The sharing marks: one byte each from 2^62 on, set by a remote node as a Linux node sets
// them, all shared.
constexpr std::uint64_t kMarkBase = std::uint64_t{1} << 62;

// The processes of a Samba server that serve a client.
std::vector<long> smb_client_processes(long server) {
  std::vector<long> found;
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return found;
  while (const dirent* process = readdir(processes)) {
    const long pid = std::strtol(process->d_name, nullptr, 10);
    if (pid > 0 && host_locks::parent_of(pid) == server && host_locks::comm_of(pid) == "smbd") {
      found.push_back(pid);
    }
  }
  closedir(processes);
  return found;
}

// The emulator of a DOS node: the dosemu2.bin in the node's process group.
long emulator_of(pid_t node) {
  long found = 0;
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return found;
  while (const dirent* process = readdir(processes)) {
    const long pid = std::strtol(process->d_name, nullptr, 10);
    if (pid > 0 && getpgid(static_cast<pid_t>(pid)) == node &&
        host_locks::comm_of(pid) == "dosemu2.bin") {
      found = pid;
    }
  }
  closedir(processes);
  return found;
}

// What a look must list for one holder.
struct Expected {
  std::string host_path;
  std::string dos_path;
  long long pid = 0;
  std::string program;
  DosHolderKind kind = DosHolderKind::unknown;
  std::string client;
  DosModeSource mode_from = DosModeSource::none;
  DosAccess access = DosAccess::read;
  bool share_known = false;
  std::uint16_t share = 0;
  std::vector<DosHeldRange> ranges;
  std::string detail;  // words its detail holds; empty: it has none
};

const char* kind_name(DosHolderKind kind) {
  switch (kind) {
    case DosHolderKind::our_node:
      return "our_node";
    case DosHolderKind::windows_node:
      return "windows_node";
    case DosHolderKind::wine_server:
      return "wine_server";
    case DosHolderKind::smb_client:
      return "smb_client";
    case DosHolderKind::dos_node:
      return "dos_node";
    case DosHolderKind::other_program:
      return "other_program";
    case DosHolderKind::unknown:
      break;
  }
  return "unknown";
}

// How the command's text names each kind, as far as the line goes.
const char* kind_words(DosHolderKind kind) {
  switch (kind) {
    case DosHolderKind::our_node:
      return "a Tarnwick node";
    case DosHolderKind::windows_node:
      return "a Windows node under Wine";
    case DosHolderKind::smb_client:
      return "an SMB client at 127.0.0.1 through smbd";
    case DosHolderKind::dos_node:
      return "a DOS node under dosemu2";
    case DosHolderKind::other_program:
      return "another program";
    default:
      break;
  }
  return "?";
}

class EveryKind : public DosNodes {
 protected:
  void SetUp() override {
    DosNodes::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    smb_tools_ = samba::find_tools(TARNWICK_SMB_DRIVER);
    if (!smb_tools_.missing.empty()) {
      const char* require = std::getenv("TARNWICK_REQUIRE_SMB");
      if (require != nullptr && std::strcmp(require, "1") == 0) {
        FAIL() << "TARNWICK_REQUIRE_SMB=1, and no remote node can be started: "
               << smb_tools_.missing;
      }
      GTEST_SKIP() << "no Samba server for a remote node: " << smb_tools_.missing;
    }
    windows_missing_ = windows_nodes_missing();
    if (!windows_missing_.empty()) {
      const char* require = std::getenv("TARNWICK_REQUIRE_CROSS");
      if (require != nullptr && std::strcmp(require, "1") == 0) {
        FAIL() << "TARNWICK_REQUIRE_CROSS=1, and no Windows node can be started: "
               << windows_missing_;
      }
    }
    server_ = std::make_unique<samba::Server>(smb_tools_, dir_ / "smb");
    ASSERT_TRUE(server_->running()) << server_->error();
    // The BBS is the share, and the share is drive C: for our nodes and the look.
    bbs_ = host_locks::real_path(server_->share_dir());
    const RunResult made =
        run_program(built_program(TARNWICK_SAMPLE_TOOL), {bbs_}, dir_.path(), {});
    ASSERT_EQ(made.status, 0) << made.err;
    drive_c_.reset();
    drive_c_ = std::make_unique<ScopedEnv>("TARNWICK_DRIVE_C", bbs_.c_str());
  }

  std::string file(const std::string& below) const { return bbs_ + "/TRIBBS/" + below; }
  static std::string dos(const std::string& below) {
    std::string path = "C:\\TRIBBS\\" + below;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
  }

  samba::Tools smb_tools_;
  std::string windows_missing_;
  std::unique_ptr<samba::Server> server_;
  std::string bbs_;
};

TEST_F(EveryKind, OneLookListsANodeOfEveryKindAndNothingElse) {
  const bool windows_kind = windows_missing_.empty();
  if (!windows_kind) std::printf("note: no Windows node: %s\n", windows_missing_.c_str());
  std::vector<Expected> expected;
  const auto expect = [&](const std::string& below, long long pid, const std::string& program,
                          DosHolderKind kind, DosModeSource from, DosAccess access,
                          bool share_known, std::uint16_t share, DosHeldRange range) {
    expected.push_back({file(below), dos(below), pid, program, kind,
                        kind == DosHolderKind::smb_client ? "127.0.0.1" : "", from, access,
                        share_known, share, std::vector<DosHeldRange>{range}, ""});
    return &expected.back();
  };

  // A DOS node, its BBS on D: (C: is its own, for its results and signals).
  const std::string dos_file = "NODE2/NODE.DAT";
  dosemu2::NodeOptions options;
  options.config = "$_hdimage = \"" + drive_ + " " + bbs_ + " +1\"\n";
  std::string script =
      "open 0 0x12 D:\\TRIBBS\\NODE2\\NODE.DAT\r\nlock 0 0 256\r\n"
      "signal C:\\HELD\r\n";
  constexpr int kAskings = 3;  // before the look, after it, after the command's
  for (int k = 0; k < kAskings; ++k) {
    const std::string n = std::to_string(k);
    script += "wait C:\\GO" + n + "\r\nlock 0 " + std::to_string(kNextOffset) + " 1\r\nunlock 0 " +
              std::to_string(kNextOffset) + " 1\r\nsignal C:\\ASKED" + n + "\r\n";
  }
  script += "wait C:\\END\r\nunlock 0 0 256\r\nclose 0\r\nexit\r\n";
  dosemu2::Node dos_node(tools_, drive_, dir_.path(), "HOLDER", script, options);
  ASSERT_TRUE(dos_node.started());

  ASSERT_TRUE(signalled(dos_node, "HELD"));
  const long emulator = emulator_of(dos_node.pid());
  ASSERT_NE(emulator, 0) << "no emulator in the DOS node's process group";
  expect(dos_file, emulator, "dosemu2.bin", DosHolderKind::dos_node, DosModeSource::dosemu2_claims,
         DosAccess::read_write, true, kDosDenyAll, {0, 256, true});

  // Our node, which claims its open in dosemu2's lock directories too, now that the DOS node
  // has made them: its marks tell its mode all the same.
  const std::string our_file = "NODE1/NODE.DAT";
  Child ours(kOurNode, {dos(our_file), child_arg(static_cast<int>(DosAccess::read_write)),
                        child_arg(kDosDenyWrite), "0", "256"});
  ASSERT_TRUE(ours.started());
  ASSERT_EQ(ours.peer().receive(30000), 'L');
  expect(our_file, ours.pid(), "tarnwick", DosHolderKind::our_node, DosModeSource::marks,
         DosAccess::read_write, true, kDosDenyWrite, {0, 256, true});

  // Another program.
  const std::string other_file = "MWORK/MCONF.DAT";
  Child other(kOtherProgram, {file(other_file), "256", "256"});
  ASSERT_TRUE(other.started());
  ASSERT_EQ(other.peer().receive(30000), 'L');
  expect(other_file, other.pid(), "backup", DosHolderKind::other_program, DosModeSource::open_flags,
         DosAccess::read_write, false, 0, {256, 256, true});

  // A remote node through smbd, deny write, its marks as a Linux node sets them.
  const std::string remote_file = "MWORK/USERS.DAT";
  samba::RemoteNode remote(smb_tools_, *server_);
  ASSERT_TRUE(remote.ready()) << remote.greeting();
  const int remote_handle = remote.open("TRIBBS\\MWORK\\USERS.DAT", "rw", "deny-write");
  ASSERT_GT(remote_handle, 0);
  const auto remote_lock = [&](std::uint64_t offset, std::uint64_t length, const char* kind) {
    std::ostringstream command;
    command << "lock " << remote_handle << " " << offset << " " << length << " " << kind << " now";
    return remote.call(command.str());
  };
  const auto remote_unlock = [&](std::uint64_t offset, std::uint64_t length) {
    std::ostringstream command;
    command << "unlock " << remote_handle << " " << offset << " " << length;
    return remote.call(command.str());
  };
  for (unsigned mark : {kDosMarkReads, kDosMarkWrites, kDosMarkDeniesWrite}) {
    ASSERT_EQ(remote_lock(kMarkBase + mark, 1, "shared"), "ok");
  }
  ASSERT_EQ(remote_lock(256, 128, "exclusive"), "ok");
  const std::vector<long> servers = smb_client_processes(server_->pid());
  ASSERT_EQ(servers.size(), 1u) << "not one process of our server serving the remote node";
  expect(remote_file, servers[0], "smbd", DosHolderKind::smb_client, DosModeSource::marks,
         DosAccess::read_write, true, kDosDenyWrite, {256, 128, true});

  // A Windows node under Wine, in a prefix of this test's own, so that its server serves it
  // alone.
  const std::string windows_file = "NODE1/NWORK/DOORS.TMP";
  std::unique_ptr<CrossNode> windows;
  int windows_handle = -1;
  if (windows_kind) {
    windows = std::make_unique<CrossNode>(Host::windows_host, wine_prefix() + "-every-kind");
    ASSERT_TRUE(windows->ready()) << "the Windows node did not start";
    // Its drive C: is Wine's; the tree is reached by its Z: path.
    ASSERT_EQ(windows->call("set TARNWICK_DRIVE_C -"), "ok");
    windows_handle = windows->open(file(windows_file), "rw", kDosDenyRead, 0);
    ASSERT_GE(windows_handle, 0);
    ASSERT_EQ(windows->call("lock " + std::to_string(windows_handle) + " 0 64 0"), "0 1");
    const std::string tests = windows_tests();
    Expected* held = expect(windows_file, windows->pid(), tests.substr(tests.rfind('/') + 1),
                            DosHolderKind::windows_node, DosModeSource::marks,
                            DosAccess::read_write, true, kDosDenyRead, {0, 64, true});
    held->detail = "held by wineserver";
  }

  std::sort(expected.begin(), expected.end(), [](const Expected& a, const Expected& b) {
    return a.host_path < b.host_path || (a.host_path == b.host_path && a.pid < b.pid);
  });

  // What every node is answered: its own next request, and our open of each held file (read
  // and write, deny none) as a sysop's node would try it; and the host's locks on the files.
  int asking = 0;
  const auto ask = [&] {
    std::vector<std::string> answers;
    for (Child* child : {&ours, &other}) {
      child->peer().send('N');
      answers.push_back(std::string(1, child->peer().receive(30000)));
    }
    const std::string next_remote = remote_lock(kNextOffset, 1, "exclusive");
    answers.push_back(next_remote);
    if (next_remote == "ok") remote_unlock(kNextOffset, 1);
    if (windows) {
      const std::string next_windows = windows->call("lock " + std::to_string(windows_handle) +
                                                     " " + std::to_string(kNextOffset) + " 1 0");
      answers.push_back(next_windows);
      if (next_windows == "0 1") {
        windows->call("unlock " + std::to_string(windows_handle) + " " +
                      std::to_string(kNextOffset) + " 1");
      }
    }
    const std::string n = std::to_string(asking++);
    signal("GO" + n);
    EXPECT_TRUE(signalled(dos_node, "ASKED" + n));
    for (const Expected& held : expected) {
      DosOpenError why = DosOpenError::other;
      const DosHandle handle = local_open(held.dos_path, DosAccess::read_write, kDosDenyNone, &why);
      answers.push_back(held.dos_path + ": " + dos_open_error_text(why));
      if (handle != kDosNoHandle) host_.close(handle);
      for (const std::string& lock : host_locks::lines_on(held.host_path)) {
        answers.push_back(held.dos_path + " " + lock);
      }
    }
    return answers;
  };
  const std::vector<std::string> before = ask();

  // The look at drive C:, the whole tree.
  DosHolderLook look;
  dos_ops().look_holders({}, &look);

  EXPECT_EQ(ask(), before);
  ASSERT_TRUE(look.looked) << look.failure;
  SCOPED_TRACE(host_locks::describe(look));
  ASSERT_EQ(look.holders.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const Expected& want = expected[k];
    const DosHolder& got = look.holders[k];
    SCOPED_TRACE(std::string(kind_name(want.kind)) + " on " + want.dos_path);
    EXPECT_EQ(got.host_path, want.host_path);
    EXPECT_EQ(got.dos_path, want.dos_path);
    EXPECT_EQ(got.pid, want.pid);
    EXPECT_EQ(got.program, want.program);
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.client, want.client);
    EXPECT_EQ(got.mode_from, want.mode_from);
    EXPECT_TRUE(got.access_known);
    EXPECT_EQ(got.access, want.access);
    EXPECT_EQ(got.share_known, want.share_known);
    if (want.share_known) {
      EXPECT_EQ(got.share, want.share) << dos_share_text(got.share);
    }
    EXPECT_EQ(got.ranges, want.ranges);
    if (want.detail.empty()) {
      EXPECT_EQ(got.detail, "");
    } else {
      EXPECT_NE(got.detail.find(want.detail), std::string::npos) << got.detail;
    }
  }
  std::vector<std::string> unseen;
  const std::vector<Dosemu2Held> claims = dosemu2_held(flocks_in_force(), &unseen);
  EXPECT_NE(std::find_if(claims.begin(), claims.end(),
                         [&](const Dosemu2Held& held) { return held.pid == ours.pid(); }),
            claims.end())
      << "our node claims nothing in dosemu2's lock directories";
  // What it cannot tell is what smbd and Wine keep to themselves, and nothing more: as root it
  // looked into every process, and every lock base is this test's.
  EXPECT_TRUE(host_locks::says(look, "smbstatus"));
  if (windows) {
    EXPECT_TRUE(host_locks::says(look, "share flags"));
  }
  EXPECT_EQ(look.unseen.size(), windows ? 2u : 1u);

  // The built command on the same tree, in words and as JSON: each holder by its pid and kind,
  // no other.
  const std::string status = built_program(TARNWICK_STATUS);
  const RunResult text = run_program(status, {}, "/", {"TARNWICK_DRIVE_C=" + bbs_});
  const RunResult json = run_program(status, {"--json"}, "/", {"TARNWICK_DRIVE_C=" + bbs_});
  EXPECT_EQ(ask(), before);
  if (const char* sample = std::getenv("TARNWICK_STATUS_SAMPLE"); sample != nullptr) {
    std::ofstream(sample) << text.out;
  }
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(json.status, 0) << json.err;
  std::size_t listed = 0;
  for (std::size_t at = 0; (at = json.out.find("\"pid\":", at)) != std::string::npos; ++at) {
    ++listed;
  }
  EXPECT_EQ(listed, expected.size()) << json.out;
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = text.out.find("\n  pid ", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, expected.size()) << text.out;
  for (const Expected& want : expected) {
    SCOPED_TRACE(std::string(kind_name(want.kind)) + " on " + want.dos_path);
    std::string dos_path_json;
    for (const char c : want.dos_path) {
      dos_path_json += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    const std::string holder = "{\"dos_path\":\"" + dos_path_json + "\",\"host_path\":\"" +
                               want.host_path + "\",\"pid\":" + std::to_string(want.pid) + ",";
    const std::size_t at = json.out.find(holder);
    ASSERT_NE(at, std::string::npos) << holder << "\n" << json.out;
    const std::size_t kind_at = json.out.find("\"kind\":\"", at) + 8;
    EXPECT_EQ(json.out.substr(kind_at, json.out.find('"', kind_at) - kind_at),
              kind_name(want.kind));
    const std::string line = "  pid " + std::to_string(want.pid) + " " + want.program + ": " +
                             kind_words(want.kind) + "\n";
    EXPECT_NE(text.out.find(line), std::string::npos) << line << text.out;
  }

  // Let go, each as it would have unlooked at.
  EXPECT_EQ(remote_unlock(256, 128).rfind("ok", 0), 0u);
  EXPECT_EQ(remote.call("close " + std::to_string(remote_handle)), "ok");
  if (windows) {
    EXPECT_EQ(windows->call("unlock " + std::to_string(windows_handle) + " 0 64"), "0");
    EXPECT_TRUE(windows->close(windows_handle));
  }
  for (Child* child : {&ours, &other}) {
    child->peer().send('Q');
    EXPECT_EQ(child->join(), 0);
  }
  signal("END");
  std::vector<std::string> results = finish(dos_node);
  EXPECT_EQ(results, std::vector<std::string>(3 + 4 * kAskings + 3, "ok")) << dos_node.log_tail();
}

}  // namespace
