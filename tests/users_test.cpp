// User lookups in the loaded indexes, and the counter updates: what they change, the one lock
// each holds from its read to its write, where they stop, and that real processes updating
// the same users at once lose no update.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bbsdata/bbsdata.h"
#include "tests/child_node.h"
#include "tests/record_fixture.h"

namespace {

using namespace record_test;
using bbs_tree::MainShape;

// Six users.  USERS.IDX keys in unsigned order, so the two with the top bit set come last;
// ALIAS.IDX shares 5 and 0xFFFFFFFF with it and has keys of its own.
const std::vector<std::pair<std::uint32_t, std::int16_t>> kUserKeys = {
    {1, 1}, {5, 2}, {0x7FFFFFFF, 3}, {0x80000000, 4}, {0xFFFFFFFE, 5}, {0xFFFFFFFF, 6},
};
const std::vector<std::pair<std::uint32_t, std::int16_t>> kAliasKeys = {
    {0, 6}, {3, 5}, {5, 4}, {100, 3}, {0x90000000, 2}, {0xFFFFFFFF, 1},
};

constexpr std::size_t kConferences = 3;
constexpr std::size_t kAreas = 2;
constexpr std::size_t kSupRecord = kConferences * 10 + kAreas * 2;  // 34

std::size_t user_counter_at(std::int16_t user) {
  return static_cast<std::size_t>(user - 1) * 256 + kUserCounterOffset;
}
std::size_t conference_counter_at(std::int16_t user, std::int16_t conference) {
  return static_cast<std::size_t>(user - 1) * kSupRecord +
         static_cast<std::size_t>(conference - 1) * 10 + kConferenceCounterOffset;
}

class Users : public RecordTest {
 protected:
  // The six users' tree; `alias_flag` is SYSDAT1.DAT's switch as the loader sees it.
  void build(std::uint16_t alias_flag = 1) {
    bbs_tree::write_main_dir(root / "TRIBBS", MainShape{kConferences, kAreas, 6, alias_flag});
    write_file(mwork("USERS.IDX"), index_bytes(kUserKeys));
    write_file(mwork("ALIAS.IDX"), index_bytes(kAliasKeys));
    users = read_file(mwork("USERS.DAT"));
    sup = read_file(mwork("USERS.SUP"));
  }
  void set_user_counter(std::int16_t user, std::uint32_t value) {
    bbs_put_u32(&users[user_counter_at(user)], value);
    write_file(mwork("USERS.DAT"), users);
  }
  void set_conference_counter(std::int16_t user, std::int16_t conference, std::int16_t value) {
    bbs_put_u16(&sup[conference_counter_at(user, conference)], static_cast<std::uint16_t>(value));
    write_file(mwork("USERS.SUP"), sup);
  }
  std::uint32_t user_counter_on_disk(std::int16_t user) {
    return bbs_get_u32(&read_file(mwork("USERS.DAT"))[user_counter_at(user)]);
  }
  std::int16_t conference_counter_on_disk(std::int16_t user, std::int16_t conference) {
    return bbs_get_i16(&read_file(mwork("USERS.SUP"))[conference_counter_at(user, conference)]);
  }

  std::vector<std::uint8_t> users;  // the files as written by the test, before any update
  std::vector<std::uint8_t> sup;
};

void set_alias_switch(std::uint16_t value) {
  bbs_put_u16(bbs_sysdat1.raw + kAliasIndexInUseOffset, value);
}

// ---------------------------------------------------------------------------------------
// Lookups
// ---------------------------------------------------------------------------------------

TEST_F(Users, LookupsByKeyInUnsignedOrderAndTheAliasSwitch) {
  build();
  bbs_load();
  ASSERT_NE(bbs_alias_index, nullptr);
  const struct {
    std::uint32_t key;
    std::int16_t in_users, in_aliases;  // bbs_search_user_index on each table
    std::int16_t found;                 // bbs_find_user with the switch on
  } cases[] = {
      {1, 1, -1, 1},             // the first entry
      {0x7FFFFFFF, 3, -1, 3},    // a middle one
      {0x80000000, 4, -1, 4},    // top bit set: after every key without it
      {0xFFFFFFFF, 6, 1, 6},     // the last, in both tables: USERS.IDX wins
      {5, 2, 4, 2},              // in both
      {0, -1, 6, 6},             // below every user key, first alias
      {3, -1, 5, 5},             // between two user keys, an alias
      {100, -1, 3, 3},           //
      {0x90000000, -1, 2, 2},    // an alias with its top bit set
      {2, -1, -1, -1},           // between neighbours in both
      {0x80000001, -1, -1, -1},  //
      {0xFFFFFFFD, -1, -1, -1},  //
      {0x7FFFFFFE, -1, -1, -1},  //
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "key " << c.key);
    EXPECT_EQ(bbs_search_user_index(bbs_user_index, c.key), c.in_users);
    EXPECT_EQ(bbs_search_user_index(bbs_alias_index, c.key), c.in_aliases);
    set_alias_switch(1);
    EXPECT_EQ(bbs_find_user(c.key), c.found);
    // The switch as it stands at the call, not as it stood at loading.
    set_alias_switch(0);
    EXPECT_EQ(bbs_find_user(c.key), c.in_users);
  }

  // An alias index the loader did not load is never searched, whatever the switch says now.
  bbs_cleanup();
  build(0);
  bbs_load();
  ASSERT_EQ(bbs_alias_index, nullptr);
  set_alias_switch(1);
  EXPECT_EQ(bbs_find_user(0), -1);
  EXPECT_EQ(bbs_find_user(1), 1);
}

TEST_F(Users, EveryTableSizeFindsEveryKeyAndNoOther) {
  // Keys 10, 20, ... with the top bit set on the upper half: each probe order in turn.
  for (std::int16_t n = 1; n <= 40; ++n) {
    SCOPED_TRACE(testing::Message() << n << " entries");
    std::vector<UserIndexEntry> table(static_cast<std::size_t>(n));
    const auto key_of = [n](std::int32_t i) {
      return static_cast<std::uint32_t>(i + 1) * 10 + (i >= n / 2 ? 0x80000000u : 0u);
    };
    for (std::int32_t i = 0; i < n; ++i) {
      bbs_put_u32(table[static_cast<std::size_t>(i)].raw, key_of(i));
      bbs_put_u16(table[static_cast<std::size_t>(i)].raw + 4, static_cast<std::uint16_t>(i + 1));
    }
    bbs_user_count = n;
    for (std::int32_t i = 0; i < n; ++i) {
      EXPECT_EQ(bbs_search_user_index(table.data(), key_of(i)), i + 1);
      EXPECT_EQ(bbs_search_user_index(table.data(), key_of(i) + 1), -1);
      EXPECT_EQ(bbs_search_user_index(table.data(), key_of(i) - 1), -1);
    }
    EXPECT_EQ(bbs_search_user_index(table.data(), 0), -1);
    EXPECT_EQ(bbs_search_user_index(table.data(), 0xFFFFFFFF), -1);
  }
  bbs_user_count = 0;
}

// With no users there are no tables: nothing is found, nothing read, nothing changed.
TEST_F(Users, WithNoUsersNothingIsFoundOrChanged) {
  bbs_tree::write_main_dir(root / "TRIBBS", MainShape{kConferences, kAreas, 0, 1});
  bbs_load();
  ScriptedDos dos;
  EXPECT_EQ(bbs_find_user(0), -1);
  EXPECT_EQ(bbs_find_user(0xFFFFFFFF), -1);
  EXPECT_EQ(bbs_bump_counters(1, 1, 1), -1);
  EXPECT_EQ(bbs_adjust_conference_counter(1, 1, 5), -1);
  EXPECT_EQ(dos.count(DosCall::kRead), 0);
  EXPECT_EQ(dos.count(DosCall::kLock), 0);
  EXPECT_EQ(dos.count(DosCall::kOpen), 0);
}

// ---------------------------------------------------------------------------------------
// Counter updates
// ---------------------------------------------------------------------------------------

// bbs_bump_counters: the first user's user_counter, then the second user's counter of the
// conference, each record locked whole from its read to its write, and only changed there.
TEST_F(Users, BumpRaisesTheCountersItNamesAndCarriesEveryOtherByte) {
  const struct {
    const char* label;
    std::uint32_t first, second;
    std::int16_t conference;
    std::int16_t result;
    std::int16_t first_user;    // 0: not found
    std::uint32_t user_before;  // that user's user_counter before, and after
    std::uint32_t user_after;
    std::int16_t second_user;  // 0: not found
    std::int16_t conference_before, conference_after;
  } cases[] = {
      {"both found", 1, 0x80000000, 2, 2, 1, 0x1234, 0x1235, 4, 41, 42},
      {"carry into the high word", 1, 5, 1, 2, 1, 0x0000FFFF, 0x00010000, 2, 0, 1},
      {"first not found", 2, 5, 3, 2, 0, 0, 0, 2, 7, 8},
      {"second not found", 0x7FFFFFFF, 2, 1, -1, 3, 99, 100, 0, 0, 0},
      {"the same user twice", 0xFFFFFFFF, 0xFFFFFFFF, 3, 2, 6, 5, 6, 6, 9, 10},
      {"through the alias", 3, 100, 2, 2, 5, 0, 1, 3, 0, 1},
      {"both at their largest", 1, 1, 3, 2, 1, 0xFFFFFFFF, 0xFFFFFFFF, 1, 32767, 32767},
      {"one below", 0xFFFFFFFE, 0xFFFFFFFE, 1, 2, 5, 0xFFFFFFFE, 0xFFFFFFFF, 5, 32766, 32767},
      {"negative counter, one more", 5, 5, 2, 2, 2, 0, 1, 2, -5, -4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    build();
    if (c.first_user != 0) set_user_counter(c.first_user, c.user_before);
    if (c.second_user != 0)
      set_conference_counter(c.second_user, c.conference, c.conference_before);
    std::vector<std::uint8_t> users_after = users;
    std::vector<std::uint8_t> sup_after = sup;
    if (c.first_user != 0) bbs_put_u32(&users_after[user_counter_at(c.first_user)], c.user_after);
    if (c.second_user != 0) {
      bbs_put_u16(&sup_after[conference_counter_at(c.second_user, c.conference)],
                  static_cast<std::uint16_t>(c.conference_after));
    }
    bbs_load();
    ScriptedDos dos;
    sh_detect_share();

    EXPECT_EQ(bbs_bump_counters(c.first, c.second, c.conference), c.result);
    EXPECT_EQ(read_file(mwork("USERS.DAT")), users_after);
    EXPECT_EQ(read_file(mwork("USERS.SUP")), sup_after);

    // One lock and one unlock per record updated, in this order, nothing locked in between:
    // the transfers inside the held lock take none of their own.
    std::vector<std::string> sequence;
    for (const DosCall& call : dos.calls) {
      if (call.kind != DosCall::kLock && call.kind != DosCall::kUnlock) continue;
      const bool on_users = call.handle == dos_stream_handle(bbs_users_file);
      sequence.push_back(std::string(call.kind == DosCall::kLock ? "lock " : "unlock ") +
                         (on_users ? "USERS.DAT " : "USERS.SUP ") + std::to_string(call.offset) +
                         "+" + std::to_string(call.length));
    }
    std::vector<std::string> expected;
    if (c.first_user != 0) {
      const std::string region = "USERS.DAT " + std::to_string((c.first_user - 1) * 256) + "+256";
      expected.push_back("lock " + region);
      expected.push_back("unlock " + region);
    }
    if (c.second_user != 0) {
      const std::string region = "USERS.SUP " + std::to_string((c.second_user - 1) * 34) + "+34";
      expected.push_back("lock " + region);
      expected.push_back("unlock " + region);
    }
    EXPECT_EQ(sequence, expected);

    // The buffers hold the records as written.
    if (c.first_user != 0) {
      EXPECT_EQ(std::memcmp(bbs_user.raw,
                            &users_after[user_counter_at(c.first_user) - kUserCounterOffset], 256),
                0);
    }
    if (c.second_user != 0) {
      const std::uint8_t* record =
          &sup_after[conference_counter_at(c.second_user, 1) - kConferenceCounterOffset];
      EXPECT_EQ(std::memcmp(bbs_conf_stats[0].raw, record, 30), 0);
      EXPECT_EQ(std::memcmp(bbs_area_stats[0].raw, record + 30, 4), 0);
    }
    bbs_cleanup();
  }
}

TEST_F(Users, AdjustAddsTheDeltaExactlyAndKeepsTheCounterInItsRange) {
  const struct {
    std::int16_t before, delta, after;
  } cases[] = {
      {10, 3, 13},        {5, -5, 0},        {2, -7, 0},         {0, -1, 0},
      {0, 0, 0},          {32767, 1, 32767}, {32766, 1, 32767},  {32000, 32767, 32767},
      {0, 32767, 32767},  {-3, 1, 0},        {-3, 5, 2},         {-32768, -32768, 0},
      {-32768, 32767, 0}, {100, -32768, 0},  {32767, -32768, 0}, {1, 32767, 32767},
  };
  build();
  bbs_load();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << " with delta " << c.delta);
    set_conference_counter(4, 3, c.before);
    std::vector<std::uint8_t> expected = sup;
    bbs_put_u16(&expected[conference_counter_at(4, 3)], static_cast<std::uint16_t>(c.after));
    ScriptedDos dos;
    sh_detect_share();
    EXPECT_EQ(bbs_adjust_conference_counter(0x80000000, 3, c.delta), 2);
    EXPECT_EQ(read_file(mwork("USERS.SUP")), expected);
    EXPECT_EQ(read_file(mwork("USERS.DAT")), users);
    ASSERT_EQ(dos.count(DosCall::kLock), 1);
    const DosCall lock = dos.of_kind(DosCall::kLock)[0];
    EXPECT_EQ(lock.offset, 3u * 34);
    EXPECT_EQ(lock.length, 34u);
    EXPECT_EQ(dos.count(DosCall::kUnlock), 1);
  }
  // A key nobody has: nothing read, nothing written.
  ScriptedDos dos;
  EXPECT_EQ(bbs_adjust_conference_counter(2, 1, 5), -1);
  EXPECT_EQ(dos.count(DosCall::kRead), 0);
  EXPECT_EQ(dos.count(DosCall::kLock), 0);
}

// A conference outside 1 .. bbs_conference_count: -1 before anything is read or written,
// even the first user's counter, which is before the conference in the argument list.
TEST_F(Users, ConferenceOutsideTheCountTouchesNothing) {
  build();
  bbs_load();
  const std::int16_t outside[] = {0, 4, -1, 32767, -32768};
  for (const std::int16_t conference : outside) {
    SCOPED_TRACE(conference);
    ScriptedDos dos;
    EXPECT_EQ(bbs_bump_counters(1, 5, conference), -1);
    EXPECT_EQ(bbs_adjust_conference_counter(5, conference, 1), -1);
    EXPECT_EQ(dos.count(DosCall::kRead), 0);
    EXPECT_TRUE(dos.calls.empty());
  }
  EXPECT_EQ(read_file(mwork("USERS.DAT")), users);
  EXPECT_EQ(read_file(mwork("USERS.SUP")), sup);
}

// A lock another node holds for a whole budget: the update reopens its own file and goes on,
// and counts once.
TEST_F(Users, RefusedLockInsideAnUpdateReopensItsFileAndCountsOnce) {
  build();
  set_user_counter(1, 1000);
  set_conference_counter(2, 1, 1000);
  bbs_load();
  const struct {
    int refusals;
    bool bump;  // else adjust, which locks only USERS.SUP
    std::vector<std::string> reopened;
  } cases[] = {
      {60, true, {"USERS.DAT"}},
      {120, true, {"USERS.DAT", "USERS.DAT"}},
      {60, false, {"USERS.SUP"}},
      {59, false, {}},
  };
  std::uint32_t user_counter = user_counter_on_disk(1);
  std::int16_t conference_counter = conference_counter_on_disk(2, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.refusals << (c.bump ? " bump" : " adjust"));
    ScriptedDos dos;
    sh_detect_share();
    dos.refuse_locks = c.refusals;
    EXPECT_EQ(c.bump ? bbs_bump_counters(1, 5, 1) : bbs_adjust_conference_counter(5, 1, 1), 2);
    if (c.bump) ++user_counter;
    ++conference_counter;
    EXPECT_EQ(user_counter_on_disk(1), user_counter);
    EXPECT_EQ(conference_counter_on_disk(2, 1), conference_counter);
    EXPECT_EQ(opened_names(dos), c.reopened);
    EXPECT_EQ(dos.count(DosCall::kWait), 0);
    EXPECT_EQ(dos.count(DosCall::kLock) - c.refusals, dos.count(DosCall::kUnlock));
  }
}

// Each request of an update failed in turn: every counter still goes up by exactly one and no
// other byte changes.  A write that tears leaves part of the new record in the file; the
// update writes the record it holds again, under the same lock, rather than count twice.
TEST_F(Users, EachFailedRequestOfAnUpdateStillCountsExactlyOnce) {
  build();
  set_user_counter(4, 1000);
  set_conference_counter(2, 1, 1000);
  // Conference 1's counter sits in the first half of the 34-byte record, where a torn write
  // puts the new value.
  std::vector<std::uint8_t> users_after = users;
  std::vector<std::uint8_t> sup_after = sup;
  bbs_put_u32(&users_after[user_counter_at(4)], bbs_get_u32(&users[user_counter_at(4)]) + 1);
  bbs_put_u16(&sup_after[conference_counter_at(2, 1)],
              static_cast<std::uint16_t>(bbs_get_i16(&sup[conference_counter_at(2, 1)]) + 1));
  ASSERT_LT(conference_counter_at(2, 1) - kSupRecord, kSupRecord / 2);

  bbs_load();
  long requests = 0;
  {
    ScriptedDos dos;
    sh_detect_share();
    bbs_bump_counters(0x80000000, 5, 1);
    requests = dos.requests;
  }
  bbs_cleanup();
  ASSERT_GE(requests, 10);
  for (long fail_at = 2; fail_at <= requests; ++fail_at) {  // 1 is the SHARE check
    SCOPED_TRACE(testing::Message() << "request " << fail_at << " fails");
    write_file(mwork("USERS.DAT"), users);
    write_file(mwork("USERS.SUP"), sup);
    bbs_load();
    {
      ScriptedDos dos;
      sh_detect_share();
      dos.fail_at = fail_at;
      EXPECT_EQ(bbs_bump_counters(0x80000000, 5, 1), 2);
      EXPECT_LE(dos.count(DosCall::kWait), 1);
      // Whatever failed is over: a lock held elsewhere afterwards is again no fault.
      const int waits = dos.count(DosCall::kWait);
      dos.fail_at = 0;
      dos.refuse_locks = 60;
      bbs_read_user(1);
      dos.refuse_locks = 60;
      bbs_read_user_sup(1);
      EXPECT_EQ(dos.count(DosCall::kWait), waits);
    }
    EXPECT_EQ(read_file(mwork("USERS.DAT")), users_after);
    EXPECT_EQ(read_file(mwork("USERS.SUP")), sup_after);
    bbs_cleanup();
  }
}

// A user record that can never be read (an index naming a record past the end of the file):
// the update ends with the file's read error and writes nothing; a disk that refuses every
// write ends it with the write error.
TEST_F(Users, UpdateOfARecordThatCanNeverMoveEndsWithItsMessage) {
  build();
  std::vector<std::pair<std::uint32_t, std::int16_t>> keys = kUserKeys;
  keys[0].second = 7;  // key 1 names a seventh user; there are six
  write_file(mwork("USERS.IDX"), index_bytes(keys));
  bbs_load();
  {
    ScriptedDos faults;
    EXPECT_EQ(fatal_message([] { bbs_bump_counters(1, 5, 1); }), "Disk read error: USERS.DAT");
    EXPECT_EQ(faults.count(DosCall::kWait), 2);
  }
  {
    ScriptedDos faults;
    EXPECT_EQ(fatal_message([] { bbs_adjust_conference_counter(1, 1, 1); }),
              "Disk read error: USERS.SUP");
  }
  {
    ScriptedDos faults;
    faults.fail_writes = 1000;
    EXPECT_EQ(fatal_message([] { bbs_bump_counters(5, 5, 1); }), "Disk write error: USERS.DAT");
    EXPECT_EQ(faults.count(DosCall::kWait), 2);
  }
  {
    ScriptedDos faults;
    faults.fail_writes = 1000;
    EXPECT_EQ(fatal_message([] { bbs_adjust_conference_counter(5, 1, 1); }),
              "Disk write error: USERS.SUP");
  }
  EXPECT_EQ(read_file(mwork("USERS.DAT")), users);
  EXPECT_EQ(read_file(mwork("USERS.SUP")), sup);
}

// ---------------------------------------------------------------------------------------
// Real processes
// ---------------------------------------------------------------------------------------

// N nodes, each its own process with its own handles, make M bbs_bump_counters calls on the
// same two users at the same moment.  With the record locked only per transfer, two nodes
// read the same value and one increment is lost; held from read to write, none is.
constexpr int kConcurrentCalls = 150;

// A node of its own: loads the BBS at C:\TRIBBS (the drives as the test set them), says 'R',
// and on 'G' makes its bbs_bump_counters calls.
const ChildRole kCountingNode{"Users.counting_node", [](Peer& parent, const ChildArgs&) {
                                std::snprintf(bbs_main_dir, sizeof bbs_main_dir, "C:\\TRIBBS");
                                bbs_load();
                                parent.send('R');
                                if (!parent.expect('G')) return 2;
                                for (int call = 0; call < kConcurrentCalls; ++call) {
                                  if (bbs_bump_counters(0x80000000, 5, 2) != 2) return 3;
                                }
                                return 0;
                              }};

TEST_F(Users, ConcurrentNodesLoseNoUpdate) {
  constexpr int kNodes = 6;
  constexpr int kCalls = kConcurrentCalls;
  build();
  set_user_counter(4, 0x0001FF00);
  set_conference_counter(2, 2, 0);
  std::vector<std::unique_ptr<Child>> nodes;
  for (int i = 0; i < kNodes; ++i) {
    nodes.push_back(std::make_unique<Child>(kCountingNode));
    ASSERT_TRUE(nodes.back()->started());
  }
  for (auto& node : nodes) ASSERT_EQ(node->peer().receive(), 'R');
  for (auto& node : nodes) node->peer().send('G');
  for (auto& node : nodes) EXPECT_EQ(node->join(), 0);

  std::vector<std::uint8_t> users_after = users;
  std::vector<std::uint8_t> sup_after = sup;
  bbs_put_u32(&users_after[user_counter_at(4)],
              bbs_get_u32(&users[user_counter_at(4)]) + kNodes * kCalls);
  bbs_put_u16(
      &sup_after[conference_counter_at(2, 2)],
      static_cast<std::uint16_t>(bbs_get_i16(&sup[conference_counter_at(2, 2)]) + kNodes * kCalls));
  EXPECT_EQ(user_counter_on_disk(4), bbs_get_u32(&users_after[user_counter_at(4)]));
  EXPECT_EQ(conference_counter_on_disk(2, 2), bbs_get_i16(&sup_after[conference_counter_at(2, 2)]));
  EXPECT_EQ(read_file(mwork("USERS.DAT")), users_after);
  EXPECT_EQ(read_file(mwork("USERS.SUP")), sup_after);
}

}  // namespace
