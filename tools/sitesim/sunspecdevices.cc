// A SunSpec three-phase meter (model 203) and a SunSpec three-phase inverter
// (model 103), each behind the SunSpec marker and a common model (1), as the
// daemon's SunSpec drivers browse them.
#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "tools/sitesim/meterdevices.h"

namespace loadwarden::sitesim {
namespace {

constexpr uint16_t kMarker[] = {0x5375, 0x6E53};  // "SunS"
constexpr uint16_t kCommonModel = 1;
constexpr uint16_t kCommonLength = 66;
constexpr uint16_t kWyeMeterModel = 203;
constexpr uint16_t kMeterLength = 105;
constexpr uint16_t kThreePhaseInverterModel = 103;
constexpr uint16_t kInverterLength = 50;
constexpr uint16_t kEndModel = 0xFFFF;

// The "not implemented" value of each register kind.
constexpr uint16_t kNoInt16 = 0x8000;
constexpr uint16_t kNoUint16 = 0xFFFF;
constexpr uint16_t kNoScale = 0x8000;

// Inverter operating states.
constexpr uint16_t kSleeping = 2;
constexpr uint16_t kMppt = 4;

constexpr uint8_t kUnit = 1;
constexpr uint8_t kHolding = 3;

// The finest scale factor, not below `finest`, at which every value fits a
// 16-bit register (up to 32767, which reads the same signed or unsigned). A
// device may change its scale factors with its values; a large site's
// currents stay readable, a small one's keep their decimals.
int16_t scaleFor(std::initializer_list<double> values, int16_t finest) {
  double largest = 0;
  for (const double v : values) largest = std::max(largest, std::fabs(v));
  int16_t sf = finest;
  while (std::round(largest / std::pow(10.0, sf)) > 32767) ++sf;
  return sf;
}

uint16_t scaled(double v, int16_t sf) { return Int16Register(v / std::pow(10.0, sf)); }

// The data registers of a model: `length` of them, each "not implemented"
// until filled.
struct ModelData {
  std::vector<uint16_t> d;
  ModelData(uint16_t length, uint16_t fill) : d(length, fill) {}
  void set(size_t index, uint16_t value) { d[index] = value; }
  void setScale(size_t index, int16_t sf) { d[index] = static_cast<uint16_t>(sf); }
  void setUint32(size_t index, double value) {
    std::vector<uint16_t> two;
    PutUint32(two, value);
    d[index] = two[0];
    d[index + 1] = two[1];
  }
  void setText(size_t index, std::string_view text, size_t count) {
    const auto regs = TextRegisters(text, count);
    std::copy(regs.begin(), regs.end(), d.begin() + static_cast<ptrdiff_t>(index));
  }
};

// The identity of a simulated device: maker, model, version and a serial
// number that names the site's part.
ModelData commonModel(std::string_view model, const std::string& id) {
  ModelData m(kCommonLength, 0);
  m.setText(0, "loadwarden sitesim", 16);
  m.setText(16, model, 16);
  m.setText(40, "1.0.0", 8);
  m.setText(48, "SIM-" + id, 16);
  m.set(64, kUnit);  // the device address
  m.set(65, kNoInt16);
  return m;
}

// The whole map: marker, common model, the device's own model, end block.
std::vector<uint16_t> deviceMap(const ModelData& common, uint16_t id, const ModelData& device) {
  std::vector<uint16_t> map(std::begin(kMarker), std::end(kMarker));
  map.push_back(kCommonModel);
  map.push_back(static_cast<uint16_t>(common.d.size()));
  map.insert(map.end(), common.d.begin(), common.d.end());
  map.push_back(id);
  map.push_back(static_cast<uint16_t>(device.d.size()));
  map.insert(map.end(), device.d.begin(), device.d.end());
  map.push_back(kEndModel);
  map.push_back(0);
  return map;
}

// Currents and voltages as both models lay them out: the magnitudes of the
// phase currents and their sum, then phase and line voltages.
struct PhaseValues {
  Phases amperes{};
  double total = 0;
  explicit PhaseValues(const Phases& signedAmperes) {
    for (size_t x = 0; x < 3; ++x) {
      amperes[x] = std::fabs(signedAmperes[x]);
      total += amperes[x];
    }
  }
};

constexpr int16_t kVoltScale = -1;
constexpr int16_t kHertzScale = -2;

class SunSpecMeter final : public SiteDevice {
 public:
  SunSpecMeter(std::shared_ptr<SharedSite> shared, std::string id) : SiteDevice(std::move(shared), std::move(id)) {}

 protected:
  std::optional<std::vector<uint16_t>> registers(const Reading& r, uint8_t unit, uint8_t function, uint16_t address,
                                                 uint16_t count) const override {
    if (unit != kUnit || function != kHolding) return std::nullopt;
    const PhaseValues a(r.Amperes);
    // Currents are magnitudes; the powers carry the direction, per phase.
    ModelData m(kMeterLength, kNoInt16);
    const int16_t aSf = scaleFor({a.total}, -2);
    m.set(0, scaled(a.total, aSf));
    for (size_t x = 0; x < 3; ++x) m.set(1 + x, scaled(a.amperes[x], aSf));
    m.setScale(4, aSf);
    for (size_t i = 5; i <= 8; ++i) m.set(i, scaled(kVolts, kVoltScale));
    for (size_t i = 9; i <= 12; ++i) m.set(i, scaled(kLineVolts, kVoltScale));
    m.setScale(13, kVoltScale);
    m.set(14, scaled(kHertz, kHertzScale));
    m.setScale(15, kHertzScale);
    const int16_t wSf = scaleFor({r.TotalWatts(), r.Watts(0), r.Watts(1), r.Watts(2)}, 0);
    m.set(16, scaled(r.TotalWatts(), wSf));
    for (size_t x = 0; x < 3; ++x) m.set(17 + x, scaled(r.Watts(x), wSf));
    m.setScale(20, wSf);
    // Apparent and reactive power and the power factor (21-35) are not
    // measured. Energy in Wh: exported, then imported, each total and per phase.
    const Phases& exp = r.Energy.Exported();
    const Phases& imp = r.Energy.Imported();
    m.setUint32(36, exp[0] + exp[1] + exp[2]);
    m.setUint32(44, imp[0] + imp[1] + imp[2]);
    for (size_t x = 0; x < 3; ++x) {
      m.setUint32(38 + 2 * x, exp[x]);
      m.setUint32(46 + 2 * x, imp[x]);
    }
    m.setScale(52, 0);
    // Apparent and reactive energy: accumulators at 0 count as not kept.
    std::fill(m.d.begin() + 53, m.d.begin() + 69, 0);
    std::fill(m.d.begin() + 70, m.d.begin() + 102, 0);
    m.set(103, 0);  // no events
    m.set(104, 0);
    return Slice(deviceMap(commonModel("SIM-METER", id()), kWyeMeterModel, m), kSunSpecMapStart, address, count);
  }
};

class SunSpecInverter final : public SiteDevice {
 public:
  SunSpecInverter(std::shared_ptr<SharedSite> shared, std::string id) : SiteDevice(std::move(shared), std::move(id)) {}

 protected:
  // What the inverter feeds is what its reading sends into the grid.
  Result<Phases> currents(const Site& site, const std::string& id, double t) const override {
    auto feed = site.Feed(id, t);
    if (!feed) return fail(feed.error());
    return Phases{-(*feed)[0], -(*feed)[1], -(*feed)[2]};
  }

  std::optional<std::vector<uint16_t>> registers(const Reading& r, uint8_t unit, uint8_t function, uint16_t address,
                                                 uint16_t count) const override {
    if (unit != kUnit || function != kHolding) return std::nullopt;
    const PhaseValues a(r.Amperes);
    ModelData m(kInverterLength, kNoInt16);
    const int16_t aSf = scaleFor({a.total}, -2);
    m.set(0, scaled(a.total, aSf));
    for (size_t x = 0; x < 3; ++x) m.set(1 + x, scaled(a.amperes[x], aSf));
    m.setScale(4, aSf);
    for (size_t i = 5; i <= 7; ++i) m.set(i, scaled(kLineVolts, kVoltScale));
    for (size_t i = 8; i <= 10; ++i) m.set(i, scaled(kVolts, kVoltScale));
    m.setScale(11, kVoltScale);
    // An inverter counts what it produces as positive.
    const double produced = -r.TotalWatts();
    const int16_t wSf = scaleFor({produced}, 0);
    m.set(12, scaled(produced, wSf));
    m.setScale(13, wSf);
    m.set(14, scaled(kHertz, kHertzScale));
    m.setScale(15, kHertzScale);
    // Apparent and reactive power, power factor (16-21): not measured.
    const Phases& fed = r.Energy.Exported();
    m.setUint32(22, fed[0] + fed[1] + fed[2]);  // lifetime Wh
    m.setScale(24, 0);
    // DC side and temperatures (25-35): not measured.
    m.set(36, a.total > 0 ? kMppt : kSleeping);
    m.set(37, kNoUint16);
    std::fill(m.d.begin() + 38, m.d.end(), 0);  // no events
    return Slice(deviceMap(commonModel("SIM-INVERTER", id()), kThreePhaseInverterModel, m), kSunSpecMapStart, address,
                 count);
  }
};

}  // namespace

std::shared_ptr<RegisterDevice> MakeSunSpecMeter(std::shared_ptr<SharedSite> shared, std::string id) {
  return std::make_shared<SunSpecMeter>(std::move(shared), std::move(id));
}

std::shared_ptr<RegisterDevice> MakeSunSpecInverter(std::shared_ptr<SharedSite> shared, std::string id) {
  return std::make_shared<SunSpecInverter>(std::move(shared), std::move(id));
}

}  // namespace loadwarden::sitesim
