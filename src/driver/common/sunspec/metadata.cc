/*
 * Prepares a SunSpec device for its driver: Discover browses the model chain and insists on a
 * common model, FirstModel picks a further model from the browsed device without I/O, and
 * ReadDeviceMetadata reads the identity through the common model that Discover returned.
 */
#include "driver/common/sunspec/metadata.h"

#include "driver/common/sunspec/decoders.h"

namespace loadwarden::driver::sunspec {
namespace {

constexpr uint16_t kCommonModel = 1;

}  // namespace

Task<Result<Discovery>> Discover(Context ctx, modbus::Client& client, uint16_t offset) {
  Discovery found;
  if (auto r = co_await found.device.Browse(ctx, offset, client); !r) {
    co_return fail("browse SunSpec registers", r.error());
  }
  auto common = found.device.find(kCommonModel);
  if (!common) co_return fail("SunSpec common model not found");
  found.common = *common;
  co_return found;
}

Result<InformationModel> FirstModel(const Device& device, std::span<const uint16_t> ids, std::string_view what) {
  // The order of ids decides, not the device's: with ids 103, 101 and both present, 103 is
  // returned. Empty ids end in the error.
  for (uint16_t id : ids) {
    if (auto model = device.find(id)) return *model;
  }
  return fail("SunSpec " + std::string(what) + " model not found");
}

Task<Result<DeviceMetadata>> ReadDeviceMetadata(Context ctx, modbus::Client& client, InformationModel common) {
  auto data = co_await Common(client, common).Read(ctx);
  if (!data) co_return fail(data.error());
  co_return DeviceMetadata{
      .Model = data->Model,
      .SerialNumber = data->SerialNumber,
      .FirmwareVersion = data->Version,
      .Additional = AdditionalValues{{"Manufacturer", data->Manufacturer}, {"Options", data->Options}},
  };
}

}  // namespace loadwarden::driver::sunspec
