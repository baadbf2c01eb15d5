#include "support/broker.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace loadwarden::testing {
namespace fs = std::filesystem;
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string firstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

struct Outcome {
  int status = -1;  // as from waitpid
  std::string output;
};

// Runs a program with standard input from /dev/null and its output captured.
// Only standard descriptors are passed on: the broker it may start must not
// hold the test's sockets (a client under test would never see them close).
Outcome run(const std::vector<std::string>& args) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2: " + std::string(std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  if (err != 0) {
    ::close(pipe[0]);
    throw std::runtime_error("cannot run " + args[0] + ": " + std::strerror(err));
  }
  Outcome outcome;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
    if (n > 0) {
      outcome.output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe[0]);
  while (::waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) {
  }
  return outcome;
}

std::string brokerScript() {
  std::string script = env("LW_BROKER_SCRIPT");
  if (script.empty()) {
    throw std::runtime_error(
        "LW_BROKER_SCRIPT is not set: run the test through ctest, or set it to the path of "
        "scripts/broker");
  }
  return script;
}

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

// "Suite.Test", to tell the directories of kept brokers apart.
std::string testName() {
  std::string name = "broker";
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    name = std::string(info->test_suite_name()) + "." + info->name();
    std::ranges::replace(name, '/', '_');
  }
  return name;
}

}  // namespace

std::string sharedBrokerUrl() {
  const std::string file = env("LW_BROKER_URL_FILE");
  if (file.empty()) {
    throw std::runtime_error(
        "LW_BROKER_URL_FILE is not set: this test needs the shared broker; declare its program "
        "with lw_test(... BROKER) and run it through ctest, which starts the broker first");
  }
  std::string url = firstLine(file);
  if (url.empty()) {
    throw std::runtime_error("no broker URL in " + file +
                             ": the broker_start test did not run or failed (see its output)");
  }
  return url;
}

PrivateBroker::PrivateBroker() {
  std::string base = env("LW_TEST_TMP");
  if (base.empty()) base = "/tmp";
  fs::create_directories(base);
  std::string pattern = (fs::path(base) / (testName() + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  dir_ = pattern;
  try {
    Start();
  } catch (...) {
    try {
      script({"stop", dir_.string()});
    } catch (...) {
    }
    throw;
  }
}

PrivateBroker::~PrivateBroker() {
  try {
    Stop();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  if (::testing::Test::HasFailure()) {
    std::cerr << "broker data and logs kept in " << dir_.string() << "\n";
  } else {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

void PrivateBroker::Stop() {
  if (!running_) return;
  script({"stop", dir_.string()});
  running_ = false;
}

void PrivateBroker::Kill() {
  if (!running_) return;
  script({"kill", dir_.string()});
  running_ = false;
}

void PrivateBroker::Start() {
  if (running_) return;
  // The owner is this process: a test that crashes still leaves no broker.
  script({"start", dir_.string(), "--owner", std::to_string(::getpid())});
  running_ = true;
  readAddress();
}

std::string PrivateBroker::ctl(const std::vector<std::string>& args) const {
  std::vector<std::string> all{"ctl", dir_.string()};
  all.insert(all.end(), args.begin(), args.end());
  return script(all);
}

std::string PrivateBroker::script(const std::vector<std::string>& args) const {
  std::vector<std::string> all{brokerScript()};
  all.insert(all.end(), args.begin(), args.end());
  Outcome outcome = run(all);
  if (!WIFEXITED(outcome.status) || WEXITSTATUS(outcome.status) != 0) {
    throw std::runtime_error("scripts/broker " + joined(args) + " failed:\n" + outcome.output);
  }
  return outcome.output;
}

void PrivateBroker::readAddress() {
  url_ = firstLine(dir_ / "url");
  port_ = std::atoi(firstLine(dir_ / "port").c_str());
  if (url_.empty() || port_ <= 0) {
    throw std::runtime_error("scripts/broker start left no url or port in " + dir_.string());
  }
}

}  // namespace loadwarden::testing
