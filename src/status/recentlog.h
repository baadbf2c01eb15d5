// The last warnings and errors of the log, kept in memory for the status
// page, with the broker's address and credentials cut out.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "status/status.h"

namespace loadwarden::status {

// A sink in front of another: every line goes on to next, and the warnings
// and errors among them are kept too, the newest `capacity`. Only the time,
// level, message, "deviceId" and "error" of a line are kept; every
// occurrence of a secret in them becomes "…".
class RecentLog final : public log::Sink {
 public:
  RecentLog(std::shared_ptr<log::Sink> next, size_t capacity, std::vector<std::string> secrets);

  void write(std::string_view line) override;

  // Oldest first.
  std::vector<LogLine> Lines() const;

 private:
  std::string redact(std::string text) const;

  const std::shared_ptr<log::Sink> next_;
  const size_t capacity_;
  const std::vector<std::string> secrets_;  // longest first
  mutable std::mutex mu_;
  std::deque<LogLine> lines_;
};

// What of a broker URL ("amqp://user:password@host:port/vhost") must not be
// shown: the URL itself, its user and password and its host.
std::vector<std::string> SecretsOfUrl(std::string_view url);

}  // namespace loadwarden::status
