// The DOS services on a Windows host.
//
// See dos.h for the model.  Here most of DOS is the host's own:
// - A sharing mode is the open's share flags, decided by the host in one step against every
//   other open of the file, so there is no gate.  For the nodes of the other host (Linux nodes
//   beside Wine, a Samba server's own), which see no share flags, the open also keeps the
//   sharing marks of dos.h as byte locks of its handle, and is never granted without them:
//   while another program's lock covers the marks, it waits within its window as it would for
//   another open.  Its host calls for that, and for region locks, go through a small table
//   of their own (host_calls.h), which the host's own tests replace to make the host refuse.
// - A region lock is a LockFileEx region.  It belongs to the handle, as a DOS lock does, and
//   the host keeps each region whole (an unlock must name exactly a region), so the layer's
//   own list of regions only has to refuse, before the host is asked, what DOS refuses: bytes
//   the handle already holds, an unlock of no region, a region DOS cannot address.  Every
//   request fails at once when refused (LOCKFILE_FAIL_IMMEDIATELY) and the layer looks again
//   within the window itself: a waiting LockFileEx would wait without bound, and under Wine
//   it waits in the server where no window can end it.
// - A handle is a small number of the layer's own, standing for the host handle, as a DOS
//   handle stands for its file: callers see the same DosHandle on every host.
// - There is no kernel copy between two files that keeps our locks and offsets, so copy_range
//   declines and the copy moves its blocks through its own buffer.
#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "dos/dos.h"
#include "dos/regions.h"
#include "dos/win32/host_calls.h"
#include "dos/win32/win32.h"

namespace {

constexpr DosWin32Calls kHostCalls = {CreateFileW, LockFileEx, UnlockFileEx};
const DosWin32Calls* installed_calls = &kHostCalls;

const DosWin32Calls& host_calls() {
  return *installed_calls;
}

// DOS hands out handles from 5 up: 0 to 4 are the standard devices.
constexpr DosHandle kFirstHandle = 5;

// One setting of the environment; empty when unset.  Read from the process environment, which
// the C runtime's putenv also sets, so a setting made either way is seen.
std::string setting(const char* name) {
  char value[64];
  const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
  return length > 0 && length < sizeof value ? std::string(value, length) : std::string{};
}

bool sharing_enabled() {
  return _stricmp(setting("TARNWICK_SHARE").c_str(), "off") != 0;
}

// ---------------------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------------------

// The current directory in UTF-8; empty when the host cannot report it.
std::string host_cwd() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) return {};
    if (length < buffer.size()) {
      buffer.resize(length);
      return win32_utf8(buffer);
    }
    buffer.resize(length);
  }
}

std::string cwd_for(const char* dos_path) {
  return dos_path_uses_current_dir(dos_path) ? host_cwd() : std::string{};
}

bool ends_in_separator(const std::string& host_path) {
  return host_path.size() > 1 && host_path.back() == '\\';
}

// What a failed host call means to DOS.
DosOpenError open_error_from_host(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DIRECTORY:
      return DosOpenError::not_found;
    case ERROR_SHARING_VIOLATION:
      return DosOpenError::sharing_violation;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return DosOpenError::access_denied;
    case ERROR_TOO_MANY_OPEN_FILES:
      return DosOpenError::too_many_open_files;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return DosOpenError::exists;
    case ERROR_FILENAME_EXCED_RANGE:
      return DosOpenError::name_too_long;
    case ERROR_CANT_RESOLVE_FILENAME:
      return DosOpenError::link_loop;
    default:
      return DosOpenError::other;
  }
}

// The host's text for an error, for the trace.
std::string host_error_text(DWORD error) {
  char text[256];
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, error, 0, text, sizeof text, nullptr);
  std::string result = length > 0 ? std::string(text, length) : std::string{};
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' ||
                             result.back() == ' ' || result.back() == '.')) {
    result.pop_back();
  }
  return "error " + std::to_string(error) + (result.empty() ? "" : " (" + result + ")");
}

// The host's own words for an error, for the notes: fixed texts for the errors a sysop meets
// (Wine words some of them otherwise than Windows does), the host's message for the rest.
std::string host_reason_text(DWORD error) {
  switch (error) {
    case 0:
      return {};
    case ERROR_FILE_NOT_FOUND:
      return "The system cannot find the file specified";
    case ERROR_PATH_NOT_FOUND:
      return "The system cannot find the path specified";
    case ERROR_ACCESS_DENIED:
      return "Access is denied";
    case ERROR_INVALID_HANDLE:
      return "The handle is invalid";
    case ERROR_WRITE_PROTECT:
      return "The media is write protected";
    case ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process";
    case ERROR_LOCK_VIOLATION:
      return "The process cannot access the file because another process has locked a portion "
             "of the file";
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
      return "There is not enough space on the disk";
    case ERROR_FILE_EXISTS:
      return "The file exists";
    case ERROR_FILENAME_EXCED_RANGE:
      return "The filename or extension is too long";
    default:
      break;
  }
  return host_error_text(error);
}

// The drive setting that decides where a DOS path with a drive letter lies, in the words a
// sysop sets it with; empty for a path that names no drive.  Every letter stands for a host
// directory here (an unset one for the host's drive of that letter), so none is unmapped.
std::string drive_setting_words(std::size_t drive, const std::string& value) {
  const char letter = static_cast<char>('A' + drive);
  const std::string name = std::string("TARNWICK_DRIVE_") + letter;
  if (!value.empty()) return name + "=" + value;
  char unused[1];
  const bool unset = GetEnvironmentVariableA(name.c_str(), unused, 0) == 0 &&
                     GetLastError() == ERROR_ENVVAR_NOT_FOUND;
  return name + (unset ? " is not set" : " is empty") + ", so " + letter + ": is " + letter + ":\\";
}

std::string drive_words(const char* dos_path) {
  if (dos_path == nullptr || *dos_path == '\0' || dos_path_uses_current_dir(dos_path)) return {};
  const auto drive = static_cast<std::size_t>((dos_path[0] | 0x20) - 'a');
  return drive_setting_words(drive, win32_drive_settings()[drive]);
}

// The host's limits on a name: 255 characters a component, MAX_PATH the whole path.  Asked
// of the host, a longer name is refused in ways that differ between Windows and Wine, most of
// them "not found", which it is not.
constexpr std::size_t kLongestComponent = 255;

bool name_too_long(const std::wstring& host_path) {
  if (host_path.size() >= MAX_PATH) return true;
  std::size_t component = 0;
  for (const wchar_t c : host_path) {
    component = c == L'\\' ? 0 : component + 1;
    if (component > kLongestComponent) return true;
  }
  return false;
}

bool is_directory(const std::wstring& host_path) {
  const DWORD attributes = GetFileAttributesW(host_path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A DOS path as the host is asked for it, with one rule for every entry that takes a path: a
// file test, a look at a file's identity and an open agree on what it names.  A name longer
// than the host allows is never asked of the host (Wine would find it, Windows would not): it
// is not there for a file test, and name_too_long for an open, as on the Linux host.
struct HostName {
  DosDriveMap drives;
  std::string cwd;
  DosResolved spelled;          // as spelt; error none, or why the path names nothing
  std::wstring wide;            // the host path for the host's calls, without a trailing separator
  bool directory_only = false;  // the DOS path ends in a separator after a name
  bool too_long = false;

  // Whether the path matches several host files that differ only in case, asked once the host
  // has answered, with a handle on what it found: the host's name of it shows at once whether
  // the path is spelt as the host holds it, as nearly every path is.  Only one spelt otherwise
  // costs a look at each directory on the way.
  bool ambiguous(const char* dos_path, HANDLE found) const {
    return win32_matches_several(drives, cwd, dos_path, found, false);
  }
  // The same for a name the host found no file of (of two directories that differ in case it
  // may have looked in the one without it), or one to be created: the directory it is to be in
  // answers for the way there, and no spelling of the name is in it.
  bool ambiguous_on_the_way(const char* dos_path) const {
    const std::size_t cut = wide.find_last_of(L'\\');
    if (cut == std::wstring::npos) return false;
    // A drive's root keeps its separator ("C:\\").
    const std::wstring dir = wide.substr(0, cut == 2 && wide[1] == L':' ? 3 : cut);
    const HANDLE found =
        CreateFileW(dir.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool several = win32_matches_several(drives, cwd, dos_path, found, true);
    if (found != INVALID_HANDLE_VALUE) CloseHandle(found);
    return several;
  }
};

HostName host_name_of(const char* dos_path) {
  HostName name;
  name.drives = dos_drive_map_from_settings();
  name.cwd = cwd_for(dos_path);
  name.spelled = dos_spelled_path(name.drives, name.cwd, dos_path);
  if (name.spelled.error != DosOpenError::none) return name;
  name.wide = win32_wide(name.spelled.host_path);
  name.directory_only = ends_in_separator(name.spelled.host_path);
  if (name.directory_only) name.wide.pop_back();
  name.too_long = name_too_long(name.wide);
  return name;
}

// ---------------------------------------------------------------------------------------
// What the layer knows of each handle it opened
// ---------------------------------------------------------------------------------------

struct HandleState {
  HANDLE file = INVALID_HANDLE_VALUE;
  bool writable = false;
  std::vector<DosRegion> regions;
  bool kept_waiting = false;  // its last lock request waited out a window: see dos_note()
  std::string dos_path;       // as opened, and what it named: for the notes
  std::string host_path;
};
std::vector<HandleState> handles;

HandleState* handle_state(DosHandle handle) {
  if (handle < kFirstHandle || static_cast<std::size_t>(handle - kFirstHandle) >= handles.size()) {
    return nullptr;
  }
  HandleState& state = handles[static_cast<std::size_t>(handle - kFirstHandle)];
  return state.file != INVALID_HANDLE_VALUE ? &state : nullptr;
}

HANDLE host_handle(DosHandle handle) {
  const HandleState* state = handle_state(handle);
  return state != nullptr ? state->file : INVALID_HANDLE_VALUE;
}

// The lowest free number, as DOS gives out handles.
DosHandle remember_handle(HANDLE file, bool writable, const char* dos_path,
                          const std::string& host_path) {
  std::size_t index = 0;
  while (index < handles.size() && handles[index].file != INVALID_HANDLE_VALUE) ++index;
  if (index == handles.size()) handles.emplace_back();
  handles[index] = HandleState{file, writable, {}, false, dos_path, host_path};
  return kFirstHandle + static_cast<DosHandle>(index);
}

// ---------------------------------------------------------------------------------------
// Looking again within a window
// ---------------------------------------------------------------------------------------

// Looks again until `attempt` succeeds, reports a failure that waiting cannot clear, or the
// window has passed.  Windows has no finer ordinary wait than Sleep(1), which lasts a tick of
// the host's timer (1 ms under Wine, up to 15.6 ms on a Windows whose timer runs at its
// default rate; we never change that rate, as it belongs to the whole machine), so the looks
// come one such wait apart, and the last look comes at the window's end.  Where the timer is
// coarse, a Sleep(1) begun just before the end can still end up to a tick past it.  Nothing
// is left behind: no timer, thread or handler.  Returns the last result and counts the looks.
template <typename Attempt>
auto within_window(std::uint32_t window_ms, int* looks, Attempt attempt) {
  const auto start = std::chrono::steady_clock::now();
  const auto window = std::chrono::milliseconds(window_ms);
  for (int look = 1;; ++look) {
    auto [result, worth_waiting] = attempt();
    *looks = look;
    if (!worth_waiting) return result;
    const auto spent = std::chrono::steady_clock::now() - start;
    if (spent >= window) return result;
    // Less than a millisecond left is less than any wait the host offers: the rest of the
    // window is given up to other threads, a slice at a time, for the last look at its end.
    if (window - spent < std::chrono::milliseconds(1)) {
      while (std::chrono::steady_clock::now() - start < window) Sleep(0);
    } else {
      Sleep(1);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Sharing marks
// ---------------------------------------------------------------------------------------

OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

// The host has no way to look at a lock without taking it, so a mark of another open is found
// by an exclusive lock of its byte, asked not to wait: refused while any other open holds that
// mark, Linux nodes' included (under Wine the host's own locks decide it too), or while another
// open is at its test of it.  The protocol of dos.h: the test locks first, on every mark the
// open opposes, then its own marks, shared, while it holds them, then the test locks go but for
// those on marks of its own, which it keeps.  A refusal is an answer for this look only: the
// open lets go of everything it took, and looks again within its window.
//
// Whatever lock refuses a test or an own mark, the open is refused at this look: another
// program's lock of the whole file too.  Such a lock hides every mark beneath it, and an open
// that went on without its marks would stay open without them after the lock goes, so that a
// conflicting open of the other host, or of another Wine, would be let in beside it.  While
// another program holds the whole file, then, our opens wait within their windows and are
// refused as sharing violations after them; a lock of data bytes alone, as DOS programs take,
// never reaches the marks and never refuses an open.
//
// Wine takes an exclusive lock of a handle that may only read as a shared one on the host,
// which no Linux mark refuses, so a handle opened for reading also asks for the right to write
// the file's attributes (which no share flag weighs, and which gives Wine a descriptor it may
// write); where the host refuses even that, the open sets its marks untested.
bool lock_byte(HANDLE file, std::uint64_t offset, bool exclusive, DWORD* error) {
  OVERLAPPED where = at_offset(offset);
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0u);
  if (host_calls().lock_file(file, flags, 0, 1, 0, &where)) return true;
  *error = GetLastError();
  return false;
}

void unlock_byte(HANDLE file, std::uint64_t offset) {
  OVERLAPPED where = at_offset(offset);
  host_calls().unlock_file(file, 0, 1, 0, &where);
}

// A byte of this process's own, far above the block of marks (and apart from every other
// process's, as far as a random number keeps them apart): no node marks or tests it, so only a
// foreign lock wide enough to cover the block as well can refuse it.
std::uint64_t own_check_byte() {
  static const std::uint64_t byte = [] {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    std::uint64_t mixed = (std::uint64_t{GetCurrentProcessId()} << 32) ^
                          static_cast<std::uint64_t>(now.QuadPart) * 0x9E3779B97F4A7C15u;
    mixed ^= mixed >> 29;
    return kDosShareMarkBase + (std::uint64_t{1} << 32) + 2 * (mixed & 0x3FFFFFFFFFFFu);
  }();
  return byte;
}

constexpr char kCoveredMarks[] = "a lock of another program covers the sharing marks";

// Why a mark's byte was refused, for the trace and the notes: the refusal is the same either way,
// but a sysop who reads that a program's lock of the whole file keeps the nodes out looks for that
// program, not for another node.  Asked only of a refused look, so it costs one lock and unlock
// there.
const char* refused_because(HANDLE file, const char* by_an_open) {
  DWORD error = 0;
  const std::uint64_t byte = own_check_byte();
  if (!lock_byte(file, byte, true, &error)) {
    return error == ERROR_LOCK_VIOLATION ? kCoveredMarks : by_an_open;
  }
  unlock_byte(file, byte);
  return by_an_open;
}

enum class Marks { granted, refused, failed };

Marks apply_marks(HANDLE file, const DosShareMarks& marks, bool can_test, DWORD* error,
                  const char** why) {
  unsigned tested = 0;
  unsigned held = 0;
  const auto give_up = [&](Marks result, const char* reason) {
    for (unsigned mark = 0; mark < kDosShareMarkCount; ++mark) {
      if (((tested | held) & (1u << mark)) != 0) unlock_byte(file, kDosShareMarkBase + mark);
    }
    *why = reason;
    return result;
  };
  for (unsigned mark = 0; mark < kDosShareMarkCount && can_test; ++mark) {
    if ((marks.opposing & (1u << mark)) == 0) continue;
    if (lock_byte(file, kDosShareMarkBase + mark, true, error)) {
      tested |= 1u << mark;
    } else if (*error != ERROR_LOCK_VIOLATION) {
      return give_up(Marks::failed, "the host refused a test of a sharing mark");
    } else {
      return give_up(Marks::refused, refused_because(file,
                                                     "another open's sharing mode, or "
                                                     "another open at its test"));
    }
  }
  for (unsigned mark = 0; mark < kDosShareMarkCount; ++mark) {
    if ((marks.own & ~tested & (1u << mark)) == 0) continue;
    if (lock_byte(file, kDosShareMarkBase + mark, false, error)) {
      held |= 1u << mark;
    } else if (*error != ERROR_LOCK_VIOLATION) {
      return give_up(Marks::failed, "the host refused a sharing mark");
    } else {
      return give_up(Marks::refused,
                     refused_because(file, "another open at its test of the sharing marks"));
    }
  }
  for (unsigned mark = 0; mark < kDosShareMarkCount; ++mark) {
    if ((tested & ~marks.own & (1u << mark)) != 0) unlock_byte(file, kDosShareMarkBase + mark);
  }
  return Marks::granted;
}

// ---------------------------------------------------------------------------------------
// Open
// ---------------------------------------------------------------------------------------

// Access for each DOS access kind.  Writing alone asks for no read access, so that a deny-read
// open elsewhere lets it in as DOS does; it still may read the file's length and times.
DWORD desired_access(DosAccess access) {
  switch (access) {
    case DosAccess::read:
      return GENERIC_READ;
    case DosAccess::write:
      return GENERIC_WRITE | FILE_READ_ATTRIBUTES;
    case DosAccess::read_write:
      break;
  }
  return GENERIC_READ | GENERIC_WRITE;
}

// An open that empties the file ("w") opens what is there, and empties it only once the
// host has granted the open against every other one's sharing mode: a refused open must not
// destroy another node's data, and CREATE_ALWAYS would also drop the file's attributes.
DWORD disposition(DosCreate create) {
  switch (create) {
    case DosCreate::open_existing:
      return OPEN_EXISTING;
    case DosCreate::create_new:
      return CREATE_NEW;
    case DosCreate::create_or_truncate:
    case DosCreate::open_or_create:
      break;
  }
  return OPEN_ALWAYS;
}

struct HostOpen {
  HANDLE file = INVALID_HANDLE_VALUE;
  bool created = false;
  bool can_test = true;  // the handle may take exclusive locks on the host
  DosOpenError error = DosOpenError::none;
  DWORD host_error = 0;
  std::string host_path;
};

HostOpen open_host_file(const char* dos_path, DosAccess access, DosCreate create, DWORD share,
                        bool marks) {
  HostOpen result;
  const HostName name = host_name_of(dos_path);
  if (name.spelled.error != DosOpenError::none) {
    result.error = name.spelled.error;
    return result;
  }
  result.host_path = name.spelled.host_path;
  const std::wstring& wide = name.wide;
  if (name.too_long) {
    result.error = DosOpenError::name_too_long;
    result.host_error = ERROR_FILENAME_EXCED_RANGE;
    return result;
  }
  // A path that ends in a separator after a name names a directory: it is only ever refused
  // as one, and never created.
  if (name.directory_only) {
    result.error = !is_directory(wide)                              ? DosOpenError::not_found
                   : name.ambiguous(dos_path, INVALID_HANDLE_VALUE) ? DosOpenError::ambiguous_name
                                                                    : DosOpenError::is_directory;
    return result;
  }
  // Of several names that differ in case the host would open, or create in, whichever it meets
  // first: the way to a creation is looked at before the host is asked, so that nothing is made
  // beside them, and what the host found once it has answered.
  const bool creates = create != DosCreate::open_existing;
  if (creates && name.ambiguous_on_the_way(dos_path)) {
    result.error = DosOpenError::ambiguous_name;
    return result;
  }
  // The marks' tests want a handle Wine lets write (see "Sharing marks"); a reader asks for
  // the file's attributes besides, and goes without where the host will not let it write.
  const bool test_right = marks && access == DosAccess::read;
  result.file = host_calls().create_file(
      wide.c_str(), desired_access(access) | (test_right ? FILE_WRITE_ATTRIBUTES : 0u), share,
      nullptr, disposition(create), FILE_ATTRIBUTE_NORMAL, nullptr);
  if (result.file == INVALID_HANDLE_VALUE && test_right &&
      (GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_WRITE_PROTECT) &&
      !is_directory(wide)) {
    result.can_test = false;
    result.file = host_calls().create_file(wide.c_str(), desired_access(access), share, nullptr,
                                           disposition(create), FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (result.file == INVALID_HANDLE_VALUE) {
    result.host_error = GetLastError();
    result.error = open_error_from_host(result.host_error);
    const bool several =
        result.host_error == ERROR_FILE_NOT_FOUND ? name.ambiguous_on_the_way(dos_path)
        : result.error == DosOpenError::not_found || result.error == DosOpenError::exists
            ? name.ambiguous(dos_path, INVALID_HANDLE_VALUE)
            : false;
    if (several) {
      result.error = DosOpenError::ambiguous_name;
      result.host_error = 0;
      return result;
    }
    // The host refuses to open a directory as a file with "access denied", which would tell a
    // sysop the wrong cause: the error says it all.
    if (result.host_error == ERROR_ACCESS_DENIED && is_directory(wide)) {
      result.error = DosOpenError::is_directory;
      result.host_error = 0;
    }
    return result;
  }
  result.created = creates && GetLastError() != ERROR_ALREADY_EXISTS;
  if (!result.created && name.ambiguous(dos_path, result.file)) {
    CloseHandle(result.file);
    result.file = INVALID_HANDLE_VALUE;
    result.error = DosOpenError::ambiguous_name;
  }
  return result;
}

bool truncate(HANDLE file) {
  FILE_END_OF_FILE_INFO end{};
  return SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) != 0;
}

// The DOS path whose last open waited out its window: the open that gets the file next ends
// that wait, even when it gets it at its first look.
std::string open_kept_waiting;

void note_open(DosNoteKind kind, const char* dos_path, const std::string& host_path,
               DosOpenError error, DWORD host_error, DosCreate create, std::uint32_t window_ms,
               bool foreign_lock = false) {
  if (kind == DosNoteKind::waited) {
    open_kept_waiting = dos_path;
  } else if (kind == DosNoteKind::wait_over) {
    open_kept_waiting.clear();
  }
  if (!dos_noting()) return;
  const std::string mapping = drive_words(dos_path);
  // Another open in the way is the whole cause of a sharing violation: the host's words for it
  // would say no more.  Another program's lock is not an open, and is said.
  const std::string reason = foreign_lock ? kCoveredMarks
                             : error == DosOpenError::sharing_violation
                                 ? std::string{}
                                 : host_reason_text(host_error);
  DosNote note;
  note.kind = kind;
  note.request = DosNoteRequest::open;
  note.dos_path = dos_path != nullptr ? dos_path : "";
  note.host_path = host_path.c_str();
  note.error = error;
  note.host_reason = reason.c_str();
  note.foreign_lock = foreign_lock;
  note.mapping = mapping.c_str();
  note.create = create;
  note.waited_ms = kind == DosNoteKind::waited ? window_ms : 0;
  dos_note(note);
}

DosOpenError host_open(const char* dos_path, DosAccess access, DosCreate create,
                       std::uint16_t share, std::uint32_t window_ms, DosHandle* handle) {
  DosShareAllows allows;
  if (dos_path == nullptr || *dos_path == '\0' || !dos_share_allows(share, &allows) ||
      access > DosAccess::read_write || create > DosCreate::create_new) {
    dos_trace("open %s: %s", dos_path != nullptr ? dos_path : "(null)",
              dos_open_error_text(DosOpenError::invalid_request));
    note_open(DosNoteKind::failed, dos_path, {}, DosOpenError::invalid_request, 0, create, 0);
    return DosOpenError::invalid_request;
  }
  // Without SHARE no open keeps another out, as on DOS.
  if (!sharing_enabled()) allows = {true, true};
  const DWORD share_flags =
      (allows.read ? FILE_SHARE_READ : 0u) | (allows.write ? FILE_SHARE_WRITE : 0u);
  const bool sharing = sharing_enabled();
  DosShareMarks marks{};
  dos_share_marks(access, share, &marks);
  HostOpen host;
  int looks = 0;
  bool created = false;
  const char* refused_by = nullptr;
  // An open refused by the marks lets its handle go, whose share flags would keep other opens
  // of this host out while it waits; a file it created is its own to open on the next look.
  const DosOpenError error = within_window(window_ms, &looks, [&] {
    host = open_host_file(dos_path, access, created ? DosCreate::open_existing : create,
                          share_flags, sharing);
    if (host.file == INVALID_HANDLE_VALUE) {
      return std::pair{host.error, dos_open_error_is_transient(host.error)};
    }
    created = created || host.created;
    if (!sharing) return std::pair{DosOpenError::none, false};
    const Marks result =
        apply_marks(host.file, marks, host.can_test, &host.host_error, &refused_by);
    if (result == Marks::granted) return std::pair{DosOpenError::none, false};
    CloseHandle(host.file);
    host.file = INVALID_HANDLE_VALUE;
    if (result == Marks::refused) host.host_error = 0;
    host.error = result == Marks::refused ? DosOpenError::sharing_violation : DosOpenError::other;
    return std::pair{host.error, result == Marks::refused};
  });
  host.created = created;
  if (sharing && !host.can_test) {
    dos_trace("open %s: a handle the host lets only read cannot test the other host's marks",
              dos_path);
  }
  if (error == DosOpenError::none && create == DosCreate::create_or_truncate && !host.created &&
      !truncate(host.file)) {
    host.host_error = GetLastError();
    CloseHandle(host.file);
    host.error = open_error_from_host(host.host_error);
    dos_trace("open %s: %s (%s)", dos_path, dos_open_error_text(host.error),
              host_error_text(host.host_error).c_str());
    note_open(DosNoteKind::failed, dos_path, host.host_path, host.error, host.host_error, create,
              0);
    return host.error;
  }
  if (error != DosOpenError::none) {
    const std::string reason = host.host_error != 0    ? host_error_text(host.host_error)
                               : refused_by != nullptr ? refused_by
                                                       : "";
    dos_trace("open %s -> %s: %s%s%s, %d look%s", dos_path,
              host.host_path.empty() ? "?" : host.host_path.c_str(), dos_open_error_text(error),
              reason.empty() ? "" : ": ", reason.c_str(), looks, looks == 1 ? "" : "s");
    note_open(dos_open_error_is_transient(error) ? DosNoteKind::waited : DosNoteKind::failed,
              dos_path, host.host_path, error, host.host_error, create, window_ms,
              refused_by == kCoveredMarks);
    return error;
  }
  if (looks > 1 || open_kept_waiting == dos_path) {
    note_open(DosNoteKind::wait_over, dos_path, host.host_path, error, 0, create, 0);
  }
  const DosHandle opened =
      remember_handle(host.file, access != DosAccess::read, dos_path, host.host_path);
  dos_trace("%s %s -> %s (%s, %s): handle %d, %d look%s", host.created ? "create" : "open",
            dos_path, host.host_path.c_str(),
            access == DosAccess::read    ? "read"
            : access == DosAccess::write ? "write"
                                         : "read/write",
            dos_share_text(share), opened, looks, looks == 1 ? "" : "s");
  *handle = opened;
  return DosOpenError::none;
}

void host_close(DosHandle handle) {
  if (HandleState* state = handle_state(handle)) {
    CloseHandle(state->file);
    *state = HandleState{};
  }
}

// ---------------------------------------------------------------------------------------
// Transfers
// ---------------------------------------------------------------------------------------

// One host transfer moves at most this much; the stream asks again for the rest.
constexpr std::size_t kLargestTransfer = std::size_t{1} << 30;

// A transfer that moved less than it was asked to: at the end of the file, or refused.
void note_short_transfer(DosNoteRequest request, DosHandle handle, std::uint64_t offset,
                         std::size_t size, std::int64_t moved, DWORD host_error) {
  const HandleState* state = handle_state(handle);
  if (!dos_noting() || state == nullptr) return;
  const std::string reason = moved < 0 ? host_reason_text(host_error) : std::string{};
  LARGE_INTEGER length;
  DosNote note;
  note.request = request;
  note.dos_path = state->dos_path.c_str();
  note.host_path = state->host_path.c_str();
  note.host_reason = reason.c_str();
  note.offset = offset;
  note.length = size;
  note.moved = moved;
  note.file_length = GetFileSizeEx(state->file, &length) ? length.QuadPart : -1;
  dos_note(note);
}

std::int64_t host_read_at(DosHandle handle, std::uint64_t offset, void* buffer, std::size_t size) {
  OVERLAPPED where = at_offset(offset);
  DWORD got = 0;
  std::int64_t moved = 0;
  DWORD error = 0;
  if (ReadFile(host_handle(handle), buffer, static_cast<DWORD>(std::min(size, kLargestTransfer)),
               &got, &where)) {
    moved = got;
  } else {
    error = GetLastError();
    moved = error == ERROR_HANDLE_EOF ? 0 : -1;
  }
  if (moved < static_cast<std::int64_t>(size)) {
    note_short_transfer(DosNoteRequest::read, handle, offset, size, moved, error);
  }
  return moved;
}

std::int64_t host_write_at(DosHandle handle, std::uint64_t offset, const void* buffer,
                           std::size_t size) {
  OVERLAPPED where = at_offset(offset);
  DWORD put = 0;
  std::int64_t moved = -1;
  DWORD error = 0;
  if (WriteFile(host_handle(handle), buffer, static_cast<DWORD>(std::min(size, kLargestTransfer)),
                &put, &where)) {
    moved = put;
  } else {
    error = GetLastError();
  }
  if (moved < static_cast<std::int64_t>(size)) {
    note_short_transfer(DosNoteRequest::write, handle, offset, size, moved, error);
  }
  return moved;
}

std::int64_t host_copy_range(DosHandle, std::uint64_t, DosHandle, std::uint64_t, std::size_t) {
  return -1;
}

std::int64_t host_file_length(DosHandle handle) {
  LARGE_INTEGER size;
  return GetFileSizeEx(host_handle(handle), &size) ? size.QuadPart : -1;
}

bool file_id_of(HANDLE file, DosFileId* id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return false;
  *id = {info.dwVolumeSerialNumber,
         (std::uint64_t{info.nFileIndexHigh} << 32) | std::uint64_t{info.nFileIndexLow}};
  return true;
}

bool host_file_id(DosHandle handle, DosFileId* id) {
  return file_id_of(host_handle(handle), id);
}

// ---------------------------------------------------------------------------------------
// Region locks
// ---------------------------------------------------------------------------------------

bool unlock_region(HANDLE file, const DosRegion& region) {
  OVERLAPPED where = at_offset(region.offset);
  return host_calls().unlock_file(file, 0, region.length, 0, &where) != 0;
}

// Only another handle's lock on some of the bytes is worth waiting for: the host says so with
// ERROR_LOCK_VIOLATION.  Anything else (a bad handle, a file system without locks) will say
// the same at every look.  A pending request cannot come back: our handles are synchronous.
enum class Take { granted, held_elsewhere, failed };

// The regions of a run, each a host lock of its own as DOS takes them: all of them, or none
// (those taken before a refusal are let go again at once).
Take take_regions(HANDLE file, bool writable, const std::vector<DosRegion>& regions, DWORD* error) {
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (writable ? LOCKFILE_EXCLUSIVE_LOCK : 0u);
  for (std::size_t i = 0; i < regions.size(); ++i) {
    OVERLAPPED where = at_offset(regions[i].offset);
    if (host_calls().lock_file(file, flags, 0, regions[i].length, 0, &where)) continue;
    *error = GetLastError();
    for (std::size_t taken = 0; taken < i; ++taken) unlock_region(file, regions[taken]);
    return *error == ERROR_LOCK_VIOLATION ? Take::held_elsewhere : Take::failed;
  }
  return Take::granted;
}

void note_lock(DosNoteKind kind, const HandleState* state, std::uint32_t offset,
               std::uint32_t length, const std::string& reason, std::uint32_t window_ms) {
  if (!dos_noting()) return;
  DosNote note;
  note.kind = kind;
  note.request = DosNoteRequest::lock;
  note.dos_path = state != nullptr ? state->dos_path.c_str() : "";
  note.host_path = state != nullptr ? state->host_path.c_str() : "";
  note.host_reason = reason.c_str();
  note.offset = offset;
  note.length = length;
  note.waited_ms = window_ms;
  dos_note(note);
}

// The lock's kind follows the handle's access, as on the Linux host: a read-only handle takes
// a shared lock, which keeps every writer out and lets other readers' shared locks beside it.
DosLockResult host_lock_blocks(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                               std::uint32_t block, std::uint32_t window_ms) {
  HandleState* state = handle_state(handle);
  const char* refusal = state == nullptr ? "not an open handle"
                                         : dos_lock_refusal(state->regions, offset, length, block);
  if (refusal == nullptr && length == 0) return DosLockResult::granted;  // covers no byte
  if (refusal != nullptr) {
    dos_trace("lock handle %d [%u, +%u): %s", handle, offset, length, refusal);
    note_lock(DosNoteKind::failed, state, offset, length, refusal, 0);
    return DosLockResult::invalid;
  }
  const std::vector<DosRegion> regions = dos_run_regions(offset, length, block);
  DWORD error = 0;
  int looks = 0;
  const DosLockResult result = within_window(window_ms, &looks, [&] {
    switch (take_regions(state->file, state->writable, regions, &error)) {
      case Take::granted:
        return std::pair{DosLockResult::granted, false};
      case Take::held_elsewhere:
        return std::pair{DosLockResult::conflict, true};
      case Take::failed:
        break;
    }
    return std::pair{DosLockResult::invalid, false};
  });
  if (result == DosLockResult::granted) {
    state->regions.insert(state->regions.end(), regions.begin(), regions.end());
    if (looks > 1 || state->kept_waiting) {
      note_lock(DosNoteKind::wait_over, state, offset, length, {}, 0);
    }
  } else if (result == DosLockResult::conflict) {
    note_lock(DosNoteKind::waited, state, offset, length, {}, window_ms);
  } else {
    note_lock(DosNoteKind::failed, state, offset, length, host_reason_text(error), 0);
  }
  state->kept_waiting = result == DosLockResult::conflict;
  if (result == DosLockResult::invalid) {
    dos_trace("lock handle %d [%u, +%u): refused by the host: %s", handle, offset, length,
              host_error_text(error).c_str());
  } else if (result != DosLockResult::granted || looks > 1) {
    dos_trace("lock handle %d [%u, +%u): %s after %d look%s", handle, offset, length,
              result == DosLockResult::granted ? "granted" : "held elsewhere", looks,
              looks == 1 ? "" : "s");
  }
  return result;
}

DosLockResult host_lock(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                        std::uint32_t window_ms) {
  return host_lock_blocks(handle, offset, length, length, window_ms);
}

// An unlock names exactly regions the handle locked, as DOS requires; anything else is refused
// and changes nothing.  The host would refuse it too, but not always in one way (Windows says
// ERROR_NOT_LOCKED, Wine ERROR_LOCK_VIOLATION), and not for a run half of which is held.
DosLockResult host_unlock_blocks(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                                 std::uint32_t block) {
  HandleState* state = handle_state(handle);
  if (state != nullptr && length == 0) return DosLockResult::granted;
  if (state == nullptr || !dos_run_is_held(state->regions, offset, length, block)) {
    dos_trace("unlock handle %d [%u, +%u): no such region locked", handle, offset, length);
    return DosLockResult::invalid;
  }
  bool unlocked = true;
  for (const DosRegion& region : dos_run_regions(offset, length, block)) {
    std::erase(state->regions, region);
    if (!unlock_region(state->file, region)) {
      unlocked = false;
      dos_trace("unlock handle %d [%u, +%u): refused by the host: %s", handle, region.offset,
                region.length, host_error_text(GetLastError()).c_str());
    }
  }
  return unlocked ? DosLockResult::granted : DosLockResult::invalid;
}

DosLockResult host_unlock(DosHandle handle, std::uint32_t offset, std::uint32_t length) {
  return host_unlock_blocks(handle, offset, length, length);
}

// ---------------------------------------------------------------------------------------
// The rest of the table
// ---------------------------------------------------------------------------------------

std::uint8_t host_share_check() {
  return sharing_enabled() ? kDosShareInstalled : 0x00;
}

// Why the current directory has no DOS form, with the settings that decided it.  Every
// letter stands for a drive of the host when it is not set, so a directory with a drive letter
// always lies under some drive; one on a share named without a letter ("\\server\share")
// may not.
void note_no_current_dir(const std::string& cwd, const DosDriveMap& drives) {
  if (!dos_noting()) return;
  DosNote note;
  note.request = DosNoteRequest::current_dir;
  note.host_path = cwd.c_str();
  std::string words;
  const int drive = cwd.empty() ? -1 : dos_drive_containing(drives, cwd);
  const std::array<std::string, 26> settings = win32_drive_settings();
  if (cwd.empty()) {
    note.cwd = DosCwdTrouble::unreadable;
  } else if (drive < 0) {
    note.cwd = DosCwdTrouble::outside;
    // The letters set to a directory: the others stand for the host's drives, which a
    // directory under none of them is on none of either.
    for (std::size_t letter = 0; letter < 26; ++letter) {
      if (settings[letter].empty()) continue;
      if (!words.empty()) words += ", ";
      words += drive_setting_words(letter, settings[letter]);
    }
  } else {
    note.cwd = DosCwdTrouble::too_long;
    const auto letter = static_cast<std::size_t>(drive);
    words = drive_setting_words(letter, settings[letter]);
  }
  note.mapping = words.c_str();
  dos_note(note);
}

bool host_current_dir(char* buffer, std::size_t size) {
  std::string dos_dir;
  std::string oem;
  const std::string cwd = host_cwd();
  const DosDriveMap drives = dos_drive_map_from_settings();
  if (cwd.empty() || !dos_dir_from_host(drives, cwd, &dos_dir) ||
      !win32_oem_from_utf8(dos_dir, &oem) || oem.size() >= size) {
    note_no_current_dir(cwd, drives);
    return false;
  }
  std::memcpy(buffer, oem.c_str(), oem.size() + 1);
  return true;
}

// The host file a DOS path names, opened for no access at all and sharing everything: such an
// open changes nothing and keeps no other open out.  INVALID_HANDLE_VALUE when nothing is
// there, or only a directory (which does not open without backup semantics).
HANDLE look_at(const char* dos_path) {
  const HostName name = host_name_of(dos_path);
  if (name.spelled.error != DosOpenError::none || name.directory_only || name.too_long) {
    return INVALID_HANDLE_VALUE;
  }
  const HANDLE file =
      CreateFileW(name.wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE && name.ambiguous(dos_path, file)) {
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

// What a file test found in place of a file.
void note_no_file(const char* dos_path, const DosResolved& resolved, DWORD attributes,
                  DWORD host_error) {
  if (!dos_noting()) return;
  const std::string mapping = drive_words(dos_path);
  std::string reason;
  DosNote note;
  note.request = DosNoteRequest::file_test;
  note.dos_path = dos_path;
  note.host_path = resolved.error == DosOpenError::none ? resolved.host_path.c_str() : "";
  note.error = resolved.error;
  if (note.error == DosOpenError::none) {
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      note.error = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? DosOpenError::is_directory
                                                                : DosOpenError::other;
    } else {
      note.error = DosOpenError::not_found;
      reason = host_reason_text(host_error);
    }
  }
  note.host_reason = reason.c_str();
  note.mapping = mapping.c_str();
  dos_note(note);
}

// Whether what a file test found, or did not find, is one of several names that differ in case.
// A file or directory found is looked at through a handle that asks for no access.
bool ambiguous_file_test(const HostName& name, const char* dos_path, DWORD attributes,
                         DWORD host_error) {
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return host_error == ERROR_FILE_NOT_FOUND   ? name.ambiguous_on_the_way(dos_path)
           : host_error == ERROR_PATH_NOT_FOUND ? name.ambiguous(dos_path, INVALID_HANDLE_VALUE)
                                                : false;
  }
  const HANDLE found =
      CreateFileW(name.wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const bool several = name.ambiguous(dos_path, found);
  if (found != INVALID_HANDLE_VALUE) CloseHandle(found);
  return several;
}

bool host_file_exists(const char* dos_path) {
  const HostName name = host_name_of(dos_path);
  DosResolved resolved = name.spelled;
  bool present = false;
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  DWORD host_error = 0;
  if (resolved.error == DosOpenError::none && name.too_long) {
    host_error = ERROR_FILENAME_EXCED_RANGE;
  } else if (resolved.error == DosOpenError::none) {
    // A name followed by a separator can only be a directory: what is there is looked at
    // without it, and is never a file.
    const bool directory_only = name.directory_only;
    attributes = GetFileAttributesW(name.wide.c_str());
    host_error = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : 0;
    if (ambiguous_file_test(name, dos_path, attributes, host_error)) {
      resolved = {DosOpenError::ambiguous_name, {}};
      attributes = INVALID_FILE_ATTRIBUTES;
      host_error = 0;
    } else if (attributes != INVALID_FILE_ATTRIBUTES && directory_only &&
               (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      attributes = INVALID_FILE_ATTRIBUTES;
      host_error = ERROR_PATH_NOT_FOUND;
    }
    present = !directory_only && attributes != INVALID_FILE_ATTRIBUTES &&
              (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }
  dos_trace("path %s -> %s: %s", dos_path,
            resolved.error == DosOpenError::none ? resolved.host_path.c_str()
                                                 : dos_open_error_text(resolved.error),
            present ? "present" : "absent");
  if (!present) note_no_file(dos_path, resolved, attributes, host_error);
  return present;
}

bool host_path_id(const char* dos_path, DosFileId* id) {
  const HANDLE file = look_at(dos_path);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool known = file_id_of(file, id);
  CloseHandle(file);
  return known;
}

// FILETIME counts 100 ns from 1601; time_t seconds from 1970.
constexpr std::int64_t kFileTimeTo1970 = 116444736000000000;
constexpr std::int64_t kFileTimePerSecond = 10000000;

// The DOS words are local time, made and read by the C runtime's own rules for the zone in
// force (TZ when set), as the Linux host does.
bool host_get_file_time(DosHandle handle, std::uint16_t* time, std::uint16_t* date) {
  FILETIME written;
  if (!GetFileTime(host_handle(handle), nullptr, nullptr, &written)) return false;
  const std::int64_t ticks = static_cast<std::int64_t>(
      (std::uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime);
  const std::time_t when = static_cast<std::time_t>((ticks - kFileTimeTo1970) / kFileTimePerSecond);
  std::tm local;
  if (localtime_s(&local, &when) != 0) return false;
  const DosFileTime words = dos_pack_file_time(local);
  *time = words.time;
  *date = words.date;
  return true;
}

bool host_set_file_time(DosHandle handle, std::uint16_t time, std::uint16_t date) {
  std::tm local = dos_unpack_file_time({time, date});
  const std::time_t when = std::mktime(&local);
  if (when == -1) return false;
  const auto ticks =
      static_cast<std::uint64_t>(std::int64_t{when} * kFileTimePerSecond + kFileTimeTo1970);
  FILETIME written;
  written.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  written.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return SetFileTime(host_handle(handle), nullptr, nullptr, &written) != 0;
}

void host_wait_ms(std::uint32_t milliseconds) {
  Sleep(milliseconds);
}

void host_trace(const char* line) {
  if (setting("TARNWICK_TRACE") == "1") std::fprintf(stderr, "tarnwick: %s\n", line);
}

constexpr DosServices kHostServices = {
    .open = host_open,
    .close = host_close,
    .read_at = host_read_at,
    .write_at = host_write_at,
    .copy_range = host_copy_range,
    .file_length = host_file_length,
    .file_id = host_file_id,
    .lock = host_lock,
    .unlock = host_unlock,
    .lock_blocks = host_lock_blocks,
    .unlock_blocks = host_unlock_blocks,
    .share_check = host_share_check,
    .current_dir = host_current_dir,
    .file_exists = host_file_exists,
    .get_file_time = host_get_file_time,
    .set_file_time = host_set_file_time,
    .wait_ms = host_wait_ms,
    .trace = host_trace,
    .path_id = host_path_id,
};

}  // namespace

const DosServices& dos_host_services() {
  return kHostServices;
}

const DosWin32Calls* dos_win32_install_calls(const DosWin32Calls* calls) {
  const DosWin32Calls* previous = installed_calls;
  installed_calls = calls != nullptr ? calls : &kHostCalls;
  return previous;
}
