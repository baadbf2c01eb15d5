// The Phoenix Contact EM-PRO meters of a virtual site, served over HTTP as
// the meters serve their JSON interface: GET /measurements gives voltages,
// currents and powers of the three phases, GET /information the meter's
// identity. Every meter listens on an address and port of its own; all of
// them are served from one thread, so a thousand meters cost their sockets,
// not a thread each. Answers are computed from the site's model when asked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "tools/sitesim/devices.h"

namespace loadwarden::sitesim {

class EmProServer {
 public:
  explicit EmProServer(std::shared_ptr<SharedSite> shared);
  // Stops the loop and closes every socket.
  ~EmProServer();
  EmProServer(const EmProServer&) = delete;
  EmProServer& operator=(const EmProServer&) = delete;

  // Listens for the site's meter `meter` on an IPv4 address of this machine
  // and a port (0: any free one); returns the port. Only before Start.
  Result<uint16_t> Serve(const std::string& host, uint16_t port, const std::string& meter);

  // Starts answering on the server's thread.
  Result<void> Start();

 private:
  struct Listener {
    int fd;
    std::string meter;
  };
  struct Connection {
    int fd;
    size_t listener;  // whose meter it asks for
    std::string in;   // received, not yet answered
  };

  void loop();
  // Answers every whole request in c.in; false when the connection must close.
  bool answer(Connection& c);

  std::shared_ptr<SharedSite> shared_;
  std::vector<Listener> listeners_;
  std::vector<Connection> connections_;  // the loop's own
  int wake_ = -1;                        // an eventfd that ends the loop
  std::thread thread_;
};

// The DriverParams (a JSON object) with which the daemon's EM-PRO driver
// reaches a meter served at host:port.
std::string EmProDriverParams(const std::string& host, uint16_t port);

}  // namespace loadwarden::sitesim
