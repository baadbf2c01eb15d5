#include "tools/sitesim/modbusfarm.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "driver/common/modbus/client.h"
#include "support/loop.h"

namespace loadwarden::sitesim {
namespace {

using testing::Await;

using driver::modbus::Table;

// Registers 100.. of unit 1 hold the device's number; 200 takes writes.
class Numbered final : public RegisterDevice {
 public:
  explicit Numbered(uint16_t number) : number_(number) {}

  std::optional<std::vector<uint16_t>> Read(uint8_t unit, uint8_t function, uint16_t address, uint16_t count) override {
    if (unit != 1 || address < 100 || address + count > 110) return std::nullopt;
    std::lock_guard lock(mu_);
    std::vector<uint16_t> out(count, function == 4 ? static_cast<uint16_t>(number_ + 1000) : number_);
    if (address <= 105 && address + count > 105) out[105 - address] = written_;
    return out;
  }
  WriteAnswer Write(uint8_t unit, uint16_t address, std::span<const uint16_t> values) override {
    if (unit != 1 || address != 105 || values.size() != 1) return WriteAnswer::kNoSuchRegister;
    std::lock_guard lock(mu_);
    written_ = values[0];
    return WriteAnswer::kTaken;
  }

 private:
  const uint16_t number_;
  std::mutex mu_;
  uint16_t written_ = 0;
};

std::unique_ptr<driver::modbus::Client> clientFor(uint16_t port) {
  driver::modbus::Params p;
  p.ConnectionType = driver::modbus::kTcp;
  p.Tcp = {.Host = "127.0.0.1", .Port = port};
  p.DeviceId = 1;
  auto client = driver::modbus::NewModbusClient(p);
  EXPECT_TRUE(client.has_value()) << client.error().message();
  return std::move(*client);
}

// Many devices on their own ports, one thread: each answers with its own
// registers, reads of both tables and writes of one and several registers.
TEST(ModbusFarm, EveryDeviceAnswersOnItsOwnPort) {
  ModbusFarm farm;
  std::vector<uint16_t> ports;
  for (uint16_t n = 0; n < 50; ++n) {
    auto port = farm.Serve("127.0.0.1", 0, std::make_shared<Numbered>(n));
    ASSERT_TRUE(port.has_value()) << port.error().message();
    ports.push_back(*port);
  }
  ASSERT_TRUE(farm.Start().has_value());
  for (uint16_t n = 0; n < ports.size(); ++n) {
    auto client = clientFor(ports[n]);
    auto session = Await(client->open(Context()));
    ASSERT_TRUE(session.has_value()) << session.error().message();
    EXPECT_EQ(Await(session->readRegisters(100, 3, Table::Holding)).value_or(std::vector<uint16_t>{}),
              (std::vector<uint16_t>{n, n, n}));
    EXPECT_EQ(Await(session->readRegister(101, Table::Input)).value_or(0), n + 1000);
    ASSERT_TRUE(Await(session->writeRegister(105, static_cast<uint16_t>(7 * n))).has_value());
    EXPECT_EQ(Await(session->readRegister(105, Table::Holding)).value_or(0), 7 * n);
    const uint16_t one[] = {9};
    ASSERT_TRUE(Await(session->writeRegisters(105, one)).has_value());
    EXPECT_EQ(Await(session->readRegister(105, Table::Holding)).value_or(0), 9);
  }
}

// What the device does not have is answered with an exception, and the
// connection goes on.
TEST(ModbusFarm, UnknownRegistersAreRefusedAndTheConnectionGoesOn) {
  ModbusFarm farm;
  const auto port = farm.Serve("127.0.0.1", 0, std::make_shared<Numbered>(3));
  ASSERT_TRUE(port.has_value());
  ASSERT_TRUE(farm.Start().has_value());
  auto client = clientFor(*port);
  auto session = Await(client->open(Context()));
  ASSERT_TRUE(session.has_value());
  const auto outside = Await(session->readRegisters(108, 5, Table::Holding));
  ASSERT_FALSE(outside.has_value());
  EXPECT_NE(outside.error().message().find("illegal data address"), std::string::npos) << outside.error().message();
  EXPECT_FALSE(Await(session->writeRegister(100, 1)).has_value());
  EXPECT_EQ(Await(session->readRegister(100, Table::Holding)).value_or(0), 3);
}

int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Garbage ends its own connection only; a request split over several
// packets, and two in one packet, are answered as they come.
TEST(ModbusFarm, FramesAreTakenAsTheyComeAndGarbageClosesOnlyItsConnection) {
  ModbusFarm farm;
  const auto port = farm.Serve("127.0.0.1", 0, std::make_shared<Numbered>(5));
  ASSERT_TRUE(port.has_value());
  ASSERT_TRUE(farm.Start().has_value());

  const int garbage = connectTo(*port);
  const uint8_t junk[] = {0, 1, 0x47, 0x45, 0x54, 0x20, 0x2f, 0x0d, 0x0a};  // protocol id 0x4745: not Modbus
  ASSERT_EQ(::send(garbage, junk, sizeof junk, 0), static_cast<ssize_t>(sizeof junk));
  uint8_t byte;
  EXPECT_EQ(::recv(garbage, &byte, 1, 0), 0);  // closed by the farm
  ::close(garbage);

  const int raw = connectTo(*port);
  // Read holding register 100, count 1, twice (transactions 1 and 2), the
  // first split in two sends, the second right behind it.
  const uint8_t request[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 100, 0, 1, 0, 2, 0, 0, 0, 6, 1, 3, 0, 100, 0, 1};
  ASSERT_EQ(::send(raw, request, 5, 0), 5);
  ASSERT_EQ(::send(raw, request + 5, sizeof request - 5, 0), static_cast<ssize_t>(sizeof request - 5));
  std::vector<uint8_t> got;
  while (got.size() < 22) {
    uint8_t buffer[64];
    const ssize_t n = ::recv(raw, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    got.insert(got.end(), buffer, buffer + n);
  }
  EXPECT_EQ(got, (std::vector<uint8_t>{0, 1, 0, 0, 0, 5, 1, 3, 2, 0, 5, 0, 2, 0, 0, 0, 5, 1, 3, 2, 0, 5}));
  ::close(raw);

  auto client = clientFor(*port);
  auto session = Await(client->open(Context()));
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(Await(session->readRegister(100, Table::Holding)).value_or(0), 5);
}

// Read `count` holding registers from 100 on a raw socket, and wait for the answer.
void readOn(int fd, uint16_t transaction, uint8_t count) {
  const uint8_t request[] = {0, static_cast<uint8_t>(transaction), 0, 0, 0, 6, 1, 3, 0, 100, 0, count};
  ASSERT_EQ(::send(fd, request, sizeof request, 0), static_cast<ssize_t>(sizeof request));
  size_t got = 0;
  while (got < 9 + 2 * size_t{count}) {
    uint8_t buffer[64];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
}

// Each request is recorded with the connection it came on, so that a replay
// can make the same connections: two connections to one device, and one to
// another between them, are three connections in the record, each with its
// own requests in order. Nothing is kept before recording starts or after it
// ends, and the activity counts the connections accepted.
TEST(ModbusFarm, TheRecordTellsTheConnectionsApart) {
  ModbusFarm farm;
  const auto first = farm.Serve("127.0.0.1", 0, std::make_shared<Numbered>(1));
  const auto second = farm.Serve("127.0.0.1", 0, std::make_shared<Numbered>(2));
  ASSERT_TRUE(first.has_value() && second.has_value());
  ASSERT_TRUE(farm.Start().has_value());

  const int before = connectTo(*first);
  readOn(before, 1, 1);
  farm.Record(true);
  readOn(before, 2, 2);  // a connection opened before the recording: its number still tells it apart
  ::close(before);

  const int a = connectTo(*first);
  readOn(a, 1, 3);
  readOn(a, 2, 4);
  ::close(a);
  const int other = connectTo(*second);
  readOn(other, 1, 5);
  ::close(other);
  const int b = connectTo(*first);
  readOn(b, 1, 6);
  farm.Record(false);
  readOn(b, 2, 7);  // not recorded
  ::close(b);

  const auto record = farm.TakeRecord();
  ASSERT_EQ(record.size(), 5u);
  // The count each request asked for tells which one it is.
  std::vector<std::pair<size_t, uint8_t>> seen;
  for (const auto& r : record) {
    EXPECT_EQ(r.Unit, 1);
    ASSERT_EQ(r.Pdu.size(), 5u);
    seen.emplace_back(r.Device, r.Pdu[4]);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<size_t, uint8_t>>{{0, 2}, {0, 3}, {0, 4}, {1, 5}, {0, 6}}));
  const uint64_t beforeNumber = record[0].Connection, aNumber = record[1].Connection,
                 otherNumber = record[3].Connection, bNumber = record[4].Connection;
  EXPECT_EQ(record[2].Connection, aNumber);
  EXPECT_LT(beforeNumber, aNumber);  // in the order they were accepted
  EXPECT_LT(aNumber, otherNumber);
  EXPECT_LT(otherNumber, bNumber);
  EXPECT_TRUE(farm.TakeRecord().empty());

  // Each connection was answered, so the farm had accepted all four by now.
  EXPECT_EQ(farm.TakeActivity().Connections, 4u);
}

TEST(ModbusFarm, APortTakenTwiceIsRefused) {
  ModbusFarm farm;
  const auto port = farm.Serve("127.0.0.1", 0, std::make_shared<Numbered>(1));
  ASSERT_TRUE(port.has_value());
  const auto again = farm.Serve("127.0.0.1", *port, std::make_shared<Numbered>(2));
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message().find("listen on 127.0.0.1:" + std::to_string(*port)), std::string::npos)
      << again.error().message();
  EXPECT_FALSE(farm.Serve("localhost", 0, std::make_shared<Numbered>(3)).has_value());
}

}  // namespace
}  // namespace loadwarden::sitesim
