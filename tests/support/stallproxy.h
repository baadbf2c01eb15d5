// A TCP relay on 127.0.0.1 in front of a broker that can stall it: while
// stalled it still accepts connections but passes no byte either way, so the
// client sees a broker that is alive (its connections stay open) and says
// nothing, the one fault a refused or closed connection cannot show.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace loadwarden::testing {

class StallProxy {
 public:
  // Relays to the broker of brokerUrl (amqp://user:password@127.0.0.1:PORT/vhost)
  // from a free port of 127.0.0.1.
  explicit StallProxy(const std::string& brokerUrl) : brokerUrl_(brokerUrl), upstreamPort_(portOf(brokerUrl)) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listenFd_, 16) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~StallProxy() {
    stop_ = true;
    wake();
    thread_.join();
    for (const auto& pair : pairs_) {
      close(pair.client);
      close(pair.upstream);
    }
    close(listenFd_);
    close(wakeFd_);
  }
  StallProxy(const StallProxy&) = delete;
  StallProxy& operator=(const StallProxy&) = delete;

  int port() const { return port_; }
  // The broker's URL through this relay.
  std::string url() const {
    const auto colon = brokerUrl_.rfind(':');
    return brokerUrl_.substr(0, colon + 1) + std::to_string(port_) + brokerUrl_.substr(brokerUrl_.find('/', colon));
  }
  int accepted() const { return accepted_.load(); }

  // From now on no byte passes (what is in flight stays in the socket buffers).
  void stall() {
    stalled_ = true;
    wake();
  }

 private:
  struct Pair {
    int client;
    int upstream;
  };

  static int portOf(const std::string& url) {
    const auto colon = url.rfind(':');
    return std::stoi(url.substr(colon + 1, url.find('/', colon) - colon - 1));
  }

  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
  }

  // Copies what is readable from one side to the other; false when either side ended.
  static bool relay(int from, int to) {
    char buffer[65536];
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n <= 0) return false;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = send(to, buffer + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
      if (w <= 0) return false;
      done += w;
    }
    return true;
  }

  void run() {
    while (!stop_) {
      std::vector<pollfd> fds = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
      if (!stalled_) {
        for (const auto& pair : pairs_) {
          fds.push_back({pair.client, POLLIN, 0});
          fds.push_back({pair.upstream, POLLIN, 0});
        }
      }
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        uint64_t count;
        [[maybe_unused]] auto n = read(wakeFd_, &count, sizeof count);
        continue;  // stalled or stopping: poll again with the new set
      }
      if (fds[1].revents & POLLIN) {
        const int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          ++accepted_;
          const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in addr = loopback(upstreamPort_);
          if (connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            pairs_.push_back({client, upstream});
          } else {
            close(client);
            close(upstream);
          }
        }
      }
      for (size_t i = 2; i + 1 < fds.size(); i += 2) {
        const Pair pair = pairs_[(i - 2) / 2];
        const bool ok = (!fds[i].revents || relay(pair.client, pair.upstream)) &&
                        (!fds[i + 1].revents || relay(pair.upstream, pair.client));
        if (!ok) {
          close(pair.client);
          close(pair.upstream);
          pairs_[(i - 2) / 2] = {-1, -1};
        }
      }
      std::erase_if(pairs_, [](const Pair& p) { return p.client < 0; });
    }
  }

  const std::string brokerUrl_;
  const int upstreamPort_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<Pair> pairs_;  // the thread's own
  std::thread thread_;
};

}  // namespace loadwarden::testing
