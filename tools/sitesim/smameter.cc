#include "tools/sitesim/smameter.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <utility>

#include "core/json/writer.h"
#include "core/syserror.h"

namespace loadwarden::sitesim {

namespace {

constexpr const char* kGroup = "239.12.255.254";
constexpr uint16_t kPort = 9522;

// The SuSy id of an SMA Energy Meter 2.0.
constexpr uint16_t kSuSyId = 349;
constexpr uint16_t kProtocolId = 0x6069;
constexpr size_t kProtocolOffset = 16;
constexpr size_t kDataLengthOffset = 12;
constexpr size_t kEndMarkerLength = 4;

// Averages are sent in fixed point: volts and amperes in thousandths, watts
// (and volt-amperes) in tenths, the power factor in thousandths, the
// frequency in thousandths of a hertz.
constexpr double kMilli = 1000;
constexpr double kDeci = 10;
constexpr double kHertz = 50;

// Builds one datagram in the order a real meter sends its blocks: the totals,
// then each phase, then the software version. That order with these blocks
// makes the 608 bytes that the driver waits for.
class Datagram {
 public:
  Datagram(uint32_t serial, uint32_t ticker) {
    // "SMA", the group tag (length 4, tag 0x02A0, group 1), the data length
    // (filled in at the end) and the SMA Net 2 tag.
    bytes_ = {'S', 'M', 'A', 0, 0x00, 0x04, 0x02, 0xA0, 0x00, 0x00, 0x00, 0x01, 0, 0, 0x00, 0x10};
    put(kProtocolId, 2);
    put(kSuSyId, 2);
    put(serial, 4);
    put(ticker, 4);
  }

  void average(uint8_t value, double scaled) {
    block(0, value, 4);
    // Averages are unsigned: the sign of a power travels in which block it is in.
    put(static_cast<uint32_t>(std::clamp(std::llround(scaled), 0LL, 0xFFFFFFFFLL)), 4);
  }
  // An energy counter. The model keeps no energy per meter, and the daemon
  // reads none from this meter, so it stays 0.
  void counter(uint8_t value) {
    block(0, value, 8);
    put(0, 8);
  }
  void version(uint8_t major, uint8_t minor, uint8_t build, char release) {
    block(144, 0, 0);
    bytes_.insert(bytes_.end(), {major, minor, build, static_cast<uint8_t>(release)});
  }

  std::vector<uint8_t> finish() && {
    // The data length counts from the protocol id to the end marker.
    const size_t length = bytes_.size() - kProtocolOffset;
    bytes_[kDataLengthOffset] = static_cast<uint8_t>(length >> 8);
    bytes_[kDataLengthOffset + 1] = static_cast<uint8_t>(length & 0xFF);
    bytes_.insert(bytes_.end(), kEndMarkerLength, 0);
    return std::move(bytes_);
  }

 private:
  void block(uint8_t channel, uint8_t value, uint8_t type) { bytes_.insert(bytes_.end(), {channel, value, type, 0}); }
  void put(uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }

  std::vector<uint8_t> bytes_;
};

// The blocks of one quantity group (the totals at base 0, phase n at base
// 20n): active, reactive and apparent power, each split into drawn from and
// fed into the grid. The simulated load is purely resistive, so there is no
// reactive power and the apparent power equals the active power.
void powers(Datagram& d, uint8_t base, double watts) {
  const double drawn = std::max(watts, 0.0) * kDeci, fed = std::max(-watts, 0.0) * kDeci;
  for (const auto& [value, scaled] :
       {std::pair<uint8_t, double>{1, drawn}, {2, fed}, {3, 0}, {4, 0}, {9, drawn}, {10, fed}}) {
    d.average(static_cast<uint8_t>(base + value), scaled);
    d.counter(static_cast<uint8_t>(base + value));
  }
}

// The datagram of a meter that measures `amperes` (signed: positive drawn
// from the grid) on its three phases.
std::vector<uint8_t> meterDatagram(uint32_t serial, uint32_t ticker, const Phases& amperes) {
  Datagram d(serial, ticker);
  powers(d, 0, kVolts * (amperes[0] + amperes[1] + amperes[2]));
  d.average(13, 1 * kMilli);       // power factor
  d.average(14, kHertz * kMilli);  // frequency
  for (size_t x = 0; x < 3; ++x) {
    const auto base = static_cast<uint8_t>(20 * (x + 1));
    powers(d, base, kVolts * amperes[x]);
    d.average(static_cast<uint8_t>(base + 11), std::fabs(amperes[x]) * kMilli);
    d.average(static_cast<uint8_t>(base + 12), kVolts * kMilli);
    d.average(static_cast<uint8_t>(base + 13), 1 * kMilli);
  }
  d.version(2, 0, 0, 'S');
  return std::move(d).finish();
}

// A UDP socket that sends from `source` to the group on the loopback
// interface only.
Result<int> loopbackSender(const std::string& source) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1) {
    return fail("'" + source + "' is no IPv4 address");
  }
  // 127.0.0.0/8: anything else could be a real interface's address.
  if ((ntohl(from.sin_addr.s_addr) >> 24) != 127) return fail(source + " is no loopback address");
  const unsigned loopback = ::if_nametoindex("lo");
  if (loopback == 0) return fail(systemError("find interface", "lo", errno));

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(systemError("socket", "", errno));
  auto failWith = [fd](const Error& err) {
    ::close(fd);
    return fail(err);
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
    return failWith(systemError("bind", source, errno));
  }
  // The multicast interface by index and address both, so the datagrams
  // leave through the loopback whatever the routing table says.
  ip_mreqn via{};
  via.imr_address = from.sin_addr;
  via.imr_ifindex = static_cast<int>(loopback);
  const unsigned char loop = 1, ttl = 0;
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) {
    return failWith(systemError("set the multicast interface of", source, errno));
  }
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    return failWith(systemError("set multicast loop on", source, errno));
  }
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
    return failWith(systemError("set the multicast TTL of", source, errno));
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  ::inet_pton(AF_INET, kGroup, &to.sin_addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return failWith(systemError("connect to", kGroup, errno));
  }
  return fd;
}

}  // namespace

SmaMeterSender::SmaMeterSender(std::shared_ptr<SharedSite> shared, std::chrono::milliseconds interval)
    : shared_(std::move(shared)), interval_(interval) {}

SmaMeterSender::~SmaMeterSender() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  for (const Source& s : sources_) ::close(s.fd);
}

Result<void> SmaMeterSender::Add(const std::string& meter, const std::string& sourceAddress, uint32_t serialNumber) {
  const std::string what = "SMA meter '" + meter + "'";
  if (thread_.joinable()) return fail(what + ": the sender is running already");
  {
    std::lock_guard lock(shared_->mu);
    const auto& meters = shared_->site.Meters();
    if (std::ranges::find(meters, meter, &Meter::Id) == meters.end()) return fail(what + ": no such meter on the site");
  }
  if (std::ranges::any_of(sources_, [&](const Source& s) { return s.meter == meter; })) {
    return fail(what + ": sent already");
  }
  auto fd = loopbackSender(sourceAddress);
  if (!fd) return fail(what, fd.error());
  sources_.push_back(Source{meter, *fd, serialNumber});
  return {};
}

Result<void> SmaMeterSender::Start() {
  if (thread_.joinable()) return fail("the SMA meter sender is running already");
  if (interval_.count() <= 0) return fail("the SMA meter sender needs an interval above zero");
  thread_ = std::thread([this] { loop(); });
  return {};
}

void SmaMeterSender::loop() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next = Clock::now();
  uint32_t ticker = 0;  // milliseconds, as the meter counts them; it wraps as the meter's does
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    sendRound(ticker);
    lock.lock();
    ticker += static_cast<uint32_t>(interval_.count());
    // A round that ran late is not made up for with a burst.
    next = std::max(next + interval_, Clock::now());
    wake_.wait_until(lock, next, [this] { return stopping_; });
  }
}

void SmaMeterSender::sendRound(uint32_t ticker) {
  std::vector<std::optional<Phases>> readings;
  readings.reserve(sources_.size());
  {
    std::lock_guard lock(shared_->mu);
    for (const Source& s : sources_) {
      auto measured = shared_->site.Measure(s.meter, shared_->t);
      readings.push_back(measured ? std::optional(*measured) : std::nullopt);
    }
  }
  for (size_t i = 0; i < sources_.size(); ++i) {
    if (!readings[i]) continue;  // the meter is checked at Add and never leaves the site
    const auto datagram = meterDatagram(sources_[i].serial, ticker, *readings[i]);
    // A datagram that cannot be sent is lost, as on a real network; the next
    // round sends a fresh one.
    (void)::send(sources_[i].fd, datagram.data(), datagram.size(), 0);
  }
}

std::string SmaMeterDriverParams(const std::string& sourceAddress) {
  std::string out = R"({"NetworkInterfaceName":"lo","IpV4":)";
  json::appendQuoted(out, sourceAddress);
  out += '}';
  return out;
}

}  // namespace loadwarden::sitesim
