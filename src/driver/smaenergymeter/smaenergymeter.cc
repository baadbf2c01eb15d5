#include "driver/smaenergymeter/smaenergymeter.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/json/codec.h"
#include "core/syserror.h"

namespace loadwarden::driver::smaenergymeter {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kGroup = "239.12.255.254";
constexpr uint16_t kPort = 9522;

// How long a poll waits for the meter at all, and how long it holds out for
// a datagram of the usual size before taking one of another size.
constexpr Clock::duration kReadTimeout = std::chrono::seconds(4);
constexpr Clock::duration kPreferFullSize = std::chrono::seconds(2);
constexpr size_t kFullSize = 608;
// Large enough for any IPv4 UDP payload, so the kernel never cuts a datagram
// short and a longer one is never mistaken for a full-size one.
constexpr size_t kReceiveBuffer = 65536;

// Datagram layout, big-endian.
constexpr char kSignature[] = {'S', 'M', 'A'};
constexpr size_t kProtocolOffset = 16;
constexpr uint16_t kProtocolId = 0x6069;
constexpr size_t kSuSyIdOffset = 18;
constexpr size_t kSerialOffset = 20;
constexpr size_t kTickerOffset = 24;
constexpr size_t kHeaderLength = 28;
constexpr size_t kEndMarkerLength = 4;

// Measurement blocks: a 4-byte OBIS identifier, then the value.
constexpr size_t kIdentifierLength = 4;
constexpr uint8_t kVersionChannel = 144;
constexpr uint8_t kTypeAverage = 4;
constexpr uint8_t kTypeCounter = 8;
constexpr uint8_t kTypeFirstIgnored = 128;
constexpr size_t kVersionLength = 8;
constexpr size_t kAverageLength = 8;
constexpr size_t kCounterLength = 12;
constexpr size_t kIgnoredLength = 8;

constexpr const char* kVersionKey = "1-144:0.0.0";

// Averages per quantity: volts and amperes in thousandths, watts in tenths.
constexpr double kVoltsScale = 1000;
constexpr double kAmperesScale = 1000;
constexpr double kWattsScale = 10;

uint64_t bigEndian(std::span<const uint8_t> bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = (value << 8) | bytes[offset + i];
  return value;
}

std::string keyOf(const ObisIdentifier& id) {
  return fmt::format("1-{}:{}.{}.{}", unsigned{id.Channel}, unsigned{id.MeasurementValue},
                     unsigned{id.MeasurementType}, unsigned{id.Tariff});
}

// The release letter is one byte; kept as the character of that code point so
// that any byte gives valid UTF-8 text.
void appendLatin1(std::string& text, uint8_t c) {
  if (c < 0x80) {
    text += static_cast<char>(c);
  } else {
    text += static_cast<char>(0xC0 | (c >> 6));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The block at the start of bytes, which end where the end marker begins;
// offset is its place in the datagram, for the message.
Result<std::pair<ObisBlock, size_t>> parseBlock(std::span<const uint8_t> bytes, size_t offset) {
  const auto pastEnd = [offset] { return fail(fmt::format("block at offset {} runs past the end", offset)); };
  if (bytes.size() < kIdentifierLength) return pastEnd();
  ObisBlock block;
  ObisIdentifier& id = block.Identifier;
  id = {.Channel = bytes[0], .MeasurementValue = bytes[1], .MeasurementType = bytes[2], .Tariff = bytes[3]};
  const bool isVersion = id.Channel == kVersionChannel && id.MeasurementType == 0;
  size_t length;
  if (isVersion) {
    length = kVersionLength;
  } else if (id.MeasurementType == kTypeAverage) {
    length = kAverageLength;
  } else if (id.MeasurementType == kTypeCounter) {
    length = kCounterLength;
  } else if (id.MeasurementType >= kTypeFirstIgnored) {
    length = kIgnoredLength;
  } else {
    return fail(fmt::format("invalid measurement type: {}", unsigned{id.MeasurementType}));
  }
  if (bytes.size() < length) return pastEnd();

  if (isVersion) {
    std::string version = fmt::format("{}.{}.{}", unsigned{bytes[4]}, unsigned{bytes[5]}, unsigned{bytes[6]});
    appendLatin1(version, bytes[7]);
    block.Data.SoftwareVersion = std::move(version);
  } else if (id.MeasurementType == kTypeAverage) {
    block.Data.CurrentAverage = static_cast<uint32_t>(bigEndian(bytes, kIdentifierLength, 4));
  } else if (id.MeasurementType == kTypeCounter) {
    block.Data.EnergyReading = bigEndian(bytes, kIdentifierLength, 8);
  }
  return std::pair{std::move(block), length};
}

// A descriptor closed when it goes out of scope.
struct FileDescriptor {
  int fd = -1;
  explicit FileDescriptor(int f) : fd(f) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

in_addr groupAddress() {
  in_addr group{};
  ::inet_pton(AF_INET, kGroup, &group);
  return group;
}

// A socket on the group's port that has joined the group on the interface.
// Address reuse lets several meters and overlapping polls listen at once.
Result<FileDescriptor> listenGroup(unsigned interfaceIndex) {
  FileDescriptor sock(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return fail(systemError("socket", "", errno));
  const int on = 1;
  if (::setsockopt(sock.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
    return fail(systemError("setsockopt", "SO_REUSEADDR", errno));
  }
  // Bound to the group itself, so no other traffic to the port arrives here.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr = groupAddress();
  if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    return fail(systemError("bind", fmt::format("{}:{}", kGroup, kPort), errno));
  }
  ip_mreqn membership{};
  membership.imr_multiaddr = groupAddress();
  membership.imr_address.s_addr = htonl(INADDR_ANY);
  membership.imr_ifindex = static_cast<int>(interfaceIndex);
  if (::setsockopt(sock.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) < 0) {
    return fail(systemError("join group", kGroup, errno));
  }
  // Only the datagrams of this socket's own membership: by default Linux also
  // delivers the group's datagrams from interfaces that other sockets joined.
  const int off = 0;
  if (::setsockopt(sock.fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) < 0) {
    return fail(systemError("setsockopt", "IP_MULTICAST_ALL", errno));
  }
  return sock;
}

Error readError(const Error& cause) { return wrap("read from udp", wrap("read", cause)); }

// Waits for the meter's datagram and returns exactly its bytes: the first one
// of the usual size, or, after kPreferFullSize, the first one of any size.
// The wait ends at kReadTimeout, or earlier when ctx ends. The socket is the
// caller's and non-blocking; the loop wakes this when a datagram is in.
Task<Result<std::vector<uint8_t>>> awaitDatagram(Context ctx, int sock, std::string sender) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point preferUntil = start + kPreferFullSize;
  Clock::time_point deadline = start + kReadTimeout;
  if (auto ctxDeadline = ctx.deadline(); ctxDeadline && *ctxDeadline < deadline) deadline = *ctxDeadline;

  EventLoop& loop = EventLoop::Shared();
  co_await loop.resumeHere();
  auto watched = loop.watch(sock);
  if (!watched) co_return fail(readError(watched.error()));

  std::vector<uint8_t> buffer(kReceiveBuffer);
  while (true) {
    if (auto err = ctx.err()) co_return fail("read from udp", *err);
    if (Clock::now() >= deadline) co_return fail(readError(Error("i/o timeout")));

    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(sock, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                 &fromLength);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Cancelling ctx wakes the wait at once, not at the next datagram.
        co_await loop.ready(*watched, EPOLLIN, deadline, &ctx);
        continue;
      }
      if (errno == EINTR) continue;
      co_return fail(readError(systemError("", "", errno)));
    }
    if (!sender.empty()) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      if (sender != text) continue;
    }
    const auto size = static_cast<size_t>(n);
    if (size != kFullSize && Clock::now() < preferUntil) continue;
    buffer.resize(size);
    co_return buffer;
  }
}

std::optional<double> average(const SmartMeterPacket& packet, const char* key, double scale) {
  auto it = packet.ObisBlocks.find(key);
  if (it == packet.ObisBlocks.end()) return std::nullopt;
  return static_cast<double>(it->second.Data.CurrentAverage) / scale;
}

// Drawn minus fed in; unknown unless the meter sent both.
std::optional<double> netPower(const SmartMeterPacket& packet, const char* drawn, const char* fedIn) {
  auto in = average(packet, drawn, kWattsScale);
  auto out = average(packet, fedIn, kWattsScale);
  if (!in || !out) return std::nullopt;
  return *in - *out;
}

DeviceState stateOf(const SmartMeterPacket& p, Timestamp now) {
  ThreePhasePowerReading ac;
  ac.Voltage.L1N = average(p, "1-0:32.4.0", kVoltsScale);
  ac.Voltage.L2N = average(p, "1-0:52.4.0", kVoltsScale);
  ac.Voltage.L3N = average(p, "1-0:72.4.0", kVoltsScale);
  ac.Current = {average(p, "1-0:31.4.0", kAmperesScale), average(p, "1-0:51.4.0", kAmperesScale),
                average(p, "1-0:71.4.0", kAmperesScale)};
  ac.Power = {.L1 = netPower(p, "1-0:21.4.0", "1-0:22.4.0"),
              .L2 = netPower(p, "1-0:41.4.0", "1-0:42.4.0"),
              .L3 = netPower(p, "1-0:61.4.0", "1-0:62.4.0"),
              .Total = netPower(p, "1-0:1.4.0", "1-0:2.4.0")};
  DeviceState state;
  state.PowerReading = PowerReading{.AC = ac, .Timestamp = now};
  state.EnergyReading = EnergyReading{};
  return state;
}

}  // namespace

Result<SmartMeterPacket> ParseDatagram(std::span<const uint8_t> datagram) {
  if (datagram.size() < kProtocolOffset + 2 || std::memcmp(datagram.data(), kSignature, sizeof kSignature) != 0 ||
      bigEndian(datagram, kProtocolOffset, 2) != kProtocolId) {
    return fail("not an SMA energy meter packet");
  }
  if (datagram.size() < kHeaderLength + kEndMarkerLength) {
    return fail("parse datagram", Error(fmt::format("datagram of {} bytes is shorter than its header", datagram.size())));
  }
  SmartMeterPacket packet;
  packet.SuSyId = static_cast<uint16_t>(bigEndian(datagram, kSuSyIdOffset, 2));
  packet.Serial = static_cast<uint32_t>(bigEndian(datagram, kSerialOffset, 4));
  packet.Ticker = static_cast<uint32_t>(bigEndian(datagram, kTickerOffset, 4));
  // The blocks fill the space between the header and the end marker.
  const size_t end = datagram.size() - kEndMarkerLength;
  for (size_t offset = kHeaderLength; offset < end;) {
    auto block = parseBlock(datagram.subspan(offset, end - offset), offset);
    if (!block) return fail("parse datagram", block.error());
    auto& [parsed, length] = *block;
    packet.ObisBlocks.insert_or_assign(keyOf(parsed.Identifier), std::move(parsed));
    offset += length;
  }
  return packet;
}

Task<Result<void>> SmaEnergyMeter::InitAsync(Context, RawJson raw) {
  auto params = json::decode<Params>(raw.text);
  if (!params) co_return fail("unmarshal JSON params", params.error());
  unsigned index = 0;
  if (!params->NetworkInterfaceName.empty()) {
    index = ::if_nametoindex(params->NetworkInterfaceName.c_str());
    if (index == 0) co_return fail("interface by name", systemError("", params->NetworkInterfaceName, errno));
  }
  params_ = std::move(*params);
  interfaceIndex_ = index;
  co_return Result<void>{};
}

Task<Result<DeviceState>> SmaEnergyMeter::GetDeviceStateAsync(Context ctx) {
  std::vector<uint8_t> datagram;
  {
    auto sock = listenGroup(interfaceIndex_);
    if (!sock) co_return fail("listen mutlicast udp", sock.error());
    auto received = co_await awaitDatagram(ctx, sock->fd, params_.IpV4);
    if (!received) co_return fail(received.error());
    datagram = std::move(*received);
  }  // the socket is closed, and the group left, before decoding

  auto packet = ParseDatagram(datagram);
  std::shared_ptr<const SmartMeterPacket> decoded;
  if (packet) decoded = std::make_shared<const SmartMeterPacket>(std::move(*packet));
  {
    std::lock_guard lock(mu_);
    last_ = decoded;
  }
  if (!decoded) co_return fail(packet.error());
  co_return stateOf(*decoded, Now());
}

Task<Result<DeviceMetadata>> SmaEnergyMeter::GetDeviceMetadataAsync(Context) {
  std::shared_ptr<const SmartMeterPacket> packet;
  {
    std::lock_guard lock(mu_);
    packet = last_;
  }
  if (!packet) co_return DeviceMetadata{};
  DeviceMetadata metadata;
  metadata.SerialNumber = std::to_string(packet->Serial);
  if (auto it = packet->ObisBlocks.find(kVersionKey); it != packet->ObisBlocks.end()) {
    metadata.FirmwareVersion = it->second.Data.SoftwareVersion;
  }
  metadata.Additional = AdditionalValues{{"SuSyId", std::to_string(packet->SuSyId)}};
  co_return metadata;
}

Task<Result<void>> SmaEnergyMeter::ApplyTargetStateAsync(Context, TargetDeviceState) {
  co_return fail("apply target state: not implemented");
}

}  // namespace loadwarden::driver::smaenergymeter
