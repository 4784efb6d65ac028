// Who holds the files, as the Windows host sees it: each file some process has open, by that
// process, and in words what the host cannot tell (the access, sharing and locks of another
// process's open; under Wine, which processes have a file open at all).  The holder is another
// node, a child process with files open and a region locked.  Where the host itself has no
// answer (Wine), its answer is given through the table of host calls beneath the look, which
// records what the look asked of the host as well.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, whose types they use:
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/holders.h"
#include "dos/win32/host_calls.h"
#include "tests/child_node.h"
#include "tests/test_support.h"

namespace {

std::wstring wide(const std::string& utf8) {
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), length);
  return text;
}

// The version of Wine the tests run under, or "" on Windows.
std::string wine_version() {
  const auto version = reinterpret_cast<const char* (*)()>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")));
  return version != nullptr ? version() : "";
}

std::string wide_to_utf8(const std::wstring& text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), length,
                      nullptr, nullptr);
  return utf8;
}

bool says(const std::vector<std::string>& sentences, const std::string& words) {
  for (const std::string& sentence : sentences) {
    if (sentence.find(words) != std::string::npos) return true;
  }
  return false;
}

const char kCannotRead[] =
    "The access and sharing mode of another process's open, and the byte ranges it has locked, "
    "cannot be read on Windows without taking locks that nodes would meet";

// What every look says it cannot tell, first; under Wine that it sees only Wine's programs.
std::vector<std::string> always_unseen() {
  std::vector<std::string> unseen = {std::string(kCannotRead) +
                                     ": each holder is told by its process alone."};
  const std::string wine = wine_version();
  if (!wine.empty()) {
    unseen.push_back("Under Wine " + wine +
                     " only the Windows programs of this Wine server can be seen at all, not the "
                     "Linux programs beneath it (Linux nodes, DOS nodes under dosemu2, Samba's "
                     "smbd) nor Windows programs under another Wine server: the look of the Linux "
                     "build sees them.");
  }
  return unseen;
}

// Another node: opens DOORS (read and write, deny write) and locks its first 128 bytes, and
// opens USERON (read, deny all), then answers the test's requests with the DOS error of a next
// open of DOORS: 'r' for reading, deny none; 'w' for writing, deny none.  'q' lets all go.
// args: the host paths of DOORS and USERON.
int hold_node_files(Peer& test, const ChildArgs& args) {
  const DosServices& dos = dos_host_services();
  const std::string doors = dos_path_of(args.at(0));
  DosHandle held = kDosNoHandle;
  DosHandle alone = kDosNoHandle;
  if (dos.open(doors.c_str(), DosAccess::read_write, DosCreate::open_existing, kDosDenyWrite, 0,
               &held) != DosOpenError::none ||
      dos.lock(held, 0, 128, 0) != DosLockResult::granted ||
      dos.open(dos_path_of(args.at(1)).c_str(), DosAccess::read, DosCreate::open_existing,
               kDosDenyAll, 0, &alone) != DosOpenError::none) {
    test.send('F');
    return 1;
  }
  test.send('H');
  for (;;) {
    const char request = test.receive(60000);
    if (request != 'r' && request != 'w') break;
    DosHandle next = kDosNoHandle;
    const DosOpenError error =
        dos.open(doors.c_str(), request == 'r' ? DosAccess::read : DosAccess::write,
                 DosCreate::open_existing, kDosDenyNone, 0, &next);
    if (error == DosOpenError::none) dos.close(next);
    test.send(static_cast<char>('A' + static_cast<int>(error)));
  }
  dos.unlock(held, 0, 128);
  dos.close(held);
  dos.close(alone);
  return 0;
}

const ChildRole kNodeFiles{"WindowsLook.node_files", hold_node_files};

// What the look asked of the host's opens, and what the host is made to answer for which files.
struct Asking {
  const DosWin32Calls* host = nullptr;
  struct Open {
    std::wstring name;
    DWORD access;
    DWORD share;
    DWORD disposition;
  };
  std::vector<Open> opens;
  // The processes said to have a file open, by the file's last name; no process for the rest.
  std::vector<std::pair<std::wstring, std::vector<DWORD>>> answers;
  bool short_first = false;  // say first that the room given is too short, as when the list grew
  // Opens refused with the host's error, and questions answered with a failing status, by the
  // file's last name.
  std::vector<std::pair<std::wstring, DWORD>> refusals;
  std::vector<std::pair<std::wstring, NTSTATUS>> failures;
  int queries = 0;
  // What is done while the look holds its handle on the file of that last name, its own opens
  // unrecorded.
  std::wstring meanwhile_at;
  std::function<void()> meanwhile;
  bool recording = true;
};
Asking asking;

bool ends_in(const std::wstring& path, const std::wstring& last_name) {
  return path.size() > last_name.size() && path.compare(path.size() - last_name.size() - 1,
                                                        std::wstring::npos, L"\\" + last_name) == 0;
}

HANDLE WINAPI recorded_open(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                            DWORD disposition, DWORD attributes, HANDLE template_file) {
  if (asking.recording) asking.opens.push_back({name, access, share, disposition});
  for (const auto& [last_name, error] : asking.refusals) {
    if (ends_in(name, last_name)) {
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
  }
  return asking.host->create_file(name, access, share, security, disposition, attributes,
                                  template_file);
}

std::wstring name_of(HANDLE file) {
  wchar_t path[1024];
  const DWORD length = GetFinalPathNameByHandleW(file, path, 1024, FILE_NAME_NORMALIZED);
  return length > 0 && length < 1024 ? std::wstring(path, length) : std::wstring{};
}

NTSTATUS NTAPI scripted_query(HANDLE file, PIO_STATUS_BLOCK status, PVOID answer, ULONG length,
                              FILE_INFORMATION_CLASS what) {
  ++asking.queries;
  if (static_cast<int>(what) != 47) return static_cast<NTSTATUS>(0xC0000003L);
  const std::wstring name = name_of(file);
  if (asking.meanwhile && !asking.meanwhile_at.empty() && ends_in(name, asking.meanwhile_at)) {
    asking.recording = false;
    asking.meanwhile();
    asking.recording = true;
  }
  for (const auto& [last_name, failure] : asking.failures) {
    if (ends_in(name, last_name)) return failure;
  }
  std::vector<DWORD> pids;
  for (const auto& [last_name, held_by] : asking.answers) {
    if (ends_in(name, last_name)) pids = held_by;
  }
  const bool held = !pids.empty();
  const std::size_t needed = sizeof(ULONG_PTR) * (1 + pids.size());
  if (length < needed || (held && asking.short_first)) {
    asking.short_first = false;
    return static_cast<NTSTATUS>(0xC0000004L);
  }
  auto* words = static_cast<ULONG_PTR*>(answer);
  const ULONG count = static_cast<ULONG>(pids.size());
  std::memcpy(words, &count, sizeof count);
  for (std::size_t i = 0; i < pids.size(); ++i) words[1 + i] = pids[i];
  status->Status = 0;
  status->Information = needed;
  return 0;
}

// The host's answer scripted while it lives, and the host's own calls again after.
class ScriptedAnswer {
 public:
  explicit ScriptedAnswer(std::vector<std::pair<std::wstring, std::vector<DWORD>>> answers) {
    asking = Asking{};
    asking.host = dos_win32_install_calls(nullptr);
    asking.answers = std::move(answers);
    calls_ = *asking.host;
    calls_.create_file = recorded_open;
    calls_.query_file = scripted_query;
    dos_win32_install_calls(&calls_);
  }
  ~ScriptedAnswer() { dos_win32_install_calls(nullptr); }
  ScriptedAnswer(const ScriptedAnswer&) = delete;
  ScriptedAnswer& operator=(const ScriptedAnswer&) = delete;

 private:
  DosWin32Calls calls_{};
};

// A process of this machine that is not ours, by its id: the first of the snapshot not named
// as ours.
DWORD a_process_not_ours(std::string* program) {
  DWORD found = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && found == 0;
       more = Process32NextW(snapshot, &entry)) {
    std::wstring name = entry.szExeFile;
    for (wchar_t& c : name) c = static_cast<wchar_t>(towlower(c));
    if (entry.th32ProcessID != 0 && name.find(L"tarnwick") == std::wstring::npos) {
      found = entry.th32ProcessID;
      const int length =
          WideCharToMultiByte(CP_UTF8, 0, entry.szExeFile, -1, nullptr, 0, nullptr, nullptr);
      program->assign(static_cast<std::size_t>(length - 1), '\0');
      WideCharToMultiByte(CP_UTF8, 0, entry.szExeFile, -1, program->data(), length, nullptr,
                          nullptr);
    }
  }
  CloseHandle(snapshot);
  return found;
}

// What a node meets at the file, told without opening it: its times and length.
struct FileFace {
  FILETIME created{}, accessed{}, written{};
  DWORD size_low = 0;
  bool operator==(const FileFace& other) const {
    return CompareFileTime(&created, &other.created) == 0 &&
           CompareFileTime(&accessed, &other.accessed) == 0 &&
           CompareFileTime(&written, &other.written) == 0 && size_low == other.size_low;
  }
};
FileFace face_of(const std::string& host_path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  GetFileAttributesExW(wide(host_path).c_str(), GetFileExInfoStandard, &data);
  return {data.ftCreationTime, data.ftLastAccessTime, data.ftLastWriteTime, data.nFileSizeLow};
}

class WindowsLook : public ::testing::Test {
 protected:
  void SetUp() override {
    make_dirs(dir_ / "NODE1");
    make_dirs(dir_ / "MSGS");
    write_file(doors_, pattern_bytes(512, 1));
    write_file(useron_, pattern_bytes(64, 2));
    write_file(users_, pattern_bytes(256, 3));
    write_file(dir_ / "MSGS/GENERAL.MSG", pattern_bytes(32, 4));
  }

  DosHolderLook look(const std::vector<std::string>& roots) {
    DosHolderLook seen;
    dos_ops().look_holders(roots, &seen);
    return seen;
  }

  // The other node, holding its files.
  bool start_node() {
    node_ = std::make_unique<Child>(kNodeFiles, ChildArgs{doors_, useron_});
    return node_->started() && node_->peer().receive() == 'H';
  }
  long node_pid() const { return static_cast<long>(node_->pid()); }

  // Every node's next request at the held file, in a line: the other node's next opens, this
  // node's opens and region lock (each asked once, without a window to wait in), and the
  // file's times and length.
  struct NextRequests {
    char node_reads, node_writes;
    DosOpenError reads, writes, reads_all, alone;
    DosLockResult locks;
    FileFace doors, useron, users;
    bool operator==(const NextRequests&) const = default;
    // The answers, for a failure to show (the times are in the same-or-not of ==).
    friend void PrintTo(const NextRequests& next, std::ostream* out) {
      *out << "node reads " << next.node_reads << ", node writes " << next.node_writes << ", reads "
           << static_cast<int>(next.reads) << ", writes " << static_cast<int>(next.writes)
           << ", reads deny all " << static_cast<int>(next.reads_all) << ", alone "
           << static_cast<int>(next.alone) << ", locks " << static_cast<int>(next.locks);
    }
  };
  NextRequests next_requests() {
    NextRequests next{};
    node_->peer().send('r');
    next.node_reads = node_->peer().receive();
    node_->peer().send('w');
    next.node_writes = node_->peer().receive();
    const std::string doors = dos_path_of(doors_);
    const auto open_close = [&](const std::string& path, DosAccess access, std::uint16_t share) {
      DosHandle handle = kDosNoHandle;
      const DosOpenError error =
          dos_ops().open(path.c_str(), access, DosCreate::open_existing, share, 0, &handle);
      if (error == DosOpenError::none) dos_ops().close(handle);
      return error;
    };
    next.reads = open_close(doors, DosAccess::read, kDosDenyNone);
    next.writes = open_close(doors, DosAccess::write, kDosDenyNone);
    next.reads_all = open_close(dos_path_of(useron_), DosAccess::read, kDosDenyNone);
    next.alone = open_close(dos_path_of(users_), DosAccess::read_write, kDosDenyAll);
    DosHandle handle = kDosNoHandle;
    next.locks = DosLockResult::invalid;
    if (dos_ops().open(doors.c_str(), DosAccess::read, DosCreate::open_existing, kDosDenyNone, 0,
                       &handle) == DosOpenError::none) {
      next.locks = dos_ops().lock(handle, 0, 128, 0);
      if (next.locks == DosLockResult::granted) dos_ops().unlock(handle, 0, 128);
      dos_ops().close(handle);
    }
    next.doors = face_of(doors_);
    next.useron = face_of(useron_);
    next.users = face_of(users_);
    return next;
  }

  void stop_node() {
    node_->peer().send('q');
    EXPECT_EQ(node_->join(), 0);
  }

  ScopedEnv share_on_{"TARNWICK_SHARE", nullptr};
  TempDir dir_;
  const std::string doors_ = dir_ / "NODE1/DOORS.TMP";
  const std::string useron_ = dir_ / "NODE1/USERON.DAT";
  const std::string users_ = dir_ / "USERS.DAT";
  std::unique_ptr<Child> node_;
};

// The host as it is: on Windows each file the other node has open is found, by its process;
// under Wine the host has no answer to who has a file open, and the look says so instead of
// failing: it looked, and tells what it could not.
TEST_F(WindowsLook, TheHostAsItIsFindsTheOtherNodeOrSaysItCannotAsk) {
  ASSERT_TRUE(start_node());
  const DosHolderLook seen = look({dir_.path()});
  EXPECT_TRUE(seen.looked) << seen.failure;
  const std::string wine = wine_version();
  if (!wine.empty()) {
    EXPECT_TRUE(seen.holders.empty());
    std::vector<std::string> unseen = always_unseen();
    unseen.push_back("Which processes have the 4 files found open could not be asked: Wine " +
                     wine +
                     " does not answer it (NtQueryInformationFile, "
                     "FileProcessIdsUsingFileInformation: status 0xC0000002), and its Restart "
                     "Manager answers that no process has any file open, whoever has, so it is "
                     "not asked either.");
    EXPECT_EQ(seen.unseen, unseen);
  } else {
    EXPECT_EQ(seen.unseen, always_unseen());
    ASSERT_EQ(seen.holders.size(), 2u);
    EXPECT_EQ(seen.holders[0].host_path, doors_);
    EXPECT_EQ(seen.holders[1].host_path, useron_);
    for (const DosHolder& holder : seen.holders) {
      EXPECT_EQ(holder.pid, node_pid());
      EXPECT_EQ(holder.kind, DosHolderKind::our_node);
    }
  }
  stop_node();
}

// Where the host answers, each file's processes are its holders, by name: this process's own
// entry (the look's handle) is not one, nor a process that has ended since it was named; a
// program on this library is our node, any other another program; what neither can tell
// (access, sharing, ranges) is left untold.  Holders come by file, then by process.  Every open the
// look made was for attributes alone, sharing everything, of a file that is there, one for each
// file under the root; a deny-all open does not keep it out.
TEST_F(WindowsLook, EachProcessTheHostNamesIsAHolderOfTheFileByItsProgram) {
  ASSERT_TRUE(start_node());
  std::string other_program;
  const DWORD other = a_process_not_ours(&other_program);
  ASSERT_NE(other, 0u);
  const DWORD gone = 0x7FFFFFF1;  // process ids are multiples of 4: no process has this one
  for (const bool short_first : {false, true}) {
    SCOPED_TRACE(short_first ? "the room asked for at first too short" : "room enough");
    std::vector<DWORD> answer = {GetCurrentProcessId(), static_cast<DWORD>(node_pid()), other,
                                 gone};
    ScriptedAnswer scripted(
        {{L"USERON.DAT", {static_cast<DWORD>(node_pid())}}, {L"DOORS.TMP", answer}});
    asking.short_first = short_first;
    const DosHolderLook seen = look({dir_.path()});
    ASSERT_TRUE(seen.looked) << seen.failure;
    // By file, then by process.
    ASSERT_EQ(seen.holders.size(), 3u);
    const bool node_first = node_pid() < static_cast<long>(other);
    const DosHolder& node = seen.holders[node_first ? 0 : 1];
    const DosHolder& program = seen.holders[node_first ? 1 : 0];
    const DosHolder& alone = seen.holders[2];
    EXPECT_EQ(node.pid, node_pid());
    EXPECT_EQ(node.program, "tarnwick_tests.exe");
    EXPECT_EQ(node.kind, DosHolderKind::our_node);
    EXPECT_EQ(program.pid, static_cast<long>(other));
    EXPECT_EQ(program.program, other_program);
    EXPECT_EQ(program.kind, DosHolderKind::other_program);
    EXPECT_EQ(alone.pid, node_pid());
    EXPECT_EQ(alone.kind, DosHolderKind::our_node);
    for (const DosHolder& holder : seen.holders) {
      const std::string& file = &holder == &alone ? useron_ : doors_;
      EXPECT_EQ(holder.host_path, file);
      EXPECT_EQ(holder.dos_path, dos_path_of(file));
      EXPECT_FALSE(holder.access_known);
      EXPECT_FALSE(holder.share_known);
      EXPECT_EQ(holder.mode_from, DosModeSource::none);
      EXPECT_TRUE(holder.ranges.empty());
      EXPECT_TRUE(holder.client.empty());
    }
    EXPECT_EQ(seen.unseen, always_unseen());
    EXPECT_EQ(asking.opens.size(), 4u);
    for (const Asking::Open& open : asking.opens) {
      EXPECT_EQ(open.access, static_cast<DWORD>(FILE_READ_ATTRIBUTES));
      EXPECT_EQ(open.share,
                static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
      EXPECT_EQ(open.disposition, static_cast<DWORD>(OPEN_EXISTING));
    }
    EXPECT_EQ(asking.queries, short_first ? 5 : 4);
  }
  stop_node();
}

// A root may be a file: that file alone is asked about.
TEST_F(WindowsLook, AFileRootIsThatFileAlone) {
  ASSERT_TRUE(start_node());
  {
    ScriptedAnswer scripted({{L"DOORS.TMP", {static_cast<DWORD>(node_pid())}}});
    const DosHolderLook seen = look({doors_});
    ASSERT_TRUE(seen.looked) << seen.failure;
    ASSERT_EQ(seen.holders.size(), 1u);
    EXPECT_EQ(seen.holders[0].host_path, doors_);
    EXPECT_EQ(seen.holders[0].pid, node_pid());
    ASSERT_EQ(asking.opens.size(), 1u);
    EXPECT_EQ(asking.opens[0].name, wide(doors_));
  }
  const std::string wine = wine_version();
  if (!wine.empty()) {
    const DosHolderLook seen = look({doors_});
    EXPECT_TRUE(seen.looked);
    EXPECT_TRUE(says(seen.unseen, "Which processes have the 1 file found open could not be asked"));
  }
  stop_node();
}

// The walk goes 64 levels below a root and no deeper, and says where it stopped.
TEST_F(WindowsLook, TheWalkGoesSixtyFourLevelsDeepAndSaysWhereItStopped) {
  std::string deepest = dir_.path();
  for (int level = 1; level <= 64; ++level) deepest += "\\D";
  const std::string too_deep = deepest + "\\D";
  make_dirs(too_deep);
  write_file(deepest + "\\FOUND.DAT", pattern_bytes(8, 5));
  write_file(too_deep + "\\UNSEEN.DAT", pattern_bytes(8, 6));
  ScriptedAnswer scripted({});
  const DosHolderLook seen = look({dir_.path()});
  ASSERT_TRUE(seen.looked) << seen.failure;
  std::vector<std::wstring> asked;
  for (const Asking::Open& open : asking.opens) asked.push_back(open.name);
  EXPECT_NE(std::find(asked.begin(), asked.end(), wide(deepest + "\\FOUND.DAT")), asked.end());
  EXPECT_EQ(std::find(asked.begin(), asked.end(), wide(too_deep + "\\UNSEEN.DAT")), asked.end());
  EXPECT_EQ(asked.size(), 5u);
  EXPECT_TRUE(says(seen.unseen,
                   "1 directory deeper than 64 levels was not looked into, the "
                   "first: " +
                       too_deep + "."))
      << testing::PrintToString(seen.unseen);
}

// A root that is not there fails the look, naming the root, whatever else was asked beside it.
TEST_F(WindowsLook, ARootThatIsNotThereFailsTheLookNamingIt) {
  const std::string missing = dir_ / "NODE9";
  const std::string missing_below = dir_ / "NODE9/DOORS.TMP";
  struct Case {
    std::vector<std::string> roots;
    std::string failure;
  } cases[] = {
      {{missing}, "cannot look at " + missing + ": The system cannot find the file specified"},
      {{dir_.path(), missing_below},
       "cannot look at " + missing_below + ": The system cannot find the path specified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.roots));
    ScriptedAnswer scripted({{L"DOORS.TMP", {GetCurrentProcessId()}}});
    const DosHolderLook seen = look(c.roots);
    EXPECT_FALSE(seen.looked);
    EXPECT_EQ(seen.failure, c.failure);
    EXPECT_TRUE(seen.holders.empty());
    EXPECT_TRUE(seen.unseen.empty());
  }
}

// A file the host will not ask about (its open for attributes refused, or the question failing
// for it) is said, with the host's reason; a file gone since it was listed is no longer there to
// be held; either way the other files are still asked about.
TEST_F(WindowsLook, AFileTheHostWillNotAskAboutIsSaidAndTheOthersAreAsked) {
  const std::string general = dir_ / "MSGS/GENERAL.MSG";
  struct Case {
    const char* what;
    std::vector<std::pair<std::wstring, DWORD>> refusals;
    std::vector<std::pair<std::wstring, NTSTATUS>> failures;
    std::vector<std::string> unseen;
  } cases[] = {
      {"refused",
       {{L"GENERAL.MSG", ERROR_ACCESS_DENIED}},
       {},
       {"Who has 1 file open could not be asked, the first: " + general + " (Access is denied)."}},
      {"refused twice",
       {{L"GENERAL.MSG", ERROR_ACCESS_DENIED}, {L"USERS.DAT", ERROR_SHARING_VIOLATION}},
       {},
       {"Who has 2 files open could not be asked, the first: " + general + " (Access is denied)."}},
      {"failing",
       {},
       {{L"GENERAL.MSG", static_cast<NTSTATUS>(0xC0000022L)}},
       {"Who has 1 file open could not be asked, the first: " + general + " (status 0xC0000022)."}},
      {"gone",
       {{L"GENERAL.MSG", ERROR_FILE_NOT_FOUND}, {L"USERS.DAT", ERROR_PATH_NOT_FOUND}},
       {},
       {}},
  };
  std::string other_program;
  const DWORD other = a_process_not_ours(&other_program);
  ASSERT_NE(other, 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedAnswer scripted({{L"DOORS.TMP", {other}}, {L"USERON.DAT", {other}}});
    asking.refusals = c.refusals;
    asking.failures = c.failures;
    const DosHolderLook seen = look({dir_.path()});
    ASSERT_TRUE(seen.looked) << seen.failure;
    std::vector<std::string> unseen = always_unseen();
    unseen.insert(unseen.end(), c.unseen.begin(), c.unseen.end());
    EXPECT_EQ(seen.unseen, unseen);
    EXPECT_EQ(asking.opens.size(), 4u);
    std::vector<std::string> held;
    for (const DosHolder& holder : seen.holders) held.push_back(holder.host_path);
    EXPECT_EQ(held, (std::vector<std::string>{doors_, useron_}));
  }
}

// The look changes nothing a node could meet: the other node's next opens, this node's opens and
// region lock, and the files' times and lengths answer after it as they did before, whether the
// host answers who holds the files or not, and answer so while it holds its handle on a file:
// on the file no one else has open, which a deny-all open then takes, and on the held file.
TEST_F(WindowsLook, NothingANodeMeetsChanges) {
  ASSERT_TRUE(start_node());
  const NextRequests before = next_requests();
  // As the two nodes stand: the other node's deny-write keeps writers out, its own too, and its
  // lock keeps this node's lock out; its deny-all open keeps every other open out; a file no
  // one has open is this node's alone for the asking.
  EXPECT_EQ(before.node_reads, 'A' + static_cast<int>(DosOpenError::none));
  EXPECT_EQ(before.node_writes, 'A' + static_cast<int>(DosOpenError::sharing_violation));
  EXPECT_EQ(before.reads, DosOpenError::none);
  EXPECT_EQ(before.writes, DosOpenError::sharing_violation);
  EXPECT_EQ(before.reads_all, DosOpenError::sharing_violation);
  EXPECT_EQ(before.alone, DosOpenError::none);
  EXPECT_EQ(before.locks, DosLockResult::conflict);
  look({dir_.path()});
  EXPECT_EQ(next_requests(), before);
  for (const wchar_t* at : {L"USERS.DAT", L"DOORS.TMP"}) {
    SCOPED_TRACE(testing::PrintToString(wide_to_utf8(at)));
    ScriptedAnswer scripted({{L"DOORS.TMP", {static_cast<DWORD>(node_pid())}}});
    std::optional<NextRequests> during;
    asking.meanwhile_at = at;
    asking.meanwhile = [&] { during = next_requests(); };
    ASSERT_EQ(look({dir_.path()}).holders.size(), 1u);
    ASSERT_EQ(asking.opens.size(), 4u);
    ASSERT_TRUE(during.has_value());
    EXPECT_EQ(*during, before);
  }
  EXPECT_EQ(next_requests(), before);
  stop_node();
}

}  // namespace
