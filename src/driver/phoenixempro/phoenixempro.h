// A Phoenix Contact EM-PRO energy meter (driver type "PHOENIX_EMPRO") read
// through its HTTP JSON interface: voltages, currents and powers of the three
// phases, and the meter's identity. It only measures: it takes no target and
// gets no share of the current.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/json/any.h"
#include "driver/driver.h"

namespace loadwarden::driver::phoenixempro {

struct Params {
  // Scheme, host and path prefix of the meter's interface, as the installer
  // entered it; one trailing "/" is dropped.
  std::string ApiEndpoint;
};

template <class V>
void describe(V& v, Params& r) {
  v.field("ApiEndpoint", r.ApiEndpoint);
}

// The meter's answers. Only the ids the driver knows are looked at.
struct InfoItem {
  std::string Id;
  json::Any Value;  // a text, a number, anything
};

struct InfoResponse {
  std::vector<InfoItem> Items;
  ::loadwarden::Timestamp Timestamp;  // not used: readings carry our own time
};

struct MeasurementItem {
  std::string Id;
  std::optional<double> Value;  // null: the meter does not know it
};

struct MeasurementResponse {
  std::vector<MeasurementItem> Items;
  ::loadwarden::Timestamp Timestamp;  // not used
};

template <class V>
void describe(V& v, InfoItem& r) {
  v.field("Id", r.Id);
  v.field("Value", r.Value);
}

template <class V>
void describe(V& v, InfoResponse& r) {
  v.field("Items", r.Items);
  v.field("Timestamp", r.Timestamp);
}

template <class V>
void describe(V& v, MeasurementItem& r) {
  v.field("Id", r.Id);
  v.field("Value", r.Value);
}

template <class V>
void describe(V& v, MeasurementResponse& r) {
  v.field("Items", r.Items);
  v.field("Timestamp", r.Timestamp);
}

// The largest answer body taken in; a meter's answers are a few kilobytes, so
// anything above is a broken or hostile endpoint, refused before it eats memory.
inline constexpr size_t kMaxBodyBytes = size_t{1} << 20;

class PhoenixEmPro final : public LoopDriver {
 public:
  Task<Result<void>> ApplyTargetStateAsync(Context ctx, TargetDeviceState target) override;
  bool DistributeCurrent() const override { return false; }
  Task<Result<DeviceMetadata>> GetDeviceMetadataAsync(Context ctx) override;
  Task<Result<DeviceState>> GetDeviceStateAsync(Context ctx) override;
  Task<Result<void>> InitAsync(Context ctx, RawJson params) override;
  bool IsControllable() const override { return false; }

 private:
  // Set once by Init, read-only after: nothing to guard.
  std::string endpoint_;  // ApiEndpoint without its trailing "/"
};

}  // namespace loadwarden::driver::phoenixempro
