// share.h - shared-file access: opening with a sharing mode, and block transfers made under a
// region lock of exactly the bytes moved.
//
// Other BBS nodes use the same files at the same time.  Two rules keep them apart:
// - At open time, the DOS sharing mode.  A conflicting open is retried for up to
//   kShareAttempts attempts, kShareWaitMs apart; a file that does not exist fails at once.
// - At transfer time, when SHARE is installed, a region lock on the bytes being moved, held
//   only for the transfer.  A refused lock is retried by the same rule; a read returns bytes
//   that came from the file while it was locked, and a write is in the file before the unlock.
// Every wait is bounded, no call holds more than one region, and none holds a lock on return.
#pragma once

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
// whole items moved; 0 with nothing moved and the position kept when the lock was refused
// kShareAttempts times.
std::uint16_t sh_read_block(void* buffer, std::uint16_t size, std::uint16_t count,
                            DosStream* stream);
std::uint16_t sh_write_block(const void* buffer, std::uint16_t size, std::uint16_t count,
                             DosStream* stream);

// The locking rule shared by every locked operation: up to kShareAttempts lock requests,
// each with a window of kShareWaitMs; a refusal that waiting cannot clear (the handle already
// holds some of the bytes) fails at once.  The unlock is one request whose result is not
// looked at.
bool sh_lock_region(DosHandle handle, std::uint32_t offset, std::uint32_t length);
void sh_unlock_region(DosHandle handle, std::uint32_t offset, std::uint32_t length);
