/*
 * Keeps the targets in one vector sorted by id without duplicates, so lookups are binary searches
 * and insert_or_assign() preserves the order they rely on.
 */
#include "core/targetstates.h"

#include <algorithm>
#include <stdexcept>

namespace loadwarden {

namespace {

// The first entry whose id is not below id.
template <class Entries>
auto lowerBound(Entries& entries, std::string_view id) {
  return std::ranges::lower_bound(entries, id, std::less<>(),
                                  [](const TargetStates::value_type& e) -> std::string_view { return e.first; });
}

}  // namespace

TargetStates::TargetStates(std::initializer_list<value_type> entries) {
  entries_.reserve(entries.size());
  for (const auto& [id, target] : entries) {
    // insert_or_assign() alone would let the last duplicate win.
    if (!contains(id)) insert_or_assign(id, target);
  }
}

TargetStates::const_iterator TargetStates::find(std::string_view id) const {
  const auto it = lowerBound(entries_, id);
  // With entries a and c, a search for b stops at c, so the id must be compared too.
  return it != entries_.end() && it->first == id ? it : entries_.end();
}

const TargetDeviceState& TargetStates::at(std::string_view id) const {
  const auto it = find(id);
  if (it == end()) throw std::out_of_range("no target for device '" + std::string(id) + "'");
  return it->second;
}

void TargetStates::insert_or_assign(std::string id, const TargetDeviceState& target) {
  if (entries_.empty() || entries_.back().first < id) {
    entries_.emplace_back(std::move(id), target);
    return;
  }
  // Here id is not above the last entry, so the search cannot return end() and the iterator can be
  // dereferenced.
  const auto it = lowerBound(entries_, id);
  if (it->first == id) {
    it->second = target;
  } else {
    entries_.emplace(it, std::move(id), target);
  }
}

}  // namespace loadwarden
