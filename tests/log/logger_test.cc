/*
 * Pins the logger's line format and level rules by comparing what reaches a sink with expected
 * text. The loggers write to an in-memory sink that the tests read back, except in the last test,
 * where threads share a stderr sink and the captured stream is checked. Where a time stamp is
 * compared, a scoped clock has fixed it before the first line is logged.
 */
#include "log/logger.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "log/memorysink.h"
#include "support/files.h"

namespace loadwarden::log {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// 1734170000.5 seconds since the epoch, as "ts" shows it.
const Timestamp kHalfPast = Timestamp::fromUnix(1'734'170'000, 500'000'000);

// Members are built in declaration order and destroyed in reverse, so the clock exists before
// useClock installs it and outlives that installation. GoogleTest builds a new fixture for each
// test, so a changed clock or logged lines don't carry over.
struct LoggerTest : ::testing::Test {
  ManualClock clock{kHalfPast};
  ScopedClock useClock{clock};
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger logger{sink};
};

TEST_F(LoggerTest, WritesTheExactLine) {
  const Error err = wrap("get device state", Error("timeout"));
  const std::string id = "m1";
  logger.error("Error while polling device", {{"error", err}, {"deviceId", id}});
  logger.info("Starting...");

  // Fields follow msg in the order the caller listed them, and a line without fields closes right
  // after msg.
  EXPECT_EQ(sink->text(),
            R"({"level":"error","ts":1734170000.5,"msg":"Error while polling device",)"
            R"("error":"get device state: timeout","deviceId":"m1"})"
            "\n"
            R"({"level":"info","ts":1734170000.5,"msg":"Starting..."})"
            "\n");
}

TEST_F(LoggerTest, WritesEachFieldKind) {
  const Error err = wrap("read voltages", Error("connection refused"));
  const std::string owned = "kept";
  struct Case {
    Field field;
    std::string_view json;
  };
  // Durations come out as seconds, so 1500ms gives 1.5, and 1ns is written out without an
  // exponent. JSON has no number for NaN or the infinities, so these become strings. Bytes become
  // padded base64: 00 ff fe splits into the six-bit values 0, 15, 63 and 62, which are A, P, / and
  // +. The explicit length 3 keeps the leading zero byte from ending the view.
  const Case cases[] = {
      {{"k", "say \"hi\"\n<b>&"}, R"("k":"say \"hi\"\n<b>&")"},
      {{"k", std::string_view("Zähler")}, R"("k":"Zähler")"},
      {{"k", owned}, R"("k":"kept")"},
      {{"k", 2112}, R"("k":2112)"},
      {{"k", -42}, R"("k":-42)"},
      {{"k", std::numeric_limits<int64_t>::min()}, R"("k":-9223372036854775808)"},
      {{"k", std::numeric_limits<uint64_t>::max()}, R"("k":18446744073709551615)"},
      {{"k", uint8_t{200}}, R"("k":200)"},
      {{"k", 0.5}, R"("k":0.5)"},
      {{"k", 100000.0}, R"("k":100000)"},
      {{"k", 1e-7}, R"("k":0.0000001)"},
      {{"k", std::nan("")}, R"("k":"NaN")"},
      {{"k", std::numeric_limits<double>::infinity()}, R"("k":"+Inf")"},
      {{"k", -std::numeric_limits<double>::infinity()}, R"("k":"-Inf")"},
      {{"k", true}, R"("k":true)"},
      {{"k", false}, R"("k":false)"},
      {{"k", err}, R"("k":"read voltages: connection refused")"},
      {{"k", 1500ms}, R"("k":1.5)"},
      {{"k", Duration(0)}, R"("k":0)"},
      {{"k", -2s}, R"("k":-2)"},
      {{"k", 1ns}, R"("k":0.000000001)"},
      {{"k", Bytes{""}}, R"("k":"")"},
      {{"k", Bytes{"f"}}, R"("k":"Zg==")"},
      {{"k", Bytes{"fo"}}, R"("k":"Zm8=")"},
      {{"k", Bytes{"foobar"}}, R"("k":"Zm9vYmFy")"},
      {{"k", Bytes{std::string_view("\x00\xff\xfe", 3)}}, R"("k":"AP/+")"},
      {{"quote\"key", 1}, R"("quote\"key":1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    sink->clear();
    logger.info("m", {c.field});
    EXPECT_EQ(sink->text(), std::string(R"({"level":"info","ts":1734170000.5,"msg":"m",)") +
                                std::string(c.json) + "}\n");
  }
}

TEST_F(LoggerTest, MessageIsEscapedWithoutHtmlEscapes) {
  logger.warn("a \"b\"\t<c> & d");
  EXPECT_THAT(sink->lines(),
              ElementsAre(R"({"level":"warn","ts":1734170000.5,"msg":"a \"b\"\t<c> & d"})"));
}

// ts is the nanoseconds since the epoch divided by 1e9 in double arithmetic;
// the nanoseconds are not exact in a double, hence .2499998 rather than .25.
TEST_F(LoggerTest, TsIsUnixSecondsWhateverTheZoneOffset) {
  // The third argument is a zone offset of 7200 seconds; the expected ts still starts with
  // 1734170000, so the offset must not be added in.
  clock.set(Timestamp::fromUnix(1'734'170'000, 250'000'000, 2 * 3600));
  logger.info("m");
  EXPECT_THAT(sink->lines(), ElementsAre(R"({"level":"info","ts":1734170000.2499998,"msg":"m"})"));
}

// Sends each level through its named method and through log(), and expects the same line twice. A
// call through a member pointer gets no default arguments, hence the explicit empty field list.
TEST_F(LoggerTest, EachLevelHasItsName) {
  using Method = void (Logger::*)(std::string_view, std::initializer_list<Field>) const;
  struct Case {
    Level level;
    Method method;
    std::string_view name;
  };
  const Case cases[] = {{Level::Debug, &Logger::debug, "debug"},
                        {Level::Info, &Logger::info, "info"},
                        {Level::Warn, &Logger::warn, "warn"},
                        {Level::Error, &Logger::error, "error"}};
  for (const Case& c : cases) {
    sink->clear();
    (logger.*c.method)("m", {});
    logger.log(c.level, "m");
    const std::string line = R"({"level":")" + std::string(c.name) + R"(","ts":1734170000.5,"msg":"m"})";
    EXPECT_THAT(sink->lines(), ElementsAre(line, line));
  }
}

TEST(LevelFilterTest, WritesOnlyLevelsAtOrAboveTheMinimum) {
  struct Case {
    Level min;
    Level level;
    bool written;
  };
  // Each minimum is tried with its own level, which must pass because the bound is inclusive.
  // Info, Warn and Error are also tried with the level just below, which must not.
  const Case cases[] = {
      {Level::Debug, Level::Debug, true}, {Level::Info, Level::Debug, false},
      {Level::Info, Level::Info, true},   {Level::Info, Level::Error, true},
      {Level::Warn, Level::Info, false},  {Level::Warn, Level::Warn, true},
      {Level::Error, Level::Warn, false}, {Level::Error, Level::Error, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "min " << levelName(c.min) << ", line " << levelName(c.level));
    auto sink = std::make_shared<MemorySink>();
    const Logger logger(sink, c.min);
    logger.log(c.level, "m", {{"n", 1}});
    EXPECT_EQ(logger.enabled(c.level), c.written);
    EXPECT_EQ(sink->lines().size(), c.written ? 1u : 0u);
  }
}

// A disabled level must not pay for the line: not even the clock is read.
TEST(LevelFilterTest, DisabledLevelDoesNotFormat) {
  struct CountingClock final : Clock {
    Timestamp now() const override {
      ++reads;
      return kHalfPast;
    }
    // now() is const, so the counter it raises has to be mutable.
    mutable std::atomic<int> reads = 0;
  } clock;
  const ScopedClock useClock(clock);
  auto sink = std::make_shared<MemorySink>();
  const Logger logger(sink, Level::Warn);

  logger.debug("m", {{"n", 1}});
  logger.info("m");
  EXPECT_EQ(clock.reads, 0);
  // One written line reads the clock exactly once, which shows that the zero above doesn't come
  // from a logger that bypasses this clock.
  logger.warn("m");
  EXPECT_EQ(clock.reads, 1);
  EXPECT_EQ(sink->lines().size(), 1u);
}

// Text that isn't an exact name selects Debug, so a mistyped setting logs more rather than less.
// Lower case and a leading space aren't forgiven, and "WARNING" doesn't count as "WARN".
TEST(ParseLevelTest, OnlyExactUpperCaseNamesSelectALevel) {
  const std::pair<std::string_view, Level> cases[] = {
      {"DEBUG", Level::Debug}, {"INFO", Level::Info},   {"WARN", Level::Warn},
      {"ERROR", Level::Error}, {"info", Level::Debug},  {"Warn", Level::Debug},
      {"", Level::Debug},      {"WARNING", Level::Debug}, {" ERROR", Level::Debug},
  };
  for (const auto& [text, level] : cases) {
    EXPECT_EQ(parseLevel(text), level) << '"' << text << '"';
  }
}

TEST(MemorySinkTest, FindMessageMatchesTheWholeMessage) {
  auto sink = std::make_shared<MemorySink>();
  const Logger logger(sink);
  logger.info("Starting metrics HTTP server", {{"port", 2112}});
  logger.info("Start", {{"n", 1}});
  logger.info("Start", {{"n", 2}});
  logger.info("quoted \"Stop\"");

  // Two lines carry this message and the first one logged is returned, not the earlier line whose
  // message merely begins with it.
  EXPECT_THAT(sink->findMessage("Start"), ::testing::Optional(::testing::HasSubstr(R"("n":1)")));
  EXPECT_THAT(sink->findMessage("quoted \"Stop\""), ::testing::Optional(::testing::_));
  EXPECT_EQ(sink->findMessage("Starting"), std::nullopt);
  EXPECT_EQ(sink->findMessage("Stop"), std::nullopt);
}

// Many threads log long lines at once; every line must arrive whole, once.
TEST(StderrSinkTest, ConcurrentLinesArriveWhole) {
  testing::TempDir dir;
  const ManualClock clock(kHalfPast);
  const ScopedClock useClock(clock);
  const std::string pad(300, 'x');
  constexpr int kThreads = 8;
  constexpr int kLines = 200;

  testing::StderrCapture capture(dir.path());
  {
    // Locals are destroyed in reverse order, so at the end of this block the threads are joined
    // before the logger goes, and no thread is still writing when the capture is restored.
    const Logger logger(std::make_shared<StderrSink>());
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) logger.info("line", {{"thread", t}, {"seq", i}, {"pad", pad}});
      });
    }
  }
  capture.restore();

  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      expected.push_back(R"({"level":"info","ts":1734170000.5,"msg":"line","thread":)" +
                         std::to_string(t) + R"(,"seq":)" + std::to_string(i) + R"(,"pad":")" +
                         pad + "\"}");
    }
  }
  std::vector<std::string> lines;
  std::istringstream text(capture.text());
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  // Threads interleave freely, so arrival order means nothing. Once sorted, equality with the 8 ×
  // 200 = 1600 expected lines shows that none was lost, doubled or torn.
  std::ranges::sort(expected);
  std::ranges::sort(lines);
  // Comparing to a plain bool keeps a failure from printing both lists of long lines.
  EXPECT_TRUE(lines == expected) << "got " << lines.size() << " lines, some not whole";
}

}  // namespace
}  // namespace loadwarden::log
