// The counter race that the suites with nodes of other kinds share: nodes of ours and of the
// other kind make rounds of the locked read-change-write of two counters on one BBS (the tree of
// bbs_tree::write_counter_tree), all at once, and afterwards each counter must hold every
// round and nothing else in either file may have moved.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bbsdata/bbsdata.h"
#include "tests/bbs_tree.h"
#include "tests/child_node.h"
#include "tests/test_support.h"

namespace counter_nodes {

// The two users the nodes update and the conference of the second one's counter.
inline constexpr std::uint32_t kFirstKey = 0x1001;
inline constexpr std::uint32_t kSecondKey = 0x2002;
inline constexpr std::int16_t kConference = 2;

// A node of ours as a child process: loads the BBS at C:\TRIBBS, says so ('L'), and on the word
// ('G') makes its rounds (first key, second key, conference, rounds).
inline int counter_node(Peer& parent, const ChildArgs& args) {
  if (args.size() != 4) return 3;
  std::snprintf(bbs_main_dir, sizeof bbs_main_dir, "C:\\TRIBBS");
  bbs_load();
  parent.send('L');
  if (!parent.expect('G')) return 1;
  const auto first = static_cast<std::uint32_t>(child_number(args[0]));
  const auto second = static_cast<std::uint32_t>(child_number(args[1]));
  const auto conference = static_cast<std::int16_t>(child_number(args[2]));
  for (long long round = 0; round < child_number(args[3]); ++round) {
    // With the one file area of the tree, a bump that went through answers 1.
    if (bbs_bump_counters(first, second, conference) != 1) return 2;
  }
  return 0;
}
inline const ChildRole kCounterNode{"Counters.node", counter_node};

// `count` nodes of ours, each started and its BBS loaded, waiting for the word.
inline void start_counter_nodes(int count, int rounds, std::vector<std::unique_ptr<Child>>* nodes) {
  for (int i = 0; i < count; ++i) {
    nodes->push_back(std::make_unique<Child>(
        kCounterNode, ChildArgs{child_arg(kFirstKey), child_arg(kSecondKey), child_arg(kConference),
                                child_arg(rounds)}));
    ASSERT_TRUE(nodes->back()->started());
    ASSERT_EQ(nodes->back()->peer().receive(), 'L');
  }
}

// The counters as the race left them.
struct Totals {
  std::uint32_t user_counter = 0;
  std::int16_t conference_counter = 0;
};

// The BBS under `main` after the race: both counters at `total`, every other byte of USERS.DAT
// and USERS.SUP as `tree` wrote it.
inline Totals check_counters(const std::string& main, bbs_tree::CounterTree tree,
                             std::uint16_t total) {
  const std::vector<std::uint8_t> users_after = read_file(main + "/MWORK/USERS.DAT");
  const std::vector<std::uint8_t> sup_after = read_file(main + "/MWORK/USERS.SUP");
  EXPECT_EQ(users_after.size(), tree.users.size());
  EXPECT_EQ(sup_after.size(), tree.sup.size());
  if (users_after.size() != tree.users.size() || sup_after.size() != tree.sup.size()) return {};
  Totals totals;
  totals.user_counter = bbs_get_u32(&users_after[kUserCounterOffset]);
  totals.conference_counter = bbs_get_i16(&sup_after[tree.second_counter]);
  EXPECT_EQ(totals.user_counter, std::uint32_t{total});
  EXPECT_EQ(totals.conference_counter, static_cast<std::int16_t>(total));
  // Nothing else in either file moved.
  bbs_put_u32(&tree.users[kUserCounterOffset], total);
  bbs_put_u16(&tree.sup[tree.second_counter], total);
  EXPECT_EQ(users_after, tree.users);
  EXPECT_EQ(sup_after, tree.sup);
  return totals;
}

}  // namespace counter_nodes
