#include "driver/phoenixempro/phoenixempro.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/clock.h"
#include "core/json/codec.h"
#include "core/json/writer.h"
#include "driver/common/phases/phases.h"

namespace loadwarden::driver::phoenixempro {
namespace {

// The two requests; the query part is empty.
constexpr std::string_view kInformationPath = "/information?";
constexpr std::string_view kMeasurementsPath = "/measurements?";

// The meter speaks HTTP; no other scheme an endpoint may name (file, ftp, …)
// is ever used, not even behind a redirect (and redirects are not followed).
constexpr const char* kProtocols = "http,https";
// Answers are taken uncompressed: the header sent is "Accept-Encoding: identity".
constexpr const char* kAcceptEncoding = "identity";
// How long one wait for the peer lasts at most before the transfer looks at
// its timers again; an ending context wakes it at once.
constexpr int kWaitMilliseconds = 1000;

const Error& bodyTooLarge() {
  static const Error err("response body larger than " + std::to_string(kMaxBodyBytes) + " bytes");
  return err;
}

// libcurl's process-wide set-up, done once by whichever request comes first.
Result<void> initCurl() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return fail("initialise libcurl", Error(curl_easy_strerror(code)));
  return {};
}

using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Multi = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

// What the callbacks of one transfer share with it.
struct Transfer {
  const Context& ctx;
  CURL* handle;
  std::string body;
  bool tooLarge = false;
  bool headReceived = false;  // the final response's head is in: what fails now fails the body
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (length > kMaxBodyBytes - t.body.size()) {
    t.tooLarge = true;
    return 0;  // anything but length ends the transfer
  }
  try {
    t.body.append(data, length);
  } catch (const std::bad_alloc&) {
    return 0;  // no exception may cross libcurl
  }
  return length;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  const std::string_view line(data, length);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) t.headReceived = true;  // 1xx heads are followed by the real one
  }
  return length;
}

// Asked by libcurl as the transfer goes on: a context that has ended stops it
// there too, not only between two waits of perform().
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx.done() ? 1 : 0;
}

// Milliseconds left until the deadline, rounded up so that libcurl gives up
// only once the context has ended too; at least 1 (0 would mean no limit).
long millisecondsUntil(Context::TimePoint deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const auto limit = std::numeric_limits<long>::max() - 1;
  return static_cast<long>(std::clamp<int64_t>(left.count(), 0, limit)) + 1;
}

template <class T>
CURLcode set(CURLcode& first, CURL* handle, CURLoption option, T value) {
  const CURLcode code = curl_easy_setopt(handle, option, value);
  if (first == CURLE_OK) first = code;
  return code;
}

// Runs the transfer until it ends or the context does. Alone, libcurl looks
// at the context only when it reports progress, which a silent peer delays
// by up to a second; its multi interface lets the context's end wake the wait.
CURLcode perform(const Context& ctx, CURL* handle) {
  Multi multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), handle) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;  // unless the transfer ends by itself
  {
    // Reset before the multi handle goes: the callback never outlives it.
    const Registration wake = ctx.onDone([m = multi.get()] { curl_multi_wakeup(m); });
    for (int running = 1; running > 0 && !ctx.done();) {
      if (const CURLMcode code = curl_multi_perform(multi.get(), &running); code != CURLM_OK) {
        result = code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
        break;
      }
      if (running > 0) curl_multi_poll(multi.get(), nullptr, 0, kWaitMilliseconds, nullptr);
    }
  }
  int queued = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == handle) result = message->data.result;
  }
  curl_multi_remove_handle(multi.get(), handle);
  return result;
}

Error transferError(CURLcode code, const Context& ctx, bool hasDeadline, const char* detail) {
  if (auto err = ctx.err()) return *err;
  // The only time-out set is the one from the context's deadline.
  if (code == CURLE_OPERATION_TIMEDOUT && hasDeadline) return ErrDeadlineExceeded;
  if (code == CURLE_ABORTED_BY_CALLBACK) return ErrCanceled;
  return Error(*detail != '\0' ? detail : curl_easy_strerror(code));
}

// GETs url and returns the whole body, whatever the status. Failures before the
// answer's head read "querying api: …"; one while reading the body is returned
// as it is. An answer too large is refused as a failed request.
Result<std::string> get(const Context& ctx, const std::string& url) {
  if (auto r = initCurl(); !r) return fail("querying api", r.error());
  if (auto err = ctx.err()) return fail("querying api", *err);
  Handle handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return fail("querying api", Error("cannot create an HTTP transfer"));
  CURL* h = handle.get();
  Transfer t{.ctx = ctx, .handle = h};
  char detail[CURL_ERROR_SIZE] = {};

  CURLcode setup = CURLE_OK;
  set(setup, h, CURLOPT_ERRORBUFFER, detail);
  set(setup, h, CURLOPT_URL, url.c_str());
  set(setup, h, CURLOPT_PROTOCOLS_STR, kProtocols);
  set(setup, h, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
  set(setup, h, CURLOPT_FOLLOWLOCATION, 0L);
  set(setup, h, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM for name look-ups: other threads run
  set(setup, h, CURLOPT_ACCEPT_ENCODING, kAcceptEncoding);
  // The meter sits on the site's network: a proxy from the environment would
  // only stand in the way.
  set(setup, h, CURLOPT_PROXY, "");
  set(setup, h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBodyBytes));
  set(setup, h, CURLOPT_WRITEFUNCTION, &onBody);
  set(setup, h, CURLOPT_WRITEDATA, &t);
  set(setup, h, CURLOPT_HEADERFUNCTION, &onHeader);
  set(setup, h, CURLOPT_HEADERDATA, &t);
  set(setup, h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  set(setup, h, CURLOPT_XFERINFODATA, &t);
  set(setup, h, CURLOPT_NOPROGRESS, 0L);
  const std::optional<Context::TimePoint> deadline = ctx.deadline();
  if (deadline) {
    // Connecting gets the same bound, so that curl's own connect time-out
    // (300 s) never ends a transfer the context still allows.
    const long ms = millisecondsUntil(*deadline);
    set(setup, h, CURLOPT_TIMEOUT_MS, ms);
    set(setup, h, CURLOPT_CONNECTTIMEOUT_MS, ms);
  }
  if (setup != CURLE_OK) {
    return fail("querying api", Error(*detail != '\0' ? detail : curl_easy_strerror(setup)));
  }

  const CURLcode code = perform(ctx, h);
  if (code == CURLE_OK) return std::move(t.body);
  if (t.tooLarge || code == CURLE_FILESIZE_EXCEEDED) return fail("querying api", bodyTooLarge());
  const Error cause = transferError(code, ctx, deadline.has_value(), detail);
  if (t.headReceived) return fail(cause);  // reading the body failed
  return fail("querying api", cause);
}

// An information value as text: texts as they are, numbers in shortest
// decimal form (a serial number 12345678 stays "12345678"), true and false;
// null is no text, lists and objects their JSON.
std::string text(const json::Any& value) {
  return std::visit(
      [&value](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
          return "";
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<V, double>) {
          std::string out;
          json::appendNumber(out, v);
          return out;
        } else if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else {
          return json::encode(value).value_or("");
        }
      },
      value.variant());
}

// The reading field a measurement id stands for, or null for ids not used.
std::optional<double>* measured(ThreePhasePowerReading& ac, std::string_view id) {
  if (id == "u1") return &ac.Voltage.L1N;
  if (id == "u2") return &ac.Voltage.L2N;
  if (id == "u3") return &ac.Voltage.L3N;
  if (id == "u12") return &ac.Voltage.L1L2;
  if (id == "u23") return &ac.Voltage.L2L3;
  if (id == "u31") return &ac.Voltage.L1L3;
  if (id == "i1") return &ac.Current.L1;
  if (id == "i2") return &ac.Current.L2;
  if (id == "i3") return &ac.Current.L3;
  if (id == "p1") return &ac.Power.L1;
  if (id == "p2") return &ac.Power.L2;
  if (id == "p3") return &ac.Power.L3;
  if (id == "p") return &ac.Power.Total;
  return nullptr;
}

}  // namespace

Result<void> PhoenixEmPro::Init(const Context&, const RawJson& raw) {
  auto params = json::decode<Params>(raw.text);
  if (!params) return fail("unmarshal JSON params", params.error());
  endpoint_ = std::move(params->ApiEndpoint);
  if (endpoint_.ends_with('/')) endpoint_.pop_back();
  return {};
}

Result<DeviceMetadata> PhoenixEmPro::GetDeviceMetadata(const Context& ctx) {
  auto body = get(ctx, endpoint_ + std::string(kInformationPath));
  if (!body) return fail(body.error());
  auto info = json::decode<InfoResponse>(*body);
  if (!info) return fail("unmarshal json", info.error());
  DeviceMetadata metadata;
  for (const InfoItem& item : info->Items) {
    if (item.Id == "name") metadata.Model = text(item.Value);
    else if (item.Id == "serial-number") metadata.SerialNumber = text(item.Value);
    else if (item.Id == "fw") metadata.FirmwareVersion = text(item.Value);
  }
  return metadata;
}

Result<DeviceState> PhoenixEmPro::GetDeviceState(const Context& ctx) {
  auto body = get(ctx, endpoint_ + std::string(kMeasurementsPath));
  if (!body) return fail(body.error());
  auto measurements = json::decode<MeasurementResponse>(*body);
  if (!measurements) return fail("unmarshal json", measurements.error());
  // The meter's own timestamp is not trusted: the reading is as of now.
  PowerReading reading{.AC = ThreePhasePowerReading{}, .Timestamp = Now()};
  for (const MeasurementItem& item : measurements->Items) {
    if (auto* field = measured(*reading.AC, item.Id)) *field = item.Value;
  }
  // The meter may sign its currents by direction; a fuse carries the
  // magnitude, and the direction stays in the power.
  reading.AC->Current = phases::Magnitudes(reading.AC->Current);
  return DeviceState{.PowerReading = reading};
}

Result<void> PhoenixEmPro::ApplyTargetState(const Context&, const TargetDeviceState&) {
  return fail("apply target state: not implemented");
}

}  // namespace loadwarden::driver::phoenixempro
