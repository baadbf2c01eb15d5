#include "backend/localfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/syserror.h"

namespace loadwarden::backend {
namespace {

// Writes all of data, retrying short writes and interruptions.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error a deferred write may surface here.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

std::string joinPath(std::string_view dir, std::string_view name) {
  std::filesystem::path p(dir);
  p /= name;
  std::string clean = p.lexically_normal().string();
  return clean.empty() ? "." : clean;
}

Result<void> ensureFileExists(const std::string& path, std::string_view failureContext,
                              std::string_view createdMessage, const log::Logger& logger) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return {};
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail(failureContext, systemError("open", path, errno));
  if (!writeAll(fd.get(), "{}\n")) return fail(failureContext, systemError("write", path, errno));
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
  const std::filesystem::path target(path);
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
  std::string temp = (std::filesystem::path(dir) / ("." + target.filename().string() + ".XXXXXX")).string();

  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(systemError("open", temp, errno));
  auto abandon = [&](std::string_view op, int err) {
    ::unlink(temp.c_str());
    return fail(systemError(op, temp, err));
  };
  if (::fchmod(fd.get(), mode) != 0) return abandon("chmod", errno);
  if (!writeAll(fd.get(), content)) return abandon("write", errno);
  if (::fsync(fd.get()) != 0) return abandon("sync", errno);
  if (!fd.close()) return abandon("close", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon("rename", errno);
  // The rename itself is durable only once the directory is on disk too.
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) ::fsync(dirFd.get());
  return {};
}

}  // namespace loadwarden::backend
