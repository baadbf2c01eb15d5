// A small tmpfs of a test's own, for testing what a full or read-only file
// system does to the code. It is mounted in a mount namespace private to the
// calling thread (inherited by the threads and processes that thread starts
// afterwards), so the machine's mounts are never touched and the mount goes
// away with the process whatever happens. Needs CAP_SYS_ADMIN; where that is
// missing, ready() is false and the test skips (see TMPFS_OR_SKIP).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace loadwarden::testing {

// Gives the calling thread a mount namespace of its own whose mounts do not
// propagate back to the machine's. Empty on success, else the reason.
inline std::string enterPrivateMountNamespace() {
  thread_local std::string result = [] {
    if (::unshare(CLONE_NEWNS) != 0) return fmt::format("unshare(CLONE_NEWNS): {}", std::strerror(errno));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return fmt::format("make / private: {}", std::strerror(errno));
    }
    return std::string();
  }();
  return result;
}

class Tmpfs {
 public:
  // Mounts a tmpfs of sizeBytes (rounded up to pages) on the directory at,
  // which is created.
  Tmpfs(const std::filesystem::path& at, size_t sizeBytes) : path_(at) {
    error_ = enterPrivateMountNamespace();
    if (!error_.empty()) return;
    std::filesystem::create_directories(path_);
    const std::string options = fmt::format("size={},mode=0755", sizeBytes);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error_ = fmt::format("mount tmpfs on {}: {}", path_.string(), std::strerror(errno));
      return;
    }
    mounted_ = true;
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool ready() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return path_; }

  // Takes every free block with the file "filler" (in the root of the mount),
  // so the next write of any file fails with ENOSPC.
  void fill() const {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(4096, 'f');
    for (size_t chunk = block.size(); chunk > 0;) {
      if (::write(fd, block.data(), chunk) < 0) {
        if (errno != ENOSPC) ADD_FAILURE() << std::strerror(errno);
        chunk /= 2;  // fill the last partial block too
      }
    }
    ::close(fd);
  }
  // Frees what fill() took.
  void drain() const { std::filesystem::remove(filler()); }

  // Makes the file system read-only or writable again. Fails with EBUSY while
  // a file on it is open for writing.
  void remount(bool readOnly) const {
    const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
    ASSERT_EQ(::mount(nullptr, path_.c_str(), nullptr, flags, nullptr), 0) << std::strerror(errno);
  }

 private:
  std::filesystem::path filler() const { return path_ / "filler"; }

  std::filesystem::path path_;
  std::string error_;
  bool mounted_ = false;
};

}  // namespace loadwarden::testing

// Skips the test where the machine does not let it mount a tmpfs of its own.
#define TMPFS_OR_SKIP(fs) \
  if (!(fs).ready()) GTEST_SKIP() << "no private tmpfs here: " << (fs).error()
