// The Modbus client every Modbus driver and the probe use. Requests are
// framed here and sent on non-blocking descriptors watched by the event loop
// (core/eventloop.h); libmodbus only opens and configures serial lines.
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
//   auto session = co_await client.open(ctx);
//   if (!session) co_return fail("reading power", session.error());
//   auto regs = co_await session->readRegisters(40072, 10, Table::Holding);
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
#include "core/eventloop.h"
#include "core/task.h"
#include "core/error.h"
#include "driver/common/modbus/dial.h"
#include "driver/common/modbus/encoding.h"
#include "driver/common/modbus/line.h"
#include "driver/common/modbus/params.h"
#include "core/turns.h"

// libmodbus's context, kept out of the drivers' includes.
struct _modbus;

namespace loadwarden::driver::modbus {

enum class Table { Holding, Input };

// The most registers one read request carries; larger reads are refused
// before anything is sent.
inline constexpr size_t kMaxReadRegisters = 125;
// The most registers one write request carries.
inline constexpr size_t kMaxWriteRegisters = 123;
// The longest silence inside one answer, once its first bytes came.
inline constexpr std::chrono::milliseconds kByteTimeout{500};

inline constexpr std::chrono::milliseconds kConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kRequestTimeout{2000};

class Client;

// One open connection; see the top of this file. Must not outlive its Client.
// Its requests run on the event loop: await them there, or wait for them with
// RunBlocking() from another thread.
class Session {
 public:
  Session(Session&& other) noexcept;
  Session& operator=(Session&&) = delete;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Closes the connection and gives the turn to the next session after the client's pause.
  ~Session();

  // Closes now; later requests on this session fail.
  void close();

  // count registers (1 to 125), each read with the configured byte order.
  Task<Result<std::vector<uint16_t>>> readRegisters(uint16_t address, size_t count, Table table);
  Task<Result<uint16_t>> readRegister(uint16_t address, Table table);
  // count values of 2 (32-bit) or 4 (64-bit) registers each, in the configured
  // byte and word order.
  Task<Result<std::vector<uint32_t>>> readUint32s(uint16_t address, size_t count, Table table);
  Task<Result<uint32_t>> readUint32(uint16_t address, Table table);
  Task<Result<std::vector<uint64_t>>> readUint64s(uint16_t address, size_t count, Table table);
  Task<Result<uint64_t>> readUint64(uint16_t address, Table table);
  Task<Result<std::vector<float>>> readFloat32s(uint16_t address, size_t count, Table table);
  Task<Result<float>> readFloat32(uint16_t address, Table table);
  Task<Result<std::vector<double>>> readFloat64s(uint16_t address, size_t count, Table table);
  Task<Result<double>> readFloat64(uint16_t address, Table table);
  // byteCount raw bytes from consecutive registers; little-endian swaps the two
  // bytes of each register. An odd count drops the last register's second byte.
  Task<Result<std::vector<uint8_t>>> readBytes(uint16_t address, size_t byteCount, Table table);

  // Holding registers: one (function 6) or several (function 16).
  Task<Result<void>> writeRegister(uint16_t address, uint16_t value);
  // The values are copied when the request starts: await it in the expression that makes it.
  Task<Result<void>> writeRegisters(uint16_t address, std::span<const uint16_t> values);
  // 2 registers per value, in the configured byte and word order (function 16).
  Task<Result<void>> writeUint32s(uint16_t address, std::span<const uint32_t> values);
  Task<Result<void>> writeUint32(uint16_t address, uint32_t value);
  Task<Result<void>> writeFloat32s(uint16_t address, std::span<const float> values);
  Task<Result<void>> writeFloat32(uint16_t address, float value);

  // The client's settings, changed for this and every later session.
  Result<void> setUnitId(uint8_t unitId);
  void setEncoding(Encoding encoding);

 private:
  friend class Client;
  Session(Client& client, const Context& ctx, Turns::Turn turn)
      : client_(&client), ctx_(ctx), turn_(std::move(turn)), open_(true) {}

  Task<Result<std::vector<uint16_t>>> readWire(uint16_t address, uint64_t count, Table table);
  Task<Result<void>> writeWire(uint16_t address, std::vector<uint16_t> wire, bool single);
  Task<Result<void>> ready();
  void closeHere();

  Client* client_;
  Context ctx_;  // the open's, for reconnecting
  Turns::Turn turn_;
  bool open_ = false;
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
  Task<Result<Session>> open(Context ctx);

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
  // that need it between connections.
  void setPauseAfterClose(std::chrono::milliseconds pause);
  // Until the rest after this client's last close is over. A device's
  // operation that ends with a close awaits it, so that the operation takes
  // its rest as its own; the next session waits for it in any case.
  Task<void> rest();

 private:
  friend class Session;
  friend Result<std::unique_ptr<Client>> NewModbusClient(const Params& params);
  struct Wire;
  struct Free {
    void operator()(_modbus* ctx) const;
  };  // the open descriptor and how to speak on it

  Client();
  Task<Result<void>> connect(Context ctx);
  void disconnect();
  Result<void> applyUnitId(uint8_t unitId);
  // One request and its answer: the PDU out, the answer's PDU back (function
  // code first), checked against the request.
  Task<Result<std::vector<uint8_t>>> transact(std::vector<uint8_t> pdu);

  // Whose turn it is: the serial line's for RTU, the client's own for TCP.
  std::shared_ptr<Turns> turns_;
  // Settings may be read and changed from any thread; the connection itself
  // is the loop's.
  mutable std::mutex mu_;
  std::unique_ptr<Wire> wire_;
  std::unique_ptr<_modbus, Free> serialCtx_;  // RTU: opens and configures the line
  std::string address_;
  std::string host_;
  int port_ = 0;
  bool rtu_ = false;
  std::optional<SerialSettings> serial_;
  uint8_t unitId_ = 1;
  Encoding encoding_;
  std::chrono::milliseconds connectTimeout_ = kConnectTimeout;
  std::chrono::milliseconds requestTimeout_ = kRequestTimeout;
  std::chrono::milliseconds pauseAfterClose_{0};
  uint16_t transaction_ = 0;
  EventLoop::TimePoint restUntil_{};  // the end of the pause after the last close
  bool suspect_ = false;  // the last request timed out or got a garbled answer
  std::optional<Turns::Turn> slot_;  // one of the process's TCP connection slots
  std::shared_ptr<PendingLookup> lookup_;  // of host_, left running by an earlier open
};

// A client configured from the connection block, not yet connected. Fails
// with "unknown connection type: %v", "new client: %w", "set encoding: %w" or
// "set unit ID: %w"; an RTU client also when its serial line is in use with
// other settings.
Result<std::unique_ptr<Client>> NewModbusClient(const Params& params);

}  // namespace loadwarden::driver::modbus
