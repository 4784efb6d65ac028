// The Windows host's primitives: open, close, region locks, transfers, what an open file is and
// paths without an open, over the host's handles and LockFileEx regions.
//
// Divisions, in the same order on both hosts:
// - The host's words for its errors
// - Time
// - Open
// - Region locks
// - Transfers and what an open file is
// - Paths without an open
//
// See dos.h for the model.  Here most of DOS is the host's own:
// - A sharing mode is the open's share flags, decided by the host in one step against every
//   other open of the file, so there is no gate.  For the nodes of the other host (Linux nodes
//   beside Wine, a Samba server's own), which see no share flags, the open also keeps the
//   sharing marks of dos.h as byte locks of its handle (marks.cpp), and is never granted without
//   them: while another program's lock covers the marks, it waits within its window as it would for
//   another open.  An open refused at a look lets its handle go, whose share flags would keep
//   other opens of this host out while it waits, and opens again at the next.  Its host calls
//   for that, and for region locks, go through a small table of their own (host_calls.h),
//   which the host's own tests replace to make the host refuse.
// - A region lock is a LockFileEx region.  It belongs to the handle, as a DOS lock does, and
//   the host keeps each region whole (an unlock must name exactly a region), so the frame's
//   own list of regions only has to refuse, before the host is asked, what DOS refuses.  Every
//   request fails at once when refused (LOCKFILE_FAIL_IMMEDIATELY) and the frame looks again
//   within the window itself: a waiting LockFileEx would wait without bound, and under Wine
//   it waits in the server where no window can end it.
// - A handle is a small number of the frame's own, from 5 up, standing for the host handle, as
//   a DOS handle stands for its file: callers see the same DosHandle on every host.
// - There is no kernel copy between two files that keeps our locks and offsets, so copy_range
//   declines and the copy moves its blocks through its own buffer.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "dos/dos.h"
#include "dos/host.h"
#include "dos/regions.h"
#include "dos/win32/host_calls.h"
#include "dos/win32/host_parts.h"
#include "dos/win32/win32.h"

namespace {

using dos_win32::at_offset;
using dos_win32::handle_of;
using dos_win32::host_calls;
using dos_win32::last_error;

std::string cwd_for(const char* dos_path) {
  return dos_path_uses_current_dir(dos_path) ? dos_host().current_dir() : std::string{};
}

bool ends_in_separator(const std::string& host_path) {
  return host_path.size() > 1 && host_path.back() == '\\';
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------
// The host's words for its errors
// ---------------------------------------------------------------------------------------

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

}  // namespace

std::string dos_win32::error_text(DosHostError error) {
  return host_error_text(error);
}

// Another open in the way is the whole cause of a sharing violation: the host's words for it
// would say no more.
std::string dos_win32::reason(DosOpenError error, DosHostError host_error) {
  return error == DosOpenError::sharing_violation ? std::string{} : host_reason_text(host_error);
}

DosOpenError dos_win32::open_error(DosHostError error) {
  return dos_win32_open_error(error);
}

namespace {

// ---------------------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------------------

}  // namespace

// Windows has no finer ordinary wait than Sleep(1), which lasts a tick of the host's timer (1 ms
// under Wine, up to 15.6 ms on a Windows whose timer runs at its default rate; we never change
// that rate, as it belongs to the whole machine), so the looks come one such wait apart.  Less
// than a millisecond left is less than any wait the host offers: the rest of the window is
// given up to other threads, a slice at a time, for the last look at its end.  Where the timer
// is coarse, a Sleep(1) begun just before the end can still end up to a tick past it.  The end
// is read on the table's clock, the one the window is measured by.
void dos_win32::pause(std::size_t, long long left_us) {
  if (left_us >= 1000) {
    host_calls().sleep(1);
    return;
  }
  const auto clock_us = dos_host().now_us;
  const long long end_us = clock_us() + left_us;
  while (clock_us() < end_us) host_calls().sleep(0);
}

long long dos_win32::now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void dos_win32::sleep_ms(std::uint32_t milliseconds) {
  Sleep(milliseconds);
}

namespace {

// ---------------------------------------------------------------------------------------
// Open
// ---------------------------------------------------------------------------------------

bool is_directory(const std::wstring& host_path) {
  const DWORD attributes = GetFileAttributesW(host_path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A DOS path as the host is asked for it, with one rule for every entry that takes a path: a
// file test, a look at a file's identity and an open agree on what it names.  A name longer
// than the host allows is never asked of the host (Wine would find it, Windows would not): it
// is not there for a file test, and name_too_long for an open, as on the Linux host (the limits:
// dos_win32_name_too_long).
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
  name.drives = dos_host().drives();
  name.cwd = cwd_for(dos_path);
  name.spelled = dos_spelled_path(name.drives, name.cwd, dos_path);
  if (name.spelled.error != DosOpenError::none) return name;
  name.wide = win32_wide(name.spelled.host_path);
  name.directory_only = ends_in_separator(name.spelled.host_path);
  if (name.directory_only) name.wide.pop_back();
  name.too_long = dos_win32_name_too_long(name.wide);
  return name;
}

DosHostOpen open_host_file(const char* dos_path, DosAccess access, DosCreate create, DWORD share,
                           bool marks) {
  DosHostOpen result;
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
  HANDLE file = host_calls().create_file(
      wide.c_str(), dos_win32_desired_access(access) | (test_right ? FILE_WRITE_ATTRIBUTES : 0u),
      share, nullptr, dos_win32_disposition(create), FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE && test_right &&
      (GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_WRITE_PROTECT) &&
      !is_directory(wide)) {
    result.can_test = false;
    file = host_calls().create_file(wide.c_str(), dos_win32_desired_access(access), share, nullptr,
                                    dos_win32_disposition(create), FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (file == INVALID_HANDLE_VALUE) {
    result.host_error = last_error();
    result.error = dos_win32_open_error(result.host_error);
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
  // Nothing to set (see "Creation" in dos.h): the host's default for a new file is what a sysop
  // expects of the tree.
  if (result.created) result.rights = "its directory's access control lists, inherited";
  if (!result.created && name.ambiguous(dos_path, file)) {
    CloseHandle(file);
    result.error = DosOpenError::ambiguous_name;
    return result;
  }
  result.file = reinterpret_cast<DosHostFile>(file);
  return result;
}

}  // namespace

// Without SHARE no open keeps another out, as on DOS.
DosHostOpen dos_win32::open_file(const char* dos_path, DosAccess access, DosCreate create,
                                 std::uint16_t share, bool sharing) {
  DosShareAllows allows{true, true};
  if (sharing) dos_share_allows(share, &allows);
  const DWORD share_flags =
      (allows.read ? FILE_SHARE_READ : 0u) | (allows.write ? FILE_SHARE_WRITE : 0u);
  return open_host_file(dos_path, access, create, share_flags, sharing);
}

bool dos_win32::truncate_file(DosHostFile file, DosHostError* error) {
  FILE_END_OF_FILE_INFO end{};
  if (SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &end, sizeof end)) return true;
  *error = last_error();
  return false;
}

void dos_win32::close_file(DosHostFile file) {
  CloseHandle(handle_of(file));
}

namespace {

// ---------------------------------------------------------------------------------------
// Region locks
// ---------------------------------------------------------------------------------------

}  // namespace

// Only another handle's lock on some of the bytes is worth waiting for: the host says so with
// ERROR_LOCK_VIOLATION.  Anything else (a bad handle, a file system without locks) will say
// the same at every look.  A pending request cannot come back: our handles are synchronous.
DosHostLock dos_win32::lock_region(DosHostFile file, bool exclusive, DosRegion region,
                                   DosHostError* error) {
  OVERLAPPED where = at_offset(region.offset);
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0u);
  if (host_calls().lock_file(handle_of(file), flags, 0, region.length, 0, &where)) {
    return DosHostLock::granted;
  }
  *error = last_error();
  return *error == ERROR_LOCK_VIOLATION ? DosHostLock::held_elsewhere : DosHostLock::failed;
}

bool dos_win32::unlock_region(DosHostFile file, DosRegion region, DosHostError* error) {
  OVERLAPPED where = at_offset(region.offset);
  if (host_calls().unlock_file(handle_of(file), 0, region.length, 0, &where)) return true;
  *error = last_error();
  return false;
}

// The host names no holder of a lock, and no holder of an open's share flags either: a
// refused LockFileEx or CreateFileW says only that someone is in the way (over SMB, the server
// knows; under Wine, the Unix side), so a wait here names nobody.
std::string dos_win32::holder_of(DosHostFile, bool, DosRegion) {
  return {};
}

std::string dos_win32::open_holder_of(DosHostFile, DosAccess, std::uint16_t) {
  return {};
}

// The host tells a local drive from a redirected one, whose locks the redirector takes to the
// server, but not the file system under Wine's drives (a FUSE mount beneath Z: looks like any
// other directory), so nothing is said here.
std::string dos_win32::local_locks(DosHostFile) {
  return {};
}

namespace {

// ---------------------------------------------------------------------------------------
// Transfers and what an open file is
// ---------------------------------------------------------------------------------------

// One host transfer moves at most this much; the stream asks again for the rest.
constexpr std::size_t kLargestTransfer = std::size_t{1} << 30;

}  // namespace

std::int64_t dos_win32::read_at(DosHostFile file, std::uint64_t offset, void* buffer,
                                std::size_t size, DosHostError* error) {
  OVERLAPPED where = at_offset(offset);
  DWORD got = 0;
  if (ReadFile(handle_of(file), buffer, static_cast<DWORD>(std::min(size, kLargestTransfer)), &got,
               &where)) {
    return got;
  }
  *error = last_error();
  return *error == ERROR_HANDLE_EOF ? 0 : -1;
}

std::int64_t dos_win32::write_at(DosHostFile file, std::uint64_t offset, const void* buffer,
                                 std::size_t size, DosHostError* error) {
  OVERLAPPED where = at_offset(offset);
  DWORD put = 0;
  if (WriteFile(handle_of(file), buffer, static_cast<DWORD>(std::min(size, kLargestTransfer)), &put,
                &where)) {
    return put;
  }
  *error = last_error();
  return -1;
}

std::int64_t dos_win32::copy_range(DosHostFile, std::uint64_t, DosHostFile, std::uint64_t,
                                   std::size_t) {
  return -1;
}

std::int64_t dos_win32::file_length(DosHostFile file) {
  LARGE_INTEGER size;
  return GetFileSizeEx(handle_of(file), &size) ? size.QuadPart : -1;
}

namespace {

bool file_id_of(HANDLE file, DosFileId* id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return false;
  *id = {info.dwVolumeSerialNumber,
         (std::uint64_t{info.nFileIndexHigh} << 32) | std::uint64_t{info.nFileIndexLow}};
  return true;
}

}  // namespace

bool dos_win32::file_id(DosHostFile file, DosFileId* id) {
  return file_id_of(handle_of(file), id);
}

namespace {

// FILETIME counts 100 ns from 1601; time_t seconds from 1970.
constexpr std::int64_t kFileTimeTo1970 = 116444736000000000;
constexpr std::int64_t kFileTimePerSecond = 10000000;

}  // namespace

// Local time by the C runtime's own rules for the zone in force (TZ when set), as on Linux.
bool dos_win32::modified(DosHostFile file, std::tm* local) {
  FILETIME written;
  if (!GetFileTime(handle_of(file), nullptr, nullptr, &written)) return false;
  const std::int64_t ticks = static_cast<std::int64_t>(
      (std::uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime);
  const std::time_t when = static_cast<std::time_t>((ticks - kFileTimeTo1970) / kFileTimePerSecond);
  return localtime_s(local, &when) == 0;
}

bool dos_win32::set_modified(DosHostFile file, std::time_t when) {
  const auto ticks =
      static_cast<std::uint64_t>(std::int64_t{when} * kFileTimePerSecond + kFileTimeTo1970);
  FILETIME written;
  written.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  written.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return SetFileTime(handle_of(file), nullptr, nullptr, &written) != 0;
}

namespace {

// ---------------------------------------------------------------------------------------
// Paths without an open
// ---------------------------------------------------------------------------------------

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

}  // namespace

DosHostFileTest dos_win32::file_test(const char* dos_path, bool) {
  const HostName name = host_name_of(dos_path);
  DosHostFileTest test;
  test.resolved = name.spelled;
  if (test.resolved.error != DosOpenError::none) return test;
  if (name.too_long) {
    test.host_error = ERROR_FILENAME_EXCED_RANGE;
    return test;
  }
  // A name followed by a separator can only be a directory: what is there is looked at without
  // it, and is never a file.
  DWORD attributes = GetFileAttributesW(name.wide.c_str());
  DWORD host_error = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : 0;
  if (ambiguous_file_test(name, dos_path, attributes, host_error)) {
    test.resolved = {DosOpenError::ambiguous_name, {}};
    return test;
  }
  if (attributes != INVALID_FILE_ATTRIBUTES && name.directory_only &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    attributes = INVALID_FILE_ATTRIBUTES;
    host_error = ERROR_PATH_NOT_FOUND;
  }
  test.present = !name.directory_only && attributes != INVALID_FILE_ATTRIBUTES &&
                 (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  test.host_error = host_error;
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    test.absent = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? DosOpenError::is_directory
                                                               : DosOpenError::other;
  }
  return test;
}

bool dos_win32::path_id(const char* dos_path, DosFileId* id) {
  const HANDLE file = look_at(dos_path);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool known = file_id_of(file, id);
  CloseHandle(file);
  return known;
}

// A DOS program reads a name in the OEM code page.
bool dos_win32::dos_bytes(const std::string& dos_dir, std::string* bytes) {
  return win32_oem_from_utf8(dos_dir, bytes);
}

// What a failed host call means to DOS.
DosOpenError dos_win32_open_error(DWORD error) {
  using E = DosOpenError;
  static constexpr DosErrorMeaning kMeanings[] = {
      {ERROR_FILE_NOT_FOUND, E::not_found},
      {ERROR_PATH_NOT_FOUND, E::not_found},
      {ERROR_INVALID_NAME, E::not_found},
      {ERROR_BAD_PATHNAME, E::not_found},
      {ERROR_INVALID_DRIVE, E::not_found},
      {ERROR_BAD_NETPATH, E::not_found},
      {ERROR_BAD_NET_NAME, E::not_found},
      {ERROR_DIRECTORY, E::not_found},
      {ERROR_SHARING_VIOLATION, E::sharing_violation},
      {ERROR_ACCESS_DENIED, E::access_denied},
      {ERROR_WRITE_PROTECT, E::access_denied},
      {ERROR_TOO_MANY_OPEN_FILES, E::too_many_open_files},
      {ERROR_FILE_EXISTS, E::exists},
      {ERROR_ALREADY_EXISTS, E::exists},
      {ERROR_FILENAME_EXCED_RANGE, E::name_too_long},
      {ERROR_CANT_RESOLVE_FILENAME, E::link_loop}};
  return dos_error_meaning(kMeanings, error);
}

// Access for each DOS access kind.  Writing alone asks for no read access, so that a deny-read
// open elsewhere lets it in as DOS does; it still may read the file's length and times.
DWORD dos_win32_desired_access(DosAccess access) {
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
DWORD dos_win32_disposition(DosCreate create) {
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

// The host's limits on a name: 255 characters a component, MAX_PATH the whole path.  Asked
// of the host, a longer name is refused in ways that differ between Windows and Wine, most of
// them "not found", which it is not.
bool dos_win32_name_too_long(std::wstring_view host_path) {
  constexpr std::size_t kLongestComponent = 255;
  if (host_path.size() >= MAX_PATH) return true;
  std::size_t component = 0;
  for (const wchar_t c : host_path) {
    component = c == L'\\' ? 0 : component + 1;
    if (component > kLongestComponent) return true;
  }
  return false;
}
