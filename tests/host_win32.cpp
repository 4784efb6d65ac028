// The tests' host side on Windows: temp dirs, the environment, programs and child nodes.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/child_host.h"
#include "tests/child_node.h"
#include "tests/test_support.h"

namespace {

// Does the tests' host work through the Win32 API, taking and giving UTF-8 texts and converting
// them to UTF-16 around the calls. run_program and Child::start share one path: arguments become a
// quoted command line, settings an environment block, and pipe ends the standard handles of the
// new process. Our copies of the child's ends are closed right after the start, so that reading
// ends with the child. run_program drains its pipes with two threads, while Peer looks into its
// pipe until a deadline. In a Child, -1 marks a process or channel handle that is not there.
std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), length);
  return text;
}

std::string utf8(const std::wstring& text) {
  // The conversion call fails for a length of 0, so an empty text is answered here. Otherwise the
  // first call measures and the second fills; the explicit length keeps a terminator from being
  // counted.
  if (text.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), length,
                      nullptr, nullptr);
  return bytes;
}

// One argument as the C runtime's parser reads it back: quoted when it has blanks or quotes,
// backslashes doubled only where a quote follows them.
std::wstring quoted(const std::wstring& arg) {
  // An empty argument must be quoted, or it would vanish between the blanks of the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring text = L"\"";
  // The loop has no condition of its own: each pass takes a run of backslashes and the character
  // after it, and it ends where a run, perhaps an empty one, reaches the end of the argument.
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') ++i, ++backslashes;
    if (i == arg.size()) {
      text.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      // Twice the run plus one more for the quote itself: one backslash before a quote becomes
      // three, which read back as one backslash and a plain quote.
      text.append(backslashes * 2 + 1, L'\\');
    } else {
      text.append(backslashes, L'\\');
    }
    text.push_back(arg[i]);
  }
  text.push_back(L'"');
  return text;
}

std::wstring command_line(const std::string& program, const std::vector<std::string>& args) {
  // The program leads the line because the child's C runtime takes the first item as argv[0]. The
  // arguments x and an empty one then follow as x "".
  std::wstring line = quoted(wide(program));
  for (const std::string& arg : args) line += L" " + quoted(wide(arg));
  return line;
}

bool has_name(const std::wstring& entry, const wchar_t* prefix) {
  const std::size_t length = std::wcslen(prefix);
  // The length check comes first, so the comparison never runs past a short entry. TRUE ignores
  // case, as Windows does for the names of variables.
  return entry.size() >= length &&
         CompareStringOrdinal(entry.c_str(), static_cast<int>(length), prefix,
                              static_cast<int>(length), TRUE) == CSTR_EQUAL;
}

// An environment block: the process's own less the entries starting with `drop` and those that
// `extra` sets again, plus `extra`.
std::wstring environment_block(const wchar_t* drop, const std::vector<std::string>& extra) {
  std::wstring block;
  std::vector<std::wstring> names;
  // The names keep their '=', so "TZ=UTC" gives "TZ=" and leaves an entry such as "TZDIR=x" alone.
  for (const std::string& entry : extra)
    names.push_back(wide(entry.substr(0, entry.find('=') + 1)));
  wchar_t* current = GetEnvironmentStringsW();
  // The block is a row of null-terminated texts closed by an empty one, hence the step of length
  // plus one.
  for (const wchar_t* entry = current; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring text(entry);
    bool set_again = false;
    for (const std::wstring& name : names) set_again = set_again || has_name(text, name.c_str());
    if (has_name(text, drop) || set_again) continue;
    block += text;
    block.push_back(L'\0');
  }
  FreeEnvironmentStringsW(current);
  for (const std::string& entry : extra) {
    block += wide(entry);
    block.push_back(L'\0');
  }
  // This second null closes the block: the entries A=1 and B=2 end up as A=1, null, B=2, null,
  // null.
  block.push_back(L'\0');
  return block;
}

std::wstring module_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A path that does not fit is cut and the buffer's whole size returned, so just a smaller
    // length is a complete path. The buffer grows from 260 to 520 characters and so on; a failed
    // call gives 0 and thus an empty path.
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

struct Pipe {
  HANDLE reading = nullptr;
  HANDLE writing = nullptr;
};

// A pipe whose `inherited` end the child gets; the other end stays ours alone.
bool make_pipe(Pipe* pipe, bool child_reads) {
  // CreatePipe gives both ends the same inheritance, so both start inheritable and ours is taken
  // back below. A child that inherited the writing end of its own input would never see that input
  // end.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  if (!CreatePipe(&pipe->reading, &pipe->writing, &inherit, 0)) return false;
  SetHandleInformation(child_reads ? pipe->writing : pipe->reading, HANDLE_FLAG_INHERIT, 0);
  return true;
}

void close_handle(HANDLE* handle) {
  // Null and INVALID_HANDLE_VALUE are both passed over, and the handle is nulled afterwards, so
  // closing twice does no harm.
  if (*handle != nullptr && *handle != INVALID_HANDLE_VALUE) CloseHandle(*handle);
  *handle = nullptr;
}

bool start(const std::wstring& application, std::wstring line, const std::wstring& block,
           const std::wstring& cwd, HANDLE input, HANDLE output, HANDLE error,
           PROCESS_INFORMATION* process) {
  // The caller owns the process and thread handles that come back on success. `line` is a copy
  // because CreateProcessW may write into the command line it is given.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  std::fflush(nullptr);
  // Inheritance must be on for the three standard handles to reach the child, and it passes on
  // every other inheritable handle as well. Without the Unicode flag the block would be read as
  // narrow text. An empty cwd leaves the child in our own directory.
  return CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT, const_cast<wchar_t*>(block.c_str()),
                        cwd.empty() ? nullptr : cwd.c_str(), &startup, process) != 0;
}

}  // namespace

TempDir::TempDir() {
  std::wstring base(MAX_PATH + 1, L'\0');
  // The length returned leaves out the terminator and is 0 on failure, which the next line
  // catches. The path ends in a backslash, so the name can be appended directly.
  base.resize(GetTempPathW(static_cast<DWORD>(base.size()), base.data()));
  if (base.empty()) throw std::runtime_error("no directory for temporary files");
  std::random_device seed;
  // The process id is mixed in so that test processes running at the same time draw different
  // names.
  std::mt19937_64 random(seed() ^ GetCurrentProcessId());
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t name[32];
    std::swprintf(name, 32, L"tarnwick-test-%08llx",
                  static_cast<unsigned long long>(random() & 0xFFFFFFFFu));
    const std::wstring candidate = base + name;
    // Creating fails if the name exists, so success proves that the directory is new; no separate
    // check could leave a gap.
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = utf8(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot make a temp dir");
}

bool host_writes_read_only_files(const std::string& host_path) {
  // The open itself is the test and no byte is written. The read-only attribute is not looked at,
  // so the caller has to set it first; a missing file gives false too.
  const HANDLE file =
      CreateFileW(wide(host_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

bool make_beneath_wine(const std::string& host_path, bool directory) {
  // Wine's kernel32 alone has these: the paths of the machine underneath, and back.  (A cast
  // through void (*)() is how a function's address of another type is had without a warning.)
  using ToUnix = char*(CDECL*)(const WCHAR*);
  using ToDos = WCHAR*(CDECL*)(const char*);
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  const auto entry = [&](const char* name) {
    return reinterpret_cast<void (*)()>(GetProcAddress(kernel32, name));
  };
  const auto to_unix = reinterpret_cast<ToUnix>(entry("wine_get_unix_file_name"));
  const auto to_dos = reinterpret_cast<ToDos>(entry("wine_get_dos_file_name"));
  const std::size_t cut = host_path.find_last_of('\\');
  // On real Windows kernel32 lacks these two entries, so the function ends here with false.
  if (to_unix == nullptr || to_dos == nullptr || cut == std::string::npos) return false;
  const std::string name = host_path.substr(cut + 1);
  // Only the directory is translated. The name is added as it is spelt, so the tool makes it with
  // exactly that upper and lower case.
  char* dir = to_unix(wide(host_path.substr(0, cut)).c_str());
  WCHAR* tool = to_dos(directory ? "/bin/mkdir" : "/bin/touch");
  bool started = false;
  if (dir != nullptr && tool != nullptr) {
    // Wine starts a program of the machine underneath as it starts its own, but hands back no
    // process to wait for: the name is looked for until it is there.
    std::wstring line = quoted(tool) + L" " + quoted(wide(std::string(dir) + "/" + name));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    started = CreateProcessW(tool, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &process) != 0;
    // `process` was zeroed, so after a failed start both handles are null and are passed over.
    close_handle(&process.hThread);
    close_handle(&process.hProcess);
  }
  HeapFree(GetProcessHeap(), 0, dir);
  HeapFree(GetProcessHeap(), 0, tool);
  // A listing shows every name as it is spelt; a look at the one name would find its other
  // spelling at once.
  const std::wstring wanted = wide(name);
  const std::wstring pattern = wide(host_path.substr(0, cut + 1)) + L"*";
  // Up to 2000 looks with a pause of a millisecond each give the tool about two seconds or more;
  // if it never started, there is no look at all.
  for (int look = 0; started && look < 2000; ++look) {
    WIN32_FIND_DATAW found;
    const HANDLE listing = FindFirstFileW(pattern.c_str(), &found);
    bool there = false;
    if (listing != INVALID_HANDLE_VALUE) {
      do {
        // This comparison is exact, case included, so another spelling of the same name does not
        // count.
        there = there || wanted == found.cFileName;
      } while (!there && FindNextFileW(listing, &found));
      FindClose(listing);
    }
    if (there) return true;
    Sleep(1);
  }
  return false;
}

namespace {

// Splits the offset into two halves of 32 bits: 5 GiB, 0x140000000, gives Offset 0x40000000 and
// OffsetHigh 1. On these handles, opened without FILE_FLAG_OVERLAPPED, a read or write starts
// there and still returns when done.
OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

}  // namespace

bool write_file_at(const std::string& host_path, std::uint64_t offset,
                   const std::vector<std::uint8_t>& bytes) {
  const HANDLE file =
      CreateFileW(wide(host_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED where = at_offset(offset);
  DWORD written = 0;
  const bool done =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &where) &&
      written == bytes.size();
  CloseHandle(file);
  return done;
}

std::vector<std::uint8_t> read_file_at(const std::string& host_path, std::uint64_t offset,
                                       std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  const HANDLE file =
      CreateFileW(wide(host_path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD got = 0;
  if (file != INVALID_HANDLE_VALUE) {
    OVERLAPPED where = at_offset(offset);
    // A read that starts at or past the end fails when an offset is given this way; it counts as 0
    // bytes, so the result is an empty vector, as for a missing file.
    if (!ReadFile(file, bytes.data(), static_cast<DWORD>(count), &got, &where)) got = 0;
    CloseHandle(file);
  }
  bytes.resize(got);
  return bytes;
}

// Under Wine a view of a file mapped for writing is the host's shared mapping of it, so a Linux
// process that maps the same file shares its memory.
void* map_shared_file(const std::string& host_path, std::size_t size) {
  const HANDLE file =
      CreateFileW(wide(host_path).c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  const auto high = static_cast<DWORD>(std::uint64_t{size} >> 32);
  // A file smaller than `size` is extended to it here, and a larger one keeps its length.
  const HANDLE mapping =
      CreateFileMappingW(file, nullptr, PAGE_READWRITE, high, static_cast<DWORD>(size), nullptr);
  CloseHandle(file);
  if (mapping == nullptr) return nullptr;
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
  // The view keeps the mapping and the file alive, so neither handle is needed after this.
  CloseHandle(mapping);
  return view;
}

// The index of a handle is the number handed to the caller. Entries are voided but never removed,
// which keeps the later numbers right. There is no mutex, so the two functions must not run at the
// same time.
std::vector<HANDLE> whole_file_locks;

int hold_whole_file_lock(const std::string& host_path, bool exclusive) {
  // Reading is enough for a shared lock, and lets the program in beside a node that denies
  // writing; Wine makes an exclusive lock of a handle that may only read a shared one.
  const HANDLE file =
      CreateFileW(wide(host_path).c_str(), GENERIC_READ | (exclusive ? GENERIC_WRITE : 0u),
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  // Offset zero with both length halves at their maximum covers the whole file.
  // LOCKFILE_FAIL_IMMEDIATELY turns a conflict into -1 where the call would otherwise wait.
  OVERLAPPED from_zero{};
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0u);
  if (!LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &from_zero)) {
    CloseHandle(file);
    return -1;
  }
  whole_file_locks.push_back(file);
  return static_cast<int>(whole_file_locks.size() - 1);
}

void release_whole_file_lock(int lock) {
  // This takes the -1 of a failed hold as well as numbers never given out.
  if (lock < 0 || static_cast<std::size_t>(lock) >= whole_file_locks.size()) return;
  HANDLE& file = whole_file_locks[static_cast<std::size_t>(lock)];
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  // Marks the entry as released, so that a second release of the same number does nothing.
  file = INVALID_HANDLE_VALUE;
}

std::string dos_path_of(const std::string& host_path) {
  return host_path;
}

// Both the C runtime's copy (getenv, and TZ for _tzset) and the process environment (what the
// host services and child processes read).  The C runtime cannot hold an empty value.
void set_env(const char* name, const char* value) {
  // The order matters: an empty text makes _putenv_s remove the variable from the process
  // environment too, and the call after it puts the empty value back. For a null value both calls
  // remove it.
  _putenv_s(name, value != nullptr ? value : "");
  SetEnvironmentVariableA(name, value);
}

// Windows has no dosemu2 and no /tmp of the machine to keep apart from.
bool enter_private_tmp(std::string*) {
  return true;
}

std::string built_program(const char* configured) {
  std::wstring dir = module_path();
  // Keeps the last separator: C:\build\tests.exe leaves C:\build\, to which the configured name is
  // added.
  dir.resize(dir.find_last_of(L"\\/") + 1);
  return utf8(dir) + configured;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd, const std::vector<std::string>& settings,
                      int timeout_ms) {
  RunResult result;
  Pipe out;
  Pipe err;
  if (!make_pipe(&out, false) || !make_pipe(&err, false)) return result;
  // Reading NUL ends at once, so a program that asks for input cannot hang on the test's console.
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  SetHandleInformation(input, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  const auto start_time = std::chrono::steady_clock::now();
  PROCESS_INFORMATION process{};
  const bool started =
      start(wide(program), command_line(program, args), environment_block(L"TARNWICK_", settings),
            wide(cwd), input, out.writing, err.writing, &process);
  // These are closed even if the start failed; with no writer left, both readers then end at once
  // and the joins below return.
  close_handle(&input);
  close_handle(&out.writing);
  close_handle(&err.writing);
  const auto drain = [](HANDLE from, std::string* into) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(from, buffer, sizeof buffer, &got, nullptr) && got > 0)
      into->append(buffer, got);
  };
  // The readers start before the wait, because a program that fills a pipe nobody empties would
  // never exit. Each thread alone touches its string until it is joined.
  std::thread out_reader(drain, out.reading, &result.out);
  std::thread err_reader(drain, err.reading, &result.err);
  bool timed_out = false;
  if (started) {
    timed_out =
        WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0;
    if (timed_out) {
      TerminateProcess(process.hProcess, 1);
      // TerminateProcess just begins the ending; this wait makes sure that the process is gone.
      WaitForSingleObject(process.hProcess, INFINITE);
    }
  }
  out_reader.join();
  err_reader.join();
  close_handle(&out.reading);
  close_handle(&err.reading);
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
  if (started) {
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    // Codes above 255 become -1, so a crash such as 0xC0000005 reads like a death by signal does
    // on Linux.
    result.status = !timed_out && code <= 255 ? static_cast<int>(code) : -1;
    close_handle(&process.hThread);
    close_handle(&process.hProcess);
  }
  if (timed_out) result.err += "[killed after the timeout]";
  return result;
}

// ---------------------------------------------------------------------------------------
// Child nodes: the binary itself, started again, its standard input and output two pipes.
// A pipe has no wait with a timeout, so a receive looks at what is there a millisecond apart.
// ---------------------------------------------------------------------------------------

namespace {

// A channel that is no pipe of this host cannot be peeked at: the socket of the machine
// underneath that a Linux test gives a Windows node it starts under Wine.  A thread of its own
// reads such a channel into a queue, which receives wait on with their timeout.
struct Inbox {
  // Guards both `bytes` and `ended`; `arrived` is signalled after either changes.
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<char> bytes;
  // Set once reading fails or gives nothing. Bytes queued before that are still handed out.
  bool ended = false;
};

Inbox& inbox_of(HANDLE from) {
  // One inbox per handle, made at the first receive that needs it. Entries are not removed, and
  // each inbox lies on the heap, so the thread's pointer holds while the map grows.
  static std::mutex registry_lock;
  static std::map<HANDLE, std::unique_ptr<Inbox>> inboxes;
  const std::lock_guard<std::mutex> guard(registry_lock);
  std::unique_ptr<Inbox>& inbox = inboxes[from];
  if (!inbox) {
    inbox = std::make_unique<Inbox>();
    std::thread([from, box = inbox.get()] {
      for (;;) {
        char buffer[256];
        DWORD got = 0;
        // The read may block for long, so it runs without the lock; receivers can meanwhile wait
        // and time out.
        const bool read = ReadFile(from, buffer, sizeof buffer, &got, nullptr) && got > 0;
        const std::lock_guard<std::mutex> hold(box->lock);
        if (!read) {
          box->ended = true;
          box->arrived.notify_all();
          return;
        }
        box->bytes.insert(box->bytes.end(), buffer, buffer + got);
        box->arrived.notify_all();
      }
    }).detach();
  }
  return *inbox;
}

}  // namespace

std::string Peer::receive_bytes(std::size_t count, int timeout_ms) {
  std::string got;
  const auto from = reinterpret_cast<HANDLE>(reading_);
  // One deadline covers the whole count, however many bytes are asked for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got.size() < count) {
    DWORD available = 0;
    if (!PeekNamedPipe(from, nullptr, 0, nullptr, &available, nullptr)) {
      // These two errors mean a channel that cannot be peeked at. Any other, such as a pipe whose
      // far end is closed, ends the receive with what it has.
      if (GetLastError() != ERROR_NOT_SUPPORTED && GetLastError() != ERROR_INVALID_FUNCTION) break;
      Inbox& inbox = inbox_of(from);
      std::unique_lock<std::mutex> hold(inbox.lock);
      while (got.size() < count) {
        // False means that the deadline passed, and true with an empty queue that the channel
        // ended; both stop the loop. Bytes that are already queued are taken even after the
        // deadline.
        if (!inbox.arrived.wait_until(hold, deadline,
                                      [&] { return !inbox.bytes.empty() || inbox.ended; }) ||
            inbox.bytes.empty()) {
          break;
        }
        got += inbox.bytes.front();
        inbox.bytes.pop_front();
      }
      break;
    }
    if (available == 0) {
      // The clock is checked just when the pipe is empty, so a timeout of 0 still collects what
      // has already come.
      if (std::chrono::steady_clock::now() >= deadline) break;
      Sleep(1);
      continue;
    }
    char byte = '\0';
    DWORD read = 0;
    // The peek showed at least one byte, so this read does not block.
    if (!ReadFile(from, &byte, 1, &read, nullptr) || read != 1) break;
    got += byte;
  }
  return got;
}

char Peer::receive(int timeout_ms) {
  const std::string got = receive_bytes(1, timeout_ms);
  return got.empty() ? '\0' : got[0];
}

void Peer::send_bytes(const void* bytes, std::size_t count) {
  DWORD written = 0;
  // The result is dropped: if the child is gone the write fails, and the caller learns of it when
  // the next receive comes back empty.
  WriteFile(reinterpret_cast<HANDLE>(writing_), bytes, static_cast<DWORD>(count), &written,
            nullptr);
}

Peer child_side_of_channel() {
  return Peer{reinterpret_cast<std::intptr_t>(GetStdHandle(STD_INPUT_HANDLE)),
              reinterpret_cast<std::intptr_t>(GetStdHandle(STD_OUTPUT_HANDLE))};
}

std::string child_own_program() {
  return utf8(module_path());
}

void Child::start(const std::vector<std::string>& argv, const std::vector<std::string>& settings) {
  Pipe to_child;
  Pipe from_child;
  if (argv.empty() || !make_pipe(&to_child, true) || !make_pipe(&from_child, false)) return;
  PROCESS_INFORMATION process{};
  // The leading colons pick the free function over the member of the same name. The child shares
  // our standard error, so its messages appear among the test's own.
  const bool spawned =
      ::start(wide(argv[0]), command_line(argv[0], {argv.begin() + 1, argv.end()}),
              environment_block(L"TARNWICK_TEST_ROLE=", settings), L"", to_child.reading,
              from_child.writing, GetStdHandle(STD_ERROR_HANDLE), &process);
  close_handle(&to_child.reading);
  close_handle(&from_child.writing);
  // Stored before the check for failure, so that the destructor closes both ends even when nothing
  // was started.
  channel_[0] = reinterpret_cast<std::intptr_t>(from_child.reading);
  channel_[1] = reinterpret_cast<std::intptr_t>(to_child.writing);
  if (!spawned) return;
  // Nothing uses the thread handle; the process handle is kept for waiting, ending and asking the
  // id.
  CloseHandle(process.hThread);
  process_ = reinterpret_cast<std::intptr_t>(process.hProcess);
  peer_ = Peer{channel_[0], channel_[1]};
  started_ = true;
}

Child::~Child() {
  if (process_ != -1) kill_now();
  for (std::intptr_t& end : channel_) {
    if (end != -1) CloseHandle(reinterpret_cast<HANDLE>(end));
    end = -1;
  }
}

long long Child::pid() const {
  return process_ == -1 ? -1
                        : static_cast<long long>(GetProcessId(reinterpret_cast<HANDLE>(process_)));
}

int Child::join() {
  if (process_ == -1) return -1;
  const auto process = reinterpret_cast<HANDLE>(process_);
  // There is no timeout here, so the child must be ending by itself or have been told to.
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  // The code has to be fetched before the handle is closed.
  const bool known = GetExitCodeProcess(process, &code) != 0;
  CloseHandle(process);
  process_ = -1;
  return known && code <= 255 ? static_cast<int>(code) : -1;
}

void Child::kill_now() {
  if (process_ == -1) return;
  const auto process = reinterpret_cast<HANDLE>(process_);
  TerminateProcess(process, 255);
  // Waits until the process is really gone, and with it the files and locks it held. The code 255
  // reaches nobody, as a later join finds -1 and returns that.
  WaitForSingleObject(process, INFINITE);
  CloseHandle(process);
  process_ = -1;
}
