#include "driver/inverter/inverter.h"

#include "core/clock.h"
#include "core/json/codec.h"
#include "driver/common/sunspec/decoders.h"
#include "driver/common/sunspec/metadata.h"

namespace loadwarden::driver::inverter {
namespace {

// In order of preference; the float models 111-113 are not read.
constexpr uint16_t kInverterModels[] = {101, 102, 103};
constexpr uint16_t kThreePhaseModel = 103;

// Negation that leaves 0 as 0 rather than -0.
std::optional<double> negated(const std::optional<double>& v) {
  if (!v) return v;
  return *v == 0 ? 0.0 : -*v;
}

}  // namespace

Result<void> Inverter::Init(const Context&, const RawJson& raw) {
  auto params = json::decode<Params>(raw.text);
  if (!params) return fail("unmarshal JSON params", params.error());
  auto client = modbus::NewModbusClient(params->Modbus);
  if (!client) return fail("new modbus client", client.error());
  auto found = sunspec::Discover(**client, params->RegisterOffset);
  if (!found) return fail(found.error());
  auto inverter = sunspec::FirstModel(found->device, kInverterModels, "inverter");
  if (!inverter) return fail(inverter.error());
  params_ = std::move(*params);
  client_ = std::move(*client);
  commonModel_ = found->common;
  inverterModel_ = *inverter;
  return {};
}

Result<DeviceMetadata> Inverter::GetDeviceMetadata(const Context&) {
  auto metadata = sunspec::ReadDeviceMetadata(*client_, commonModel_);
  if (!metadata) return fail("common model read", metadata.error());
  return metadata;
}

Result<DeviceState> Inverter::GetDeviceState(const Context&) {
  auto data = sunspec::Inverter(*client_, inverterModel_).Read();
  if (!data) return fail("inverter read", data.error());
  ThreePhasePowerReading ac;
  if (inverterModel_.Definition.Id == kThreePhaseModel) {
    ac.Voltage = {.L1N = data->PhaseVoltageAN, .L2N = data->PhaseVoltageBN, .L3N = data->PhaseVoltageCN,
                  .L1L2 = data->PhaseVoltageAB, .L1L3 = data->PhaseVoltageCA, .L2L3 = data->PhaseVoltageBC};
    ac.Current = {data->AmpsPhaseA, data->AmpsPhaseB, data->AmpsPhaseC};
    ac.Power.Total = params_.InvertPower ? negated(data->Watts) : data->Watts;
  } else {
    // Single and split phase: everything on L1, the power as it is.
    ac.Voltage.L1N = data->PhaseVoltageAN;
    ac.Current.L1 = data->Amps;
    ac.Power.L1 = data->Watts;
    ac.Power.Total = data->Watts;
  }
  DeviceState state;
  state.PowerReading = PowerReading{.AC = ac, .Timestamp = Now()};
  return state;
}

Result<void> Inverter::ApplyTargetState(const Context&, const TargetDeviceState&) {
  return fail("apply target state: not implemented");
}

Result<void> Inverter::ReportsPhaseCurrents() const {
  const uint16_t id = inverterModel_.Definition.Id;
  if (id == kThreePhaseModel) return {};
  return fail("SunSpec inverter model " + std::to_string(id) + " is read as one phase, without a current per phase");
}

}  // namespace loadwarden::driver::inverter
