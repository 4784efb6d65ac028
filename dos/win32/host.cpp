// The Windows host's table and traits (dos/host.h), and the calls beneath its opens and locks
// (host_calls.h).  Its primitives are in files of their own, by concern:
// - settings.cpp: the switches, the environment, the current directory and the drive map
// - primitives.cpp: the host's words for its errors, time, open, region locks, transfers, what
//   an open file is, paths without an open
// - marks.cpp: the sharing step against the other host's nodes
// - path.cpp: DOS paths as the host names them
#include "dos/host.h"

#include <windows.h>

#include "dos/dos.h"
#include "dos/paths.h"
#include "dos/win32/host_calls.h"
#include "dos/win32/host_parts.h"

// The host's answers where the two hosts differ.  A DOS handle is a number of the frame's own,
// from 5 up, as DOS gives them out, and write access opens for writing alone.  An open that its
// marks refuse lets its handle go, whose share flags would keep other opens of this host out
// while it waits, and opens again at the next look (a file it created is then its own to open).
// Each region of a run is a host lock of its own, as DOS takes them, and an unlock the host
// refuses is traced.  The host finds a setting whatever the case of its name.
const DosHostTraits kDosHostTraits = {
    .handles_are_files = false,
    .first_handle = 5,
    .keeps_file_between_looks = false,
    .writes_alone = true,
    .run_is_one_lock = false,
    .refusal_before = ": ",
    .refusal_after = "",
    .traces_unlock_refusals = true,
    .setting_case_matters = false,
};

// The host's table: each primitive named once.
const DosHost& dos_host_own() {
  static constexpr DosHost kOwn = {
      .environment = dos_win32::environment,
      .tracing = dos_win32::tracing,
      .sharing = dos_win32::sharing,
      .drives = dos_own_drives,
      .drive_words = dos_win32::drive_words,
      .drive_listed = dos_win32::drive_listed,
      .open_error = dos_win32::open_error,
      .error_text = dos_win32::error_text,
      .reason = dos_win32::reason,
      .pause = dos_win32::pause,
      .sleep_ms = dos_win32::sleep_ms,
      .now_us = dos_win32::now_us,
      .open = dos_win32::open_file,
      .truncate = dos_win32::truncate_file,
      .close = dos_win32::close_file,
      .share = dos_win32::share,
      .lock = dos_win32::lock_region,
      .unlock = dos_win32::unlock_region,
      .lock_holder = dos_win32::holder_of,
      .open_holder = dos_win32::open_holder_of,
      .local_locks = dos_win32::local_locks,
      .read_at = dos_win32::read_at,
      .write_at = dos_win32::write_at,
      .copy_range = dos_win32::copy_range,
      .length = dos_win32::file_length,
      .file_id = dos_win32::file_id,
      .modified = dos_win32::modified,
      .set_modified = dos_win32::set_modified,
      .file_test = dos_win32::file_test,
      .path_id = dos_win32::path_id,
      .current_dir = dos_win32::current_dir,
      .dos_bytes = dos_win32::dos_bytes,
      .holders = dos_win32::holders,
  };
  return kOwn;
}

namespace {

constexpr DosWin32Calls kHostCalls = {CreateFileW, LockFileEx, UnlockFileEx, Sleep,
                                      NtQueryInformationFile};
const DosWin32Calls* installed_calls = &kHostCalls;

}  // namespace

const DosWin32Calls& dos_win32::host_calls() {
  return *installed_calls;
}

const DosWin32Calls* dos_win32_install_calls(const DosWin32Calls* calls) {
  const DosWin32Calls* previous = installed_calls;
  installed_calls = calls != nullptr ? calls : &kHostCalls;
  return previous;
}
