// The look at dosemu2's lock directories: who holds which names, read back into files, access
// and sharing modes, from a base laid out as DOS nodes lay it out and the flock()s held on it.
// Some flock()s are given as a table of locks would give them (any pid), others are held by
// real processes and read from /proc/locks, as the host's look reads them.  Real DOS nodes
// under a real dosemu2 are another suite's.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/linux/dosemu2_share.h"
#include "tests/proc_locks.h"
#include "tests/test_support.h"

namespace {

std::string lock_name(const std::string& host_path) {
  std::string name = host_path;
  for (char& c : name) c = c == '/' ? '\\' : c;
  return name;
}

// <base>/<area>/<name>, made as a node makes it (mode 0770) with a marker in it, not locked: a
// test gives its flock() as a table of locks would.
std::string make_name(const std::string& base, const char* area, const std::string& name) {
  const std::string area_path = base + "/" + area;
  mkdir(area_path.c_str(), 0775);
  const std::string directory = area_path + "/" + name;
  EXPECT_EQ(mkdir(directory.c_str(), 0770), 0) << directory << ": " << std::strerror(errno);
  const std::string marker = directory + "/LCK.." + std::to_string(getpid()) + "_aB3dE9";
  const int fd = open(marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << marker;
  if (fd >= 0) close(fd);
  return directory;
}

DosFileId id_of(const std::string& host_path) {
  struct stat info;
  EXPECT_EQ(stat(host_path.c_str(), &info), 0) << host_path;
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// The flock() a table of locks shows for `directory` held by `pid`.
Dosemu2FlockSeen seen(const std::string& directory, long pid, bool exclusive = false) {
  struct stat info;
  EXPECT_EQ(stat(directory.c_str(), &info), 0) << directory;
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), pid,
          exclusive};
}

// A process's flock()s in the table, each as "device:inode shared|exclusive", sorted.
std::vector<std::string> locks_of(const std::vector<Dosemu2FlockSeen>& flocks, long pid) {
  std::vector<std::string> locks;
  for (const Dosemu2FlockSeen& flock : flocks) {
    if (flock.pid != pid) continue;
    locks.push_back(std::to_string(flock.device) + ":" + std::to_string(flock.inode) +
                    (flock.exclusive ? " exclusive" : " shared"));
  }
  std::sort(locks.begin(), locks.end());
  return locks;
}

// A process that holds what `take` takes (flock()s of directories, a claim of ours) until the
// test lets it go.  `take` runs in the child; false there fails the test.
class Holder {
 public:
  explicit Holder(const std::function<bool()>& take) {
    int ready[2], done[2];
    if (pipe(ready) != 0 || pipe(done) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(done[1]);
      const char answer = take() ? 'y' : 'n';
      if (write(ready[1], &answer, 1) != 1) _exit(2);
      char ignored;
      while (read(done[0], &ignored, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    release_ = done[1];
    char answer = 'n';
    ok_ = read(ready[0], &answer, 1) == 1 && answer == 'y';
    close(ready[0]);
  }
  ~Holder() {
    if (release_ >= 0) close(release_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  bool ok() const { return ok_; }
  long pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool ok_ = false;
};

// In a child: flock()s each directory and keeps it open (shared, or exclusive where asked).
bool hold_directories(const std::vector<std::pair<std::string, bool>>& directories) {
  for (const auto& [directory, exclusive] : directories) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) return false;
  }
  return true;
}

std::string text(const Dosemu2Held& held) {
  static const char* const access[] = {"read", "write", "read/write"};
  std::string line = "pid " + std::to_string(held.pid) + " " + held.node_path + ":";
  line += held.access_known ? std::string(" ") + access[static_cast<int>(held.access)] : " ?";
  line += held.share_known ? std::string(" ") + dos_share_text(held.share) : " ?";
  if (held.per_file_lock) line += " per-file lock";
  if (!held.detail.empty()) line += " (" + held.detail + ")";
  return line;
}

std::string texts(const std::vector<Dosemu2Held>& held) {
  std::string all;
  for (const Dosemu2Held& one : held) all += text(one) + "\n";
  return all;
}

class Dosemu2Look : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(base_.c_str(), 0755), 0);
    write_file(file_, pattern_bytes(64));
  }
  std::vector<Dosemu2Held> look(std::vector<std::string> bases = {}) {
    if (bases.empty()) bases = {base_};
    unseen_.clear();
    return dosemu2_held_in(bases, flocks_, &unseen_);
  }
  // The names of the file's kinds (suffix "" for the bare name) held by `pid`.
  void held_by(long pid, const std::vector<std::string>& suffixes, const std::string& base = "") {
    for (const std::string& suffix : suffixes) {
      const std::string name = lock_name(file_) + (suffix.empty() ? "" : "." + suffix);
      const std::string in = base.empty() ? base_ : base;
      std::string directory = in + "/dosemu2_sh/" + name;
      struct stat info;
      if (stat(directory.c_str(), &info) != 0) directory = make_name(in, "dosemu2_sh", name);
      flocks_.push_back(seen(directory, pid));
    }
  }

  TempDir dir_;
  const std::string base_ = dir_.path() + "/dosemu2_0";
  const std::string file_ = dir_.path() + "/DOORS.TMP";
  std::vector<Dosemu2FlockSeen> flocks_;
  std::vector<std::string> unseen_;
};

// Words, one a space: "noncompat R -" is the kinds noncompat and R and the bare name ("-").
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word == "-" ? "" : word);
  return words;
}

struct KindCase {
  const char* claims;  // the kinds held under a shared flock(), "-" the bare name
  const char* tested;  // the kinds held under an exclusive flock(): a node's tests
  bool per_file_lock;  // its dosemu2_ex name held exclusive
  std::string told;    // what the look tells of it, as text() writes it after the file
};

// Every way an open's kinds can be held, read back into its access and sharing mode.
TEST_F(Dosemu2Look, EachSetOfKindsTellsWhatItCanOfTheAccessAndSharingMode) {
  const std::string let_in =
      " (a read-only open let in beside other opens' claims that holds only the file's name: "
      "compatibility mode, deny write or deny none, which dosemu2 does not keep)";
  const KindCase cases[] = {
      {"noncompat R -", "", false, "read deny none"},
      {"noncompat W -", "", false, "write deny none"},
      {"noncompat R W -", "", false, "read/write deny none"},
      {"noncompat R W denyW -", "", false, "read/write deny write"},
      {"noncompat R denyR -", "", false, "read deny read"},
      {"noncompat W denyR denyW -", "", false, "write deny all"},
      {"noncompat R W denyR denyW -", "", false, "read/write deny all"},
      {"compat R -", "", false, "read compatibility"},
      {"compat W -", "", false, "write compatibility"},
      {"compat R W -", "", false, "read/write compatibility"},
      {"-", "", false, "read ?" + let_in},
      // A node's tests are no claims; its per-file lock says it is in the middle of an open.
      {"noncompat R -", "W denyW", false, "read deny none"},
      {"noncompat R", "denyR", true, "read deny none per-file lock"},
      {"", "", true, "? ? per-file lock"},
      {"- R", "", false, "read ? (claims its access without its sharing mode)"},
      {"compat noncompat W -", "", false,
       "write ? (holds both compatibility-mode and sharing-mode claims, which dosemu2 never "
       "grants together)"},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(std::string(c.claims) + " / " + c.tested);
    TempDir fresh;
    const std::string base = fresh.path();
    flocks_.clear();
    held_by(4242, words_of(c.claims), base);
    for (const std::string& kind : words_of(c.tested)) {
      flocks_.push_back(
          seen(make_name(base, "dosemu2_sh", lock_name(file_) + "." + kind), 4242, true));
    }
    if (c.per_file_lock) {
      flocks_.push_back(seen(make_name(base, "dosemu2_ex", lock_name(file_)), 4242, true));
    }
    const std::vector<Dosemu2Held> held = look({base});
    EXPECT_TRUE(unseen_.empty());
    ASSERT_EQ(held.size(), 1u) << texts(held);
    EXPECT_EQ(text(held[0]), "pid 4242 " + file_ + ": " + c.told);
    EXPECT_TRUE(held[0].file_found);
    EXPECT_EQ(held[0].file, id_of(file_));
  }
}

struct LongCase {
  std::size_t length;  // of the file's host path, and so of its lock name
  const char* claims;  // as in KindCase: only kinds a node can make at that length
  std::string told;
};

// Near the longest names a node goes on without the kinds that no longer fit: what is missing
// then tells nothing, and what is there tells what it can.
TEST_F(Dosemu2Look, AtTheLongestNamesWhatIsMissingTellsNothing) {
  const std::string mixed =
      " (its name is too long for dosemu2 to keep whether it is in "
      "compatibility mode or denies none)";
  const LongCase cases[] = {
      {238, "noncompat R -", "read deny none"},
      {238, "R -", "read ? (claims its access without its sharing mode)"},
      {240, "R -", "read deny none"},
      {240, "compat R -", "read compatibility"},
      {240, "W denyW -", "write deny write"},
      {242, "R -", "read ?" + mixed},
      {242, "R denyW -", "read deny write"},
      {245, "R W -", "read/write ? (its name is too long for dosemu2 to keep its sharing mode)"},
      {246, "-",
       "read ? (a read-only open let in beside other opens' claims that holds only the file's "
       "name: compatibility mode, deny write or deny none, which dosemu2 does not keep)"},
      {247, "-", "? ? (its name is too long for dosemu2 to keep its access or sharing mode)"},
  };
  for (const LongCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + ": " + c.claims);
    TempDir fresh;
    const std::string base = fresh.path();
    const std::string file =
        fresh.path() + "/" + std::string(c.length - fresh.path().size() - 1, 'F');
    ASSERT_EQ(file.size(), c.length);
    flocks_.clear();
    for (const std::string& kind : words_of(c.claims)) {
      const std::string name = lock_name(file) + (kind.empty() ? "" : "." + kind);
      ASSERT_TRUE(dosemu2_node_can_make(lock_name(file), kind.empty() ? nullptr : kind.c_str()));
      flocks_.push_back(seen(make_name(base, "dosemu2_sh", name), 99));
    }
    const std::vector<Dosemu2Held> held = look({base});
    ASSERT_EQ(held.size(), 1u) << texts(held);
    EXPECT_EQ(text(held[0]), "pid 99 " + file + ": " + c.told);
  }
}

// Each process's opens of each file are one holder, in every base it claims in; another
// process's, another file's and anything not held are none of it.
TEST_F(Dosemu2Look, HoldersArePerProcessAndFileAcrossBases) {
  const std::string other_base = dir_.path() + "/dosemu2_1000";
  mkdir(other_base.c_str(), 0755);
  const std::string other_file = dir_.path() + "/USERS.DAT";
  write_file(other_file, pattern_bytes(16));
  held_by(300, {"noncompat", "R", ""});
  held_by(300, {"noncompat", "W", "denyW", ""}, other_base);  // one process, two opens
  held_by(200, {"noncompat", "R", ""});
  flocks_.push_back(seen(make_name(base_, "dosemu2_sh", lock_name(other_file)), 300));
  flocks_.push_back(seen(make_name(base_, "dosemu2_sh", lock_name(other_file) + ".compat"), 300));
  flocks_.push_back(seen(make_name(base_, "dosemu2_sh", lock_name(other_file) + ".R"), 300));
  // Not held: entries nobody holds, a flock() of something else.
  make_name(base_, "dosemu2_sh", lock_name(other_file) + ".denyW");
  const std::string staging = base_ + "/" + lock_name(other_file) + ".W.Xy12Ab";
  mkdir(staging.c_str(), 0770);
  flocks_.push_back(seen(staging, 300));
  flocks_.push_back(seen(dir_.path(), 300));

  const std::vector<Dosemu2Held> held = look({base_, other_base});
  EXPECT_TRUE(unseen_.empty());
  ASSERT_EQ(held.size(), 3u) << texts(held);
  EXPECT_EQ(text(held[0]), "pid 200 " + file_ + ": read deny none");
  EXPECT_EQ(text(held[1]), "pid 300 " + file_ + ": read/write deny write");
  EXPECT_EQ(text(held[2]), "pid 300 " + other_file + ": read compatibility");
  EXPECT_EQ(held[0].file, id_of(file_));
  EXPECT_EQ(held[2].file, id_of(other_file));
}

struct AmbiguousCase {
  const char* what;
  bool stem_there;       // DATA
  bool whole_there;      // DATA.R
  bool holds_stem_bare;  // the same process holds DATA's bare name
  const char* read_as;   // the holder of "\...\DATA.R": "DATA" (kind R) or "DATA.R" (bare)
};

// "\...\DATA.R" is kind R of DATA or the bare name of DATA.R: the files that are there decide,
// and where both are, whether the process holds DATA's bare name too.
TEST_F(Dosemu2Look, ANameThatEndsLikeAKindIsReadAsTheFileThatIsThere) {
  const AmbiguousCase cases[] = {
      {"only DATA there", true, false, false, "DATA"},
      {"only DATA.R there", false, true, false, "DATA.R"},
      {"both there, DATA's bare name held", true, true, true, "DATA"},
      {"both there, DATA's bare name not held", true, true, false, "DATA.R"},
      {"neither there", false, false, false, "DATA"},
  };
  for (const AmbiguousCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir fresh;
    const std::string base = fresh.path() + "/dosemu2_0";
    mkdir(base.c_str(), 0755);
    const std::string stem = fresh.path() + "/DATA";
    if (c.stem_there) write_file(stem, pattern_bytes(8));
    if (c.whole_there) write_file(stem + ".R", pattern_bytes(8));
    flocks_.clear();
    flocks_.push_back(seen(make_name(base, "dosemu2_sh", lock_name(stem) + ".R"), 77));
    if (c.holds_stem_bare)
      flocks_.push_back(seen(make_name(base, "dosemu2_sh", lock_name(stem)), 77));
    // Another process's hold of DATA's bare name decides nothing for this one.
    if (!c.holds_stem_bare && c.stem_there) {
      flocks_.push_back(seen(make_name(base, "dosemu2_sh", lock_name(stem)), 78));
    }
    const std::vector<Dosemu2Held> held = look({base});
    std::vector<std::string> of_77;
    for (const Dosemu2Held& one : held) {
      if (one.pid == 77) of_77.push_back(one.node_path);
    }
    const std::string expected = fresh.path() + "/" + c.read_as;
    EXPECT_EQ(of_77, std::vector<std::string>{expected}) << texts(held);
    for (const Dosemu2Held& one : held) {
      if (one.pid != 77) continue;
      EXPECT_EQ(one.file_found, std::string(c.read_as) == "DATA" ? c.stem_there : c.whole_there);
      // Kind R of DATA tells a read; DATA.R's bare name alone is a read-only open let in.
      const bool as_kind = std::string(c.read_as) == "DATA";
      EXPECT_EQ(one.detail.find("holds only the file's name") == std::string::npos, as_kind)
          << text(one);
    }
  }
}

// Real processes: one holding a DOS node's claims as a node holds them, one an open of ours
// (our own claim code), one the per-file lock; each is named by its pid from /proc/locks.
TEST_F(Dosemu2Look, RealHoldersAreNamedByTheirPidsFromTheTableOfLocks) {
  const std::string name = lock_name(file_);
  std::vector<std::pair<std::string, bool>> node_names;
  for (const char* kind : {".compat", ".R", ""}) {
    node_names.emplace_back(make_name(base_, "dosemu2_sh", name + kind), false);
  }
  Holder node([&] { return hold_directories(node_names); });
  ASSERT_TRUE(node.ok());
  Holder ours([&] {
    static Dosemu2Claim claim;  // kept by the child until it ends
    DosRefusal why = DosRefusal::none;
    const Dosemu2Base base{base_, geteuid(), getegid()};
    // Beside a compatibility-mode open no open of ours gets in: ours claim another file.
    return dosemu2_claim({base}, file_ + "2", DosAccess::read_write, kDosDenyWrite, 1000, &claim,
                         &why) == DosOpenError::none;
  });
  ASSERT_TRUE(ours.ok());
  const std::string gate = make_name(base_, "dosemu2_ex", name);
  Holder opening([&] { return hold_directories({{gate, true}}); });
  ASSERT_TRUE(opening.ok());

  flocks_ = flocks_in_force();
  const std::vector<Dosemu2Held> held = look();
  EXPECT_TRUE(unseen_.empty());
  const std::string pid_node = std::to_string(node.pid());
  const std::string pid_ours = std::to_string(ours.pid());
  const std::string pid_opening = std::to_string(opening.pid());
  std::vector<std::string> lines;
  for (const Dosemu2Held& one : held) lines.push_back(text(one));
  std::vector<std::string> expected = {
      "pid " + pid_node + " " + file_ + ": read compatibility",
      "pid " + pid_opening + " " + file_ + ": ? ? per-file lock",
      "pid " + pid_ours + " " + file_ + "2: read/write deny write",
  };
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

// A DOS node keeps a marker naming its pid in each name it holds: where the table of locks has
// missed a line, a marker of a live emulator the table knows tells the name is held.  A dead
// process's marker (a killed node's) tells nothing, nor one of a process that holds no flock(),
// nor one of a process that is no emulator (a pid given to another since).
TEST_F(Dosemu2Look, ANameTheTableMissedIsToldByItsHoldersLiveMarker) {
  Holder live([] { return prctl(PR_SET_NAME, "dosemu2.bin") == 0; });
  ASSERT_TRUE(live.ok());
  Holder other([] { return true; });
  ASSERT_TRUE(other.ok());
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string name = lock_name(file_);
  const auto marker = [&](const std::string& directory, long pid) {
    write_file(directory + "/LCK.." + std::to_string(pid) + "_Zx81Qw", {});
  };
  // The table shows each process's hold of the bare name, and nothing more.
  const std::string bare = make_name(base_, "dosemu2_sh", name);
  flocks_.push_back(seen(bare, live.pid()));
  flocks_.push_back(seen(bare, dead));
  flocks_.push_back(seen(bare, other.pid()));
  for (const char* kind : {".noncompat", ".R", ".denyW"}) {
    const std::string directory = make_name(base_, "dosemu2_sh", name + kind);
    marker(directory, live.pid());
    marker(directory, dead);
    marker(directory, other.pid());
  }
  const std::string gate = make_name(base_, "dosemu2_ex", name);
  marker(gate, live.pid());
  // This process holds no flock(): its markers (every name has one) say nothing either.
  const std::vector<Dosemu2Held> held = look();
  std::vector<std::string> lines;
  for (const Dosemu2Held& one : held) lines.push_back(text(one));
  const std::string bare_only =
      ": read ? (a read-only open let in beside other opens' claims that holds only the file's "
      "name: compatibility mode, deny write or deny none, which dosemu2 does not keep)";
  std::vector<std::string> expected = {
      "pid " + std::to_string(live.pid()) + " " + file_ + ": read deny write per-file lock",
      "pid " + std::to_string(dead) + " " + file_ + bare_only,
      "pid " + std::to_string(other.pid()) + " " + file_ + bare_only,
  };
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

// A base this run may not read is said once, naming it, whose it is and what to do; the rest
// is read as ever.
TEST_F(Dosemu2Look, ABaseThatCannotBeReadIsSaidOnceWithWhatToDo) {
  held_by(55, {"noncompat", "R", ""});
  // One base closed, another open with both its areas closed (a node's under a umask of 077).
  const std::string closed = dir_.path() + "/dosemu2_1001";
  const std::string areas_closed = dir_.path() + "/dosemu2_1002";
  ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(areas_closed.c_str(), 0755), 0);
  for (const char* area : {"dosemu2_sh", "dosemu2_ex"}) {
    flocks_.push_back(seen(make_name(closed, area, lock_name(file_) + ".W"), 56));
    flocks_.push_back(seen(make_name(areas_closed, area, lock_name(file_) + ".W"), 57));
    ASSERT_EQ(chmod((areas_closed + "/" + area).c_str(), geteuid() == 0 ? 0700 : 0), 0);
  }
  // Root reads anything: the look runs as nobody, in a child, in a directory it may search.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(closed.c_str(), 0), 0);
  }
  const uid_t owner = geteuid();
  int answer[2];
  ASSERT_EQ(pipe(answer), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(answer[0]);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                           setresuid(65534, 65534, 65534) != 0)) {
      _exit(3);
    }
    std::vector<std::string> unseen;
    const std::vector<Dosemu2Held> held =
        dosemu2_held_in({base_, closed, areas_closed}, flocks_, &unseen);
    std::string said = texts(held);
    for (const std::string& line : unseen) said += "unseen: " + line + "\n";
    const bool written =
        write(answer[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    _exit(written ? 0 : 2);
  }
  close(answer[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t got; (got = read(answer[0], buffer, sizeof buffer)) > 0;)
    said.append(buffer, static_cast<std::size_t>(got));
  close(answer[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  chmod(closed.c_str(), 0700);
  for (const char* area : {"dosemu2_sh", "dosemu2_ex"}) {
    chmod((areas_closed + "/" + area).c_str(), 0700);
  }
  const std::string rest = ": dosemu2's lock directories of " + dosemu2_user_words(owner) +
                           " could not be read (Permission denied), so the sharing modes of the "
                           "DOS nodes that keep them there are not shown: run as root or as "
                           "that user\n";
  EXPECT_EQ(said, "pid 55 " + file_ + ": read deny none\nunseen: " + closed + rest +
                      "unseen: " + areas_closed + "/dosemu2_sh and dosemu2_ex" + rest);
}

struct BaseCase {
  const char* entry;
  enum { directory, link, file } as;
  bool looked_at;
};

// The bases are found by name in /tmp, links passed over, and the setting's added where it is
// an absolute directory that is there; none is made.
TEST(Dosemu2LookBases, BasesAreFoundByNameAndNoneIsMade) {
  const BaseCase cases[] = {
      {"dosemu2_0", BaseCase::directory, true},
      {"dosemu2_1000", BaseCase::directory, true},
      {"dosemu2_1000_33", BaseCase::directory, true},
      {"dosemu2_1001", BaseCase::link, false},
      {"dosemu2_1002", BaseCase::file, false},
      {"dosemu2_x", BaseCase::directory, false},
      {"dosemu2_", BaseCase::directory, false},
      {"dosemu2_1_2_3", BaseCase::directory, false},
      {"dosemu2_1_", BaseCase::directory, false},
      {"dosemu2_12345678901", BaseCase::directory, false},
      {"dosemu2_sh", BaseCase::directory, false},
      {"xdosemu2_5", BaseCase::directory, false},
  };
  TempDir tmp;
  TempDir elsewhere;
  for (const BaseCase& c : cases) {
    const std::string path = tmp.path() + "/" + c.entry;
    if (c.as == BaseCase::directory) {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << c.entry;
    }
    if (c.as == BaseCase::link) {
      ASSERT_EQ(symlink(elsewhere.path().c_str(), path.c_str()), 0);
    }
    if (c.as == BaseCase::file) write_file(path, {});
  }
  std::vector<std::string> expected;
  for (const BaseCase& c : cases) {
    if (c.looked_at) expected.push_back(tmp.path() + "/" + c.entry);
  }
  std::sort(expected.begin(), expected.end());
  const std::vector<std::string> unset = dosemu2_look_bases(tmp.path(), nullptr);
  EXPECT_EQ(unset, expected);
  for (const char* word : {"auto", "off", "1", "relative/base", ""}) {
    EXPECT_EQ(dosemu2_look_bases(tmp.path(), word), expected) << word;
  }
  // The setting's base, when there; once, when it is one of /tmp's.
  std::vector<std::string> with_setting = expected;
  with_setting.push_back(elsewhere.path());
  EXPECT_EQ(dosemu2_look_bases(tmp.path(), elsewhere.path().c_str()), with_setting);
  const std::string in_tmp = tmp.path() + "/dosemu2_0";
  EXPECT_EQ(dosemu2_look_bases(tmp.path(), in_tmp.c_str()), expected);
  // Missing: not made.
  const std::string missing = elsewhere.path() + "/base";
  EXPECT_EQ(dosemu2_look_bases(tmp.path(), missing.c_str()), expected);
  EXPECT_FALSE(file_exists(missing));
  // A /tmp with no base gets none.
  TempDir empty;
  EXPECT_EQ(dosemu2_look_bases(empty.path(), nullptr), std::vector<std::string>{});
  EXPECT_EQ(dosemu2_look_bases(empty.path() + "/missing", nullptr), std::vector<std::string>{});
}

// Everything under a directory with what a look could change of it.
std::map<std::string, std::string> state_of(const std::string& top) {
  std::map<std::string, std::string> state;
  const std::function<void(const std::string&)> walk = [&](const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return;
    state[path] = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + " " +
                  std::to_string(info.st_nlink) + " " + std::to_string(info.st_size) + " " +
                  std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) +
                  " " + std::to_string(info.st_ctim.tv_sec) + "." +
                  std::to_string(info.st_ctim.tv_nsec);
    if (!S_ISDIR(info.st_mode)) return;
    DIR* listing = opendir(path.c_str());
    if (listing == nullptr) return;
    std::vector<std::string> names;
    while (const struct dirent* entry = readdir(listing)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        names.emplace_back(entry->d_name);
      }
    }
    closedir(listing);
    for (const std::string& name : names) walk(path + "/" + name);
  };
  walk(top);
  return state;
}

// The look makes nothing, changes nothing and holds nothing: the base (held names, a dead
// holder's leftovers, our keepers) and its /tmp are as they were, the holders' locks as they
// were and none of this process's is in the table.
TEST_F(Dosemu2Look, TheLookChangesNothingItLooksAt) {
  const std::string name = lock_name(file_);
  std::vector<std::pair<std::string, bool>> node_names;
  for (const char* kind : {".noncompat", ".R", ".denyW", ""}) {
    node_names.emplace_back(make_name(base_, "dosemu2_sh", name + kind), false);
  }
  Holder node([&] { return hold_directories(node_names); });
  ASSERT_TRUE(node.ok());
  {
    Dosemu2Claim claim;  // ours, let go: its keepers stay
    DosRefusal why = DosRefusal::none;
    ASSERT_EQ(dosemu2_claim({{base_, geteuid(), getegid()}}, file_ + "2", DosAccess::read,
                            kDosDenyNone, 1000, &claim, &why),
              DosOpenError::none);
  }
  make_name(base_, "dosemu2_ex", name);
  const std::string dead = base_ + "/" + name + ".W.Qr5tY7";
  ASSERT_EQ(mkdir(dead.c_str(), 0770), 0);
  write_file(dead + "/LCK..99999_Qr5tY7", {});

  const std::map<std::string, std::string> before = state_of(dir_.path());
  flocks_ = flocks_in_force();
  const std::vector<std::string> locks_before = locks_of(flocks_, node.pid());
  const std::string missing = dir_.path() + "/named";
  const std::vector<Dosemu2Held> held =
      dosemu2_held_in(dosemu2_look_bases(dir_.path(), missing.c_str()), flocks_, &unseen_);
  ASSERT_EQ(held.size(), 1u) << texts(held);
  EXPECT_EQ(text(held[0]), "pid " + std::to_string(node.pid()) + " " + file_ + ": read deny write");
  EXPECT_TRUE(unseen_.empty());
  EXPECT_EQ(state_of(dir_.path()), before);
  const std::vector<Dosemu2FlockSeen> after = flocks_in_force();
  EXPECT_EQ(locks_of(after, node.pid()), locks_before);
  EXPECT_EQ(locks_before.size(), node_names.size());
  EXPECT_EQ(locks_of(after, getpid()), std::vector<std::string>{});
}

}  // namespace
