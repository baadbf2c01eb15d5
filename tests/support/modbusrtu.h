// A serial line for tests with Modbus RTU devices on it, on one end of a
// pseudo-terminal pair made by socat; the clients under test open the other
// end, so requests travel in real RTU frames (address, PDU, CRC) through the
// kernel's tty layer.
//
// Like an RS-485 bus it carries several units: every unit that has registers
// (see ModbusDevice) answers the frames addressed to it, and frames for any
// other unit go unanswered. The line takes each frame apart itself and checks
// its CRC, so frames that two writers interleaved, or that were cut short, are
// counted as garbled instead of being taken for requests.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "driver/common/modbus/params.h"
#include "support/modbusdevice.h"

namespace loadwarden::testing {

struct SerialLine {
  int speed = 19200;
  char parity = 'N';  // 'N', 'E' or 'O'
  int dataBits = 8;
  int stopBits = 1;
};

class ModbusRtuServer : public ModbusDevice {
 public:
  // Aborts the test program when socat cannot make the pair.
  explicit ModbusRtuServer(SerialLine line = {});
  ~ModbusRtuServer() override;

  // The client's end of the pair.
  const std::string& clientPort() const { return clientPort_; }
  // An RTU connection block for the client's end and unit, with the line's settings.
  driver::modbus::Params params(uint8_t unit) const;

  // Frames that failed their CRC, could not be framed or stopped halfway.
  int garbledFrames() const { return garbled_.load(); }

 private:
  void run();
  void openLine();
  // Takes every whole frame off the front of pending_ and answers it.
  bool takeFrames(std::vector<uint8_t>& pending);
  void garbled(std::vector<uint8_t>& pending);

  SerialLine line_;
  std::string dir_;
  std::string serverPort_;
  std::string clientPort_;
  pid_t socat_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> garbled_{0};
  std::thread thread_;
  struct _modbus* ctx_ = nullptr;
};

}  // namespace loadwarden::testing
