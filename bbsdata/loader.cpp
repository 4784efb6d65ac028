// The environment loader, the counters of the MWORK data files, and the exit-time clean-up.
// The files themselves (names, sizes, streams, openers) are the catalogue's.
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

namespace {

// Opens the file when it is not open, as its first record transfer would, and counts it.
std::int16_t count_records(BbsDataFile file) {
  const BbsDataFileEntry& entry = bbs_data_file(file);
  if (*entry.stream == nullptr) entry.open();
  const std::int64_t records = bbs_whole_records(*entry.stream, entry.record_size);
  // A count that wrapped would misplace every USERS.SUP record that follows from it.
  if (records > kMaxRecords) {
    bbs_fail({.kind = BbsFailure::too_many_records,
              .file_name = entry.name,
              .data_file = &entry,
              .count = records,
              .limit = kMaxRecords,
              .record_size = static_cast<std::int64_t>(entry.record_size)});
  }
  return static_cast<std::int16_t>(records);
}

// A table of the entries of `file` (USERS.SUP's parts, an index).
template <typename Entry>
Entry* allocate_table(std::int32_t entries, BbsDataFile file) {
  auto* table = new (std::nothrow) Entry[static_cast<std::size_t>(entries)];
  if (table == nullptr) {
    const BbsDataFileEntry& entry = bbs_data_file(file);
    bbs_fail({.kind = BbsFailure::no_memory,
              .file_name = entry.name,
              .data_file = &entry,
              .count = entries,
              .record_size = sizeof(Entry),
              .bytes_needed = std::int64_t{entries} * std::int64_t{sizeof(Entry)}});
  }
  return table;
}

// Reads the first bbs_user_count entries of an index file in one locked block transfer.
void load_index(BbsDataFile file, UserIndexEntry* table) {
  const BbsDataFileEntry& entry = bbs_data_file(file);
  DosStream* stream = bbs_open_or_create(bbs_data_file_path(file), file);
  const std::uint16_t entries = static_cast<std::uint16_t>(bbs_user_count);
  const BbsNoteWatch reading;
  const std::uint16_t read =
      sh_read_block(table, static_cast<std::uint16_t>(entry.record_size), entries, stream);
  dos_stream_close(stream);
  if (read != entries) {
    const auto entry_size = static_cast<std::int64_t>(entry.record_size);
    bbs_fail({.kind = BbsFailure::index_short,
              .file_name = entry.name,
              .data_file = &entry,
              .count = entries,
              .record_size = entry_size,
              .bytes_had = read * entry_size,
              .bytes_needed = entries * entry_size,
              .note = reading.made()});
  }
}

// Opens a file of the catalogue, counts it, and leaves it open as the catalogue says.
std::int16_t load_count(BbsDataFile file) {
  const BbsDataFileEntry& entry = bbs_data_file(file);
  entry.open();
  const std::int16_t count = count_records(file);
  if (!entry.kept_open) bbs_close_stream(*entry.stream);
  return count;
}

}  // namespace

std::int16_t bbs_count_mconf() {
  return count_records(BbsDataFile::mconf);
}
std::int16_t bbs_count_farea() {
  return count_records(BbsDataFile::farea);
}
std::int16_t bbs_count_users() {
  return count_records(BbsDataFile::users);
}

void bbs_load() {
  sh_detect_share();
  bbs_read_sysdat1();

  bbs_conference_count = load_count(BbsDataFile::mconf);
  bbs_file_area_count = load_count(BbsDataFile::farea);

  // Formed in 32 bits and checked: a record size that wrapped would address USERS.SUP wrongly.
  const std::int32_t supp_size =
      std::int32_t{bbs_conference_count} * std::int32_t{kConferenceStatsEntrySize} +
      std::int32_t{bbs_file_area_count} * std::int32_t{kAreaStatsEntrySize};
  if (supp_size > kMaxSuppRecordSize) {
    const BbsDataFileEntry& sup = bbs_data_file(BbsDataFile::users_sup);
    bbs_fail({.kind = BbsFailure::record_too_large,
              .file_name = sup.name,
              .data_file = &sup,
              .limit = kMaxSuppRecordSize,
              .record_size = supp_size,
              .conferences = bbs_conference_count,
              .file_areas = bbs_file_area_count});
  }
  bbs_supp_record_size = static_cast<std::int16_t>(supp_size);
  if (bbs_conference_count != 0) {
    bbs_conf_stats =
        allocate_table<ConferenceStatsEntry>(bbs_conference_count, BbsDataFile::users_sup);
  }
  if (bbs_file_area_count != 0)
    bbs_area_stats = allocate_table<AreaStatsEntry>(bbs_file_area_count, BbsDataFile::users_sup);

  bbs_user_count = load_count(BbsDataFile::users);
  if (bbs_user_count != 0) {
    // Each index table is one block of at most 65,535 bytes.
    if (bbs_user_count > kMaxUsers) {
      const BbsDataFileEntry& users = bbs_data_file(BbsDataFile::users);
      bbs_fail({.kind = BbsFailure::too_many_users,
                .file_name = users.name,
                .data_file = &users,
                .count = bbs_user_count,
                .limit = kMaxUsers,
                .record_size = kUserIndexEntrySize,
                .bytes_needed = std::int64_t{bbs_user_count} * std::int64_t{kUserIndexEntrySize}});
    }
    const bool aliases = bbs_alias_index_in_use(bbs_sysdat1) != 0;
    bbs_user_index = allocate_table<UserIndexEntry>(bbs_user_count, BbsDataFile::users_idx);
    if (aliases)
      bbs_alias_index = allocate_table<UserIndexEntry>(bbs_user_count, BbsDataFile::alias_idx);
    load_index(BbsDataFile::users_idx, bbs_user_index);
    if (aliases) load_index(BbsDataFile::alias_idx, bbs_alias_index);
  }

  bbs_data_file(BbsDataFile::users_sup).open();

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
  bbs_forget_data_streams();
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
