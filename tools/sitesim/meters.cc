/*
 * Answers register reads for simulated meters and PV inverters from the site's model, and writes
 * the JSON parameters that point a driver at them. SiteDevice::Read is the common path: under the
 * shared site's lock it takes the currents, runs the energy counters up to the site's time and
 * hands both to registers(), which lays them out with helpers such as PutInt32. The factories
 * check the id under that same lock and then choose a family by the driver type's string. The
 * parameter functions choose by the same strings, so a new type has to be added on both sides.
 */
#include "tools/sitesim/meters.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tools/sitesim/meterdevices.h"

namespace loadwarden::sitesim {
namespace {

// A JSON string of the text.
std::string quoted(const std::string& text) {
  // Escapes the quote and the backslash, which would otherwise end the string early or change its
  // meaning: a\b becomes "a\\b".
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string tcp(const std::string& host, uint16_t port) {
  return R"({"ConnectionType": "TCP", "Tcp": {"Host": )" + quoted(host) + R"(, "Port": )" + std::to_string(port) + "}}";
}

Error unknownType(const std::string& driverType, const char* what) {
  return Error("driver type \"" + driverType + "\" is no simulated " + what);
}

}  // namespace

// ---- Shared by every family -------------------------------------------------

void EnergyCounters::Run(const Phases& amperes, double t) {
  // Each call charges the whole time since the last one at the current given now. 10 A read 1800 s
  // after the previous read adds 230 * 10 * 0.5 = 1150 Wh. The first call has no interval to count
  // and only sets the starting time.
  if (last_ && t > *last_) {
    const double hours = (t - *last_) / 3600;
    for (size_t x = 0; x < 3; ++x) {
      // The sign picks the counter and the magnitude is added, so neither counter ever falls.
      const double wh = kVolts * amperes[x] * hours;
      (wh > 0 ? imported_[x] : exported_[x]) += std::fabs(wh);
    }
  }
  // A time that stands still or goes back leaves last_ alone, so no interval is counted twice.
  if (!last_ || t > *last_) last_ = t;
}

SiteDevice::SiteDevice(std::shared_ptr<SharedSite> shared, std::string id)
    : shared_(std::move(shared)), id_(std::move(id)) {}

// Read calls this with the shared mutex held, so it must not lock that mutex again.
Result<Phases> SiteDevice::currents(const Site& site, const std::string& id, double t) const {
  return site.Measure(id, t);
}

std::optional<std::vector<uint16_t>> SiteDevice::Read(uint8_t unit, uint8_t function, uint16_t address,
                                                      uint16_t count) {
  // Held until the registers are built: the model, its time and energy_ must belong to one moment,
  // and energy_ changes with each successful read.
  std::lock_guard lock(shared_->mu);
  const auto amperes = currents(shared_->site, id_, shared_->t);
  if (!amperes) return std::nullopt;
  energy_.Run(*amperes, shared_->t);
  return registers(Reading{.Amperes = *amperes, .Energy = energy_}, unit, function, address, count);
}

uint16_t Int16Register(double v) {
  // The clamp comes before the cast because converting an out-of-range double to an integer is
  // undefined. NaN passes through the clamp and ends as 0, while an infinity ends at the nearer
  // limit. -2.5 rounds to -3 and is sent as 0xFFFD.
  const double r = std::clamp(std::round(v), -32768.0, 32767.0);
  return static_cast<uint16_t>(static_cast<int16_t>(std::isfinite(r) ? r : 0));
}

void PutInt32(std::vector<uint16_t>& out, double v) {
  constexpr double kMin = std::numeric_limits<int32_t>::min();
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  // Unlike in Int16Register, an infinity gives 0 here, as NaN does. The high word goes first:
  // 70000 is sent as 1, 4464.
  const double r = std::isfinite(v) ? std::clamp(std::round(v), kMin, kMax) : 0;
  const auto bits = static_cast<uint32_t>(static_cast<int32_t>(r));
  out.push_back(static_cast<uint16_t>(bits >> 16));
  out.push_back(static_cast<uint16_t>(bits & 0xFFFF));
}

void PutUint32(std::vector<uint16_t>& out, double v) {
  // Counters: whole units reached so far, wrapping as a meter's register does.
  const auto bits = static_cast<uint32_t>(std::isfinite(v) && v > 0 ? static_cast<uint64_t>(v) : 0);
  out.push_back(static_cast<uint16_t>(bits >> 16));
  out.push_back(static_cast<uint16_t>(bits & 0xFFFF));
}

// ---- The families by driver type --------------------------------------------

Result<std::shared_ptr<RegisterDevice>> MakeSimulatedMeter(const std::string& driverType,
                                                           std::shared_ptr<SharedSite> shared,
                                                           const std::string& meter) {
  {
    // The block releases the mutex before shared is moved on, so the family's factory runs without
    // the lock.
    std::lock_guard lock(shared->mu);
    if (!std::ranges::any_of(shared->site.Meters(), [&](const Meter& m) { return m.Id == meter; })) {
      return fail("the site has no meter '" + meter + "'");
    }
  }
  if (driverType == "METER") return MakeSunSpecMeter(std::move(shared), meter);
  if (driverType == "CG_EM500") return MakeCgEm500(std::move(shared), meter);
  if (driverType == "HUAWEI") return MakeHuaweiGridMeter(std::move(shared), meter);
  if (driverType == "PLEXLOG") return MakePlexlogMeter(std::move(shared), meter);
  if (driverType == "GENERIC") return MakeTemplateMeter(std::move(shared), meter);
  return fail(unknownType(driverType, "Modbus meter"));
}

Result<std::shared_ptr<RegisterDevice>> MakeSimulatedPvInverter(const std::string& driverType,
                                                                std::shared_ptr<SharedSite> shared,
                                                                const std::string& pv) {
  {
    std::lock_guard lock(shared->mu);
    if (!std::ranges::any_of(shared->site.PvInverters(), [&](const PvInverter& p) { return p.Id == pv; })) {
      return fail("the site has no PV inverter '" + pv + "'");
    }
  }
  if (driverType == "INVERTER") return MakeSunSpecInverter(std::move(shared), pv);
  return fail(unknownType(driverType, "Modbus PV inverter"));
}

Result<std::string> MeterDriverParams(const std::string& driverType, const std::string& host, uint16_t port) {
  const std::string modbus = tcp(host, port);
  const std::string offset = std::to_string(kSunSpecMapStart);
  if (driverType == "METER") return R"({"RegisterOffset": )" + offset + R"(, "Modbus": )" + modbus + "}";
  // The SunSpec inverter counts its production as positive power; the
  // daemon counts production negative.
  if (driverType == "INVERTER") {
    return R"({"InvertPower": true, "RegisterOffset": )" + offset + R"(, "Modbus": )" + modbus + "}";
  }
  if (driverType == "HUAWEI") return R"({"Mode": "GRID", "Modbus": )" + modbus + "}";
  // Any mode but the solar and usage sets reads the meter set.
  if (driverType == "PLEXLOG") return R"({"Mode": "METER", "Modbus": )" + modbus + "}";
  if (driverType == "GENERIC") {
    // This type takes its connection under lower-case keys and names the byte and word order
    // itself, high word first as PutInt32 and PutUint32 emit it. The template is inserted
    // unquoted, so it must be a JSON value already.
    const std::string encoded = R"({"ConnectionType": "TCP", "Tcp": {"Host": )" + quoted(host) + R"(, "Port": )" +
                                std::to_string(port) +
                                R"(}, "ByteOrder": "BIG_ENDIAN", "WordOrder": "HIGH_WORD_FIRST"})";
    return R"({"modbus": )" + encoded + R"(, "template": )" + TemplateMeterTemplate() + "}";
  }
  // Asked before the general failure, so that a known serial type gets the real reason instead of
  // being called unknown.
  if (MeterOnSerialLine(driverType)) {
    return fail("driver type \"" + driverType + "\" reads its meter over a serial line, not at a host and port");
  }
  return fail(unknownType(driverType, "Modbus meter or inverter"));
}

std::optional<uint16_t> MeterFixedPort(const std::string&) { return std::nullopt; }

bool MeterOnSerialLine(const std::string& driverType) { return driverType == "CG_EM500"; }

Result<std::string> MeterSerialDriverParams(const std::string& driverType, const std::string& serialPort) {
  // The driver sets the framing itself; the line's speed and parity are the
  // client's defaults, which a pseudo-terminal ignores anyway.
  if (driverType == "CG_EM500") {
    return R"({"Modbus": {"ConnectionType": "RTU", "Rtu": {"SerialPort": )" + quoted(serialPort) + "}}}";
  }
  return fail("driver type \"" + driverType + "\" reads no simulated meter over a serial line");
}

}  // namespace loadwarden::sitesim
