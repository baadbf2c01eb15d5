/*
 * Runs a Modbus TCP endpoint on a loopback address. One thread polls the listening socket together
 * with an eventfd; each connection it accepts gets a thread that reads requests through libmodbus
 * and passes them to serve() until that returns false or the socket ends. Stopping and refusing
 * work by setting flags under mu_ and then writing the eventfd, so the accept thread sees the new
 * state on its next pass. That thread also joins finished connections and closes their sockets.
 */
#include "support/modbusserver.h"

#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/json/codec.h"

namespace loadwarden::testing {
namespace {

// Only a hang takes this long.
constexpr auto kHangBound = std::chrono::seconds(30);

}  // namespace

int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  // sin_port stays 0, which makes the kernel choose a free port; getsockname then reads the choice
  // back before the socket is closed.
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

ModbusServer::ModbusServer() {
  listenFd_ = listenOn(host_, 0);
  if (listenFd_ < 0) {
    std::perror("modbus test server: bind/listen");
    std::abort();
  }
  // Port 0 was asked for, so the real one must be read back before start(): acceptLoop() needs
  // port_ to listen again after a refusal.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.sin_port);
  start();
}

ModbusServer::ModbusServer(std::string host, int port, int listenFd)
    : host_(std::move(host)), port_(port), listenFd_(listenFd) {
  start();
}

void ModbusServer::start() {
  // Made before the thread starts, because acceptLoop() polls it from its first pass.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { acceptLoop(); });
}

std::unique_ptr<ModbusServer> ModbusServer::onFixedPort(int port) {
  // Test programs run side by side: each starts looking at an address of its own.
  constexpr unsigned kAddresses = 250 * 250;
  const unsigned first = static_cast<unsigned>(::getpid()) % kAddresses;
  for (unsigned i = 0; i < kAddresses; ++i) {
    const unsigned n = (first + i) % kAddresses;
    std::string host = "127.15." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 2);
    const int fd = listenOn(host, port);
    if (fd >= 0) return std::unique_ptr<ModbusServer>(new ModbusServer(std::move(host), port, fd));
  }
  std::fprintf(stderr, "modbus test server: no loopback address has port %d free\n", port);
  std::abort();
}

ModbusServer::~ModbusServer() {
  // Goes first so that a connection thread held up in a delayed answer can finish; the joins below
  // would otherwise wait for the delay.
  stopServing();
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // Ends every connection thread's wait for a request.
    for (auto& c : connections_) ::shutdown(c.fd, SHUT_RDWR);
  }
  wake();
  thread_.join();
  // Needs no lock: the accept thread, the only one that adds or removes entries, has been joined.
  for (auto& c : connections_) {
    c.thread.join();
    ::close(c.fd);
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  ::close(wakeFd_);
}

int ModbusServer::listenOn(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  // The port is taken again after refuseConnections(false).
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  // A failure is reported as -1 and left to the caller: onFixedPort() goes on to the next address,
  // the others abort.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An eventfd adds up what is written, so several wakes before a read merge into one. The flags
// under mu_ carry the message, not the number of wakes.
void ModbusServer::wake() const {
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

driver::modbus::Params ModbusServer::params(uint8_t unit) const {
  driver::modbus::Params p;
  p.DeviceId = unit;
  p.ConnectionType = driver::modbus::kTcp;
  p.Tcp = {.Host = host_, .Port = port_};
  return p;
}

std::string ModbusServer::paramsJson(uint8_t unit) const { return *json::encode(params(unit)); }

void ModbusServer::refuseConnections(bool refuse) {
  // The accept thread closes and opens the socket itself: a socket closed
  // while another thread polls it goes on accepting until that poll returns.
  std::unique_lock lock(mu_);
  wantListening_ = !refuse;
  wake();
  // The wait releases mu_ so that acceptLoop() can take it and switch. On return the socket is
  // really closed or listening, and asking for the current state returns at once.
  listeningChanged_.wait(lock, [&] { return listening_ == wantListening_; });
}

void ModbusServer::dropConnections() {
  std::lock_guard lock(mu_);
  // Only shuts down: modbus_receive() then fails, the connection's thread ends, and reapFinished()
  // closes the descriptor. Closing it here could let its number be reused while that thread still
  // reads from it.
  for (auto& c : connections_) ::shutdown(c.fd, SHUT_RDWR);
}

bool ModbusServer::waitUntilNoConnections() const {
  const auto until = std::chrono::steady_clock::now() + kHangBound;
  while (open_.load() > 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Moves finished entries to a local list under the lock, then joins them without it. Splicing
// relinks list nodes without moving the Connection, so the reference its thread holds stays valid.
void ModbusServer::reapFinished() {
  std::list<Connection> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (it->finished.load()) done.splice(done.end(), connections_, it);
      it = next;
    }
  }
  for (auto& c : done) {
    c.thread.join();
    ::close(c.fd);
  }
}

void ModbusServer::acceptLoop() {
  for (;;) {
    reapFinished();
    std::vector<pollfd> fds{{.fd = wakeFd_, .events = POLLIN, .revents = 0}};
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      // Applies a change asked for by refuseConnections(). It happens between two polls, so the
      // listening socket is never closed while being polled.
      if (wantListening_ != listening_) {
        if (wantListening_) {
          listenFd_ = listenOn(host_, port_);
          if (listenFd_ < 0) {
            std::perror("modbus test server: listen again");
            std::abort();
          }
        } else {
          ::close(listenFd_);
          listenFd_ = -1;
        }
        listening_ = wantListening_;
        listeningChanged_.notify_all();
      }
      if (listenFd_ >= 0) fds.push_back({.fd = listenFd_, .events = POLLIN, .revents = 0});
    }
    // Wakes now and then to join the threads of finished connections.
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    // The read resets the counter; without it every later poll would return immediately. A client
    // waiting to connect stays in the backlog until the next pass.
    if (fds[0].revents != 0) {
      uint64_t n;
      [[maybe_unused]] auto r = ::read(wakeFd_, &n, sizeof n);
      continue;  // take the new state first
    }
    if (fds.size() < 2 || (fds[1].revents & POLLIN) == 0) continue;
    std::lock_guard lock(mu_);
    // The destructor may have run its shutdown loop since the poll. A connection accepted now
    // would miss it, and joining its thread could hang; the next pass returns instead.
    if (stop_) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_.fetch_add(1);
    // Counted before the thread exists, so its decrement can't come first and take the count below
    // zero.
    open_.fetch_add(1);
    // List elements keep their address, so the thread can hold a reference while others are added
    // or removed.
    Connection& c = connections_.emplace_back();
    c.fd = fd;
    c.thread = std::thread([this, &c] { serveConnection(c); });
  }
}

void ModbusServer::serveConnection(Connection& connection) {
  // The context only frames requests and answers; the socket is our own.
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port_);
  modbus_set_socket(ctx, connection.fd);
  std::vector<uint8_t> query(MODBUS_TCP_MAX_ADU_LENGTH);
  for (;;) {
    // Blocks until a request, the client's close or a shutdown from the server.
    const int rc = modbus_receive(ctx, query.data());
    if (rc < 0) break;
    // A result of 0 is a request libmodbus says to ignore, not an error, so the loop goes on.
    if (rc > 0 && !serve(ctx, query.data(), rc)) break;
  }
  // Detaches the socket from the context; whoever joins this thread closes the descriptor.
  modbus_set_socket(ctx, -1);
  modbus_free(ctx);
  open_.fetch_sub(1);
  // Set last, so the join in reapFinished() has next to nothing to wait for.
  connection.finished = true;
}

}  // namespace loadwarden::testing
