#include "support/modbusrtu.h"

#include <fcntl.h>
#include <modbus.h>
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

ModbusRtuServer::ModbusRtuServer(uint8_t unit, SerialLine line) : unit_(unit), line_(line), dir_(makeDir()) {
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

driver::modbus::Params ModbusRtuServer::params() const {
  driver::modbus::Params p;
  p.DeviceId = unit_;
  p.ConnectionType = driver::modbus::kRtu;
  p.Rtu.SerialPort = clientPort_;
  p.Rtu.Speed = static_cast<uint64_t>(line_.speed);
  p.Rtu.DataBits = static_cast<uint64_t>(line_.dataBits);
  p.Rtu.StopBits = static_cast<uint64_t>(line_.stopBits);
  p.Rtu.Parity = line_.parity == 'E' ? driver::modbus::kEven : line_.parity == 'O' ? driver::modbus::kOdd : "";
  return p;
}

void ModbusRtuServer::openLine() {
  if (ctx_ != nullptr) {
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
  ctx_ = modbus_new_rtu(serverPort_.c_str(), line_.speed, line_.parity, line_.dataBits, line_.stopBits);
  if (ctx_ == nullptr) die("modbus rtu fixture: modbus_new_rtu");
  modbus_set_slave(ctx_, unit_);
  if (modbus_connect(ctx_) != 0) die("modbus rtu fixture: open pty");
  // Short waits for a request, so that the thread notices when to stop.
  modbus_set_indication_timeout(ctx_, 0, 50'000);
}

void ModbusRtuServer::run() {
  std::vector<uint8_t> query(MODBUS_RTU_MAX_ADU_LENGTH);
  while (!stop_) {
    const int rc = modbus_receive(ctx_, query.data());
    if (rc > 0) {
      if (!serve(ctx_, query.data(), rc)) return;
    } else if (rc == 0) {
      // A frame for another unit. libmodbus would now take the next frame
      // for that unit's answer and ignore it; there is no other unit on this
      // line, so start afresh instead.
      openLine();
    } else if (rc < 0 && errno != ETIMEDOUT) {
      // A broken frame: drop what is left of it and wait for the next.
      modbus_flush(ctx_);
    }
  }
}

}  // namespace loadwarden::testing
