#include "e2e/process.h"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace loadwarden::testing {

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

namespace {

std::vector<std::string> childEnvironment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** p = environ; *p != nullptr; ++p) {
    const std::string entry = *p;
    const std::string name = entry.substr(0, entry.find('='));
    if (!changes.contains(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// An ELF executable built for the machine this test program was built for.
bool isProgramOfThisArchitecture(const std::string& path) {
#if defined(__arm__)
  constexpr uint16_t kMachine = EM_ARM;
#elif defined(__x86_64__)
  constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
  constexpr uint16_t kMachine = EM_AARCH64;
#else
  constexpr uint16_t kMachine = EM_NONE;
#endif
  std::ifstream in(path, std::ios::binary);
  Elf32_Ehdr header{};  // e_ident and e_machine lie alike in 32- and 64-bit headers
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header)) return false;
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_machine == kMachine;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const EnvChanges& env, const std::filesystem::path& out,
             const std::filesystem::path& err)
    : out_(out), err_(err) {
  std::vector<std::string> args = argv;
  // A cross build's programs run under the emulator its tests run under;
  // a launcher of the build machine's own (prlimit, say) runs as it is and
  // starts the emulator.
  if (const char* emulator = std::getenv("LW_TEST_EMULATOR"); emulator != nullptr && *emulator != '\0') {
    const auto program = std::find_if(args.begin(), args.end(), isProgramOfThisArchitecture);
    if (program != args.end()) args.insert(program, emulator);
  }
  std::vector<std::string> envTexts = childEnvironment(env);
  auto argp = pointers(args);
  auto envp = pointers(envTexts);

  // Everything the child needs is made before fork: between fork and exec
  // only async-signal-safe calls are allowed.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Its own group, so teardown can kill whatever it started too; killed
    // with this test process even if that dies without its destructors.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // Default signal handling and an empty mask, whatever this process has.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in = ::open("/dev/null", O_RDONLY);
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || outFd < 0 || errFd < 0) ::_exit(127);
    ::dup2(in, STDIN_FILENO);
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    for (int fd : {in, outFd, errFd}) {
      if (fd > STDERR_FILENO) ::close(fd);
    }
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ < 0) ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(errno);
}

Child::~Child() {
  if (!running()) return;
  ::kill(-pid_, SIGKILL);
  reap(true);
}

void Child::signal(int sig) const {
  if (running()) ::kill(pid_, sig);
}

bool Child::reap(bool block) {
  if (pid_ <= 0 || status_) return status_.has_value();
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = status;
  return status_.has_value();
}

std::optional<int> Child::waitExit(std::chrono::milliseconds timeout) {
  waitFor([this] { return reap(false); }, timeout);
  if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
  return WEXITSTATUS(*status_);
}

std::string Child::describe() const {
  if (pid_ <= 0) return "not started";
  if (!status_) return "running";
  if (WIFEXITED(*status_)) return "exit " + std::to_string(WEXITSTATUS(*status_));
  if (WIFSIGNALED(*status_)) return "signal " + std::to_string(WTERMSIG(*status_));
  return "status " + std::to_string(*status_);
}

int runToEnd(const std::vector<std::string>& argv, const std::filesystem::path& out,
             const std::filesystem::path& err) {
  Child child(argv, {}, out, err);
  const auto code = child.waitExit();
  return code ? *code : -1;
}

}  // namespace loadwarden::testing
