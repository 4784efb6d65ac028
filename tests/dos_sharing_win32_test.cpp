// The Windows host's sharing marks and locks against what the host itself may do: another
// program's lock of the whole file or of its data, a handle the host lets only read, a lock call
// that fails for a reason of its own, and a node stopped in the middle of its test.  Another
// handle of this process stands for another program or another node: the host weighs every
// handle's locks and share flags against every other's, whichever process made it.  What the
// host never does on demand (refuse a lock outright, refuse the right to write attributes) is
// made to happen through the table of host calls beneath the host's sharing code, or through the
// primitives beneath the frame (dos/host.h).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dos/dos.h"
#include "dos/host.h"
#include "dos/win32/host_calls.h"
#include "tests/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::wstring wide(const std::string& utf8) {
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), length);
  return text;
}

std::uint64_t mark_byte(DosShareMark mark) {
  return kDosShareMarkBase + mark;
}

// Another program's handle on the file, reading it and sharing everything, so that the host's
// share flags keep out none of the opens tried beside it: only its locks are in the way.
class OtherHandle {
 public:
  explicit OtherHandle(const std::string& host_path)
      : file_(CreateFileW(wide(host_path).c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, 0, nullptr)) {}
  ~OtherHandle() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  OtherHandle(const OtherHandle&) = delete;
  OtherHandle& operator=(const OtherHandle&) = delete;

  // Asked not to wait.  A length of 0 is the whole file, as programs lock it on Windows:
  // from 0, MAXDWORD:MAXDWORD bytes.
  bool lock(std::uint64_t offset, std::uint64_t length, bool exclusive) {
    OVERLAPPED where = at(offset);
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0u);
    return LockFileEx(file_, flags, 0, low(length), high(length), &where) != 0;
  }
  bool unlock(std::uint64_t offset, std::uint64_t length) {
    OVERLAPPED where = at(offset);
    return UnlockFileEx(file_, 0, low(length), high(length), &where) != 0;
  }

 private:
  static OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return where;
  }
  static DWORD low(std::uint64_t length) {
    return length == 0 ? MAXDWORD : static_cast<DWORD>(length & 0xFFFFFFFFu);
  }
  static DWORD high(std::uint64_t length) {
    return length == 0 ? MAXDWORD : static_cast<DWORD>(length >> 32);
  }
  HANDLE file_;
};

constexpr std::uint64_t kWholeFile = 0;

// The host's lock calls, counted, and refused with `refusal` while it is set.
struct LockFault {
  const DosWin32Calls* host = nullptr;
  DWORD refusal = 0;
  int calls = 0;
};
LockFault lock_fault;

BOOL WINAPI faulty_lock(HANDLE file, DWORD flags, DWORD reserved, DWORD low, DWORD high,
                        LPOVERLAPPED where) {
  if (lock_fault.refusal == 0)
    return lock_fault.host->lock_file(file, flags, reserved, low, high, where);
  ++lock_fault.calls;
  SetLastError(lock_fault.refusal);
  return FALSE;
}

// An open that asks for the right to write the file's attributes beside reading is refused as
// the host refuses it on a file the user may not write.
const DosWin32Calls* host_opens = nullptr;

HANDLE WINAPI open_without_write_rights(LPCWSTR name, DWORD access, DWORD share,
                                        LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                        DWORD attributes, HANDLE template_file) {
  if ((access & FILE_WRITE_ATTRIBUTES) != 0 && (access & GENERIC_WRITE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return host_opens->create_file(name, access, share, security, disposition, attributes,
                                 template_file);
}

std::vector<DosNote>* kept_notes = nullptr;
std::vector<std::string>* kept_reasons = nullptr;

void keep_note(const DosNote& note) {
  kept_notes->push_back(note);
  kept_reasons->push_back(note.host_reason);
}

// The notes made while it lives, and the host's own calls again whatever ends the test.
class KeptNotes {
 public:
  KeptNotes() {
    kept_notes = &notes;
    kept_reasons = &reasons;
    previous_ = dos_set_note_hook(keep_note);
  }
  ~KeptNotes() {
    dos_set_note_hook(previous_);
    dos_win32_install_calls(nullptr);
    kept_notes = nullptr;
    kept_reasons = nullptr;
  }
  KeptNotes(const KeptNotes&) = delete;
  KeptNotes& operator=(const KeptNotes&) = delete;
  void clear() {
    notes.clear();
    reasons.clear();
  }
  std::vector<DosNote> notes;
  std::vector<std::string> reasons;  // each note's host reason, copied

 private:
  DosNoteHook previous_ = nullptr;
};

class WindowsSharing : public ::testing::Test {
 protected:
  void SetUp() override { write_file(file_, pattern_bytes(1024, 3)); }

  DosOpenError open(DosAccess access, std::uint16_t share, std::uint32_t window_ms,
                    DosHandle* handle) {
    *handle = kDosNoHandle;
    return dos_ops().open(path_.c_str(), access, DosCreate::open_existing, share, window_ms,
                          handle);
  }
  // Opens and closes again: whether it was granted.
  DosOpenError open_and_close(DosAccess access, std::uint16_t share, std::uint32_t window_ms = 0) {
    DosHandle handle = kDosNoHandle;
    const DosOpenError error = open(access, share, window_ms, &handle);
    if (error == DosOpenError::none) dos_ops().close(handle);
    return error;
  }
  // Whether an open of another host (or of another Wine, which sees none of our share flags)
  // would find none of the marks it opposes: its test is an exclusive lock of each of them.
  bool another_host_finds_no_mark_against(DosAccess access, std::uint16_t share) {
    DosShareMarks marks{};
    if (!dos_share_marks(access, share, &marks)) return false;
    OtherHandle tester(file_);
    for (unsigned mark = 0; mark < kDosShareMarkCount; ++mark) {
      if ((marks.opposing & (1u << mark)) == 0) continue;
      const std::uint64_t byte = mark_byte(static_cast<DosShareMark>(mark));
      if (!tester.lock(byte, 1, true)) return false;
      tester.unlock(byte, 1);
    }
    return true;
  }

  ScopedEnv share_on_{"TARNWICK_SHARE", nullptr};
  TempDir dir_;
  const std::string file_ = dir_ / "USERS.DAT";
  const std::string path_ = dos_path_of(file_);
};

// Another program's lock of the whole file, shared or exclusive, covers the marks and hides
// whatever is beneath them: an open is refused while it is held, and granted within its window
// once it goes, with every mark of its own.  The round of the finding: an open made under the
// lock that went on without its marks would stay open without them, and after the lock goes a
// writer of another host would be let in beside a deny-write reader.
TEST_F(WindowsSharing, AForeignWholeFileLockKeepsOpensOutUntilItGoesAndNoneOpensWithoutMarks) {
  for (const bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "an exclusive lock of the whole file"
                           : "a shared lock of the whole file");
    OtherHandle program(file_);
    ASSERT_TRUE(program.lock(0, kWholeFile, exclusive));
    DosHandle first = kDosNoHandle;
    {
      const KeptTrace trace;
      const KeptNotes kept;
      EXPECT_EQ(open(DosAccess::read, kDosDenyWrite, 0, &first), DosOpenError::sharing_violation);
      EXPECT_TRUE(
          trace.says("sharing violation: a lock of another program covers the sharing "
                     "marks, 1 look"))
          << trace.all();
      // The note tells a program the same, as the Linux host's does.
      ASSERT_EQ(kept.notes.size(), 1u);
      EXPECT_EQ(kept.notes[0].kind, DosNoteKind::waited);
      EXPECT_TRUE(kept.notes[0].foreign_lock);
      EXPECT_EQ(kept.reasons[0], "a lock of another program covers the sharing marks");
    }
    ASSERT_TRUE(program.unlock(0, kWholeFile));
    if (first != kDosNoHandle) {
      EXPECT_FALSE(another_host_finds_no_mark_against(DosAccess::read_write, kDosDenyNone))
          << "a read/write open of another host let in beside a deny-write reader";
      dos_ops().close(first);
    }

    // Let go 30 ms into a window of 1,000 ms: granted soon after, and holding its marks.
    ASSERT_TRUE(program.lock(0, kWholeFile, exclusive));
    // The clock starts before the thread that lets go, so the 30 ms it sleeps lie inside what
    // is measured however late the open itself begins.
    const Clock::time_point start = Clock::now();
    std::thread lets_go([&] {
      Sleep(30);
      program.unlock(0, kWholeFile);
    });
    DosHandle reader = kDosNoHandle;
    const DosOpenError error = open(DosAccess::read, kDosDenyWrite, 1000, &reader);
    const double waited = ms_since(start);
    lets_go.join();
    ASSERT_EQ(error, DosOpenError::none);
    EXPECT_GE(waited, 25.0);
    EXPECT_LT(waited, 500.0);
    EXPECT_FALSE(another_host_finds_no_mark_against(DosAccess::read_write, kDosDenyNone));
    EXPECT_TRUE(another_host_finds_no_mark_against(DosAccess::read, kDosDenyNone));
    dos_ops().close(reader);
    EXPECT_TRUE(another_host_finds_no_mark_against(DosAccess::read_write, kDosDenyNone));
  }
}

// DOS programs lock regions of data, never the marks: such a lock refuses no open of any kind
// (beside a program that reads the file, which no deny-read or deny-all open may join).
TEST_F(WindowsSharing, AForeignLockOfDataBytesNeverRefusesAnOpen) {
  const struct {
    DosAccess access;
    std::uint16_t share;
  } opens[] = {{DosAccess::read, kDosDenyNone},
               {DosAccess::read_write, kDosDenyNone},
               {DosAccess::write, kDosDenyNone},
               {DosAccess::read, kDosDenyWrite},
               {DosAccess::read_write, kDosDenyWrite}};
  for (const bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    OtherHandle program(file_);
    ASSERT_TRUE(program.lock(0, 1024, exclusive));
    for (const auto& kind : opens) {
      SCOPED_TRACE(dos_share_text(kind.share));
      SCOPED_TRACE(static_cast<int>(kind.access));
      EXPECT_EQ(open_and_close(kind.access, kind.share), DosOpenError::none);
    }
  }
}

// The limit of a reader that the host lets only read: it sets its marks, which the other host's
// nodes see, but does not test theirs, and says so in the trace.
TEST_F(WindowsSharing, LimitAReaderTheHostLetsOnlyReadSetsItsMarksUntestedAndSaysSo) {
  OtherHandle deny_read_node(file_);  // another open's deny-read mark, which it cannot see
  ASSERT_TRUE(deny_read_node.lock(mark_byte(kDosMarkDeniesRead), 1, false));
  const KeptTrace trace;
  host_opens = dos_win32_install_calls(nullptr);
  DosWin32Calls calls = *host_opens;
  calls.create_file = open_without_write_rights;
  dos_win32_install_calls(&calls);
  DosHandle reader = kDosNoHandle;
  const DosOpenError error = open(DosAccess::read, kDosDenyNone, 0, &reader);
  dos_win32_install_calls(nullptr);
  EXPECT_EQ(error, DosOpenError::none);
  EXPECT_TRUE(trace.says("a handle the host lets only read cannot test the other host's marks"))
      << trace.all();
  // Its read mark is set: an open that denies read finds it.
  EXPECT_FALSE(another_host_finds_no_mark_against(DosAccess::read, kDosDenyRead));
  if (reader != kDosNoHandle) dos_ops().close(reader);
}

// A lock call the host fails for a reason other than another handle's lock (a file system
// without locks, a handle gone bad) will fail the same way at every look: it is reported at the
// first, whatever the window, as a region lock refused for good or an open that failed, with
// the host's reason in the note.
TEST_F(WindowsSharing, ALockTheHostRefusesForAReasonOfItsOwnIsReportedAtTheFirstLook) {
  const struct {
    DWORD refusal;
    const char* reason;  // how the note's host reason begins
  } refusals[] = {{ERROR_NOT_SUPPORTED, "error 50"},
                  {ERROR_INVALID_HANDLE, "The handle is invalid"}};
  enum class Request { lock, lock_blocks, open };
  KeptNotes kept;
  const std::vector<DosNote>& notes = kept.notes;
  const std::vector<std::string>& reasons = kept.reasons;
  lock_fault.host = dos_win32_install_calls(nullptr);
  DosWin32Calls calls = *lock_fault.host;
  calls.lock_file = faulty_lock;
  for (const auto& r : refusals) {
    for (const Request request : {Request::lock, Request::lock_blocks, Request::open}) {
      SCOPED_TRACE(testing::Message()
                   << "host error " << r.refusal << ", request " << static_cast<int>(request));
      DosHandle handle = kDosNoHandle;
      if (request != Request::open) {
        ASSERT_EQ(open(DosAccess::read_write, kDosDenyNone, 0, &handle), DosOpenError::none);
      }
      kept.clear();
      lock_fault = {lock_fault.host, r.refusal, 0};
      dos_win32_install_calls(&calls);
      if (request == Request::lock) {
        EXPECT_EQ(dos_ops().lock(handle, 0, 10, 1000), DosLockResult::invalid);
      } else if (request == Request::lock_blocks) {
        EXPECT_EQ(dos_ops().lock_blocks(handle, 0, 1024, 256, 1000), DosLockResult::invalid);
      } else {
        EXPECT_EQ(open(DosAccess::read, kDosDenyNone, 1000, &handle), DosOpenError::other);
      }
      dos_win32_install_calls(nullptr);
      lock_fault.refusal = 0;
      EXPECT_EQ(lock_fault.calls, 1);
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0].kind, DosNoteKind::failed);
      EXPECT_EQ(notes[0].request,
                request == Request::open ? DosNoteRequest::open : DosNoteRequest::lock);
      EXPECT_EQ(reasons[0].rfind(r.reason, 0), 0u) << reasons[0];
      if (request == Request::open) {
        EXPECT_EQ(notes[0].error, DosOpenError::other);
      } else {
        EXPECT_EQ(dos_ops().lock(handle, 0, 10, 0), DosLockResult::granted)
            << "the refused request left a lock behind";
      }
      if (handle != kDosNoHandle) dos_ops().close(handle);
    }
  }
}

// The limit of a Windows node stopped in the middle of its test (a debugger, a suspended
// process): its exclusive test lock on the deny-read mark reads to every reader as a mark,
// since a Windows open cannot look at a lock without taking it, and a reader deny none (which
// DOS lets in beside any reader) is refused for the whole of its window.  An open that does not
// oppose that mark is not in its way.
TEST_F(WindowsSharing, LimitAStoppedWindowsTestRefusesAReaderWithoutConflictForItsWindow) {
  OtherHandle stopped_node(file_);
  ASSERT_TRUE(stopped_node.lock(mark_byte(kDosMarkDeniesRead), 1, true));
  EXPECT_EQ(open_and_close(DosAccess::write, kDosDenyNone), DosOpenError::none);
  constexpr std::uint32_t kWindow = 200;
  const KeptTrace trace;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(open_and_close(DosAccess::read, kDosDenyNone, kWindow),
            DosOpenError::sharing_violation);
  const double refused_after = ms_since(start);
  EXPECT_GE(refused_after, 200.0);
  EXPECT_GT(trace.looks(), 1) << trace.all();
  std::printf(
      "figure: a reader deny none beside a stopped Windows test of the deny-read mark: window "
      "%u ms, refused after %d looks, %.1f ms\n",
      kWindow, trace.looks(), refused_after);
  ASSERT_TRUE(stopped_node.unlock(mark_byte(kDosMarkDeniesRead), 1));
  EXPECT_EQ(open_and_close(DosAccess::read, kDosDenyNone), DosOpenError::none);
}

// A sharing mark of its own that the host refuses to set (a shared lock failing for a reason of
// its own) fails the open at its first look, and the test locks it held on the marks it opposes
// go with it: no node of the other host is kept out by them.
BOOL WINAPI refused_shared_lock(HANDLE file, DWORD flags, DWORD reserved, DWORD low, DWORD high,
                                LPOVERLAPPED where) {
  if ((flags & LOCKFILE_EXCLUSIVE_LOCK) == 0 && where->OffsetHigh != 0) {
    ++lock_fault.calls;
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  return lock_fault.host->lock_file(file, flags, reserved, low, high, where);
}

TEST_F(WindowsSharing, AMarkTheHostRefusesToSetFailsTheOpenAndLetsGoOfItsTests) {
  KeptNotes kept;
  lock_fault.host = dos_win32_install_calls(nullptr);
  lock_fault.calls = 0;
  DosWin32Calls calls = *lock_fault.host;
  calls.lock_file = refused_shared_lock;
  DosHandle handle = kDosNoHandle;
  {
    const KeptTrace trace;
    dos_win32_install_calls(&calls);
    EXPECT_EQ(open(DosAccess::read, kDosDenyNone, 1000, &handle), DosOpenError::other);
    dos_win32_install_calls(nullptr);
    EXPECT_TRUE(trace.says("failed: error 50")) << trace.all();
  }
  EXPECT_EQ(lock_fault.calls, 1);
  ASSERT_EQ(kept.notes.size(), 1u);
  EXPECT_EQ(kept.notes[0].kind, DosNoteKind::failed);
  EXPECT_EQ(kept.notes[0].error, DosOpenError::other);
  // The reader tested the deny-read mark before it set its own: that test lock is gone.
  EXPECT_TRUE(another_host_finds_no_mark_against(DosAccess::read, kDosDenyNone));
  EXPECT_EQ(open_and_close(DosAccess::read_write, kDosDenyAll), DosOpenError::none);
}

// An open that empties the file ("w") is granted first and empties it after: when the host then
// refuses the truncate, the open fails with the host's reason, the file is as it was, and nothing
// of the open stays behind (no handle, no share flags, no mark: a deny-all open gets the file).
DWORD truncate_refusal = 0;
bool refused_truncate(DosHostFile, DosHostError* error) {
  *error = truncate_refusal;
  return false;
}

TEST_F(WindowsSharing, ATruncateTheHostRefusesAfterTheGrantFailsTheOpenAndLeavesTheFile) {
  const struct {
    DWORD error;
    DosOpenError dos;
    const char* words;
  } refusals[] = {
      {ERROR_WRITE_PROTECT, DosOpenError::access_denied, "The media is write protected"},
      {ERROR_DISK_FULL, DosOpenError::other, "There is not enough space on the disk"}};
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.words);
    KeptNotes kept;
    DosHost host = dos_host_own();
    host.truncate = refused_truncate;
    truncate_refusal = refusal.error;
    const DosHost* previous = dos_install_host(&host);
    DosHandle handle = kDosNoHandle;
    {
      const KeptTrace trace;
      EXPECT_EQ(dos_ops().open(path_.c_str(), DosAccess::read_write, DosCreate::create_or_truncate,
                               kDosDenyWrite, 0, &handle),
                refusal.dos);
      EXPECT_TRUE(trace.says(std::string("open ") + path_ + ": " +
                             dos_open_error_text(refusal.dos) + " (error " +
                             std::to_string(refusal.error)))
          << trace.all();
    }
    dos_install_host(previous);
    ASSERT_EQ(kept.notes.size(), 1u);
    EXPECT_EQ(kept.notes[0].kind, DosNoteKind::failed);
    EXPECT_EQ(kept.notes[0].request, DosNoteRequest::open);
    EXPECT_EQ(kept.notes[0].error, refusal.dos);
    EXPECT_EQ(kept.reasons[0], refusal.words);
    EXPECT_EQ(read_file(file_), pattern_bytes(1024, 3));
    EXPECT_EQ(open_and_close(DosAccess::read_write, kDosDenyAll), DosOpenError::none);
  }
}

// The host's translators, as tables: what its errors mean to DOS, what an open asks of it, and
// which names it cannot hold.
TEST(WindowsHostWords, EachHostErrorIsTheDosErrorItMeans) {
  const struct {
    DWORD error;
    DosOpenError dos;
  } rows[] = {
      {ERROR_FILE_NOT_FOUND, DosOpenError::not_found},
      {ERROR_PATH_NOT_FOUND, DosOpenError::not_found},
      {ERROR_INVALID_NAME, DosOpenError::not_found},
      {ERROR_BAD_PATHNAME, DosOpenError::not_found},
      {ERROR_INVALID_DRIVE, DosOpenError::not_found},
      {ERROR_BAD_NETPATH, DosOpenError::not_found},
      {ERROR_BAD_NET_NAME, DosOpenError::not_found},
      {ERROR_DIRECTORY, DosOpenError::not_found},
      {ERROR_SHARING_VIOLATION, DosOpenError::sharing_violation},
      {ERROR_ACCESS_DENIED, DosOpenError::access_denied},
      {ERROR_WRITE_PROTECT, DosOpenError::access_denied},
      {ERROR_TOO_MANY_OPEN_FILES, DosOpenError::too_many_open_files},
      {ERROR_FILE_EXISTS, DosOpenError::exists},
      {ERROR_ALREADY_EXISTS, DosOpenError::exists},
      {ERROR_FILENAME_EXCED_RANGE, DosOpenError::name_too_long},
      {ERROR_CANT_RESOLVE_FILENAME, DosOpenError::link_loop},
      {ERROR_LOCK_VIOLATION, DosOpenError::other},
      {ERROR_DISK_FULL, DosOpenError::other},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    EXPECT_EQ(dos_win32_open_error(row.error), row.dos);
  }
}

// Writing alone asks for no read access (a deny-read open elsewhere lets it in, as on DOS) but
// may read the length and times; a file to be emptied is opened as it is, never CREATE_ALWAYS,
// which would empty it before the grant and drop its attributes.
TEST(WindowsHostWords, EachOpenAsksTheHostForWhatDosAsks) {
  EXPECT_EQ(dos_win32_desired_access(DosAccess::read), DWORD{GENERIC_READ});
  EXPECT_EQ(dos_win32_desired_access(DosAccess::write),
            DWORD{GENERIC_WRITE | FILE_READ_ATTRIBUTES});
  EXPECT_EQ(dos_win32_desired_access(DosAccess::read_write), DWORD{GENERIC_READ | GENERIC_WRITE});
  const struct {
    DosCreate create;
    DWORD disposition;
  } rows[] = {{DosCreate::open_existing, OPEN_EXISTING},
              {DosCreate::create_new, CREATE_NEW},
              {DosCreate::create_or_truncate, OPEN_ALWAYS},
              {DosCreate::open_or_create, OPEN_ALWAYS}};
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.create));
    EXPECT_EQ(dos_win32_disposition(row.create), row.disposition);
  }
}

TEST(WindowsHostWords, ANameLongerThanTheHostHoldsIsToldWithoutAskingIt) {
  const std::wstring drive = L"C:\\";
  const struct {
    std::wstring path;
    bool too_long;
  } rows[] = {
      {drive + std::wstring(255, L'a'), false},
      {drive + std::wstring(256, L'a'), true},  // a component of 256 characters
      {drive + std::wstring(200, L'a') + L"\\" + std::wstring(55, L'b'), false},  // 259 in all
      {drive + std::wstring(200, L'a') + L"\\" + std::wstring(56, L'b'), true},   // 260 in all
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path.size());
    EXPECT_EQ(dos_win32_name_too_long(row.path), row.too_long);
  }
}

}  // namespace

namespace {

// A pause with less than a millisecond left must not Sleep(1): a tick of the host's timer can
// last up to 15.6 ms, far past the window's end.
int whole_ticks = 0;
int yields = 0;
VOID WINAPI counting_sleep(DWORD milliseconds) {
  ++(milliseconds == 0 ? yields : whole_ticks);
  Sleep(milliseconds);
}

TEST(WindowsPause, UnderAMillisecondLeftNeverSleepsATick) {
  const DosWin32Calls* own = dos_win32_install_calls(nullptr);
  DosWin32Calls calls = *own;
  calls.sleep = counting_sleep;
  dos_win32_install_calls(&calls);
  const struct {
    long long left_us;
    int whole_ticks;
  } rows[] = {{1, 0}, {999, 0}, {1000, 1}, {5000, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.left_us << " us left");
    whole_ticks = yields = 0;
    dos_host_own().pause(0, row.left_us);
    EXPECT_EQ(whole_ticks, row.whole_ticks);
    // How often it yields on the machine's clock is the scheduler's business (a loaded machine
    // can let the microseconds pass before the first look); that it yields until the end is
    // checked on a scripted clock below.
    if (row.whole_ticks == 1) {
      EXPECT_EQ(yields, 0);
    }
  }
  dos_win32_install_calls(nullptr);
}

// The pause's end is read on the table's clock, the one the window is measured by: with a
// scripted clock that moves `step_us` a reading, it yields exactly until that clock reaches the
// end, however long the yields take on the machine's own.
long long scripted_us = 0;
long long step_us = 0;
long long scripted_clock() {
  const long long now = scripted_us;
  scripted_us += step_us;
  return now;
}

TEST(WindowsPause, UnderAMillisecondLeftEndsOnTheTablesClock) {
  const DosWin32Calls* own = dos_win32_install_calls(nullptr);
  DosWin32Calls calls = *own;
  calls.sleep = counting_sleep;
  dos_win32_install_calls(&calls);
  DosHost host = dos_host_own();
  host.now_us = scripted_clock;
  const DosHost* previous = dos_install_host(&host);
  const struct {
    long long left_us;
    long long step_us;
    int yields;
  } rows[] = {{500, 100, 4}, {999, 1, 998}, {999, 999, 0}, {1, 1, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.left_us << " us left, " << row.step_us << " a reading");
    whole_ticks = yields = 0;
    scripted_us = 0;
    step_us = row.step_us;
    dos_host_own().pause(0, row.left_us);
    EXPECT_EQ(whole_ticks, 0);
    EXPECT_EQ(yields, row.yields);
  }
  dos_install_host(previous);
  dos_win32_install_calls(nullptr);
}

}  // namespace
