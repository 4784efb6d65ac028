// The notes the host makes for a program that tells its user why: which request, the DOS path
// and the host path it named, the reason and the drive setting, for every failure that waiting
// cannot clear; one note per window that another node kept a request waiting through, and one
// when such a wait ends: the host's, on real files in a temp dir, with a second node (the test
// binary started again) where another node is needed; nothing here is slept out beyond a
// window of some tens of milliseconds.  The hosts word some causes in their own way, and a
// few cases cannot arise on Windows: those differ per host, each with its reason.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "tests/child_node.h"
#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;

// A note with its texts copied, compared whole.
struct Seen {
  DosNoteKind kind = DosNoteKind::failed;
  DosNoteRequest request = DosNoteRequest::open;
  std::string dos_path;
  std::string host_path;
  DosOpenError error = DosOpenError::none;
  std::string host_reason;
  std::string mapping;
  bool unmapped_drive = false;
  DosCwdTrouble cwd = DosCwdTrouble::none;
  DosCreate create = DosCreate::open_existing;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::int64_t moved = 0;
  std::int64_t file_length = -1;
  std::uint32_t waited_ms = 0;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
  static const char* const kKinds[] = {"failed", "waited", "wait_over"};
  static const char* const kRequests[] = {"open", "file_test", "current_dir",
                                          "lock", "read",      "write"};
  return out << kKinds[static_cast<int>(s.kind)] << " " << kRequests[static_cast<int>(s.request)]
             << " [" << s.dos_path << "] -> [" << s.host_path
             << "]: " << dos_open_error_text(s.error) << " [" << s.host_reason << "] mapping ["
             << s.mapping << "]" << (s.unmapped_drive ? " unmapped" : "") << " cwd "
             << static_cast<int>(s.cwd) << " create " << static_cast<int>(s.create) << " at "
             << s.offset << "+" << s.length << " moved " << s.moved << " of " << s.file_length
             << " waited " << s.waited_ms;
}

std::vector<Seen>* seen = nullptr;

void record(const DosNote& note) {
  seen->push_back({note.kind, note.request, note.dos_path, note.host_path, note.error,
                   note.host_reason, note.mapping, note.unmapped_drive, note.cwd, note.create,
                   note.offset, note.length, note.moved, note.file_length, note.waited_ms});
}

class Notes : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = &notes_;
    previous_ = dos_set_note_hook(record);
  }
  void TearDown() override {
    dos_set_note_hook(previous_);
    seen = nullptr;
  }

  // The notes made since the last call.
  std::vector<Seen> take() {
    std::vector<Seen> taken;
    taken.swap(notes_);
    return taken;
  }
  std::string at_root(const std::string& relative) const { return root_ / relative; }
  std::string c_is_root() const { return "TARNWICK_DRIVE_C=" + root_.path(); }

  const DosServices& host_ = dos_host_services();
  TempDir root_;
  ScopedEnv drive_c_{"TARNWICK_DRIVE_C", root_.path().c_str()};
  ScopedEnv drive_d_{"TARNWICK_DRIVE_D", nullptr};
  ScopedEnv drive_e_{"TARNWICK_DRIVE_E", ""};
  ScopedEnv share_on_{"TARNWICK_SHARE", nullptr};
  ScopedCwd in_root_{root_.path()};
  std::vector<Seen> notes_;
  DosNoteHook previous_ = nullptr;
};

std::vector<std::uint64_t>* ids_seen = nullptr;
void record_id(const DosNote& note) {
  ids_seen->push_back(note.id);
}

// Each note handed to a hook is the run's next, whatever id its maker left in it, and the last
// one of a failure or a wait can be asked for: what ties a failure to the note of its own
// request.  The other kinds are numbered but leave that alone; a note that no hook listens to
// is not counted.
TEST(NoteIds, EachNoteIsTheNextOfTheRunAndTheLastTroubleCanBeAskedFor) {
  std::vector<std::uint64_t> ids;
  ids_seen = &ids;
  const DosNoteHook previous = dos_set_note_hook(nullptr);
  const auto note_of = [](DosNoteKind kind) {
    DosNote note;
    note.id = 99;
    note.kind = kind;
    return note;
  };
  dos_set_note_hook(record_id);
  dos_note(note_of(DosNoteKind::failed));
  const std::uint64_t start = dos_last_trouble_note();
  ASSERT_NE(start, 0u);
  dos_set_note_hook(nullptr);
  dos_note(note_of(DosNoteKind::failed));
  EXPECT_EQ(dos_last_trouble_note(), start);
  dos_set_note_hook(record_id);
  const struct {
    DosNoteKind kind;
    std::uint64_t last_trouble;
  } cases[] = {
      {DosNoteKind::failed, start + 1},    {DosNoteKind::waited, start + 2},
      {DosNoteKind::wait_over, start + 2}, {DosNoteKind::created, start + 2},
      {DosNoteKind::warning, start + 2},   {DosNoteKind::failed, start + 6},
  };
  ids.clear();
  std::vector<std::uint64_t> numbered;
  for (const auto& c : cases) {
    dos_note(note_of(c.kind));
    numbered.push_back(start + numbered.size() + 1);
    EXPECT_EQ(dos_last_trouble_note(), c.last_trouble) << static_cast<int>(c.kind);
  }
  dos_set_note_hook(previous);
  ids_seen = nullptr;
  EXPECT_EQ(ids, numbered);
}

// The host's words for a name that is not there, and for a directory on the way that is not.
#ifdef _WIN32
const std::string kNoFile = "The system cannot find the file specified";
const std::string kNoPath = "The system cannot find the path specified";
#else
const std::string kNoFile = "No such file or directory";
const std::string kNoPath = kNoFile;
#endif

Seen failed_open(std::string dos_path, std::string host_path, DosOpenError error,
                 std::string reason, std::string mapping, DosCreate create) {
  Seen s;
  s.dos_path = std::move(dos_path);
  s.host_path = std::move(host_path);
  s.error = error;
  s.host_reason = std::move(reason);
  s.mapping = std::move(mapping);
  s.create = create;
  return s;
}

// Two names that differ in case alone: on Windows only the machine beneath Wine can make the
// second.  False where none can be.
bool two_spellings(const std::string& first, const std::string& second) {
  write_file(first, {});
#ifdef _WIN32
  return make_beneath_wine(second);
#else
  write_file(second, {});
  return true;
#endif
}

// The root of the tests that meet a directory and a name spelt twice: SUB, twice.dat and
// TWICE.dat.  Whether the second spelling could be made.
bool make_sub_and_twins(const TempDir& root) {
  make_dirs(root / "SUB");
  return two_spellings(root / "twice.dat", root / "TWICE.dat");
}
// The two spellings as a note lists them; Windows lists none.
std::string twins_listed([[maybe_unused]] const TempDir& root) {
#ifdef _WIN32
  return {};
#else
  return (root / "TWICE.dat") + " and " + (root / "twice.dat");
#endif
}

// The host's words for a name longer than it allows.
#ifdef _WIN32
const std::string kTooLong = "The filename or extension is too long";
#else
const std::string kTooLong = "File name too long";
#endif

TEST_F(Notes, AFailedOpenNamesTheHostPathTheReasonAndTheDriveSetting) {
  const bool twice = make_sub_and_twins(root_);
  const std::string kTwins = twins_listed(root_);
  const std::string c = c_is_root();
  const std::string long_name(300, 'N');
#ifdef _WIN32
  // The host refuses a directory with "access denied", which is not the cause: no reason.
  const std::string is_a_directory;
#else
  const std::string is_a_directory = "Is a directory";
#endif
  constexpr auto existing = DosCreate::open_existing;
  constexpr auto create_new = DosCreate::create_new;
  constexpr auto not_found = DosOpenError::not_found;
  struct Case {
    std::string dos_path;
    DosAccess access;
    DosCreate create;
    std::uint16_t share;
    Seen note;
  };
  std::vector<Case> cases = {
      {"C:\\NOPE.DAT", DosAccess::read_write, existing, kDosDenyNone,
       failed_open("C:\\NOPE.DAT", at_root("NOPE.DAT"), not_found, kNoFile, c, existing)},
      {"C:\\NODIR\\NEW.DAT", DosAccess::read_write, create_new, kDosDenyNone,
       failed_open("C:\\NODIR\\NEW.DAT", at_root("NODIR/NEW.DAT"), not_found, kNoPath, c,
                   create_new)},
      {"NOPE.DAT", DosAccess::read, existing, kDosDenyNone,
       failed_open("NOPE.DAT", at_root("NOPE.DAT"), not_found, kNoFile, "", existing)},
      {"C:\\SUB", DosAccess::read, existing, kDosDenyNone,
       failed_open("C:\\SUB", at_root("SUB"), DosOpenError::is_directory, "", c, existing)},
      {"C:\\SUB", DosAccess::read_write, existing, kDosDenyNone,
       failed_open("C:\\SUB", at_root("SUB"), DosOpenError::is_directory, is_a_directory, c,
                   existing)},
      {"C:\\" + long_name, DosAccess::read, existing, kDosDenyNone,
       failed_open("C:\\" + long_name, at_root(long_name), DosOpenError::name_too_long, kTooLong, c,
                   existing)},
      {"C:\\" + long_name, DosAccess::read_write, create_new, kDosDenyNone,
       failed_open("C:\\" + long_name, at_root(long_name), DosOpenError::name_too_long, kTooLong, c,
                   create_new)},
      {"C:\\NOPE.DAT", DosAccess::read, existing, 0x70,
       failed_open("C:\\NOPE.DAT", "", DosOpenError::invalid_request, "", c, existing)},
  };
  // A name that matches several host files in case is named as spelt; the reason lists the
  // files it matches, where the host can tell (Windows names none of them).
  for (const DosCreate create : {existing, create_new}) {
    if (!twice) break;
    cases.push_back({"C:\\TWICE.DAT", DosAccess::read_write, create, kDosDenyNone,
                     failed_open("C:\\TWICE.DAT", at_root("TWICE.DAT"),
                                 DosOpenError::ambiguous_name, kTwins, c, create)});
  }
  for (const auto& t : cases) {
    SCOPED_TRACE(testing::Message() << t.dos_path.substr(0, 60) << " " << t.note.host_reason);
    DosHandle handle = kDosNoHandle;
    EXPECT_EQ(host_.open(t.dos_path.c_str(), t.access, t.create, t.share, 0, &handle),
              t.note.error);
    EXPECT_EQ(take(), std::vector<Seen>{t.note});
  }
}

// A drive letter without a host directory, and C: without a setting, in the sysop's words.
TEST_F(Notes, DriveSettingsAreNamedAsTheSysopSetsThem) {
  const struct {
    const char* dos_path;
    std::string host_path;
    std::string reason;
    std::string mapping;
    bool unmapped;
  } cases[] = {
#ifdef _WIN32
      // A letter without a setting is the host's own drive there, and so is never unmapped: the
      // host looks in a directory the temp dir's D: and E: do not have.
      {"D:\\TARNWICK-NONE\\X.DAT", "D:\\TARNWICK-NONE\\X.DAT", kNoPath,
       "TARNWICK_DRIVE_D is not set, so D: is D:\\", false},
      {"e:\\TARNWICK-NONE\\X.DAT", "E:\\TARNWICK-NONE\\X.DAT", kNoPath,
       "TARNWICK_DRIVE_E is empty, so E: is E:\\", false},
      {"C:\\", root_.path(), "", c_is_root(), false},
#else
      {"D:\\X.DAT", "", "", "TARNWICK_DRIVE_D is not set", true},
      {"e:\\X.DAT", "", "", "TARNWICK_DRIVE_E is empty", true},
      {"C:\\", root_.path(), "Is a directory", c_is_root(), false},
#endif
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.dos_path);
    DosHandle handle = kDosNoHandle;
    const DosOpenError error = host_.open(t.dos_path, DosAccess::read_write,
                                          DosCreate::open_existing, kDosDenyNone, 0, &handle);
    const std::vector<Seen> notes = take();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].error, error);
    EXPECT_EQ(notes[0].host_path, t.host_path);
    EXPECT_EQ(notes[0].host_reason, t.reason);
    EXPECT_EQ(notes[0].mapping, t.mapping);
    EXPECT_EQ(notes[0].unmapped_drive, t.unmapped);
  }
  const ScopedEnv no_c{"TARNWICK_DRIVE_C", nullptr};
#ifdef _WIN32
  // The temp dir is on the host's C:, which an unset C: stands for.
  const std::string missing = at_root("NOPE.DAT");
  const std::string unset_c = "TARNWICK_DRIVE_C is not set, so C: is C:\\";
#else
  const std::string missing = "C:" + at_root("NOPE.DAT");
  const std::string unset_c = "TARNWICK_DRIVE_C is not set, so C: is /";
#endif
  DosHandle handle = kDosNoHandle;
  host_.open(missing.c_str(), DosAccess::read, DosCreate::open_existing, kDosDenyNone, 0, &handle);
  EXPECT_EQ(take(),
            std::vector<Seen>{failed_open(missing, at_root("NOPE.DAT"), DosOpenError::not_found,
                                          kNoFile, unset_c, DosCreate::open_existing)});
}

TEST_F(Notes, AFileTestThatFindsNoFileSaysWhatIsThere) {
  const bool twice = make_sub_and_twins(root_);
  const std::string kTwins = twins_listed(root_);
  const std::string long_name(300, 'N');
  const auto no_file = [&](std::string dos_path, std::string host_path, DosOpenError error,
                           std::string reason, std::string mapping, bool unmapped) {
    Seen s = failed_open(std::move(dos_path), std::move(host_path), error, std::move(reason),
                         std::move(mapping), DosCreate::open_existing);
    s.request = DosNoteRequest::file_test;
    s.unmapped_drive = unmapped;
    return s;
  };
  struct Case {
    std::string dos_path;
    Seen note;
  };
  std::vector<Case> cases = {
      {"C:\\NOPE.DAT", no_file("C:\\NOPE.DAT", at_root("NOPE.DAT"), DosOpenError::not_found,
                               kNoFile, c_is_root(), false)},
      // Not there, as the host says of a name longer than it allows.
      {"C:\\" + long_name, no_file("C:\\" + long_name, at_root(long_name), DosOpenError::not_found,
                                   kTooLong, c_is_root(), false)},
      {"C:\\SUB",
       no_file("C:\\SUB", at_root("SUB"), DosOpenError::is_directory, "", c_is_root(), false)},
#ifdef _WIN32
      {"D:\\TARNWICK-NONE\\X.DAT",
       no_file("D:\\TARNWICK-NONE\\X.DAT", "D:\\TARNWICK-NONE\\X.DAT", DosOpenError::not_found,
               kNoPath, "TARNWICK_DRIVE_D is not set, so D: is D:\\", false)},
#else
      {"D:\\X.DAT",
       no_file("D:\\X.DAT", "", DosOpenError::not_found, "", "TARNWICK_DRIVE_D is not set", true)},
#endif
  };
  if (twice) {
    cases.push_back({"C:\\TWICE.DAT", no_file("C:\\TWICE.DAT", "", DosOpenError::ambiguous_name,
                                              kTwins, c_is_root(), false)});
  }
  for (const auto& t : cases) {
    SCOPED_TRACE(t.dos_path.substr(0, 60));
    EXPECT_FALSE(host_.file_exists(t.dos_path.c_str()));
    EXPECT_EQ(take(), std::vector<Seen>{t.note});
  }
}

TEST_F(Notes, ACurrentDirectoryWithoutDosFormSaysWhy) {
  TempDir elsewhere;
  TempDir drive_d;
  const std::string long_dir = at_root(std::string(78, 'N'));  // "C:\" and 78: 81 characters
  make_dirs(long_dir);
  const auto no_cwd = [](std::string host_dir, DosCwdTrouble trouble, std::string mapping) {
    Seen s;
    s.request = DosNoteRequest::current_dir;
    s.host_path = std::move(host_dir);
    s.cwd = trouble;
    s.mapping = std::move(mapping);
    return s;
  };
  char dos_dir[kDosMaxCurrentDir + 1];
  // On Windows every directory with a drive letter lies under that drive, and the current
  // directory cannot be removed while it is one: only the DOS form can be too long there.
#ifndef _WIN32
  {
    const ScopedCwd in(elsewhere.path());
    EXPECT_FALSE(host_.current_dir(dos_dir, sizeof dos_dir));
    EXPECT_EQ(take(),
              std::vector<Seen>{no_cwd(elsewhere.path(), DosCwdTrouble::outside, c_is_root())});
    const ScopedEnv d{"TARNWICK_DRIVE_D", drive_d.path().c_str()};
    EXPECT_FALSE(host_.current_dir(dos_dir, sizeof dos_dir));
    EXPECT_EQ(take(),
              std::vector<Seen>{no_cwd(elsewhere.path(), DosCwdTrouble::outside,
                                       c_is_root() + ", TARNWICK_DRIVE_D=" + drive_d.path())});
  }
#endif
  {
    const ScopedCwd in(long_dir);
    EXPECT_FALSE(host_.current_dir(dos_dir, sizeof dos_dir));
    EXPECT_EQ(take(), std::vector<Seen>{no_cwd(long_dir, DosCwdTrouble::too_long, c_is_root())});
  }
#ifndef _WIN32
  {
    const std::string doomed = at_root("GONE");
    make_dirs(doomed);
    const ScopedCwd in(doomed);
    fs::remove(doomed);
    EXPECT_FALSE(host_.current_dir(dos_dir, sizeof dos_dir));
    EXPECT_EQ(take(), std::vector<Seen>{no_cwd("", DosCwdTrouble::unreadable, "")});
  }
#endif
  EXPECT_TRUE(host_.current_dir(dos_dir, sizeof dos_dir));
  EXPECT_EQ(take(), std::vector<Seen>{});
}

TEST_F(Notes, ATransferThatMovesLessSaysWhereAndHowLongTheFileIs) {
  write_file(at_root("F.DAT"), pattern_bytes(100, 3));
  DosHandle handle = kDosNoHandle;
  ASSERT_EQ(
      host_.open("C:\\F.DAT", DosAccess::read, DosCreate::open_existing, kDosDenyNone, 0, &handle),
      DosOpenError::none);
  char buffer[256];
  const auto transfer = [&](DosNoteRequest request, std::uint64_t offset, std::uint64_t length,
                            std::int64_t moved, std::string reason) {
    Seen s;
    s.request = request;
    s.dos_path = "C:\\F.DAT";
    s.host_path = at_root("F.DAT");
    s.host_reason = std::move(reason);
    s.offset = offset;
    s.length = length;
    s.moved = moved;
    s.file_length = 100;
    return s;
  };
  EXPECT_EQ(host_.read_at(handle, 0, buffer, 100), 100);
  EXPECT_EQ(take(), std::vector<Seen>{});
  EXPECT_EQ(host_.read_at(handle, 0, buffer, 256), 100);
  EXPECT_EQ(host_.read_at(handle, 100, buffer, 156), 0);
  EXPECT_EQ(take(), (std::vector<Seen>{transfer(DosNoteRequest::read, 0, 256, 100, ""),
                                       transfer(DosNoteRequest::read, 100, 156, 0, "")}));
  // A handle open for reading only: the host refuses the write.
  EXPECT_EQ(host_.write_at(handle, 0, buffer, 10), -1);
#ifdef _WIN32
  const std::string read_only_handle = "Access is denied";
#else
  const std::string read_only_handle = "Bad file descriptor";
#endif
  EXPECT_EQ(take(),
            std::vector<Seen>{transfer(DosNoteRequest::write, 0, 10, -1, read_only_handle)});
  host_.close(handle);
  // A lock of a handle that is not open fails for good, and says so.
  EXPECT_EQ(host_.lock(handle, 0, 10, 0), DosLockResult::invalid);
  const std::vector<Seen> notes = take();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].kind, DosNoteKind::failed);
  EXPECT_EQ(notes[0].request, DosNoteRequest::lock);
  EXPECT_EQ(notes[0].host_reason, "not an open handle");
}

// Another node: a child that holds a lock of the first 256 bytes of C:\F.DAT, or the file open
// deny all, until it is told to let go ('U'), then reports that it has ('R').
// args: drive C:'s host directory, "lock" or "deny all".
int hold_f_dat(Peer& test, const ChildArgs& args) {
  set_env("TARNWICK_DRIVE_C", args.at(0).c_str());
  const bool deny_all = args.at(1) == "deny all";
  const DosServices& dos = dos_host_services();
  DosHandle handle = kDosNoHandle;
  if (dos.open("C:\\F.DAT", DosAccess::read_write, DosCreate::open_existing,
               deny_all ? kDosDenyAll : kDosDenyNone, 0, &handle) != DosOpenError::none ||
      (!deny_all && dos.lock(handle, 0, 256, 0) != DosLockResult::granted)) {
    test.send('F');
    return 1;
  }
  test.send('H');
  test.receive();
  if (!deny_all) dos.unlock(handle, 0, 256);
  dos.close(handle);
  test.send('R');
  return 0;
}

const ChildRole kFileHolder{"Notes.file_holder", hold_f_dat};

class OtherNode {
 public:
  OtherNode(const std::string& drive_c, bool deny_all)
      : child_(kFileHolder, {drive_c, deny_all ? "deny all" : "lock"}) {}
  bool holding() { return child_.peer().receive() == 'H'; }
  void let_go() { child_.peer().send('U'); }
  bool let_go_and_wait() {
    let_go();
    return child_.peer().receive() == 'R';
  }
  int join() { return child_.join(); }

 private:
  Child child_;
};

TEST_F(Notes, EachWindowAnotherNodeKeepsALockWaitingIsNotedAndSoIsItsEnd) {
  write_file(at_root("F.DAT"), pattern_bytes(512, 4));
  const auto lock_note = [&](DosNoteKind kind, std::uint32_t waited_ms) {
    Seen s;
    s.kind = kind;
    s.request = DosNoteRequest::lock;
    s.dos_path = "C:\\F.DAT";
    s.host_path = at_root("F.DAT");
    s.length = 256;
    s.waited_ms = waited_ms;
    return s;
  };
  DosHandle handle = kDosNoHandle;
  ASSERT_EQ(host_.open("C:\\F.DAT", DosAccess::read_write, DosCreate::open_existing, kDosDenyNone,
                       0, &handle),
            DosOpenError::none);
  // Granted at the first look after a window that passed: the wait ends there.
  {
    OtherNode other(root_.path(), false);
    ASSERT_TRUE(other.holding());
    EXPECT_EQ(host_.lock(handle, 0, 256, 30), DosLockResult::conflict);
    EXPECT_EQ(host_.lock(handle, 0, 256, 30), DosLockResult::conflict);
    EXPECT_EQ(take(), (std::vector<Seen>{lock_note(DosNoteKind::waited, 30),
                                         lock_note(DosNoteKind::waited, 30)}));
    ASSERT_TRUE(other.let_go_and_wait());
    EXPECT_EQ(host_.lock(handle, 0, 256, 1000), DosLockResult::granted);
    EXPECT_EQ(take(), std::vector<Seen>{lock_note(DosNoteKind::wait_over, 0)});
    EXPECT_EQ(other.join(), 0);
  }
  EXPECT_EQ(host_.unlock(handle, 0, 256), DosLockResult::granted);
  EXPECT_EQ(host_.lock(handle, 0, 256, 1000), DosLockResult::granted);
  EXPECT_EQ(host_.unlock(handle, 0, 256), DosLockResult::granted);
  EXPECT_EQ(take(), std::vector<Seen>{});
  // Granted within the window it waited in.
  {
    OtherNode other(root_.path(), false);
    ASSERT_TRUE(other.holding());
    other.let_go();
    EXPECT_EQ(host_.lock(handle, 0, 256, 5000), DosLockResult::granted);
    const std::vector<Seen> notes = take();
    // The other node may have let go before the first look; then there was no wait.
    EXPECT_TRUE(notes.empty() || notes == std::vector<Seen>{lock_note(DosNoteKind::wait_over, 0)})
        << testing::PrintToString(notes);
    EXPECT_EQ(other.join(), 0);
  }
  host_.close(handle);
}

TEST_F(Notes, EachWindowAnotherNodeKeepsAnOpenWaitingIsNotedAndSoIsItsEnd) {
  write_file(at_root("F.DAT"), pattern_bytes(512, 5));
  const auto open_note = [&](DosNoteKind kind, DosOpenError error, std::uint32_t waited_ms) {
    Seen s;
    s.kind = kind;
    s.dos_path = "C:\\F.DAT";
    s.host_path = at_root("F.DAT");
    s.error = error;
    s.mapping = c_is_root();
    s.waited_ms = waited_ms;
    return s;
  };
  OtherNode other(root_.path(), true);
  ASSERT_TRUE(other.holding());
  DosHandle handle = kDosNoHandle;
  EXPECT_EQ(
      host_.open("C:\\F.DAT", DosAccess::read, DosCreate::open_existing, kDosDenyNone, 30, &handle),
      DosOpenError::sharing_violation);
  EXPECT_EQ(take(),
            std::vector<Seen>{open_note(DosNoteKind::waited, DosOpenError::sharing_violation, 30)});
  ASSERT_TRUE(other.let_go_and_wait());
  ASSERT_EQ(host_.open("C:\\F.DAT", DosAccess::read, DosCreate::open_existing, kDosDenyNone, 1000,
                       &handle),
            DosOpenError::none);
  EXPECT_EQ(take(), std::vector<Seen>{open_note(DosNoteKind::wait_over, DosOpenError::none, 0)});
  host_.close(handle);
  EXPECT_EQ(other.join(), 0);
  // Without a hook nothing is gathered: the host is told nobody listens.
  dos_set_note_hook(nullptr);
  EXPECT_FALSE(dos_noting());
  EXPECT_EQ(host_.open("C:\\NOPE.DAT", DosAccess::read, DosCreate::open_existing, kDosDenyNone, 0,
                       &handle),
            DosOpenError::not_found);
  dos_set_note_hook(record);
  EXPECT_EQ(take(), std::vector<Seen>{});
}

}  // namespace
