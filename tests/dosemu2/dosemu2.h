// DOS nodes for the tests and the benchmark: real DOS programs (tests/dos/node.asm, assembled
// at build time) run by a real dosemu2, one emulator process per node, each mounting the
// test's directory as C: as the BBS's DOS nodes mount the BBS's.  A node is given a script of
// commands (see node.asm) and leaves one line of result for each on C:, so that many opens and
// locks go into one emulator run, which costs about half a second.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace dosemu2 {

// What a DOS node needs, or why it cannot run on this machine.
struct Tools {
  std::string emulator;  // the dosemu start script (or a program taking its options)
  std::string program;   // the assembled node program
  std::string missing;   // empty when both are there; otherwise what is not, and how to get it
};
// The emulator is TARNWICK_DOSEMU2 when set, else the build of tools/build-dosemu2.sh in its
// cache (TARNWICK_DOSEMU2_CACHE, else its default under ~/.cache), else `dosemu` on the PATH.
Tools find_tools();

// Every test's answer to a missing emulator: a failure with TARNWICK_REQUIRE_DOSEMU2=1 (as in
// CI, where it was built), else nothing (the caller skips with the reason).
bool required();

// A Unix user other than this process's, for a DOS node of another user.
struct User {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};
// An existing unprivileged user to run DOS nodes as (`nobody`): false, with the reason, when
// this process is not root (only root can start a program as another user) or there is none.
bool other_user(User* user, std::string* why);
// Gives the tree at host_path to `user` (owner and group, recursively), as the BBS's tree belongs
// to the account its nodes run as.
void hand_over(const User& user, const std::string& host_path);

// How a node is started, beyond its drive and script.
struct NodeOptions {
  // The user the emulator runs as; nullptr: this process's.  Another user's node gets its own
  // directory (and the home in it) and the drive handed over (hand_over), the directories above
  // them searchable, and the emulator made reachable where it lies under a directory that user
  // cannot search (a build in root's home): the node runs in a mount namespace of its own where
  // only the emulator's directory shows below that one.
  const User* user = nullptr;
  std::string config;                    // more lines for the node's dosemu.conf
  std::vector<std::string> environment;  // NAME=value for the emulator and what it runs
  std::string start_dir;                 // the emulator's host working directory; empty: ours
  // Directories of programs the node runs through dosemu2 (`UNIX`), made reachable for another
  // user as the emulator's is.
  std::vector<std::string> reachable;
};

// One DOS node: its own directory (the program as the emulator's shell, its script, its config,
// a home for the emulator) under `work_dir`, started at construction.  `name` is a DOS name
// (letters and digits, at most eight), and the results go to C:\<name>.OUT.
class Node {
 public:
  Node(const Tools& tools, const std::string& drive_c, const std::string& work_dir,
       const std::string& name, const std::string& script, const NodeOptions& options = {});
  ~Node();  // kills the node when still running
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  bool started() const { return pid_ > 0; }
  // The emulator's exit status, or -1 when it was killed or outlasted the timeout (then it is
  // killed).
  int wait(int timeout_ms);
  // Ends the emulator and everything it started at once (SIGKILL to its process group).
  void kill_now();
  // The result lines so far, without their line ends.
  std::vector<std::string> results() const;
  // The end of the emulator's log, for a failure message.
  std::string log_tail() const;
  pid_t pid() const { return pid_; }

 private:
  std::string drive_c_;
  std::string name_;
  std::string dir_;
  pid_t pid_ = -1;
};

// The host file a DOS node's "signal C:\NAME" makes (dosemu2 makes new names in lower case).
std::string signal_path(const std::string& drive_c, const std::string& name);
// Waits for a file to exist; false when it did not within the timeout.
bool wait_for_file(const std::string& host_path, int timeout_ms);
// Makes the empty file that a DOS node's "wait C:\NAME" waits for.
void make_signal(const std::string& drive_c, const std::string& name);

// The lock base /tmp/dosemu2_<uid> of this process's user, made as a node makes it at its start
// (mode 0755 under the umask), unless it exists.
void make_lock_base();

long long monotonic_ns();

}  // namespace dosemu2
