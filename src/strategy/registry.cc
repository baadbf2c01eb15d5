/*
 * Maps names to shared, const strategy objects: MakeRegistry fills the map, and Find lends out a
 * raw pointer to an object the map co-owns.
 */
#include "strategy/registry.h"

#include "strategy/demo.h"
#include "strategy/dynamicchargemode/dynamicchargemode.h"
#include "strategy/equaldistribution/equaldistribution.h"

namespace loadwarden::strategy {

const Strategy* Registry::Find(std::string_view name) const {
  auto it = strategies_.find(name);
  // The caller gets no ownership: the pointer is guaranteed only while the registry lives and the
  // name is not registered again.
  return it != strategies_.end() ? it->second.get() : nullptr;
}

void Registry::Register(std::string name, std::shared_ptr<const Strategy> strategy) {
  strategies_[std::move(name)] = std::move(strategy);
}

Registry MakeRegistry() {
  Registry registry;
  registry.Register("DEMO", std::make_shared<DemoStrategy>());
  registry.Register("EQUAL_DISTRIBUTION", std::make_shared<equaldistribution::Strategy>());
  registry.Register("DYNAMIC_CHARGE_MODE", std::make_shared<dynamicchargemode::Strategy>());
  return registry;
}

}  // namespace loadwarden::strategy
