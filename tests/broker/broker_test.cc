// The brokers the other tests rely on: the shared one that ctest starts and
// a private one that stops and starts again at the same address.
#include "support/broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace loadwarden::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The port of an amqp://user:password@host:port/vhost URL.
int urlPort(const std::string& url) {
  const auto at = url.rfind('@');
  const auto colon = url.find(':', at);
  const auto slash = url.find('/', colon);
  if (at == std::string::npos || colon == std::string::npos || slash == std::string::npos) return 0;
  return std::stoi(url.substr(colon + 1, slash - colon - 1));
}

// Connects to 127.0.0.1:port; the socket, or -errno.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

// Sends the AMQP 0-9-1 protocol header on a connected socket and returns the
// first bytes of the broker's answer: a method frame (type 1, channel 0)
// carrying connection.start (class 10, method 10) with version 0-9.
std::string greet(int fd) {
  const char header[] = {'A', 'M', 'Q', 'P', 0, 0, 9, 1};
  std::string answer;
  if (::send(fd, header, sizeof header, MSG_NOSIGNAL) != sizeof header) return answer;
  pollfd pfd{fd, POLLIN, 0};
  char buffer[64];
  while (answer.size() < 13 && ::poll(&pfd, 1, 10'000) == 1) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  return answer;
}

std::string amqpGreeting(int port) {
  const int fd = connectTo(port);
  if (fd < 0) return "connect: " + std::string(std::strerror(-fd));
  std::string answer = greet(fd);
  ::close(fd);
  return answer;
}

// True once the peer has closed the connection (end of file or reset).
bool closedByPeer(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  char buffer[4096];
  while (::poll(&pfd, 1, 10'000) == 1) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
  return false;
}

void expectConnectionStart(const std::string& greeting) {
  ASSERT_GE(greeting.size(), 13u) << greeting;
  EXPECT_EQ(greeting[0], 1) << "frame type: method";
  EXPECT_EQ(greeting.substr(1, 2), std::string("\0\0", 2)) << "channel 0";
  EXPECT_EQ(greeting.substr(7, 4), std::string("\0\x0a\0\x0a", 4)) << "connection.start";
  EXPECT_EQ(greeting[11], 0) << "major version";
  EXPECT_EQ(greeting[12], 9) << "minor version";
}

// The suite is named after the program so that ctest -R broker selects it.
TEST(broker, SharedOneAnswersTheAmqpHeader) {
  const std::string url = sharedBrokerUrl();
  EXPECT_THAT(url, StartsWith("amqp://guest:guest@127.0.0.1:"));
  EXPECT_THAT(url, HasSubstr("/tavro"));
  expectConnectionStart(amqpGreeting(urlPort(url)));
}

TEST(broker, PrivateOneStopsAndStartsAgainAtTheSamePort) {
  PrivateBroker broker;
  ASSERT_TRUE(broker.running());
  EXPECT_EQ(urlPort(broker.url()), broker.port());
  EXPECT_NE(broker.url(), sharedBrokerUrl());
  expectConnectionStart(amqpGreeting(broker.port()));
  EXPECT_THAT(broker.ctl({"list_vhosts", "--silent"}), HasSubstr("tavro"));

  // A client that is connected when the broker stops loses its connection.
  const int port = broker.port();
  const int client = connectTo(port);
  ASSERT_GE(client, 0) << std::strerror(-client);
  expectConnectionStart(greet(client));
  broker.Stop();
  EXPECT_FALSE(broker.running());
  EXPECT_TRUE(closedByPeer(client));
  ::close(client);
  EXPECT_EQ(connectTo(port), -ECONNREFUSED);

  broker.Start();
  EXPECT_EQ(broker.port(), port);
  expectConnectionStart(amqpGreeting(port));

  // After a crash the node recovers its data and comes back as well.
  broker.Kill();
  EXPECT_EQ(connectTo(port), -ECONNREFUSED);
  broker.Start();
  EXPECT_EQ(broker.port(), port);
  expectConnectionStart(amqpGreeting(port));
}

}  // namespace
}  // namespace loadwarden::testing
