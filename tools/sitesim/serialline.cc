#include "tools/sitesim/serialline.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "core/syserror.h"

namespace loadwarden::sitesim {
namespace {

constexpr uint8_t kIllegalFunction = 1;
constexpr uint8_t kIllegalDataAddress = 2;
constexpr uint8_t kIllegalDataValue = 3;

// The CRC of Modbus RTU frames, sent low byte first.
uint16_t crc16(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? static_cast<uint16_t>(crc >> 1 ^ 0xA001) : crc >> 1;
  }
  return crc;
}

uint16_t word(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void putWord(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// The length of the request that `in` begins with (address, PDU, CRC); 0
// while too little has come to tell; none for a function the line does not
// know, whose length cannot be told.
std::optional<size_t> frameLength(const std::vector<uint8_t>& in) {
  if (in.size() < 2) return 0;
  switch (in[1]) {
    case 3:
    case 4:
    case 6:
      return 8;
    case 16:
      return in.size() < 7 ? 0 : 9 + size_t{in[6]};
    default:
      return std::nullopt;
  }
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<std::unique_ptr<SerialLine>> SerialLine::Open(std::shared_ptr<RegisterDevice> device, uint8_t unit) {
  std::unique_ptr<SerialLine> line(new SerialLine(std::move(device), unit));
  line->master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (line->master_ < 0) return fail(systemError("open", "/dev/ptmx", errno));
  char name[64];
  if (::grantpt(line->master_) != 0 || ::unlockpt(line->master_) != 0 ||
      ::ptsname_r(line->master_, name, sizeof name) != 0) {
    return fail(systemError("unlock", "pseudo-terminal", errno));
  }
  line->port_ = name;
  line->slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (line->slave_ < 0) return fail(systemError("open", name, errno));
  // Raw bytes both ways until the driver sets the line up itself: no echo of
  // an answer, no line editing of binary frames.
  termios tios{};
  if (::tcgetattr(line->slave_, &tios) != 0) return fail(systemError("configure", name, errno));
  ::cfmakeraw(&tios);
  if (::tcsetattr(line->slave_, TCSANOW, &tios) != 0) return fail(systemError("configure", name, errno));
  line->wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (line->wake_ < 0) return fail(systemError("eventfd", "", errno));
  line->thread_ = std::thread([l = line.get()] { l->loop(); });
  return line;
}

SerialLine::~SerialLine() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    // An eventfd write of 1 cannot fail short of overflow.
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
    thread_.join();
  }
  closeFd(wake_);
  closeFd(slave_);
  closeFd(master_);
}

void SerialLine::loop() {
  for (;;) {
    pollfd fds[2] = {{.fd = wake_, .events = POLLIN, .revents = 0}, {.fd = master_, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    uint8_t buffer[512];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // The line holds its own end open, so the pair cannot hang up.
    if (n <= 0) return;
    in_.insert(in_.end(), buffer, buffer + n);
    answer();
  }
}

void SerialLine::answer() {
  for (;;) {
    const auto length = frameLength(in_);
    if (!length) {
      // Nothing that follows can be framed: wait for the client's next request.
      in_.clear();
      return;
    }
    if (*length == 0 || in_.size() < *length) return;
    std::vector<uint8_t> request(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(*length));
    if (crc16(request.data(), request.size() - 2) != (request[request.size() - 2] | request.back() << 8)) {
      in_.clear();  // a broken frame: whatever is left of it is no request either
      return;
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(*length));
    std::vector<uint8_t> out = respond(request);
    if (out.empty()) continue;
    const uint16_t crc = crc16(out.data(), out.size());
    out.push_back(static_cast<uint8_t>(crc & 0xFF));
    out.push_back(static_cast<uint8_t>(crc >> 8));
    for (size_t sent = 0; sent < out.size();) {
      const ssize_t n = ::write(master_, out.data() + sent, out.size() - sent);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        pollfd p{.fd = master_, .events = POLLOUT, .revents = 0};
        ::poll(&p, 1, -1);
      } else if (!(n < 0 && errno == EINTR)) {
        return;
      }
    }
  }
}

std::vector<uint8_t> SerialLine::respond(const std::vector<uint8_t>& request) {
  const uint8_t unit = request[0];
  const uint8_t function = request[1];
  // Another unit's frame is not ours to answer.
  if (unit != unit_) return {};
  auto exception = [&](uint8_t code) {
    return std::vector<uint8_t>{unit, static_cast<uint8_t>(function | 0x80), code};
  };
  const uint16_t address = word(&request[2]);
  std::vector<uint8_t> out{unit, function};
  switch (function) {
    case 3:
    case 4: {
      const uint16_t count = word(&request[4]);
      if (count < 1 || count > 125) return exception(kIllegalDataValue);
      const auto registers = device_->Read(unit, function, address, count);
      if (!registers || registers->size() != count) return exception(kIllegalDataAddress);
      out.push_back(static_cast<uint8_t>(2 * count));
      for (const uint16_t r : *registers) putWord(out, r);
      return out;
    }
    case 6: {
      const uint16_t value = word(&request[4]);
      if (const auto refused = ExceptionOf(device_->Write(unit, address, std::span<const uint16_t>(&value, 1)))) {
        return exception(*refused);
      }
      return std::vector<uint8_t>(request.begin(), request.end() - 2);  // the echo
    }
    case 16: {
      const uint16_t count = word(&request[4]);
      if (count < 1 || count > 123 || request[6] != 2 * count) return exception(kIllegalDataValue);
      std::vector<uint16_t> values(count);
      for (size_t i = 0; i < count; ++i) values[i] = word(&request[7 + 2 * i]);
      if (const auto refused = ExceptionOf(device_->Write(unit, address, values))) return exception(*refused);
      putWord(out, address);
      putWord(out, count);
      return out;
    }
    default:
      return exception(kIllegalFunction);
  }
}

}  // namespace loadwarden::sitesim
