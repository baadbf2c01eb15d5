// The targets of one cycle: what each device may draw, by device id.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records.h"

namespace loadwarden {

// Device id -> target, in ascending order of id. A device without an entry
// gets no target this cycle.
//
// One sorted block rather than a tree of nodes: a strategy makes the targets
// of a cycle once, in order of id, and everything after it only reads them.
// For thousands of chargers a node per device costs more to allocate, walk
// and free than distributing the current to them.
class TargetStates {
 public:
  using value_type = std::pair<std::string, TargetDeviceState>;
  using const_iterator = std::vector<value_type>::const_iterator;

  TargetStates() = default;
  // The first target of an id that occurs twice is kept, as a map keeps it.
  TargetStates(std::initializer_list<value_type> entries);

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(size_t n) { entries_.reserve(n); }

  // The entry of a device, or end().
  const_iterator find(std::string_view id) const;
  bool contains(std::string_view id) const { return find(id) != end(); }
  // The target of a device; throws std::out_of_range when it has none.
  const TargetDeviceState& at(std::string_view id) const;

  // Sets the target of a device, replacing one it had. Ids given in
  // ascending order are appended without a search.
  void insert_or_assign(std::string id, const TargetDeviceState& target);

 private:
  std::vector<value_type> entries_;
};

}  // namespace loadwarden
