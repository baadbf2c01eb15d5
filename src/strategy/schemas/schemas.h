// The JSON Schemas (draft-07) of the configurable strategies' parameters,
// published for the editors of the site configuration: property names,
// types, defaults, allowed values and hints for the editing form. loadwarden
// itself never validates against them; the strategies parse their parameters
// directly, and a default written here is not applied by them.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace loadwarden::strategy {

using SchemaTable = std::map<std::string, std::string_view, std::less<>>;

// Strategy name -> schema text, for "EQUAL_DISTRIBUTION" and
// "DYNAMIC_CHARGE_MODE"; "DEMO" has no parameters to describe. Filled on
// first use and never changed, so it may be read from any thread.
const SchemaTable& StrategyParameterSchemas();

// The schema text of a strategy (exact, case-sensitive name), or nothing.
std::optional<std::string_view> FindStrategyParameterSchema(std::string_view strategy);

}  // namespace loadwarden::strategy
