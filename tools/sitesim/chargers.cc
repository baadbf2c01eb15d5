/*
 * Creates the simulated charger for a driver type, composes the parameters its driver connects
 * with, holds the conversions the families share, and answers Modbus requests for the Compleo. A
 * read locks the site, finds the charger by id, turns its draw and limits into blocks of 16-bit
 * registers and cuts the requested range out of them. A write runs the other way: registers become
 * amperes, are clamped, and reach the model through limit(). The helpers that take a Charger read
 * the shared model without locking, so their caller must already hold the site's lock.
 */
#include "tools/sitesim/chargers.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "tools/sitesim/chargerparts.h"

namespace loadwarden::sitesim {

namespace {

// The largest limit a charger takes, per phase.
constexpr double kMaxLimit = 80;
// The only port a ChargePost station serves.
constexpr uint16_t kChargePostPort = 1502;

bool wired(Phase phase) { return phase >= 1 && phase <= 3; }

// Index 0 is the charger's own L1, whichever site phase it is wired to; a wiring value outside 1
// to 3 counts as not connected.
std::array<bool, 3> wiredPhases(const Charger& c) {
  return {wired(c.Wiring.L1), wired(c.Wiring.L2), wired(c.Wiring.L3)};
}

std::string notACharger(const std::string& driverType) {
  return "driver type \"" + driverType + "\" is no simulated Modbus charger";
}

// The connection block of a driver's parameters; every simulated charger
// answers at unit 1.
std::string modbusMember(const std::string& host, uint16_t port) {
  return R"("Modbus": {"DeviceId": 1, "Tcp": {"Host": ")" + host + R"(", "Port": )" + std::to_string(port) + "}}";
}

}  // namespace

// The id is only stored, not looked up, so an id the site does not know shows up later, as reads
// without an answer. A type added here needs its branch in ChargerDriverParams as well.
Result<std::shared_ptr<RegisterDevice>> MakeSimulatedCharger(const std::string& driverType,
                                                             std::shared_ptr<SharedSite> shared,
                                                             const std::string& charger) {
  if (driverType == "COMPLEO") return std::make_shared<CompleoCharger>(std::move(shared), charger);
  if (driverType == "ALFEN") return std::make_shared<AlfenCharger>(std::move(shared), charger);
  if (driverType == "AMPERFIED_CONNECT") return std::make_shared<AmperfiedCharger>(std::move(shared), charger);
  if (driverType == "BENDER") return std::make_shared<BenderCharger>(std::move(shared), charger);
  if (driverType == "CHARGE_POST") return std::make_shared<ChargePostCharger>(std::move(shared), charger);
  if (driverType == "ALPITRONIC_HYPERCHARGER") return std::make_shared<HyperchargerCharger>(std::move(shared), charger);
  return fail(notACharger(driverType));
}

Result<std::string> ChargerDriverParams(const std::string& driverType, const std::string& host, uint16_t port,
                                        const std::string& mode) {
  if (driverType == "ALFEN") {
    if (!mode.empty() && mode != "SOCKET" && mode != "SCN_MASTER") {
      return fail("an Alfen is simulated as a SOCKET or an SCN_MASTER, not \"" + mode + "\"");
    }
    return R"({"MaxCurrent": )" + std::to_string(kAlfenMaxCurrent) + R"(, "Mode": ")" +
           (mode.empty() ? "SOCKET" : mode) + R"(", )" + modbusMember(host, port) + "}";
  }
  // Past this point a mode is an error whatever the type, so an unknown type given a mode is
  // reported as having no modes.
  if (!mode.empty()) return fail("driver type \"" + driverType + "\" has no modes");
  if (driverType == "COMPLEO" || driverType == "AMPERFIED_CONNECT" || driverType == "BENDER") {
    return "{" + modbusMember(host, port) + "}";
  }
  if (driverType == "ALPITRONIC_HYPERCHARGER") {
    return R"({"ConnectorNumber": )" + std::to_string(kHyperchargerConnector) + ", " + modbusMember(host, port) + "}";
  }
  if (driverType == "CHARGE_POST") {
    // The parameters returned below carry no port, so the driver could not be told of another one.
    if (port != kChargePostPort) {
      return fail("a ChargePost is reached on port " + std::to_string(kChargePostPort) + " only, not on " +
                  std::to_string(port));
    }
    return R"({"Modbus": {"Tcp": {"Host": ")" + host + R"("}}})";
  }
  return fail(notACharger(driverType));
}

std::optional<uint16_t> ChargerFixedPort(const std::string& driverType) {
  if (driverType == "CHARGE_POST") return kChargePostPort;
  return std::nullopt;
}

// The parts the families share.

Plug PlugOf(const Charger& c) {
  if (!c.PluggedIn) return Plug::kNone;
  // Draw is tested before the energy, so a car that still draws counts as charging even at
  // capacity. With no draw, 60 of 60 kWh is full and 40 of 60 kWh is waiting.
  if (Sum(Site::Draw(c)) > 0) return Plug::kCharging;
  if (c.PluggedIn->EnergyKWh >= c.PluggedIn->CapacityKWh) return Plug::kFull;
  return Plug::kWaiting;
}

const char* Mode3State(Plug plug) {
  switch (plug) {
    case Plug::kNone:
      return "A1";
    case Plug::kWaiting:
      return "B1";  // the charger offers no current
    case Plug::kFull:
      return "B2";  // it offers current, the car takes none
    case Plug::kCharging:
      return "C2";
  }
  return "A1";
}

// Amperes summed over the phases the car can use. A 16 A three-phase car asks for 48 on a fully
// wired charger and for 32 if one phase is unwired; a full or absent car asks for 0.
double CarRequest(const Charger& c) {
  const Plug plug = PlugOf(c);
  if (plug != Plug::kWaiting && plug != Plug::kCharging) return 0;
  const auto phases = wiredPhases(c);
  // A one-phase car uses the charger's L1 only, so it requests nothing where L1 is unwired.
  const int used = c.PluggedIn->ThreePhase ? 3 : 1;
  const auto count = std::count(phases.begin(), phases.begin() + used, true);
  return c.PluggedIn->MaxCurrent * static_cast<double>(count);
}

Phases Voltages(const Charger& c) {
  const auto phases = wiredPhases(c);
  Phases v{};
  for (size_t x = 0; x < 3; ++x) v[x] = phases[x] ? kVolts : 0;
  return v;
}

double Sum(const Phases& phases) { return phases[0] + phases[1] + phases[2]; }

// NaN would pass through std::clamp unchanged, so anything not finite becomes 0 first. Thus 100
// gives 80, -5 gives 0, and infinity gives 0 rather than 80.
double ClampedLimit(double amperes) { return std::isfinite(amperes) ? std::clamp(amperes, 0.0, kMaxLimit) : 0.0; }

Phases EveryPhase(double amperes) {
  const double limit = ClampedLimit(amperes);
  return {limit, limit, limit};
}

Phases PowerAsCurrent(const Charger& c, double watts) {
  const auto phases = wiredPhases(c);
  const auto count = std::count(phases.begin(), phases.end(), true);
  // The power is shared among the wired phases only, but the result is set on all three. With two
  // phases wired, 20 * kVolts watts give 10 A; with none, the check avoids dividing by zero.
  return EveryPhase(count == 0 ? 0.0 : watts / kVolts / static_cast<double>(count));
}

uint16_t Register16(double value) {
  // Written as a negation so that NaN ends here too, together with zero and negatives. Above that,
  // 2.5 rounds to 3 and 70000 saturates at 65535.
  if (!(value > 0)) return 0;
  return value >= 0xFFFF ? uint16_t{0xFFFF} : static_cast<uint16_t>(std::lround(value));
}

uint32_t Register32(double value) {
  if (!(value > 0)) return 0;
  // The bound is checked before rounding, as a larger value would not fit the cast; llround is
  // used because long may have only 32 bits.
  return value >= 0xFFFFFFFF ? uint32_t{0xFFFFFFFF} : static_cast<uint32_t>(std::llround(value));
}

// High word first: 0x00012345 becomes 0x0001, 0x2345.
void PutUint32(std::vector<uint16_t>& out, uint32_t value) {
  out.push_back(static_cast<uint16_t>(value >> 16));
  out.push_back(static_cast<uint16_t>(value & 0xFFFF));
}

void PutFloat64(std::vector<uint16_t>& out, double value) {
  const auto bits = std::bit_cast<uint64_t>(value);
  // Highest word first, the cast keeping the low 16 bits of each shift: 1.0 becomes 0x3FF0, 0, 0,
  // 0. The signed shift lets the loop end below zero.
  for (int shift = 48; shift >= 0; shift -= 16) out.push_back(static_cast<uint16_t>(bits >> shift));
}

// Blocks are tried in order and never joined, so an answer comes from one block alone.
std::optional<std::vector<uint16_t>> SliceOf(std::span<const Block> blocks, uint16_t address, uint16_t count) {
  for (const Block& b : blocks) {
    if (auto registers = Slice(b.Registers, b.Start, address, count)) return registers;
  }
  return std::nullopt;
}

void EnergyCounter::Update(const Charger& charger, double t) {
  // The time passed is charged at the draw remembered from the last call, not the present one: 10
  // A over 360 s adds kVolts * 1 Wh. The first call only records. A write that changes the draw
  // therefore needs a call before it, to close the old interval, and one after it, to remember the
  // new draw; the second adds nothing at the same t.
  if (LastSeconds && t > *LastSeconds) {
    for (size_t x = 0; x < 3; ++x) WattHours[x] += kVolts * LastDraw[x] * (t - *LastSeconds) / 3600;
  }
  LastSeconds = t;
  LastDraw = Site::Draw(charger);
}

SimulatedCharger::SimulatedCharger(std::shared_ptr<SharedSite> shared, std::string charger)
    : shared_(std::move(shared)), charger_(std::move(charger)) {}

// Compleo.

std::optional<std::vector<uint16_t>> CompleoCharger::Read(uint8_t unit, uint8_t function, uint16_t address,
                                                          uint16_t count) {
  if (unit != 1) return std::nullopt;
  // Held until the answer is built, because c points into the shared model.
  std::lock_guard lock(shared_->mu);
  const Charger* c = shared_->site.FindCharger(charger_);
  if (c == nullptr) return std::nullopt;
  if (function == 4) {
    std::vector<uint16_t> currents;
    for (const double a : Site::Draw(*c)) PutFloat32(currents, a);
    // Each current takes two registers, so L1, L2 and L3 start at 1006, 1008 and 1010.
    const Block blocks[] = {
        {25, TextRegisters("SIM-" + charger_, 25)},
        {200, TextRegisters("1.0.0-sitesim", 25)},
        {275, TextRegisters(Mode3State(PlugOf(*c)), 2)},
        {1006, std::move(currents)},
    };
    return SliceOf(blocks, address, count);
  }
  if (function == 3) {
    std::vector<uint16_t> limits;
    for (const double a : c->Limit) PutFloat32(limits, a);
    return Slice(limits, 1012, address, count);
  }
  return std::nullopt;
}

WriteAnswer CompleoCharger::Write(uint8_t unit, uint16_t address, std::span<const uint16_t> values) {
  // The limits are taken as one request of all three phases.
  if (unit != 1 || address != 1012 || values.size() != 6) return WriteAnswer::kNoSuchRegister;
  std::lock_guard lock(shared_->mu);
  Charger* c = shared_->site.FindCharger(charger_);
  if (c == nullptr) return WriteAnswer::kNoSuchRegister;
  Phases limits{};
  // The size check above guarantees all six registers; L2, for example, comes from values[2] and
  // values[3].
  for (size_t x = 0; x < 3; ++x) limits[x] = ClampedLimit(Float32(values[2 * x], values[2 * x + 1]));
  limit(*c, limits);
  return WriteAnswer::kTaken;
}

}  // namespace loadwarden::sitesim
