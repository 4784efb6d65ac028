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

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dos/dos.h"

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

// The lock-directory bases in force for the setting TARNWICK_DOSEMU2_SHARE (`setting`, nullptr
// when unset), looking under `tmp` for the directories dosemu2 makes for user `uid`, and for a
// setuid install owned by `setuid_owner`.  Unset, empty, "auto" or a word for on (1, yes, true,
// on, any case): each of <tmp>/dosemu2_<uid> and <tmp>/dosemu2_<uid>_<setuid_owner> that exists
// now (one stat each).  A word for off (0, no, false, off): none.  An absolute directory: that one,
// created when missing.  Anything else is refused: false, with the reason in *why.
bool dosemu2_lock_bases(const char* setting, const std::string& tmp, uid_t uid,
                        std::optional<uid_t> setuid_owner, std::vector<std::string>* bases,
                        const char** why);

// The name dosemu2 gives a host file in its lock directories.
std::string dosemu2_lock_name(const std::string& host_path);

// Under each base's per-file exclusive lock (waited for at most `wait_us`): refused when a
// dosemu2 node's open holds a kind that this open conflicts with, else this open's kinds and the
// bare name are claimed into *claim.  none; sharing_violation (worth looking again: a conflict,
// or the exclusive lock held past the wait); or other, when the lock directories refuse us, with
// errno kept.  The reason is in *why for anything but none.  A refusal leaves *claim empty (and
// nothing held; the names' directories stay, as they do after a release).
DosOpenError dosemu2_claim(const std::vector<Dosemu2Base>& bases, const std::string& host_path,
                           DosAccess access, std::uint16_t share, long long wait_us,
                           Dosemu2Claim* claim, const char** why);

// The host's hook: the bases of the environment's setting, the claim kept with `handle` until
// dosemu2_release_handle(handle), which the host calls before it closes the descriptor.
DosOpenError dosemu2_claim_for_handle(DosHandle handle, const std::string& host_path,
                                      DosAccess access, std::uint16_t share, long long wait_us,
                                      const char** why);
void dosemu2_release_handle(DosHandle handle);

// Who held what refused this thread's last claim (a live DOS node's marker names its process):
// "pid N (comm), a DOS node", or "" when no claim was refused by a node since
// dosemu2_forget_refusal() or the holder has gone.  Looked for only when asked.
std::string dosemu2_refusal_holder();
void dosemu2_forget_refusal();
