#include "metrics/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/memorysink.h"
#include "support/http.h"
#include "metrics/devicegauges.h"

namespace loadwarden::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::bindAnyPort;
using testing::connectTo;
using testing::freePort;
using testing::kHang;
using testing::request;
using testing::Socket;
using testing::waitForListener;

class ServeTest : public ::testing::Test {
 protected:
  ServeTest() { std::tie(ctx, cancel) = withCancel(Context::background()); }
  ~ServeTest() override {
    cancel();
    if (server.joinable()) server.join();
  }

  void start(int port) {
    group.add(1);
    server = std::thread([this, port] { Serve(port, ctx, group, logger); });
  }

  // True when Serve has signalled the group.
  bool returned() {
    auto [deadline, stop] = withTimeout(Context::background(), kHang);
    const bool done = group.wait(deadline);
    stop();
    if (done && server.joinable()) server.join();
    return done;
  }

  bool loggedAnError() const { return sink->text().find(R"("level":"error")") != std::string::npos; }

  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::LoggerPtr logger = std::make_shared<log::Logger>(sink);
  Context ctx;
  CancelFunc cancel;
  WaitGroup group;
  std::thread server;
};

TEST_F(ServeTest, EveryPathAndMethodGetsTheMetrics) {
  DeviceConfigurationMap configs;
  configs["scrape-meter"].Name = "Main meter";
  const auto graph = MakeDeviceGraph(configs, "scrape-meter");
  DeviceState state;
  state.RequestedCurrent = 16;
  graph->GetDevice("scrape-meter")->SetPoll(DevicePoll{.State = state});
  const DeviceGauges gauges = NewDeviceGauges();
  UpdateStateMetrics(gauges.State, *graph);
  UpdateTargetStateMetrics(gauges.TargetState, *graph, {{"scrape-meter", {.CurrentPhase1 = 10}}});

  const int port = freePort();
  start(port);
  ASSERT_TRUE(waitForListener(port));

  const struct {
    const char* method;
    const char* path;
  } cases[] = {
      {"GET", "/metrics"}, {"POST", "/metrics"}, {"GET", "/"},          {"GET", "/any/where?x=1"},
      {"PUT", "/x"},       {"PATCH", "/a/b"},    {"DELETE", "/metrics"}, {"OPTIONS", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto response = request(port, c.method, c.path);
    ASSERT_TRUE(response.has_value());
    EXPECT_THAT(*response, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(*response, HasSubstr("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
    EXPECT_THAT(*response, HasSubstr(
        "\ndevice_state{id=\"scrape-meter\",name=\"Main meter\",part=\"requested_current\"} 16\n"));
    EXPECT_THAT(*response, HasSubstr(
        "\ndevice_target_state{id=\"scrape-meter\",name=\"Main meter\",part=\"ac3_l1\"} 10\n"));
    EXPECT_THAT(*response, HasSubstr("\nprocess_resident_memory_bytes "));
    EXPECT_THAT(*response, HasSubstr("\n# TYPE process_cpu_seconds_total counter\n"));
  }

  const auto head = request(port, "HEAD", "/metrics");
  ASSERT_TRUE(head.has_value());
  EXPECT_THAT(*head, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(*head, Not(HasSubstr("device_state")));

  cancel();
  EXPECT_TRUE(returned());
}

TEST_F(ServeTest, CancellationShutsDownWithoutAnError) {
  const int port = freePort();
  start(port);
  ASSERT_TRUE(waitForListener(port));
  // Scrapers that keep their connection open must not hold the shutdown up:
  // one that has not sent a request yet, one idle after a keep-alive request.
  Socket silent;
  ASSERT_TRUE(connectTo(silent, port));
  Socket kept;
  ASSERT_TRUE(connectTo(kept, port));
  const std::string req = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(kept.fd(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  char first[64];
  ASSERT_GT(::recv(kept.fd(), first, sizeof first, 0), 0);  // the response has begun: the request is done

  cancel();
  ASSERT_TRUE(returned());
  EXPECT_FALSE(loggedAnError()) << sink->text();
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 2u) << sink->text();
  EXPECT_THAT(lines[0], HasSubstr(R"("level":"info")"));
  EXPECT_THAT(lines[0], HasSubstr(R"("msg":"Starting metrics HTTP server","port":)" + std::to_string(port) + "}"));
  EXPECT_THAT(lines[1], HasSubstr(R"("level":"info")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("msg":"Shut down metrics HTTP server"})"));
  Socket after;
  EXPECT_FALSE(connectTo(after, port)) << "still listening";
}

TEST_F(ServeTest, ARequestOutlastingTheGraceIsReported) {
  const int port = freePort();
  start(port);
  ASSERT_TRUE(waitForListener(port));
  // A client that trickles a body it never finishes keeps its request running.
  Socket slow;
  ASSERT_TRUE(connectTo(slow, port));
  const std::string head =
      "POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\nExpect: 100-continue\r\n\r\n";
  ASSERT_EQ(::send(slow.fd(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // "100 Continue" tells that the server has taken the request and waits for its body.
  char interim[64];
  const ssize_t n = ::recv(slow.fd(), interim, sizeof interim, 0);
  ASSERT_GT(n, 0);
  ASSERT_THAT(std::string(interim, static_cast<size_t>(n)), StartsWith("HTTP/1.1 100"));

  cancel();
  const auto until = std::chrono::steady_clock::now() + kHang;
  while (!sink->findMessage("Error while shutting down metrics HTTP server") &&
         std::chrono::steady_clock::now() < until) {
    ::send(slow.fd(), "x", 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(200ms);
  }
  const auto error = sink->findMessage("Error while shutting down metrics HTTP server");
  ASSERT_TRUE(error.has_value()) << sink->text();
  EXPECT_THAT(*error, HasSubstr(R"("level":"error")"));
  EXPECT_THAT(*error, HasSubstr(R"("error":"context deadline exceeded")"));

  ::shutdown(slow.fd(), SHUT_RDWR);  // the client gives up: now the server can stop
  ASSERT_TRUE(returned());
  EXPECT_FALSE(sink->findMessage("Error while running metrics HTTP server").has_value()) << sink->text();
  EXPECT_THAT(sink->lines().back(), HasSubstr(R"("msg":"Shut down metrics HTTP server")"));
}

// The process may be told to stop while the server is still starting.
TEST_F(ServeTest, CancelledBeforeOrDuringStartReturns) {
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "before" : "during");
    auto [runCtx, stop] = withCancel(Context::background());
    sink->clear();
    if (before) stop();
    group.add(1);
    std::thread serving([&, runCtx = runCtx] { Serve(freePort(), runCtx, group, logger); });
    stop();
    auto [deadline, stopWaiting] = withTimeout(Context::background(), kHang);
    EXPECT_TRUE(group.wait(deadline));
    stopWaiting();
    serving.join();
    EXPECT_FALSE(loggedAnError()) << sink->text();
    EXPECT_TRUE(sink->findMessage("Shut down metrics HTTP server").has_value());
  }
}

TEST_F(ServeTest, PortInUseIsReportedAndServeReturns) {
  // Taken with the options a careless server sets: a listener that also sets
  // SO_REUSEPORT would share this port without a word instead of failing.
  Socket taken;
  const int yes = 1;
  ::setsockopt(taken.fd(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(taken.fd(), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  const int port = bindAnyPort(taken);
  ASSERT_EQ(::listen(taken.fd(), 1), 0);

  start(port);
  ASSERT_TRUE(returned()) << "Serve did not return although it cannot listen";
  const auto error = sink->findMessage("Error while running metrics HTTP server");
  ASSERT_TRUE(error.has_value()) << sink->text();
  EXPECT_THAT(*error, HasSubstr(R"("level":"error")"));
  EXPECT_THAT(*error, HasSubstr(R"("error":"listen tcp :)" + std::to_string(port) +
                                R"(: bind: address already in use")"));
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines.back(), HasSubstr(R"("msg":"Shut down metrics HTTP server")"));
}

}  // namespace
}  // namespace loadwarden::metrics
