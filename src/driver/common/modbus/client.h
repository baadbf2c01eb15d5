// The Modbus client every Modbus driver and the probe use, on libmodbus.
//
// A driver makes its client once, in Init, and then reaches the device in
// sessions: open(), the requests, and the close that the Session's end does
// on every path, failures included. A session is one turn on the client's
// connection for its whole life, so overlapping polls of one device take
// turns instead of closing the connection under each other's requests. The
// RTU clients of one serial line share their turns (line.h): the devices on a
// line are reached one session at a time, in the order the sessions were
// asked for, whichever driver asks.
//
//   auto session = client.open(ctx);
//   if (!session) return fail("reading power", session.error());
//   auto regs = session->readRegisters(40072, 10, Table::Holding);
//
// Requests that the device answers with a Modbus exception, or not at all
// within the request time-out, fail; nothing is retried. A request that timed
// out or got a garbled answer leaves the line suspect (a late answer would be
// taken for the next one), so the session reconnects (TCP) or flushes the line
// (RTU) before its next request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "driver/common/modbus/dial.h"
#include "driver/common/modbus/encoding.h"
#include "driver/common/modbus/line.h"
#include "driver/common/modbus/params.h"
#include "driver/common/modbus/turns.h"

// libmodbus's context, kept out of the drivers' includes.
struct _modbus;

namespace loadwarden::driver::modbus {

enum class Table { Holding, Input };

// The most registers one read request carries; larger reads are refused
// before anything is sent.
inline constexpr size_t kMaxReadRegisters = 125;
// The most registers one write request carries.
inline constexpr size_t kMaxWriteRegisters = 123;

inline constexpr std::chrono::milliseconds kConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kRequestTimeout{2000};

class Client;

// One open connection; see the top of this file. Must not outlive its Client.
class Session {
 public:
  Session(Session&& other) noexcept;
  Session& operator=(Session&&) = delete;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Closes the connection and, after the client's pause, gives the turn to the next session.
  ~Session();

  // Closes now; later requests on this session fail.
  void close();

  // count registers (1 to 125), each read with the configured byte order.
  Result<std::vector<uint16_t>> readRegisters(uint16_t address, size_t count, Table table);
  Result<uint16_t> readRegister(uint16_t address, Table table);
  // count values of 2 (32-bit) or 4 (64-bit) registers each, in the configured
  // byte and word order.
  Result<std::vector<uint32_t>> readUint32s(uint16_t address, size_t count, Table table);
  Result<uint32_t> readUint32(uint16_t address, Table table);
  Result<std::vector<uint64_t>> readUint64s(uint16_t address, size_t count, Table table);
  Result<uint64_t> readUint64(uint16_t address, Table table);
  Result<std::vector<float>> readFloat32s(uint16_t address, size_t count, Table table);
  Result<float> readFloat32(uint16_t address, Table table);
  Result<std::vector<double>> readFloat64s(uint16_t address, size_t count, Table table);
  Result<double> readFloat64(uint16_t address, Table table);
  // byteCount raw bytes from consecutive registers; little-endian swaps the two
  // bytes of each register. An odd count drops the last register's second byte.
  Result<std::vector<uint8_t>> readBytes(uint16_t address, size_t byteCount, Table table);

  // Holding registers: one (function 6) or several (function 16).
  Result<void> writeRegister(uint16_t address, uint16_t value);
  Result<void> writeRegisters(uint16_t address, std::span<const uint16_t> values);
  // 2 registers per value, in the configured byte and word order (function 16).
  Result<void> writeUint32s(uint16_t address, std::span<const uint32_t> values);
  Result<void> writeUint32(uint16_t address, uint32_t value);
  Result<void> writeFloat32s(uint16_t address, std::span<const float> values);
  Result<void> writeFloat32(uint16_t address, float value);

  // The client's settings, changed for this and every later session.
  Result<void> setUnitId(uint8_t unitId);
  void setEncoding(Encoding encoding);

  // libmodbus's context of this connection, for measurements only.
  _modbus* native() const;

 private:
  friend class Client;
  Session(Client& client, const Context& ctx, Turns::Turn turn, std::unique_lock<std::mutex> lock)
      : client_(&client), ctx_(ctx), turn_(std::move(turn)), lock_(std::move(lock)) {}

  Result<std::vector<uint16_t>> readWire(uint16_t address, uint64_t count, Table table);
  Result<void> writeWire(uint16_t address, std::span<const uint16_t> wire, bool single);
  // The same requests framed by hand, for the TCP units libmodbus refuses.
  Result<std::vector<uint8_t>> rawTransaction(std::vector<uint8_t> request);
  Result<void> rawRead(uint16_t address, std::span<uint16_t> wire, Table table);
  Result<void> rawWrite(uint16_t address, std::span<const uint16_t> wire, bool single);
  Result<void> ready();

  Client* client_;
  Context ctx_;  // the open's, for reconnecting
  Turns::Turn turn_;
  std::unique_lock<std::mutex> lock_;
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects (TCP, at most the connect time-out) or opens the serial device.
  // Waits first for the sessions asked for before it, of this client or of
  // any other on its serial line; fails with "wait for serial line <device>:
  // <ctx's error>" (TCP: "wait for tcp://host:port: …") when ctx ends first.
  Result<Session> open(const Context& ctx);

  // Sessions waiting for their turn on this client's connection or serial
  // line, not counting an open one. For tests and diagnostics.
  size_t waiting() const { return turns_->waiting(); }

  // "tcp://host:port" or "rtu://device".
  const std::string& address() const { return address_; }
  bool isRtu() const { return rtu_; }
  // The line settings of an RTU client; empty for TCP.
  const std::optional<SerialSettings>& serial() const { return serial_; }

  uint8_t unitId() const;
  Result<void> setUnitId(uint8_t unitId);
  Encoding encoding() const;
  void setEncoding(Encoding encoding);

  // 5 s and 2 s unless changed; tests shorten them.
  void setTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds request);

  // A rest after every close before the next session may connect, for devices
  // that need it between connections; it is part of the closing session.
  void setPauseAfterClose(std::chrono::milliseconds pause);

 private:
  friend class Session;
  friend Result<std::unique_ptr<Client>> NewModbusClient(const Params& params);
  struct Free {
    void operator()(_modbus* ctx) const;
  };

  Client() = default;
  Result<void> connect(const Context& ctx);
  void disconnect();
  Result<void> applyUnitId(uint8_t unitId);

  // Whose turn it is: the serial line's for RTU, the client's own for TCP.
  std::shared_ptr<Turns> turns_;
  mutable std::mutex mu_;  // held by the open session, taken after its turn
  std::unique_ptr<_modbus, Free> ctx_;
  std::string address_;
  std::string host_;
  int port_ = 0;
  bool rtu_ = false;
  std::optional<SerialSettings> serial_;
  uint8_t unitId_ = 1;
  bool rawUnit_ = false;  // a TCP unit libmodbus will not address (248 to 254)
  Encoding encoding_;
  std::chrono::milliseconds connectTimeout_ = kConnectTimeout;
  std::chrono::milliseconds requestTimeout_ = kRequestTimeout;
  std::chrono::milliseconds pauseAfterClose_{0};
  bool connected_ = false;
  bool suspect_ = false;  // the last request timed out or got a garbled answer
  bool slot_ = false;     // holds one of the process's TCP connection slots
  std::shared_ptr<PendingLookup> lookup_;  // of host_, left running by an earlier open
  void releaseSlot();
};

// A client configured from the connection block, not yet connected. Fails
// with "unknown connection type: %v", "new client: %w", "set encoding: %w" or
// "set unit ID: %w"; an RTU client also when its serial line is in use with
// other settings.
Result<std::unique_ptr<Client>> NewModbusClient(const Params& params);

}  // namespace loadwarden::driver::modbus
