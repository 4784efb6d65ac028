// dos.h - the DOS services that Tarnwick stands on, and the one table they pass through.
//
// The BBS nodes we share files with are DOS programs (or DOS programs under an emulator, or
// other copies of this library), and everything above this layer is written as a DOS program
// would be: files are named by DOS paths, opened with a DOS sharing mode, and every transfer is
// made under a DOS region lock.  This layer provides those services on the host.
//
// One table, installed once
// -------------------------
// Every service goes through `DosServices`, a struct of plain function pointers.  The host
// implementation is installed by default: one frame for every host (dos/frame.cpp), which keeps
// the DOS rules, the waits, the handles, the traces and the notes, over a few primitives that
// each host provides (dos/host.h, internal).  A test installs a scripted double with
// `dos_install()` and gets to see (and refuse) every open, lock, transfer and wait.  Nothing
// above `dos/` calls the operating system for a file service, and nothing above it sleeps.
//
// The words of the waits
// ----------------------
// - look: one try of a request on the host (an open's host file and its marks, a lock), answered
//   at once.
// - window: how long one request may look again (`window_ms`); a window of 0 is one look.  The
//   host waits past it only where the Linux host's open meets a conflicting open while its
//   gate is held by something else: it waits up to the gate's budget of 5 ms, a window of 0
//   too, so that of two opens racing with one look each exactly one wins.
// - attempt: one request with its window, as a caller above this layer makes it (share.h tries
//   an open or a lock for up to kShareAttempts attempts of kShareWaitMs each).
// - pass: one whole record transfer (open, lock, move, unlock, close) as bbsdata makes it; a
//   pass that fails is made again by its own rule.
// - budget: all the attempts a caller gives one request before it gives up; inside the Linux
//   host, also the few milliseconds an open may wait for the gate.
// - mark: a one-byte shared lock far above every DOS offset by which an open publishes its
//   sharing mode to every host (see "Sharing modes").
// - gate: the Linux host's exclusive flock() of the file, held for the microseconds of an open's
//   set and look, so that two opens of that host never see each other half-way.
// - claim: a lock an open holds on a byte where it could meet another open's mark, so that an
//   open that looks later finds it: its own marks, or on Windows the exclusive test locks.
//
// How the host stands in for DOS
// ------------------------------
// Region locks.  DOS locks belong to a handle: two handles on one file conflict even inside
// one process, and closing one handle never drops another handle's locks.  Classic POSIX
// `fcntl` locks get both wrong (they belong to the process, and vanish when *any* descriptor
// of the file is closed), so the Linux host uses open-file-description locks, which belong to
// the descriptor exactly as a DOS lock belongs to its handle; the Windows host's LockFileEx
// regions belong to their handle already.  They are requested at the exact offset and length
// asked for, and may reach past the end of the file as DOS allows.  They conflict with classic
// POSIX locks on the same bytes, which is what lets us interoperate with DOS nodes run under an
// emulator that maps region locks to host locks.  DOS keeps each region whole, where a host
// merges and splits one owner's ranges (Linux) or answers a mismatched unlock in more than one
// way (Windows), so the layer keeps the regions of every handle it opened (and the handle's
// access, which picks the lock's kind): a handle cannot lock bytes it already holds, an unlock
// must name exactly a region the handle locked, and both are refused as `invalid` rather than
// merged or cut.  A region reaching past 2^32 is refused the same way.  Closing a handle
// forgets its regions.  A run of adjacent regions (a file copy's blocks) is granted whole or not
// at all (on Linux as one host lock; on Windows a host lock a region, those taken let go again
// at a refusal), and is still so many regions of the handle's own.
//
// Waiting.  A lock or an open that meets another node is looked at again within the window
// the caller gives: on Linux at intervals of 20 us growing to 1 ms, by nanosleep alone; on
// Windows a Sleep(1) apart (a tick of the host's timer, 1 ms under Wine), never by the host's
// own waiting lock call, which cannot be bounded and which Wine answers only every ~100 ms.  So
// a refused lock is granted about a millisecond after its holder lets go, whichever host that
// holder is on, and a conflicting open soon after the other handle closes, and the window is
// never overrun.  The library leaves no timer, signal handler or thread in the caller's
// process.  A failure that waiting cannot clear (not found, permissions, a directory, a name
// the host cannot hold, a bad request) returns at the first look.
//
// Sharing modes.  A Linux host has none, and a Windows host's share flags are weighed only
// against opens of that host (under Wine, of Windows programs of the same Wine; over SMB, of the
// server's clients).  What every engine between our nodes carries is byte-range locks: the
// host's own under Wine, a Samba server's POSIX locks for its clients.  So on both hosts an
// open also publishes its sharing mode as *marks*, shared locks on single bytes far above any
// DOS offset (kDosShareMarkBase + a DosShareMark; Wine hands lock offsets below 2^63 to the
// host as they are, and every lock of this protocol is one byte long, since Wine never hands
// on a lock of no length): one for each of what it does (reads, writes) and what it denies
// (writes, reads).  Two opens conflict exactly when one holds a mark that the other opposes
// (dos_share_marks), which is DOS's table.  The marks live and die with the handle, so a node
// that is killed leaves no sharing state behind.
//
// One rule for every node: an open counts as open only once it has found none of the marks it
// opposes held by another open, while it holds a claim of its own on every byte where it could
// meet one.  A host that can look at a lock without taking it (Linux, F_OFD_GETLK) sets its
// marks and then looks; one that cannot (Windows) tests each byte it opposes with an exclusive
// lock, which is its claim, sets its marks while it holds them, and keeps as its mark the
// exclusive lock on a byte it both holds and opposes.  How each host reads what it finds, and
// keeps two opens of its own apart (Windows' share flags; the Linux gate), is set out beside its
// code, under "Sharing marks" in dos/linux/marks.cpp and dos/win32/marks.cpp.
//
// Of two conflicting opens on two hosts, the one that looks later always finds the other's
// claim or mark, so they are never both granted; two at the same instant may both be refused,
// and each looks again within its window.  Within one host exactly one of two conflicting opens
// wins.  Another program's lock that covers the marks (one of the whole file) refuses an open at
// every look while it is held, as another open's mark does, so that no open counts as open
// without its marks set and looked at; a caller retrying its attempts (sh_open) waits for it as
// for any other node.  A lock of data bytes only, as every DOS region lock is (they end below
// 2^32), never touches an open.
//
// SHARE.  Reported installed unless TARNWICK_SHARE is off, for host file systems that cannot
// lock byte ranges; then neither locks nor sharing modes apply, as on DOS without SHARE.
//
// Settings that are switches (TARNWICK_SHARE, TARNWICK_TRACE, TARNWICK_LOCAL_LOCKS_OK) take
// 0, no, false or off, and 1, yes, true or on, in any case; unset or empty is the default.  Any
// other value is the default too, and a warning note (see "Notes") says so.
//
// Paths.  A drive letter stands for a host directory, its root: TARNWICK_DRIVE_<letter>, when
// set, names it, and a letter without a setting follows the host's rule (on Linux C: is the
// host's root and every other letter names nothing; on Windows a letter is the host's drive of
// that letter, so a DOS path there is a host path).  The roots are made once per value of the
// settings (a relative setting, read from the current directory, each time), and the current
// directory is asked for only for a path that names no drive.  Without a current directory
// (deleted, longer than the host reports, or under no drive's root) such a path names nothing.
// "." and ".." are applied to the DOS path itself, so nothing leaves a drive's root.  Names DOS
// rejects (wildcards, control characters), names the host would read as something else, and a
// separator after a file name are not found, and never created.
//
// Each path component matches a host name spelt exactly so, or else the one name that matches
// it without regard to case (trees made under DOS emulators hold names of either case).  Two or
// more such names make the path ambiguous: it is refused, and nothing is created, so we never
// add a third spelling of a name that TriBBS already has twice.  The path as spelt is tried
// first.  Listings are never cached: another node may create a file at any moment.
//
// On Linux the case disregarded is ASCII's, and only a path that misses as spelt is looked up
// component by component, in each directory's listing.
//
// On Windows the host matches names without regard to case.  Where its file system tells case
// apart (under Wine), a name that matches several host names is refused as above; a path spelt
// as the host holds it is told so from the host's name of what it found, and only another
// spelling costs a listing of each directory on the way.  A DOS path is bytes of the OEM code
// page.  A component the host would read in its own way (a stream after a colon, a name of dots
// and spaces that the host would shorten to "..") is not found.  A last component that the
// host reads as a device (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, CONIN$, CONOUT$, in
// any case, with any extension or blanks after the name) is no file: not there, not found,
// never created; a directory of such a name is a directory.  The host's limits (MAX_PATH the
// whole path, 255 a component) hold for every entry that takes a path: a longer one is not
// there for a file test and name_too_long for an open, as the Linux host's ENAMETOOLONG.
//
// Creation.  A file an open creates belongs to the BBS tree, not to whoever ran us (root, say,
// whose file a client logged in as the tree's owner could not then write).  On Linux it is made
// with mode 0600, so that nobody else opens it before its rights are set, and at once, on its
// descriptor, given the owner and group of the directory it is made in and that directory's
// read and write bits (no execute bits, no setuid, setgid or sticky).  The directory rather than
// the files beside it: it is always there, even in an empty MWORK, and gives one answer where
// the files beside it may differ; a directory the sysop made group-writable (or setgid, which the
// host already follows for the group) gives group-writable files.  Run as another user than
// root, only the group (one of ours) and the mode can be set: what could not be set is said in
// the trace, and the file is kept as it is.  On Windows a new file inherits its directory's
// access control lists, which is the host's rule for every new file; nothing is set.
//
// Streams.  `DosStream` is the binary stream the library transfers through.  It keeps no
// read-ahead and no write-behind: each transfer is one positioned read or write on the
// handle, made while the caller holds its region lock.  A locked read therefore returns the
// bytes in the file now, never bytes buffered before the lock, and a write is in the file
// before its caller unlocks.  Every stream is kept in a registry so that the exit-time
// clean-up can close them all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// A DOS file handle: a small number, never negative when open (on Linux the host's descriptor
// itself, on Windows a number of the layer's own from 5 up, as DOS gives them out).
using DosHandle = int;
inline constexpr DosHandle kDosNoHandle = -1;

// Sharing modes: bits 4 to 6 of the DOS open mode.
inline constexpr std::uint16_t kDosShareCompat = 0x00;
inline constexpr std::uint16_t kDosDenyAll = 0x10;
inline constexpr std::uint16_t kDosDenyWrite = 0x20;
inline constexpr std::uint16_t kDosDenyRead = 0x30;
inline constexpr std::uint16_t kDosDenyNone = 0x40;

// The AL value of the SHARE installation check (INT 2Fh, AX = 1000h) when SHARE is present.
inline constexpr std::uint8_t kDosShareInstalled = 0xFF;

// Longest current directory, in DOS form, that DOS reports (drive, colon, backslash, path).
inline constexpr std::size_t kDosMaxCurrentDir = 80;

// DOS positions are 32 bits and a DOS file holds at most 2^32 - 1 bytes, so no transfer or
// region may end past this offset: a position of 2^32 would read back through 32 bits as 0.
inline constexpr std::uint64_t kDosLargestOffset = 0xFFFFFFFFu;

// The most regions one lock_blocks or unlock_blocks request may name; a longer run is refused.
inline constexpr std::uint32_t kDosMostRunRegions = 64;

// The sharing marks (see "Sharing modes" above): one byte each from 2^62 on.
inline constexpr std::uint64_t kDosShareMarkBase = std::uint64_t{1} << 62;
enum DosShareMark : unsigned {
  kDosMarkReads = 0,
  kDosMarkWrites = 1,
  kDosMarkDeniesWrite = 2,
  kDosMarkDeniesRead = 3,
};
inline constexpr unsigned kDosShareMarkCount = 4;

enum class DosAccess : std::uint8_t { read, write, read_write };

enum class DosCreate : std::uint8_t {
  open_existing,       // the file must exist
  create_or_truncate,  // created when missing, emptied when present
  open_or_create,      // created when missing, kept when present
  create_new,          // created; fails with `exists` when the file is already there
};

// Why an open failed.  DOS errors 2 and 3 (file, path not found) are one `not_found`.
enum class DosOpenError : std::uint8_t {
  none,
  not_found,            // also a name DOS would reject (wildcards, control characters)
  sharing_violation,    // another open holds the file in a conflicting mode
  access_denied,        // permissions, or a read-only file system
  too_many_open_files,  // the host's table of open files is full
  ambiguous_name,       // a component matched several host names that differ only in case
  exists,               // a create_new open found the file present
  is_directory,         // the path names a directory
  name_too_long,        // a component or the whole path is longer than the host allows
  link_loop,            // the host path runs through a loop of symbolic links
  invalid_request,      // an open mode or sharing value that is not one, or an empty path
  other,
};

// Whether waiting can clear the failure: only another node's open (or the system's full table
// of open files, which other processes share) can go away by itself.  Everything else fails
// at the first attempt.
bool dos_open_error_is_transient(DosOpenError error);

// How a region-lock request ended.
enum class DosLockResult : std::uint8_t {
  granted,
  conflict,  // another handle holds overlapping bytes: worth waiting for
  invalid,   // cannot succeed by waiting: the handle already holds some of these bytes, an
             // unlock that names no region the handle locked, a region DOS cannot address, or
             // the host's lock call failed for a reason of its own (no locks on this file
             // system, a full lock table); the host says which in the trace
};

// What identifies a host file whatever name or spelling reaches it.
struct DosFileId {
  std::uint64_t device;
  std::uint64_t inode;
  friend bool operator==(const DosFileId&, const DosFileId&) = default;
};

const char* dos_open_error_text(DosOpenError error);
// The name of a sharing mode, for traces and messages.
const char* dos_share_text(std::uint16_t share);

struct DosHolderLook;  // dos/holders.h

// The table.  Every entry must be set.
//
// Requests that may meet another node (an open against its sharing mode, a lock against its
// region) carry a window: the host looks again, at short and growing intervals, until the
// request succeeds or the window has passed, and waits past it only for the gate (above).  A
// window of 0 is one look.  Failures that waiting cannot clear return at once whatever the
// window.  The scripted double of the tests decides every outcome at once and records the
// windows asked for.
struct DosServices {
  // Open (or create) a file by DOS path with an access kind and a DOS sharing mode.
  DosOpenError (*open)(const char* dos_path, DosAccess access, DosCreate create,
                       std::uint16_t share, std::uint32_t window_ms, DosHandle* handle);
  void (*close)(DosHandle handle);
  // Positioned transfers: bytes moved, 0 at end of file, -1 on an error.
  std::int64_t (*read_at)(DosHandle handle, std::uint64_t offset, void* buffer, std::size_t size);
  std::int64_t (*write_at)(DosHandle handle, std::uint64_t offset, const void* buffer,
                           std::size_t size);
  // Copies up to `size` bytes between two open files without a trip through our memory:
  // bytes copied, 0 at the end of the source, -1 on an error (the caller falls back to
  // read_at and write_at).
  std::int64_t (*copy_range)(DosHandle from, std::uint64_t from_offset, DosHandle to,
                             std::uint64_t to_offset, std::size_t size);
  // The length of the open file in bytes, or -1 when it cannot be had.
  std::int64_t (*file_length)(DosHandle handle);
  // Which host file the handle is open on; false when it cannot be told.
  bool (*file_id)(DosHandle handle, DosFileId* id);
  // INT 21h function 5Ch: lock and unlock a region [offset, offset + length) of the handle.
  DosLockResult (*lock)(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                        std::uint32_t window_ms);
  DosLockResult (*unlock)(DosHandle handle, std::uint32_t offset, std::uint32_t length);
  // Adjacent regions in one request: [offset, offset + length) cut into regions of `block`
  // bytes each (the last may be shorter), every one granted or none.  Each is then a region of
  // its own, as if locked by itself.  unlock_blocks releases such a run of regions in one
  // request, each named exactly as it was locked; when one of them is not held, none is
  // released.  A run of more than kDosMostRunRegions regions is refused as invalid.  On DOS each
  // region is a 5Ch request of its own; a host that merges a handle's adjacent locks takes the run
  // at once.
  DosLockResult (*lock_blocks)(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                               std::uint32_t block, std::uint32_t window_ms);
  DosLockResult (*unlock_blocks)(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                                 std::uint32_t block);
  // The SHARE installation check: returns AL (kDosShareInstalled when installed).
  std::uint8_t (*share_check)();
  // The current drive and directory in DOS form, NUL-terminated; false when it cannot be
  // reported (longer than kDosMaxCurrentDir, or outside every mapped drive).
  bool (*current_dir)(char* buffer, std::size_t size);
  // Whether a file (not a directory) is present at the DOS path.
  bool (*file_exists)(const char* dos_path);
  // INT 21h function 57h: the DOS time and date words of an open file.
  bool (*get_file_time)(DosHandle handle, std::uint16_t* time, std::uint16_t* date);
  bool (*set_file_time)(DosHandle handle, std::uint16_t time, std::uint16_t date);
  // A plain wait, for a caller that has nothing to look at meanwhile.
  void (*wait_ms)(std::uint32_t milliseconds);
  // A diagnostic line for the sysop (no newline); dropped unless tracing is on.
  void (*trace)(const char* line);
  // Which host file a DOS path names, found without opening it (an open for writing may
  // empty the file); false when no file is there or it cannot be told.
  bool (*path_id)(const char* dos_path, DosFileId* id);
  // INT 21h functions 2Ah and 2Ch: the date and time now, in the zone in force (TZ where set),
  // and in UTC; false when the host cannot tell.
  bool (*date_time)(std::tm* local, std::tm* utc);
  // Who holds the host files under `roots` (host directories or files; none: the root of drive
  // C:), looked at without changing anything a node could meet: dos/holders.h.
  void (*look_holders)(const std::vector<std::string>& roots, DosHolderLook* look);
};

// The table in use, and the host's own.
const DosServices& dos_ops();
const DosServices& dos_host_services();
// Installs `services` (nullptr: the host's) and returns the table it replaces.
const DosServices* dos_install(const DosServices* services);

// Formats one trace line and hands it to the table's `trace`; for the host's own trace only
// under TARNWICK_TRACE=1, since the host drops the line otherwise.
void dos_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------------------
// Notes: what the host found, for a program that tells its user why
// ---------------------------------------------------------------------------------------
//
// The library's own messages name a file and no cause ("Unable to open: DOORS.TMP"), because
// the BBS's batch files and its sysops know those texts.  The cause is known only down here:
// the host path that a DOS path named, the host's own reason, the drive setting that decided
// the path, another node that kept a request waiting.  A program that wants to tell its user
// installs a note hook; without one, a note costs a test of one pointer.  The trace is
// separate and stays the full story; notes are the few facts a program can act on.
//
// Every host makes the same notes at the same points, once per request, at its end:
// - an open or creation that fails for a reason waiting cannot clear (and an invalid one):
//   failed, open;
// - a file test that finds no file: failed, file_test;
// - a current directory that cannot be reported: failed, current_dir;
// - a read or write that moves fewer bytes than asked (at the end of the file, or refused by
//   the host): failed, read or write;
// - a lock refused for a reason waiting cannot clear: failed, lock;
// - a window of an open or a lock that passes with another node still in the way: waited,
//   one note per window, so that a program can tell how long a wait has lasted;
// - an open or a lock that is granted after it, or the request before it on the same file,
//   was kept waiting: wait_over;
// - an open that created the file, granted or not (the file stays): created, open, with the
//   host path of the new file.  A sysop wants to hear of every file a run leaves behind.
// And three warnings, where nothing failed but the sysop should know:
// - a setting whose value the host does not understand, once per value: warning, setting (its
//   documented default is used);
// - at the first report of the current directory, once per name and value: an entry of the
//   environment whose name is a slip for one of our settings (ignored), and a drive setting
//   that is a relative path (taken from the current directory) or names no directory:
//   warning, setting;
// - an open granted on a file system whose locks may never leave this machine (a FUSE mount,
//   an NFS mount without the lock manager, an SMB mount without byte-range locks), once per
//   drive's file system: warning, open; not on a host that cannot tell, and not under
//   TARNWICK_LOCAL_LOCKS_OK=1 or TARNWICK_SHARE=off.
// - nodes of another program whose sharing modes this run can see but not take part in (DOS
//   nodes under dosemu2 of another user, on Linux), once per process: warning, unseen_nodes,
//   with whose nodes, what is not enforced and what to do in host_reason.
// The scripted double of the tests makes the same notes for the opens, locks and transfers
// whose outcome it scripts.
//
// The hook runs inside the request, so it must make no request of its own; what the note
// points to lives only for the call.

enum class DosNoteKind : std::uint8_t { failed, waited, wait_over, created, warning };

enum class DosNoteRequest : std::uint8_t {
  open,
  file_test,
  current_dir,
  lock,
  read,
  write,
  setting,
  unseen_nodes
};

// Why the current directory cannot be reported in DOS form.
enum class DosCwdTrouble : std::uint8_t {
  none,
  unreadable,  // the process has none it can name (deleted, or longer than the host reports)
  outside,     // it lies under no mapped drive
  too_long,    // its DOS form is longer than kDosMaxCurrentDir characters
};

struct DosNote {
  // Which note of the run this is, counted from 1 and set by dos_note(): a caller that must
  // know which note explains a request's failure asks dos_last_trouble_note() after the
  // request, rather than guess from the paths.
  std::uint64_t id = 0;
  DosNoteKind kind = DosNoteKind::failed;
  DosNoteRequest request = DosNoteRequest::open;
  const char* dos_path = "";   // as asked; for a handle, the path it was opened by
  const char* host_path = "";  // the host path it named (a name that matched several: as
                               // spelt), "" when it names none; for the current directory,
                               // the host's own
  DosOpenError error = DosOpenError::none;  // open, file test; an open's waited: why
  // An open's waited: what kept it out is another program's lock over the sharing marks (one of
  // the whole file), not another open's sharing mode.
  bool foreign_lock = false;
  const char* host_reason = "";  // the host's own words for the cause, or ""
  // The drive setting that decided the host path, in the host's words for it (on Linux
  // "TARNWICK_DRIVE_C=/srv/bbs"); for the current directory, every one that could have
  // contained it; "" when the path names no drive.
  const char* mapping = "";
  bool unmapped_drive = false;  // the path names a drive that stands for no host directory
  DosCwdTrouble cwd = DosCwdTrouble::none;      // current_dir: why
  DosCreate create = DosCreate::open_existing;  // open: what was asked
  DosAccess access = DosAccess::read;           // open: the access asked for
  std::uint64_t offset = 0;       // lock: the region; read, write: where the request began
  std::uint64_t length = 0;       // lock: the region's length; read, write: the bytes asked for
  std::int64_t moved = 0;         // read, write: the bytes moved, -1 when the host failed it
  std::int64_t file_length = -1;  // read, write: the file's length then, -1 when unknown
  std::uint32_t waited_ms = 0;    // waited: the window that passed
  // waited: who holds what is in the way, where the host can tell ("pid 538 (python3)"; on
  // Linux), else "".  Looked for only while a hook listens, and only at the end of a window.
  const char* holder = "";
  // setting: its name, the value that was not understood, and the default used instead.
  // Besides a switch's value: a name that is none of our settings, with the one it probably
  // meant in `setting_meant`; or a drive setting whose directory is not what it seems, said
  // in `host_reason` (relative, or missing).
  const char* setting = "";
  const char* setting_value = "";
  bool setting_default = false;
  // setting, where it is more than a switch: the values it takes, and the one used instead
  // ("" for a switch: its words, and setting_default).
  const char* setting_words = "";
  const char* setting_used = "";
  // A setting whose name is a slip for another's: the one meant.
  const char* setting_meant = "";
};

using DosNoteHook = void (*)(const DosNote& note);
// Installs the hook (nullptr: none) and returns the one it replaces.
DosNoteHook dos_set_note_hook(DosNoteHook hook);
// For hosts: whether anyone listens (a note that costs a request need not be gathered), and
// hands a note to the hook.
bool dos_noting();
void dos_note(const DosNote& note);
// The id of the last note handed to a hook that says why a request failed or waited (of kind
// failed or waited); 0 before the first.  A request that leaves it as it was made none; the
// other kinds (a file created, a wait over, a warning) leave it alone.
std::uint64_t dos_last_trouble_note();

// ---------------------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------------------

struct DosStream;

// Opens a binary stream.  `mode` is a stream open mode: "r", "w" or "a", optionally "+",
// optionally "b" ("rb", "r+b", "w+b", "wb", ...), and for "w" optionally "x": create only a
// file that does not exist yet.  A conflicting open is looked at again for up to `window_ms`.
// On failure returns nullptr and, when `why` is given, stores the reason.
DosStream* dos_stream_open(const char* dos_path, const char* mode, std::uint16_t share,
                           std::uint32_t window_ms, DosOpenError* why);
// Closes the stream and its handle, and removes it from the registry.
void dos_stream_close(DosStream* stream);
// Closes every stream still open.
void dos_stream_close_all();
std::size_t dos_stream_open_count();

// Block transfers in the manner of fread and fwrite: the number of whole items moved.  The
// position advances by the bytes actually moved.
std::size_t dos_stream_read(void* buffer, std::size_t size, std::size_t count, DosStream* stream);
std::size_t dos_stream_write(const void* buffer, std::size_t size, std::size_t count,
                             DosStream* stream);
// Moves to an absolute offset; offsets outside 0 .. 0xFFFFFFFF fail and leave the position.  A
// transfer that would end past 0xFFFFFFFF (the largest DOS file) fails and moves nothing.
bool dos_stream_seek(DosStream* stream, std::int64_t offset);
// The logical position: where the next transfer begins.
std::uint32_t dos_stream_tell(const DosStream* stream);
// Where the next transfer in that direction begins: the logical position, or for a write on
// an append stream the file's end now, where its bytes will land; -1 when that length cannot
// be had.  In 64 bits, so that a caller can refuse a region DOS cannot address.
std::int64_t dos_stream_next_offset(const DosStream* stream, bool writing);
DosHandle dos_stream_handle(const DosStream* stream);
bool dos_stream_eof(const DosStream* stream);
bool dos_stream_error(const DosStream* stream);
// Sets the error indicator for a fault of the stream's file that a caller met outside a
// transfer: a region lock the host refused for good, or a length that cannot be had.  A caller
// that tells a lock held by another node (neither indicator) from a fault of the file (one of
// them) then sees the fault for what it is.
void dos_stream_set_error(DosStream* stream);

// Copies up to `size` bytes from `from`'s position to `to`'s with the host's copy between files
// (Linux's copy_file_range; Windows has none), and advances each position by the bytes copied.
// Fewer come back at the end of the source (its end-of-file indicator is then set) or when the
// host will not copy between these two files; the latter sets no indicator, so that the caller
// can move the rest through its own buffer.
std::size_t dos_stream_copy(DosStream* from, DosStream* to, std::size_t size);

// ---------------------------------------------------------------------------------------
// Small translators (pure; no file system)
// ---------------------------------------------------------------------------------------

struct DosOpenMode {
  DosAccess access;
  DosCreate create;
  bool append;  // every write goes to the end of the file
};
// Parses a stream open mode; false for anything that is not one.
bool dos_parse_open_mode(std::string_view mode, DosOpenMode* parsed);

// What a DOS sharing mode lets other opens of the file do while this one is open.  Deny all
// and compatibility mode let them do nothing (compatibility mode shares with no open we could
// tell apart from another program's); deny write lets them read, deny read lets them write,
// deny none both.
struct DosShareAllows {
  bool read;
  bool write;
};
// False for a value that is no sharing mode.
bool dos_share_allows(std::uint16_t share, DosShareAllows* allows);

// The marks of an open, a bit (1 << DosShareMark) each: those it holds, and those of other
// opens that refuse it.  False for a value that is no sharing mode.
struct DosShareMarks {
  unsigned own;
  unsigned opposing;
};
bool dos_share_marks(DosAccess access, std::uint16_t share, DosShareMarks* marks);

struct DosFileTime {
  std::uint16_t time;  // hours << 11 | minutes << 5 | seconds / 2
  std::uint16_t date;  // (year - 1980) << 9 | month << 5 | day
};
// Broken-down local time to DOS words, clamped to the DOS range 1980-01-01 .. 2107-12-31.
DosFileTime dos_pack_file_time(const std::tm& local);
// DOS words to broken-down local time (tm_isdst = -1, for mktime to decide).
std::tm dos_unpack_file_time(DosFileTime words);

// ---------------------------------------------------------------------------------------
// Host mapping of DOS paths
// ---------------------------------------------------------------------------------------

// The host directory standing for each drive's root, A: to Z:, spelt as the host reports its
// directories (on Linux its real path, where it has one); empty means not mapped.
struct DosDriveMap {
  std::array<std::string, 26> roots;
};
// The drive map from TARNWICK_DRIVE_A .. TARNWICK_DRIVE_Z, an unset or empty setting following
// the host's rule (on Linux C: is "/" and another letter unmapped; on Windows "D:" is "D:\").
DosDriveMap dos_drive_map_from_settings();

// The drive (0 for A: to 25 for Z:) whose root contains a host directory, the longest root
// winning; -1 when none does.
int dos_drive_containing(const DosDriveMap& drives, std::string_view host_dir);
// The DOS form of a host directory: the drive whose root contains it (the longest root wins),
// a colon, a backslash, then the rest with backslashes.  False when no drive contains it or
// the DOS form exceeds kDosMaxCurrentDir characters (DOS characters: on Windows bytes of the
// OEM code page, whatever the UTF-8 of the form holds).
bool dos_dir_from_host(const DosDriveMap& drives, std::string_view host_dir, std::string* dos_dir);

struct DosResolved {
  DosOpenError error;     // none; not_found (an unmapped drive, a name DOS would reject, on
                          // Windows a device's name, a path naming no drive without a current
                          // directory, which a host directory under no drive's root is not);
                          // ambiguous_name;
                          // invalid_request (an empty path)
  std::string host_path;  // set when error is none; ends in the host's separator ('/' on
                          // Linux, '\' on Windows) when the DOS path ends in a separator after
                          // a name, which can then only be a directory
};
// Whether resolving the DOS path needs the current directory: it names no drive.
bool dos_path_uses_current_dir(std::string_view dos_path);
// The host path a DOS path names when every component is spelt on the host as written:
// "." and ".." applied, no file system access.  When that path exists it is also what
// dos_resolve_path() returns, since an exact spelling always wins.
DosResolved dos_spelled_path(const DosDriveMap& drives, std::string_view host_cwd,
                             std::string_view dos_path);
// Resolves a DOS path to a host path, looking each component up in the host directory it
// names (on Windows the host finds a name in any case, so the path stays as spelt and the look
// only tells whether a component matches several names).  A component that matches nothing is
// kept as written (an open then reports it not found, a creation uses that spelling).  `host_cwd`
// empty means the process has no current directory it can read.
DosResolved dos_resolve_path(const DosDriveMap& drives, std::string_view host_cwd,
                             std::string_view dos_path);
