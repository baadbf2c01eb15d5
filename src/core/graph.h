// The device tree: it mirrors the site's electrical distribution, so that a
// node's maxima limit what its children may draw together. It carries each
// device's configuration, and its last state, metadata and driver.
#pragma once

#include <map>
#include <stdexcept>
#include <typeinfo>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/records.h"

namespace loadwarden::driver {
class Driver;
}

namespace loadwarden {

// What the last poll left in a node. Replaced as a whole, so a reader never
// sees the state of one poll with the metadata or driver of another.
struct DevicePoll {
  DeviceState State;
  DeviceMetadata Metadata;
  std::shared_ptr<driver::Driver> Driver;
};

class Device {
 public:
  Device(std::string id, DeviceConfiguration config);

  const std::string ID;
  const DeviceConfiguration Config;
  Device* Parent = nullptr;        // none for the root and for nodes outside the tree
  std::vector<Device*> Children;   // ascending by id

  // The last poll's result; empty until the first poll.
  std::shared_ptr<const DevicePoll> Poll() const;
  void SetPoll(DevicePoll poll);

  DeviceState State() const { return Poll()->State; }
  DeviceMetadata Metadata() const { return Poll()->Metadata; }
  std::shared_ptr<driver::Driver> Driver() const { return Poll()->Driver; }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const DevicePoll> poll_;
};

class DeviceGraph {
 public:
  using DeviceMap = std::map<std::string, std::unique_ptr<Device>>;

  // Every node; callers only read the map.
  const DeviceMap& Devices() const { return devices_; }
  Device* GetDevice(const std::string& id) const;
  Device* Root() const { return root_; }

  // Parent links that formed a cycle and were cut when the graph was built,
  // each as the ids around the cycle, starting at the node that lost its parent.
  const std::vector<std::vector<std::string>>& BrokenCycles() const { return brokenCycles_; }

  // A value worked out from the graph alone (its nodes, links and
  // configurations, never their polls), made by make() on first use and kept
  // with the graph. A graph serves every cycle until the configuration
  // changes, so what each cycle would otherwise work out anew is done once.
  // One kind of value per graph; safe to call from several threads.
  template <class T, class Make>
  std::shared_ptr<const T> Derived(Make make) const {
    std::call_once(derivedOnce_, [&] {
      derived_ = std::make_shared<const T>(make());
      derivedType_ = &typeid(T);
    });
    if (*derivedType_ != typeid(T)) throw std::logic_error("DeviceGraph::Derived used for two kinds of value");
    return std::static_pointer_cast<const T>(derived_);
  }

 private:
  friend std::shared_ptr<DeviceGraph> MakeDeviceGraph(const DeviceConfigurationMap&, const std::string&);
  DeviceMap devices_;
  Device* root_ = nullptr;
  std::vector<std::vector<std::string>> brokenCycles_;
  mutable std::once_flag derivedOnce_;
  mutable std::shared_ptr<const void> derived_;
  mutable const std::type_info* derivedType_ = nullptr;
};

// Builds the tree. A parent id that names no device leaves the node without a
// parent (it is still polled and published). Parent links that form a cycle
// would make every walk up the tree endless: the link of the cycle's smallest
// id is cut and the cycle is recorded in BrokenCycles().
std::shared_ptr<DeviceGraph> MakeDeviceGraph(const DeviceConfigurationMap& configurations,
                                             const std::string& rootDeviceId);

}  // namespace loadwarden
