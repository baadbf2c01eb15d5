/*
 * Builds a site's device tree from its configuration map and swaps poll results in and out of its
 * nodes. The build creates all nodes, links them to their parents, cuts cycles and looks up the
 * root, in that order. The graph's map owns the nodes, so Parent and Children pointers are good
 * only while the graph lives.
 */
#include "core/graph.h"

#include <algorithm>
#include <unordered_map>

namespace loadwarden {

// Starting with an empty poll keeps poll_ non-null, which State(), Metadata() and Driver() rely on
// when they dereference it.
Device::Device(std::string id, DeviceConfiguration config)
    : ID(std::move(id)), Config(std::move(config)), poll_(std::make_shared<const DevicePoll>()) {}

std::shared_ptr<const DevicePoll> Device::Poll() const {
  std::lock_guard lock(mu_);
  return poll_;
}

void Device::SetPoll(DevicePoll poll) {
  // Allocated before locking, so readers do not wait for it. A reader holding the previous pointer
  // keeps that poll alive.
  auto next = std::make_shared<const DevicePoll>(std::move(poll));
  std::lock_guard lock(mu_);
  poll_ = std::move(next);
}

Device* DeviceGraph::GetDevice(const std::string& id) const {
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : it->second.get();
}

namespace {

// The node must have a parent that lists it, since the search result is erased unchecked.
void cutParent(Device* node) {
  auto& siblings = node->Parent->Children;
  siblings.erase(std::find(siblings.begin(), siblings.end(), node));
  node->Parent = nullptr;
}

}  // namespace

std::shared_ptr<DeviceGraph> MakeDeviceGraph(const DeviceConfigurationMap& configurations,
                                             const std::string& rootDeviceId) {
  auto graph = std::make_shared<DeviceGraph>();
  for (const auto& [id, config] : configurations) {
    graph->devices_.emplace(id, std::make_unique<Device>(id, config));
  }
  // The map is ordered by id, so every Children list comes out in ascending order.
  for (const auto& [id, node] : graph->devices_) {
    if (!node->Config.ParentDeviceId) continue;
    if (Device* parent = graph->GetDevice(*node->Config.ParentDeviceId)) {
      node->Parent = parent;
      parent->Children.push_back(node.get());
    }
  }

  enum class Mark { Unvisited, OnPath, Done };
  std::unordered_map<const Device*, Mark> marks;
  for (const auto& [id, start] : graph->devices_) {
    std::vector<Device*> path;
    Device* cur = start.get();
    // A first lookup in marks inserts Unvisited, the enum's zero value.
    while (cur != nullptr && marks[cur] == Mark::Unvisited) {
      marks[cur] = Mark::OnPath;
      path.push_back(cur);
      cur = cur->Parent;
    }
    if (cur != nullptr && marks[cur] == Mark::OnPath) {
      // cur is on the path we just walked: path[from..] is a cycle.
      const auto from = std::find(path.begin(), path.end(), cur);
      std::vector<Device*> cycle(from, path.end());
      Device* smallest = *std::min_element(cycle.begin(), cycle.end(),
                                           [](const Device* a, const Device* b) { return a->ID < b->ID; });
      // If a's parent is d, d's is b, b's is c and c's is d, the walk from a gives the cycle d, b,
      // c. It is recorded as b, c, d, and b loses its parent.
      std::rotate(cycle.begin(), std::find(cycle.begin(), cycle.end(), smallest), cycle.end());
      std::vector<std::string> ids;
      for (const Device* d : cycle) ids.push_back(d->ID);
      graph->brokenCycles_.push_back(std::move(ids));
      cutParent(smallest);
    }
    // Later walks stop at Done nodes, so OnPath can only mean the current walk.
    for (Device* d : path) marks[d] = Mark::Done;
  }

  graph->root_ = graph->GetDevice(rootDeviceId);
  return graph;
}

}  // namespace loadwarden
