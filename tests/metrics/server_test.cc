/*
 * Runs Serve on a real TCP port and checks the raw bytes that come back, so status lines, headers
 * and closes are tested as a client meets them. The usual path is that the fixture starts Serve on
 * a thread, waitForListener holds the test until connections are accepted, clients talk to the
 * server, and cancel() followed by returned() ends the run before the log is examined. Context,
 * wait group, thread and log sink are shared through the fixture. The group must be added to
 * before it is waited on, and a running server must be cancelled before its thread is joined.
 */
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
#include <atomic>
#include <string_view>
#include <tuple>

#include <zlib.h>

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

// Sends text on sock, all of it.
bool sendAll(const Socket& sock, std::string_view text) {
  // A short write counts as a failure, since the rest is not retried. MSG_NOSIGNAL turns a send to
  // a closed peer into an error return, where SIGPIPE would end the test process.
  return ::send(sock.fd(), text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Everything the server sends until it closes the connection; nothing when it
// has not closed it after kHang.
std::optional<std::string> readToClose(int fd) {
  // The timeout bounds a single recv, not the whole read: a server that sends something within
  // each kHang keeps the loop going.
  const timeval timeout{.tv_sec = std::chrono::seconds(kHang).count(), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string received;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      received.append(buf, static_cast<size_t>(n));
      continue;
    }
    // A reset counts as a close too: closing a socket with unread input can make the kernel send
    // RST instead of an orderly end. What arrived before it is kept.
    if (n == 0 || errno == ECONNRESET) return received;
    // A timeout drops the bytes read so far. An empty string is therefore different from no value:
    // it means the server closed without sending anything.
    if (errno != EINTR) return std::nullopt;  // timed out: still open
  }
}

// The raw text of one exchange on a fresh connection, up to the server's close.
std::optional<std::string> converse(int port, std::string_view text) {
  Socket sock;
  // A failed connect or send gives the same empty result as a connection the server left open.
  if (!connectTo(sock, port) || !sendAll(sock, text)) return std::nullopt;
  return readToClose(sock.fd());
}

// A client that sends its request a byte at a time, every 200 ms, for as long
// as the server lets it: first what it has to send, then more header lines.
class Trickler {
 public:
  Trickler(int port, std::string prefix = "") : prefix_(std::move(prefix)) {
    // Connected before the thread starts, so connected_ is settled when the constructor returns
    // and the thread does not race with the connect.
    connected_ = connectTo(sock_, port);
    thread_ = std::jthread([this](std::stop_token stop) {
      // The text lacks the blank line that ends a header block. Once it is used up, the x bytes
      // only lengthen the X-Slow value, so the request is never complete.
      std::string text = prefix_ + "GET /metrics HTTP/1.1\r\nX-Slow: ";
      for (size_t i = 0; !stop.stop_requested(); ++i) {
        const char c = i < text.size() ? text[i] : 'x';
        if (::send(sock_.fd(), &c, 1, MSG_NOSIGNAL) != 1) return;  // cut off
        // Counts bytes handed to the kernel, not bytes the server has read. Tests poll it from
        // their own thread, hence the atomic.
        sent_.fetch_add(1);
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  ~Trickler() { stop(); }
  bool connected() const { return connected_; }
  size_t sent() const { return sent_.load(); }
  int fd() const { return sock_.fd(); }
  // Can be called again, because the thread is no longer joinable after the first join. The stop
  // request is looked at between bytes, so the join has to wait for the current pause to end.
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Socket sock_;
  std::string prefix_;
  bool connected_ = false;
  std::atomic<size_t> sent_ = 0;
  // Declared last, so the members its function uses are constructed before it and destroyed after
  // it.
  std::jthread thread_;
};

// The loopback address ::1, when this machine has IPv6.
bool haveIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // Creating the socket is not proof enough: a kernel can support IPv6 while no interface has ::1,
  // and that shows at the bind. The port is left at 0, so the kernel picks a free one and a busy
  // port cannot spoil the answer.
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// One GET over ::1, up to the server's close.
std::optional<std::string> requestOverIpv6(int port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  std::optional<std::string> response;
  // Connection: close makes the server end the exchange; on a kept-alive connection readToClose
  // would run into its timeout.
  const std::string req = "GET /metrics HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n";
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    response = readToClose(fd);
  }
  ::close(fd);
  return response;
}

// The body of a response, gunzipped; nothing when it is not gzip.
std::optional<std::string> gunzip(std::string_view packed) {
  z_stream zs{};
  // 15 is the largest window size, and adding 16 makes zlib accept the gzip wrapper alone. A body
  // sent uncompressed therefore fails in inflate and gives nothing.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  int r = Z_OK;
  char buf[16384];
  // Z_OK means there may be more to come. Input that breaks off early makes a later call return
  // Z_BUF_ERROR for want of progress, which ends the loop.
  while (r == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    r = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the space inflate left unused, so the difference is what it wrote: with 12384
    // of 16384 bytes left over, 4000 are appended.
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  // Z_STREAM_END is returned after the gzip trailer has been checked, so a truncated or damaged
  // body is not passed on as text.
  if (r != Z_STREAM_END) return std::nullopt;
  return out;
}

// Runs Serve on a thread of its own with a log kept in memory. The thread's function captures
// this, so it has to be joined before the members are destroyed; returned() and the destructor see
// to that.
class ServeTest : public ::testing::Test {
 protected:
  ServeTest() { std::tie(ctx, cancel) = withCancel(Context::background()); }
  ~ServeTest() override {
    // Needed when a failed assertion leaves a test early: without the cancellation the join below
    // would wait for a server that nobody stops.
    cancel();
    if (server.joinable()) server.join();
  }

  void start(int port, const ServerLimits& limits = {}, Pages pages = {}) {
    // Added here and not on the new thread: otherwise returned() could find the group at zero
    // before the thread has run and take that for the end of Serve.
    group.add(1);
    // limits and pages are captured by value, since the caller's arguments may be temporaries that
    // are gone before Serve reads them.
    server = std::thread([this, port, limits, pages] { Serve(port, ctx, group, logger, limits, pages); });
  }

  // True when Serve has signalled the group.
  bool returned() {
    // A context of its own with a deadline, not ctx, which callers have often cancelled by now.
    auto [deadline, stop] = withTimeout(Context::background(), kHang);
    const bool done = group.wait(deadline);
    stop();
    // Joined only once the group has been signalled. After a timeout a join here could block, so
    // the test gets its false first and the destructor does the joining.
    if (done && server.joinable()) server.join();
    return done;
  }

  // Searches the JSON text of the whole log, so one line at error level is enough.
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
  // The gauges have to be set before the first request. The requested current of 16 comes out as
  // part requested_current, and the target of 10 on phase 1 as part ac3_l1.
  UpdateStateMetrics(gauges.State, *graph);
  UpdateTargetStateMetrics(gauges.TargetState, *graph, {{"scrape-meter", {.CurrentPhase1 = 10}}});

  const int port = freePort();
  start(port);
  ASSERT_TRUE(waitForListener(port));

  // The targets include a query, the asterisk form and CONNECT's host and port, and the methods go
  // beyond the common ones. No pages are registered in this test, so the answer must be the same
  // for each.
  const struct {
    const char* method;
    const char* path;
  } cases[] = {
      {"GET", "/metrics"}, {"POST", "/metrics"}, {"GET", "/"},          {"GET", "/any/where?x=1"},
      {"PUT", "/x"},       {"PATCH", "/a/b"},    {"DELETE", "/metrics"}, {"OPTIONS", "*"},
      {"TRACE", "/"},      {"PROPFIND", "/dav"}, {"M-SEARCH", "*"},     {"CONNECT", "127.0.0.1:2112"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto response = request(port, c.method, c.path);
    ASSERT_TRUE(response.has_value());
    EXPECT_THAT(*response, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(*response, HasSubstr("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
    // The newlines at both ends pin the match to a whole line: a value of 160 would not pass for
    // 16.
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
  // A gauge name could come only from a body, which an answer to HEAD must not have.
  EXPECT_THAT(*head, Not(HasSubstr("device_state")));

  cancel();
  EXPECT_TRUE(returned());
}

TEST_F(ServeTest, PagesAnswerGetAndHeadAtTheirPathOnly) {
  // The page map is copied on its way to Serve. Behind a shared_ptr, the counter is the same one
  // for every copy of the callback.
  auto served = std::make_shared<std::atomic<int>>(0);
  const std::string big(4000, 'x');
  Pages pages;
  pages.emplace("/page", Page{.contentType = "text/html; charset=utf-8",
                              .headers = "X-Page: yes\r\n",
                              .body = [served] {
                                ++*served;
                                return std::make_shared<const std::string>("<p>hello</p>");
                              }});
  pages.emplace("/big.json", Page{.contentType = "application/json",
                                  .body = [big] { return std::make_shared<const std::string>(big); }});
  // Larger than any socket buffer: it goes out over many sends.
  auto huge = std::make_shared<const std::string>([] {
    std::string text;
    // Running numbers, not one repeated letter, so that a piece sent twice, left out or misplaced
    // makes the comparison below fail.
    for (int i = 0; text.size() < 3'000'000; ++i) text += std::to_string(i) + ",";
    return text;
  }());
  pages.emplace("/huge", Page{.contentType = "text/plain", .body = [huge] { return huge; }});
  const int port = freePort();
  start(port, {}, pages);
  ASSERT_TRUE(waitForListener(port));

  // Query and fragment are not part of the path that is looked up, so the three targets lead to
  // one page.
  for (const char* path : {"/page", "/page?refresh=1", "/page#top"}) {
    SCOPED_TRACE(path);
    const auto response = request(port, "GET", path);
    ASSERT_TRUE(response.has_value());
    EXPECT_THAT(*response, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(*response, HasSubstr("\r\nContent-Type: text/html; charset=utf-8\r\n"));
    EXPECT_THAT(*response, HasSubstr("\r\nX-Page: yes\r\n"));
    EXPECT_THAT(*response, HasSubstr("\r\nCache-Control: no-store\r\n"));
    EXPECT_THAT(*response, HasSubstr("\r\nX-Content-Type-Options: nosniff\r\n"));
    EXPECT_THAT(*response, HasSubstr("\r\n\r\n<p>hello</p>"));
  }
  // A proxy's absolute form names the same page.
  auto absolute = converse(port, "GET http://127.0.0.1/page HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(absolute.has_value());
  EXPECT_THAT(*absolute, HasSubstr("<p>hello</p>"));

  const auto head = request(port, "HEAD", "/page");
  ASSERT_TRUE(head.has_value());
  EXPECT_THAT(*head, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(*head, Not(HasSubstr("hello")));

  // Nothing served here changes anything, so nothing but reading is offered.
  const int before = served->load();
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    const auto refused = request(port, method, "/page");
    ASSERT_TRUE(refused.has_value());
    EXPECT_THAT(*refused, StartsWith("HTTP/1.1 405 Method Not Allowed\r\n"));
    EXPECT_THAT(*refused, HasSubstr("\r\nAllow: GET, HEAD\r\n"));
  }
  // The count has not moved, so the refusals were decided by the method alone, without building
  // the page.
  EXPECT_EQ(served->load(), before);

  const auto whole = request(port, "GET", "/huge");
  ASSERT_TRUE(whole.has_value());
  EXPECT_THAT(*whole, HasSubstr("\r\nContent-Length: " + std::to_string(huge->size()) + "\r\n"));
  // Comparing everything after the blank line shows that no byte was lost or added over the many
  // sends.
  EXPECT_TRUE(whole->ends_with("\r\n\r\n" + *huge));

  // Every other path, a longer one and a prefix included, is still the metrics.
  for (const char* path : {"/", "/pages", "/page/x", "/metrics", "/PAGE"}) {
    SCOPED_TRACE(path);
    const auto response = request(port, "GET", path);
    ASSERT_TRUE(response.has_value());
    // The content type tells metrics from pages here. "/PAGE" shows that paths are matched with
    // regard to case, "/page/x" that a page does not cover what lies below it.
    EXPECT_THAT(*response, HasSubstr("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
  }

  // A large body goes compressed to a client that takes gzip.
  auto packed = converse(port,
                         "GET /big.json HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(packed.has_value());
  EXPECT_THAT(*packed, HasSubstr("\r\nContent-Encoding: gzip\r\n"));
  const size_t bodyAt = packed->find("\r\n\r\n");
  ASSERT_NE(bodyAt, std::string::npos);
  // Adding 4 steps over the blank line that ends the headers. The rest, up to the close, must be
  // one gzip stream that unpacks to the original 4000 bytes.
  EXPECT_EQ(gunzip(packed->substr(bodyAt + 4)), big);

  cancel();
  EXPECT_TRUE(returned());
  EXPECT_FALSE(loggedAnError());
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
  // Without a Connection header, HTTP/1.1 keeps the connection open after the answer, which is
  // what makes this client the idle one.
  const std::string req = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(kept.fd(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  char first[64];
  ASSERT_GT(::recv(kept.fd(), first, sizeof first, 0), 0);  // the response has begun: the request is done

  cancel();
  ASSERT_TRUE(returned());
  EXPECT_FALSE(loggedAnError()) << sink->text();
  const auto lines = sink->lines();
  // Exactly two lines, the start and the end, so the open connections must not leave a trace in
  // the log either.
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
  // Expect: 100-continue gives the test something to wait for before it cancels. At one byte every
  // 200 ms, a body of 60000 bytes would take 12000 seconds, so the request cannot finish by
  // itself.
  const std::string head =
      "POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\nExpect: 100-continue\r\n\r\n";
  ASSERT_EQ(::send(slow.fd(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // "100 Continue" tells that the server has taken the request and waits for its body.
  char interim[64];
  const ssize_t n = ::recv(slow.fd(), interim, sizeof interim, 0);
  ASSERT_GT(n, 0);
  ASSERT_THAT(std::string(interim, static_cast<size_t>(n)), StartsWith("HTTP/1.1 100"));

  cancel();
  // The moment the grace runs out is not known here, so the log is polled. kHang bounds the loop,
  // and the assertion after it tells whether the message came or the time was up.
  const auto until = std::chrono::steady_clock::now() + kHang;
  while (!sink->findMessage("Error while shutting down metrics HTTP server") &&
         std::chrono::steady_clock::now() < until) {
    ::send(slow.fd(), "x", 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(200ms);
  }
  const auto error = sink->findMessage("Error while shutting down metrics HTTP server");
  ASSERT_TRUE(error.has_value()) << sink->text();
  EXPECT_THAT(*error, HasSubstr(R"("level":"error")"));
  // This is the text of an expired deadline, not of a cancellation: the shutdown did wait for the
  // request before giving up.
  EXPECT_THAT(*error, HasSubstr(R"("error":"context deadline exceeded")"));

  ::shutdown(slow.fd(), SHUT_RDWR);  // the client gives up: now the server can stop
  ASSERT_TRUE(returned());
  EXPECT_FALSE(sink->findMessage("Error while running metrics HTTP server").has_value()) << sink->text();
  // The closing message still comes last, after the error, once the client has gone.
  EXPECT_THAT(sink->lines().back(), HasSubstr(R"("msg":"Shut down metrics HTTP server")"));
}

// The process may be told to stop while the server is still starting.
TEST_F(ServeTest, CancelledBeforeOrDuringStartReturns) {
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "before" : "during");
    // A new context for each round, because a cancelled one stays cancelled.
    auto [runCtx, stop] = withCancel(Context::background());
    // Both rounds share the sink. Without this, the second would find the shutdown message of the
    // first.
    sink->clear();
    if (before) stop();
    group.add(1);
    std::thread serving([&, runCtx = runCtx] { Serve(freePort(), runCtx, group, logger); });
    // In the first round the context is cancelled already. In the second this call races with the
    // start of Serve, and the outcome must be the same whichever comes first.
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
  // Listening matters: on Linux, if both sockets set SO_REUSEADDR, one that is merely bound does
  // not stop a second bind to the same port.
  ASSERT_EQ(::listen(taken.fd(), 1), 0);

  start(port);
  // There is no cancel() before this: Serve has to give up and signal the group by itself.
  ASSERT_TRUE(returned()) << "Serve did not return although it cannot listen";
  const auto error = sink->findMessage("Error while running metrics HTTP server");
  ASSERT_TRUE(error.has_value()) << sink->text();
  EXPECT_THAT(*error, HasSubstr(R"("level":"error")"));
  EXPECT_THAT(*error, HasSubstr(R"("error":"listen tcp :)" + std::to_string(port) +
                                R"(: bind: address already in use")"));
  const auto lines = sink->lines();
  // The failure adds a single line to the start and end lines of an ordinary run.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines.back(), HasSubstr(R"("msg":"Shut down metrics HTTP server")"));
}

TEST_F(ServeTest, MalformedRequestsAreRefusedAndTheConnectionClosed) {
  const int port = freePort();
  start(port);
  ASSERT_TRUE(waitForListener(port));
  // The status tells the kinds of refusal apart: 400 for a request that cannot be parsed, 505 for
  // a version that is not spoken, 431 for a head over the limit, here with a header value of 9000
  // bytes.
  const struct {
    const char* what;
    std::string request;
    const char* status;
  } cases[] = {
      {"no version", "GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"two spaces", "GET  /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"method not a token", "GE(T /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"not HTTP", "GET /metrics FTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"HTTP/2 in text", "GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
      {"head too long", "GET / HTTP/1.1\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto response = converse(port, c.request);
    // None of these requests asks for a close, so an end of the stream means that the server
    // closed of its own accord.
    ASSERT_TRUE(response.has_value()) << "the server kept the connection open";
    EXPECT_THAT(*response, StartsWith(c.status));
    EXPECT_THAT(*response, HasSubstr("\r\nConnection: close\r\n"));
  }
  // A request line that is valid in every part gets the metrics, however odd.
  const auto odd = converse(port, "\r\nX_Y~1 /%zz?a=b HTTP/1.0\n\n");
  ASSERT_TRUE(odd.has_value());
  // The empty line in front, the bare line feeds and the bad percent escape are all tolerated. An
  // HTTP/1.0 request without keep-alive ends its connection by default, which lets converse
  // return.
  EXPECT_THAT(*odd, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(*odd, HasSubstr("\nprocess_resident_memory_bytes "));
}

TEST_F(ServeTest, KeepAlivePipeliningBodiesAndGzip) {
  const int port = freePort();
  start(port);
  ASSERT_TRUE(waitForListener(port));
  // Three requests in one write, the second with a body to skip: three answers
  // on one connection, the last one closing it.
  Socket sock;
  ASSERT_TRUE(connectTo(sock, port));
  // The server may receive parts of the later requests along with the first and has to keep them.
  // Were the five bytes of the body not skipped, the third method would read helloHEAD.
  ASSERT_TRUE(sendAll(sock,
                      "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n"
                      "POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
                      "HEAD /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  const auto all = readToClose(sock.fd());
  ASSERT_TRUE(all.has_value()) << "the server kept the connection open";
  size_t answers = 0;
  // Moving on one byte after a hit keeps find from returning the same status line again.
  for (size_t at = 0; (at = all->find("HTTP/1.1 200 OK\r\n", at)) != std::string::npos; ++at) ++answers;
  EXPECT_EQ(answers, 3u) << *all;

  // A scraper that accepts gzip gets it.
  const auto packed = converse(port, "GET /metrics HTTP/1.1\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(packed.has_value());
  EXPECT_THAT(*packed, HasSubstr("\r\nContent-Encoding: gzip\r\n"));
  const size_t bodyAt = packed->find("\r\n\r\n");
  ASSERT_NE(bodyAt, std::string::npos);
  const auto body = gunzip(std::string_view(*packed).substr(bodyAt + 4));
  ASSERT_TRUE(body.has_value());
  EXPECT_THAT(*body, HasSubstr("\nprocess_resident_memory_bytes "));
}

// Many clients that send their requests a byte at a time must not keep a
// scraper from its answer.
TEST_F(ServeTest, ScrapesAreAnsweredWhileSlowClientsAreConnected) {
  const int port = freePort();
  // The slow clients are still sending at the cancellation and would use up a longer grace, so a
  // short one keeps the test quick.
  start(port, ServerLimits{.shutdownGrace = 500ms});  // the rest as in service
  ASSERT_TRUE(waitForListener(port));
  // Held by pointer because a Trickler cannot be moved: its thread has captured this, and the
  // counter is atomic.
  std::vector<std::unique_ptr<Trickler>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<Trickler>(port));
    ASSERT_TRUE(slow.back()->connected());
  }
  // Every one of them has begun its request.
  const auto until = std::chrono::steady_clock::now() + kHang;
  while (std::chrono::steady_clock::now() < until &&
         !std::all_of(slow.begin(), slow.end(), [](const auto& t) { return t->sent() >= 2; })) {
    std::this_thread::sleep_for(50ms);
  }
  // The slow clients go on sending meanwhile; they stop when the vector is destroyed at the end of
  // the test.
  for (int i = 0; i < 3; ++i) {
    const auto response = request(port, "GET", "/metrics");
    ASSERT_TRUE(response.has_value());
    EXPECT_THAT(*response, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(*response, HasSubstr("\nprocess_resident_memory_bytes "));
  }
  cancel();
  // The log is not checked for errors here: a request that outlasts the grace is reported as one.
  EXPECT_TRUE(returned());
}

// Clients too slow for the limits are cut off while the server runs on.
TEST_F(ServeTest, SlowAndSilentClientsAreCutOff) {
  const int port = freePort();
  // Limits of a second or less keep the test short, since it waits for the server to close four
  // connections.
  start(port, ServerLimits{.idle = 500ms, .request = 1s, .response = 1s});
  ASSERT_TRUE(waitForListener(port));
  Socket silent;
  ASSERT_TRUE(connectTo(silent, port));
  Socket kept;  // idle after a kept-alive answer
  ASSERT_TRUE(connectTo(kept, port));
  ASSERT_TRUE(sendAll(kept, "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n"));
  Trickler head(port);
  Trickler body(port, "POST /metrics HTTP/1.1\r\nContent-Length: 50000\r\n\r\n");
  ASSERT_TRUE(head.connected());
  ASSERT_TRUE(body.connected());

  const struct {
    const char* what;
    int fd;
  } clients[] = {{"silent", silent.fd()}, {"kept alive", kept.fd()}, {"slow head", head.fd()},
                 {"slow body", body.fd()}};
  for (const auto& c : clients) {
    SCOPED_TRACE(c.what);
    // The clients are read one after another. One that is cut off while another is being read
    // loses nothing: its data and its close wait in the socket.
    const auto received = readToClose(c.fd);
    ASSERT_TRUE(received.has_value()) << "still connected after " << kHang.count() << " s";
    // Of the four, this client alone has sent a complete request, so it is the one that is owed an
    // answer before the close.
    if (std::string_view(c.what) == "kept alive") {
      EXPECT_THAT(*received, StartsWith("HTTP/1.1 200 OK\r\n"));
    }
  }
  const auto response = request(port, "GET", "/metrics");
  ASSERT_TRUE(response.has_value());
  EXPECT_THAT(*response, StartsWith("HTTP/1.1 200 OK\r\n"));
  cancel();
  EXPECT_TRUE(returned());
  // Cutting off a slow client is ordinary business and must not be logged as an error.
  EXPECT_FALSE(loggedAnError()) << sink->text();
}

// A client that goes on sending its request slowly is cut off when the grace
// for requests in progress has passed: the server stops in bounded time.
TEST_F(ServeTest, ShutdownCutsOffAClientThatTricklesOn) {
  const int port = freePort();
  start(port);
  ASSERT_TRUE(waitForListener(port));
  Trickler slow(port);
  ASSERT_TRUE(slow.connected());
  // Waiting for two bytes makes the cancellation meet a request that has begun, not an idle
  // connection.
  const auto until = std::chrono::steady_clock::now() + kHang;
  while (slow.sent() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);

  cancel();
  ASSERT_TRUE(returned()) << "Serve still runs " << kHang.count() << " s after the shutdown";
  // The grace running out may be logged as an error of the shutdown, so only the message for a
  // failure while running is ruled out.
  EXPECT_FALSE(sink->findMessage("Error while running metrics HTTP server").has_value()) << sink->text();
  EXPECT_THAT(sink->lines().back(), HasSubstr(R"("msg":"Shut down metrics HTTP server")"));
  // The client's own thread only sends, so reading from its socket here takes nothing away from
  // it.
  EXPECT_TRUE(readToClose(slow.fd()).has_value()) << "the client is still connected";
}

TEST_F(ServeTest, ServesOverIpv6AndIpv4) {
  if (!haveIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback address ::1";
  const int port = freePort();
  start(port);
  ASSERT_TRUE(waitForListener(port));
  const auto v6 = requestOverIpv6(port);
  ASSERT_TRUE(v6.has_value()) << "no connection to [::1]:" << port;
  EXPECT_THAT(*v6, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(*v6, HasSubstr("\nprocess_resident_memory_bytes "));
  // The same port number as for IPv6, so a single Serve call has to answer over both.
  const auto v4 = request(port, "GET", "/metrics");
  ASSERT_TRUE(v4.has_value());
  EXPECT_THAT(*v4, StartsWith("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
}  // namespace loadwarden::metrics
