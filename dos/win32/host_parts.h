// host_parts.h - what the files of the Windows host share between them: the functions of its
// table, the host's calls in force, and how a handle and an offset are put to the host.
// Internal to the Windows host.
#pragma once

#include <windows.h>

#include <cstdint>

#include "dos/host.h"
#include "dos/win32/host_calls.h"

namespace dos_win32 {

// The functions this host fills its table with (host.cpp), by the table's entries.
DosHostEntry<&DosHost::environment> environment;
DosHostEntry<&DosHost::tracing> tracing;
DosHostEntry<&DosHost::sharing> sharing;
DosHostEntry<&DosHost::drive_words> drive_words;
DosHostEntry<&DosHost::drive_listed> drive_listed;
DosHostEntry<&DosHost::open_error> open_error;
DosHostEntry<&DosHost::error_text> error_text;
DosHostEntry<&DosHost::reason> reason;
DosHostEntry<&DosHost::pause> pause;
DosHostEntry<&DosHost::sleep_ms> sleep_ms;
DosHostEntry<&DosHost::now_us> now_us;
DosHostEntry<&DosHost::open> open_file;
DosHostEntry<&DosHost::truncate> truncate_file;
DosHostEntry<&DosHost::close> close_file;
DosHostEntry<&DosHost::share> share;
DosHostEntry<&DosHost::lock> lock_region;
DosHostEntry<&DosHost::unlock> unlock_region;
DosHostEntry<&DosHost::lock_holder> holder_of;
DosHostEntry<&DosHost::open_holder> open_holder_of;
DosHostEntry<&DosHost::local_locks> local_locks;
DosHostEntry<&DosHost::read_at> read_at;
DosHostEntry<&DosHost::write_at> write_at;
DosHostEntry<&DosHost::copy_range> copy_range;
DosHostEntry<&DosHost::length> file_length;
DosHostEntry<&DosHost::file_id> file_id;
DosHostEntry<&DosHost::modified> modified;
DosHostEntry<&DosHost::set_modified> set_modified;
DosHostEntry<&DosHost::file_test> file_test;
DosHostEntry<&DosHost::path_id> path_id;
DosHostEntry<&DosHost::current_dir> current_dir;
DosHostEntry<&DosHost::dos_bytes> dos_bytes;
DosHostEntry<&DosHost::holders> holders;

// The host's calls in force: its own, or those a test installed (host.cpp).
const DosWin32Calls& host_calls();

inline HANDLE handle_of(DosHostFile file) {
  return reinterpret_cast<HANDLE>(file);
}

inline DosHostError last_error() {
  return static_cast<DosHostError>(GetLastError());
}

inline OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

}  // namespace dos_win32
