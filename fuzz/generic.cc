// The generic meter's register template and the decoding of the registers it
// names. The input is the driver's parameters (JSON), a NUL byte, and the
// bytes the device answers with: the real Init checks the parameters and
// groups the template's registers; the bytes are handed out, two per
// register, to the groups' addresses in order, as a poll's reads would fill
// them (registers the bytes do not reach stay unanswered); then every slot
// is decoded as a poll decodes it. The groups must cover every register the
// template names, and what the slots give must be a state we can publish.
#include <algorithm>
#include <set>
#include <string>

#include "common.h"
#include "core/context.h"
#include "driver/generic/generic.h"

namespace lw = loadwarden;
namespace generic = loadwarden::driver::generic;
using lw::fuzz::fault;

namespace {

constexpr uint32_t kLastAddress = 65535;

void checkGroups(const generic::Params& params, const generic::Generic& driver) {
  const auto definitions = generic::RegisterDefinitions(params.Template);
  for (const char* type : {generic::kInput, generic::kHolding}) {
    auto it = driver.registerGroups().find(type);
    if (it == driver.registerGroups().end()) fault("Init made no groups for a register type", type);
    std::set<uint32_t> grouped;
    for (const generic::RegisterGroup& group : it->second) {
      if (group.empty()) fault("an empty register group");
      for (size_t i = 1; i < group.size(); ++i) {
        if (group[i] != group[i - 1] + 1) fault("a register group is not consecutive");
      }
      grouped.insert(group.begin(), group.end());
    }
    for (const generic::RegisterDefinition& d : definitions) {
      if (d.RegisterType != type) continue;
      const bool wide = d.DataType == generic::kInt32 || d.DataType == generic::kUint32 ||
                        d.DataType == generic::kFloat32;
      if (!grouped.contains(d.Address) || (wide && !grouped.contains(uint32_t{d.Address} + 1))) {
        fault("a register of the template is in no group", std::to_string(d.Address));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [paramsText, answer] = lw::fuzz::splitAtNul(data, size);
  const lw::RawJson raw{std::string(paramsText)};
  generic::Generic driver;
  if (!driver.Init(lw::Context::background(), raw)) return 0;
  auto params = lw::json::decode<generic::Params>(paramsText);
  if (!params) fault("Init took parameters that do not decode");
  lw::fuzz::checkStable(*params, "GENERIC parameters");
  checkGroups(*params, driver);

  // The poll's raw data: each group's registers, two bytes each, as long as
  // the answer lasts; a poll never reads past the last address.
  generic::RawData rawData;
  size_t at = 0;
  for (const auto& [type, groups] : driver.registerGroups()) {
    auto& registers = rawData[type];
    for (const generic::RegisterGroup& group : groups) {
      for (uint32_t address : group) {
        if (address > kLastAddress || at + 2 > answer.size()) continue;
        registers[address] = {answer[at], answer[at + 1]};
        at += 2;
      }
    }
  }

  const generic::Template& t = params->Template;
  generic::Reader reader(rawData, params->Modbus.ByteOrder, params->Modbus.WordOrder);
  lw::ThreePhasePowerReading ac;
  ac.Voltage = {reader.real(t.VoltageLineToNeutral.L1N), reader.real(t.VoltageLineToNeutral.L2N),
                reader.real(t.VoltageLineToNeutral.L3N), reader.real(t.VoltageLineToLine.L1L2),
                reader.real(t.VoltageLineToLine.L1L3), reader.real(t.VoltageLineToLine.L2L3)};
  ac.Current = {reader.real(t.Current.L1), reader.real(t.Current.L2), reader.real(t.Current.L3)};
  ac.Power = {reader.real(t.Power.L1), reader.real(t.Power.L2), reader.real(t.Power.L3), reader.real(t.Power.Total)};
  lw::EnergyReading energy;
  energy.ImportL1 = reader.whole(t.EnergyImport.L1);
  energy.ImportL2 = reader.whole(t.EnergyImport.L2);
  energy.ImportL3 = reader.whole(t.EnergyImport.L3);
  energy.ImportTotal = reader.whole(t.EnergyImport.Total);
  energy.ExportL1 = reader.whole(t.EnergyExport.L1);
  energy.ExportL2 = reader.whole(t.EnergyExport.L2);
  energy.ExportL3 = reader.whole(t.EnergyExport.L3);
  energy.ExportTotal = reader.whole(t.EnergyExport.Total);
  energy.TotalL1 = reader.whole(t.EnergyTotal.L1);
  energy.TotalL2 = reader.whole(t.EnergyTotal.L2);
  energy.TotalL3 = reader.whole(t.EnergyTotal.L3);
  energy.Total = reader.whole(t.EnergyTotal.Total);
  const std::optional<double> soc = reader.real(t.Battery.StateOfCharge);
  for (const lw::Error& e : reader.errors()) {
    if (e.message().empty()) fault("a slot failed without saying why");
  }

  lw::DeviceState state;
  state.PowerReading = lw::PowerReading{.AC = ac};
  state.EnergyReading = energy;
  state.StateOfCharge = lw::StateOfCharge{.Value = soc.value_or(0)};
  lw::fuzz::checkStable(state, "generic meter state");
  return 0;
}
