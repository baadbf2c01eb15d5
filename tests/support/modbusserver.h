// A Modbus TCP server on 127.0.0.1 for tests: libmodbus in server mode, one
// thread accepting and one thread per connection (so a delayed answer holds
// up only its own connection), answering from the registers and faults of
// its ModbusDevice (modbusdevice.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "driver/common/modbus/params.h"
#include "support/modbusdevice.h"

namespace loadwarden::testing {

// A port of 127.0.0.1 that nothing listens on right now.
int freeLoopbackPort();

class ModbusServer : public ModbusDevice {
 public:
  // Listens on a free port of 127.0.0.1 and serves until destroyed.
  ModbusServer();
  ~ModbusServer() override;

  // For devices that listen on a fixed port: a server on that port of a
  // loopback address no other server of this machine uses (127.15.x.y).
  static std::unique_ptr<ModbusServer> onFixedPort(int port);

  const std::string& host() const { return host_; }
  int port() const { return port_; }

  // A TCP connection block for this server and unit.
  driver::modbus::Params params(uint8_t unit = 1) const;
  // The same as JSON, to paste into a driver's parameters.
  std::string paramsJson(uint8_t unit = 1) const;

  // While refusing, connection attempts fail with "connection refused";
  // connections already open stay open.
  void refuseConnections(bool refuse);
  // Closes every open connection from the server's side.
  void dropConnections();

  // Connections accepted so far, and those still open.
  int accepted() const { return accepted_.load(); }
  int openConnections() const { return open_.load(); }
  // Waits (a hang bound only) until every connection was closed by its client.
  bool waitUntilNoConnections() const;

 private:
  struct Connection {
    int fd = -1;  // closed only after the thread was joined
    std::atomic<bool> finished{false};
    std::thread thread;
  };

  void acceptLoop();
  void serveConnection(Connection& connection);
  void reapFinished();
  void wake() const;
  // Serves on a socket already listening at host:port.
  ModbusServer(std::string host, int port, int listenFd);
  // A socket listening at host:port, or -1 when the address is taken.
  static int listenOn(const std::string& host, int port);
  void start();

  std::string host_ = "127.0.0.1";
  int port_ = 0;
  int listenFd_ = -1;  // owned by the accept thread; -1 while refusing
  bool wantListening_ = true;  // guarded by mu_
  bool listening_ = true;      // guarded by mu_
  std::condition_variable listeningChanged_;
  int wakeFd_ = -1;
  bool stop_ = false;                 // guarded by mu_
  std::list<Connection> connections_;  // guarded by mu_
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::thread thread_;
};

}  // namespace loadwarden::testing
