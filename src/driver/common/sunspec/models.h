// SunSpec model discovery: the chain of information models that a SunSpec
// device publishes in its holding registers, found by walking it from the
// "SunS" marker, block header by block header, to the end block.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/task.h"
#include "driver/common/modbus/client.h"

namespace loadwarden::driver::sunspec {

struct InformationModelDefinition {
  uint16_t Id = 0;
  std::string Name;
  bool operator==(const InformationModelDefinition&) const = default;
};

struct InformationModel {
  InformationModelDefinition Definition;
  uint16_t Offset = 0;  // register address of the model's header (its id register)
  uint16_t Length = 0;  // data registers after the two header registers
  bool operator==(const InformationModel&) const = default;
};

// "SunS" in big-endian order, the marker at the start of every map.
inline constexpr uint32_t kMarker = 0x53756E53;
inline constexpr uint16_t kEndModelId = 0xFFFF;

// The 47 models the program knows by name, id -> definition.
const std::map<uint16_t, InformationModelDefinition>& Definitions();
// The known definition, or the id with the name "Vendor".
InformationModelDefinition DefinitionOf(uint16_t id);

// The models found on one device, by id (of the sunspec package; unrelated
// to the device graph's nodes).
class Device {
 public:
  // Walks the chain that starts with the marker at `start` and, on success,
  // replaces the models with those found, the end block included. On failure
  // the models stay as they were. The client is opened and closed here.
  // Await it at once: the task refers to this device and to the client.
  Task<Result<void>> Browse(Context ctx, uint16_t start, modbus::Client& client);

  // All models, smallest id first.
  std::vector<InformationModel> GetModels() const;
  std::optional<InformationModel> find(uint16_t id) const;
  const std::map<uint16_t, InformationModel>& models() const { return models_; }

 private:
  std::map<uint16_t, InformationModel> models_;
};

}  // namespace loadwarden::driver::sunspec
