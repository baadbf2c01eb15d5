#include "support/modbusrtu.h"

#include <fcntl.h>
#include <modbus.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

extern char** environ;

namespace loadwarden::testing {
namespace {

namespace fs = std::filesystem;

constexpr auto kHangBound = std::chrono::seconds(30);
// A writer sends a frame in one piece; a frame still incomplete after this
// much silence was cut short.
constexpr auto kFrameSilence = std::chrono::milliseconds(500);
// How often the serving thread looks whether to stop.
constexpr int kStopCheckMs = 50;

constexpr uint8_t kReadHolding = 3;
constexpr uint8_t kReadInput = 4;
constexpr uint8_t kWriteSingle = 6;
constexpr uint8_t kWriteMultiple = 16;

// The length of the request frame at the front of bytes, CRC included: 0 when
// more bytes are needed to tell, -1 when it is no request this line serves.
int requestLength(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 2) return 0;
  switch (bytes[1]) {
    case kReadHolding:
    case kReadInput:
    case kWriteSingle:
      return 8;  // unit, function, address, count or value, CRC
    case kWriteMultiple:
      return bytes.size() < 7 ? 0 : 9 + bytes[6];  // ... count, byte count, values, CRC
    default:
      return -1;
  }
}

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

std::string makeDir() {
  const char* base = std::getenv("LW_TEST_TMP");
  const fs::path root = base != nullptr && *base != '\0' ? base : "/tmp";
  fs::create_directories(root);
  std::string pattern = (root / "modbus-rtu-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("modbus rtu fixture: mkdtemp");
  return pattern;
}

}  // namespace

ModbusRtuServer::ModbusRtuServer(SerialLine line) : line_(line), dir_(makeDir()) {
  serverPort_ = dir_ + "/device";
  clientPort_ = dir_ + "/client";
  std::vector<std::string> args{"socat", "-d", "-d", "pty,raw,echo=0,link=" + serverPort_,
                                "pty,raw,echo=0,link=" + clientPort_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // socat's diagnostics would only clutter the test output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int rc = ::posix_spawnp(&socat_, "socat", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    die("modbus rtu fixture: spawn socat");
  }
  const auto until = std::chrono::steady_clock::now() + kHangBound;
  while (!fs::exists(serverPort_) || !fs::exists(clientPort_)) {
    if (std::chrono::steady_clock::now() > until) die("modbus rtu fixture: socat made no pty pair");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  openLine();
  thread_ = std::thread([this] { run(); });
}

ModbusRtuServer::~ModbusRtuServer() {
  stopServing();
  stop_ = true;
  thread_.join();
  modbus_close(ctx_);
  modbus_free(ctx_);
  ::kill(socat_, SIGTERM);
  int status = 0;
  ::waitpid(socat_, &status, 0);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

driver::modbus::Params ModbusRtuServer::params(uint8_t unit) const {
  driver::modbus::Params p;
  p.DeviceId = unit;
  p.ConnectionType = driver::modbus::kRtu;
  p.Rtu.SerialPort = clientPort_;
  p.Rtu.Speed = static_cast<uint64_t>(line_.speed);
  p.Rtu.DataBits = static_cast<uint64_t>(line_.dataBits);
  p.Rtu.StopBits = static_cast<uint64_t>(line_.stopBits);
  p.Rtu.Parity = line_.parity == 'E' ? driver::modbus::kEven : line_.parity == 'O' ? driver::modbus::kOdd : "";
  return p;
}

void ModbusRtuServer::openLine() {
  // libmodbus sets the line up and frames the answers; the requests are taken
  // apart here, since libmodbus listens as one unit only.
  ctx_ = modbus_new_rtu(serverPort_.c_str(), line_.speed, line_.parity, line_.dataBits, line_.stopBits);
  if (ctx_ == nullptr) die("modbus rtu fixture: modbus_new_rtu");
  if (modbus_connect(ctx_) != 0) die("modbus rtu fixture: open pty");
}

void ModbusRtuServer::run() {
  const int fd = modbus_get_socket(ctx_);
  std::vector<uint8_t> pending;
  auto lastByte = std::chrono::steady_clock::now();
  while (!stop_) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, kStopCheckMs);
    if (ready > 0) {
      uint8_t chunk[MODBUS_RTU_MAX_ADU_LENGTH];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        pending.insert(pending.end(), chunk, chunk + n);
        lastByte = std::chrono::steady_clock::now();
      }
      if (!takeFrames(pending)) return;
    } else if (!pending.empty() && std::chrono::steady_clock::now() - lastByte > kFrameSilence) {
      garbled(pending);
    }
  }
}

bool ModbusRtuServer::takeFrames(std::vector<uint8_t>& pending) {
  for (;;) {
    const int length = requestLength(pending);
    if (length == 0 || static_cast<size_t>(length) > pending.size()) return true;
    if (length < 0) {
      garbled(pending);
      return true;
    }
    const auto frame = std::span<const uint8_t>(pending).first(static_cast<size_t>(length));
    const uint16_t crc = rtuCrc(frame.first(frame.size() - 2));
    if (frame[frame.size() - 2] != (crc & 0xFF) || frame[frame.size() - 1] != (crc >> 8)) {
      garbled(pending);
      return true;
    }
    std::vector<uint8_t> query(frame.begin(), frame.end());
    pending.erase(pending.begin(), pending.begin() + length);
    modbus_set_slave(ctx_, query[0]);
    if (!serve(ctx_, query.data(), length, AbsentUnit::Silence)) return false;
  }
}

// A bus device that lost track of the frames waits for the line to fall
// silent; here everything received so far is dropped.
void ModbusRtuServer::garbled(std::vector<uint8_t>& pending) {
  ++garbled_;
  pending.clear();
}

}  // namespace loadwarden::testing
