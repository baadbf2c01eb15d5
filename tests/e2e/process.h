// Child processes for the end-to-end tests: the real programs, started with an
// environment of the test's choosing, their output captured in files, and
// never left running after the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace loadwarden::testing {

// Long enough that only a hang reaches it.
inline constexpr auto kPatience = std::chrono::seconds(30);

// Calls done() every few milliseconds until it is true (true) or the time is up (false).
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = kPatience);

// The environment changes for a child: a value sets the variable, nullopt
// removes it; everything else is inherited from the test process.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class Child {
 public:
  // Starts argv[0] (a path) in a process group of its own, with stdin from
  // /dev/null and stdout and stderr written to the two files. The kernel
  // kills it when the test process dies, even without running destructors.
  Child(const std::vector<std::string>& argv, const EnvChanges& env, const std::filesystem::path& out,
        const std::filesystem::path& err);
  // Kills the whole process group if it still runs, and reaps the child.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }
  // Sends sig to the child only (not its group).
  void signal(int sig) const;
  // The exit code once the child has exited by itself within timeout, or
  // nullopt (it still runs, or a signal ended it: see describe()).
  std::optional<int> waitExit(std::chrono::milliseconds timeout = kPatience);
  // How it ended, for failure messages: "exit 2", "signal 9", "running".
  std::string describe() const;

  const std::filesystem::path& outPath() const { return out_; }
  const std::filesystem::path& errPath() const { return err_; }

 private:
  bool reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> status_;  // the wait status once reaped
  std::filesystem::path out_;
  std::filesystem::path err_;
};

// Runs a program to its end (at most kPatience, then it is killed) and
// returns its exit code, or -1 when it did not exit by itself.
int runToEnd(const std::vector<std::string>& argv, const std::filesystem::path& out,
             const std::filesystem::path& err);

}  // namespace loadwarden::testing
