#include "log/rotatingfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/syserror.h"

namespace loadwarden::log {
namespace {

namespace fs = std::filesystem;

// The time part of a rotated file's name; '0' stands for any digit.
constexpr std::string_view kTimeShape = "0000-00-00T00-00-00.000";

// A note about the log itself, on standard error: "<RFC 3339 time> <text>".
void note(std::string_view text) {
  const std::string when = Now().rfc3339().value_or("");
  StderrSink().write(fmt::format("{} {}\n", when, text));
}

void report(const Error& err) { note(fmt::format("write error: {}", err.message())); }

// Like `mkdir -p` with mode 0755 (the umask applies, as for any directory).
Result<void> makeDirectories(const fs::path& dir) {
  fs::path prefix;
  for (const fs::path& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return fail(systemError("mkdir", prefix.string(), errno));
    }
  }
  return {};
}

std::string formatUtcMillis(int64_t unixMillis) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds{unixMillis}};
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     time.subseconds().count());
}

bool isBackupName(std::string_view name, std::string_view stem, std::string_view ext) {
  if (name.size() != stem.size() + 1 + kTimeShape.size() + ext.size()) return false;
  if (!name.starts_with(stem) || !name.ends_with(ext) || name[stem.size()] != '-') return false;
  const std::string_view time = name.substr(stem.size() + 1, kTimeShape.size());
  for (size_t i = 0; i < time.size(); ++i) {
    const bool digit = time[i] >= '0' && time[i] <= '9';
    if (kTimeShape[i] == '0' ? !digit : time[i] != kTimeShape[i]) return false;
  }
  return true;
}

}  // namespace

RotatingFile::RotatingFile(std::string path, Options options)
    : path_(std::move(path)), options_(options) {}

RotatingFile::~RotatingFile() { closeFile(); }

void RotatingFile::write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (onStderr_ && Now().since(failedAt_) < options_.retryInterval) return StderrSink().write(line);
  auto written = writeToFile(line);
  if (written && onStderr_) {
    onStderr_ = false;
    note(fmt::format("log file {} can be written again; the log goes there from now on", path_));
  } else if (!written) {
    if (!onStderr_) {
      note(fmt::format("write error: {}; the log goes to standard error until the file can be written again",
                       written.error().message()));
    }
    onStderr_ = true;
    failedAt_ = Now();
    StderrSink().write(line);
  }
}

Result<void> RotatingFile::writeToFile(std::string_view line) {
  if (fd_ >= 0 && !stillAtPath()) closeFile();
  if (fd_ < 0) {
    if (auto opened = open(); !opened) return opened;
  }
  // An empty file takes the line whatever its size, so an oversize line is
  // written rather than rotated forever.
  if (size_ > 0 && size_ + line.size() > options_.maxBytes) {
    if (auto rotated = rotate(); !rotated) {
      if (fd_ < 0) return rotated;
      // Moving the full file aside failed but it is open again: the line is
      // written there, a little past the limit, and the next write retries.
      report(rotated.error());
    }
  }
  const uint64_t before = size_;
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      // What part of the line made it is cut off again, so the file holds
      // whole lines only; the whole line goes elsewhere.
      if (size_ > before) (void)::ftruncate(fd_, static_cast<off_t>(before));
      // Closed so the next try starts over with a fresh open.
      closeFile();
      return fail(systemError("write", path_, err));
    }
    size_ += static_cast<uint64_t>(n);
    line.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

bool RotatingFile::stillAtPath() const {
  struct stat st {};
  return ::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

Result<void> RotatingFile::open() {
  const fs::path path(path_);
  if (path.has_parent_path()) {
    if (auto made = makeDirectories(path.parent_path()); !made) return made;
  }
  // Created with O_EXCL so we know when the file is new and set its mode
  // ourselves: the log may hold site details and is for the owner only,
  // whatever umask the daemon was started with.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
  } else if (errno == EEXIST) {
    fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return fail(systemError("open", path_, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(systemError("stat", path_, err));
  }
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return {};
}

// Moves the file aside and opens a new one. When the move fails, the old file
// is opened again so the line is still written, and the next write retries.
Result<void> RotatingFile::rotate() {
  closeFile();
  const fs::path path(path_);
  const std::string stem = path.stem().string();
  const std::string ext = path.extension().string();
  // Two rotations within one millisecond would give the same name; the later
  // one takes the next free millisecond instead of overwriting a backup.
  const Timestamp now = Now();
  int64_t millis = now.unixSeconds() * 1000 + now.nanosecond() / 1'000'000;
  fs::path backup;
  for (int tries = 0; tries < 1000; ++tries, ++millis) {
    backup = path.parent_path() / (stem + "-" + formatUtcMillis(millis) + ext);
    struct stat st {};
    if (::lstat(backup.c_str(), &st) != 0) break;
  }
  if (::rename(path_.c_str(), backup.c_str()) != 0) {
    const Error moveError = systemError("rename", path_, errno);
    if (auto reopened = open(); !reopened) return reopened;
    return fail(moveError);
  }
  removeOldBackups();
  return open();
}

void RotatingFile::removeOldBackups() const {
  const fs::path path(path_);
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string stem = path.stem().string();
  const std::string ext = path.extension().string();

  std::vector<std::string> backups;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (isBackupName(name, stem, ext)) backups.push_back(std::move(name));
  }
  if (ec) return report(systemError("list", dir.string(), ec.value()));
  // The names differ only in their time, which sorts as text: newest first.
  std::ranges::sort(backups, std::greater<>());
  const size_t keep = static_cast<size_t>(std::max(options_.maxBackups, 0));
  for (size_t i = keep; i < backups.size(); ++i) {
    const fs::path old = dir / backups[i];
    if (fs::remove(old, ec); ec) report(systemError("remove", old.string(), ec.value()));
  }
}

void RotatingFile::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

}  // namespace loadwarden::log
