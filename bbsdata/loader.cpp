// The environment loader, the openers and counters of the MWORK data files, and the exit-time
// clean-up.
#include <cstdlib>
#include <new>

#include "bbsdata/internal.h"

std::int16_t bbs_conference_count = 0;
std::int16_t bbs_file_area_count = 0;
std::int16_t bbs_user_count = 0;
std::int16_t bbs_supp_record_size = 0;
ConferenceStatsEntry* bbs_conf_stats = nullptr;
AreaStatsEntry* bbs_area_stats = nullptr;
UserIndexEntry* bbs_user_index = nullptr;
UserIndexEntry* bbs_alias_index = nullptr;
DosStream* bbs_mconf_file = nullptr;
DosStream* bbs_farea_file = nullptr;
DosStream* bbs_users_file = nullptr;
DosStream* bbs_users_sup_file = nullptr;

std::string bbs_mwork_path(const char* file_name) {
  return std::string(bbs_main_dir) + "\\MWORK\\" + file_name;
}

DosStream* bbs_open_or_create(const std::string& path, const char* file_name) {
  // "x": create only if absent.  Should another node create the file between our two opens,
  // a plain "w+b" would empty the records it has just written; instead we open theirs.
  for (int pass = 0; pass < 2; ++pass) {
    DosOpenError why = DosOpenError::none;
    if (DosStream* stream = sh_open(path.c_str(), "r+b", kShareDenyNone, &why)) return stream;
    if (why != DosOpenError::not_found) break;
    if (DosStream* stream = sh_open(path.c_str(), "w+bx", kShareDenyNone, &why)) return stream;
    if (why != DosOpenError::exists) break;
  }
  bbs_fail(std::string("Unable to open: ") + file_name);
}

void bbs_close_stream(DosStream*& stream) {
  dos_stream_close(stream);
  stream = nullptr;
}

std::int64_t bbs_whole_records(const DosStream* stream, std::size_t record_size) {
  const std::int64_t length = dos_ops().file_length(dos_stream_handle(stream));
  if (length < 0) return 0;
  return length / static_cast<std::int64_t>(record_size);
}

void bbs_open_mconf() {
  bbs_mconf_file = bbs_open_or_create(bbs_mwork_path("MCONF.DAT"), "MCONF.DAT");
}
void bbs_open_farea() {
  bbs_farea_file = bbs_open_or_create(bbs_mwork_path("FAREA.DAT"), "FAREA.DAT");
}
void bbs_open_users() {
  bbs_users_file = bbs_open_or_create(bbs_mwork_path("USERS.DAT"), "USERS.DAT");
}
void bbs_open_users_sup() {
  bbs_users_sup_file = bbs_open_or_create(bbs_mwork_path("USERS.SUP"), "USERS.SUP");
}

namespace {

std::int16_t count_records(DosStream* stream, std::size_t record_size, const char* file_name) {
  const std::int64_t records = bbs_whole_records(stream, record_size);
  // A count that wrapped would misplace every USERS.SUP record that follows from it.
  if (records > kMaxRecords) bbs_fail(std::string("Too many records: ") + file_name);
  return static_cast<std::int16_t>(records);
}

template <typename Entry>
Entry* allocate_table(std::int32_t entries) {
  auto* table = new (std::nothrow) Entry[static_cast<std::size_t>(entries)];
  if (table == nullptr) bbs_fail("Not enough memory!");
  return table;
}

// Reads the first bbs_user_count entries of an index file in one locked block transfer.
void load_index(const char* file_name, UserIndexEntry* table) {
  DosStream* stream = bbs_open_or_create(bbs_mwork_path(file_name), file_name);
  const std::uint16_t entries = static_cast<std::uint16_t>(bbs_user_count);
  const std::uint16_t read = sh_read_block(table, kUserIndexEntrySize, entries, stream);
  dos_stream_close(stream);
  if (read != entries) bbs_fail(std::string("Disk read error: ") + file_name);
}

}  // namespace

// A file that is not open (MCONF.DAT and FAREA.DAT once the loader has counted them, any file
// after the clean-up) is opened the way its first record transfer opens it, and stays open as
// it would then.
std::int16_t bbs_count_mconf() {
  if (bbs_mconf_file == nullptr) bbs_open_mconf();
  return count_records(bbs_mconf_file, kConferenceRecordSize, "MCONF.DAT");
}
std::int16_t bbs_count_farea() {
  if (bbs_farea_file == nullptr) bbs_open_farea();
  return count_records(bbs_farea_file, kFileAreaRecordSize, "FAREA.DAT");
}
std::int16_t bbs_count_users() {
  if (bbs_users_file == nullptr) bbs_open_users();
  return count_records(bbs_users_file, kUserRecordSize, "USERS.DAT");
}

void bbs_load() {
  sh_detect_share();
  bbs_read_sysdat1();

  bbs_open_mconf();
  bbs_conference_count = bbs_count_mconf();
  bbs_close_stream(bbs_mconf_file);
  bbs_open_farea();
  bbs_file_area_count = bbs_count_farea();
  bbs_close_stream(bbs_farea_file);

  // Formed in 32 bits and checked: a record size that wrapped would address USERS.SUP wrongly.
  const std::int32_t supp_size =
      std::int32_t{bbs_conference_count} * std::int32_t{kConferenceStatsEntrySize} +
      std::int32_t{bbs_file_area_count} * std::int32_t{kAreaStatsEntrySize};
  if (supp_size > kMaxSuppRecordSize) bbs_fail("Not enough memory!");
  bbs_supp_record_size = static_cast<std::int16_t>(supp_size);
  if (bbs_conference_count != 0) {
    bbs_conf_stats = allocate_table<ConferenceStatsEntry>(bbs_conference_count);
  }
  if (bbs_file_area_count != 0)
    bbs_area_stats = allocate_table<AreaStatsEntry>(bbs_file_area_count);

  bbs_open_users();
  bbs_user_count = bbs_count_users();
  if (bbs_user_count != 0) {
    // Each index table is one block of at most 65,535 bytes.
    if (bbs_user_count > kMaxUsers) bbs_fail("Not enough memory!");
    const bool aliases = bbs_alias_index_in_use(bbs_sysdat1) != 0;
    bbs_user_index = allocate_table<UserIndexEntry>(bbs_user_count);
    if (aliases) bbs_alias_index = allocate_table<UserIndexEntry>(bbs_user_count);
    load_index("USERS.IDX", bbs_user_index);
    if (aliases) load_index("ALIAS.IDX", bbs_alias_index);
  }

  bbs_open_users_sup();

  static bool cleanup_registered = false;
  if (!cleanup_registered) {
    std::atexit(bbs_cleanup);
    cleanup_registered = true;
  }
}

void bbs_cleanup() {
  // Readers first, through their own close: closing their streams underneath them would leave
  // slots holding readers whose streams are gone.
  sh_reader_close_all();
  dos_stream_close_all();
  bbs_mconf_file = nullptr;
  bbs_farea_file = nullptr;
  bbs_users_file = nullptr;
  bbs_users_sup_file = nullptr;
  bbs_msg_ptr_file = nullptr;
  bbs_msg_idx_file = nullptr;
  bbs_msg_txt_file = nullptr;
  // No conference is current any more: a transfer now is as before the first opening.
  bbs_msg_ptr_conference = 0;
  bbs_msg_idx_conference = 0;
  delete[] bbs_conf_stats;
  bbs_conf_stats = nullptr;
  delete[] bbs_area_stats;
  bbs_area_stats = nullptr;
  delete[] bbs_user_index;
  bbs_user_index = nullptr;
  delete[] bbs_alias_index;
  bbs_alias_index = nullptr;
  // The counts go with the tables they describe: a USERS.SUP transfer after the clean-up must
  // not build its record from tables that are gone.
  bbs_conference_count = 0;
  bbs_file_area_count = 0;
  bbs_user_count = 0;
  bbs_supp_record_size = 0;
}
