// The size-rotated log file.
//
// The controller has a small disk and nobody to clean it, so the log is capped:
// when a write would make the file larger than maxBytes, the file is moved
// aside to "<name>-<UTC time>.<ext>" (e.g. sitegrid-2026-12-14T14-03-07.123.log),
// a new file is started, and only the maxBackups newest moved-aside files stay.
//
// The log must never be what stops the controller, nor what hides why it
// misbehaves. So when the file cannot be opened or written (a full disk, a
// file-size limit, a directory that cannot be made), the line goes to standard
// error instead, whole, and so do the lines after it: the supervisor's journal
// keeps them. The switch is reported once on standard error as
// "<RFC 3339 time> write error: <reason>; ...". Every retryInterval (on the
// replaceable clock) one line tries the file again; when that works the log is
// back in the file, which is said on standard error too. Retrying on a timer
// rather than on every line keeps a nearly full disk from sending alternate
// lines to alternate places.
//
// A line that fails half-way is cut from the file again, so the file never
// holds a broken line. Before every write the file is checked to still be the
// one at path: when it was deleted or moved away (someone removed the log
// directory), a new file, with its directory, is started at path instead of
// writing on into a file nobody can see.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/timestamp.h"
#include "log/logger.h"

namespace loadwarden::log {

struct RotatingFileOptions {
  uint64_t maxBytes = 50 * 1024 * 1024;
  // Rotated files kept; 0 keeps none (a rotated file is deleted at once).
  int maxBackups = 2;
  // How long lines stay on standard error after a failure before the file is tried again.
  std::chrono::nanoseconds retryInterval = std::chrono::seconds(5);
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
  Result<void> writeToFile(std::string_view line);
  // False when the open file is no longer the one at path_ (deleted or moved).
  bool stillAtPath() const;
  Result<void> open();
  Result<void> rotate();
  void removeOldBackups() const;
  void closeFile();

  const std::string path_;
  const Options options_;
  std::mutex mu_;
  // All guarded by mu_.
  int fd_ = -1;
  uint64_t size_ = 0;  // bytes in the open file
  dev_t dev_ = 0;      // identity of the open file
  ino_t ino_ = 0;
  bool onStderr_ = false;  // lines go to standard error since failedAt_
  Timestamp failedAt_;
};

}  // namespace loadwarden::log
