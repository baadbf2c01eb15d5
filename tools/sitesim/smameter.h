// The SMA energy meters of a virtual site. A real SMA meter answers no
// requests: it multicasts its measurements to 239.12.255.254, port 9522,
// about once a second, and whoever wants them listens. The sender does the
// same for every simulated meter, from the meter's own 127.x address, so the
// daemon's driver tells the meters apart by their sender address as it does
// on a real site. Datagrams stay on the loopback interface: they are sent with
// the loopback as the multicast interface and a TTL of 0, never out of a real
// interface.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "tools/sitesim/devices.h"

namespace loadwarden::sitesim {

class SmaMeterSender {
 public:
  explicit SmaMeterSender(std::shared_ptr<SharedSite> shared,
                          std::chrono::milliseconds interval = std::chrono::seconds(1));
  // Stops the sending thread and closes every socket.
  ~SmaMeterSender();
  SmaMeterSender(const SmaMeterSender&) = delete;
  SmaMeterSender& operator=(const SmaMeterSender&) = delete;

  // Sends the site's meter `meter` from `sourceAddress` (an address of
  // 127.0.0.0/8, one per meter) with the serial number given. Only before Start.
  Result<void> Add(const std::string& meter, const std::string& sourceAddress, uint32_t serialNumber);

  // Starts sending: every meter once per interval, all from one thread.
  Result<void> Start();

 private:
  struct Source {
    std::string meter;
    int fd;
    uint32_t serial;
  };

  void loop();
  // One datagram for every meter, all measured at the same model time.
  void sendRound(uint32_t ticker);

  std::shared_ptr<SharedSite> shared_;
  const std::chrono::milliseconds interval_;
  std::vector<Source> sources_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

// The DriverParams (a JSON object) with which the daemon's SMA energy meter
// driver listens on the loopback interface for the meter sending from
// `sourceAddress`.
std::string SmaMeterDriverParams(const std::string& sourceAddress);

}  // namespace loadwarden::sitesim
