// host.h - what each host gives the frame: thin primitives over its own calls.  Internal to
// dos/ and never installed.
//
// The frame (dos/frame.cpp) fills the DosServices table once for every host.  It checks each
// request, looks again within its window, empties a file only once its open is granted, keeps
// every handle with its regions, its waits and its paths, and makes every trace line and every
// note.  A host answers only what its own calls decide: whether a file opens, whether its marks
// and locks are granted, what its error numbers mean.  The few questions the hosts answer
// otherwise are its traits (DosHostTraits).
//
// DosHost is also the seam below the frame: a test of a host replaces one entry of a copy of
// dos_host_own() (dos_install_host) to run the frame's branches for a host refusal that the
// real host cannot be made to give on demand, such as a truncate that fails after the grant.
// Each host's own system calls have a seam of their own beneath this one (host_calls.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dos/dos.h"
#include "dos/holders.h"
#include "dos/regions.h"

// A host's own file as an integer: the descriptor on Linux, the HANDLE on Windows.  Both hosts
// spell "no file" as -1 (INVALID_HANDLE_VALUE is -1 as a pointer).
using DosHostFile = std::intptr_t;
inline constexpr DosHostFile kDosNoHostFile = -1;

// The host's number for an error (errno, GetLastError()); 0 for none.
using DosHostError = std::uint32_t;

// One look at the host file for a DOS open: the file, or why there is none.
struct DosHostOpen {
  DosHostFile file = kDosNoHostFile;
  bool created = false;
  bool can_test = true;  // the file may take the locks that test other opens' marks
  DosOpenError error = DosOpenError::none;
  DosHostError host_error = 0;
  std::string host_path;  // what the DOS path named, "" where it named nothing
  std::string rights;     // a file it created: the owner, group and mode it was given, or why
                          // not, for the trace
};

// Why a sharing step refused an open, decided where the refusal is decided and turned into
// words only by dos_refusal_text().  A foreign lock is told apart so that the note can tell a
// sysop to look for a program rather than for another node.
enum class DosRefusal : std::uint8_t {
  none,
  another_open,           // another open's mark
  another_hosts_open,     // an exclusive lock among the marks: another host's open
  another_open_or_test,   // another open's mark, or another open at its test
  another_open_at_test,   // another open at its test of the marks
  foreign_lock,           // a lock of another program over the marks
  mark_refused,           // the host refused a mark
  mark_test_refused,      // the host refused a test of a mark
  dosemu2_node,           // a dosemu2 node's open of the file
  dosemu2_per_file_lock,  // dosemu2's per-file lock stays held
  dosemu2_directories,    // dosemu2's lock directories refused us
  dosemu2_setting,        // the dosemu2 setting cannot be followed: its own words say why
};

// The words for `why` in the trace and the notes; `own_words` are those of a reason whose words
// vary (a setting's), and are used for it alone.
std::string dos_refusal_text(DosRefusal why, const std::string& own_words = {});

// The host's sharing step at one look: the open's marks set and the others' looked at.
struct DosHostSharing {
  DosOpenError error = DosOpenError::none;  // none; sharing_violation: look again; other
  DosRefusal why = DosRefusal::none;        // what refused the open, for the trace and notes
  std::string why_words;                    // a reason whose words vary: those words
  DosHostError host_error = 0;              // other: the host's reason
};

enum class DosHostLock : std::uint8_t { granted, held_elsewhere, failed };

// A file test: what the DOS path names, and in place of a file what is there.
struct DosHostFileTest {
  DosResolved resolved{DosOpenError::not_found, {}};  // none, with the host path; or why none
  bool present = false;
  // Where the path resolved and no file is there (asked only when a note is wanted):
  // is_directory, not_found with the host's reason, or other.
  DosOpenError absent = DosOpenError::not_found;
  DosHostError host_error = 0;
};

// What a host's error numbers mean to DOS, as a table of the host's: the DOS error of the first
// row that names `error`, `other` where none does.
struct DosErrorMeaning {
  DosHostError host;
  DosOpenError dos;
};
template <std::size_t N>
DosOpenError dos_error_meaning(const DosErrorMeaning (&table)[N], DosHostError error) {
  for (const DosErrorMeaning& row : table) {
    if (row.host == error) return row.dos;
  }
  return DosOpenError::other;
}

// The drive setting that decided a DOS path, in the words a sysop sets it with.
struct DosDriveWords {
  std::string text;
  bool unmapped = false;  // the drive stands for no host directory
};

// A switch setting's word: 0, no, false, off; 1, yes, true, on; in any case.  Unset (nullptr)
// and empty are `unset`; anything else `unknown`.
enum class DosSwitch : std::uint8_t { unset, off, on, unknown };
DosSwitch dos_switch_word(const char* value);
// The switch `name` set to `value` (nullptr: unset), `default_on` where it is unset or not
// understood; a value not understood gets a warning note, once per name and value.
bool dos_setting_on(const char* name, const char* value, bool default_on);

// The setting of this library that a name not its own was probably meant to be (a letter's
// case, one or two letters missing, extra, swapped or wrong: TARNWICK_DRIVE_c, TARNWIK_TRACE,
// TARNWICK_SHARES); "" for one of its own and for a name that is none of them.  Where the host
// finds a setting whatever its case, a difference of case alone is none.
std::string dos_setting_meant(std::string_view name, bool case_matters);

// What the two hosts answer otherwise: facts of each host, not faults, read as they are (a test
// replaces primitives, never these).  Each host gives its own beside its table.
struct DosHostTraits {
  // DOS handles are the host's files themselves (Linux: the descriptor); otherwise numbers of
  // the frame's own, the lowest free from first_handle, as DOS gives them out (Windows, from 5:
  // 0 to 4 are the standard devices).
  bool handles_are_files;
  DosHandle first_handle;
  // An open that its sharing step refuses keeps its file for the next look, where only the marks
  // are asked about again (Linux); otherwise it lets the file go, since the host's share flags
  // would keep other opens out while it waits, and opens again (Windows).
  bool keeps_file_between_looks;
  // Write access opens the host file for writing alone (Windows); otherwise for reading and
  // writing, since the sharing marks are read locks (Linux).
  bool writes_alone;
  // A run of adjacent regions is one host lock, which the host merges and grants whole (Linux);
  // otherwise each region is a host lock of its own (Windows).
  bool run_is_one_lock;
  // How a lock trace puts the host's words: "refused by the host (...)" or ": ...", and whether
  // an unlock that the host refuses is traced at all.
  const char* refusal_before;
  const char* refusal_after;
  bool traces_unlock_refusals;
  // Whether the host tells the names of settings apart by case.
  bool setting_case_matters;
};

// The primitives the frame calls: one table, which each host fills once with its own (see
// dos_host_own()), and of which a test installs a copy with an entry replaced.  A host's code
// that needs one of its own entries asks dos_host() for it too, so that the replacement is seen
// there as well.
struct DosHost {
  // --- Settings ---
  // The environment's entries, "NAME=value", for the settings a sysop may have misspelt.
  std::vector<std::string> (*environment)();
  bool (*tracing)();  // TARNWICK_TRACE is on
  bool (*sharing)();  // TARNWICK_SHARE is not off
  const DosDriveMap& (*drives)();
  DosDriveWords (*drive_words)(std::size_t drive);
  // Whether the drive is named among those that could have held a current directory that lies
  // under none of them.
  bool (*drive_listed)(std::size_t drive, const DosDriveMap& drives);

  // --- The host's words for its errors ---
  DosOpenError (*open_error)(DosHostError error);
  std::string (*error_text)(DosHostError error);  // for the trace
  // For a note: the host's words for why a request failed as `error`, or "".
  std::string (*reason)(DosOpenError error, DosHostError host_error);

  // --- Time ---
  // Between two looks of a window: `look` counts from 0, `left_us` (more than 0) is what is left
  // of the window, which the pause never passes.
  void (*pause)(std::size_t look, long long left_us);
  void (*sleep_ms)(std::uint32_t milliseconds);
  // A steady count of microseconds, from an origin of the host's own: a window is measured by
  // it, so that a test that scripts the pauses scripts the time they take too.
  long long (*now_us)();

  // --- Open ---
  DosHostOpen (*open)(const char* dos_path, DosAccess access, DosCreate create, std::uint16_t share,
                      bool sharing);
  bool (*truncate)(DosHostFile file, DosHostError* error);
  void (*close)(DosHostFile file);

  // --- Sharing marks ---
  // `host_path` is what the open named (the Linux host's dosemu2 claim names the file by it);
  // `left_us` is what is left of the open's window (less than 0 once it has passed).
  DosHostSharing (*share)(DosHostFile file, const std::string& host_path, DosAccess access,
                          std::uint16_t share, bool can_test, std::uint32_t window_ms,
                          long long left_us);

  // --- Region locks ---
  DosHostLock (*lock)(DosHostFile file, bool exclusive, DosRegion region, DosHostError* error);
  bool (*unlock)(DosHostFile file, DosRegion region, DosHostError* error);
  // Who holds the lock that refuses such a request, for the trace and the note of a wait; ""
  // when unknown.
  std::string (*lock_holder)(DosHostFile file, bool exclusive, DosRegion region);
  // Who holds a sharing mark (or a lock over them) that keeps out an open of this access and
  // sharing mode, on `file` (which may be kDosNoHostFile where the host let it go); "" when
  // unknown.
  std::string (*open_holder)(DosHostFile file, DosAccess access, std::uint16_t share);
  // Why the locks of the file system that `file` lies on may never reach another machine's
  // nodes, or "" when they can (or the host cannot tell, or the sysop said all nodes run here).
  std::string (*local_locks)(DosHostFile file);

  // --- Transfers and what an open file is ---
  std::int64_t (*read_at)(DosHostFile file, std::uint64_t offset, void* buffer, std::size_t size,
                          DosHostError* error);
  std::int64_t (*write_at)(DosHostFile file, std::uint64_t offset, const void* buffer,
                           std::size_t size, DosHostError* error);
  std::int64_t (*copy_range)(DosHostFile from, std::uint64_t from_offset, DosHostFile to,
                             std::uint64_t to_offset, std::size_t size);
  std::int64_t (*length)(DosHostFile file);
  bool (*file_id)(DosHostFile file, DosFileId* id);
  // When the file was last written, in the local time of the zone in force (TZ where set).
  bool (*modified)(DosHostFile file, std::tm* local);
  bool (*set_modified)(DosHostFile file, std::time_t when);

  // --- Paths without an open ---
  DosHostFileTest (*file_test)(const char* dos_path, bool why_absent);
  bool (*path_id)(const char* dos_path, DosFileId* id);
  // The current directory in the host's form; "" when the host cannot name one.
  std::string (*current_dir)();
  // A directory's DOS form in the bytes a DOS program reads; false when it has none.
  bool (*dos_bytes)(const std::string& dos_dir, std::string* bytes);

  // --- Who holds what ---
  // Every holder of the files under `roots` (host paths, never empty: the frame gives drive C:'s
  // root where none was asked for), without its DOS path, which the frame sets.
  void (*holders)(const std::vector<std::string>& roots, DosHolderLook* look);
};

// The type of a host's function for one entry of the table, so that a host declares the
// functions it fills its table with without spelling their types again:
// `DosHostEntry<&DosHost::open> open_file;`.
template <auto Entry>
using DosHostEntry =
    std::remove_pointer_t<std::remove_cvref_t<decltype(std::declval<DosHost&>().*Entry)>>;

// Each host's own table and traits (defined by the host, once); the table in use; and an
// installer for tests: `host` nullptr puts the host's own back; returns the table it replaces.
const DosHost& dos_host_own();
extern const DosHostTraits kDosHostTraits;
const DosHost& dos_host();
const DosHost* dos_install_host(const DosHost* host);
