// What the charger driver tests share: a driver made by the factory, talking
// to a simulated charger on a real Modbus TCP server, on a clock the test
// moves; and the register images of numbers and texts as chargers send them.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "driver/factory.h"
#include "log/memorysink.h"
#include "support/modbusserver.h"
#include "support/print.h"

namespace loadwarden::driver {

// Two characters per register, high byte first, padded with NULs to length registers.
inline std::vector<uint16_t> textRegisters(const std::string& text, size_t length) {
  std::vector<uint16_t> regs(length, 0);
  for (size_t i = 0; i < text.size() && i / 2 < length; ++i) {
    regs[i / 2] |= static_cast<uint16_t>(static_cast<uint8_t>(text[i]) << (i % 2 == 0 ? 8 : 0));
  }
  return regs;
}

// Big-endian, high word first.
inline std::vector<uint16_t> float32Registers(std::initializer_list<float> values) {
  std::vector<uint16_t> regs;
  for (float v : values) {
    const auto bits = std::bit_cast<uint32_t>(v);
    regs.push_back(static_cast<uint16_t>(bits >> 16));
    regs.push_back(static_cast<uint16_t>(bits));
  }
  return regs;
}

inline std::vector<uint16_t> float64Registers(std::initializer_list<double> values) {
  std::vector<uint16_t> regs;
  for (double v : values) {
    const auto bits = std::bit_cast<uint64_t>(v);
    for (int shift = 48; shift >= 0; shift -= 16) regs.push_back(static_cast<uint16_t>(bits >> shift));
  }
  return regs;
}

inline std::vector<uint16_t> uint32Registers(std::initializer_list<uint32_t> values) {
  std::vector<uint16_t> regs;
  for (uint32_t v : values) {
    regs.push_back(static_cast<uint16_t>(v >> 16));
    regs.push_back(static_cast<uint16_t>(v));
  }
  return regs;
}

// The float32 values of registers written high word first.
inline std::vector<float> float32Values(const std::vector<uint16_t>& regs) {
  std::vector<float> values;
  for (size_t i = 0; i + 1 < regs.size(); i += 2) {
    values.push_back(std::bit_cast<float>(uint32_t{regs[i]} << 16 | regs[i + 1]));
  }
  return values;
}

inline std::string errorOf(const Result<void>& r) { return r ? "" : r.error().message(); }
template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? "" : r.error().message();
}

class ChargerTest : public ::testing::Test {
 protected:
  ChargerTest() : scoped_(clock_) {}

  // {<extra>"Modbus":{…this server, unit…}}
  std::string params(const std::string& extra = "", uint8_t unit = 1) const {
    return "{" + extra + "\"Modbus\":" + server_.paramsJson(unit) + "}";
  }

  // A connection block for this server's host and port with the members given.
  std::string modbus(const std::string& members) const {
    return R"({"Tcp":{"Host":"127.0.0.1","Port":)" + std::to_string(server_.port()) + "}," + members + "}";
  }

  // Every setting a charger driver may force, set otherwise.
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
