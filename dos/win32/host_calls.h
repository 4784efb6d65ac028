// The host calls beneath the Windows host's sharing and lock code, as a small table of its own,
// so that a test of the host itself can make the host refuse what it never refuses on demand (a
// lock call that fails for a reason of its own, an open without the right to write attributes)
// and count what the host asked.  Only tests of the host install one; nothing above dos/ sees
// it, and the DOS services table (dos.h) stays the one seam for everything else.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <string_view>

#include "dos/dos.h"

// Each entry has the signature of the host call it stands for, and must be set.
struct DosWin32Calls {
  // The opens of files for the DOS open (not the looks that only name a file), and the opens
  // for attributes alone of the look at who holds the files.
  HANDLE(WINAPI* create_file)
  (LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
   DWORD attributes, HANDLE template_file);
  // Every byte-range lock and unlock: region locks and sharing marks.
  BOOL(WINAPI* lock_file)
  (HANDLE file, DWORD flags, DWORD reserved, DWORD length_low, DWORD length_high,
   LPOVERLAPPED where);
  BOOL(WINAPI* unlock_file)
  (HANDLE file, DWORD reserved, DWORD length_low, DWORD length_high, LPOVERLAPPED where);
  // The waits between two looks of a window.
  VOID(WINAPI* sleep)(DWORD milliseconds);
  // What the look at who holds the files asks of each file: the processes that have it open.
  NTSTATUS(NTAPI* query_file)
  (HANDLE file, PIO_STATUS_BLOCK status, PVOID answer, ULONG length, FILE_INFORMATION_CLASS what);
};

// Installs `calls` (nullptr: the host's own) and returns the table in use before, which is the
// host's own when none was installed, so that a test's entries can hand on to it.
const DosWin32Calls* dos_win32_install_calls(const DosWin32Calls* calls);

// The Windows host's translators, pure, for the tests of its tables.  What a failed host call
// means to DOS:
DosOpenError dos_win32_open_error(DWORD error);
// The access a DOS open asks of the host; what the host does with a file there or not there
// (a file to be emptied is emptied by the frame only after the grant, so never CREATE_ALWAYS).
DWORD dos_win32_desired_access(DosAccess access);
DWORD dos_win32_disposition(DosCreate create);
// Whether a host path (with backslashes) is longer than the host allows: MAX_PATH the whole
// path, 255 characters a component.
bool dos_win32_name_too_long(std::wstring_view host_path);
