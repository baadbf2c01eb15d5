#include "backend/localfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <random>
#include <utility>

#include "core/syserror.h"

namespace loadwarden::backend {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSuffixAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kSuffixLength = 6;

// Writes all of data, retrying short writes and interruptions.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  int get() const { return fd_; }
  // Closes now, reporting the error a deferred write may surface here.
  bool close() {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

struct Split {
  std::string dir;   // "." for a bare file name
  std::string name;
};

Split split(const std::string& path) {
  const fs::path p(path);
  return {p.has_parent_path() ? p.parent_path().string() : ".", p.filename().string()};
}

// ".config.json." followed by the random part.
std::string temporaryPrefix(const std::string& name) { return "." + name + "."; }

bool isTemporaryOf(std::string_view entry, const std::string& prefix) {
  if (entry.size() != prefix.size() + kSuffixLength || !entry.starts_with(prefix)) return false;
  return entry.substr(prefix.size()).find_first_not_of(kSuffixAlphabet) == std::string_view::npos;
}

std::string randomSuffix() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kSuffixAlphabet.size() - 1);
  std::string suffix(kSuffixLength, ' ');
  for (char& c : suffix) c = kSuffixAlphabet[pick(random)];
  return suffix;
}

// A new, empty temporary file beside the target, created with mode (less the
// umask, as for any new file).
Result<std::pair<Fd, std::string>> createTemporary(const Split& target, const std::string& path, mode_t mode) {
  const std::string prefix = (fs::path(target.dir) / temporaryPrefix(target.name)).string();
  for (int tries = 0; tries < 100; ++tries) {
    std::string temp = prefix + randomSuffix();
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() >= 0) return std::pair{std::move(fd), std::move(temp)};
    if (errno != EEXIST) return fail(systemError("open", path, errno));
  }
  return fail(systemError("open", path, EEXIST));
}

// Writes content durably under path: temporary file, fsync, rename, fsync of
// the directory. keepMode, when set, is given to the file exactly (an existing
// file's mode); otherwise the file has newMode less the umask.
Result<void> writeDurably(const std::string& path, std::string_view content, std::optional<mode_t> keepMode,
                          mode_t newMode) {
  const Split target = split(path);
  auto created = createTemporary(target, path, keepMode.value_or(newMode));
  if (!created) return fail(created.error());
  auto& [fd, temp] = *created;

  // Every failure from here removes the temporary file, so a full disk keeps
  // neither a half-written file nor the space it took.
  auto abandon = [&](std::string_view op, int err) -> Result<void> {
    ::unlink(temp.c_str());
    return fail(systemError(op, path, err));
  };
  if (keepMode && ::fchmod(fd.get(), *keepMode) != 0) return abandon("chmod", errno);
  if (!writeAll(fd.get(), content)) return abandon("write", errno);
  // On a full disk or a failing card the error may surface only here.
  if (::fsync(fd.get()) != 0) return abandon("sync", errno);
  if (!fd.close()) return abandon("close", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon("rename", errno);

  // The rename is durable only once the directory is on disk too. The new
  // content is in place by now; the error says that it may not survive a
  // power cut.
  Fd dir(::open(target.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(systemError("open directory", target.dir, errno));
  if (::fsync(dir.get()) != 0) return fail(systemError("sync directory", target.dir, errno));
  return {};
}

}  // namespace

std::string joinPath(std::string_view dir, std::string_view name) {
  fs::path p(dir);
  p /= name;
  std::string clean = p.lexically_normal().string();
  return clean.empty() ? "." : clean;
}

Result<void> ensureFileExists(const std::string& path, std::string_view failureContext,
                              std::string_view createdMessage, const log::Logger& logger) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return {};
  // Made like every other write, so a power cut right after never leaves an
  // empty file that would keep the controller from starting.
  if (auto r = writeDurably(path, "{}\n", std::nullopt, 0666); !r) return fail(failureContext, r.error());
  logger.info(createdMessage, {{"filename", path}});
  return {};
}

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(systemError("open", path, errno));
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read", path, errno));
    }
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
  }
}

Result<void> replaceFile(const std::string& path, std::string_view content) {
  std::optional<mode_t> keepMode;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) keepMode = st.st_mode & 07777;
  return writeDurably(path, content, keepMode, 0644);
}

std::vector<std::string> removeLeftoverTemporaries(const std::string& path) {
  const Split target = split(path);
  const std::string prefix = temporaryPrefix(target.name);
  std::vector<std::string> removed;
  std::error_code ec;
  for (fs::directory_iterator it(target.dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!isTemporaryOf(it->path().filename().string(), prefix)) continue;
    // Only regular files: a directory of that name is not ours.
    if (!it->is_symlink(ec) && it->is_regular_file(ec) && ::unlink(it->path().c_str()) == 0) {
      removed.push_back(it->path().string());
    }
  }
  return removed;
}

}  // namespace loadwarden::backend
