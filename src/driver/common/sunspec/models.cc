/*
 * Discovers the SunSpec information models of a device by walking its chain of blocks over Modbus.
 * Browse checks the start marker, then reads one two-register header after another; each header
 * gives the model id and the distance to the next. Ids are turned into names through a fixed
 * table, with a generic name for those not in it. The models found are gathered in a local map
 * that replaces the device's own map only after the whole walk has succeeded, and the lookup
 * methods answer from that map without further traffic.
 */
#include "driver/common/sunspec/models.h"

#include <fmt/format.h>

namespace loadwarden::driver::sunspec {
namespace {

// The register space ends here; a block header needs two registers below it.
constexpr uint32_t kRegisterSpace = 0x10000;

}  // namespace

// The table is built on the first call and shared by reference from then on; C++ lets one thread
// initialise a function-local static while others wait.
const std::map<uint16_t, InformationModelDefinition>& Definitions() {
  // Never destroyed: a poll task may still browse a device while the process exits.
  static const auto& table = *new std::map<uint16_t, InformationModelDefinition>([] {
    const std::pair<uint16_t, const char*> names[] = {
        {1, "Common"},
        {10, "Interface Configuration Model"},
        {11, "Ethernet Link Configuration"},
        {12, "IPv4 Protocol Configuration"},
        {13, "IPv6 Protocol Configuration"},
        {14, "Proxy Server Configuration"},
        {15, "Interface Packet Counters"},
        {16, "Simplified Network Configuration"},
        {101, "Single Phase Inverter (Integer+SF)"},
        {102, "Split Phase Inverter (Integer+SF)"},
        {103, "3 Phase Inverter (Integer+SF)"},
        {111, "Single Phase Inverter (Floats)"},
        {112, "Split Phase Inverter (Floats)"},
        {113, "3 Phase Inverter (Floats)"},
        {120, "Inverter Controls Nameplate Ratings"},
        {121, "Inverter Controls Basic Settings"},
        {122, "Inverter Controls Measurements and Status"},
        {123, "Inverter Controls Immediate Controls"},
        {124, "Inverter Controls Basic Storage Control"},
        {125, "Inverter Controls Pricing Signal"},
        {126, "Inverter Controls Static Volt-VAR Arrays"},
        {127, "Inverter Controls Frequency Watt Control"},
        {128, "Inverter Controls Dynamic Reactive Current"},
        {129, "Inverter Controls LVRT Arrays"},
        {130, "Inverter Controls HVRT Arrays"},
        {131, "Inverter Controls Watt-Power Factor Arrays"},
        {132, "Inverter Controls Voltage-Watt Arrays"},
        {133, "Inverter Controls Basic Scheduling"},
        {201, "Single Phase Meter"},
        {202, "Split Single Phase Meter"},
        {203, "Wye-Connect Three Phase Meter"},
        {204, "Delta-Connect Three Phase Meter"},
        {301, "Base Meteorological (DEPRECATED)"},
        {302, "Irradiance"},
        {303, "Back of Module Temperature"},
        {304, "Inclinometer"},
        {305, "Location"},
        {306, "Reference Point"},
        {307, "Base Meteorological (Corrected)"},
        {308, "Mini Meteorological"},
        {401, "Basic String Combiner (superseded)"},
        {402, "Advanced String Combiner (superseded)"},
        {403, "Basic String Combiner 1.1"},
        {404, "Advanced String Combiner 1.1"},
        {501, "Panel (Float)"},
        {502, "Panel (Integer)"},
        {65535, "End"},
    };
    std::map<uint16_t, InformationModelDefinition> t;
    // The map sorts by id, so the order of the list above is free. emplace keeps the first entry
    // should an id be listed twice.
    for (const auto& [id, name] : names) t.emplace(id, InformationModelDefinition{id, name});
    return t;
  }());
  return table;
}

InformationModelDefinition DefinitionOf(uint16_t id) {
  const auto& table = Definitions();
  auto it = table.find(id);
  return it != table.end() ? it->second : InformationModelDefinition{id, "Vendor"};
}

Task<Result<void>> Device::Browse(Context ctx, uint16_t start, modbus::Client& client) {
  auto session = co_await client.open(ctx);
  if (!session) co_return fail(session.error());
  auto marker = co_await session->readUint32(start, modbus::Table::Holding);
  if (!marker) co_return fail("reading start register", marker.error());
  if (*marker != kMarker) co_return fail(fmt::format("not a SunSpec map at register {}", start));

  std::map<uint16_t, InformationModel> found;
  // Wider than a register address, so that a chain running past the last
  // register is noticed instead of wrapping around to walk forever.
  uint32_t address = uint32_t{start} + 2;
  uint16_t id = 0;
  // Neither start value meets an end condition, so the first header is read in any case.
  uint16_t length = 0xFFFF;
  // The walk ends at the end block or at a block of length 0, and in both cases the block has
  // already been stored.
  while (id != kEndModelId && length != 0) {
    // Both header registers must exist: address 65534 passes, since 65536 is not above the limit,
    // while 65535 would need a register 65536 and fails. The check also makes the narrowing casts
    // below lossless.
    if (address + 2 > kRegisterSpace) {
      co_return fail(
          fmt::format("model chain does not end: next block at register {} is past register 65535", address));
    }
    auto header = co_await session->readRegisters(static_cast<uint16_t>(address), 2, modbus::Table::Holding);
    // The header was not read, so there is no id to name but 0.
    if (!header) co_return fail(fmt::format("error reading block with model id {}", 0), header.error());
    id = (*header)[0];
    length = (*header)[1];
    // If a device lists an id twice, the later block replaces the earlier one, so find returns the
    // last.
    found.insert_or_assign(id, InformationModel{DefinitionOf(id), static_cast<uint16_t>(address), length});
    // The length leaves out the header, hence the 2. A header at 40002 with length 66 puts the
    // next one at 40070.
    address += uint32_t{length} + 2;
  }
  session->close();
  models_ = std::move(found);
  co_return Result<void>{};
}

std::vector<InformationModel> Device::GetModels() const {
  std::vector<InformationModel> list;
  list.reserve(models_.size());
  for (const auto& [id, model] : models_) list.push_back(model);
  return list;
}

// Hands out a copy, which stays valid when a later Browse replaces the map.
std::optional<InformationModel> Device::find(uint16_t id) const {
  auto it = models_.find(id);
  if (it == models_.end()) return std::nullopt;
  return it->second;
}

}  // namespace loadwarden::driver::sunspec
