// An SMA energy meter (driver type "SMA_ENERGY_METER"). The meter answers no
// requests: it multicasts its measurements as UDP datagrams to 239.12.255.254,
// port 9522, about once a second. Each poll joins the group, takes one
// datagram of the meter, decodes its OBIS measurement blocks and turns the
// per-phase averages into a device state. Read-only, never controllable.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "driver/driver.h"

namespace loadwarden::driver::smaenergymeter {

struct Params {
  std::string NetworkInterfaceName;  // empty: the system's default multicast interface
  std::string IpV4;                  // sender filter in dotted decimal; empty: any sender
};

template <class V>
void describe(V& v, Params& r) {
  v.field("NetworkInterfaceName", r.NetworkInterfaceName);
  v.field("IpV4", r.IpV4);
}

// OBIS 1-B:C.D.E of one measurement block.
struct ObisIdentifier {
  uint8_t Channel = 0;           // B
  uint8_t MeasurementValue = 0;  // C
  uint8_t MeasurementType = 0;   // D: 4 average, 8 counter, 0 with channel 144 version
  uint8_t Tariff = 0;            // E
};

// Only the field of the block's kind is filled.
struct ObisData {
  uint64_t EnergyReading = 0;
  uint32_t CurrentAverage = 0;
  std::string SoftwareVersion;
};

struct ObisBlock {
  ObisIdentifier Identifier;
  ObisData Data;
};

struct SmartMeterPacket {
  uint16_t SuSyId = 0;
  uint32_t Serial = 0;
  uint32_t Ticker = 0;
  std::map<std::string, ObisBlock> ObisBlocks;  // by "1-B:C.D.E"; a later duplicate wins
};

// Decodes exactly the bytes of one datagram; nothing past its end is read.
// Fails with "not an SMA energy meter packet" for anything else, and with
// "parse datagram: <cause>" for a meter packet that does not decode.
Result<SmartMeterPacket> ParseDatagram(std::span<const uint8_t> datagram);

// Init sets the parameters and the interface; afterwards only the last packet
// changes, and it is replaced as a whole under mu_.
class SmaEnergyMeter final : public LoopDriver {
 public:
  Task<Result<void>> ApplyTargetStateAsync(Context ctx, TargetDeviceState target) override;
  bool DistributeCurrent() const override { return false; }
  Task<Result<DeviceMetadata>> GetDeviceMetadataAsync(Context ctx) override;
  Task<Result<DeviceState>> GetDeviceStateAsync(Context ctx) override;
  Task<Result<void>> InitAsync(Context ctx, RawJson params) override;
  bool IsControllable() const override { return false; }

 private:
  Params params_;
  unsigned interfaceIndex_ = 0;  // 0: the system's default multicast interface
  std::mutex mu_;
  std::shared_ptr<const SmartMeterPacket> last_;  // guarded by mu_; none before the first decoded datagram
};

}  // namespace loadwarden::driver::smaenergymeter
