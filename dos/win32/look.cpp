// Who holds what, on the Windows host.
//
// Windows tells which processes have a file open (NtQueryInformationFile, asked for
// FileProcessIdsUsingFileInformation, on a handle of the file), and nothing more of another
// process's open: neither the access it asked, nor the sharing it allows, nor the byte ranges it
// has locked.  Those could be had only by trying opens and locks against it, which nodes would
// meet, so the look lists each holder by its process and says the rest cannot be told.
//
// The handle asked on is opened for its attributes alone (FILE_READ_ATTRIBUTES) with every kind
// of sharing: an open without data access is not weighed against other opens' share flags, in
// either direction, and breaks no opportunistic lock, so no node's open, before, during or after
// the look, answers otherwise for it.  Nothing is locked, written or created.  The host names
// this process too, for that handle, and cannot tell it from an open of its own, so this
// process is never a holder: a look belongs in a program of its own.
//
// The Restart Manager (RmGetList) would tell the same for a whole set of files at once; it is not
// used: it cannot say which file of the set a process has open, and under Wine (8.0) it answers
// that no process has any file open, whoever has.
#include <windows.h>
// After windows.h, whose types they use:
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dos/holders.h"
#include "dos/host.h"
#include "dos/win32/host_calls.h"
#include "dos/win32/host_parts.h"
#include "dos/win32/win32.h"

namespace {

// Not named by every SDK's headers; the host's number for it since Windows Vista.
constexpr auto kProcessIdsUsingFile = static_cast<FILE_INFORMATION_CLASS>(47);

// What FileProcessIdsUsingFileInformation answers: a count, then that many process ids.
struct ProcessIdsHead {
  ULONG count;
  ULONG_PTR ids[1];
};

constexpr NTSTATUS kStatusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);
constexpr NTSTATUS kStatusBufferOverflow = static_cast<NTSTATUS>(0x80000005L);

// A BBS tree holds some thousands of files; a root named by mistake (a drive's root) could hold
// millions, and the look must still end soon with what it found.
constexpr std::size_t kMostFilesWalked = 100000;
constexpr int kDeepestWalk = 64;

// The files under the roots, and what the walk could not see.
struct Walk {
  std::vector<std::wstring> files;
  std::size_t unlisted = 0;         // directories that could not be listed
  std::string first_unlisted;       // the first of them, with the host's reason
  std::size_t too_deep = 0;         // directories past the deepest walked, not looked into
  std::string first_too_deep;       // the first of them
  bool full = false;                // the walk stopped at the most files it takes
  std::vector<std::string> remote;  // roots on a network drive
};

std::string reason_words(DWORD error) {
  return dos_win32::reason(DosOpenError::other, error);
}

// The root as a whole path, without a separator at its end unless it is a drive's root.
std::wstring whole_path(const std::string& root) {
  const std::wstring wide = win32_wide(root);
  std::wstring whole(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(whole.size()), whole.data(), nullptr);
    if (length == 0) return wide;
    if (length < whole.size()) {
      whole.resize(length);
      break;
    }
    whole.resize(length);
  }
  while (whole.size() > 3 && (whole.back() == L'\\' || whole.back() == L'/')) whole.pop_back();
  return whole;
}

bool is_dot_entry(const wchar_t* name) {
  return (name[0] == L'.' && name[1] == L'\0') ||
         (name[0] == L'.' && name[1] == L'.' && name[2] == L'\0');
}

// Whether the file or directory lies on another machine's share, whose other clients this
// host does not see.
bool on_network_drive(const std::wstring& path) {
  std::wstring volume(path.size() + 2, L'\0');
  if (!GetVolumePathNameW(path.c_str(), volume.data(), static_cast<DWORD>(volume.size()))) {
    return false;
  }
  return GetDriveTypeW(volume.c_str()) == DRIVE_REMOTE;
}

// The files under `dir`, depth first; the host's reason where `dir` itself cannot be listed.
// A directory that is a reparse point (a junction, a link) is not followed: it may lead back up
// the tree, or out of it.
DWORD walk_dir(const std::wstring& dir, int depth, Walk* walk) {
  const std::wstring prefix = dir.back() == L'\\' ? dir : dir + L"\\";
  WIN32_FIND_DATAW entry;
  HANDLE listing = FindFirstFileExW((prefix + L"*").c_str(), FindExInfoBasic, &entry,
                                    FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (listing == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? 0 : error;  // nothing in it, not even "."
  }
  do {
    if (is_dot_entry(entry.cFileName)) continue;
    const std::wstring path = prefix + entry.cFileName;
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      if (walk->files.size() == kMostFilesWalked) {
        walk->full = true;
      } else {
        walk->files.push_back(path);
      }
    } else if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      continue;
    } else if (depth == kDeepestWalk) {
      if (walk->too_deep++ == 0) walk->first_too_deep = win32_utf8(path);
    } else if (const DWORD error = walk_dir(path, depth + 1, walk); error != 0) {
      if (walk->unlisted++ == 0) {
        walk->first_unlisted = win32_utf8(path) + " (" + reason_words(error) + ")";
      }
    }
  } while (!walk->full && FindNextFileW(listing, &entry));
  FindClose(listing);
  return 0;
}

// What the host answered for one file.
enum class Asked : std::uint8_t { answered, gone, not_given, refused };

struct Answer {
  Asked asked = Asked::answered;
  std::vector<DWORD> pids;
  DWORD error = 0;      // refused: the host's reason for the open
  NTSTATUS status = 0;  // not_given: the host's status for the question
};

// Which processes have the file open, this one among them for the handle it asks on.
Answer ask_who_has(const std::wstring& path) {
  const DosWin32Calls& calls = dos_win32::host_calls();
  Answer answer;
  HANDLE file = calls.create_file(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    answer.error = GetLastError();
    const bool gone = answer.error == ERROR_FILE_NOT_FOUND || answer.error == ERROR_PATH_NOT_FOUND;
    answer.asked = gone ? Asked::gone : Asked::refused;
    return answer;
  }
  // Room for a few holders first, as many as the host says there are after.
  std::vector<ULONG_PTR> room(16);
  NTSTATUS status = 0;
  for (int tries = 0; tries < 8; ++tries) {
    IO_STATUS_BLOCK io{};
    status =
        calls.query_file(file, &io, room.data(),
                         static_cast<ULONG>(room.size() * sizeof(ULONG_PTR)), kProcessIdsUsingFile);
    if (status != kStatusInfoLengthMismatch && status != kStatusBufferOverflow) break;
    room.resize(room.size() * 4);
  }
  CloseHandle(file);
  if (status < 0) {
    answer.asked = Asked::not_given;
    answer.status = status;
    return answer;
  }
  // The answer is a ULONG count, then ULONG_PTR ids aligned after it.
  const std::size_t ids_at = offsetof(ProcessIdsHead, ids) / sizeof(ULONG_PTR);
  ULONG listed = 0;
  std::memcpy(&listed, room.data(), sizeof listed);
  const std::size_t count = std::min<std::size_t>(listed, room.size() - ids_at);
  for (std::size_t i = 0; i < count; ++i) {
    answer.pids.push_back(static_cast<DWORD>(room[ids_at + i]));
  }
  std::sort(answer.pids.begin(), answer.pids.end());
  answer.pids.erase(std::unique(answer.pids.begin(), answer.pids.end()), answer.pids.end());
  return answer;
}

// Every process's program name, by its id, from one snapshot of them all.
std::map<DWORD, std::string> program_names() {
  std::map<DWORD, std::string> names;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return names;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    names[entry.th32ProcessID] = win32_utf8(entry.szExeFile);
  }
  CloseHandle(snapshot);
  return names;
}

bool says_tarnwick(std::string program) {
  for (char& c : program) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return program.find("tarnwick") != std::string::npos;
}

// The holder of `path` that process `pid` is.  Its marks would say its access and sharing mode,
// but they can be read only by locking against them, so a program on this library is told by
// its name alone.
DosHolder holder_named(const std::wstring& path, DWORD pid, const std::string& program) {
  DosHolder holder;
  holder.host_path = win32_utf8(path);
  holder.pid = static_cast<long>(pid);
  holder.program = program;
  holder.kind = says_tarnwick(program) ? DosHolderKind::our_node : DosHolderKind::other_program;
  if (holder.kind == DosHolderKind::our_node) {
    holder.detail = "ours by its program's name: its marks cannot be read from here";
  }
  return holder;
}

std::string status_words(NTSTATUS status) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(status));
  return hex;
}

// What Wine is, where the host is Wine: its version, or "" on Windows.
std::string wine_version() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return {};
  using Version = const char*(CDECL*)();
  const auto version =
      reinterpret_cast<Version>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
  return version != nullptr ? version() : "";
}

// The host has not the question at all (Wine), rather than no answer for one file.
bool host_lacks_it(NTSTATUS status) {
  constexpr NTSTATUS kNotImplemented = static_cast<NTSTATUS>(0xC0000002L);
  constexpr NTSTATUS kInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003L);
  return status == kNotImplemented || status == kInvalidInfoClass;
}

std::string files_words(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " file" : " files");
}

std::string not_given_words(std::size_t files, NTSTATUS status) {
  const std::string wine = wine_version();
  std::string words =
      "Which processes have the " + files_words(files) +
      " found open could not be asked: " + (wine.empty() ? "the host" : "Wine " + wine) +
      " does not answer it (NtQueryInformationFile, "
      "FileProcessIdsUsingFileInformation: status " +
      status_words(status) + ")";
  if (!wine.empty()) {
    words +=
        ", and its Restart Manager answers that no process has any file open, whoever has, "
        "so it is not asked either";
  }
  return words + ".";
}

// The files under the roots, or false with `failure` where a root is not there or cannot be
// listed.
bool walk_roots(const std::vector<std::string>& roots, Walk* walk, std::string* failure) {
  for (const std::string& root : roots) {
    const std::wstring path = whole_path(root);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      *failure = "cannot look at " + root + ": " + reason_words(GetLastError());
      return false;
    }
    if (on_network_drive(path)) walk->remote.push_back(win32_utf8(path));
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      walk->files.push_back(path);
    } else if (const DWORD error = walk_dir(path, 0, walk); error != 0) {
      *failure = "cannot list " + root + ": " + reason_words(error);
      return false;
    }
  }
  std::sort(walk->files.begin(), walk->files.end());
  walk->files.erase(std::unique(walk->files.begin(), walk->files.end()), walk->files.end());
  return true;
}

// What the host answered for all the files.
struct Asking {
  std::vector<std::pair<std::size_t, DWORD>> held;  // (file, process), this process left out
  std::size_t refused = 0;                          // files the host would not ask about
  std::string first_refused;                        // the first of them, with the host's reason
  std::string not_given;                            // the host has not the question: why, in words
};

Asking ask_all(const std::vector<std::wstring>& files) {
  const DWORD self = GetCurrentProcessId();
  Asking asking;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Answer answer = ask_who_has(files[i]);
    if (answer.asked == Asked::not_given && host_lacks_it(answer.status)) {
      asking.not_given = not_given_words(files.size(), answer.status);
      break;
    }
    if ((answer.asked == Asked::refused || answer.asked == Asked::not_given) &&
        asking.refused++ == 0) {
      asking.first_refused =
          win32_utf8(files[i]) + " (" +
          (answer.asked == Asked::refused ? reason_words(answer.error)
                                          : "status " + status_words(answer.status)) +
          ")";
    }
    for (const DWORD pid : answer.pids) {
      if (pid != self) asking.held.emplace_back(i, pid);
    }
  }
  return asking;
}

// Each process the host named, as the holder of its file, by file and then by process.  A
// process that has ended since it was named holds nothing any more.
std::vector<DosHolder> holders_named(const std::vector<std::wstring>& files, const Asking& asking) {
  std::vector<DosHolder> holders;
  if (asking.held.empty()) return holders;
  const std::map<DWORD, std::string> names = program_names();
  for (const auto& [file, pid] : asking.held) {
    const auto name = names.find(pid);
    if (name != names.end()) holders.push_back(holder_named(files[file], pid, name->second));
  }
  std::sort(holders.begin(), holders.end(), [](const DosHolder& a, const DosHolder& b) {
    return a.host_path != b.host_path ? a.host_path < b.host_path : a.pid < b.pid;
  });
  return holders;
}

std::string count_words(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// What the look could not tell, each in a sentence.
std::vector<std::string> unseen_words(const Walk& walk, const Asking& asking) {
  std::vector<std::string> unseen = {
      "The access and sharing mode of another process's open, and the byte ranges it has locked, "
      "cannot be read on Windows without taking locks that nodes would meet: each holder is told "
      "by its process alone."};
  if (const std::string wine = wine_version(); !wine.empty()) {
    unseen.push_back("Under Wine " + wine +
                     " only the Windows programs of this Wine server can be seen at all, not "
                     "the Linux programs beneath it (Linux nodes, DOS nodes under dosemu2, "
                     "Samba's smbd) nor Windows programs under another Wine server: the look of "
                     "the Linux build sees them.");
  }
  if (!asking.not_given.empty()) unseen.push_back(asking.not_given);
  if (asking.refused > 0) {
    unseen.push_back("Who has " + files_words(asking.refused) +
                     " open could not be asked, the first: " + asking.first_refused + ".");
  }
  if (walk.unlisted > 0) {
    unseen.push_back(count_words(walk.unlisted, "directory", "directories") +
                     " could not be listed, the first: " + walk.first_unlisted + ".");
  }
  if (walk.full) {
    unseen.push_back("The walk stopped at " + std::to_string(kMostFilesWalked) +
                     " files: the files past them were not looked at.");
  }
  if (walk.too_deep > 0) {
    unseen.push_back(count_words(walk.too_deep, "directory", "directories") + " deeper than " +
                     std::to_string(kDeepestWalk) + " levels " +
                     (walk.too_deep == 1 ? "was" : "were") +
                     " not looked into, the first: " + walk.first_too_deep + ".");
  }
  for (const std::string& root : walk.remote) {
    unseen.push_back(root +
                     " is on a network drive: only the processes of this machine are told, not "
                     "those of the server or of its other clients (the server's own tools tell "
                     "them).");
  }
  return unseen;
}

}  // namespace

void dos_win32::holders(const std::vector<std::string>& roots, DosHolderLook* look) {
  *look = DosHolderLook{};
  Walk walk;
  if (!walk_roots(roots, &walk, &look->failure)) return;
  look->looked = true;
  const Asking asking = ask_all(walk.files);
  look->holders = holders_named(walk.files, asking);
  look->unseen = unseen_words(walk, asking);
}
