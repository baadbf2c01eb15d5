// A simulated Modbus device: holding and input registers per unit id, a
// record of every request and every write, and faults to inject. The TCP
// server (modbusserver.h) and the RTU server (modbusrtu.h) answer from it.
//
//   ModbusServer server;                          // 127.0.0.1, a free port
//   server.setHolding(1, 40000, {0x5375, 0x6E53});
//   server.addFault(ModbusFault::exception(4).at(40002).once());
//   auto client = *NewModbusClient(server.params(1));
//
// A register that was never set does not exist: reading or writing it gets
// the exception "illegal data address", as from a real device. Set a
// register (to 0, say) to make it writable. Only functions 3, 4, 6 and 16 are
// served; others get "illegal function".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

struct _modbus;

namespace loadwarden::testing {

// A rule that spoils the requests it matches, checked in the order added.
struct ModbusFault {
  enum class Kind { Exception, NoReply, Delay, ShortReply };

  Kind kind = Kind::Exception;
  uint8_t exceptionCode = 0;
  std::chrono::milliseconds delay{0};
  // Which requests: all when unset.
  std::optional<uint8_t> unit;
  std::optional<uint8_t> function;
  std::optional<uint16_t> address;  // the request's register range covers it
  int remaining = -1;               // requests still to spoil; negative: no end
  int spared = 0;                   // matching requests still to let through first

  // Answers with this exception code (2: illegal data address, 4: server failure, ...).
  static ModbusFault exception(uint8_t code) { return {.kind = Kind::Exception, .exceptionCode = code}; }
  // Swallows the request: the client times out.
  static ModbusFault noReply() { return {.kind = Kind::NoReply}; }
  // Answers normally, but only after d.
  static ModbusFault delayed(std::chrono::milliseconds d) { return {.kind = Kind::Delay, .delay = d}; }
  // Answers a read with one register fewer than asked for, in a well-formed frame.
  static ModbusFault shortReply() { return {.kind = Kind::ShortReply}; }

  ModbusFault forUnit(uint8_t u) const { auto f = *this; f.unit = u; return f; }
  ModbusFault forFunction(uint8_t fn) const { auto f = *this; f.function = fn; return f; }
  ModbusFault at(uint16_t a) const { auto f = *this; f.address = a; return f; }
  ModbusFault times(int n) const { auto f = *this; f.remaining = n; return f; }
  ModbusFault once() const { return times(1); }
  // Lets the first n matching requests through before spoiling any.
  ModbusFault after(int n) const { auto f = *this; f.spared = n; return f; }
};

struct ModbusRequest {
  uint8_t unit = 0;
  uint8_t function = 0;
  uint16_t address = 0;
  uint16_t count = 0;  // registers; 1 for function 6
  bool operator==(const ModbusRequest&) const = default;
};

struct ModbusWrite {
  uint8_t unit = 0;
  uint8_t function = 0;  // 6 or 16
  uint16_t address = 0;
  std::vector<uint16_t> values;
  bool operator==(const ModbusWrite&) const = default;
};

// The CRC that ends an RTU frame, over the bytes before it; it goes on the
// wire low byte first.
uint16_t rtuCrc(std::span<const uint8_t> bytes);

class ModbusDevice {
 public:
  ModbusDevice() = default;
  virtual ~ModbusDevice() = default;
  ModbusDevice(const ModbusDevice&) = delete;
  ModbusDevice& operator=(const ModbusDevice&) = delete;

  // Sets consecutive registers from address on; a unit exists once it has any.
  void setHolding(uint8_t unit, uint16_t address, std::span<const uint16_t> values);
  void setHolding(uint8_t unit, uint16_t address, std::initializer_list<uint16_t> values) {
    setHolding(unit, address, std::span<const uint16_t>(values.begin(), values.size()));
  }
  void setInput(uint8_t unit, uint16_t address, std::span<const uint16_t> values);
  void setInput(uint8_t unit, uint16_t address, std::initializer_list<uint16_t> values) {
    setInput(unit, address, std::span<const uint16_t>(values.begin(), values.size()));
  }
  // Forgets every register of every unit.
  void clearRegisters();

  std::optional<uint16_t> holding(uint8_t unit, uint16_t address) const;
  std::optional<uint16_t> input(uint8_t unit, uint16_t address) const;

  void addFault(const ModbusFault& fault);
  void clearFaults();

  // Every request received, in order, faulty or not.
  std::vector<ModbusRequest> requests() const;
  // Every write that was carried out, in order.
  std::vector<ModbusWrite> writes() const;
  void clearLog();

 protected:
  // What a request for a unit without registers gets: a gateway's exception,
  // as behind Modbus TCP, or nothing, as on a serial bus.
  enum class AbsentUnit { GatewayException, Silence };

  // Answers one request received on ctx; called by the server threads.
  // Returns false when the server is stopping.
  bool serve(_modbus* ctx, const uint8_t* query, int length, AbsentUnit absent = AbsentUnit::GatewayException);
  // Ends every delay at once; the servers call it when they stop.
  void stopServing();

  mutable std::mutex mu_;

 private:
  struct Unit {
    std::map<uint16_t, uint16_t> holding;
    std::map<uint16_t, uint16_t> input;
  };

  std::optional<ModbusFault> takeFault(const ModbusRequest& request);

  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::map<uint8_t, Unit> units_;
  std::vector<ModbusFault> faults_;
  std::vector<ModbusRequest> requests_;
  std::vector<ModbusWrite> writes_;
};

}  // namespace loadwarden::testing
