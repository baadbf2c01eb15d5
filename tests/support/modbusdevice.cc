#include "support/modbusdevice.h"

#include <modbus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace loadwarden::testing {
namespace {

constexpr uint8_t kReadHolding = 3;
constexpr uint8_t kReadInput = 4;
constexpr uint8_t kWriteSingle = 6;
constexpr uint8_t kWriteMultiple = 16;

struct MappingFree {
  void operator()(modbus_mapping_t* m) const { modbus_mapping_free(m); }
};
using Mapping = std::unique_ptr<modbus_mapping_t, MappingFree>;

bool covers(const ModbusRequest& r, uint16_t address) {
  const uint32_t count = r.count == 0 ? 1 : r.count;
  return address >= r.address && address < uint32_t{r.address} + count;
}

// True when every register of [address, address + count) exists.
bool defined(const std::map<uint16_t, uint16_t>& table, uint16_t address, uint16_t count) {
  if (uint32_t{address} + count > 0x10000) return false;
  for (uint32_t a = address; a < uint32_t{address} + count; ++a) {
    if (!table.contains(static_cast<uint16_t>(a))) return false;
  }
  return true;
}

// A read answer carrying registers 0 to count - 2 of the request: framed and
// checksummed correctly, only too short. libmodbus cannot be made to send it.
void sendShortReply(_modbus* ctx, const uint8_t* query, int h, uint16_t count) {
  const uint16_t registers = count > 0 ? count - 1 : 0;
  std::vector<uint8_t> frame(query, query + h + 1);  // header and function
  frame.push_back(static_cast<uint8_t>(2 * registers));
  frame.insert(frame.end(), 2 * size_t{registers}, 0);
  if (h == 7) {
    const size_t length = frame.size() - 6;  // unit and PDU
    frame[4] = static_cast<uint8_t>(length >> 8);
    frame[5] = static_cast<uint8_t>(length);
  } else {
    const uint16_t crc = rtuCrc(frame);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
  }
  if (h == 7) {
    ::send(modbus_get_socket(ctx), frame.data(), frame.size(), MSG_NOSIGNAL);
  } else {
    [[maybe_unused]] auto n = ::write(modbus_get_socket(ctx), frame.data(), frame.size());
  }
}

}  // namespace

uint16_t rtuCrc(std::span<const uint8_t> bytes) {
  uint16_t crc = 0xFFFF;
  for (uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

void ModbusDevice::setHolding(uint8_t unit, uint16_t address, std::span<const uint16_t> values) {
  std::lock_guard lock(mu_);
  auto& table = units_[unit].holding;
  for (size_t i = 0; i < values.size(); ++i) table[static_cast<uint16_t>(address + i)] = values[i];
}

void ModbusDevice::setInput(uint8_t unit, uint16_t address, std::span<const uint16_t> values) {
  std::lock_guard lock(mu_);
  auto& table = units_[unit].input;
  for (size_t i = 0; i < values.size(); ++i) table[static_cast<uint16_t>(address + i)] = values[i];
}

void ModbusDevice::clearRegisters() {
  std::lock_guard lock(mu_);
  units_.clear();
}

std::optional<uint16_t> ModbusDevice::holding(uint8_t unit, uint16_t address) const {
  std::lock_guard lock(mu_);
  auto u = units_.find(unit);
  if (u == units_.end()) return std::nullopt;
  auto r = u->second.holding.find(address);
  if (r == u->second.holding.end()) return std::nullopt;
  return r->second;
}

std::optional<uint16_t> ModbusDevice::input(uint8_t unit, uint16_t address) const {
  std::lock_guard lock(mu_);
  auto u = units_.find(unit);
  if (u == units_.end()) return std::nullopt;
  auto r = u->second.input.find(address);
  if (r == u->second.input.end()) return std::nullopt;
  return r->second;
}

void ModbusDevice::addFault(const ModbusFault& fault) {
  std::lock_guard lock(mu_);
  faults_.push_back(fault);
}

void ModbusDevice::clearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::vector<ModbusRequest> ModbusDevice::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<ModbusWrite> ModbusDevice::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

void ModbusDevice::clearLog() {
  std::lock_guard lock(mu_);
  requests_.clear();
  writes_.clear();
}

void ModbusDevice::stopServing() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  stopCv_.notify_all();
}

std::optional<ModbusFault> ModbusDevice::takeFault(const ModbusRequest& request) {
  for (ModbusFault& f : faults_) {
    if (f.remaining == 0) continue;
    if (f.unit && *f.unit != request.unit) continue;
    if (f.function && *f.function != request.function) continue;
    if (f.address && !covers(request, *f.address)) continue;
    if (f.spared > 0) {
      --f.spared;
      continue;
    }
    if (f.remaining > 0) --f.remaining;
    return f;
  }
  return std::nullopt;
}

bool ModbusDevice::serve(_modbus* ctx, const uint8_t* query, int length, AbsentUnit absent) {
  const int h = modbus_get_header_length(ctx);
  if (length < h + 1) return true;
  ModbusRequest request{.unit = query[h - 1], .function = query[h]};
  if (length >= h + 5) {
    request.address = static_cast<uint16_t>(query[h + 1] << 8 | query[h + 2]);
    request.count = request.function == kWriteSingle ? 1 : static_cast<uint16_t>(query[h + 3] << 8 | query[h + 4]);
  }

  std::unique_lock lock(mu_);
  requests_.push_back(request);
  if (auto fault = takeFault(request)) {
    switch (fault->kind) {
      case ModbusFault::Kind::NoReply:
        return !stopping_;
      case ModbusFault::Kind::Exception:
        modbus_reply_exception(ctx, query, fault->exceptionCode);
        return !stopping_;
      case ModbusFault::Kind::Delay:
        if (stopCv_.wait_for(lock, fault->delay, [this] { return stopping_; })) return false;
        break;
      case ModbusFault::Kind::ShortReply:
        sendShortReply(ctx, query, h, request.count);
        return !stopping_;
    }
  }

  auto unit = units_.find(request.unit);
  if (unit == units_.end()) {
    // What a gateway answers for a unit behind it that does not respond.
    if (absent == AbsentUnit::GatewayException) modbus_reply_exception(ctx, query, MODBUS_EXCEPTION_GATEWAY_TARGET);
    return true;
  }
  const bool read = request.function == kReadHolding || request.function == kReadInput;
  const bool write = request.function == kWriteSingle || request.function == kWriteMultiple;
  if (!read && !write) {
    modbus_reply_exception(ctx, query, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    return true;
  }
  const uint16_t maxCount = read ? MODBUS_MAX_READ_REGISTERS : MODBUS_MAX_WRITE_REGISTERS;
  if (request.count < 1 || request.count > maxCount) {
    modbus_reply_exception(ctx, query, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    return true;
  }
  auto& table = request.function == kReadInput ? unit->second.input : unit->second.holding;
  if (!defined(table, request.address, request.count)) {
    modbus_reply_exception(ctx, query, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    return true;
  }

  // A mapping of exactly the requested registers lets libmodbus build the answer.
  Mapping mapping(modbus_mapping_new_start_address(0, 0, 0, 0, request.address, request.count, request.address,
                                                   request.count));
  uint16_t* regs = request.function == kReadInput ? mapping->tab_input_registers : mapping->tab_registers;
  for (uint16_t i = 0; i < request.count; ++i) regs[i] = table[static_cast<uint16_t>(request.address + i)];
  modbus_reply(ctx, query, length, mapping.get());
  if (write) {
    ModbusWrite done{.unit = request.unit, .function = request.function, .address = request.address};
    for (uint16_t i = 0; i < request.count; ++i) {
      table[static_cast<uint16_t>(request.address + i)] = regs[i];
      done.values.push_back(regs[i]);
    }
    writes_.push_back(std::move(done));
  }
  return true;
}

}  // namespace loadwarden::testing
