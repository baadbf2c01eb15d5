// A serial line of a virtual site, for the meters that are only ever read
// over RS-485: a pseudo-terminal whose far end the daemon's driver opens as
// its serial port, with one device answering Modbus RTU frames on it. The
// line answers on a thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "tools/sitesim/modbusfarm.h"

namespace loadwarden::sitesim {

class SerialLine {
 public:
  // Opens a line on which `device` answers as unit `unit` (frames for other
  // units go unanswered, as on a bus), and starts answering.
  static Result<std::unique_ptr<SerialLine>> Open(std::shared_ptr<RegisterDevice> device, uint8_t unit);
  // Stops answering and closes the line.
  ~SerialLine();
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  // The serial port for the driver's parameters.
  const std::string& Port() const { return port_; }

 private:
  SerialLine(std::shared_ptr<RegisterDevice> device, uint8_t unit) : device_(std::move(device)), unit_(unit) {}

  void loop();
  // Answers every whole request in in_; drops what can be no request.
  void answer();
  // The answer to one whole, intact request; empty when none is due.
  std::vector<uint8_t> respond(const std::vector<uint8_t>& request);

  std::shared_ptr<RegisterDevice> device_;
  const uint8_t unit_;
  std::string port_;
  int master_ = -1;
  int slave_ = -1;           // held open, so the line stays up between the driver's connections
  int wake_ = -1;            // an eventfd that ends the loop
  std::vector<uint8_t> in_;  // received, not yet answered; the loop's own
  std::thread thread_;
};

}  // namespace loadwarden::sitesim
