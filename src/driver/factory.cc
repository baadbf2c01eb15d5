#include "driver/factory.h"

#include <functional>
#include <map>

#include "driver/breaker/breaker.h"
#include "driver/demo/demo.h"
#include "driver/inverter/inverter.h"
#include "driver/meter/meter.h"
#include "driver/smasunnystorage/smasunnystorage.h"

namespace loadwarden::driver {
namespace {

using Maker = std::function<DriverPtr(const std::string& deviceId, const log::LoggerPtr& logger)>;

// One line per driver family.
const std::map<std::string, Maker, std::less<>>& makers() {
  static const std::map<std::string, Maker, std::less<>> table{
      {"BREAKER", [](const std::string&, const log::LoggerPtr&) { return std::make_shared<breaker::BreakerDriver>(); }},
      {"DEMO", [](const std::string&, const log::LoggerPtr&) { return std::make_shared<demo::DemoDriver>(); }},
      {"INVERTER", [](const std::string&, const log::LoggerPtr&) { return std::make_shared<inverter::Inverter>(); }},
      {"METER", [](const std::string&, const log::LoggerPtr&) { return std::make_shared<meter::Meter>(); }},
      {"SMA_SUNNY_STORAGE", [](const std::string&, const log::LoggerPtr&) { return std::make_shared<smasunnystorage::SmaSunnyStorage>(); }},
  };
  return table;
}

}  // namespace

Result<DriverPtr> MakeDriver(const std::string& deviceId, const std::string& driverType,
                             const log::LoggerPtr& logger) {
  const auto& table = makers();
  auto it = table.find(driverType);
  if (it == table.end()) return fail("invalid driver name");
  return it->second(deviceId, logger);
}

}  // namespace loadwarden::driver
