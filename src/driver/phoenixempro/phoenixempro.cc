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
#include "driver/common/http/curlloop.h"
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
// there too, not only while the transfer waits on the loop.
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
Task<Result<std::string>> get(Context ctx, std::string url) {
  if (auto r = initCurl(); !r) co_return fail("querying api", r.error());
  if (auto err = ctx.err()) co_return fail("querying api", *err);
  Handle handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) co_return fail("querying api", Error("cannot create an HTTP transfer"));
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
    co_return fail("querying api", Error(*detail != '\0' ? detail : curl_easy_strerror(setup)));
  }

  auto performed = co_await http::Perform(EventLoop::Shared(), ctx, h);
  if (!performed) co_return fail("querying api", performed.error());
  const CURLcode code = *performed;
  if (code == CURLE_OK) co_return std::move(t.body);
  if (t.tooLarge || code == CURLE_FILESIZE_EXCEEDED) co_return fail("querying api", bodyTooLarge());
  const Error cause = transferError(code, ctx, deadline.has_value(), detail);
  if (t.headReceived) co_return fail(cause);  // reading the body failed
  co_return fail("querying api", cause);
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

Task<Result<void>> PhoenixEmPro::InitAsync(Context, RawJson raw) {
  auto params = json::decode<Params>(raw.text);
  if (!params) co_return fail("unmarshal JSON params", params.error());
  endpoint_ = std::move(params->ApiEndpoint);
  if (endpoint_.ends_with('/')) endpoint_.pop_back();
  co_return Result<void>{};
}

Task<Result<DeviceMetadata>> PhoenixEmPro::GetDeviceMetadataAsync(Context ctx) {
  auto body = co_await get(ctx, endpoint_ + std::string(kInformationPath));
  if (!body) co_return fail(body.error());
  auto info = json::decode<InfoResponse>(*body);
  if (!info) co_return fail("unmarshal json", info.error());
  DeviceMetadata metadata;
  for (const InfoItem& item : info->Items) {
    if (item.Id == "name") metadata.Model = text(item.Value);
    else if (item.Id == "serial-number") metadata.SerialNumber = text(item.Value);
    else if (item.Id == "fw") metadata.FirmwareVersion = text(item.Value);
  }
  co_return metadata;
}

Task<Result<DeviceState>> PhoenixEmPro::GetDeviceStateAsync(Context ctx) {
  auto body = co_await get(ctx, endpoint_ + std::string(kMeasurementsPath));
  if (!body) co_return fail(body.error());
  auto measurements = json::decode<MeasurementResponse>(*body);
  if (!measurements) co_return fail("unmarshal json", measurements.error());
  // The meter's own timestamp is not trusted: the reading is as of now.
  PowerReading reading{.AC = ThreePhasePowerReading{}, .Timestamp = Now()};
  for (const MeasurementItem& item : measurements->Items) {
    if (auto* field = measured(*reading.AC, item.Id)) *field = item.Value;
  }
  // The meter may sign its currents by direction; a fuse carries the
  // magnitude, and the direction stays in the power.
  reading.AC->Current = phases::Magnitudes(reading.AC->Current);
  co_return DeviceState{.PowerReading = reading};
}

Task<Result<void>> PhoenixEmPro::ApplyTargetStateAsync(Context, TargetDeviceState) {
  co_return fail("apply target state: not implemented");
}

}  // namespace loadwarden::driver::phoenixempro
