// Plain sockets for tests that talk HTTP to a real server on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace loadwarden::testing {

// Only a hang takes this long.
inline constexpr auto kHang = std::chrono::seconds(30);

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

inline sockaddr_in address(const char* ip, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &addr.sin_addr);
  return addr;
}

// Binds sock to an ephemeral port on every interface; returns the port.
inline int bindAnyPort(const Socket& sock) {
  const sockaddr_in any = address("0.0.0.0", 0);
  if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return -1;
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&bound), &len);
  return ntohs(bound.sin_port);
}

// A port nobody listens on right now.
inline int freePort() {
  Socket probe;
  return bindAnyPort(probe);
}

inline bool connectTo(const Socket& sock, int port) {
  const sockaddr_in addr = address("127.0.0.1", port);
  return ::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// The whole raw response to one request on a fresh connection, or nothing
// when no connection could be made.
inline std::optional<std::string> request(int port, const std::string& method, const std::string& path) {
  Socket sock;
  const timeval timeout{.tv_sec = std::chrono::seconds(kHang).count(), .tv_usec = 0};
  ::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (!connectTo(sock, port)) return std::nullopt;
  const std::string body = method == "GET" || method == "HEAD" ? "" : "ignored";
  const std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(sock.fd(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return "";
  std::string response;
  char buf[4096];
  for (ssize_t n; (n = ::recv(sock.fd(), buf, sizeof buf, 0)) > 0;) response.append(buf, static_cast<size_t>(n));
  return response;
}

// Polls until the server accepts connections.
inline bool waitForListener(int port) {
  const auto until = std::chrono::steady_clock::now() + kHang;
  while (std::chrono::steady_clock::now() < until) {
    Socket sock;
    if (connectTo(sock, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace loadwarden::testing
