// A sink that keeps lines in memory, for tests that check what was logged.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/writer.h"
#include "log/logger.h"

namespace loadwarden::log {

class MemorySink final : public Sink {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_.append(line);
    if (line.ends_with('\n')) line.remove_suffix(1);
    lines_.emplace_back(line);
  }

  // The lines in the order written, without their '\n'.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Everything written, byte for byte.
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

  // The first line whose "msg" is exactly msg (not merely starts with it).
  std::optional<std::string> findMessage(std::string_view msg) const {
    std::string needle = R"("msg":)";
    json::appendQuoted(needle, msg, false);
    std::lock_guard lock(mu_);
    for (const std::string& line : lines_) {
      const size_t at = line.find(needle);
      if (at == std::string::npos) continue;
      const char next = line[at + needle.size()];  // ',' or '}' ends the value
      if (next == ',' || next == '}') return line;
    }
    return std::nullopt;
  }

  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
    text_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::string text_;
};

}  // namespace loadwarden::log
