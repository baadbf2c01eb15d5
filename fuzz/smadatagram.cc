// The SMA energy meter's multicast datagram, as any sender on the site's
// network may send it: the decoder reads exactly the datagram's bytes, and
// what it makes of them is named and shaped as the blocks it found.
#include <span>
#include <string>

#include "common.h"
#include "driver/smaenergymeter/smaenergymeter.h"

namespace lw = loadwarden;
namespace sma = loadwarden::driver::smaenergymeter;
using lw::fuzz::fault;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the datagram's length, so that a read past its end is
  // caught even where the fuzzer's buffer would go on.
  const std::vector<uint8_t> datagram(data, data + size);
  auto packet = sma::ParseDatagram(std::span<const uint8_t>(datagram));
  if (!packet) {
    if (packet.error().message().empty()) fault("a datagram was refused without a reason");
    return 0;
  }
  for (const auto& [key, block] : packet->ObisBlocks) {
    const sma::ObisIdentifier& id = block.Identifier;
    const std::string expected = "1-" + std::to_string(id.Channel) + ":" + std::to_string(id.MeasurementValue) +
                                 "." + std::to_string(id.MeasurementType) + "." + std::to_string(id.Tariff);
    if (key != expected) fault("a block is filed under another key", key + " for " + expected);
    if (!block.Data.SoftwareVersion.empty()) {
      // The version becomes metadata, which is published as JSON.
      std::string quoted;
      lw::json::appendQuoted(quoted, block.Data.SoftwareVersion);
      auto doc = lw::json::Document::parse(quoted);
      if (!doc || doc->root().string() != block.Data.SoftwareVersion) {
        fault("a software version is no valid text", block.Data.SoftwareVersion);
      }
    }
  }
  return 0;
}
