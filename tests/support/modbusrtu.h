// A Modbus RTU device for tests, on one end of a pseudo-terminal pair made by
// socat; the client under test opens the other end, so requests travel in
// real RTU frames (address, PDU, CRC) through the kernel's tty layer.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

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
  // Answers as unit `unit` only; frames for other units go unanswered, as on a
  // real bus. Aborts the test program when socat cannot make the pair.
  explicit ModbusRtuServer(uint8_t unit, SerialLine line = {});
  ~ModbusRtuServer() override;

  // The client's end of the pair.
  const std::string& clientPort() const { return clientPort_; }
  // An RTU connection block for the client's end, with the same line settings.
  driver::modbus::Params params() const;

 private:
  void run();
  void openLine();

  uint8_t unit_;
  SerialLine line_;
  std::string dir_;
  std::string serverPort_;
  std::string clientPort_;
  pid_t socat_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  struct _modbus* ctx_ = nullptr;
};

}  // namespace loadwarden::testing
