/*
 * Keeps two parameter schemas as text compiled into the program and serves them by strategy name.
 * StrategyParameterSchemas builds the table of names and views, and FindStrategyParameterSchema
 * searches it, so a further schema needs both its text and a table row.
 */
#include "strategy/schemas/schemas.h"

namespace loadwarden::strategy {

namespace {

// The texts are published as they stand, so their layout is part of them:
// two-space indentation, one member per line, the one array on one line,
// a final line break.

constexpr std::string_view kEqualDistribution = R"({
  "$schema": "http://json-schema.org/draft-07/schema",
  "$id": "https://loadwarden.example/schemas/strategies/equaldistribution.json",
  "title": "Equal Distribution Strategy Parameters",
  "type": "object",
  "properties": {
    "version": {
      "description": "Version of the configuration schema",
      "type": "string",
      "const": "1-0-0",
      "ui": {
        "visible": false
      }
    },
    "greenEnergyOnly": {
      "type": "boolean",
      "default": false,
      "ui": {
        "i18n": "sitegrid.strategyConfig.equalDistribution.greenEnergyOnly"
      }
    },
    "priorityDevices": {
      "type": "object",
      "ui": {
        "i18n": "sitegrid.strategyConfig.equalDistribution.priorityDevices",
        "controlType": "priorityList"
      }
    }
  }
}
)";

// The brace follows the opening parenthesis directly, since a line break there would become the
// text's first character; the closing parenthesis on its own line supplies the final line break.
constexpr std::string_view kDynamicChargeMode = R"({
  "$schema": "http://json-schema.org/draft-07/schema",
  "$id": "https://loadwarden.example/schemas/strategies/dynamicchargemode.json",
  "title": "Dynamic Charge Mode Strategy Parameters",
  "description": "",
  "type": "object",
  "properties": {
    "version": {
      "description": "Version of the configuration schema",
      "type": "string",
      "const": "1-0-0",
      "ui": {
        "visible": false
      }
    },
    "defaultChargeMode": {
      "type": "string",
      "enum": ["local", "min_local", "now"],
      "default": "now",
      "ui": {
        "i18n": "sitegrid.strategyConfig.dynamicChargeMode.defaultChargeMode"
      }
    },
    "collectMetrics": {
      "type": "boolean",
      "ui": {
        "i18n": "sitegrid.strategyConfig.collectMetrics"
      }
    }
  }
}
)";

}  // namespace

const SchemaTable& StrategyParameterSchemas() {
  // The views point at string literals, which live as long as the program, so a caller may keep
  // one. Being a local static, the map is built once even when threads race to the first call.
  static const SchemaTable table{
      {"EQUAL_DISTRIBUTION", kEqualDistribution},
      {"DYNAMIC_CHARGE_MODE", kDynamicChargeMode},
  };
  return table;
}

std::optional<std::string_view> FindStrategyParameterSchema(std::string_view strategy) {
  const SchemaTable& table = StrategyParameterSchemas();
  // The table's std::less<> compares the view itself, so a lookup builds no temporary string.
  const auto it = table.find(strategy);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace loadwarden::strategy
