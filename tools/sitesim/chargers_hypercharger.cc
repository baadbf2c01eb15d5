#include "tools/sitesim/chargerparts.h"
#include "tools/sitesim/chargers.h"

namespace loadwarden::sitesim {

namespace {

constexpr uint8_t kUnit = 1;

// Input registers of the charger as a whole.
constexpr uint16_t kSerialNumber = 6;     // 12 registers
constexpr uint16_t kLoadManagement = 18;  // 1: enabled

// The connector's block: its status, DC voltage (32-bit), current, power
// (32-bit); the vehicle's request in W (32-bit) at 10 further on. The
// power it may deliver, in W, is written at the block's start.
constexpr uint16_t kBase = kHyperchargerConnector * 100;
constexpr uint16_t kRequest = kBase + 10;

uint16_t connectorStatus(Plug plug) {
  switch (plug) {
    case Plug::kNone:
      return 0;  // Available
    case Plug::kWaiting:
      return 3;  // SuspendedEVSE
    case Plug::kFull:
      return 4;  // SuspendedEV
    case Plug::kCharging:
      return 2;  // Charging
  }
  return 0;
}

}  // namespace

std::optional<std::vector<uint16_t>> HyperchargerCharger::Read(uint8_t unit, uint8_t function, uint16_t address,
                                                               uint16_t count) {
  if (unit != kUnit || function != 4) return std::nullopt;
  std::lock_guard lock(shared_->mu);
  const Charger* c = shared_->site.FindCharger(charger_);
  if (c == nullptr) return std::nullopt;

  // DC at the site's voltage: the current is summed over the phases, as
  // the daemon spreads a DC current back over three.
  const double current = Sum(Site::Draw(*c));
  std::vector<uint16_t> connector{connectorStatus(PlugOf(*c))};
  PutUint32(connector, Register32(c->PluggedIn ? kVolts : 0));
  connector.push_back(Register16(current));
  PutUint32(connector, Register32(kVolts * current));
  std::vector<uint16_t> request;
  PutUint32(request, Register32(kVolts * CarRequest(*c)));

  const Block blocks[] = {
      {kSerialNumber, TextRegisters("SIM-" + charger_, 12)},
      {kLoadManagement, {1}},
      {kBase, std::move(connector)},
      {kRequest, std::move(request)},
  };
  return SliceOf(blocks, address, count);
}

WriteAnswer HyperchargerCharger::Write(uint8_t unit, uint16_t address, std::span<const uint16_t> values) {
  if (unit != kUnit || address != kBase || values.size() != 2) return WriteAnswer::kNoSuchRegister;
  std::lock_guard lock(shared_->mu);
  Charger* c = shared_->site.FindCharger(charger_);
  if (c == nullptr) return WriteAnswer::kNoSuchRegister;
  limit(*c, PowerAsCurrent(*c, static_cast<double>(static_cast<uint32_t>(values[0]) << 16 | values[1])));
  return WriteAnswer::kTaken;
}

}  // namespace loadwarden::sitesim
