#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/select.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/common/modbus/client.h"
#include "support/loop.h"
#include "support/descriptors.h"
#include "support/files.h"
#include "support/modbusrtu.h"

namespace loadwarden::driver::modbus {
namespace {

using testing::ModbusRequest;
using testing::Await;
using testing::ModbusRtuServer;
using testing::ModbusWrite;
using testing::SerialLine;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Only a hang takes this long.
constexpr auto kHangBound = 30s;

bool eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + kHangBound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::unique_ptr<Client> mustMake(const Params& params) {
  auto client = NewModbusClient(params);
  EXPECT_TRUE(client.has_value()) << client.error().message();
  return client ? std::move(*client) : nullptr;
}

// The first register of a unit, read in a session of its own; the text of the
// failure otherwise.
std::string readFirst(Client& client, const Context& ctx = Context()) {
  auto session = Await(client.open(ctx));
  if (!session) return session.error().message();
  auto regs = Await(session->readRegisters(0, 3, Table::Holding));
  return regs ? fmt::format("{}", fmt::join(*regs, " ")) : regs.error().message();
}

class ModbusRtu : public ::testing::TestWithParam<SerialLine> {};

TEST_P(ModbusRtu, ReadsAndWritesOverASerialLine) {
  ModbusRtuServer device(GetParam());
  device.setHolding(17, 300, {0x1234, 0x5678, 0});
  device.setInput(17, 10, {99});
  auto client = NewModbusClient(device.params(17));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto session = Await((*client)->open(Context()));
  ASSERT_TRUE(session.has_value()) << session.error().message();

  auto value = Await(session->readUint32(300, Table::Holding));
  ASSERT_TRUE(value.has_value()) << value.error().message();
  EXPECT_EQ(*value, 0x12345678u);
  EXPECT_EQ(Await(session->readRegister(10, Table::Input)).value_or(0), 99);
  auto written = Await(session->writeRegister(302, 0xBEEF));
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
  auto session = *Await(client->open(Context()));
  auto r = Await(session.readRegister(0, Table::Holding));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "request timed out");
  ASSERT_TRUE(session.setUnitId(17).has_value());
  auto again = Await(session.readRegister(0, Table::Holding));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, 5);
}

// A serial line opened while thousands of connections are open gets a
// descriptor far above what select() could wait on, and serves all the same.
TEST(ModbusRtuUnits, ADescriptorBeyondWhatSelectTakesServesLikeAnyOther) {
  ModbusRtuServer line;
  line.setHolding(1, 0, {5, 6, 7});
  auto client = mustMake(line.params(1));
  testing::DescriptorsTaken taken;
  if (!taken.skipReason().empty()) GTEST_SKIP() << taken.skipReason();
  EXPECT_EQ(readFirst(*client), "5 6 7");
}

TEST(ModbusRtuUnits, OpeningAMissingDeviceFails) {
  Params params;
  params.ConnectionType = kRtu;
  params.Rtu.SerialPort = "/nonexistent/ttyUSB9";
  auto client = *NewModbusClient(params);
  auto session = Await(client->open(Context()));
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().message(), "open /nonexistent/ttyUSB9: no such file or directory");
}

// ---- one line, several devices -----------------------------------------------

// Three meters on one line, as a site wires the meters of its feeders to one
// adapter, polled all at once in every cycle as the service polls its
// devices: every poll is answered, each by its own meter, and no frame on the
// line is garbled.
TEST(ModbusRtuLine, MetersOnOneLineAreAllAnsweredInEveryCycle) {
  ModbusRtuServer line;
  const std::array<uint8_t, 3> units{1, 2, 3};
  std::vector<std::unique_ptr<Client>> meters;
  for (uint8_t unit : units) {
    line.setHolding(unit, 0, {unit, static_cast<uint16_t>(100 * unit), static_cast<uint16_t>(1000 * unit)});
    meters.push_back(mustMake(line.params(unit)));
  }
  constexpr int kCycles = 10;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    std::latch start(units.size());
    std::array<std::string, units.size()> polled;
    std::vector<std::thread> polls;
    for (size_t i = 0; i < units.size(); ++i) {
      polls.emplace_back([&, i] {
        start.arrive_and_wait();
        polled[i] = readFirst(*meters[i]);
      });
    }
    for (auto& poll : polls) poll.join();
    EXPECT_THAT(polled, ElementsAre("1 100 1000", "2 200 2000", "3 300 3000")) << "cycle " << cycle;
  }
  EXPECT_EQ(line.garbledFrames(), 0);
  const std::vector<ModbusRequest> requests = line.requests();
  EXPECT_EQ(requests.size(), units.size() * kCycles);
  for (uint8_t unit : units) {
    EXPECT_EQ(std::ranges::count(requests, ModbusRequest{unit, 3, 0, 3}), kCycles) << "unit " << int{unit};
  }
}

// The devices of a line share its speed and framing: a client that asks for
// others is refused when it is made, with the line and both settings named.
// The line is the device, whatever link leads to it.
TEST(ModbusRtuLine, AClientWithOtherSettingsForALineInUseIsRefused) {
  ModbusRtuServer line;
  testing::TempDir dir;
  const std::string alias = (dir.path() / "ttyMeters").string();
  std::filesystem::create_symlink(line.clientPort(), alias);
  const std::string device = std::filesystem::canonical(line.clientPort()).string();
  const std::string named = line.clientPort() + " (" + device + ")";

  const Params first = line.params(1);
  auto inUse = mustMake(first);
  struct Case {
    std::function<void(RtuParams&)> change;
    std::string error;  // empty: accepted
  };
  const auto refused = [&](const std::string& path, const std::string& asked) {
    return "new client: serial line " + path + " is in use at 19200 baud 8N1, not " + asked +
           ": every device on a line needs the same settings";
  };
  const Case cases[] = {
      {[](RtuParams& r) { r.Speed = 9600; }, refused(named, "9600 baud 8N1")},
      {[](RtuParams& r) { r.Parity = kEven; }, refused(named, "19200 baud 8E1")},
      {[](RtuParams& r) { r.DataBits = 7; }, refused(named, "19200 baud 7N1")},
      {[](RtuParams& r) { r.StopBits = 2; }, refused(named, "19200 baud 8N2")},
      {[&](RtuParams& r) {
         r.SerialPort = alias;
         r.Speed = 9600;
       },
       refused(alias + " (" + device + ")", "9600 baud 8N1")},
      {[&](RtuParams& r) { r.SerialPort = alias; }, ""},
      {[](RtuParams&) {}, ""},
  };
  for (const auto& c : cases) {
    Params second = line.params(2);
    c.change(second.Rtu);
    auto made = NewModbusClient(second);
    EXPECT_EQ(made ? "" : made.error().message(), c.error);
  }

  // Once no client uses the line any more it may come back with other settings.
  inUse.reset();
  Params other = first;
  other.Rtu.Speed = 9600;
  EXPECT_TRUE(NewModbusClient(other).has_value());
}

// A session waiting for the line gives up when its context ends, with the
// context's error, while the line is still taken; the sessions behind it get
// their turns as if it had never asked.
TEST(ModbusRtuLine, AWaiterWhoseContextEndsGivesUpAndLeavesTheQueue) {
  struct Case {
    const char* name;
    std::function<std::pair<Context, CancelFunc>()> context;
    bool cancelled;  // by the test rather than by its deadline
    const char* error;
  };
  const Case cases[] = {
      {"cancelled", [] { return withCancel(Context()); }, true, "context canceled"},
      {"deadline", [] { return withTimeout(Context(), 20ms); }, false, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModbusRtuServer line;
    for (uint8_t unit : {1, 2, 3}) line.setHolding(unit, 0, {unit, unit, unit});
    auto holder = mustMake(line.params(1));
    auto quitter = mustMake(line.params(2));
    auto next = mustMake(line.params(3));
    auto held = Await(holder->open(Context()));
    ASSERT_TRUE(held.has_value()) << held.error().message();

    auto [ctx, cancel] = c.context();
    auto quit = std::async(std::launch::async, [&, ctx = ctx] { return readFirst(*quitter, ctx); });
    ASSERT_TRUE(eventually([&] { return holder->waiting() == 1 || quit.wait_for(0s) == std::future_status::ready; }));
    auto after = std::async(std::launch::async, [&] { return readFirst(*next); });
    // The next one is in the queue, behind the quitter unless that already left.
    ASSERT_TRUE(eventually([&] {
      return holder->waiting() == 2 || (quit.wait_for(0s) == std::future_status::ready && holder->waiting() == 1);
    }));
    if (c.cancelled) cancel();
    ASSERT_EQ(quit.wait_for(kHangBound), std::future_status::ready);
    EXPECT_EQ(quit.get(), "wait for serial line " + line.clientPort() + ": " + c.error);
    EXPECT_EQ(holder->waiting(), 1u);

    held->close();
    EXPECT_EQ(after.get(), "3 3 3");
    EXPECT_THAT(line.requests(), ElementsAre(ModbusRequest{3, 3, 0, 3}));
    cancel();
  }
}

// Turns on a line go in the order they were asked for, whichever client
// asks; a second session of one client waits in the same queue.
TEST(ModbusRtuLine, SessionsTakeTheirTurnsInTheOrderTheyAskedForThem) {
  ModbusRtuServer line;
  std::vector<std::unique_ptr<Client>> clients;
  for (uint8_t unit : {1, 2, 3, 4}) {
    line.setHolding(unit, 0, {unit, 0, 0});
    clients.push_back(mustMake(line.params(unit)));
  }
  auto held = Await(clients[0]->open(Context()));
  ASSERT_TRUE(held.has_value()) << held.error().message();

  const std::vector<size_t> asking{2, 1, 3, 1, 2};  // indices of clients, in the order they ask
  std::vector<std::future<std::string>> sessions;
  for (size_t k = 0; k < asking.size(); ++k) {
    sessions.push_back(std::async(std::launch::async, [&, i = asking[k]] { return readFirst(*clients[i]); }));
    ASSERT_TRUE(eventually([&] { return clients[0]->waiting() == k + 1; })) << "session " << k;
  }
  held->close();
  for (size_t k = 0; k < asking.size(); ++k) EXPECT_EQ(sessions[k].get(), fmt::format("{} 0 0", asking[k] + 1));
  // Each session's request went out in its turn.
  EXPECT_THAT(line.requests(), ElementsAre(ModbusRequest{3, 3, 0, 3}, ModbusRequest{2, 3, 0, 3}, ModbusRequest{4, 3, 0, 3},
                                           ModbusRequest{2, 3, 0, 3}, ModbusRequest{3, 3, 0, 3}));
  EXPECT_EQ(line.garbledFrames(), 0);
}

}  // namespace
}  // namespace loadwarden::driver::modbus
