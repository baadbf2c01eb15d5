// The Phoenix Contact EM-PRO's answers, through the real driver over HTTP: an
// HTTP server on 127.0.0.1 answers "information" with the input's text up to
// its first NUL byte and "measurements" with the rest (without a NUL, both
// with the whole input). Whatever the driver makes of them must be an
// identity and a state we can publish, and each answer record that decodes
// must survive a round trip.
#include <signal.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "common.h"
#include "core/context.h"
#include "driver/phoenixempro/phoenixempro.h"

namespace lw = loadwarden;
namespace empro = loadwarden::driver::phoenixempro;
using lw::fuzz::fault;

namespace {

class Meter {
 public:
  Meter() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(req.path.ends_with("/information") ? information_ : measurements_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] {
      // A driver that gave up on an answer must not end the run with SIGPIPE.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      server_.listen_after_bind();
    });
    // Until it listens, requests would be refused.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Meter() {
    server_.stop();
    thread_.join();
  }

  void answer(std::string information, std::string measurements) {
    std::lock_guard lock(mu_);
    information_ = std::move(information);
    measurements_ = std::move(measurements);
  }
  std::string params() const {
    return R"({"ApiEndpoint":"http://127.0.0.1:)" + std::to_string(port_) + R"(/api/"})";
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string information_, measurements_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Meter meter;
  static empro::PhoenixEmPro driver;
  static const bool initialised = driver.Init(lw::Context::background(), lw::RawJson{meter.params()}).has_value();
  if (!initialised) fault("the driver refuses the test meter's endpoint");

  const auto [first, rest] = lw::fuzz::splitAtNul(data, size);
  const std::string information(first);
  const std::string measurements =
      first.size() == size ? information : std::string(reinterpret_cast<const char*>(rest.data()), rest.size());
  meter.answer(information, measurements);

  const lw::Context ctx = lw::Context::background();
  if (auto metadata = driver.GetDeviceMetadata(ctx)) lw::fuzz::checkStable(*metadata, "EM-PRO metadata");
  if (auto state = driver.GetDeviceState(ctx)) {
    lw::fuzz::checkStable(*state, "EM-PRO state");
    lw::fuzz::checkMagnitudes(*state, "EM-PRO state");
  }
  lw::fuzz::decodesStably<empro::InfoResponse>(information, "EM-PRO information answer");
  lw::fuzz::decodesStably<empro::MeasurementResponse>(measurements, "EM-PRO measurement answer");
  return 0;
}
