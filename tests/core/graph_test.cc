/*
 * Builds device graphs from configurations that name their parents and checks the resulting links,
 * including absent roots, absent parents and cycles; then checks how Backoff spaces out retries.
 * The graph tests go from tree() through MakeDeviceGraph to raw Device pointers, which belong to
 * the graph, so it must stay alive while they are used. The retry test moves time by hand and
 * therefore never sleeps.
 */
#include <gtest/gtest.h>

#include "core/backoff.h"
#include "core/clock.h"
#include "core/graph.h"

namespace loadwarden {
namespace {

using namespace std::chrono_literals;

// A null parent leaves ParentDeviceId as constructed, which makes a node without a parent.
DeviceConfigurationMap tree(std::initializer_list<std::pair<const char*, const char*>> parents) {
  DeviceConfigurationMap m;
  for (const auto& [id, parent] : parents) {
    DeviceConfiguration c;
    if (parent != nullptr) c.ParentDeviceId = parent;
    m.emplace(id, c);
  }
  return m;
}

std::vector<std::string> ids(const std::vector<Device*>& nodes) {
  std::vector<std::string> out;
  for (const Device* d : nodes) out.push_back(d->ID);
  return out;
}

TEST(DeviceGraph, ChildrenInIdOrderWhateverTheConfigurationOrder) {
  auto g = MakeDeviceGraph(tree({{"c", "a"}, {"b", "a"}, {"a", nullptr}, {"d", "b"}}), "a");
  ASSERT_NE(g->Root(), nullptr);
  EXPECT_EQ(g->Root()->ID, "a");
  EXPECT_EQ(ids(g->Root()->Children), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(g->GetDevice("b")->Parent, g->Root());
  EXPECT_EQ(g->GetDevice("d")->Parent, g->GetDevice("b"));
  EXPECT_EQ(g->GetDevice("zz"), nullptr);
  EXPECT_TRUE(g->BrokenCycles().empty());
}

// An unknown root gives a null Root() but keeps the devices, and a node whose parent does not
// exist stays in the graph without one.
TEST(DeviceGraph, MissingRootAndMissingParents) {
  auto g = MakeDeviceGraph(tree({{"a", nullptr}, {"b", "ghost"}}), "nope");
  EXPECT_EQ(g->Root(), nullptr);
  EXPECT_EQ(g->Devices().size(), 2u);
  EXPECT_EQ(g->GetDevice("b")->Parent, nullptr);
  auto empty = MakeDeviceGraph({}, "a");
  EXPECT_TRUE(empty->Devices().empty());
  EXPECT_EQ(empty->Root(), nullptr);
}

// Walks up from every node; with a cycle left in place this would never end.
void expectAcyclic(const DeviceGraph& g) {
  for (const auto& [id, node] : g.Devices()) {
    size_t steps = 0;
    // A path without repeats visits at most as many nodes as there are devices, so one step more
    // proves a cycle.
    for (const Device* d = node.get(); d != nullptr; d = d->Parent) ASSERT_LE(++steps, g.Devices().size()) << id;
  }
}

TEST(DeviceGraph, CyclesAreBrokenAndReported) {
  // A reported cycle starts at its smallest id and follows the parent links: with a under b, b
  // under c and c under a it reads a, b, c. Nodes that merely hang from a cycle, such as z and d,
  // are not listed.
  const struct {
    DeviceConfigurationMap configs;
    std::vector<std::vector<std::string>> cycles;
  } cases[] = {
      {tree({{"a", "a"}}), {{"a"}}},
      {tree({{"root", nullptr}, {"x", "y"}, {"y", "x"}, {"z", "y"}}), {{"x", "y"}}},
      {tree({{"c", "a"}, {"a", "b"}, {"b", "c"}, {"d", "c"}}), {{"a", "b", "c"}}},
      {tree({{"p", "q"}, {"q", "p"}, {"s", "t"}, {"t", "s"}}), {{"p", "q"}, {"s", "t"}}},
  };
  for (const auto& c : cases) {
    auto g = MakeDeviceGraph(c.configs, "root");
    EXPECT_EQ(g->BrokenCycles(), c.cycles);
    expectAcyclic(*g);
    // The cut node heads what is left of the cycle, and every link is mirrored.
    for (const auto& cycle : c.cycles) EXPECT_EQ(g->GetDevice(cycle.front())->Parent, nullptr);
    for (const auto& [id, node] : g->Devices()) {
      for (const Device* child : node->Children) EXPECT_EQ(child->Parent, node.get());
      if (node->Parent) {
        const auto& sib = node->Parent->Children;
        EXPECT_NE(std::find(sib.begin(), sib.end(), node.get()), sib.end());
      }
    }
  }
}

TEST(DeviceGraph, PollIsReplacedAsAWhole) {
  auto g = MakeDeviceGraph(tree({{"a", nullptr}}), "a");
  Device* d = g->GetDevice("a");
  EXPECT_EQ(d->State(), DeviceState{});
  EXPECT_EQ(d->Driver(), nullptr);
  auto before = d->Poll();
  d->SetPoll(DevicePoll{.State = DeviceState{.Error = "x"}, .Metadata = {.Model = "m"}});
  EXPECT_EQ(d->State().Error, "x");
  EXPECT_EQ(d->Metadata().Model, "m");
  EXPECT_EQ(before->State, DeviceState{});  // a reader's copy stays as it was
}

// Each failure adds 15s up to two minutes: 4 give 60s, 8 give exactly 120s, and 9 would give 135s
// but are capped. INT64_MAX checks that the product does not overflow on its way to the cap.
TEST(Backoff, PauseGrowsPerFailureUpToTheMaximum) {
  Backoff b(2min, 15);
  const std::pair<int64_t, Duration> cases[] = {{0, 0s}, {1, 15s}, {4, 60s}, {8, 120s}, {9, 120s},
                                                {INT64_MAX, 120s}};
  for (const auto& [failures, pause] : cases) {
    b.FailCount = failures;
    EXPECT_EQ(b.Pause(), pause) << failures;
  }
}

TEST(Backoff, RetriesOnlyAfterThePauseHasPassed) {
  ManualClock clock;
  // Backoff is given no clock, so this is what makes it read the manual one. The clock is declared
  // first and so outlives the scope that refers to it.
  ScopedClock scoped(clock);
  Backoff b(2min, 15);
  EXPECT_TRUE(b.ShouldRetry());  // never failed: LastTry is the zero time
  b.AddFailure();
  EXPECT_EQ(b.FailCount, 1);
  // One failure means a pause of 15s, and the comparison is strict: at exactly 15s it is still too
  // early, and 1ms later a retry is allowed.
  clock.advance(15s);
  EXPECT_FALSE(b.ShouldRetry());
  clock.advance(1ms);
  EXPECT_TRUE(b.ShouldRetry());
  b.Reset();
  EXPECT_EQ(b.FailCount, 0);
  EXPECT_FALSE(b.ShouldRetry());  // no time has passed since the reset
  clock.advance(1ns);
  EXPECT_TRUE(b.ShouldRetry());
}

}  // namespace
}  // namespace loadwarden
