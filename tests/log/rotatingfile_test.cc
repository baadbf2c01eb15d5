#include "log/rotatingfile.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <iostream>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "support/files.h"
#include "support/tmpfs.h"

namespace loadwarden::log {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::fs::path;

// 16:03:07.123 at +02:00, i.e. 14:03:07.123 UTC: the name must show UTC.
Timestamp rotationTime() {
  return *Timestamp::parseRfc3339("2026-12-14T16:03:07.123+02:00");
}

struct RotatingFileTest : ::testing::Test {
  testing::TempDir tmp;
  path dir = tmp.path() / "logs";
  path file = dir / "sitegrid.log";
  ManualClock clock{rotationTime()};
  ScopedClock useClock{clock};
};

TEST_F(RotatingFileTest, RotatesToATimestampedNameAndKeepsEveryLine) {
  RotatingFile sink(file, {.maxBytes = 20});
  sink.write("aaaaaaaaa\n");
  sink.write("bbbbbbbbb\n");  // exactly maxBytes: still fits
  sink.write("ccccccccc\n");

  EXPECT_THAT(testing::listDir(dir),
              ElementsAre("sitegrid-2026-12-14T14-03-07.123.log", "sitegrid.log"));
  EXPECT_EQ(testing::readFile(dir / "sitegrid-2026-12-14T14-03-07.123.log"),
            "aaaaaaaaa\nbbbbbbbbb\n");
  EXPECT_EQ(testing::readFile(file), "ccccccccc\n");
}

TEST_F(RotatingFileTest, KeepsOnlyTheNewestBackupsAndNothingElseIsTouched) {
  std::filesystem::create_directories(dir);
  const std::vector<std::string> unrelated = {
      "other-2026-12-14T14-03-07.123.log",      // another log's backup
      "sitegrid-2026-12-14T14-03-07.1234.log",  // four fraction digits
      "sitegrid-2026-12-14T14-03-07.123.txt",   // other extension
      "sitegrid-2026-12-14T14-03-07.log",       // no milliseconds
      "sitegrid-2026-12-14T14:03:07.123.log",   // colons
      "sitegrid.log.1",
  };
  for (const std::string& name : unrelated) testing::writeFile(dir / name, "keep me\n");
  // An old backup from an earlier run: by the time in its name, the oldest.
  testing::writeFile(dir / "sitegrid-2020-01-01T00-00-00.000.log", "old\n");

  RotatingFile sink(file, {.maxBytes = 10, .maxBackups = 2});
  for (const char* line : {"line-0001\n", "line-0002\n", "line-0003\n", "line-0004\n", "line-0005\n"}) {
    sink.write(line);  // every write after the first rotates
    clock.advance(1s);
  }

  std::vector<std::string> expected = unrelated;
  expected.insert(expected.end(), {"sitegrid-2026-12-14T14-03-10.123.log",
                                   "sitegrid-2026-12-14T14-03-11.123.log", "sitegrid.log"});
  std::ranges::sort(expected);
  EXPECT_THAT(testing::listDir(dir), ElementsAreArray(expected));
  EXPECT_EQ(testing::readFile(dir / "sitegrid-2026-12-14T14-03-10.123.log"), "line-0003\n");
  EXPECT_EQ(testing::readFile(dir / "sitegrid-2026-12-14T14-03-11.123.log"), "line-0004\n");
  EXPECT_EQ(testing::readFile(file), "line-0005\n");
  for (const std::string& name : unrelated) EXPECT_EQ(testing::readFile(dir / name), "keep me\n");
}

TEST_F(RotatingFileTest, RotationsWithinOneMillisecondDoNotOverwrite) {
  RotatingFile sink(file, {.maxBytes = 10, .maxBackups = 5});
  sink.write("line-0001\n");
  sink.write("line-0002\n");
  sink.write("line-0003\n");

  EXPECT_THAT(testing::listDir(dir),
              ElementsAre("sitegrid-2026-12-14T14-03-07.123.log",
                          "sitegrid-2026-12-14T14-03-07.124.log", "sitegrid.log"));
  EXPECT_EQ(testing::readFile(dir / "sitegrid-2026-12-14T14-03-07.123.log"), "line-0001\n");
  EXPECT_EQ(testing::readFile(dir / "sitegrid-2026-12-14T14-03-07.124.log"), "line-0002\n");
}

TEST_F(RotatingFileTest, ExistingFileIsAppendedToOrRotatedFirst) {
  struct Case {
    std::string existing;
    std::string line;
    std::string current;
    std::optional<std::string> backup;
  };
  const Case cases[] = {
      {"old-line\n", "new\n", "old-line\nnew\n", std::nullopt},  // 13 bytes fit in 16
      {"older-line-1\n", "new\n", "new\n", "older-line-1\n"},    // 17 bytes would not
      {"", "new\n", "new\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    testing::writeFile(file, c.existing);

    RotatingFile(file, {.maxBytes = 16}).write(c.line);

    EXPECT_EQ(testing::readFile(file), c.current);
    const path backup = dir / "sitegrid-2026-12-14T14-03-07.123.log";
    EXPECT_EQ(std::filesystem::exists(backup), c.backup.has_value());
    if (c.backup) {
      EXPECT_EQ(testing::readFile(backup), *c.backup);
    }
  }
}

// An oversize line is written alone into a fresh file, and rotated away by the next write.
TEST_F(RotatingFileTest, OversizeLineGetsAFileOfItsOwn) {
  const std::string big = std::string(30, 'B') + "\n";
  RotatingFile sink(file, {.maxBytes = 10});
  sink.write("short\n");
  clock.advance(1s);
  sink.write(big);
  clock.advance(1s);
  sink.write("next\n");

  EXPECT_THAT(testing::listDir(dir),
              ElementsAre("sitegrid-2026-12-14T14-03-08.123.log",
                          "sitegrid-2026-12-14T14-03-09.123.log", "sitegrid.log"));
  EXPECT_EQ(testing::readFile(dir / "sitegrid-2026-12-14T14-03-08.123.log"), "short\n");
  EXPECT_EQ(testing::readFile(dir / "sitegrid-2026-12-14T14-03-09.123.log"), big);
  EXPECT_EQ(testing::readFile(file), "next\n");
}

TEST_F(RotatingFileTest, NothingIsCreatedBeforeTheFirstWrite) {
  RotatingFile sink(file);
  EXPECT_FALSE(std::filesystem::exists(dir));
  sink.write("x\n");
  EXPECT_EQ(testing::readFile(file), "x\n");
}

// The file is the owner's alone whatever the umask; directories get 0755 less the umask.
TEST_F(RotatingFileTest, CreatesDirectoriesAndAPrivateFile) {
  const std::pair<mode_t, mode_t> cases[] = {{0, 0755}, {022, 0755}, {077, 0700}};
  for (const auto& [mask, dirMode] : cases) {
    SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << mask);
    std::filesystem::remove_all(dir);
    const path deep = dir / "a" / "b" / "app.log";
    {
      const testing::ScopedUmask umask(mask);
      RotatingFile(deep).write("x\n");
    }
    struct stat st {};
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (const path& d : {dir, dir / "a", dir / "a" / "b"}) {
      ASSERT_EQ(::stat(d.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, dirMode) << d;
    }
  }
}

// A regular file where the directory should be: the line goes to stderr with
// one report; once the obstacle is gone the file is taken up again at the
// next retry, without a restart.
TEST_F(RotatingFileTest, UnopenableFileSendsLinesToStderrUntilARetryWorks) {
  clock.set(Timestamp::fromUnix(1'734'170'000, 0));
  std::filesystem::create_directories(dir);
  testing::writeFile(dir / "blocker", "not a directory\n");
  const path blocked = dir / "blocker" / "sub" / "app.log";
  RotatingFile sink(blocked);

  testing::StderrCapture capture(tmp.path());
  sink.write("first\n");
  const std::string report = capture.text();
  EXPECT_THAT(report, StartsWith("2024-12-14T09:53:20Z write error: mkdir "));
  EXPECT_THAT(report, HasSubstr("blocker/sub: not a directory; the log goes to standard error"));
  EXPECT_THAT(report, ::testing::EndsWith("\nfirst\n"));
  EXPECT_EQ(std::ranges::count(report, '\n'), 2);

  std::filesystem::remove(dir / "blocker");
  sink.write("second\n");  // the retry is not due yet
  clock.advance(5s);
  sink.write("third\n");
  EXPECT_EQ(capture.text(), report + "second\n" +
                                "2024-12-14T09:53:25Z log file " + blocked.string() +
                                " can be written again; the log goes there from now on\n");
  EXPECT_EQ(testing::readFile(blocked), "third\n");
}

// A device that is always full: every line lands on stderr, the failure is
// reported once per retry that fails, and nothing crashes.
TEST_F(RotatingFileTest, AnAlwaysFullDeviceIsReportedOnceAndTheLinesKept) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  clock.set(Timestamp::fromUnix(1'734'170'000, 0));
  RotatingFile sink("/dev/full");

  testing::StderrCapture capture(tmp.path());
  sink.write("first\n");
  sink.write("second\n");
  clock.advance(5s);
  sink.write("third\n");  // the retry fails too: no second report

  EXPECT_EQ(capture.text(),
            "2024-12-14T09:53:20Z write error: write /dev/full: no space left on device; the log goes to "
            "standard error until the file can be written again\nfirst\nsecond\nthird\n");
}

// The ways a disk runs out under a running log: another program fills it, a
// line is longer than what is left, or the file reaches the process's
// file-size limit. Each time the file keeps whole lines only, every line
// lands somewhere whole, and the file is used again once it can be written.
TEST_F(RotatingFileTest, ARunOutDiskSendsWholeLinesToStderrAndTheFileResumes) {
  testing::Tmpfs disk(tmp.path() / "disk", 64 * 1024);
  const path logFile = disk.path() / "logs" / "app.log";
  const std::string longLine = std::string(100 * 1024, 'L') + "\n";  // larger than the whole disk
  struct Case {
    const char* name;
    bool needsTmpfs;
    std::string existing;               // in the file before it is opened
    std::string line;                   // what does not fit
    std::function<void()> runOut;       // before that line
    std::function<void()> makeRoom;     // after it
  };
  rlimit savedLimit{};
  ::getrlimit(RLIMIT_FSIZE, &savedLimit);
  const path limitedFile = dir / "limited.log";
  const Case cases[] = {
      // Longer than a page: the page the file has already holds short lines still.
      {"filled by another program", true, "", std::string(8 * 1024, 'F') + "\n",
       [&] { disk.fill(); }, [&] { disk.drain(); }},
      {"line longer than the free space", true, "", longLine, [] {}, [] {}},
      // The limit binds every file the process writes, the capture of stderr
      // too: it is set well above what that gets, with the log just below it.
      {"file-size limit", false, std::string(4080, 'x') + "\n", "line past the limit\n",
       [&] {
         ::signal(SIGXFSZ, SIG_IGN);
         rlimit limit = savedLimit;
         limit.rlim_cur = 4096;
         ::setrlimit(RLIMIT_FSIZE, &limit);
       },
       [&] {
         ::setrlimit(RLIMIT_FSIZE, &savedLimit);
         ::signal(SIGXFSZ, SIG_DFL);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsTmpfs && !disk.ready()) {
      std::cerr << "skipped, no private tmpfs here: " << disk.error() << "\n";
      continue;
    }
    const path file = c.needsTmpfs ? logFile : limitedFile;
    std::filesystem::remove_all(file.parent_path());
    std::filesystem::create_directories(file.parent_path());
    testing::writeFile(file, c.existing);
    RotatingFile sink(file);
    testing::StderrCapture capture(tmp.path());
    sink.write("before\n");
    c.runOut();
    sink.write(c.line);
    sink.write("meanwhile\n");
    c.makeRoom();
    clock.advance(5s);
    sink.write("after\n");
    capture.restore();

    EXPECT_EQ(testing::readFile(file), c.existing + "before\nafter\n");
    const std::string err = capture.text();
    EXPECT_THAT(err, HasSubstr(" write error: write " + file.string() + ": "));
    EXPECT_THAT(err, HasSubstr("\n" + c.line + "meanwhile\n"));
    EXPECT_THAT(err, ::testing::EndsWith(" log file " + file.string() +
                                         " can be written again; the log goes there from now on\n"));
    EXPECT_EQ(std::ranges::count(err, '\n'), 4) << err;
  }
}

// Someone removes the log directory, the file, or moves the file away while
// the daemon runs: the next line starts a new file at the configured path
// (directory included) rather than going into a file nobody can see.
TEST_F(RotatingFileTest, ARemovedOrMovedFileIsStartedAgainAtItsPath) {
  const struct {
    const char* name;
    std::function<void()> act;
  } cases[] = {
      {"directory removed", [&] { std::filesystem::remove_all(dir); }},
      {"file removed", [&] { std::filesystem::remove(file); }},
      {"file moved aside", [&] { std::filesystem::rename(file, dir / "moved.log"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    RotatingFile sink(file);
    testing::StderrCapture capture(tmp.path());
    sink.write("one\n");
    c.act();
    sink.write("two\n");
    sink.write("three\n");
    capture.restore();
    EXPECT_EQ(testing::readFile(file), "two\nthree\n");
    EXPECT_EQ(capture.text(), "");
  }
}

// Threads writing while the file rotates under them: every line lands whole,
// exactly once, and no file grows past the limit.
TEST_F(RotatingFileTest, ConcurrentWritesAcrossRotationsKeepWholeLines) {
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  constexpr uint64_t kMaxBytes = 4096;
  auto sink = std::make_shared<RotatingFile>(file, RotatingFile::Options{.maxBytes = kMaxBytes,
                                                                          .maxBackups = 1000});
  auto lineOf = [](int t, int i) {
    return "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(80, '.');
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) sink->write(lineOf(t, i) + "\n");
      });
    }
  }

  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) expected.push_back(lineOf(t, i));
  }
  std::vector<std::string> lines;
  for (const std::string& name : testing::listDir(dir)) {
    const std::string text = testing::readFile(dir / name);
    EXPECT_LE(text.size(), kMaxBytes) << name;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  std::ranges::sort(expected);
  std::ranges::sort(lines);
  EXPECT_TRUE(lines == expected) << "got " << lines.size() << " lines, some not whole";
}

}  // namespace
}  // namespace loadwarden::log
