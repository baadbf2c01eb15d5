#include "status/recentlog.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/json/reader.h"

namespace loadwarden::status {

namespace {

// Shorter parts would cut ordinary words out of every message.
constexpr size_t kShortestSecret = 3;

bool keptLevel(std::string_view line) {
  // The logger writes the level first.
  return line.starts_with(R"({"level":"warn")") || line.starts_with(R"({"level":"error")");
}

}  // namespace

RecentLog::RecentLog(std::shared_ptr<log::Sink> next, size_t capacity, std::vector<std::string> secrets)
    : next_(std::move(next)), capacity_(capacity), secrets_([&] {
        std::erase_if(secrets, [](const std::string& s) { return s.size() < kShortestSecret; });
        // The URL before its parts, so that it goes as a whole.
        std::ranges::sort(secrets, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
        return std::move(secrets);
      }()) {}

void RecentLog::write(std::string_view line) {
  if (next_) next_->write(line);
  if (capacity_ == 0 || !keptLevel(line)) return;
  auto doc = json::Document::parse(line);
  if (!doc || doc->root().kind() != json::Kind::Object) return;
  LogLine kept;
  for (const auto& member : doc->root().members()) {
    const json::Value value = member.value();
    const std::string name = member.name();
    if (name == "ts" && value.kind() == json::Kind::Number) {
      // Seconds since the epoch, as the logger writes them.
      char* end = nullptr;
      const std::string raw(value.raw());
      const double seconds = std::strtod(raw.c_str(), &end);
      if (end != raw.c_str() && std::isfinite(seconds)) {
        kept.At = Timestamp::fromUnixNanos(static_cast<int64_t>(std::llround(seconds * 1e3)) * 1'000'000);
      }
      continue;
    }
    if (value.kind() != json::Kind::String) continue;
    if (name == "level") {
      kept.Level = value.string();
    } else if (name == "msg") {
      kept.Message = redact(value.string());
    } else if (name == "deviceId") {
      kept.DeviceId = redact(value.string());
    } else if (name == "error") {
      kept.Error = redact(value.string());
    }
  }
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(kept));
  while (lines_.size() > capacity_) lines_.pop_front();
}

std::vector<LogLine> RecentLog::Lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

std::string RecentLog::redact(std::string text) const {
  for (const std::string& secret : secrets_) {
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "…");
    }
  }
  return text;
}

std::vector<std::string> SecretsOfUrl(std::string_view url) {
  std::vector<std::string> secrets{std::string(url)};
  const size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    secrets.emplace_back(userinfo);
    const size_t colon = userinfo.find(':');
    secrets.emplace_back(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) secrets.emplace_back(userinfo.substr(colon + 1));
    rest = rest.substr(at + 1);
  }
  // host, [v6]:port or host:port
  std::string_view host = rest;
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  secrets.emplace_back(rest);
  secrets.emplace_back(host);
  std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
  return secrets;
}

}  // namespace loadwarden::status
