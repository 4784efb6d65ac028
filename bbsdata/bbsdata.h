// bbsdata.h - the TriBBS data files: where they lie, their records, and safe access to them.
//
// TriBBS and the programs on its other nodes own these files and give meaning to nearly every
// byte in them.  This library moves whole records between disk and one module-level buffer per
// file, interprets only the few fields named below, and carries every other byte unchanged
// from a read to the following write.  Records are kept as raw little-endian bytes; fields are
// read and written through the accessors, never by casting a buffer to a struct (several sit
// at odd offsets).
//
// Errors that the design makes fatal (a file that cannot be opened, a table that cannot be
// allocated, an index that cannot be read) go to the hook `bbs_fatal`, which never returns.
// Record transfers retry by themselves, closing and reopening their file, for as long as
// another node keeps the record locked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "share/share.h"

// ---------------------------------------------------------------------------------------
// Little-endian fields
// ---------------------------------------------------------------------------------------

inline std::uint16_t bbs_get_u16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}
inline std::uint32_t bbs_get_u32(const std::uint8_t* at) {
  return std::uint32_t{bbs_get_u16(at)} | std::uint32_t{bbs_get_u16(at + 2)} << 16;
}
inline std::int16_t bbs_get_i16(const std::uint8_t* at) {
  return static_cast<std::int16_t>(bbs_get_u16(at));
}
inline void bbs_put_u16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}
inline void bbs_put_u32(std::uint8_t* at, std::uint32_t value) {
  bbs_put_u16(at, static_cast<std::uint16_t>(value));
  bbs_put_u16(at + 2, static_cast<std::uint16_t>(value >> 16));
}

// ---------------------------------------------------------------------------------------
// The single-record system files: SYSDAT1.DAT, SYSDAT2.DAT, NODE.DAT, DOORS.TMP
// ---------------------------------------------------------------------------------------

inline constexpr std::size_t kSystemRecordSize = 256;  // each file: one record at offset 0

struct SysDat1Record {  // SYSDAT1.DAT, in the main BBS directory
  std::uint8_t raw[kSystemRecordSize];
};
inline constexpr std::size_t kAliasIndexInUseOffset = 157;  // u16 alias_index_in_use (odd!)

struct SysDat2Record {  // SYSDAT2.DAT, in the node's directory
  std::uint8_t raw[kSystemRecordSize];
};
inline constexpr std::size_t kMainDirectoryOffset = 0;  // text main_directory, NUL-terminated

struct NodeRecord {  // NODE.DAT, in the node's directory; no field is interpreted
  std::uint8_t raw[kSystemRecordSize];
};

struct DoorsRecord {  // DOORS.TMP, in the node's work directory
  std::uint8_t raw[kSystemRecordSize];
};
inline constexpr std::size_t kReturnMenuOffset = 28;  // u16 return_menu: where TriBBS resumes

inline std::uint16_t bbs_alias_index_in_use(const SysDat1Record& record) {
  return bbs_get_u16(record.raw + kAliasIndexInUseOffset);
}
inline std::uint16_t bbs_return_menu(const DoorsRecord& record) {
  return bbs_get_u16(record.raw + kReturnMenuOffset);
}
inline void bbs_set_return_menu(DoorsRecord& record, std::uint16_t menu) {
  bbs_put_u16(record.raw + kReturnMenuOffset, menu);
}

extern SysDat1Record bbs_sysdat1;
extern SysDat2Record bbs_sysdat2;
extern NodeRecord bbs_node;
extern DoorsRecord bbs_doors;

// The main BBS directory (a DOS path without a trailing backslash); every path in it is
// formed from this text.
inline constexpr std::size_t kMainDirMax = 80;
extern char bbs_main_dir[kMainDirMax + 1];

// Read the record into its buffer, or write the buffer back.  SYSDAT1.DAT lies in
// bbs_main_dir, SYSDAT2.DAT and NODE.DAT in the current directory, DOORS.TMP in `directory`
// (to which "\DOORS.TMP" is appended as it is).  None of these files is ever created.
void bbs_read_sysdat1();
void bbs_write_sysdat1();
void bbs_read_sysdat2();
void bbs_write_sysdat2();
void bbs_read_node();
void bbs_write_node();
void bbs_read_doors(const char* directory);
void bbs_write_doors(const char* directory);

// Copies main_directory out of bbs_sysdat2 into bbs_main_dir.  A text of more than kMainDirMax
// characters, or one without its NUL, is fatal: a cut path would name another directory.
void bbs_take_main_dir();

// ---------------------------------------------------------------------------------------
// The fatal-error hook
// ---------------------------------------------------------------------------------------

// Called with a fixed message text; must never return.  If a replacement returns anyway, the
// library ends the program with status 1 rather than go on with a missing stream or table.
// While it runs, bbs_fatal_cause() says what failed (below).
using BbsFatalFunction = void (*)(const char* format, ...);
struct BbsDataFileEntry;
extern BbsFatalFunction bbs_fatal;

// What a fatal error was, besides its text: which limit, which file, which sizes.  The texts
// are fixed and name a file at most; the cause carries the rest.
enum class BbsFailure : std::uint8_t {
  // "Unable to open: <file>": the file could not be opened (a data file: nor created).
  cannot_open,
  // "Disk read error: <file>" / "Disk write error: <file>": a record that the file did not give
  // (take) in three passes.  record, record_size.
  record_unreadable,
  record_unwritable,
  // "Disk read error: <index>": fewer whole entries than the users counted (a short file, or a
  // read or lock that failed).  count: the users; record_size: of an entry; bytes_had: of the
  // entries read; bytes_needed.
  index_short,
  // "Too many records: <file>": count (whole records in the file) above limit (kMaxRecords).
  too_many_records,
  // "Not enough memory!": a USERS.SUP record of record_size bytes, from conferences and
  // file_areas, above limit (kMaxSuppRecordSize).
  record_too_large,
  // "Not enough memory!": count users (USERS.DAT), above the limit of an index table (kMaxUsers
  // entries of record_size bytes); bytes_needed for one table.
  too_many_users,
  // "Not enough memory!": the heap refused bytes_needed for the table of file_name's entries.
  no_memory,
  // "Main directory too long in: SYSDAT2.DAT": count characters, above limit (kMainDirMax); or
  // no NUL within the record's record_size bytes.
  main_dir_too_long,
  main_dir_unterminated,
  // "No conference open: <file>": a PTR or IDX transfer, count or search before its opener.
  no_conference,
};

struct BbsFatalCause {
  BbsFailure kind = BbsFailure::cannot_open;
  const char* file_name = "";  // as the text names it ("USERS.IDX", "Conference PTR file")
  const char* dos_path = "";   // the file's DOS path as the library formed it; "" when none was
  const BbsDataFileEntry* data_file = nullptr;  // its catalogue entry; nullptr for the others
  // The numbers the kind names above; 0 where it names none.
  std::int64_t count = 0;
  std::int64_t limit = 0;
  std::int64_t record_size = 0;
  std::int64_t record = 0;  // the record number, from 1
  std::int64_t bytes_had = 0;
  std::int64_t bytes_needed = 0;
  std::int64_t conferences = 0;
  std::int64_t file_areas = 0;
  // The DOS layer's last note of a failure or a wait (DosNote::id) made by the request that
  // failed, the one that says why in the host's terms; 0 when that request made none or the
  // failure had no request.
  std::uint64_t note = 0;
};

// For the hook: the cause of the failure being reported, while the library's own call of
// bbs_fatal runs (its texts live as long); nullptr outside it, and in a call of bbs_fatal that
// a program makes itself.  A hook of the old form, which never asks, works as before: the texts
// are unchanged.
const BbsFatalCause* bbs_fatal_cause();

// Prints the formatted message (at most 1,023 characters, no newline added) to standard output
// and exits with status 1 through the normal exit path, so exit-time handlers run.
[[noreturn]] void bbs_default_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------------------
// Text, path and copy utilities
// ---------------------------------------------------------------------------------------
//
// Strings are NUL-terminated and edited in place.  Only the space (32) separates words or
// counts as white space, and only the ASCII letters change case.  Every text, path and name is
// data: a percent sign in one is copied, never taken as a format.

// Drops one trailing line feed, if there is one (a CR before it stays).
void bbs_strip_newline(char* text);
// Removes leading and trailing spaces; spaces inside stay, and a text of spaces becomes empty.
void bbs_trim_spaces(char* text);
// Upper-cases the first byte of each word and lower-cases the rest: "3RD" becomes "3rd",
// "O'BRIEN" becomes "O'brien".  Returns text.
char* bbs_capitalize_words(char* text);
// destination = directory, a backslash unless the directory already ends in one, file_name.
// The caller provides the room; destination may be the directory's own buffer.  Returns
// destination.
char* bbs_join_path(char* destination, const char* directory, const char* file_name);

// The copy's block, one heap allocation per copy.
inline constexpr std::uint16_t kCopyBlockSize = 61440;

// Copies the file at source_path to destination_path (DOS paths), both open deny write for
// the whole copy and each block moved under its locks, and gives the copy the source's DOS
// date and time.  Failures are silent.  Nothing is touched when the source cannot be opened,
// when both names reach one file, or when the source's length cannot be had or is beyond a
// signed 32-bit count; a failure after the destination was opened leaves it partly written,
// without the source's date and time.
void bbs_copy_file(const char* source_path, const char* destination_path);

// ---------------------------------------------------------------------------------------
// The multi-record data files in the main directory's MWORK
// ---------------------------------------------------------------------------------------

inline constexpr std::size_t kConferenceRecordSize = 256;     // MCONF.DAT
inline constexpr std::size_t kFileAreaRecordSize = 1280;      // FAREA.DAT
inline constexpr std::size_t kUserRecordSize = 256;           // USERS.DAT
inline constexpr std::size_t kUserIndexEntrySize = 6;         // USERS.IDX, ALIAS.IDX
inline constexpr std::size_t kConferenceStatsEntrySize = 10;  // USERS.SUP, per conference
inline constexpr std::size_t kAreaStatsEntrySize = 2;         // USERS.SUP, per file area

// Limits of the data model: counts are signed 16-bit, each in-memory table is one block of at
// most 65,535 bytes, and a USERS.SUP record's size is signed 16-bit.
inline constexpr std::int32_t kMaxRecords = 32767;
inline constexpr std::int32_t kMaxUsers = 65535 / kUserIndexEntrySize;  // 10,922
inline constexpr std::int32_t kMaxSuppRecordSize = 32767;

struct UserIndexEntry {  // one user in USERS.IDX or ALIAS.IDX, ascending by user_key
  std::uint8_t raw[kUserIndexEntrySize];  // 0: u32 user_key; 4: i16 user_record (from 1)
};
struct ConferenceStatsEntry {                   // one conference of a USERS.SUP record
  std::uint8_t raw[kConferenceStatsEntrySize];  // 8: i16 conference_counter
};
struct AreaStatsEntry {  // one file area of a USERS.SUP record; not interpreted
  std::uint8_t raw[kAreaStatsEntrySize];
};
static_assert(sizeof(UserIndexEntry) == kUserIndexEntrySize);
static_assert(sizeof(ConferenceStatsEntry) == kConferenceStatsEntrySize);
static_assert(sizeof(AreaStatsEntry) == kAreaStatsEntrySize);

inline std::uint32_t bbs_user_key(const UserIndexEntry& entry) {
  return bbs_get_u32(entry.raw);
}
inline std::int16_t bbs_user_record(const UserIndexEntry& entry) {
  return bbs_get_i16(entry.raw + 4);
}

// ---------------------------------------------------------------------------------------
// The environment loader and clean-up
// ---------------------------------------------------------------------------------------

// Counts taken once by bbs_load: whole records in MCONF.DAT, FAREA.DAT and USERS.DAT.
extern std::int16_t bbs_conference_count;
extern std::int16_t bbs_file_area_count;
extern std::int16_t bbs_user_count;
// conferences x 10 + file areas x 2: the size of one USERS.SUP record.
extern std::int16_t bbs_supp_record_size;

// Heap tables; nullptr while absent (no entries, or not loaded).
extern ConferenceStatsEntry* bbs_conf_stats;  // bbs_conference_count entries
extern AreaStatsEntry* bbs_area_stats;        // bbs_file_area_count entries
extern UserIndexEntry* bbs_user_index;        // the first bbs_user_count entries of USERS.IDX
extern UserIndexEntry* bbs_alias_index;       // likewise ALIAS.IDX, when alias_index_in_use

// One stream per file kind; nullptr when not open.  Whoever closes one sets it to nullptr.
extern DosStream* bbs_mconf_file;
extern DosStream* bbs_farea_file;
extern DosStream* bbs_users_file;      // open from bbs_load to the end of the program
extern DosStream* bbs_users_sup_file;  // likewise

// Openers: open the file in MWORK ("r+b", deny none), create it empty when it does not exist,
// else bbs_fatal "Unable to open: <name>".  An existing file is never emptied.
void bbs_open_mconf();
void bbs_open_farea();
void bbs_open_users();
void bbs_open_users_sup();

// Whole records in the file behind the stream variable; a length that cannot be had counts 0,
// and more than kMaxRecords records is fatal ("Too many records: <name>").  A variable that is
// not open (MCONF.DAT and FAREA.DAT after bbs_load) is opened by its opener first, as the
// file's first record transfer would open it, and stays open.
std::int16_t bbs_count_mconf();
std::int16_t bbs_count_farea();
std::int16_t bbs_count_users();

// Detects file sharing, reads SYSDAT1.DAT, opens (creating when missing) and counts the data
// files, allocates the tables, loads USERS.IDX (and ALIAS.IDX when SYSDAT1.DAT says so), opens
// USERS.SUP and registers bbs_cleanup to run at exit.  Needs bbs_main_dir; every failure goes
// to bbs_fatal.
void bbs_load();

// Closes every stream still open, releases the heap tables and sets the counts and
// bbs_supp_record_size back to 0: the state before bbs_load.  Runs at program exit.
void bbs_cleanup();

// ---------------------------------------------------------------------------------------
// Records of the multi-record files, and the conference files
// ---------------------------------------------------------------------------------------
//
// A message conference has three files in MWORK, named by its number written with at least
// four digits: conference 7 has M0007.PTR, M0007.IDX and M0007.TXT, conference 12345 has
// M12345.PTR.  Record numbers count from 1; record n of a file of s-byte records starts at
// byte (n - 1) x s, formed in 32 bits.

inline constexpr std::size_t kMessagePointerRecordSize = 239;  // Mnnnn.PTR (not 240)
inline constexpr std::size_t kMessageIndexRecordSize = 16;     // Mnnnn.IDX

inline constexpr std::size_t kUserCounterOffset = 181;      // UserRecord: u32 (odd!)
inline constexpr std::size_t kConferenceCounterOffset = 8;  // ConferenceStatsEntry: i16
inline constexpr std::size_t kMessageKeyOffset = 8;         // MessageIndexRecord: i32

inline constexpr std::int16_t kMaxConferenceCounter = 32767;
inline constexpr std::uint32_t kMaxUserCounter = 4294967295u;

struct ConferenceRecord {  // one conference in MCONF.DAT; no field is interpreted
  std::uint8_t raw[kConferenceRecordSize];
};
struct FileAreaRecord {  // one file area in FAREA.DAT; no field is interpreted
  std::uint8_t raw[kFileAreaRecordSize];
};
struct UserRecord {                   // one user in USERS.DAT
  std::uint8_t raw[kUserRecordSize];  // 181: u32 user_counter
};
struct MessagePointerRecord {  // one record of a conference PTR file; no field is interpreted
  std::uint8_t raw[kMessagePointerRecordSize];
};
struct MessageIndexRecord {                   // one message of a conference IDX file
  std::uint8_t raw[kMessageIndexRecordSize];  // 8: i32 message_key, ascending (signed)
};
static_assert(sizeof(ConferenceRecord) == kConferenceRecordSize);
static_assert(sizeof(FileAreaRecord) == kFileAreaRecordSize);
static_assert(sizeof(UserRecord) == kUserRecordSize);
static_assert(sizeof(MessagePointerRecord) == kMessagePointerRecordSize);
static_assert(sizeof(MessageIndexRecord) == kMessageIndexRecordSize);

inline std::uint32_t bbs_user_counter(const UserRecord& record) {
  return bbs_get_u32(record.raw + kUserCounterOffset);
}
inline void bbs_set_user_counter(UserRecord& record, std::uint32_t value) {
  bbs_put_u32(record.raw + kUserCounterOffset, value);
}
inline std::int16_t bbs_conference_counter(const ConferenceStatsEntry& entry) {
  return bbs_get_i16(entry.raw + kConferenceCounterOffset);
}
inline void bbs_set_conference_counter(ConferenceStatsEntry& entry, std::int16_t value) {
  bbs_put_u16(entry.raw + kConferenceCounterOffset, static_cast<std::uint16_t>(value));
}
inline std::int32_t bbs_message_key(const MessageIndexRecord& record) {
  return static_cast<std::int32_t>(bbs_get_u32(record.raw + kMessageKeyOffset));
}
inline void bbs_set_message_key(MessageIndexRecord& record, std::int32_t key) {
  bbs_put_u32(record.raw + kMessageKeyOffset, static_cast<std::uint32_t>(key));
}

// ---------------------------------------------------------------------------------------
// The catalogue of the multi-record files
// ---------------------------------------------------------------------------------------

// Every multi-record file in MWORK, as the loader, the record access, the clean-up and the
// fatal causes know it.
enum class BbsDataFile : std::uint8_t {
  mconf,      // MCONF.DAT
  farea,      // FAREA.DAT
  users,      // USERS.DAT
  users_sup,  // USERS.SUP
  users_idx,  // USERS.IDX
  alias_idx,  // ALIAS.IDX
  msg_ptr,    // the current conference's Mnnnn.PTR
  msg_idx,    // the current conference's Mnnnn.IDX
  msg_txt,    // the Mnnnn.TXT opened last
};
inline constexpr std::size_t kDataFileCount = 9;

struct BbsDataFileEntry {
  BbsDataFile file;
  const char* name;         // as the fatal messages name it: "USERS.DAT", "Conference PTR file"
  std::size_t record_size;  // of a record or an index entry; 0: USERS.SUP's is
                            // bbs_supp_record_size, and a TXT file has no records
  std::uint8_t* buffer;     // the record buffer; nullptr: USERS.SUP (the stats tables), the
                            // indexes (loaded into heap tables) and TXT files
  DosStream** stream;       // the stream variable; nullptr for the indexes, which the loader
                            // opens and closes itself
  void (*open)();           // opens (or reopens) it into *stream; conference files the current
                            // conference's; nullptr for the indexes
  bool kept_open;           // bbs_load leaves it open to the end of the run
};

// In the order of BbsDataFile.
extern const BbsDataFileEntry bbs_data_files[kDataFileCount];
inline const BbsDataFileEntry& bbs_data_file(BbsDataFile file) {
  return bbs_data_files[static_cast<std::size_t>(file)];
}

// ---------------------------------------------------------------------------------------
// Record access
// ---------------------------------------------------------------------------------------

// One buffer per file: callers read fields out of it after a read and set them before a write.
// A USERS.SUP record lives in bbs_conf_stats and bbs_area_stats.
extern ConferenceRecord bbs_conference;
extern FileAreaRecord bbs_file_area;
extern UserRecord bbs_user;
extern MessagePointerRecord bbs_msg_ptr;
extern MessageIndexRecord bbs_msg_idx;

// The conference files opened last, one of each kind; nullptr before the first opening.
extern DosStream* bbs_msg_ptr_file;
extern DosStream* bbs_msg_idx_file;
extern DosStream* bbs_msg_txt_file;  // the caller's: the library moves nothing in it
// The conferences of the current PTR and IDX files (0: none yet); a retry reopens these.
extern std::int16_t bbs_msg_ptr_conference;
extern std::int16_t bbs_msg_idx_conference;

// Record transfers.  A read fills the file's buffer with record n (1 .. the records in the
// file); a write stores the buffer as record n (1 .. records + 1, the last appending).  Each
// transfer locks exactly the bytes it moves; a lock that another node holds is waited for as
// long as it is held, closing and reopening the file after each lock budget.  A record the
// file can never give or take (beyond its end, a disk that refuses the write) ends the run
// after three passes with "Disk read error: <file>" or "Disk write error: <file>", conference
// files named "Conference PTR file" and "Conference IDX file".  MCONF.DAT and FAREA.DAT are
// opened by their first transfer.  The result is 1.
std::int16_t bbs_read_mconf(std::int16_t n);
std::int16_t bbs_write_mconf(std::int16_t n);
std::int16_t bbs_read_farea(std::int16_t n);
std::int16_t bbs_write_farea(std::int16_t n);
std::int16_t bbs_read_user(std::int16_t n);
std::int16_t bbs_write_user(std::int16_t n);
std::int16_t bbs_read_msg_ptr(std::int16_t n);
std::int16_t bbs_write_msg_ptr(std::int16_t n);
std::int16_t bbs_read_msg_idx(std::int16_t n);
std::int16_t bbs_write_msg_idx(std::int16_t n);

// USERS.SUP record n, bbs_supp_record_size bytes at (n - 1) x bbs_supp_record_size: the
// conference part moved with bbs_conf_stats and then the area part with bbs_area_stats, each
// under a lock of its own; a part with no entries is skipped.  Returns bbs_file_area_count.
std::int16_t bbs_read_user_sup(std::int16_t n);
std::int16_t bbs_write_user_sup(std::int16_t n);

// Open a conference's file in MWORK by the open-or-create rule, closing the file of the same
// kind that was open; fatal "Unable to open: Conference PTR file" (IDX, TXT) when it can be
// neither opened nor created.  The PTR and IDX openers make that conference the current one
// of their kind; the TXT opener records nothing.
void bbs_open_msg_ptr(std::int16_t conference);
void bbs_open_msg_idx(std::int16_t conference);
void bbs_open_msg_txt(std::int16_t conference);

// Whole records in the current PTR (IDX) file, counted afresh at each call; a length that
// cannot be had counts 0, and a longer file counts as its first 32,767 records.
std::int16_t bbs_count_msg_ptr();
std::int16_t bbs_count_msg_idx();

// A PTR or IDX transfer, count or search before any conference of its kind was opened ends
// the run with "No conference open: Conference PTR file" (IDX).

// ---------------------------------------------------------------------------------------
// User lookups and counters
// ---------------------------------------------------------------------------------------

// The user_record of an entry whose user_key (compared unsigned) equals `key`, in a table of
// bbs_user_count entries in ascending order; -1 when there is none.  Touches no file.
std::int16_t bbs_search_user_index(const UserIndexEntry* table, std::uint32_t key);

// The record number from bbs_user_index, else from bbs_alias_index while alias_index_in_use
// of bbs_sysdat1 is nonzero; -1 when neither has the key.
std::int16_t bbs_find_user(std::uint32_t key);

// Adds one to the first user's user_counter (USERS.DAT) and one to the second user's
// conference_counter of `conference` (USERS.SUP).  Each update holds a lock of the user's
// whole record from its read to its write back, so no update by another node is lost.
// Counters stop at their largest value.  -1, with nothing read or written, for a conference
// outside 1 .. bbs_conference_count; -1 when the second key is not found (the first user's
// counter is still raised); otherwise bbs_file_area_count.
std::int16_t bbs_bump_counters(std::uint32_t first_key, std::uint32_t second_key,
                               std::int16_t conference);

// Adds `delta` to the user's conference_counter of `conference`: a negative sum stores 0, one
// above 32,767 stores 32,767.  Locked like bbs_bump_counters.  -1 for an unknown key or a
// conference outside 1 .. bbs_conference_count (nothing read or written); otherwise
// bbs_file_area_count.
std::int16_t bbs_adjust_conference_counter(std::uint32_t key, std::int16_t conference,
                                           std::int16_t delta);

// ---------------------------------------------------------------------------------------
// Message index search
// ---------------------------------------------------------------------------------------

// Binary searches of the current IDX file on disk (ascending message_key, compared signed),
// one locked 16-byte read per probe; nothing is cached.  A file longer than 32,767 records is
// searched in its first 32,767.  bbs_msg_idx holds the last record read, which is the record
// returned when the result is not -1.
//
// The number of a record whose key equals `key`, or -1.
std::int16_t bbs_find_msg_idx(std::int32_t key);
// The matching record when the search meets one, else the first record whose key is above
// `key`; -1 when there is none.
std::int16_t bbs_find_msg_idx_at_least(std::int32_t key);
