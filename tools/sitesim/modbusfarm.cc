/*
 * Serves register devices over Modbus TCP from a single thread around an epoll set. Serve opens
 * the listening sockets and must come before Start, which registers them and launches loop(). The
 * loop accepts connections and collects their bytes, answer() cuts whole frames out of them, and
 * respond() turns each request into a device call and a reply. Listeners stay unchanged once the
 * thread runs, and connections are the loop's own until the destructor has joined it. The activity
 * and the record are shared with the callers' threads under activityMu_.
 */
#include "tools/sitesim/modbusfarm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

#include "core/syserror.h"

namespace loadwarden::sitesim {

namespace {

// The largest frame Modbus TCP allows: a 7-byte header and a 253-byte PDU.
constexpr size_t kMaxFrame = 260;

constexpr uint8_t kIllegalFunction = 1;
constexpr uint8_t kIllegalDataAddress = 2;
constexpr uint8_t kIllegalDataValue = 3;

// Modbus sends the high byte first: the bytes 0x01 0x2C read as 300. The caller makes sure that
// two bytes are there.
uint16_t word(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void putWord(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// The answer's PDU to a request's PDU.
std::vector<uint8_t> respond(RegisterDevice& device, uint8_t unit, std::span<const uint8_t> pdu) {
  // The PDU must not be empty; answer() ensures this by rejecting a length below 2.
  const uint8_t function = pdu[0];
  // An exception repeats the function with its top bit set, followed by the code: a failed
  // function 3 is answered 0x83 and the code.
  auto exception = [&](uint8_t code) { return std::vector<uint8_t>{static_cast<uint8_t>(function | 0x80), code}; };
  std::vector<uint8_t> out{function};
  switch (function) {
    case 3:
    case 4: {
      if (pdu.size() != 5) return exception(kIllegalDataValue);
      const uint16_t address = word(&pdu[1]), count = word(&pdu[3]);
      // 125 registers take 250 bytes, which still fits the one-byte count and keeps the answer
      // within a 253-byte PDU.
      if (count < 1 || count > 125) return exception(kIllegalDataValue);
      const auto registers = device.Read(unit, function, address, count);
      // A device that returns another number of registers than asked is treated as lacking them,
      // so the byte count sent always matches the data.
      if (!registers || registers->size() != count) return exception(kIllegalDataAddress);
      out.push_back(static_cast<uint8_t>(2 * count));
      for (const uint16_t r : *registers) putWord(out, r);
      return out;
    }
    case 6: {
      if (pdu.size() != 5) return exception(kIllegalDataValue);
      const uint16_t value = word(&pdu[3]);
      // The span covers a local variable, so it is valid only during the call to Write.
      if (const auto refused = ExceptionOf(device.Write(unit, word(&pdu[1]), std::span<const uint16_t>(&value, 1)))) {
        return exception(*refused);
      }
      return std::vector<uint8_t>(pdu.begin(), pdu.end());  // the echo
    }
    case 16: {
      // Function, address, count and byte count take six bytes; without them pdu[5] below would be
      // read out of bounds.
      if (pdu.size() < 6) return exception(kIllegalDataValue);
      const uint16_t address = word(&pdu[1]), count = word(&pdu[3]);
      // The register count, the byte count and the actual size must agree before any value is
      // read. Two registers need a byte count of 4 and a PDU of 10 bytes.
      if (count < 1 || count > 123 || pdu[5] != 2 * count || pdu.size() != 6 + 2 * size_t{count}) {
        return exception(kIllegalDataValue);
      }
      std::vector<uint16_t> values(count);
      for (size_t i = 0; i < count; ++i) values[i] = word(&pdu[6 + 2 * i]);
      if (const auto refused = ExceptionOf(device.Write(unit, address, values))) return exception(*refused);
      putWord(out, address);
      putWord(out, count);
      return out;
    }
    default:
      return exception(kIllegalFunction);
  }
}

bool sendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a connection
    // the client has closed fail here with an error instead of raising SIGPIPE, which ends a
    // process by default.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A client that reads nothing while its socket buffer is full is not
    // worth waiting for: the loop serves everyone else.
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<uint8_t> ExceptionOf(WriteAnswer answer) {
  switch (answer) {
    case WriteAnswer::kTaken:
      return std::nullopt;
    case WriteAnswer::kNoSuchRegister:
      return kIllegalDataAddress;
    case WriteAnswer::kRefused:
      return kIllegalDataValue;
  }
  // Reached only by a value outside the enumeration; the switch covers every named one.
  return kIllegalDataAddress;
}

ModbusFarm::~ModbusFarm() {
  // The loop is woken and joined before any descriptor is closed, as it would otherwise go on
  // using closed ones, or numbers the system has given out again.
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  for (const Listener& l : listeners_) ::close(l.fd);
  for (const auto& [fd, c] : connections_) ::close(fd);
  if (wake_ >= 0) ::close(wake_);
  if (epoll_ >= 0) ::close(epoll_);
}

Result<uint16_t> ModbusFarm::Serve(const std::string& host, uint16_t port, std::shared_ptr<RegisterDevice> device) {
  // The loop reads listeners_ without a lock, and Start alone puts listeners into the epoll set,
  // so none may be added while the thread runs.
  if (thread_.joinable()) return fail("serve " + host + ": the farm is running already");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return fail("serve: '" + host + "' is no IPv4 address");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(systemError("socket", "", errno));
  // Lets the port be bound again while connections of an earlier run are still in TIME_WAIT.
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const std::string where = host + ":" + std::to_string(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    // The error is built before the close, which may overwrite errno.
    const Error err = systemError("listen on", where, errno);
    ::close(fd);
    return fail(err);
  }
  // With port 0 the system picks one at bind, so the port returned is read back from the socket.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The position in this vector is the listener's epoll tag and the Device number in recorded
  // requests, so the order must not change.
  listeners_.push_back(Listener{fd, std::move(device)});
  return ntohs(addr.sin_port);
}

Result<void> ModbusFarm::Start() {
  if (thread_.joinable()) return fail("the farm is running already");
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return fail(systemError("epoll_create1", "", errno));
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return fail(systemError("eventfd", "", errno));
  // The event's data tells what woke: the wake-up (kWake), a listener (its
  // index) or a connection (its descriptor, above every index).
  auto watch = [&](int fd, uint64_t tag) {
    // Level-triggered: a socket with bytes left over is reported again, so the loop can do with
    // one recv per event.
    epoll_event event{.events = EPOLLIN, .data = {.u64 = tag}};
    return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
  };
  if (!watch(wake_, kWake)) return fail(systemError("epoll_ctl", "", errno));
  for (size_t i = 0; i < listeners_.size(); ++i) {
    if (!watch(listeners_[i].fd, kListener + i)) return fail(systemError("epoll_ctl", "", errno));
  }
  // Launched last, when all descriptors are registered; from here on the listeners must stay as
  // they are.
  thread_ = std::thread([this] { loop(); });
  return {};
}

ModbusFarm::Activity ModbusFarm::TakeActivity() {
  std::lock_guard lock(activityMu_);
  // Taking and resetting happen under one lock, so each request is counted in exactly one call's
  // result.
  return std::exchange(activity_, Activity{});
}

void ModbusFarm::loop() {
  epoll_event events[256];
  for (;;) {
    const int n = ::epoll_wait(epoll_, events, std::size(events), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int e = 0; e < n; ++e) {
      const uint64_t tag = events[e].data.u64;
      if (tag == kWake) return;
      if (tag >= kListener) {
        const Listener& l = listeners_[tag - kListener];
        uint64_t accepted = 0;
        for (;;) {
          // Takes every waiting connection. The listener does not block, so accept4 fails once
          // none is left, which ends the inner loop.
          const int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          epoll_event event{.events = EPOLLIN, .data = {.u64 = static_cast<uint64_t>(fd)}};
          if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
            ::close(fd);
            continue;
          }
          // The plain device pointer stays valid because listeners_ shares ownership of the device
          // for the farm's lifetime. The number is raised before use, so the first connection is
          // 1.
          connections_[fd] = Connection{fd, l.device.get(), static_cast<size_t>(tag - kListener), ++accepted_, {}};
          ++accepted;
        }
        // Counted once per wake-up, not per connection: one lock for a burst.
        if (accepted > 0) noteConnections(accepted);
        continue;
      }
      const int fd = static_cast<int>(tag);
      const auto it = connections_.find(fd);
      if (it == connections_.end()) continue;
      bool keep = true;
      uint8_t buffer[4096];
      // Zero bytes mean that the client has closed its side. EAGAIN and EINTR only mean nothing to
      // read now, so the connection stays.
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        it->second.in.insert(it->second.in.end(), buffer, buffer + got);
        keep = answer(it->second);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        keep = false;
      }
      if (!keep) {
        ::close(fd);  // also leaves the epoll set
        connections_.erase(it);
      }
    }
  }
}

bool ModbusFarm::answer(Connection& c) {
  // One receipt may hold several requests or part of one. Of 17 bytes holding a 12-byte request
  // and 5 of the next, 12 are answered and 5 stay in c.in. The used bytes are erased once after
  // the loop, so head stays valid inside it.
  size_t used = 0;
  while (c.in.size() - used >= 7) {
    const uint8_t* head = c.in.data() + used;
    const uint16_t length = word(head + 4);  // the unit and the PDU
    // Not Modbus: nothing sensible can follow on this connection.
    if (word(head + 2) != 0 || length < 2 || 6 + size_t{length} > kMaxFrame) return false;
    if (c.in.size() - used < 6 + size_t{length}) break;
    const uint8_t unit = head[6];
    const std::span<const uint8_t> request(head + 7, length - 1);
    const std::vector<uint8_t> pdu = respond(*c.device, unit, request);
    // The first two bytes are the client's transaction number, returned so that it can match the
    // answer to its request. The length then counts the unit too: two registers make a 6-byte PDU
    // and a length of 7.
    std::vector<uint8_t> frame{head[0], head[1], 0, 0};
    putWord(frame, static_cast<uint16_t>(pdu.size() + 1));
    frame.push_back(unit);
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    // Noted before the answer leaves: a client holding its answer finds its
    // request in the activity and in the record.
    noteRequest(c, unit, request);
    if (!sendAll(c.fd, frame)) return false;
    used += 6 + size_t{length};
  }
  c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(used));
  return true;
}

void ModbusFarm::noteRequest(const Connection& c, uint8_t unit, std::span<const uint8_t> pdu) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(activityMu_);
  // A count of zero means that nothing came since the last TakeActivity, so this request sets
  // First.
  if (activity_.Requests++ == 0) activity_.First = now;
  activity_.Last = now;
  if (recording_) {
    // The PDU is copied because the span points into the connection's buffer, which answer()
    // erases afterwards.
    record_.push_back(Request{c.listener, c.number, unit, std::vector<uint8_t>(pdu.begin(), pdu.end())});
  }
}

void ModbusFarm::noteConnections(uint64_t accepted) {
  std::lock_guard lock(activityMu_);
  activity_.Connections += accepted;
}

void ModbusFarm::Record(bool on) {
  std::lock_guard lock(activityMu_);
  // Switching off keeps what was recorded until TakeRecord fetches it; TakeRecord in turn leaves
  // recording as it was.
  recording_ = on;
}

std::vector<ModbusFarm::Request> ModbusFarm::TakeRecord() {
  std::lock_guard lock(activityMu_);
  return std::exchange(record_, {});
}

}  // namespace loadwarden::sitesim
