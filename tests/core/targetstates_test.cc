/*
 * Pins TargetStates as a container of targets keyed by id: iteration is sorted, insert_or_assign()
 * replaces an entry, and a braced list keeps the first one given for an id. Order is checked
 * through ids(), values through at().
 */
#include "core/targetstates.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace loadwarden {
namespace {

std::vector<std::string> ids(const TargetStates& targets) {
  std::vector<std::string> out;
  for (const auto& [id, target] : targets) out.push_back(id);
  return out;
}

TEST(TargetStates, KeepsIdsInOrderWhateverOrderTheyCameIn) {
  TargetStates targets;
  for (const char* id : {"m", "c", "x", "a", "d", "c2", "b"}) targets.insert_or_assign(id, {.CurrentPhase1 = 1});
  EXPECT_EQ(ids(targets), (std::vector<std::string>{"a", "b", "c", "c2", "d", "m", "x"}));
  for (const auto& id : ids(targets)) EXPECT_TRUE(targets.contains(id)) << id;
  // These ids sort before, between and after the stored ones, such as c1 between c and c2, so a
  // lookup that settled for a neighbour would be noticed.
  for (const char* absent : {"", "0", "bb", "c1", "z"}) {
    EXPECT_EQ(targets.find(absent), targets.end()) << absent;
    EXPECT_THROW(targets.at(absent), std::out_of_range) << absent;
  }
}

TEST(TargetStates, ALaterTargetReplacesTheEarlierOne) {
  TargetStates targets;
  targets.insert_or_assign("a", {.CurrentPhase1 = 6});
  targets.insert_or_assign("b", {.CurrentPhase1 = 7});
  targets.insert_or_assign("a", {.CurrentPhase1 = 8, .CurrentTotal = 8});
  // The whole target is replaced, not merged: the earlier CurrentPhase1 of 7 must be gone
  // afterwards.
  targets.insert_or_assign("b", {.CurrentPhase2 = 9});
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets.at("a").CurrentPhase1, 8);
  EXPECT_EQ(targets.at("a").CurrentTotal, 8);
  EXPECT_EQ(targets.at("b").CurrentPhase1, std::nullopt);
  EXPECT_EQ(targets.at("b").CurrentPhase2, 9);
}

TEST(TargetStates, AListKeepsTheFirstTargetOfAnIdAsAMapWould) {
  // b appears with 1 and with 3, and the 1 stays.
  const TargetStates targets{{"b", {.CurrentPhase1 = 1}}, {"a", {.CurrentPhase1 = 2}}, {"b", {.CurrentPhase1 = 3}}};
  EXPECT_EQ(ids(targets), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(targets.at("b").CurrentPhase1, 1);
  EXPECT_TRUE(TargetStates{}.empty());
}

}  // namespace
}  // namespace loadwarden
