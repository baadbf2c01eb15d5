// Simulated EM-PRO meters over real HTTP: read by the daemon's own driver,
// and kept serving while other clients misbehave.
#include "tools/sitesim/empro.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "core/context.h"
#include "driver/factory.h"
#include "log/memorysink.h"
#include "strategy/current.h"
#include "support/http.h"

namespace loadwarden::sitesim {
namespace {

using ::testing::ElementsAreArray;

// A grid connection with a base load, a charger whose car draws the
// charger's limit on all three phases, and a single-phase PV inverter on
// site L1 at its midday peak. The meter is wired rotated: its L1 measures
// site L3, its L2 site L1, its L3 site L2.
//   site flow: L1 4.5 + 10 - 20 = -5.5, L2 2.25 + 10 = 12.25, L3 3 + 10 = 13
std::shared_ptr<SharedSite> smallSite() {
  auto shared = std::make_shared<SharedSite>();
  Site& site = shared->site;
  EXPECT_TRUE(site.Add(Fuse{.Id = "grid", .Max = {63, 63, 63}}).has_value());
  EXPECT_TRUE(site.Add(BaseLoad{.Id = "house", .Parent = "grid", .Mean = {4.5, 2.25, 3}}).has_value());
  EXPECT_TRUE(site.Add(PvInverter{.Id = "roof",
                                  .Parent = "grid",
                                  .Wiring = {1, 0, 0},
                                  .PeakCurrent = 20,
                                  .DayStartSeconds = -6 * 3600.0,  // t = 0 is midday
                                  .DayLengthSeconds = 12 * 3600.0})
                  .has_value());
  EXPECT_TRUE(site.Add(Charger{.Id = "c1",
                               .Parent = "grid",
                               .Wiring = {1, 2, 3},
                               .Limit = {10, 10, 10},
                               .PluggedIn = Car{.MaxCurrent = 16}})
                  .has_value());
  EXPECT_TRUE(site.Add(Meter{.Id = "main", .At = "grid", .Wiring = {3, 1, 2}}).has_value());
  return shared;
}

class EmProServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto port = server_.Serve("127.0.0.1", 0, "main");
    ASSERT_TRUE(port.has_value()) << port.error().message();
    port_ = *port;
    ASSERT_TRUE(server_.Start().has_value());
    auto driver =
        driver::MakeDriver("main", "PHOENIX_EMPRO", std::make_shared<log::Logger>(std::make_shared<log::MemorySink>()));
    ASSERT_TRUE(driver.has_value()) << driver.error().message();
    driver_ = std::move(*driver);
    ASSERT_TRUE(driver_->Init(ctx_, RawJson{EmProDriverParams("127.0.0.1", port_)}).has_value());
  }

  // The driver's reading of the meter's phases, with their direction.
  Phases read() {
    const auto state = driver_->GetDeviceState(ctx_);
    EXPECT_TRUE(state.has_value()) << state.error().message();
    if (!state || !state->PowerReading) return {};
    EXPECT_TRUE(state->PowerReading->IsValid());
    const strategy::Current c = strategy::ToDirectionalCurrent(*state->PowerReading);
    return {c.L1, c.L2, c.L3};
  }

  Phases measured() {
    std::lock_guard lock(shared_->mu);
    return *shared_->site.Measure("main", shared_->t);
  }

  std::shared_ptr<SharedSite> shared_ = smallSite();
  EmProServer server_{shared_};
  uint16_t port_ = 0;
  const Context ctx_;
  driver::DriverPtr driver_;
};

// The driver reads the model's currents with their signs, as the meter's
// rotated wiring puts them, and again after the car's limit changed.
TEST_F(EmProServerTest, TheDriverReadsTheModelsCurrentsAndSigns) {
  EXPECT_EQ(read(), (Phases{13, -5.5, 12.25}));
  EXPECT_EQ(measured(), (Phases{13, -5.5, 12.25}));

  {
    std::lock_guard lock(shared_->mu);
    shared_->site.FindCharger("c1")->Limit = {6, 6, 6};
  }
  EXPECT_EQ(read(), (Phases{9, -9.5, 8.25}));
  EXPECT_EQ(measured(), (Phases{9, -9.5, 8.25}));

  const auto state = driver_->GetDeviceState(ctx_);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->PowerReading->AC->Power.L2, 230 * -9.5);
  EXPECT_EQ(state->PowerReading->AC->Voltage.L3N, 230);

  const auto metadata = driver_->GetDeviceMetadata(ctx_);
  ASSERT_TRUE(metadata.has_value()) << metadata.error().message();
  EXPECT_EQ(metadata->SerialNumber, "SIM-main");
  EXPECT_EQ(metadata->Model, "EM-PRO");
}

// Sends bytes on a fresh connection and returns the status codes of every
// answer until the server closes it.
std::vector<int> exchange(uint16_t port, const std::string& bytes) {
  testing::Socket sock;
  const timeval hang{.tv_sec = std::chrono::seconds(testing::kHang).count(), .tv_usec = 0};
  ::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &hang, sizeof hang);
  if (!testing::connectTo(sock, port)) return {-1};
  if (::send(sock.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return {-2};
  std::string response;
  char buf[4096];
  for (ssize_t n; (n = ::recv(sock.fd(), buf, sizeof buf, 0)) > 0;) response.append(buf, static_cast<size_t>(n));
  std::vector<int> statuses;
  for (size_t at = 0; (at = response.find("HTTP/1.1 ", at)) != std::string::npos; at += 9) {
    statuses.push_back(std::stoi(response.substr(at + 9, 3)));
  }
  return statuses;
}

// Whatever a client sends, it gets an answer or the door, and the meter
// goes on serving the daemon: also while a client sits on half a request,
// and after one left in the middle of one.
TEST_F(EmProServerTest, AnswersStrictlyAndSurvivesBadClients) {
  const std::string close = "Host: 127.0.0.1\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name, bytes;
    std::vector<int> statuses;
  };
  const Case cases[] = {
      {"unknown path", "GET /nothing HTTP/1.1\r\n" + close, {404}},
      {"query ignored", "GET /information?x=1 HTTP/1.1\r\n" + close, {200}},
      {"two on one connection",
       "GET /measurements? HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing HTTP/1.1\r\n" + close,
       {200, 404}},
      {"HTTP/1.0 closes", "GET /measurements HTTP/1.0\r\n\r\n", {200}},
      {"garbage", std::string("\x16\x03\x01\x02\x00garbage\r\n\r\n", 16), {400}},
      {"no Host", "GET /measurements HTTP/1.1\r\nConnection: close\r\n\r\n", {400}},
      {"a body", "GET /measurements HTTP/1.1\r\nContent-Length: 5\r\n" + close + "hello", {400}},
      {"continuation line", "GET /measurements HTTP/1.1\r\n folded\r\n" + close, {400}},
      {"other method", "DELETE /measurements HTTP/1.1\r\n" + close, {405}},
      {"another protocol", "GET /measurements HTTP/2.0\r\n" + close, {505}},
      {"head too large", "GET /measurements HTTP/1.1\r\nX: " + std::string(8193 - 31, 'a'), {431}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(exchange(port_, c.bytes), ElementsAreArray(c.statuses)) << c.name;
  }

  // One client leaves mid-request; another stays with half a request.
  {
    testing::Socket gone;
    ASSERT_TRUE(testing::connectTo(gone, port_));
    const std::string half = "GET /measurements HTTP/1.1\r\nHo";
    ASSERT_EQ(::send(gone.fd(), half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  }
  testing::Socket waiting;
  ASSERT_TRUE(testing::connectTo(waiting, port_));
  const std::string half = "GET /measurements HTTP/1.1\r\n";
  ASSERT_EQ(::send(waiting.fd(), half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));

  EXPECT_EQ(read(), measured());
}

}  // namespace
}  // namespace loadwarden::sitesim
