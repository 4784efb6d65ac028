// User lookups in the in-memory indexes, and the per-user counters in USERS.DAT and USERS.SUP.
#include "bbsdata/internal.h"

std::int16_t bbs_search_user_index(const UserIndexEntry* table, std::uint32_t key) {
  if (table == nullptr) return -1;
  // Positions 1 .. bbs_user_count, formed in 32 bits so that lo + hi cannot wrap.
  std::int32_t lo = 1;
  std::int32_t hi = bbs_user_count;
  while (lo <= hi) {
    const std::int32_t mid = (lo + hi) / 2;
    const UserIndexEntry& entry = table[mid - 1];
    const std::uint32_t probed = bbs_user_key(entry);
    if (probed == key) return bbs_user_record(entry);
    if (probed < key) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return -1;
}

std::int16_t bbs_find_user(std::uint32_t key) {
  const std::int16_t found = bbs_search_user_index(bbs_user_index, key);
  if (found != -1) return found;
  // The switch as SYSDAT1.DAT's buffer holds it now, not as it was at loading.
  if (bbs_alias_index_in_use(bbs_sysdat1) == 0 || bbs_alias_index == nullptr) return -1;
  return bbs_search_user_index(bbs_alias_index, key);
}

namespace {

bool is_conference(std::int16_t conference) {
  return conference >= 1 && conference <= bbs_conference_count;
}

// The sum taken exactly, then kept within what the field can hold: never below 0 (a count of
// something), never past 32,767 (where 16 bits would turn it negative).
std::int16_t bounded_counter(std::int32_t sum) {
  if (sum < 0) return 0;
  if (sum > kMaxConferenceCounter) return kMaxConferenceCounter;
  return static_cast<std::int16_t>(sum);
}

void change_conference_counter(std::int16_t conference, std::int32_t delta, bool floor_at_zero) {
  ConferenceStatsEntry& entry = bbs_conf_stats[conference - 1];
  const std::int32_t sum = std::int32_t{bbs_conference_counter(entry)} + delta;
  // One more on a counter that some other program left negative is still one more.
  const std::int16_t stored =
      floor_at_zero || sum >= 0 ? bounded_counter(sum) : static_cast<std::int16_t>(sum);
  bbs_set_conference_counter(entry, stored);
}

}  // namespace

std::int16_t bbs_bump_counters(std::uint32_t first_key, std::uint32_t second_key,
                               std::int16_t conference) {
  if (!is_conference(conference)) return -1;
  const std::int16_t first = bbs_find_user(first_key);
  if (first != -1) {
    bbs_update_user(first, [] {
      const std::uint32_t counter = bbs_user_counter(bbs_user);
      if (counter != kMaxUserCounter) bbs_set_user_counter(bbs_user, counter + 1);
    });
  }
  const std::int16_t second = bbs_find_user(second_key);
  if (second == -1) return -1;
  bbs_update_user_sup(second, [conference] { change_conference_counter(conference, 1, false); });
  return bbs_file_area_count;
}

std::int16_t bbs_adjust_conference_counter(std::uint32_t key, std::int16_t conference,
                                           std::int16_t delta) {
  if (!is_conference(conference)) return -1;
  const std::int16_t user = bbs_find_user(key);
  if (user == -1) return -1;
  bbs_update_user_sup(user,
                      [conference, delta] { change_conference_counter(conference, delta, true); });
  return bbs_file_area_count;
}
