// The driver families as the fuzz targets meet them. A family's Init is run
// on fuzzed parameters only where it reaches no device: the others
// (AMPERFIED_CONNECT writes its fail-safe registers, the SunSpec families walk
// the device's map) would connect to whatever host the input names, so for
// them the targets take the same decoding steps without the connection.
#pragma once

#include <array>
#include <string_view>

namespace loadwarden::fuzz {

struct Family {
  std::string_view type;
  bool initReachesDevice;
};

inline constexpr std::array<Family, 19> kFamilies = {{
    {"ALFEN", false},
    {"AMPERFIED_CONNECT", true},
    {"BENDER", false},
    {"BENDER_MASTER", false},
    {"BENDER_SLAVE", false},
    {"CHARGE_POST", false},
    {"COMPLEO", false},
    {"ALPITRONIC_HYPERCHARGER", false},
    {"INVERTER", true},
    {"METER", true},
    {"SMA_SUNNY_STORAGE", true},
    {"GENERIC", false},
    {"SMA_ENERGY_METER", false},
    {"PHOENIX_EMPRO", false},
    {"CG_EM500", false},
    {"HUAWEI", false},
    {"PLEXLOG", false},
    {"BREAKER", false},
    {"DEMO", false},
}};

inline const Family* findFamily(std::string_view type) {
  for (const Family& f : kFamilies) {
    if (f.type == type) return &f;
  }
  return nullptr;
}

}  // namespace loadwarden::fuzz
