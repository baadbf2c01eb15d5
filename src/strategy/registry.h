// The strategies the site configuration can name. The program builds one
// registry at start and hands it to the service; it does not change after.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "strategy/strategy.h"

namespace loadwarden::strategy {

class Registry {
 public:
  // Exact, case-sensitive match; nullptr for an unknown name.
  const Strategy* Find(std::string_view name) const;
  // A second registration under the same name replaces the first.
  void Register(std::string name, std::shared_ptr<const Strategy> strategy);

 private:
  std::map<std::string, std::shared_ptr<const Strategy>, std::less<>> strategies_;
};

// Every strategy loadwarden offers, one object per name.
Registry MakeRegistry();

}  // namespace loadwarden::strategy
