// dosemu2_share.h - the Linux host's part in dosemu2's emulation of DOS sharing modes.
//
// Internal to the Linux host (not installed).  DOS nodes under dosemu2 keep their sharing modes
// in lock directories under /tmp, not as locks on the file, so our marks and their state never
// meet.  An open of ours therefore also makes the check-and-claim that a dosemu2 node makes:
// the protocol, and what it does not cover, is written down in dosemu2_share.cpp.
//
// The host calls dosemu2_claim_for_handle() at its sharing step, once its own marks are set and
// looked at and its gate is let go, and dosemu2_release_handle() when it closes the handle.  A
// refusal there is a sharing violation that the host's window loop looks at again; a refused claim
// holds nothing.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dos/dos.h"
#include "dos/host.h"

// The protocol's names (dosemu2_share.cpp's opening), and our setting for it.
inline constexpr char kDosemu2Setting[] = "TARNWICK_DOSEMU2_SHARE";
inline constexpr char kDosemu2BasePrefix[] = "dosemu2_";
inline constexpr char kDosemu2ExclusiveArea[] = "dosemu2_ex";
inline constexpr char kDosemu2SharedArea[] = "dosemu2_sh";
inline constexpr char kDosemu2MarkerPrefix[] = "LCK..";

// The users a base's name says it is for: dosemu2_<uid>, or dosemu2_<uid>_<install's user> for
// a setuid install.  Empty for any other name.
std::vector<uid_t> dosemu2_base_users(const char* entry);

// A lock-directory base: where a user's DOS nodes keep their sharing modes.
struct Dosemu2Base {
  std::string path;  // the base directory, /tmp/dosemu2_<uid>[_<owner>] or the setting's
  uid_t owner;       // whose DOS nodes use it: what we make in it belongs to them
  gid_t group;
};

// The names one open holds in the lock directories, given up at release() or destruction: a
// descriptor of each name's directory, kept under a shared flock().
class Dosemu2Claim {
 public:
  Dosemu2Claim() = default;
  ~Dosemu2Claim() { release(); }
  Dosemu2Claim(Dosemu2Claim&& other) noexcept;
  Dosemu2Claim& operator=(Dosemu2Claim&& other) noexcept;
  Dosemu2Claim(const Dosemu2Claim&) = delete;
  Dosemu2Claim& operator=(const Dosemu2Claim&) = delete;

  void release();
  bool empty() const { return held_.empty(); }
  void add(int directory_fd) { held_.push_back(directory_fd); }

 private:
  std::vector<int> held_;
};

// What the bases rule looks at, given to it so that the rule is a table of cases.
struct Dosemu2BaseQuery {
  const char* setting = nullptr;  // TARNWICK_DOSEMU2_SHARE; nullptr when unset
  std::string tmp = "/tmp";       // where dosemu2 makes its bases
  uid_t uid = 0;                  // this process's user and group
  gid_t gid = 0;
  // As root: the users (and their groups) owning the drives' directories, the DOS nodes' users.
  std::vector<std::pair<uid_t, gid_t>> drive_owners;
  // Whether dosemu2 is installed here; asked only where this process's own base is missing
  // and the setting leaves it to that.
  bool (*dosemu2_installed)() = nullptr;
};

// What the rule met besides the bases, for the sysop.
struct Dosemu2BaseFindings {
  bool setting_understood = true;     // false: neither a word nor an absolute directory (auto used)
  std::string failure;                // the named base cannot be made, in words naming it
  std::vector<Dosemu2Base> unusable;  // DOS nodes' bases this process may not claim in
  std::vector<std::string> untrusted;  // names passed over: not owned by the user they name
  std::vector<std::string> made;       // bases made here, as dosemu2 makes them
};

// The lock-directory bases in force (the rule is in dosemu2_share.cpp's opening).  Only
// `query.tmp` is looked at and changed; the rest is given.
std::vector<Dosemu2Base> dosemu2_lock_bases(const Dosemu2BaseQuery& query,
                                            Dosemu2BaseFindings* findings);

// A drive directory as dosemu2 spells it from $_hdimage: a relative one under `cwd`, "." and
// empty components gone, ".." taking the component before it off, symbolic links kept.
std::string dosemu2_normal_path(const std::string& path, const std::string& cwd);

// The host path a DOS node names a file by: `host_path` (the drive root's real path, the host's
// spelling below it) with the root of the drive that holds it spelt as its setting spells it
// (`settings[d]`, normalised; `roots[d]` the real path), `cwd` for a relative setting.
std::string dosemu2_node_path(const std::string& host_path,
                              const std::array<std::string, 26>& settings,
                              const std::array<std::string, 26>& roots, const std::string& cwd);

// The bases of the environment's setting for this process; false where the named base cannot
// be made, with the words for it in *why.  Says once what the sysop should hear of (a value not
// understood, DOS nodes' bases this process cannot use) through the notes.
bool dosemu2_bases_in_force(std::vector<Dosemu2Base>* bases, std::string* why);

// The process keeps the bases it found (one look at /tmp per process and setting); a program
// that starts DOS nodes itself, as the tests do, asks for a fresh look.
void dosemu2_forget_bases();

// The name dosemu2 gives a host file in its lock directories.
std::string dosemu2_lock_name(const std::string& host_path);
// Whether a node can make the directory of the lock name `name` with `kind` after it ("R",
// "noncompat"; nullptr: the bare name, or the per-file lock's): the name, a '.', the kind and
// its temporary directory's ".XXXXXX" in one directory entry.
bool dosemu2_node_can_make(const std::string& name, const char* kind);

// Under each base's per-file exclusive lock (waited for at most `wait_us`): refused when a
// dosemu2 node's open holds a kind that this open conflicts with, else this open's kinds and the
// bare name are claimed into *claim.  none; sharing_violation (worth looking again: a conflict,
// or the exclusive lock held past the wait); or other, when the lock directories refuse us, with
// errno kept.  The reason is in *why for anything but none.  A refusal leaves *claim empty (and
// nothing held; the names' directories stay, as they do after a release).
DosOpenError dosemu2_claim(const std::vector<Dosemu2Base>& bases, const std::string& host_path,
                           DosAccess access, std::uint16_t share, long long wait_us,
                           Dosemu2Claim* claim, DosRefusal* why);

// The host's hook: the bases of the environment's setting, the claim kept with `handle` until
// dosemu2_release_handle(handle), which the host calls before it closes the descriptor.  What
// refused it in *why; a setting that cannot be followed, with its own words in *why_words.
DosOpenError dosemu2_claim_for_handle(DosHandle handle, const std::string& host_path,
                                      DosAccess access, std::uint16_t share, long long wait_us,
                                      DosRefusal* why, std::string* why_words);
void dosemu2_release_handle(DosHandle handle);

// Who held what refused this thread's last claim (a live DOS node's marker names its process):
// "pid N (comm), a DOS node", or "" when no claim was refused by a node since
// dosemu2_forget_refusal() or the holder has gone.  Looked for only when asked.
std::string dosemu2_refusal_holder();
void dosemu2_forget_refusal();

// "alice (uid 1000)", or "uid 1000" where /etc/passwd does not name the user.
std::string dosemu2_user_words(uid_t uid);

// A flock() of a directory seen in the host's table of locks (/proc/locks): which directory,
// and who holds it how.  Only granted locks: a waiter's line ("->") holds nothing yet.
struct Dosemu2FlockSeen {
  std::uint64_t device = 0;  // as stat() gives it (st_dev): makedev() of the table's major:minor
  std::uint64_t inode = 0;
  long pid = 0;
  bool exclusive = false;
};

// What one process holds in dosemu2's lock directories for one file: a DOS node's open (or an
// open of ours, which claims there too), read from the names' directories and the flock()s
// held on them, without a lock taken, a file opened for writing or a directory made.
struct Dosemu2Held {
  long pid = 0;
  std::string node_path;  // the file, as its lock name spells it
  bool file_found = false;
  DosFileId file{};  // what node_path names now, where file_found
  // The access and sharing mode its kinds tell, where they tell them.
  bool access_known = false;
  DosAccess access = DosAccess::read;
  bool share_known = false;
  std::uint16_t share = kDosDenyNone;
  // Holds the file's per-file lock: in the middle of an open, a delete or a rename of it.
  bool per_file_lock = false;
  std::string detail;  // what more its kinds say, in words (not the per-file lock); or ""
};

// Everything held in every lock base a look can read (each base under /tmp, and the one that
// TARNWICK_DOSEMU2_SHARE names), given the directory flock()s in force; what could not be read,
// in words, appended to *unseen.  In the order of node_path, then pid.  A reading of the table
// of locks can miss a lock while others come and go (the look reads it several times for that):
// a DOS node's live marker in a name stands for a line every reading missed.
std::vector<Dosemu2Held> dosemu2_held(const std::vector<Dosemu2FlockSeen>& flocks,
                                      std::vector<std::string>* unseen);

// The bases a look reads: each directory of `tmp` named dosemu2_<digits> or
// dosemu2_<digits>_<digits> (not a link), and `setting`'s where it is an absolute directory
// that is there.  Makes none.
std::vector<std::string> dosemu2_look_bases(const std::string& tmp, const char* setting);
// dosemu2_held() over the bases given.
std::vector<Dosemu2Held> dosemu2_held_in(const std::vector<std::string>& bases,
                                         const std::vector<Dosemu2FlockSeen>& flocks,
                                         std::vector<std::string>* unseen);
