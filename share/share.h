// share.h - shared-file access: opening with a sharing mode, and block transfers made under a
// region lock of exactly the bytes moved.
//
// Other BBS nodes use the same files at the same time.  Two rules keep them apart:
// - At open time, the DOS sharing mode.  A conflicting open is tried for up to kShareAttempts
//   attempts, each waiting up to kShareWaitMs for the other open to close (the host looks
//   again within that window, so a file that is freed is taken at once); a failure that
//   waiting cannot clear (a missing file, permissions, a bad name) fails at the first attempt.
// - At transfer time, when SHARE is installed, a region lock on the bytes being moved, held
//   only for the transfer.  A refused lock is retried by the same rule; a read returns bytes
//   that came from the file while it was locked, and a write is in the file before the unlock.
// Every wait is bounded and none holds a lock on return.  A call holds one region at a time,
// except the file copy, which holds a run of its blocks in the source and in the destination.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dos/dos.h"

// Sharing modes the library opens with.
inline constexpr std::uint16_t kShareDenyNone = kDosDenyNone;
inline constexpr std::uint16_t kShareDenyWrite = kDosDenyWrite;

// Every open and lock is tried at most this often, each attempt waiting up to this long for
// the other node (the host looks again within the window and takes what is freed at once).
inline constexpr int kShareAttempts = 60;
inline constexpr std::uint32_t kShareWaitMs = 1000;

// 1 once sh_detect_share() has found SHARE installed; until then and otherwise 0, and while
// it is 0 no lock or unlock is ever requested.
extern std::int16_t share_active;

// Runs the SHARE installation check once, at start-up, and sets share_active.
void sh_detect_share();

// Opens `path` (a DOS path) as a binary stream with a stream open mode ("rb", "r+b", "wb",
// "w+b") and a sharing mode.  Returns nullptr after kShareAttempts attempts while another
// open keeps the file in a conflicting mode, and at the first attempt for every failure that
// waiting cannot clear (not found, permissions, a directory, a bad name or mode, ...).  When `why`
// is given it receives the last attempt's reason.  The caller owns the stream and closes it with
// dos_stream_close().
DosStream* sh_open(const char* path, const char* mode, std::uint16_t share,
                   DosOpenError* why = nullptr);

// Reads (writes) count items of size bytes at the stream's position, under a lock of the
// size x count bytes there when share_active is set and the length is not 0.  Returns the
// whole items moved; 0 with nothing moved and the position kept when the lock was held
// elsewhere through kShareAttempts attempts (no indicator set), or when it could never be had:
// the host refused it, or the block would end past what DOS can address (the error indicator
// set).
std::uint16_t sh_read_block(void* buffer, std::uint16_t size, std::uint16_t count,
                            DosStream* stream);
std::uint16_t sh_write_block(const void* buffer, std::uint16_t size, std::uint16_t count,
                             DosStream* stream);

// How the last sh_read_block or sh_write_block ended, for a caller that decides by it whether
// to try again: the count says how much moved, this says why the rest did not.
enum class ShTransfer : std::uint8_t {
  moved,         // every item moved
  lock_refused,  // nothing moved: another node held the bytes through every attempt, or kept
                 // moving the end of the file an append writes at; worth another try later
  fault,         // the file failed it: the host refused the lock for good or failed the
                 // transfer, or the block would end past what DOS can address
  end_of_file,   // a read that the file ended before the last item
};
ShTransfer sh_last_transfer();

// The locking rule shared by every locked operation: up to kShareAttempts lock requests,
// each with a window of kShareWaitMs; a refusal that waiting cannot clear (the handle already
// holds some of the bytes, a region DOS cannot address, a file system that cannot lock) fails
// at once.  The unlock is one request whose result is not looked at.
//
// Which of the two failures it was matters to every caller: a lock held elsewhere for the
// whole budget is worth trying again later, a refusal is a fault of the file that no retry
// mends.  The block transfers and the stream operations therefore set the stream's error
// indicator for a refusal, and leave the indicators alone for a lock held elsewhere.
bool sh_lock_region(DosHandle handle, std::uint32_t offset, std::uint32_t length);
// The same rule, telling how it ended: granted; conflict when another node held overlapping
// bytes through every attempt; invalid when the host refused the request for good.
DosLockResult sh_lock_region_outcome(DosHandle handle, std::uint32_t offset, std::uint32_t length);
void sh_unlock_region(DosHandle handle, std::uint32_t offset, std::uint32_t length);
// The same rule for a run of adjacent regions of `block` bytes each (the last may be shorter),
// taken together: every one or none.  Each is a region of its own, released with its run.
bool sh_lock_blocks(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                    std::uint32_t block);
void sh_unlock_blocks(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                      std::uint32_t block);

// ---------------------------------------------------------------------------------------
// Locked stream operations
// ---------------------------------------------------------------------------------------
//
// Character, line, string and formatted transfers on a stream, each made while the whole file
// is locked: [0, L), where L is the file's length when the call begins.  L is taken once, so
// bytes a write appends lie outside the region and the unlock names the same L.  An empty file
// is never locked.  A lock refused kShareAttempts times fails the call with the value given
// below, with nothing transferred and the stream (position, end-of-file and error indicators)
// as it was.  Writes are in the file when the call returns.  A lock the host refuses for good,
// or a length that cannot be had or that DOS cannot address (a region that cannot be measured
// cannot be locked), fails the call with the same value and nothing transferred, but sets the
// error indicator: waiting would not have helped.

// The next byte (0 to 255), or -1 at end of file, on a read error or when the lock failed.
int sh_getc(DosStream* stream);
// Writes the low 8 bits of ch; the byte written (0 to 255), or -1.
int sh_putc(int ch, DosStream* stream);
// Reads at most size - 1 bytes, stopping after a line feed, which is kept, and terminates them.
// Returns buffer, or nullptr when end of file comes before any byte, on a read error or when
// the lock failed.  A size of 1 reads nothing and stores an empty string; a size below 1 reads
// and stores nothing and returns nullptr.
char* sh_gets(char* buffer, std::int16_t size, DosStream* stream);
// Writes text without adding a line feed; -1 on failure, otherwise 0 or more.
int sh_puts(const char* text, DosStream* stream);
// Writes the formatted text; the number of bytes written, or -1.
int sh_printf(DosStream* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Reads a NUL-terminated string of at most limit bytes into buffer (limit + 1 bytes of room).
// A NUL read from the file ends the string and is consumed; at the limit the stream stays on
// the byte after the last one stored.  Returns the address of the terminating NUL in buffer;
// buffer itself, holding an empty string, when the lock failed.  A limit of 0 reads nothing.
char* sh_read_string(char* buffer, std::uint16_t limit, DosStream* stream);

// ---------------------------------------------------------------------------------------
// The buffered text reader
// ---------------------------------------------------------------------------------------
//
// Reads a text file that other nodes may be using, in loads of up to kReaderLoadSize bytes,
// each through one locked block read: a load keeps the other nodes out of exactly the bytes it
// brings in, for the time of the read, and between loads the reader holds no lock.  Characters
// and lines then come from memory.  A CR followed by an LF (or by a run of further CRs that
// ends in an LF) comes out as one LF; any other CR comes out as itself.  Ctrl-Z ends the file
// for good.  The length is taken once at the open: bytes appended later are not read, and a
// file that has become shorter ends at the first load that comes back short.

inline constexpr int kReaderSlots = 20;
inline constexpr std::size_t kReaderBufferSize = 32000;
inline constexpr std::int16_t kReaderLoadSize = 30720;  // the buffer's last 1,280 bytes stay unused

struct TextReader {
  DosStream* stream;      // opened "rb", deny none
  std::uint8_t* buffer;   // kReaderBufferSize bytes on the heap
  std::uint8_t* cursor;   // the next byte to deliver; set by the first load
  std::int16_t left;      // bytes still to deliver from cursor on
  std::int32_t position;  // bytes loaded so far: where the next load starts
  std::int32_t length;    // the file's length at the open
  // Not part of the loaded data: CRs already looked past and consumed from earlier loads but
  // not yet delivered (a run of CRs can cross any number of loads), and the end of the bytes
  // that can be delivered without a look at each (the first Ctrl-Z of the load, or its end).
  std::int32_t crs_looked_past;
  const std::uint8_t* plain_end;
};

struct ReaderSlot {
  std::int16_t in_use;
  TextReader* reader;
};
extern ReaderSlot sh_reader_slots[kReaderSlots];

// A reader for the file at `path` (a DOS path), or nullptr when every slot is taken, memory
// runs out, the open fails (a missing file at once, a conflicting open after kShareAttempts
// attempts), or the file's length cannot be had or exceeds what a signed 32-bit offset holds.
// A failed open leaves nothing allocated, opened or claimed.
TextReader* sh_reader_open(const char* path);
// The next character (0 to 255), or -1 at end of file or when a load failed (a lock refused
// kShareAttempts times, a read error); after a failed load the next call loads again.
int sh_reader_getc(TextReader* reader);
// Reads at most size - 1 characters, stopping after an LF, which is kept, and terminates them.
// Returns buffer, or nullptr with buffer untouched when the file ends before any character.  A
// size of 1 reads nothing and stores an empty string; below 1 nothing is stored (nullptr).
char* sh_reader_gets(char* buffer, std::int16_t size, TextReader* reader);
// Releases the reader's slot, stream, buffer and record.
void sh_reader_close(TextReader* reader);
void sh_reader_close_all();

// For tests: loads of at most `bytes` (1 to kReaderLoadSize; anything else restores the
// default) from the next load on, so that a short file can be cut into loads at every place.
void sh_reader_set_load_size(std::int16_t bytes);

// ---------------------------------------------------------------------------------------
// Locked block copy between two streams
// ---------------------------------------------------------------------------------------

// How many blocks a copy locks at once and hands the kernel in one call.
inline constexpr std::uint32_t kShareCopyRunBlocks = 16;

// Moves `size` bytes from `from`'s position to `to`'s, advancing both, as consecutive blocks of
// `block_size` bytes (the last may be shorter).  When share_active is set, every block is
// locked, as a region of its own, in the source and then in the destination, by the locking
// rule, before any of its bytes move, and unlocked once it is in the destination; up to
// kShareCopyRunBlocks blocks are locked together and moved as one.  The kernel copies where it
// can; otherwise the bytes go through `buffer` (at least block_size bytes).  True when every
// byte arrived; false when a run's locks were not had (the runs before it are moved, nothing
// is left locked), the source ended early, a transfer failed, or a block would end past what
// DOS can address.
bool sh_copy_blocks(DosStream* from, DosStream* to, std::uint32_t size, std::uint16_t block_size,
                    void* buffer);
