// The meters of particular makers, each laid out as the daemon's driver for
// it reads them: the Carlo Gavazzi EM540, the grid meter behind a Huawei
// SmartLogger, the meter set of a Plexlog gateway, and a meter of floating
// point registers for the generic template meter.
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "tools/sitesim/meterdevices.h"

namespace loadwarden::sitesim {
namespace {

constexpr uint8_t kUnit = 1;
constexpr uint8_t kHolding = 3;
constexpr uint8_t kInput = 4;

// A signed 32-bit value, low word first.
void putInt32LowFirst(std::vector<uint16_t>& out, double v) {
  std::vector<uint16_t> two;
  PutInt32(two, v);
  out.push_back(two[1]);
  out.push_back(two[0]);
}

// An unsigned 64-bit value, least significant word first.
void putUint64LowFirst(std::vector<uint16_t>& out, double v) {
  const auto u = v > 0 ? static_cast<uint64_t>(v) : uint64_t{0};
  for (int shift = 0; shift < 64; shift += 16) out.push_back(static_cast<uint16_t>(u >> shift));
}

Phases magnitudes(const Phases& amperes) {
  return {std::fabs(amperes[0]), std::fabs(amperes[1]), std::fabs(amperes[2])};
}

// A Carlo Gavazzi EM540 on its serial line. Its 32-bit values come low word
// first: tenths of a volt, thousandths of an ampere (magnitudes; the powers
// carry the direction, per phase), tenths of a watt. Counters in Wh.
class CgEm500 final : public SiteDevice {
 public:
  using SiteDevice::SiteDevice;

 protected:
  std::optional<std::vector<uint16_t>> registers(const Reading& r, uint8_t unit, uint8_t function, uint16_t address,
                                                 uint16_t count) const override {
    if (unit != kUnit || function != kHolding) return std::nullopt;
    // The identity registers, asked for on their own. Register 11 is also
    // the high word of a voltage in the measurement block; the meter tells
    // its model code when that register is read alone.
    if (address == kModelCode && count == 1) return std::vector<uint16_t>{kEm540};
    if (address == kFirmware && count == 1) return std::vector<uint16_t>{kVersion};
    if (address < kCounters) {
      std::vector<uint16_t> block;
      for (int x = 0; x < 3; ++x) putInt32LowFirst(block, kVolts * 10);
      for (int x = 0; x < 3; ++x) putInt32LowFirst(block, kLineVolts * 10);
      for (const double a : magnitudes(r.Amperes)) putInt32LowFirst(block, a * 1000);
      for (size_t x = 0; x < 3; ++x) putInt32LowFirst(block, r.Watts(x) * 10);
      return Slice(block, 0, address, count);
    }
    const Phases& imp = r.Energy.Imported();
    const Phases& exp = r.Energy.Exported();
    std::vector<uint16_t> counters;
    putUint64LowFirst(counters, imp[0] + imp[1] + imp[2]);
    // Reactive and apparent energy, which the model does not know.
    for (int i = 0; i < 3; ++i) putUint64LowFirst(counters, 0);
    for (const double wh : imp) putUint64LowFirst(counters, wh);
    putUint64LowFirst(counters, exp[0] + exp[1] + exp[2]);
    return Slice(counters, kCounters, address, count);
  }

 private:
  static constexpr uint16_t kModelCode = 11;
  static constexpr uint16_t kFirmware = 770;
  static constexpr uint16_t kCounters = 1280;
  static constexpr uint16_t kEm540 = 1760;      // EM540DINAV23XS1X
  static constexpr uint16_t kVersion = 0x1000;  // 1.0.0
};

// The power meter at the grid connection as a Huawei SmartLogger relays it,
// at the unit the site configures: three phase currents in tenths of an
// ampere (32-bit, magnitudes) and the active power in W (positive drawn from
// the grid), high word first.
class HuaweiGridMeter final : public SiteDevice {
 public:
  using SiteDevice::SiteDevice;

 protected:
  std::optional<std::vector<uint16_t>> registers(const Reading& r, uint8_t unit, uint8_t function, uint16_t address,
                                                 uint16_t count) const override {
    if (unit != kUnit || function != kHolding) return std::nullopt;
    std::vector<uint16_t> block;
    for (const double a : magnitudes(r.Amperes)) PutInt32(block, a * 10);
    PutInt32(block, r.TotalWatts());
    return Slice(block, kCurrents, address, count);
  }

 private:
  static constexpr uint16_t kCurrents = 32272;  // the power follows at 32278
};

// The meter set of a Plexlog gateway: one signed 32-bit input register pair
// with the power in W, positive drawn from the grid. No currents.
class PlexlogMeter final : public SiteDevice {
 public:
  using SiteDevice::SiteDevice;

 protected:
  std::optional<std::vector<uint16_t>> registers(const Reading& r, uint8_t unit, uint8_t function, uint16_t address,
                                                 uint16_t count) const override {
    if (unit != kUnit || function != kInput) return std::nullopt;
    std::vector<uint16_t> block;
    PutInt32(block, r.TotalWatts());
    return Slice(block, kPower, address, count);
  }

 private:
  static constexpr uint16_t kPower = 19;
};

// A meter of IEEE 754 input registers, high word first, that only a template
// reads: voltages, currents (magnitudes), powers (signed per phase) and the
// frequency from register 0; the counters in Wh, unsigned 32-bit, from
// register 40.
constexpr uint16_t kTemplateCounters = 40;

class TemplateMeter final : public SiteDevice {
 public:
  using SiteDevice::SiteDevice;

 protected:
  std::optional<std::vector<uint16_t>> registers(const Reading& r, uint8_t unit, uint8_t function, uint16_t address,
                                                 uint16_t count) const override {
    if (unit != kUnit || function != kInput) return std::nullopt;
    if (address < kTemplateCounters) {
      std::vector<uint16_t> block;
      for (int x = 0; x < 3; ++x) PutFloat32(block, kVolts);
      for (int x = 0; x < 3; ++x) PutFloat32(block, kLineVolts);
      for (const double a : magnitudes(r.Amperes)) PutFloat32(block, a);
      for (size_t x = 0; x < 3; ++x) PutFloat32(block, r.Watts(x));
      PutFloat32(block, r.TotalWatts());
      PutFloat32(block, kHertz);
      return Slice(block, 0, address, count);
    }
    std::vector<uint16_t> counters;
    for (const Phases* energy : {&r.Energy.Imported(), &r.Energy.Exported()}) {
      PutUint32(counters, (*energy)[0] + (*energy)[1] + (*energy)[2]);
      for (const double wh : *energy) PutUint32(counters, wh);
    }
    return Slice(counters, kTemplateCounters, address, count);
  }
};

// One quantity of the template: a register of the given type, read as it is.
std::string value(uint16_t reg, const char* dataType) {
  return R"({"calculation": "none", "value1": {"register": )" + std::to_string(reg) +
         R"(, "registerType": "input", "dataType": ")" + dataType + R"("}})";
}

std::string floats(std::initializer_list<std::pair<const char*, uint16_t>> slots) {
  std::string out = "{";
  for (const auto& [key, reg] : slots) {
    if (out.size() > 1) out += ", ";
    out += "\"" + std::string(key) + "\": " + value(reg, "float32");
  }
  return out + "}";
}

std::string counters(uint16_t first) {
  return std::string("{") + "\"total\": " + value(first, "uint32") + ", \"l1\": " + value(first + 2, "uint32") +
         ", \"l2\": " + value(first + 4, "uint32") + ", \"l3\": " + value(first + 6, "uint32") + "}";
}

}  // namespace

std::string TemplateMeterTemplate() {
  return std::string("{") + "\"voltageLineToNeutral\": " + floats({{"l1n", 0}, {"l2n", 2}, {"l3n", 4}}) +
         // The line voltages come L1-L2, L2-L3, L3-L1.
         ", \"voltageLineToLine\": " + floats({{"l1l2", 6}, {"l2l3", 8}, {"l1l3", 10}}) +
         ", \"current\": " + floats({{"l1", 12}, {"l2", 14}, {"l3", 16}}) +
         ", \"power\": " + floats({{"l1", 18}, {"l2", 20}, {"l3", 22}, {"total", 24}}) +
         ", \"energyImport\": " + counters(kTemplateCounters) +
         ", \"energyExport\": " + counters(kTemplateCounters + 8) + "}";
}

std::shared_ptr<RegisterDevice> MakeCgEm500(std::shared_ptr<SharedSite> shared, std::string id) {
  return std::make_shared<CgEm500>(std::move(shared), std::move(id));
}

std::shared_ptr<RegisterDevice> MakeHuaweiGridMeter(std::shared_ptr<SharedSite> shared, std::string id) {
  return std::make_shared<HuaweiGridMeter>(std::move(shared), std::move(id));
}

std::shared_ptr<RegisterDevice> MakePlexlogMeter(std::shared_ptr<SharedSite> shared, std::string id) {
  return std::make_shared<PlexlogMeter>(std::move(shared), std::move(id));
}

std::shared_ptr<RegisterDevice> MakeTemplateMeter(std::shared_ptr<SharedSite> shared, std::string id) {
  return std::make_shared<TemplateMeter>(std::move(shared), std::move(id));
}

}  // namespace loadwarden::sitesim
