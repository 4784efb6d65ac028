// Message index search cost: on an IDX file of 32,767 records, the most records that one
// search reads, over every key present and every key between (and beyond) them, against the
// bound floor(log2 n) + 1 (+ 2 for the at-least search).  Reads are counted through a table
// that wraps the host's DOS services.  Prints the figure last.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "bbsdata/bbsdata.h"

namespace {

long reads = 0;
DosServices counting;

std::int64_t counting_read_at(DosHandle handle, std::uint64_t offset, void* buffer,
                              std::size_t size) {
  ++reads;
  return dos_host_services().read_at(handle, offset, buffer, size);
}

constexpr std::int32_t kRecords = 32767;

std::int32_t key_of(std::int32_t record) {
  return 4 * record - 70000;  // negative and positive keys, with room between them
}

long bound(long n) {
  long b = 0;
  for (; n > 0; n /= 2) ++b;
  return b;
}

}  // namespace

int main() {
  char dir_template[] = "/tmp/tarnwick-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  const std::filesystem::path root = dir_template;
  std::filesystem::create_directories(root / "TRIBBS/MWORK");
  {
    std::vector<std::uint8_t> file(static_cast<std::size_t>(kRecords) * kMessageIndexRecordSize);
    for (std::int32_t r = 1; r <= kRecords; ++r) {
      auto* record = &file[static_cast<std::size_t>(r - 1) * kMessageIndexRecordSize];
      bbs_put_u32(record + kMessageKeyOffset, static_cast<std::uint32_t>(key_of(r)));
    }
    std::ofstream out(root / "TRIBBS/MWORK/M0001.IDX", std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
  }
  setenv("TARNWICK_DRIVE_C", root.c_str(), 1);
  std::snprintf(bbs_main_dir, sizeof bbs_main_dir, "C:\\TRIBBS");

  counting = dos_host_services();
  counting.read_at = counting_read_at;
  dos_install(&counting);
  sh_detect_share();
  bbs_open_msg_idx(1);

  long most_find = 0, most_at_least = 0, searches = 0, wrong = 0;
  const auto started = std::chrono::steady_clock::now();
  for (std::int32_t r = 0; r <= kRecords; ++r) {
    // The key of record r (none for r = 0), and the keys just below and above it.
    for (std::int32_t key : {key_of(r) - 1, key_of(r), key_of(r) + 1, key_of(r) + 2}) {
      const bool present = r >= 1 && key == key_of(r);
      reads = 0;
      const std::int16_t found = bbs_find_msg_idx(key);
      most_find = std::max(most_find, reads);
      reads = 0;
      const std::int16_t at_least = bbs_find_msg_idx_at_least(key);
      most_at_least = std::max(most_at_least, reads);
      searches += 2;
      // The first record whose key is at or above the key.
      std::int32_t first_at_least = key <= key_of(1) ? 1 : (key - key_of(1) + 3) / 4 + 1;
      if (first_at_least > kRecords) first_at_least = -1;
      if (found != (present ? r : -1) || at_least != first_at_least) ++wrong;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  bbs_cleanup();
  dos_install(nullptr);
  std::filesystem::remove_all(root);

  std::printf("IDX file of %d records, %ld searches, %ld wrong results, %.0f searches/s\n",
              kRecords, searches, wrong, static_cast<double>(searches) / seconds);
  std::printf("find: most reads %ld, bound %ld\n", most_find, bound(kRecords));
  std::printf("at least: most reads %ld, bound %ld\n", most_at_least, bound(kRecords) + 2);
  std::printf("most reads / bound: find %ld/%ld, at least %ld/%ld\n", most_find, bound(kRecords),
              most_at_least, bound(kRecords) + 2);
  return wrong == 0 && most_find <= bound(kRecords) && most_at_least <= bound(kRecords) + 2 ? 0 : 1;
}
