// Simulated SMA energy meters, read by the daemon's own driver from real
// multicast datagrams on the loopback interface. Each meter sends from a
// 127.43.x.y address of this process's own, so what other test processes
// send to the group at the same time is told apart by the driver's sender
// filter.
#include "tools/sitesim/smameter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/context.h"
#include "driver/factory.h"
#include "driver/smaenergymeter/smaenergymeter.h"
#include "log/memorysink.h"
#include "strategy/current.h"
#include "support/http.h"

namespace loadwarden::sitesim {
namespace {

// A source address of this process's own; meter 1, 2, … tell several apart.
std::string sourceAddress(int meter) {
  return "127.43." + std::to_string(static_cast<unsigned>(::getpid()) & 255) + "." + std::to_string(meter);
}

// A grid connection with a base load and a single-phase PV inverter at its
// midday peak, and a garage fuse below it with a charger whose car draws the
// charger's limit of 10 A. The main meter is wired rotated (its L1 measures
// site L2); the garage meter straight.
//   site flow at the grid: L1 4.5 + 10 = 14.5, L2 2.25 + 10 - 20 = -7.75, L3 3 + 10 = 13
std::shared_ptr<SharedSite> smallSite() {
  auto shared = std::make_shared<SharedSite>();
  Site& site = shared->site;
  EXPECT_TRUE(site.Add(Fuse{.Id = "grid", .Max = {63, 63, 63}}).has_value());
  EXPECT_TRUE(site.Add(Fuse{.Id = "garage", .Parent = "grid", .Max = {32, 32, 32}}).has_value());
  EXPECT_TRUE(site.Add(BaseLoad{.Id = "house", .Parent = "grid", .Mean = {4.5, 2.25, 3}}).has_value());
  EXPECT_TRUE(site.Add(PvInverter{.Id = "roof",
                                  .Parent = "grid",
                                  .Wiring = {2, 0, 0},
                                  .PeakCurrent = 20,
                                  .DayStartSeconds = -6 * 3600.0,  // t = 0 is midday
                                  .DayLengthSeconds = 12 * 3600.0})
                  .has_value());
  EXPECT_TRUE(site.Add(Charger{.Id = "c1",
                               .Parent = "garage",
                               .Wiring = {1, 2, 3},
                               .Limit = {10, 10, 10},
                               .PluggedIn = Car{.MaxCurrent = 16}})
                  .has_value());
  EXPECT_TRUE(site.Add(Meter{.Id = "main", .At = "grid", .Wiring = {2, 3, 1}}).has_value());
  EXPECT_TRUE(site.Add(Meter{.Id = "garage-meter", .At = "garage", .Wiring = {1, 2, 3}}).has_value());
  return shared;
}

// A UDP socket, closed at the end of the test.
class Udp {
 public:
  Udp() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Udp() { ::close(fd_); }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::shared_ptr<log::Logger> quietLogger() {
  return std::make_shared<log::Logger>(std::make_shared<log::MemorySink>());
}

// Two meters send side by side; the driver of each, filtering on its
// meter's address, reads that meter's currents with the model's signs.
TEST(SmaMeterSender, TheDriverReadsEachMeterWithTheModelsCurrentsAndSigns) {
  auto shared = smallSite();
  SmaMeterSender sender(shared, std::chrono::milliseconds(100));
  ASSERT_TRUE(sender.Add("main", sourceAddress(1), 3004000123).has_value());
  ASSERT_TRUE(sender.Add("garage-meter", sourceAddress(2), 3004000124).has_value());
  ASSERT_TRUE(sender.Start().has_value());

  struct Case {
    std::string meter;
    int source;
    Phases directional;  // what the model says, worked out by hand
    double totalPower;
    std::string serial;
  };
  const Case cases[] = {
      {"main", 1, {-7.75, 13, 14.5}, 230 * (-7.75 + 13 + 14.5), "3004000123"},
      {"garage-meter", 2, {10, 10, 10}, 230 * 30.0, "3004000124"},
  };
  const Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meter);
    auto driver = driver::MakeDriver(c.meter, "SMA_ENERGY_METER", quietLogger());
    ASSERT_TRUE(driver.has_value()) << driver.error().message();
    ASSERT_TRUE((*driver)->Init(ctx, RawJson{SmaMeterDriverParams(sourceAddress(c.source))}).has_value());

    const auto state = (*driver)->GetDeviceState(ctx);
    ASSERT_TRUE(state.has_value()) << state.error().message();
    ASSERT_TRUE(state->PowerReading.has_value());
    EXPECT_TRUE(state->PowerReading->IsValid());
    Phases measured;
    {
      std::lock_guard lock(shared->mu);
      measured = *shared->site.Measure(c.meter, shared->t);
    }
    const strategy::Current read = strategy::ToDirectionalCurrent(*state->PowerReading);
    EXPECT_EQ((Phases{read.L1, read.L2, read.L3}), c.directional);
    EXPECT_EQ(measured, c.directional);
    EXPECT_EQ(state->PowerReading->AC->Power.Total, c.totalPower);
    EXPECT_EQ(state->PowerReading->AC->Voltage.L2N, 230);

    const auto metadata = (*driver)->GetDeviceMetadata(ctx);
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->SerialNumber, c.serial);
  }
}

// What goes on the wire: datagrams of the full 608 bytes the driver waits
// for (any other size would cost it two seconds a poll), which arrive on
// the loopback interface with a TTL of 0, so no router would pass them on.
TEST(SmaMeterSender, SendsFullSizeDatagramsThatStayOnTheLoopback) {
  auto shared = smallSite();
  SmaMeterSender sender(shared, std::chrono::milliseconds(100));
  ASSERT_TRUE(sender.Add("main", sourceAddress(3), 42).has_value());

  // A listener joined on the loopback, as the driver is, that also reports
  // the arriving interface and TTL.
  const Udp sock;
  const int on = 1, off = 0;
  ASSERT_EQ(::setsockopt(sock.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  const sockaddr_in group = testing::address("239.12.255.254", 9522);
  ASSERT_EQ(::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&group), sizeof group), 0) << std::strerror(errno);
  ip_mreqn membership{};
  membership.imr_multiaddr = group.sin_addr;
  membership.imr_ifindex = static_cast<int>(::if_nametoindex("lo"));
  ASSERT_EQ(::setsockopt(sock.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership), 0);
  ASSERT_EQ(::setsockopt(sock.fd(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off), 0);
  ASSERT_EQ(::setsockopt(sock.fd(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on), 0);
  ASSERT_EQ(::setsockopt(sock.fd(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on), 0);
  const timeval hang{.tv_sec = std::chrono::seconds(testing::kHang).count(), .tv_usec = 0};
  ::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &hang, sizeof hang);
  ASSERT_TRUE(sender.Start().has_value());

  std::vector<uint8_t> datagram(65536);
  for (;;) {
    sockaddr_in from{};
    iovec data{.iov_base = datagram.data(), .iov_len = datagram.size()};
    alignas(cmsghdr) char control[256];
    msghdr message{.msg_name = &from,
                   .msg_namelen = sizeof from,
                   .msg_iov = &data,
                   .msg_iovlen = 1,
                   .msg_control = control,
                   .msg_controllen = sizeof control,
                   .msg_flags = 0};
    const ssize_t n = ::recvmsg(sock.fd(), &message, 0);
    ASSERT_GT(n, 0) << std::strerror(errno);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    if (text != sourceAddress(3)) continue;  // another test's sender

    EXPECT_EQ(n, 608);
    int ttl = -1, interface = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        interface = info.ipi_ifindex;
      }
    }
    EXPECT_EQ(ttl, 0);
    EXPECT_EQ(interface, static_cast<int>(::if_nametoindex("lo")));
    const auto packet =
        driver::smaenergymeter::ParseDatagram(std::span<const uint8_t>(datagram.data(), static_cast<size_t>(n)));
    ASSERT_TRUE(packet.has_value()) << packet.error().message();
    EXPECT_EQ(packet->Serial, 42u);
    return;
  }
}

TEST(SmaMeterSender, RefusesWhatItCannotSendSafely) {
  auto shared = smallSite();
  SmaMeterSender sender(shared);
  struct Case {
    std::string meter, source, error;
  };
  const Case cases[] = {
      {"nowhere", sourceAddress(4), "SMA meter 'nowhere': no such meter on the site"},
      {"main", "192.0.2.10", "SMA meter 'main': 192.0.2.10 is no loopback address"},
      {"main", "meter.local", "SMA meter 'main': 'meter.local' is no IPv4 address"},
  };
  for (const Case& c : cases) {
    const auto added = sender.Add(c.meter, c.source, 1);
    ASSERT_FALSE(added.has_value()) << c.source;
    EXPECT_EQ(added.error().message(), c.error);
  }
}

}  // namespace
}  // namespace loadwarden::sitesim
