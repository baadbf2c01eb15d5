#include "log/setup.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "support/files.h"

namespace loadwarden::log {
namespace {

// Sets or unsets LOG_LEVEL for its lifetime.
class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("LOG_LEVEL")) previous_ = old;
    value ? ::setenv("LOG_LEVEL", value->c_str(), 1) : ::unsetenv("LOG_LEVEL");
  }
  ~ScopedLogLevel() {
    previous_ ? ::setenv("LOG_LEVEL", previous_->c_str(), 1) : ::unsetenv("LOG_LEVEL");
  }
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

 private:
  std::optional<std::string> previous_;
};

TEST(SetupLoggerTest, MinimumLevelComesFromLogLevel) {
  testing::TempDir tmp;
  const std::pair<std::optional<std::string>, Level> cases[] = {
      {std::nullopt, Level::Debug}, {"DEBUG", Level::Debug}, {"INFO", Level::Info},
      {"WARN", Level::Warn},        {"ERROR", Level::Error}, {"info", Level::Debug},
      {"", Level::Debug},
  };
  for (const auto& [value, level] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    const ScopedLogLevel env(value);
    EXPECT_EQ(setupLogger((tmp.path() / "app.log").string())->minLevel(), level);
  }
}

TEST(SetupLoggerTest, WritesJsonLinesToTheFile) {
  testing::TempDir tmp;
  const ManualClock clock(Timestamp::fromUnix(1'734'170'000, 500'000'000));
  const ScopedClock useClock(clock);
  const ScopedLogLevel env("WARN");
  const auto path = tmp.path() / "var" / "log" / "sitegrid.log";

  const LoggerPtr logger = setupLogger(path.string());
  logger->info("Starting...");
  logger->warn("TransactionStarted: empty evseControllerId");

  EXPECT_EQ(testing::readFile(path),
            R"({"level":"warn","ts":1734170000.5,"msg":"TransactionStarted: empty evseControllerId"})"
            "\n");
}

TEST(SetupLoggerTest, EmptyPathLogsToStandardError) {
  testing::TempDir tmp;
  const ManualClock clock(Timestamp::fromUnix(1'734'170'000, 500'000'000));
  const ScopedClock useClock(clock);
  const ScopedLogLevel env(std::nullopt);

  testing::StderrCapture capture(tmp.path());
  setupLogger("")->debug("hello");
  EXPECT_EQ(capture.text(), R"({"level":"debug","ts":1734170000.5,"msg":"hello"})"
                            "\n");
}

}  // namespace
}  // namespace loadwarden::log
