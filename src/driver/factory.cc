/*
 * Maps a driver type name to a function that builds the matching driver. The table holds two kinds
 * of maker: one for drivers that need nothing, and one for drivers that are given their own demand
 * scaler. MakeDriver looks up the name and runs the maker, so each call yields a fresh instance
 * that still has to be initialised before use.
 */
#include "driver/factory.h"

#include <functional>
#include <map>

#include "driver/alfen/alfen.h"
#include "driver/amperfiedconnect/amperfiedconnect.h"
#include "driver/bender/bender.h"
#include "driver/breaker/breaker.h"
#include "driver/cgem500/cgem500.h"
#include "driver/chargepost/chargepost.h"
#include "driver/common/demandscaler/demandscaler.h"
#include "driver/compleo/compleo.h"
#include "driver/demo/demo.h"
#include "driver/generic/generic.h"
#include "driver/huawei/huawei.h"
#include "driver/hypercharger/hypercharger.h"
#include "driver/inverter/inverter.h"
#include "driver/meter/meter.h"
#include "driver/phoenixempro/phoenixempro.h"
#include "driver/plexlog/plexlog.h"
#include "driver/smaenergymeter/smaenergymeter.h"
#include "driver/smasunnystorage/smasunnystorage.h"

namespace loadwarden::driver {
namespace {

using Maker = std::function<DriverPtr(const std::string& deviceId, const log::LoggerPtr& logger)>;

// T must be default-constructible. Device id and logger are accepted and ignored, so that these
// makers have the same signature as the scaled ones.
template <class T>
Maker plain() {
  return [](const std::string&, const log::LoggerPtr&) { return std::make_shared<T>(); };
}

// For the chargers that cannot tell what the vehicle would take: the driver
// gets a demand scaler of its own.
template <class T>
Maker scaled() {
  // The scaler is created inside the lambda, at each call, and not once per table entry. Two
  // devices of the same type therefore never share one, and each scaler carries its own device id.
  return [](const std::string& deviceId, const log::LoggerPtr& logger) {
    return std::make_shared<T>(std::make_shared<demandscaler::DemandScaler>(logger, deviceId));
  };
}

// One line per driver type.
const std::map<std::string, Maker, std::less<>>& makers() {
  // Never destroyed: a poll task may still make a driver while the process exits.
  static const auto& table = *new std::map<std::string, Maker, std::less<>>{
      {"ALFEN", scaled<alfen::Alfen>()},
      {"AMPERFIED_CONNECT", scaled<amperfiedconnect::AmperfiedConnect>()},
      {"BENDER", plain<bender::Bender>()},
      {"BENDER_MASTER", plain<bender::BenderMaster>()},
      {"BENDER_SLAVE", plain<bender::BenderSlave>()},
      {"CHARGE_POST", plain<chargepost::ChargePost>()},
      {"COMPLEO", scaled<compleo::Compleo>()},
      {"ALPITRONIC_HYPERCHARGER", scaled<hypercharger::HyperCharger>()},
      {"INVERTER", plain<inverter::Inverter>()},
      {"METER", plain<meter::Meter>()},
      {"SMA_SUNNY_STORAGE", plain<smasunnystorage::SmaSunnyStorage>()},
      {"GENERIC", plain<generic::Generic>()},
      {"SMA_ENERGY_METER", plain<smaenergymeter::SmaEnergyMeter>()},
      {"PHOENIX_EMPRO", plain<phoenixempro::PhoenixEmPro>()},
      {"CG_EM500", plain<cgem500::CgEm500>()},
      {"HUAWEI", plain<huawei::HuaweiSmartLogger>()},
      {"PLEXLOG", plain<plexlog::Plexlog>()},
      {"BREAKER", plain<breaker::BreakerDriver>()},
      {"DEMO", plain<demo::DemoDriver>()},
  };
  return table;
}

}  // namespace

Result<DriverPtr> MakeDriver(const std::string& deviceId, const std::string& driverType,
                             const log::LoggerPtr& logger) {
  // The table is built on first use and only read afterwards, so concurrent callers need no lock.
  const auto& table = makers();
  auto it = table.find(driverType);
  // The comparison is case-sensitive: "demo" does not find "DEMO".
  if (it == table.end()) return fail("invalid driver name");
  return it->second(deviceId, logger);
}

}  // namespace loadwarden::driver
