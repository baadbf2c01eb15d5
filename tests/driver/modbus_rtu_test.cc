#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/common/modbus/client.h"
#include "support/modbusrtu.h"

namespace loadwarden::driver::modbus {
namespace {

using testing::ModbusRtuServer;
using testing::ModbusWrite;
using testing::SerialLine;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

class ModbusRtu : public ::testing::TestWithParam<SerialLine> {};

TEST_P(ModbusRtu, ReadsAndWritesOverASerialLine) {
  ModbusRtuServer device(GetParam());
  device.setHolding(17, 300, {0x1234, 0x5678, 0});
  device.setInput(17, 10, {99});
  auto client = NewModbusClient(device.params(17));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto session = (*client)->open();
  ASSERT_TRUE(session.has_value()) << session.error().message();

  auto value = session->readUint32(300, Table::Holding);
  ASSERT_TRUE(value.has_value()) << value.error().message();
  EXPECT_EQ(*value, 0x12345678u);
  EXPECT_EQ(session->readRegister(10, Table::Input).value_or(0), 99);
  auto written = session->writeRegister(302, 0xBEEF);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_THAT(device.writes(), ElementsAre(ModbusWrite{17, 6, 302, {0xBEEF}}));
  EXPECT_EQ(device.holding(17, 302), 0xBEEF);
}

INSTANTIATE_TEST_SUITE_P(Lines, ModbusRtu,
                         ::testing::Values(SerialLine{.speed = 19200, .parity = 'N', .dataBits = 8, .stopBits = 1},
                                           SerialLine{.speed = 19200, .parity = 'E', .dataBits = 8, .stopBits = 1}),
                         [](const auto& info) { return info.param.parity == 'N' ? "Baud19200_8N1" : "Baud19200_8E1"; });

// A unit that is not on the bus stays silent; the request times out and the
// line is usable again for the next one.
TEST(ModbusRtuUnits, AnAbsentUnitTimesOut) {
  ModbusRtuServer device;
  device.setHolding(17, 0, {5});
  auto client = *NewModbusClient(device.params(18));
  client->setTimeouts(5s, 200ms);
  auto session = *client->open();
  auto r = session.readRegister(0, Table::Holding);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "request timed out");
  ASSERT_TRUE(session.setUnitId(17).has_value());
  auto again = session.readRegister(0, Table::Holding);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, 5);
}

TEST(ModbusRtuUnits, OpeningAMissingDeviceFails) {
  Params params;
  params.ConnectionType = kRtu;
  params.Rtu.SerialPort = "/nonexistent/ttyUSB9";
  auto client = *NewModbusClient(params);
  auto session = client->open();
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().message(), "open /nonexistent/ttyUSB9: no such file or directory");
}

}  // namespace
}  // namespace loadwarden::driver::modbus
