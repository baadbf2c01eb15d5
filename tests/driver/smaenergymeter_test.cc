// The SMA energy meter driver against real multicast datagrams on the loopback
// interface. Port 9522 is the meter's and every test process of this program
// may run at the same time, so each test sends from a 127.x address of its
// own process and polls with that address as the sender filter; what other
// processes send to the group is then simply ignored.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "core/clock.h"
#include "driver/smaenergymeter/smaenergymeter.h"
#include "support/print.h"

namespace loadwarden::driver::smaenergymeter {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint16_t kSuSyId = 349;

// ---- datagrams ---------------------------------------------------------------

// Builds a meter datagram block by block; bytes() adds the end marker.
class Datagram {
 public:
  explicit Datagram(uint32_t serial, uint16_t suSyId = kSuSyId, uint16_t protocol = 0x6069) {
    const uint8_t start[] = {'S', 'M', 'A', 0, 0x00, 0x04, 0x02, 0xa0, 0x00, 0x00, 0x00, 0x01, 0x02, 0x44, 0x00, 0x10};
    bytes_.assign(std::begin(start), std::end(start));
    put(protocol, 2);
    put(suSyId, 2);
    put(serial, 4);
    put(0x0a0b0c0d, 4);  // ticker
  }

  Datagram& block(uint8_t channel, uint8_t value, uint8_t type, uint8_t tariff = 0) {
    bytes_.insert(bytes_.end(), {channel, value, type, tariff});
    return *this;
  }
  Datagram& average(uint8_t value, uint32_t v) {
    block(0, value, 4);
    put(v, 4);
    return *this;
  }
  Datagram& counter(uint8_t value, uint64_t v) {
    block(0, value, 8);
    put(v, 8);
    return *this;
  }
  Datagram& version(uint8_t major, uint8_t minor, uint8_t build, char release) {
    block(144, 0, 0);
    bytes_.insert(bytes_.end(), {major, minor, build, static_cast<uint8_t>(release)});
    return *this;
  }
  Datagram& raw(std::initializer_list<uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes);
    return *this;
  }
  // Blocks of a kind the driver skips, up to the given datagram size.
  Datagram& padTo(size_t size) {
    while (bytes_.size() + 4 < size) {
      block(0, 0, 0x80);
      put(0, 4);
    }
    return *this;
  }
  std::vector<uint8_t> bytes() const {
    auto out = bytes_;
    out.insert(out.end(), {0, 0, 0, 0});
    return out;
  }

 private:
  void put(uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t> bytes_;
};

// Averages by OBIS value group (C): volts and amperes in thousandths, watts in tenths.
using Averages = std::map<uint8_t, uint32_t>;

const Averages kReadings{
    {1, 45678},  {2, 0},      {13, 990},  {14, 50012},                           // totals, power factor, frequency
    {21, 12345}, {22, 0},     {31, 5123}, {32, 230123},                          // L1
    {41, 14000}, {42, 0},     {51, 6234}, {52, 231456},                          // L2
    {61, 0},     {62, 19876}, {71, 7345}, {72, 229789},                          // L3 feeds in
};

// What a meter sends, in its order: the totals, then each phase, then the
// version. With the frequency block it is 608 bytes long, without it 600.
Datagram meterDatagram(uint32_t serial, const Averages& overrides = {}, bool frequency = true) {
  Averages a = kReadings;
  for (const auto& [k, v] : overrides) a[k] = v;
  Datagram d(serial);
  auto quantities = [&](uint8_t base) {
    for (uint8_t c : {1, 2, 3, 4, 9, 10}) {
      d.average(base + c, a[base + c]);
      d.counter(base + c, 1'000'000u * (base + c));
    }
  };
  quantities(0);
  d.average(13, a[13]);
  if (frequency) d.average(14, a[14]);
  for (uint8_t base : {20, 40, 60}) {
    quantities(base);
    for (uint8_t c : {11, 12, 13}) d.average(base + c, a[base + c]);
  }
  d.version(2, 3, 4, 'R');
  return d;
}

// The state the driver should make of the readings, with its arithmetic.
DeviceState expectedState(const Averages& a, Timestamp at) {
  auto v = [&](uint8_t c) { return a.at(c) / 1000.0; };
  auto p = [&](uint8_t in, uint8_t out) { return a.at(in) / 10.0 - a.at(out) / 10.0; };
  ThreePhasePowerReading ac;
  ac.Voltage.L1N = v(32);
  ac.Voltage.L2N = v(52);
  ac.Voltage.L3N = v(72);
  ac.Current = {v(31), v(51), v(71)};
  ac.Power = {p(21, 22), p(41, 42), p(61, 62), p(1, 2)};
  DeviceState state;
  state.PowerReading = PowerReading{.AC = ac, .Timestamp = at};
  state.EnergyReading = EnergyReading{};
  return state;
}

// ---- the sender --------------------------------------------------------------

// A 127.x address of this process's own; role tells several apart.
std::string processAddress(int role) {
  const auto pid = static_cast<uint32_t>(::getpid());
  return fmt::format("127.{}.{}.{}", 64 * (role + 1) + ((pid >> 16) & 63), (pid >> 8) & 255, pid & 255);
}

// Sends datagrams to the group on the loopback interface only, from the given
// source address, every 100 ms until it is dropped: a poll joins the group at
// a moment the sender does not know, and nothing sent before reaches it.
class Sender {
 public:
  Sender(const std::string& source, std::vector<std::vector<uint8_t>> datagrams) : datagrams_(std::move(datagrams)) {
    sock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(sock_, 0) << std::strerror(errno);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    EXPECT_EQ(::bind(sock_, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << std::strerror(errno);
    in_addr loopback{};
    ::inet_pton(AF_INET, "127.0.0.1", &loopback);
    const unsigned char loop = 1, ttl = 0;
    EXPECT_EQ(::setsockopt(sock_, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback), 0);
    EXPECT_EQ(::setsockopt(sock_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop), 0);
    EXPECT_EQ(::setsockopt(sock_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl), 0);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  Sender(const std::string& source, std::vector<uint8_t> datagram)
      : Sender(source, std::vector<std::vector<uint8_t>>{std::move(datagram)}) {}
  ~Sender() {
    thread_.request_stop();
    thread_.join();
    EXPECT_EQ(sendError_.load(), 0) << std::strerror(sendError_.load());
    ::close(sock_);
  }

 private:
  void run(std::stop_token stop) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9522);
    ::inet_pton(AF_INET, "239.12.255.254", &to.sin_addr);
    std::mutex mu;
    std::condition_variable_any cv;
    for (size_t i = 0; !stop.stop_requested(); ++i) {
      const auto& d = datagrams_[i % datagrams_.size()];
      if (::sendto(sock_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        sendError_ = errno;
      }
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, 100ms, [] { return false; });
    }
  }

  std::vector<std::vector<uint8_t>> datagrams_;
  int sock_ = -1;
  std::atomic<int> sendError_{0};
  std::jthread thread_;
};

// ---- fixture -----------------------------------------------------------------

std::string errorOf(const auto& result) { return result ? std::string() : result.error().message(); }

class SmaEnergyMeterTest : public ::testing::Test {
 protected:
  SmaEnergyMeterTest() : scoped_(clock_) {}

  // A meter on the loopback interface that takes datagrams from sender only
  // (keys in another case than the documented ones: they match regardless).
  std::shared_ptr<SmaEnergyMeter> meter(const std::string& sender) {
    auto m = std::make_shared<SmaEnergyMeter>();
    auto r = m->Init(ctx_, RawJson{R"({"networkinterfacename":"lo","IPV4":")" + sender + "\"}"});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return m;
  }

  // One poll while datagrams are sent from this process's address.
  Result<DeviceState> pollWhileSending(SmaEnergyMeter& m, std::vector<std::vector<uint8_t>> datagrams,
                                       const Context& ctx = Context::background()) {
    Sender sender(self_, std::move(datagrams));
    return m.GetDeviceState(ctx);
  }
  Result<DeviceState> pollWhileSending(SmaEnergyMeter& m, std::vector<uint8_t> datagram) {
    return pollWhileSending(m, std::vector<std::vector<uint8_t>>{std::move(datagram)});
  }

  DeviceMetadata metadata(SmaEnergyMeter& m) {
    auto r = m.GetDeviceMetadata(ctx_);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(DeviceMetadata{});
  }

  ManualClock clock_;
  ScopedClock scoped_;
  Context ctx_;
  const std::string self_ = processAddress(0);
  const std::string nobody_ = processAddress(1);  // no one sends from here
};

// ---- polls ---------------------------------------------------------------------

TEST_F(SmaEnergyMeterTest, TurnsAFullSizeDatagramIntoStateAndMetadata) {
  auto m = meter(self_);
  const auto datagram = meterDatagram(3004000123).bytes();
  ASSERT_EQ(datagram.size(), 608u);
  auto state = pollWhileSending(*m, datagram);
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_EQ(*state, expectedState(kReadings, clock_.now()));
  // Spot checks of the scaling and signs, written out.
  EXPECT_EQ(state->PowerReading->AC->Voltage.L1N, 230.123);
  EXPECT_EQ(state->PowerReading->AC->Current.L3, 7.345);
  EXPECT_EQ(state->PowerReading->AC->Power.L3, -1987.6);
  EXPECT_EQ(state->PowerReading->AC->Power.Total, 4567.8);

  EXPECT_EQ(metadata(*m), (DeviceMetadata{.Model = "",
                                          .SerialNumber = "3004000123",
                                          .FirmwareVersion = "2.3.4R",
                                          .Additional = AdditionalValues{{"SuSyId", "349"}}}));
}

TEST_F(SmaEnergyMeterTest, PowerIsDrawnMinusFedIn) {
  struct Case {
    uint32_t drawn, fedIn;
    double power;
  };
  auto m = meter(self_);
  for (const auto& c : {Case{0, 23456, -2345.6}, Case{23456, 0, 2345.6}, Case{500, 500, 0}}) {
    auto state = pollWhileSending(*m, meterDatagram(3004000201, {{21, c.drawn}, {22, c.fedIn}}).bytes());
    ASSERT_TRUE(state.has_value()) << state.error().message();
    EXPECT_EQ(state->PowerReading->AC->Power.L1, c.power) << c.drawn << " - " << c.fedIn;
  }
}

TEST_F(SmaEnergyMeterTest, AShorterDatagramIsTakenAfterTwoSecondsAndDecodedFromItsOwnBytes) {
  auto m = meter(self_);
  const auto datagram = meterDatagram(3004000202, {}, /*frequency=*/false).bytes();
  ASSERT_EQ(datagram.size(), 600u);
  const auto start = Steady::now();
  auto state = pollWhileSending(*m, datagram);
  EXPECT_GE(Steady::now() - start, 2s);
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_EQ(*state, expectedState(kReadings, clock_.now()));
  EXPECT_EQ(metadata(*m).SerialNumber, "3004000202");
}

TEST_F(SmaEnergyMeterTest, AFullSizeDatagramIsPreferredToAShorterOne) {
  auto m = meter(self_);
  auto state = pollWhileSending(*m, {meterDatagram(3004000203, {}, false).bytes(), meterDatagram(3004000204).bytes()});
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_EQ(metadata(*m).SerialNumber, "3004000204");
}

TEST_F(SmaEnergyMeterTest, QuantitiesWhoseBlocksAreMissingStayAbsent) {
  auto m = meter(self_);
  // Without 22.4.0 (L1 fed in), 32.4.0 (L1 voltage) and 71.4.0 (L3 current);
  // skipped blocks keep it at full size so the poll takes it at once.
  Datagram d(3004000205);
  for (const auto& [c, v] : kReadings) {
    if (c != 22 && c != 32 && c != 71) d.average(c, v);
  }
  const auto datagram = d.padTo(608).bytes();
  ASSERT_EQ(datagram.size(), 608u);
  auto state = pollWhileSending(*m, datagram);
  ASSERT_TRUE(state.has_value()) << state.error().message();
  DeviceState expected = expectedState(kReadings, clock_.now());
  expected.PowerReading->AC->Power.L1.reset();
  expected.PowerReading->AC->Voltage.L1N.reset();
  expected.PowerReading->AC->Current.L3.reset();
  EXPECT_EQ(*state, expected);
  // No version block: no firmware.
  EXPECT_EQ(metadata(*m), (DeviceMetadata{.SerialNumber = "3004000205",
                                          .Additional = AdditionalValues{{"SuSyId", "349"}}}));
}

TEST_F(SmaEnergyMeterTest, ADatagramThatDoesNotDecodeFailsThePollAndClearsTheMetadata) {
  struct Case {
    std::string name;
    std::vector<uint8_t> datagram;
    std::string error;
  };
  auto misSigned = meterDatagram(3004000207).bytes();
  misSigned[2] = 'B';
  const Case cases[] = {
      {"measurement type 3", Datagram(3004000206).average(1, 10).block(0, 1, 3).raw({0, 0, 0, 0}).padTo(608).bytes(),
       "parse datagram: invalid measurement type: 3"},
      {"signature", misSigned, "not an SMA energy meter packet"},
      {"protocol", Datagram(3004000208, kSuSyId, 0x6065).padTo(608).bytes(), "not an SMA energy meter packet"},
      {"counter cut by the end marker", Datagram(3004000209).padTo(600).raw({0, 1, 8, 0, 0, 0, 0, 0}).bytes(),
       "parse datagram: block at offset 596 runs past the end"},
  };
  auto m = meter(self_);
  for (const auto& c : cases) {
    ASSERT_EQ(c.datagram.size(), 608u) << c.name;
    auto good = pollWhileSending(*m, meterDatagram(3004000210).bytes());
    ASSERT_TRUE(good.has_value()) << good.error().message();
    ASSERT_EQ(metadata(*m).SerialNumber, "3004000210");

    EXPECT_EQ(errorOf(pollWhileSending(*m, c.datagram)), c.error) << c.name;
    EXPECT_EQ(metadata(*m), DeviceMetadata{}) << c.name;
  }
}

TEST_F(SmaEnergyMeterTest, ASenderFilterThatMatchesNoSenderFailsAfterFourSeconds) {
  auto m = meter(nobody_);
  const auto start = Steady::now();
  auto state = pollWhileSending(*m, meterDatagram(3004000211).bytes());
  EXPECT_GE(Steady::now() - start, 4s);
  EXPECT_EQ(errorOf(state), "read from udp: read: i/o timeout");
  EXPECT_EQ(metadata(*m), DeviceMetadata{});
}

TEST_F(SmaEnergyMeterTest, TheWaitEndsWithThePollsContext) {
  auto m = meter(nobody_);
  {
    // Cancelled while waiting.
    auto [ctx, cancel] = withCancel(ctx_);
    std::jthread canceller([cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    EXPECT_EQ(errorOf(pollWhileSending(*m, {meterDatagram(3004000212).bytes()}, ctx)),
              "read from udp: context canceled");
  }
  {
    // A deadline before the meter's own.
    auto [ctx, cancel] = withTimeout(ctx_, 200ms);
    EXPECT_EQ(errorOf(pollWhileSending(*m, {meterDatagram(3004000212).bytes()}, ctx)),
              "read from udp: context deadline exceeded");
    cancel();
  }
}

TEST_F(SmaEnergyMeterTest, TwoMetersPolledAtOnceBothGetTheDatagram) {
  auto a = meter(self_);
  auto b = meter(self_);
  Sender sender(self_, meterDatagram(3004000213).bytes());
  auto pollA = std::async(std::launch::async, [&] { return a->GetDeviceState(ctx_); });
  auto pollB = std::async(std::launch::async, [&] { return b->GetDeviceState(ctx_); });
  for (auto* poll : {&pollA, &pollB}) {
    auto state = poll->get();
    EXPECT_TRUE(state.has_value()) << state.error().message();
  }
  EXPECT_EQ(metadata(*a).SerialNumber, "3004000213");
  EXPECT_EQ(metadata(*b).SerialNumber, "3004000213");
}

// ---- no traffic ------------------------------------------------------------------

TEST_F(SmaEnergyMeterTest, MetadataBeforeAnyPollIsEmpty) {
  auto m = meter(self_);
  EXPECT_EQ(metadata(*m), DeviceMetadata{});
}

TEST_F(SmaEnergyMeterTest, InitRefusesBadParametersAndUnknownInterfaces) {
  SmaEnergyMeter m;
  EXPECT_EQ(errorOf(m.Init(ctx_, RawJson{"{}"})), "");  // the default interface, any sender
  EXPECT_TRUE(errorOf(m.Init(ctx_, RawJson{"{\"IpV4\":"})).starts_with("unmarshal JSON params: "));
  EXPECT_TRUE(errorOf(m.Init(ctx_, RawJson{"{\"IpV4\":5}"})).starts_with("unmarshal JSON params: "));
  EXPECT_EQ(errorOf(m.Init(ctx_, RawJson{R"({"NetworkInterfaceName":"nosuch0"})"})),
            "interface by name: nosuch0: no such device");
}

TEST_F(SmaEnergyMeterTest, IsAReadOnlyMeter) {
  SmaEnergyMeter m;
  EXPECT_EQ(errorOf(m.ApplyTargetState(ctx_, TargetDeviceState{16, 16, 16, 48})), "apply target state: not implemented");
  EXPECT_FALSE(m.IsControllable());
  EXPECT_FALSE(m.DistributeCurrent());
}

// ---- the decoder alone -------------------------------------------------------------

TEST(SmaEnergyMeterParse, NoCutOfADatagramIsReadPastItsEnd) {
  const auto full = meterDatagram(3004000214).bytes();
  for (size_t n = 0; n <= full.size(); ++n) {
    // A copy of exactly n bytes, so a read past it is one past the allocation.
    const std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<ptrdiff_t>(n));
    auto packet = ParseDatagram(cut);
    const std::string error = errorOf(packet);
    if (n < 18) {
      EXPECT_EQ(error, "not an SMA energy meter packet") << n;
    } else if (n < 32) {
      EXPECT_EQ(error, fmt::format("parse datagram: datagram of {} bytes is shorter than its header", n)) << n;
    } else if (packet) {
      EXPECT_EQ(packet->Serial, 3004000214u);
    } else {
      EXPECT_TRUE(error.starts_with("parse datagram: ")) << n << ": " << error;
    }
  }
}

TEST(SmaEnergyMeterParse, KeysBlocksByObisTextAndKeepsTheLastOfAKey) {
  const auto datagram = Datagram(4000000001, 0xffff)
                            .average(1, 7)
                            .average(1, 8)
                            .counter(1, 0x0102030405060708)
                            .block(2, 3, 200, 9)
                            .raw({1, 2, 3, 4})
                            .version(10, 0, 255, '\xe9')
                            .bytes();
  auto packet = ParseDatagram(datagram);
  ASSERT_TRUE(packet.has_value()) << packet.error().message();
  EXPECT_EQ(packet->SuSyId, 0xffff);
  EXPECT_EQ(packet->Serial, 4000000001u);
  EXPECT_EQ(packet->Ticker, 0x0a0b0c0du);
  std::vector<std::string> keys;
  for (const auto& [k, b] : packet->ObisBlocks) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"1-0:1.4.0", "1-0:1.8.0", "1-144:0.0.0", "1-2:3.200.9"}));
  EXPECT_EQ(packet->ObisBlocks["1-0:1.4.0"].Data.CurrentAverage, 8u);
  EXPECT_EQ(packet->ObisBlocks["1-0:1.8.0"].Data.EnergyReading, 0x0102030405060708u);
  // Any release byte gives valid text.
  EXPECT_EQ(packet->ObisBlocks["1-144:0.0.0"].Data.SoftwareVersion, "10.0.255\u00e9");
}

}  // namespace
}  // namespace loadwarden::driver::smaenergymeter
