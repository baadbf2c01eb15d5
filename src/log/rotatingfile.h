// The size-rotated log file.
//
// The controller has a small disk and nobody to clean it, so the log is capped:
// when a write would make the file larger than maxBytes, the file is moved
// aside to "<name>-<UTC time>.<ext>" (e.g. sitegrid-2026-12-14T14-03-07.123.log),
// a new file is started, and only the maxBackups newest moved-aside files stay.
//
// A failure to open or write loses that line and is reported on standard error
// as "<RFC 3339 time> write error: <reason>"; the next write tries again, so a
// log directory that appears later (a mount, say) starts working by itself.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "log/logger.h"

namespace loadwarden::log {

struct RotatingFileOptions {
  uint64_t maxBytes = 50 * 1024 * 1024;
  // Rotated files kept; 0 keeps none (a rotated file is deleted at once).
  int maxBackups = 2;
};

class RotatingFile final : public Sink {
 public:
  using Options = RotatingFileOptions;

  // Nothing touches the disk until the first write.
  explicit RotatingFile(std::string path, Options options = {});
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // A line longer than maxBytes is not dropped: it is written alone into a
  // fresh file (the current one is rotated first if it holds anything), and
  // the next write rotates that file away. So the file can exceed maxBytes by
  // at most that one line, and an oversize line never causes a rotation loop.
  void write(std::string_view line) override;

 private:
  Result<void> open();
  Result<void> rotate();
  void removeOldBackups() const;
  void closeFile();

  const std::string path_;
  const Options options_;
  std::mutex mu_;
  int fd_ = -1;         // guarded by mu_
  uint64_t size_ = 0;   // guarded by mu_; bytes in the open file
};

}  // namespace loadwarden::log
