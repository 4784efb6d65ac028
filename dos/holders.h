// holders.h - who holds the BBS's files: every node's opens, sharing modes and record locks,
// whatever kind of node holds them, as one look of the DOS services (DosServices::look_holders).
//
// A node that hangs is most often waiting for a file another node holds.  Each kind of node
// leaves its own signals: our nodes their sharing marks and region locks on the file, a Windows
// node under Wine the locks its Wine server takes for it, a Samba client the locks its smbd
// process takes for it, a DOS node under dosemu2 its claims in dosemu2's lock directories and
// its locks on the file.  The host reads them all and gives one list of holders, each with what
// can be told of it, and the list of what it could not tell.
//
// A look changes nothing it looks at: it takes no lock a node could meet, opens no file for
// writing, creates nothing and makes no directory of dosemu2's, so that every node's next
// request answers exactly as it would have without it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dos/dos.h"

enum class DosHolderKind : std::uint8_t {
  our_node,       // a program on this library, which publishes its sharing mode as marks
  windows_node,   // a Windows program under Wine; its locks are its Wine server's
  wine_server,    // a Wine server holding locks for Windows programs it cannot be told apart from
  smb_client,     // a client of a Samba server, whose smbd process holds its opens and locks
  dos_node,       // a DOS program under dosemu2
  other_program,  // any other process that has the file open or locked
  unknown,        // a lock whose process could not be looked into
};

// One byte range a holder has locked.  Region locks lie below 2^32; a lock wider than that (a
// program's lock "to the end of the file") is given as it is.
struct DosHeldRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // 0: to the end of the file and beyond, however long it grows
  bool exclusive = false;    // a write lock; else a read (shared) lock
  friend bool operator==(const DosHeldRange&, const DosHeldRange&) = default;
};

// Where a holder's access and sharing mode were read from.
enum class DosModeSource : std::uint8_t {
  none,            // neither could be told
  marks,           // its sharing marks (ours, or a Windows node's under Wine or over SMB)
  dosemu2_claims,  // the kinds it holds in dosemu2's lock directories
  open_flags,      // the host's flags of its open: the access alone
};

struct DosHolder {
  std::string host_path;  // the file, as the host names it (its real path)
  std::string dos_path;   // its DOS path by the drive map ("C:\TRIBBS\NODE1\DOORS.TMP"); ""
                          // where no drive holds it.  Set by the frame, not by the host.
  long pid = 0;           // 0 where the process could not be told
  std::string program;    // the process's name ("tarnwick", "dosemu2.bin", "smbd"), or ""
  DosHolderKind kind = DosHolderKind::unknown;
  std::string client;  // smb_client: the address of the client at the other end; else ""
  bool access_known = false;
  DosAccess access = DosAccess::read;
  bool share_known = false;
  std::uint16_t share = kDosDenyNone;  // a sharing mode; our marks cannot tell compatibility
                                       // mode from deny all, and give deny all
  DosModeSource mode_from = DosModeSource::none;
  std::vector<DosHeldRange> ranges;  // the data bytes it has locked, lowest first
  // Anything more a sysop should read about this holder, in words: "at its open: holds
  // dosemu2's per-file lock", "its locks are held by wineserver, pid 812", "testing the marks".
  std::string detail;
};

struct DosHolderLook {
  // false: the host could not look at all (no /proc, say), and `failure` says why in words; a
  // root that is not there is a failure too, naming it.
  bool looked = false;
  std::string failure;
  // Every holder of every file under the roots, in the order of their host paths and then of
  // their pids.
  std::vector<DosHolder> holders;
  // What could not be told, each in a sentence a sysop reads as it is: "3 processes of other
  // users could not be looked into: run as root to see their opens".
  std::vector<std::string> unseen;
};
