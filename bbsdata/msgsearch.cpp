// Binary searches of the current conference's message index, on disk, probe by probe.
#include "bbsdata/internal.h"

namespace {

// Record p read into bbs_msg_idx by the same transfer and retry as bbs_read_msg_idx(p).
std::int32_t probe(std::int32_t p) {
  bbs_read_msg_idx(static_cast<std::int16_t>(p));
  return bbs_message_key(bbs_msg_idx);
}

struct SearchEnd {
  bool found;
  std::int32_t last_probe;  // 0 when nothing was probed
};

// Records 1 .. count (at most 32,767, so lo + hi stays well inside 32 bits).
SearchEnd binary_search(std::int32_t key, std::int32_t count) {
  std::int32_t lo = 1;
  std::int32_t hi = count;
  std::int32_t mid = 0;
  while (lo <= hi) {
    mid = (lo + hi) / 2;
    const std::int32_t probed = probe(mid);
    if (key == probed) return {true, mid};
    if (key > probed) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return {false, mid};
}

}  // namespace

std::int16_t bbs_find_msg_idx(std::int32_t key) {
  const SearchEnd end = binary_search(key, bbs_count_msg_idx());
  return end.found ? static_cast<std::int16_t>(end.last_probe) : std::int16_t{-1};
}

std::int16_t bbs_find_msg_idx_at_least(std::int32_t key) {
  const std::int32_t count = bbs_count_msg_idx();
  if (count == 0) return -1;
  // In a file in order the scan reads at most two records: the last probe again, and the one
  // after it when the last probe's key was below the key.
  for (std::int32_t p = binary_search(key, count).last_probe; p <= count; ++p) {
    if (probe(p) >= key) return static_cast<std::int16_t>(p);
  }
  return -1;
}
