#include "driver/common/sunspec/metadata.h"

#include "driver/common/sunspec/decoders.h"

namespace loadwarden::driver::sunspec {

Result<DeviceMetadata> ReadDeviceMetadata(modbus::Client& client, const InformationModel& common) {
  auto data = Common(client, common).Read();
  if (!data) return fail(data.error());
  return DeviceMetadata{
      .Model = data->Model,
      .SerialNumber = data->SerialNumber,
      .FirmwareVersion = data->Version,
      .Additional = AdditionalValues{{"Manufacturer", data->Manufacturer}, {"Options", data->Options}},
  };
}

}  // namespace loadwarden::driver::sunspec
