#include "driver/phoenixempro/phoenixempro.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/json/codec.h"
#include "support/files.h"
#include "support/http.h"
#include "support/modbusserver.h"
#include "support/print.h"

namespace loadwarden::driver::phoenixempro {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? "" : r.error().message();
}

// How the meter answers one of its two requests.
struct Answer {
  enum class Kind {
    Whole,      // status and body, with a Content-Length
    Chunked,    // the body in chunks of 64 KiB, no length given beforehand
    Hang,       // nothing at all until the test ends
    StallBody,  // the head and the first bytes of a body, then nothing
    BreakBody,  // the head and the first bytes of a body, then the connection closes
  };
  Kind kind = Kind::Whole;
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::string location;  // a Location header, for a redirect
};

Answer json(std::string body, int status = 200) { return Answer{.status = status, .body = std::move(body)}; }

// The meter's HTTP interface on 127.0.0.1: each request is answered by the
// answer set for its last path segment ("information" or "measurements"); any
// other path gets a 404 page. Request targets and headers are recorded.
class MeterServer {
 public:
  MeterServer() {
    server_.set_tcp_nodelay(true);
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] {
      // A handler may write to a connection the driver has given up on; the
      // failed write must not end the test program with SIGPIPE. The server's
      // worker threads are started from here and keep this mask.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      server_.listen_after_bind();
    });
    // stop() does nothing to a server that is not running yet.
    const auto until = std::chrono::steady_clock::now() + testing::kHang;
    while (!server_.is_running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  ~MeterServer() {
    release();
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  void answer(const std::string& segment, Answer a) {
    std::lock_guard lock(mu_);
    answers_[segment] = std::move(a);
  }

  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }
  std::vector<std::string> acceptEncodings() const {
    std::lock_guard lock(mu_);
    return acceptEncodings_;
  }

  // Waits (a hang bound only) until n answers are held back.
  bool waitUntilHolding(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::kHang, [&] { return holding_ >= n; });
  }

  // Lets every held-back answer go.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void holdUntilReleased() {
    std::unique_lock lock(mu_);
    ++holding_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    Answer a{.status = 404, .body = "<html><body><h1>404 Not Found</h1></body></html>", .contentType = "text/html"};
    {
      std::lock_guard lock(mu_);
      targets_.push_back(req.target);
      acceptEncodings_.push_back(req.get_header_value("Accept-Encoding"));
      const std::string segment = req.path.substr(req.path.rfind('/') + 1);
      if (auto it = answers_.find(segment); it != answers_.end()) a = it->second;
    }
    res.status = a.status;
    if (!a.location.empty()) res.set_header("Location", a.location);
    switch (a.kind) {
      case Answer::Kind::Whole:
        res.set_content(a.body, a.contentType.c_str());
        break;
      case Answer::Kind::Hang:
        holdUntilReleased();
        res.set_content(a.body, a.contentType.c_str());
        break;
      case Answer::Kind::Chunked:
        res.set_chunked_content_provider(a.contentType, [body = a.body](size_t offset, httplib::DataSink& sink) {
          if (offset < body.size()) return sink.write(body.data() + offset, std::min<size_t>(64 << 10, body.size() - offset));
          sink.done();
          return true;
        });
        break;
      case Answer::Kind::StallBody:
      case Answer::Kind::BreakBody:
        res.set_chunked_content_provider(
            a.contentType, [this, stall = a.kind == Answer::Kind::StallBody](size_t offset, httplib::DataSink& sink) {
              if (offset == 0) return sink.write("{\"Items\":[", 10);
              if (stall) holdUntilReleased();
              return false;  // closes the connection in the middle of the body
            });
        break;
    }
  }

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> targets_;
  std::vector<std::string> acceptEncodings_;
  int holding_ = 0;
  bool released_ = false;
};

const std::string kAllMeasurements = R"({"Timestamp":"2024-12-14T10:00:00+01:00","Items":[
  {"Id":"u1","Value":230.5},{"Id":"u2","Value":231},{"Id":"u3","Value":229.5},
  {"Id":"u12","Value":400.1},{"Id":"u23","Value":400.2},{"Id":"u31","Value":400.3},
  {"Id":"i1","Value":10.5},{"Id":"i2","Value":11},{"Id":"i3","Value":0},
  {"Id":"p1","Value":2400},{"Id":"p2","Value":2500.5},{"Id":"p3","Value":-100},
  {"Id":"p","Value":4800.5},{"Id":"e","Value":123456}]})";

const std::string kIdentity =
    R"({"Items":[{"Id":"name","Value":"EM-PRO"},{"Id":"serial-number","Value":"1234567"},{"Id":"fw","Value":2.1}],"Timestamp":null})";

class PhoenixEmProTest : public ::testing::Test {
 protected:
  PhoenixEmProTest() : scoped_(clock_) {}

  std::string params(const std::string& endpoint) const {
    auto text = json::encode(Params{.ApiEndpoint = endpoint});
    return text.value_or("");
  }

  std::shared_ptr<PhoenixEmPro> meter(const std::string& endpoint) {
    auto d = std::make_shared<PhoenixEmPro>();
    auto r = d->Init(ctx_, RawJson{params(endpoint)});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return d;
  }

  // A reading as the driver makes it: an AC part with the values given, taken now.
  DeviceState reading(const ThreePhasePowerReading& ac) const {
    return DeviceState{.PowerReading = PowerReading{.AC = ac, .Timestamp = clock_.now()}};
  }

  ManualClock clock_;
  ScopedClock scoped_;
  MeterServer server_;
  Context ctx_;
};

TEST_F(PhoenixEmProTest, ReadsEveryMeasurementUnchangedWithTheTimeOfReading) {
  server_.answer("measurements", json(kAllMeasurements));
  auto d = meter(server_.url("/api"));
  ThreePhasePowerReading ac;
  ac.Voltage = {.L1N = 230.5, .L2N = 231, .L3N = 229.5, .L1L2 = 400.1, .L1L3 = 400.3, .L2L3 = 400.2};
  ac.Current = {10.5, 11, 0};
  ac.Power = {.L1 = 2400, .L2 = 2500.5, .L3 = -100, .Total = 4800.5};
  auto state = d->GetDeviceState(ctx_);
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_EQ(*state, reading(ac));
  EXPECT_TRUE(IsValid(state->PowerReading));
  EXPECT_THAT(server_.targets(), ElementsAre("/api/measurements?"));
  EXPECT_THAT(server_.acceptEncodings(), ElementsAre("identity"));
}

TEST_F(PhoenixEmProTest, TakesWhatTheAnswerHasAndLeavesTheRestAbsent) {
  auto d = meter(server_.url());
  struct Case {
    std::string name;
    std::string body;
    ThreePhasePowerReading expected;
  };
  ThreePhasePowerReading some;
  some.Voltage.L1N = 230.5;
  some.Power.Total = -1500;
  ThreePhasePowerReading later;
  later.Current.L1 = 7;
  ThreePhasePowerReading unknown;
  unknown.Voltage.L1N = 230;
  const std::vector<Case> cases = {
      {"some ids, one unknown", R"({"Items":[{"Id":"u1","Value":230.5},{"Id":"p","Value":-1500},{"Id":"e","Value":9}]})", some},
      {"keys in any case", R"({"items":[{"ID":"u1","VALUE":230.5},{"id":"p","value":-1500}],"extra":{"a":[1]}})", some},
      {"a later item wins", R"({"Items":[{"Id":"i1","Value":6},{"Id":"i1","Value":7}]})", later},
      // The direction of a current stays in the power; a fuse carries its magnitude.
      {"a current signed by direction", R"({"Items":[{"Id":"i1","Value":-7}]})", later},
      {"ids are case-sensitive", R"({"Items":[{"Id":"U1","Value":1},{"Id":"P","Value":2},{"Id":"u1","Value":230}]})", unknown},
      // A meter that knows no value says null: absent, not 0.
      {"null and missing values", R"({"Items":[{"Id":"u1","Value":230.5},{"Id":"p","Value":-1500},{"Id":"i1","Value":null},{"Id":"i2"}]})", some},
      {"a null value after a number", R"({"Items":[{"Id":"u1","Value":230},{"Id":"i1","Value":5},{"Id":"i1","Value":null}]})", unknown},
      {"no items", R"({"Items":[]})", {}},
      {"null items and timestamp", R"({"Items":null,"Timestamp":null})", {}},
      {"an empty object", "{}", {}},
  };
  for (const Case& c : cases) {
    server_.answer("measurements", json(c.body));
    auto state = d->GetDeviceState(ctx_);
    ASSERT_TRUE(state.has_value()) << c.name << ": " << state.error().message();
    EXPECT_EQ(*state, reading(c.expected)) << c.name;
  }
  // Without currents and power the reading is not one the strategies can use.
  server_.answer("measurements", json(cases[0].body));
  EXPECT_FALSE(IsValid(d->GetDeviceState(ctx_)->PowerReading));
}

TEST_F(PhoenixEmProTest, ReadsTheIdentityAfreshEveryTime) {
  server_.answer("information", json(kIdentity));
  auto d = meter(server_.url("/api/"));
  auto first = d->GetDeviceMetadata(ctx_);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, (DeviceMetadata{.Model = "EM-PRO", .SerialNumber = "1234567", .FirmwareVersion = "2.1"}));
  EXPECT_EQ(first->Additional, std::nullopt);

  server_.answer("information", json(R"({"Items":[{"Id":"fw","Value":"2.2"},{"Id":"Name","Value":"x"},{"Id":"id","Value":1}]})"));
  auto second = d->GetDeviceMetadata(ctx_);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*second, DeviceMetadata{.FirmwareVersion = "2.2"});
  EXPECT_THAT(server_.targets(), ElementsAre("/api/information?", "/api/information?"));
}

TEST_F(PhoenixEmProTest, TurnsInformationValuesOfAnyKindIntoText) {
  auto d = meter(server_.url());
  struct Case {
    std::string value;
    std::string text;
  };
  for (const Case& c : {
           Case{R"("EM-PRO")", "EM-PRO"},
           Case{R"("a<b & \"c\"")", R"(a<b & "c")"},
           Case{"2.1", "2.1"},
           Case{"2.10", "2.1"},
           Case{"-3", "-3"},
           Case{"0", "0"},
           // Serial numbers sent as numbers read as they were written.
           Case{"12345678", "12345678"},
           Case{"1e6", "1000000"},
           Case{"0.000001", "0.000001"},
           Case{"1e21", "1e+21"},
           Case{"true", "true"},
           Case{"false", "false"},
           Case{"null", ""},
           Case{R"([1,"a",null])", R"([1,"a",null])"},
           Case{R"({"minor": 1, "major": 2})", R"({"major":2,"minor":1})"},
       }) {
    server_.answer("information", json(R"({"Items":[{"Id":"serial-number","Value":)" + c.value + "}]}"));
    auto metadata = d->GetDeviceMetadata(ctx_);
    ASSERT_TRUE(metadata.has_value()) << c.value << ": " << metadata.error().message();
    EXPECT_EQ(metadata->SerialNumber, c.text) << c.value;
  }
}

TEST_F(PhoenixEmProTest, DropsOneTrailingSlashOfTheEndpoint) {
  server_.answer("information", json(kIdentity));
  server_.answer("measurements", json(kAllMeasurements));
  struct Case {
    std::string path;
    std::string information;
  };
  for (const Case& c : {Case{"/api", "/api/information?"}, Case{"/api/", "/api/information?"},
                        Case{"/api//", "/api//information?"}, Case{"", "/information?"}, Case{"/", "/information?"},
                        Case{"/a/b", "/a/b/information?"}}) {
    auto d = meter(server_.url(c.path));
    const size_t before = server_.targets().size();
    EXPECT_EQ(errorOf(d->GetDeviceMetadata(ctx_)), "") << c.path;
    EXPECT_EQ(errorOf(d->GetDeviceState(ctx_)), "") << c.path;
    const auto targets = server_.targets();
    ASSERT_EQ(targets.size(), before + 2) << c.path;
    EXPECT_EQ(targets[before], c.information) << c.path;
    std::string measurements = c.information;
    measurements.replace(measurements.rfind("information"), 11, "measurements");
    EXPECT_EQ(targets[before + 1], measurements) << c.path;
  }
}

// The status is not looked at: whatever body comes back is decoded.
TEST_F(PhoenixEmProTest, DecodesTheBodyWhateverTheStatusAndFailsOnWhatIsNotTheRecord) {
  auto d = meter(server_.url());
  server_.answer("measurements", json(R"({"Items":[{"Id":"p","Value":5}]})", 500));
  server_.answer("information", json(R"({"Items":[{"Id":"name","Value":"EM-PRO"}]})", 503));
  ThreePhasePowerReading ac;
  ac.Power.Total = 5;
  EXPECT_EQ(d->GetDeviceState(ctx_).value_or(DeviceState{}), reading(ac));
  EXPECT_EQ(d->GetDeviceMetadata(ctx_).value_or(DeviceMetadata{}).Model, "EM-PRO");

  struct Case {
    std::string name;
    Answer answer;
  };
  const std::vector<Case> cases = {
      {"an HTML error page", Answer{.status = 404, .body = "<html><body>Not Found</body></html>", .contentType = "text/html"}},
      {"broken JSON", json(R"({"Items":[{"Id":"u1","Value":230})")},
      {"an empty body", json("")},
      {"JSON of another shape", json(R"([{"Id":"u1","Value":230}])")},
      {"items that are no list", json(R"({"Items":{"Id":"u1"}})")},
      {"a timestamp that is no RFC 3339", json(R"({"Items":[],"Timestamp":"14.12.2024 10:00"})")},
      {"a timestamp that is a number", json(R"({"Items":[],"Timestamp":1734170000})")},
      {"trailing content", json(R"({"Items":[]} {})")},
  };
  for (const Case& c : cases) {
    server_.answer("measurements", c.answer);
    server_.answer("information", c.answer);
    EXPECT_THAT(errorOf(d->GetDeviceState(ctx_)), StartsWith("unmarshal json: ")) << c.name;
    EXPECT_THAT(errorOf(d->GetDeviceMetadata(ctx_)), StartsWith("unmarshal json: ")) << c.name;
  }
  // A measurement is a number; an information value may be anything.
  server_.answer("measurements", json(R"({"Items":[{"Id":"u1","Value":"230"}]})"));
  EXPECT_THAT(errorOf(d->GetDeviceState(ctx_)), StartsWith("unmarshal json: "));
  server_.answer("measurements", json(R"({"Items":[{"Id":"u1","Value":1e400}]})"));
  EXPECT_THAT(errorOf(d->GetDeviceState(ctx_)), StartsWith("unmarshal json: "));
  server_.answer("information", json(R"({"Items":[{"Id":5,"Value":"x"}]})"));
  EXPECT_THAT(errorOf(d->GetDeviceMetadata(ctx_)), StartsWith("unmarshal json: "));
}

TEST_F(PhoenixEmProTest, DoesNotFollowRedirects) {
  server_.answer("measurements", Answer{.status = 302, .location = server_.url("/elsewhere/measurements?")});
  auto d = meter(server_.url("/api"));
  EXPECT_THAT(errorOf(d->GetDeviceState(ctx_)), StartsWith("unmarshal json: "));
  EXPECT_THAT(server_.targets(), ElementsAre("/api/measurements?"));
}

TEST_F(PhoenixEmProTest, RefusesAnswersLargerThanTheLimit) {
  auto d = meter(server_.url());
  // Exactly at the limit is still an answer.
  std::string body = R"({"Items":[{"Id":"p","Value":5}]})";
  body.resize(kMaxBodyBytes, ' ');
  ThreePhasePowerReading ac;
  ac.Power.Total = 5;
  for (auto kind : {Answer::Kind::Whole, Answer::Kind::Chunked}) {
    server_.answer("measurements", Answer{.kind = kind, .body = body});
    auto state = d->GetDeviceState(ctx_);
    ASSERT_TRUE(state.has_value()) << state.error().message();
    EXPECT_EQ(*state, reading(ac));
  }
  // One byte more is not, whether the length was announced or not.
  const std::string tooLarge = "querying api: response body larger than 1048576 bytes";
  for (auto kind : {Answer::Kind::Whole, Answer::Kind::Chunked}) {
    server_.answer("measurements", Answer{.kind = kind, .body = body + " "});
    server_.answer("information", Answer{.kind = kind, .body = std::string(4 * kMaxBodyBytes, 'x')});
    EXPECT_EQ(errorOf(d->GetDeviceState(ctx_)), tooLarge);
    EXPECT_EQ(errorOf(d->GetDeviceMetadata(ctx_)), tooLarge);
  }
}

// Each call gets a context that ends 200 ms after it starts, like a poll's.
std::string failureBeforeDeadline(const std::function<Result<void>(const Context&)>& call) {
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::milliseconds(200));
  auto r = call(ctx);
  cancel();
  if (r) return "";
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  return r.error().message();
}

TEST_F(PhoenixEmProTest, ARequestEndsWithThePollsDeadline) {
  auto d = meter(server_.url());
  auto state = [&](const Context& ctx) -> Result<void> {
    if (auto r = d->GetDeviceState(ctx); !r) return fail(r.error());
    return {};
  };
  auto metadata = [&](const Context& ctx) -> Result<void> {
    if (auto r = d->GetDeviceMetadata(ctx); !r) return fail(r.error());
    return {};
  };
  // A meter that takes the request and never answers.
  server_.answer("measurements", Answer{.kind = Answer::Kind::Hang});
  server_.answer("information", Answer{.kind = Answer::Kind::Hang});
  EXPECT_EQ(failureBeforeDeadline(state), "querying api: context deadline exceeded");
  EXPECT_EQ(failureBeforeDeadline(metadata), "querying api: context deadline exceeded");
  // One that stops in the middle of its body. Whether the head came in before
  // the deadline (a failure of the body alone) or not (of the request) is the
  // machine's speed; that the deadline ends the transfer is not.
  server_.answer("measurements", Answer{.kind = Answer::Kind::StallBody});
  server_.answer("information", Answer{.kind = Answer::Kind::StallBody});
  EXPECT_THAT(failureBeforeDeadline(state), EndsWith("context deadline exceeded"));
  EXPECT_THAT(failureBeforeDeadline(metadata), EndsWith("context deadline exceeded"));
}

TEST_F(PhoenixEmProTest, ARequestEndsWhenItsContextIsCancelled) {
  server_.answer("measurements", Answer{.kind = Answer::Kind::Hang});
  auto d = meter(server_.url());
  // No deadline, as for a device test: only the cancellation ends it.
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([&, cancel = cancel] {
    server_.waitUntilHolding(1);
    cancel();
  });
  auto r = d->GetDeviceState(ctx);
  canceller.join();
  EXPECT_EQ(errorOf(r), "querying api: context canceled");

  // A context that has already ended sends nothing.
  const size_t before = server_.targets().size();
  EXPECT_EQ(errorOf(d->GetDeviceMetadata(ctx)), "querying api: context canceled");
  EXPECT_EQ(server_.targets().size(), before);
}

TEST_F(PhoenixEmProTest, AConnectionThatBreaksInTheBodyFailsWithTheReadError) {
  server_.answer("measurements", Answer{.kind = Answer::Kind::BreakBody});
  auto d = meter(server_.url());
  const std::string error = errorOf(d->GetDeviceState(ctx_));
  EXPECT_THAT(error, ::testing::Not(IsEmpty()));
  EXPECT_THAT(error, ::testing::Not(StartsWith("querying api: ")));
  EXPECT_THAT(error, ::testing::Not(StartsWith("unmarshal json: ")));
}

TEST_F(PhoenixEmProTest, TransportFailuresNameTheRequest) {
  const int port = testing::freeLoopbackPort();
  auto refused = meter("http://127.0.0.1:" + std::to_string(port) + "/api");
  EXPECT_THAT(errorOf(refused->GetDeviceState(ctx_)),
              StartsWith("querying api: Failed to connect to 127.0.0.1 port " + std::to_string(port)));
  EXPECT_THAT(errorOf(refused->GetDeviceMetadata(ctx_)), StartsWith("querying api: Failed to connect"));

  // Only HTTP is spoken, whatever else the endpoint names; the file is not read.
  testing::TempDir dir;
  testing::writeFile(dir.path() / "measurements", kAllMeasurements);
  for (const std::string& endpoint :
       {"file://" + dir.path().string(), "ftp://127.0.0.1:" + std::to_string(server_.port()),
        "dict://127.0.0.1:" + std::to_string(server_.port())}) {
    auto d = meter(endpoint);
    EXPECT_THAT(errorOf(d->GetDeviceState(ctx_)), ::testing::AllOf(StartsWith("querying api: "), HasSubstr("not supported")))
        << endpoint;
  }
  for (const std::string& endpoint : {std::string(), std::string("http://127.0.0.1:99999"), std::string("http://[::1")}) {
    auto d = meter(endpoint);
    EXPECT_THAT(errorOf(d->GetDeviceState(ctx_)), StartsWith("querying api: ")) << endpoint;
  }
  EXPECT_THAT(server_.targets(), IsEmpty());
}

// Sets environment variables for its lifetime; the test's own thread is the
// only one reading the environment meanwhile.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::map<std::string, std::string> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The meter is on the site's network: a proxy the environment names is not used.
TEST_F(PhoenixEmProTest, GoesToTheMeterDirectly) {
  server_.answer("measurements", json(kAllMeasurements));
  auto d = meter(server_.url());
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
  ScopedEnvironment proxies({{"http_proxy", nowhere}, {"HTTPS_PROXY", nowhere}, {"ALL_PROXY", nowhere}});
  EXPECT_EQ(errorOf(d->GetDeviceState(ctx_)), "");
  EXPECT_THAT(server_.targets(), ElementsAre("/measurements?"));
}

TEST_F(PhoenixEmProTest, ParametersAndTheFixedAnswers) {
  // Init reaches nothing and checks no address.
  PhoenixEmPro d;
  EXPECT_EQ(errorOf(d.Init(ctx_, RawJson{R"({"apiendpoint":"not an address"})"})), "");
  EXPECT_EQ(errorOf(d.Init(ctx_, RawJson{"{}"})), "");
  for (const std::string& bad : {std::string("{"), std::string(R"({"ApiEndpoint":5})"), std::string("[]"),
                                 std::string()}) {
    EXPECT_THAT(errorOf(d.Init(ctx_, RawJson{bad})), StartsWith("unmarshal JSON params: ")) << bad;
  }
  auto m = meter(server_.url());
  EXPECT_EQ(errorOf(m->ApplyTargetState(ctx_, TargetDeviceState{6, 6, 6, 18})), "apply target state: not implemented");
  EXPECT_EQ(errorOf(m->ApplyTargetState(ctx_, TargetDeviceState{})), "apply target state: not implemented");
  EXPECT_FALSE(m->IsControllable());
  EXPECT_FALSE(m->DistributeCurrent());
  EXPECT_THAT(server_.targets(), IsEmpty());
}

// Overlapping cycles and a device test call one instance from several threads.
TEST_F(PhoenixEmProTest, ServesConcurrentCalls) {
  server_.answer("measurements", json(kAllMeasurements));
  server_.answer("information", json(kIdentity));
  auto d = meter(server_.url());
  constexpr int kThreads = 4;
  constexpr int kCalls = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        EXPECT_EQ(errorOf(d->GetDeviceState(ctx_)), "");
        EXPECT_EQ(errorOf(d->GetDeviceMetadata(ctx_)), "");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(server_.targets().size(), size_t{2 * kThreads * kCalls});
}

}  // namespace
}  // namespace loadwarden::driver::phoenixempro
