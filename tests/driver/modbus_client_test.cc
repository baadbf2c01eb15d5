/*
 * Tests the Modbus client from its JSON settings to the bytes on a TCP connection. Settings are
 * decoded into Params, NewModbusClient turns them into a client without connecting, open() yields
 * a session, and the session carries the requests. Sessions of one client take turns, so a test
 * ends one, by scope or by close(), before it opens the next. The device is a simulated server
 * that logs requests and can inject faults, or a bare listening socket where the test needs
 * control over the connection itself.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <future>
#include <thread>
#include <vector>

#include "core/json/codec.h"
#include "driver/common/modbus/client.h"
#include "support/loop.h"
#include "support/descriptors.h"
#include "support/http.h"
#include "support/modbusserver.h"

namespace loadwarden::driver::modbus {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Await;
using testing::ModbusFault;
using testing::ModbusRequest;
using testing::ModbusServer;
using testing::ModbusWrite;
using namespace std::chrono_literals;

// A text that does not decode marks the test as failed but still yields default Params, so the
// caller carries on. The error is only touched when decoding failed, because the streamed part of
// the expectation is evaluated on failure alone.
Params decodeParams(const std::string& text) {
  auto p = json::decode<Params>(text);
  EXPECT_TRUE(p.has_value()) << text << ": " << p.error().message();
  return p.value_or(Params{});
}

// Makes a client for the server's address without connecting. The caller owns the client and has
// to keep it alive while it uses a session opened from it.
std::unique_ptr<Client> clientFor(const ModbusServer& server, uint8_t unit = 1) {
  auto c = NewModbusClient(server.params(unit));
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return std::move(*c);
}

// ---- configuration ------------------------------------------------------------

TEST(NewModbusClient, RefusesConfigurationsItCannotUse) {
  // Names are compared with case, so "tcp" and "Rtu" are unknown types. The serial cases leave out
  // the settings they do not test, which then take their defaults, and no serial device has to
  // exist because nothing is opened. Unit 248 is refused for RTU only: over TCP the client does
  // serve it.
  struct Case {
    const char* params;
    const char* error;
  };
  const Case cases[] = {
      {R"({"ConnectionType":"tcp","Tcp":{"Host":"127.0.0.1","Port":502}})", "unknown connection type: tcp"},
      {R"({})", "unknown connection type: "},
      {R"({"ConnectionType":"Rtu"})", "unknown connection type: Rtu"},
      {R"({"ConnectionType":"TCP","Tcp":{"Host":"127.0.0.1","Port":-1}})", "new client: invalid port -1"},
      {R"({"ConnectionType":"TCP","Tcp":{"Host":"127.0.0.1","Port":65536}})", "new client: invalid port 65536"},
      {R"({"ConnectionType":"RTU"})", "new client: no serial port given"},
      {R"({"ConnectionType":"RTU","Rtu":{"SerialPort":"/dev/ttyX","Speed":12345}})",
       "new client: unsupported serial speed 12345"},
      {R"({"ConnectionType":"RTU","Rtu":{"SerialPort":"/dev/ttyX","DataBits":9}})",
       "new client: unsupported number of data bits 9"},
      {R"({"ConnectionType":"RTU","Rtu":{"SerialPort":"/dev/ttyX","StopBits":3}})",
       "new client: unsupported number of stop bits 3"},
      {R"({"ConnectionType":"RTU","DeviceId":248,"Rtu":{"SerialPort":"/dev/ttyX"}})", "set unit ID: invalid argument"},
  };
  for (const auto& c : cases) {
    auto client = NewModbusClient(decodeParams(c.params));
    ASSERT_FALSE(client.has_value()) << c.params;
    EXPECT_EQ(client.error().message(), c.error) << c.params;
  }
}

// Only the block named by ConnectionType counts, so the Rtu block of the first case has no effect.
// A missing DeviceId becomes unit 1. Keys match without regard to case, but values do not:
// "little_endian" is not recognized and leaves the default order, where "LITTLE_ENDIAN" changes
// it.
TEST(NewModbusClient, SetsAddressUnitAndEncodingFromTheBlock) {
  struct Case {
    const char* params;
    const char* address;
    uint8_t unit;
    Encoding encoding;
  };
  const Case cases[] = {
      {R"({"ConnectionType":"TCP","Tcp":{"Host":"10.0.0.5","Port":502},"Rtu":{"SerialPort":"/dev/x"}})",
       "tcp://10.0.0.5:502",
       1,
       {}},
      {R"({"DeviceId":247,"ConnectionType":"TCP","Tcp":{"Host":"h","Port":0}})", "tcp://h:0", 247, {}},
      {R"({"ConnectionType":"TCP","ByteOrder":"little_endian","WordOrder":"low_word_first"})", "tcp://:0", 1, {}},
      {R"({"ConnectionType":"TCP","ByteOrder":"LITTLE_ENDIAN","WordOrder":"LOW_WORD_FIRST"})",
       "tcp://:0",
       1,
       {Endianness::Little, WordSequence::LowFirst}},
      {R"({"ConnectionType":"TCP","ByteOrder":"BIG_ENDIAN","WordOrder":"LOW_WORD_FIRST"})",
       "tcp://:0",
       1,
       {Endianness::Big, WordSequence::LowFirst}},
      {R"({"deviceid":200,"connectiontype":"RTU","rtu":{"serialport":"/dev/ttyUSB0"}})", "rtu:///dev/ttyUSB0", 200, {}},
  };
  for (const auto& c : cases) {
    auto client = NewModbusClient(decodeParams(c.params));
    ASSERT_TRUE(client.has_value()) << c.params << ": " << client.error().message();
    EXPECT_EQ((*client)->address(), c.address) << c.params;
    EXPECT_EQ((*client)->unitId(), c.unit) << c.params;
    EXPECT_EQ((*client)->encoding(), c.encoding) << c.params;
  }
}

// Without parity the default is two stop bits, with parity it is one, so a character of eight data
// bits stays 11 bits long: 1 start + 8 data + 1 parity + 1 stop, or 1 + 8 + 2. Stop bits that are
// given win over this rule. "odd" in lower case is not recognized and means no parity.
TEST(NewModbusClient, FillsInTheSerialDefaults) {
  struct Case {
    const char* rtu;
    SerialSettings line;
  };
  const Case cases[] = {
      {R"({"SerialPort":"/dev/a"})", {"/dev/a", 19200, 'N', 8, 2}},
      {R"({"SerialPort":"/dev/a","Parity":"odd"})", {"/dev/a", 19200, 'N', 8, 2}},
      {R"({"SerialPort":"/dev/a","Parity":"ODD"})", {"/dev/a", 19200, 'O', 8, 1}},
      {R"({"SerialPort":"/dev/a","Parity":"EVEN","StopBits":2,"DataBits":7,"Speed":9600})",
       {"/dev/a", 9600, 'E', 7, 2}},
      {R"({"SerialPort":"/dev/a","StopBits":1,"Speed":115200})", {"/dev/a", 115200, 'N', 8, 1}},
  };
  for (const auto& c : cases) {
    auto client = NewModbusClient(decodeParams(std::string(R"({"ConnectionType":"RTU","Rtu":)") + c.rtu + "}"));
    ASSERT_TRUE(client.has_value()) << c.rtu << ": " << client.error().message();
    EXPECT_EQ((*client)->serial(), c.line) << c.rtu;
  }
  EXPECT_FALSE((*NewModbusClient(decodeParams(R"({"ConnectionType":"TCP"})")))->serial().has_value());
}

// 300 does not fit eight bits. It has to fail here, since a silent cut to 300 - 256 = 44 would
// address another device.
TEST(NewModbusClient, AUnitIdBeyondEightBitsFailsToDecode) {
  auto p = json::decode<Params>(R"({"DeviceId":300,"ConnectionType":"TCP"})");
  ASSERT_FALSE(p.has_value());
  EXPECT_THAT(p.error().message(), HasSubstr("DeviceId"));
}

TEST(NewModbusClient, ConnectsOnlyWhenOpened) {
  ModbusServer server;
  auto client = clientFor(server);
  EXPECT_EQ(server.accepted(), 0);
  server.setHolding(1, 0, {5});
  {
    // The session lives in this block, and leaving it closes the connection, which the wait below
    // the block relies on.
    auto session = Await(client->open(Context()));
    ASSERT_TRUE(session.has_value()) << session.error().message();
    ASSERT_TRUE(Await(session->readRegister(0, Table::Holding)).has_value());
  }
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_TRUE(server.waitUntilNoConnections());
}

// A site of thousands of devices holds thousands of connections at once: a
// descriptor far above what select() could wait on serves like any other.
// The device here answers by hand, with poll(): the libmodbus server waits
// with select() and could not take the connection.
TEST(ModbusClient, ADescriptorBeyondWhatSelectTakesServesLikeAnyOther) {
  // The listener and its port are set up before the low descriptors are used up. Port 0 lets the
  // system choose a free port, and getsockname() tells which one it was.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto client = *NewModbusClient(decodeParams(fmt::format(
      R"({{"ConnectionType":"TCP","Tcp":{{"Host":"127.0.0.1","Port":{}}},"DeviceId":1}})", ntohs(addr.sin_port))));
  client->setTimeouts(5s, 5s);

  // Occupies descriptors so that the sockets opened from here on get high numbers. It must
  // therefore come before open(), and it has to stay in scope until the exchange is over.
  testing::DescriptorsTaken taken;
  if (!taken.skipReason().empty()) {
    ::close(listener);
    GTEST_SKIP() << taken.skipReason();
  }
  // The client runs on a second thread because this one plays the device and has to accept and
  // answer meanwhile. The result comes back as text, either the register value or the error, so
  // that a failure shows its message in the final comparison.
  auto read = std::async(std::launch::async, [&] {
    auto session = Await(client->open(Context()));
    if (!session) return session.error().message();
    auto r = Await(session->readRegister(0, Table::Holding));
    return r ? std::to_string(*r) : r.error().message();
  });
  const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  // Proves that the setup worked: select() handles only descriptors below FD_SETSIZE.
  ASSERT_GE(conn, FD_SETSIZE);
  // A read request over TCP is 12 bytes: a header of 7 with the transaction number, protocol,
  // length and unit, then the function code, a two-byte address and a two-byte count.
  std::array<uint8_t, 12> request{};
  size_t got = 0;
  // TCP is a byte stream, so one read may return part of the request. The loop goes on until all
  // 12 bytes are there.
  while (got < request.size()) {
    pollfd p{.fd = conn, .events = POLLIN, .revents = 0};
    ASSERT_GT(::poll(&p, 1, 5000), 0);
    const ssize_t n = ::read(conn, request.data() + got, request.size() - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  // Read holding register 0 of unit 1, answered with 5 under the same transaction.
  EXPECT_EQ(request[7], 3);
  // The first two bytes repeat the request's transaction number. The length field of 5 counts what
  // follows it: unit 1, function 3, a byte count of 2 and the two data bytes 0 and 5.
  const std::array<uint8_t, 11> answer{request[0], request[1], 0, 0, 0, 5, 1, 3, 2, 0, 5};
  ASSERT_EQ(::write(conn, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  EXPECT_EQ(read.get(), "5");
  ::close(conn);
  ::close(listener);
}

// ---- requests -------------------------------------------------------------------

TEST(ModbusClient, ReadsBothTablesAtTheUnitItWasMadeFor) {
  ModbusServer server;
  server.setHolding(1, 100, {1, 2, 3});
  server.setInput(1, 100, {7, 8, 9});
  server.setHolding(247, 100, {42});
  // libmodbus itself addresses none of 248 to 254 over TCP.
  for (uint8_t unit : {248, 250, 254, 255}) server.setHolding(unit, 100, {42});
  // The first number is the configured DeviceId, the second the unit expected on the wire. They
  // differ only for 0, which is sent as unit 1. Register 100 holds 1 at unit 1 and 42 at the other
  // units, so a wrongly addressed request shows in the value too.
  for (auto [deviceId, unit] :
       {std::pair<uint8_t, uint8_t>{0, 1}, {1, 1}, {247, 247}, {248, 248}, {250, 250}, {254, 254}, {255, 255}}) {
    auto client = *NewModbusClient(server.params(deviceId));
    auto session = *Await(client->open(Context()));
    auto r = Await(session.readRegisters(100, 1, Table::Holding));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ((*r)[0], unit == 1 ? 1 : 42);
    EXPECT_EQ(server.requests().back(), (ModbusRequest{unit, 3, 100, 1}));
  }
  auto client = clientFor(server);
  auto session = *Await(client->open(Context()));
  EXPECT_THAT(*Await(session.readRegisters(100, 3, Table::Holding)), ElementsAre(1, 2, 3));
  EXPECT_THAT(*Await(session.readRegisters(100, 3, Table::Input)), ElementsAre(7, 8, 9));
  EXPECT_EQ(*Await(session.readRegister(101, Table::Input)), 8);
  EXPECT_EQ(server.requests().back(), (ModbusRequest{1, 4, 101, 1}));
}

// The four byte and word orders over the same four registers.
TEST(ModbusClient, DecodesValuesInTheConfiguredByteAndWordOrder) {
  ModbusServer server;
  server.setHolding(1, 0, {0x1234, 0x5678, 0x9ABC, 0xDEF0});
  struct Case {
    Encoding encoding;
    uint16_t first;
    uint32_t u32;
    uint32_t u32Next;
    uint64_t u64;
    std::array<uint8_t, 3> bytes;
  };
  // Little swaps the two bytes inside each register, LowFirst reverses the order of the registers
  // within a value; the two are independent. With both, 0x1234 0x5678 becomes 0x3412 0x7856 and
  // then 0x78563412. Word order has no effect on single registers or on bytes. Three bytes need
  // two registers, and the fourth byte is dropped.
  const Case cases[] = {
      {{Endianness::Big, WordSequence::HighFirst},
       0x1234,
       0x12345678,
       0x9ABCDEF0,
       0x123456789ABCDEF0,
       {0x12, 0x34, 0x56}},
      {{Endianness::Big, WordSequence::LowFirst},
       0x1234,
       0x56781234,
       0xDEF09ABC,
       0xDEF09ABC56781234,
       {0x12, 0x34, 0x56}},
      {{Endianness::Little, WordSequence::HighFirst},
       0x3412,
       0x34127856,
       0xBC9AF0DE,
       0x34127856BC9AF0DE,
       {0x34, 0x12, 0x78}},
      {{Endianness::Little, WordSequence::LowFirst},
       0x3412,
       0x78563412,
       0xF0DEBC9A,
       0xF0DEBC9A78563412,
       {0x34, 0x12, 0x78}},
  };
  auto client = clientFor(server);
  for (const auto& c : cases) {
    client->setEncoding(c.encoding);
    auto session = *Await(client->open(Context()));
    EXPECT_EQ(*Await(session.readRegister(0, Table::Holding)), c.first);
    EXPECT_THAT(*Await(session.readUint32s(0, 2, Table::Holding)), ElementsAre(c.u32, c.u32Next));
    EXPECT_EQ(*Await(session.readUint64(0, Table::Holding)), c.u64);
    // The same registers are read as floating point. For the 64-bit value the bits are compared
    // instead of the numbers, so no rounding or special value can blur the result.
    EXPECT_EQ(*Await(session.readFloat32(0, Table::Holding)), std::bit_cast<float>(c.u32));
    EXPECT_EQ(std::bit_cast<uint64_t>(*Await(session.readFloat64(0, Table::Holding))), c.u64);
    EXPECT_THAT(*Await(session.readBytes(0, 3, Table::Holding)), ElementsAre(c.bytes[0], c.bytes[1], c.bytes[2]));
  }
}

TEST(ModbusClient, EncodesWrittenValuesInTheConfiguredOrder) {
  struct Case {
    Encoding encoding;
    std::vector<uint16_t> u32;  // 0x12345678
    std::vector<uint16_t> f32;  // 1.5f = 0x3FC00000
    uint16_t single;            // 0x1234
  };
  // The first two columns are register images in the order they are sent. For 1.5f the Little and
  // HighFirst case swaps 0x3FC0 to 0xC03F and keeps it in front, while LowFirst moves it behind
  // the zero word.
  const Case cases[] = {
      {{Endianness::Big, WordSequence::HighFirst}, {0x1234, 0x5678}, {0x3FC0, 0x0000}, 0x1234},
      {{Endianness::Big, WordSequence::LowFirst}, {0x5678, 0x1234}, {0x0000, 0x3FC0}, 0x1234},
      {{Endianness::Little, WordSequence::HighFirst}, {0x3412, 0x7856}, {0xC03F, 0x0000}, 0x3412},
      {{Endianness::Little, WordSequence::LowFirst}, {0x7856, 0x3412}, {0x0000, 0xC03F}, 0x3412},
  };
  for (const auto& c : cases) {
    ModbusServer server;
    server.setHolding(1, 10, {0, 0, 0, 0, 0, 0});
    auto client = clientFor(server);
    client->setEncoding(c.encoding);
    auto session = *Await(client->open(Context()));
    ASSERT_TRUE(Await(session.writeUint32(10, 0x12345678)).has_value());
    ASSERT_TRUE(Await(session.writeFloat32(12, 1.5f)).has_value());
    ASSERT_TRUE(Await(session.writeRegister(14, 0x1234)).has_value());
    // One value written through writeRegisters still goes out as function 16, whereas
    // writeRegister uses function 6. Both swap bytes as configured, so registers 14 and 15 get the
    // same word.
    ASSERT_TRUE(Await(session.writeRegisters(15, std::vector<uint16_t>{0x1234})).has_value());
    EXPECT_EQ(*Await(session.readUint32(10, Table::Holding)), 0x12345678u);
    EXPECT_EQ(*Await(session.readFloat32(12, Table::Holding)), 1.5f);
    EXPECT_THAT(server.writes(), ElementsAre(ModbusWrite{1, 16, 10, c.u32}, ModbusWrite{1, 16, 12, c.f32},
                                             ModbusWrite{1, 6, 14, {c.single}}, ModbusWrite{1, 16, 15, {c.single}}));
  }
}

TEST(ModbusClient, WritesSeveralValuesInOneRequest) {
  ModbusServer server;
  server.setHolding(1, 0, std::vector<uint16_t>(8));
  auto client = clientFor(server);
  auto session = *Await(client->open(Context()));
  ASSERT_TRUE(Await(session.writeUint32s(0, std::vector<uint32_t>{1, 0x00020003})).has_value());
  ASSERT_TRUE(Await(session.writeFloat32s(4, std::vector<float>{1.5f, -2.0f})).has_value());
  // Each 32-bit value fills two registers, high word first by default: 0x00020003 becomes 2, 3 and
  // -2.0f, which is 0xC0000000, becomes 0xC000, 0.
  EXPECT_THAT(server.writes(),
              ElementsAre(ModbusWrite{1, 16, 0, {0, 1, 2, 3}}, ModbusWrite{1, 16, 4, {0x3FC0, 0, 0xC000, 0}}));
}

TEST(ModbusClient, RefusesOversizedRequestsWithoutSendingThem) {
  ModbusServer server;
  // More registers than one request may carry, so that a refusal cannot come from a missing
  // address on the server.
  server.setHolding(1, 0, std::vector<uint16_t>(300));
  auto client = clientFor(server);
  auto session = *Await(client->open(Context()));
  // The reads return different value types. Dropping the value and keeping the error lets them
  // share one table with the writes.
  auto drop = [](auto r) -> Result<void> {
    if (!r) return fail(r.error());
    return {};
  };
  auto reads = [](uint64_t n) { return fmt::format("read of {} registers refused: 1 to 125 per request", n); };
  auto writes = [](uint64_t n) { return fmt::format("write of {} registers refused: 1 to 123 per request", n); };
  struct Case {
    std::function<Result<void>()> request;
    std::string error;
  };
  // Limits count registers, not values: 63 values of 32 bits need 126 registers, 32 values of 64
  // bits need 128, and 251 bytes round up to 126. The float case asks for 2^31 values, thus 2^32
  // registers; computed in 32 bits that would wrap to 0, so the message must show the full number.
  const Case cases[] = {
      {[&] { return drop(Await(session.readRegisters(0, 126, Table::Holding))); }, reads(126)},
      {[&] { return drop(Await(session.readRegisters(0, 0, Table::Input))); }, reads(0)},
      {[&] { return drop(Await(session.readUint32s(0, 63, Table::Holding))); }, reads(126)},
      {[&] { return drop(Await(session.readUint64s(0, 32, Table::Holding))); }, reads(128)},
      {[&] { return drop(Await(session.readFloat32s(0, size_t{1} << 31, Table::Holding))); }, reads(uint64_t{1} << 32)},
      {[&] { return drop(Await(session.readBytes(0, 251, Table::Holding))); }, reads(126)},
      {[&] { return Await(session.writeRegisters(0, std::vector<uint16_t>(124))); }, writes(124)},
      {[&] { return Await(session.writeRegisters(0, std::vector<uint16_t>{})); }, writes(0)},
      {[&] { return Await(session.writeUint32s(0, std::vector<uint32_t>(62))); }, writes(124)},
  };
  for (const auto& c : cases) {
    auto r = c.request();
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The refusals come from the client itself, as the server has seen no request at all.
  EXPECT_TRUE(server.requests().empty());
  // The limits themselves go through.
  EXPECT_EQ(Await(session.readRegisters(0, 125, Table::Holding))->size(), 125u);
  EXPECT_EQ(Await(session.readBytes(0, 250, Table::Holding))->size(), 250u);
  EXPECT_TRUE(Await(session.writeRegisters(0, std::vector<uint16_t>(123))).has_value());
}

TEST(ModbusClient, ReportsExceptionAnswers) {
  ModbusServer server;
  server.setHolding(1, 0, {5});
  server.addFault(ModbusFault::exception(4).at(0).once());
  auto client = clientFor(server);
  auto session = *Await(client->open(Context()));
  struct Case {
    uint16_t address;
    const char* error;
  };
  // Register 0 exists and fails through the injected fault, which is used up after one request.
  // Register 1 was never set, so the server itself answers with exception 2.
  for (const auto& c :
       {Case{0, "modbus exception 4 (server device failure)"}, Case{1, "modbus exception 2 (illegal data address)"}}) {
    auto r = Await(session.readRegister(c.address, Table::Holding));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto w = Await(session.writeRegister(7, 1));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "modbus exception 2 (illegal data address)");
  // An exception is a whole answer: the connection stays as it was.
  EXPECT_EQ(*Await(session.readRegister(0, Table::Holding)), 5);
  EXPECT_EQ(server.accepted(), 1);
}

TEST(ModbusClient, TimesOutWhenTheDeviceDoesNotAnswer) {
  ModbusServer server;
  server.setHolding(1, 0, {5});
  server.addFault(ModbusFault::noReply().once());
  auto client = clientFor(server);
  // The first value limits connecting, the second the wait for an answer. Only the second is
  // short, so a slow connect cannot be mistaken for the timeout under test.
  client->setTimeouts(5s, 100ms);
  auto session = *Await(client->open(Context()));
  auto r = Await(session.readRegister(0, Table::Holding));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "request timed out");
  // The same session stays usable after a timeout, as the fault applied to one request only.
  EXPECT_EQ(*Await(session.readRegister(0, Table::Holding)), 5);
}

// A late answer must not be taken for the answer to the next request.
TEST(ModbusClient, ALateAnswerDoesNotSpoilTheNextRequest) {
  ModbusServer server;
  // The two registers hold different values so that a mix-up becomes visible: the late answer
  // carries 11, the following requests expect 22.
  server.setHolding(1, 0, {11, 22});
  server.addFault(ModbusFault::delayed(300ms).at(0).once());
  auto client = clientFor(server);
  client->setTimeouts(5s, 100ms);
  auto session = *Await(client->open(Context()));
  ASSERT_FALSE(Await(session.readRegister(0, Table::Holding)).has_value());
  for (int i = 0; i < 3; ++i) {
    auto r = Await(session.readRegister(1, Table::Holding));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, 22);
  }
}

TEST(ModbusClient, RecoversWhenTheDeviceDropsTheConnection) {
  ModbusServer server;
  server.setHolding(1, 0, {5});
  auto client = clientFor(server);
  client->setTimeouts(5s, 500ms);
  auto session = *Await(client->open(Context()));
  ASSERT_TRUE(Await(session.readRegister(0, Table::Holding)).has_value());
  server.dropConnections();
  // Waiting until the server has closed its side makes sure that the next request meets a dead
  // connection.
  ASSERT_TRUE(server.waitUntilNoConnections());
  // The request that meets the dropped connection fails and is not repeated behind the caller's
  // back; the caller decides whether to ask again.
  EXPECT_FALSE(Await(session.readRegister(0, Table::Holding)).has_value());
  // The next request in the same session connects again.
  EXPECT_EQ(*Await(session.readRegister(0, Table::Holding)), 5);
  // The session has to end before the client is opened again, because an open session keeps its
  // turn.
  session.close();
  EXPECT_EQ(Await(Await(client->open(Context()))->readRegister(0, Table::Holding)).value_or(0), 5);
}

TEST(ModbusClient, OpenFailsWhenNothingListens) {
  const int port = testing::freeLoopbackPort();
  Params p;
  p.ConnectionType = kTcp;
  p.Tcp = {"127.0.0.1", port};
  auto client = *NewModbusClient(p);
  auto session = Await(client->open(Context()));
  ASSERT_FALSE(session.has_value());
  // The message names the address and the cause, so it tells which device could not be reached.
  EXPECT_EQ(session.error().message(), "connect tcp://127.0.0.1:" + std::to_string(port) + ": connection refused");

  ModbusServer server;
  server.setHolding(1, 0, {5});
  server.refuseConnections(true);
  auto refused = Await(clientFor(server)->open(Context()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("connection refused"));
  server.refuseConnections(false);
  // The temporary client and session both live until the end of the full expression, long enough
  // for the nested read.
  EXPECT_EQ(Await(Await(clientFor(server)->open(Context()))->readRegister(0, Table::Holding)).value_or(0), 5);
}

// A listener whose accept queue is full drops further connection attempts,
// as an unreachable host does.
TEST(ModbusClient, OpenGivesUpAfterTheConnectTimeout) {
  testing::Socket listener;
  const sockaddr_in loopback = testing::address("127.0.0.1", 0);
  ASSERT_EQ(::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback), 0);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&bound), &len);
  const int port = ntohs(bound.sin_port);
  // The shortest queue that can be asked for, and nothing here ever calls accept(), so established
  // connections stay in it.
  ASSERT_EQ(::listen(listener.fd(), 0), 0);
  Params p;
  p.ConnectionType = kTcp;
  p.Tcp = {"127.0.0.1", port};
  auto client = *NewModbusClient(p);
  client->setTimeouts(100ms, 100ms);
  // Fill the queue until an attempt is dropped; a few suffice.
  std::optional<Error> error;
  // How many connections fit into the queue is up to the system, hence up to eight attempts. Each
  // successful session closes at the end of its round but leaves its place in the queue taken. The
  // loop ends at the first error, which has to be the timeout of 100 ms, shown as 0.1s.
  for (int i = 0; i < 8 && !error; ++i) {
    auto session = Await(client->open(Context()));
    if (!session) error = session.error();
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message(), "connect tcp://127.0.0.1:" + std::to_string(port) + ": i/o timeout after 0.1s");
}

TEST(ModbusClient, ResolvesHostNames) {
  ModbusServer server;
  server.setHolding(1, 0, {5});
  // Takes the server's own settings, including its port, and replaces just the host by a name that
  // has to be looked up.
  Params p = server.params();
  p.Tcp.Host = "localhost";
  auto client = *NewModbusClient(p);
  auto session = Await(client->open(Context()));
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_EQ(*Await(session->readRegister(0, Table::Holding)), 5);
}

// Units 248 to 254 are framed by the client itself: the same requests, the
// same checks of the answers as for every other unit.
TEST(ModbusClient, SpeaksToEveryUnitOverTcp) {
  ModbusServer server;
  server.setHolding(250, 10, {0, 0, 0, 0});
  server.setInput(250, 20, {0x1234, 0x5678});
  auto client = clientFor(server, 250);
  EXPECT_EQ(client->unitId(), 250);
  {
    auto session = *Await(client->open(Context()));
    // Covers both write functions, 6 for a single register and 16 for several, then reads the four
    // registers back together: 7 from the first write and 1, 2, 3 from the second.
    ASSERT_TRUE(Await(session.writeRegister(10, 7)).has_value());
    const std::array<uint16_t, 3> three{1, 2, 3};
    ASSERT_TRUE(Await(session.writeRegisters(11, three)).has_value());
    EXPECT_THAT(*Await(session.readRegisters(10, 4, Table::Holding)), ElementsAre(7, 1, 2, 3));
    EXPECT_EQ(*Await(session.readUint32(20, Table::Input)), 0x12345678u);

    auto missing = Await(session.readRegister(30, Table::Holding));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "modbus exception 2 (illegal data address)");
    auto tooMany = Await(session.readRegisters(10, 126, Table::Holding));
    ASSERT_FALSE(tooMany.has_value());
    EXPECT_EQ(tooMany.error().message(), "read of 126 registers refused: 1 to 125 per request");
  }
  EXPECT_THAT(server.writes(), ElementsAre(ModbusWrite{250, 6, 10, {7}}, ModbusWrite{250, 16, 11, {1, 2, 3}}));
  // The last request is the read of the missing register 30. The read of 126 registers came after
  // it and is not in the log, so it was refused before sending.
  EXPECT_EQ(server.requests().back(), (ModbusRequest{250, 3, 30, 1}));

  // A unit that does not answer in time, then answers on a fresh connection.
  client->setTimeouts(5s, 200ms);
  server.addFault(ModbusFault::noReply().once());
  {
    auto session = *Await(client->open(Context()));
    auto r = Await(session.readRegister(10, Table::Holding));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "request timed out");
    EXPECT_EQ(Await(session.readRegister(10, Table::Holding)).value_or(0), 7);
  }
  // Back to a unit libmodbus addresses itself.
  server.setHolding(1, 10, {9});
  // Changing the unit on the existing client is enough to switch the way it frames requests; the
  // next session reads register 10 of unit 1, which holds 9 instead of 7.
  ASSERT_TRUE(client->setUnitId(1).has_value());
  EXPECT_EQ(Await(Await(client->open(Context()))->readRegister(10, Table::Holding)).value_or(0), 9);
}

TEST(ModbusClient, AClosedSessionRefusesRequests) {
  ModbusServer server;
  server.setHolding(1, 0, {5});
  auto client = clientFor(server);
  auto session = *Await(client->open(Context()));
  // An explicit close() ends the connection while the session object still exists. Later requests
  // fail with their own message and do not connect again, unlike after a drop by the device.
  session.close();
  auto r = Await(session.readRegister(0, Table::Holding));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "connection is closed");
  EXPECT_TRUE(server.waitUntilNoConnections());
}

TEST(ModbusClient, UnitIdAndEncodingChangesHoldForLaterRequests) {
  ModbusServer server;
  server.setHolding(1, 0, {0x0102});
  server.setHolding(2, 0, {0x0304});
  auto client = clientFor(server);
  {
    auto session = *Await(client->open(Context()));
    // The session passes both settings on to its client, so they outlast the session: the client
    // still reports unit 2 after the block. Here register 0 of unit 2 holds 0x0304, which arrives
    // as 0x0403 with its bytes swapped.
    ASSERT_TRUE(session.setUnitId(2).has_value());
    session.setEncoding({Endianness::Little, WordSequence::HighFirst});
    EXPECT_EQ(*Await(session.readRegister(0, Table::Holding)), 0x0403);
  }
  EXPECT_EQ(client->unitId(), 2);
  ASSERT_TRUE(client->setUnitId(1).has_value());
  // The empty encoding restores the default order, high byte and high word first, so 0x0102 is
  // read unchanged.
  client->setEncoding({});
  EXPECT_EQ(Await(Await(client->open(Context()))->readRegister(0, Table::Holding)).value_or(0), 0x0102);
}

// Overlapping polls of one device take turns: no session closes the
// connection under another's requests.
TEST(ModbusClient, SessionsOfOneClientTakeTurns) {
  ModbusServer server;
  server.setHolding(1, 0, std::vector<uint16_t>(10, 7));
  auto client = clientFor(server);
  // The threads only count failures, and the check follows after all of them have been joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto session = Await(client->open(Context()));
        // The session spans two requests, so another session that closed the connection in between
        // would make the second one fail.
        if (!session || !Await(session->readRegisters(0, 10, Table::Holding)) || !Await(session->readRegister(9, Table::Holding))) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Four threads with 25 sessions each make 100 connections, one per session. A higher number
  // would mean that a session lost its connection and had to connect again.
  EXPECT_EQ(server.accepted(), 100);
}

}  // namespace
}  // namespace loadwarden::driver::modbus
