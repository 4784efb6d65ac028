// The message index searches on real IDX files: results by signed key order, the records they
// read (counted through the services table) against the bound, and the edges of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "bbsdata/bbsdata.h"
#include "tests/record_fixture.h"

namespace {

using namespace record_test;

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// floor(log2 n) + 1: what a binary search of n records may read; 0 for none.
long search_bound(long n) {
  long bound = 0;
  while (n > 0) {
    ++bound;
    n /= 2;
  }
  return bound;
}

class MessageSearch : public RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    bbs_tree::write_main_dir(root / "TRIBBS", bbs_tree::MainShape{});
    bbs_load();
    bbs_open_msg_idx(12);
    bbs_open_msg_ptr(5);  // another conference of the other kind; the IDX stays current
  }
  void write_index(const std::vector<std::int32_t>& keys,
                   const std::vector<std::uint8_t>& tail = {}) {
    file = msg_idx_bytes(keys);
    file.insert(file.end(), tail.begin(), tail.end());
    write_file(mwork("M0012.IDX"), file);
  }

  struct Outcome {
    std::int16_t result;
    long reads;
  };
  // One search, its reads counted; when it names a record, bbs_msg_idx must hold that record.
  Outcome search(std::int16_t (*find)(std::int32_t), std::int32_t key) {
    ScriptedDos counter;
    const std::int16_t result = find(key);
    if (result > 0) {
      const std::size_t at = static_cast<std::size_t>(result - 1) * kMessageIndexRecordSize;
      EXPECT_EQ(std::memcmp(bbs_msg_idx.raw, &file[at], kMessageIndexRecordSize), 0)
          << "bbs_msg_idx does not hold record " << result;
    }
    return {result, counter.count(DosCall::kRead)};
  }

  std::vector<std::uint8_t> file;
};

TEST_F(MessageSearch, SearchesBySignedKeyOrder) {
  // Twelve bytes of a fourth record whose key would be 40: the partial record is not one.
  std::vector<std::uint8_t> partial = msg_idx_bytes({40});
  partial.resize(12);
  const struct {
    const char* label;
    std::vector<std::int32_t> keys;
    std::vector<std::uint8_t> tail;
    std::int32_t key;
    std::int16_t found, at_least;
  } cases[] = {
      {"10 20 30", {10, 20, 30}, {}, 20, 2, 2},
      {"10 20 30", {10, 20, 30}, {}, 15, -1, 2},
      {"10 20 30", {10, 20, 30}, {}, 30, 3, 3},
      {"10 20 30", {10, 20, 30}, {}, 31, -1, -1},
      {"10 20 30", {10, 20, 30}, {}, -4, -1, 1},
      {"10 20 30", {10, 20, 30}, {}, 10, 1, 1},
      {"10 20 30", {10, 20, 30}, {}, 25, -1, 3},
      {"partial fourth record", {10, 20, 30}, partial, 40, -1, -1},
      {"partial fourth record", {10, 20, 30}, partial, 35, -1, -1},
      {"partial fourth record", {10, 20, 30}, partial, 30, 3, 3},
      {"negative keys first", {-7, 0, 7}, {}, -7, 1, 1},
      {"negative keys first", {-7, 0, 7}, {}, -100, -1, 1},
      {"negative keys first", {-7, 0, 7}, {}, -1, -1, 2},
      {"negative keys first", {-7, 0, 7}, {}, kMin, -1, 1},
      // All 32 bits set is -1, before 0; a top bit set is a key below every other.
      {"the extremes", {kMin, -1, 0, kMax}, {}, -1, 2, 2},
      {"the extremes", {kMin, -1, 0, kMax}, {}, kMin, 1, 1},
      {"the extremes", {kMin, -1, 0, kMax}, {}, kMax, 4, 4},
      {"the extremes", {kMin, -1, 0, kMax}, {}, kMax - 1, -1, 4},
      {"the extremes", {kMin, -1, 0, kMax}, {}, kMin + 1, -1, 2},
      // Equal keys: the one the search meets first, not the lowest-numbered.
      {"three equal", {5, 5, 5}, {}, 5, 2, 2},
      {"three equal", {5, 5, 5}, {}, 4, -1, 1},
      {"three equal", {5, 5, 5}, {}, 6, -1, -1},
      {"one record", {42}, {}, 42, 1, 1},
      {"one record", {42}, {}, 41, -1, 1},
      {"one record", {42}, {}, kMin, -1, 1},
      {"one record", {42}, {}, 43, -1, -1},
      {"empty", {}, {}, 0, -1, -1},
      {"empty, 15 bytes", {}, std::vector<std::uint8_t>(15, 0), 0, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.label << ", key " << c.key);
    write_index(c.keys, c.tail);
    const long n = static_cast<long>(c.keys.size());
    const Outcome found = search(bbs_find_msg_idx, c.key);
    EXPECT_EQ(found.result, c.found);
    EXPECT_LE(found.reads, search_bound(n));
    const Outcome at_least = search(bbs_find_msg_idx_at_least, c.key);
    EXPECT_EQ(at_least.result, c.at_least);
    EXPECT_LE(at_least.reads, search_bound(n) + (n == 0 ? 0 : 2));
    if (n == 0) {
      EXPECT_EQ(found.reads, 0);
      EXPECT_EQ(at_least.reads, 0);
    }
  }
}

// Every file size up to 70 and every key in it and between its keys: each search shape once.
TEST_F(MessageSearch, EveryKeyPresentAndBetweenInEverySmallFile) {
  for (std::int32_t n = 1; n <= 70; ++n) {
    std::vector<std::int32_t> keys;
    for (std::int32_t i = 1; i <= n; ++i) keys.push_back(2 * i);
    write_index(keys);
    long most_found = 0;
    long most_at_least = 0;
    for (std::int32_t key = 0; key <= 2 * n + 1; ++key) {
      SCOPED_TRACE(testing::Message() << n << " records, key " << key);
      const Outcome found = search(bbs_find_msg_idx, key);
      const Outcome at_least = search(bbs_find_msg_idx_at_least, key);
      EXPECT_EQ(found.result, key % 2 == 0 && key != 0 ? key / 2 : -1);
      EXPECT_EQ(at_least.result, key <= 2 * n ? std::max(1, (key + 1) / 2) : -1);
      most_found = std::max(most_found, found.reads);
      most_at_least = std::max(most_at_least, at_least.reads);
    }
    EXPECT_LE(most_found, search_bound(n)) << n << " records";
    EXPECT_LE(most_at_least, search_bound(n) + 2) << n << " records";
  }
}

// At the limit every record is reachable, the last one included; past it, records that no
// number can name are not seen, and nothing wraps into negative record numbers.
TEST_F(MessageSearch, FilesAtAndPastTheLimitOf32767Records) {
  for (std::int32_t n : {32767, 40000}) {
    std::vector<std::int32_t> keys;
    for (std::int32_t i = 1; i <= n; ++i) keys.push_back(3 * i - 60000);
    write_index(keys);
    const auto key_of = [](std::int32_t record) { return 3 * record - 60000; };
    const struct {
      std::int32_t key;
      std::int16_t found, at_least;
    } cases[] = {
        {key_of(1), 1, 1},
        {key_of(1) - 1, -1, 1},
        {key_of(16384), 16384, 16384},
        {key_of(16384) + 1, -1, 16385},
        {key_of(32766) + 2, -1, 32767},
        {key_of(32767), 32767, 32767},
        {key_of(32767) + 1, -1, -1},
        {key_of(32768), -1, -1},
        {key_of(40000), -1, -1},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << n << " records, key " << c.key);
      const Outcome found = search(bbs_find_msg_idx, c.key);
      const Outcome at_least = search(bbs_find_msg_idx_at_least, c.key);
      EXPECT_EQ(found.result, c.found);
      EXPECT_EQ(at_least.result, c.at_least);
      EXPECT_LE(found.reads, 15);
      EXPECT_LE(at_least.reads, 17);
    }
  }
}

// A probe whose lock another node holds for a whole budget reopens the current conference's
// IDX file, not the PTR file opened since, and the search goes on to the same result.
TEST_F(MessageSearch, RefusedProbeReopensTheCurrentIndexFile) {
  write_index({10, 20, 30, 40, 50});
  for (int refusals : {60, 61, 150}) {
    SCOPED_TRACE(refusals);
    ScriptedDos dos;
    sh_detect_share();
    dos.refuse_locks = refusals;
    EXPECT_EQ(bbs_find_msg_idx(40), 4);
    dos.refuse_locks = refusals;
    EXPECT_EQ(bbs_find_msg_idx_at_least(41), 5);
    for (const std::string& name : opened_names(dos)) EXPECT_EQ(name, "M0012.IDX");
    EXPECT_EQ(dos.count(DosCall::kOpen), 2 * (refusals / 60));
    EXPECT_EQ(bbs_msg_idx_conference, 12);
    EXPECT_EQ(bbs_msg_ptr_conference, 5);
  }
}

}  // namespace
