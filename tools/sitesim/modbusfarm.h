// Serves the Modbus TCP devices of a virtual site from one thread. Every
// device listens on an address and port of its own, as real devices do;
// every connection is answered from the device's registers, and writes go to
// the device. A thousand devices cost one thread and their sockets, not a
// thread per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace loadwarden::sitesim {

// What a device makes of a write.
enum class WriteAnswer {
  kTaken,
  kNoSuchRegister,  // answered "illegal data address"
  kRefused,         // a value the device does not take: "illegal data value"
};

// The Modbus exception code a write is answered with; none when it was taken.
std::optional<uint8_t> ExceptionOf(WriteAnswer answer);

// What the farm serves for one device. Called on the farm's thread; a device
// that the simulation changes meanwhile guards its state itself.
class RegisterDevice {
 public:
  virtual ~RegisterDevice() = default;
  // The registers of a read (function 3: holding, 4: input) for a unit;
  // none when the device has no such registers (an exception is answered).
  virtual std::optional<std::vector<uint16_t>> Read(uint8_t unit, uint8_t function, uint16_t address,
                                                    uint16_t count) = 0;
  // A write of holding registers (function 6 or 16).
  virtual WriteAnswer Write(uint8_t unit, uint16_t address, std::span<const uint16_t> values) = 0;
};

class ModbusFarm {
 public:
  ModbusFarm() = default;
  // Stops the loop and closes every socket.
  ~ModbusFarm();
  ModbusFarm(const ModbusFarm&) = delete;
  ModbusFarm& operator=(const ModbusFarm&) = delete;

  // Listens for a device on an IPv4 address of this machine and a port (0:
  // any free one); returns the port. Only before Start.
  Result<uint16_t> Serve(const std::string& host, uint16_t port, std::shared_ptr<RegisterDevice> device);

  // Starts answering on the farm's thread.
  Result<void> Start();

  // The requests answered since the last call: how many, and when the first
  // and the last were answered; and how many connections were accepted.
  struct Activity {
    uint64_t Requests = 0;
    uint64_t Connections = 0;
    std::chrono::steady_clock::time_point First, Last;
  };
  Activity TakeActivity();

  // A request as it came in: to the device served n-th (in the order of
  // Serve), on which connection, its unit and its PDU. The farm numbers the
  // connections it accepts from 1 up, in the order it accepts them: the
  // requests with one number came on one connection, in the order recorded,
  // so a replay can make the same connections, not only the same requests.
  struct Request {
    size_t Device;
    uint64_t Connection;
    uint8_t Unit;
    std::vector<uint8_t> Pdu;
  };
  // Keeps every request from now on (a benchmark replays one cycle's). A
  // connection on which nothing was asked leaves no trace in the record; the
  // activity still counts it.
  void Record(bool on);
  std::vector<Request> TakeRecord();

 private:
  struct Listener {
    int fd;
    std::shared_ptr<RegisterDevice> device;
  };
  struct Connection {
    int fd;
    RegisterDevice* device;
    size_t listener;          // which device's address it came in on
    uint64_t number;          // in the order of accepting, from 1
    std::vector<uint8_t> in;  // received, not yet answered
  };

  // What an epoll event's data says woke the loop: the wake-up, a listener
  // (kListener + its index) or a connection (its descriptor, always below).
  static constexpr uint64_t kWake = ~uint64_t{0};
  static constexpr uint64_t kListener = uint64_t{1} << 32;

  void loop();
  // Answers every whole request in c.in; false when the connection must close.
  bool answer(Connection& c);
  void noteRequest(const Connection& c, uint8_t unit, std::span<const uint8_t> pdu);
  void noteConnections(uint64_t accepted);

  std::vector<Listener> listeners_;
  std::unordered_map<int, Connection> connections_;  // the loop's own, by descriptor
  uint64_t accepted_ = 0;                             // the loop's own
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd that ends the loop
  std::thread thread_;
  std::mutex activityMu_;
  Activity activity_;
  bool recording_ = false;  // under activityMu_
  std::vector<Request> record_;
};

}  // namespace loadwarden::sitesim
