// What the driver tests share: a driver made by the factory, talking to a
// simulated device on a real Modbus TCP server, on a clock the test moves.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "driver/factory.h"
#include "log/memorysink.h"
#include "support/modbusserver.h"
#include "support/registerimages.h"
#include "support/print.h"

namespace loadwarden::driver {

using testing::float32Registers;
using testing::float32Values;
using testing::float64Registers;
using testing::textRegisters;
using testing::uint32Registers;

inline std::string errorOf(const Result<void>& r) { return r ? "" : r.error().message(); }
template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? "" : r.error().message();
}

class DriverTest : public ::testing::Test {
 protected:
  DriverTest() : scoped_(clock_) {}

  // {<extra>"Modbus":{…this server, unit…}}
  std::string params(const std::string& extra = "", uint8_t unit = 1) const {
    return "{" + extra + "\"Modbus\":" + server_.paramsJson(unit) + "}";
  }

  // A connection block for this server's host and port with the members given.
  std::string modbus(const std::string& members) const {
    return R"({"Tcp":{"Host":"127.0.0.1","Port":)" + std::to_string(server_.port()) + "}," + members + "}";
  }

  // Every setting a driver may force, set otherwise.
  std::string unforcedModbus(uint8_t unit = 9) const {
    return modbus(R"("DeviceId":)" + std::to_string(unit) +
                  R"(,"ConnectionType":"RTU","Rtu":{"SerialPort":"/dev/null"},"ByteOrder":"LITTLE_ENDIAN","WordOrder":"LOW_WORD_FIRST")");
  }

  Result<DriverPtr> init(const std::string& type, const std::string& json) {
    auto d = MakeDriver("charger-1", type, logger_);
    if (!d) return d;
    if (auto r = (*d)->Init(ctx_, RawJson{json}); !r) return fail(r.error());
    return d;
  }

  DriverPtr mustInit(const std::string& type, const std::string& json) {
    auto d = init(type, json);
    EXPECT_TRUE(d.has_value()) << type << ": " << d.error().message();
    return d.value_or(nullptr);
  }

  DeviceState mustRead(const DriverPtr& d) {
    auto state = d->GetDeviceState(ctx_);
    EXPECT_TRUE(state.has_value()) << state.error().message();
    return state.value_or(DeviceState{});
  }

  ManualClock clock_;
  ScopedClock scoped_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::LoggerPtr logger_ = std::make_shared<log::Logger>(sink_);
  testing::ModbusServer server_;
  Context ctx_;
};

}  // namespace loadwarden::driver
