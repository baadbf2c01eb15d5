// The local files under the faults of a real controller: a full disk, a
// read-only file system, a file-size limit, a power cut in the middle of a
// write (its leftovers, and files cut short at any byte).
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/configstorage/configstorage.h"
#include "backend/idtagstorage/idtagstorage.h"
#include "backend/localfile.h"
#include "core/json/codec.h"
#include "log/memorysink.h"
#include "backend/stores.h"
#include "support/files.h"
#include "support/tmpfs.h"

namespace loadwarden::backend {
namespace {

using testing::listDir;
using testing::readFile;
using testing::TempDir;
using testing::Tmpfs;
using testing::writeFile;

using testing::Stores;

SiteConfiguration configNamed(const std::string& strategy) {
  SiteConfiguration c;
  c.DeviceConfigurations = DeviceConfigurationMap{
      {"root", DeviceConfiguration{.DriverType = "BREAKER", .MaxCurrentPhase1 = 32}},
      {"meter", DeviceConfiguration{.DriverType = "DEMO", .DriverParams = {R"({"x":[1.50,{"y":"<z>"}]})"},
                                    .ParentDeviceId = "root", .PhaseMapping = {1, 2, 3}}},
  };
  c.RootDeviceID = "root";
  c.Strategy = strategy;
  c.PollingInterval = std::chrono::seconds(2);
  return c;
}

IdTags tagsNamed(const std::string& id) {
  return {{id, IdTag{.ID = id, .Properties = std::vector<std::optional<IdTagProperty>>{
                                   IdTagProperty{"charge_mode", "SOLAR_ONLY"}}}}};
}

mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The process's file-size limit lowered for a while, as `ulimit -f` does;
// SIGXFSZ ignored, as the daemon does, so the write fails with EFBIG.
class FileSizeLimit {
 public:
  FileSizeLimit() { ::getrlimit(RLIMIT_FSIZE, &saved_); }
  ~FileSizeLimit() { lift(); }
  void impose(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  void lift() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, SIG_DFL);
  }

 private:
  rlimit saved_{};
};

// A store that fails half-way leaves the previous file whole and no temporary
// file behind, says why in its error, and works again once the disk does.
TEST(LocalFileFaults, AFailedStoreKeepsThePreviousFileAndLeavesNothingBehind) {
  TempDir tmp;
  Tmpfs disk(tmp.path() / "disk", 64 * 1024);
  FileSizeLimit sizeLimit;
  const struct Case {
    const char* name;
    bool needsTmpfs;
    std::function<void()> breakIt;
    std::function<void()> mendIt;
    std::string cause;  // after "write file: "
  } cases[] = {
      {"disk full", true, [&] { disk.fill(); }, [&] { disk.drain(); }, "write {}: no space left on device"},
      {"read-only file system", true, [&] { disk.remount(true); }, [&] { disk.remount(false); },
       "open {}: read-only file system"},
      {"file-size limit", false, [&] { sizeLimit.impose(64); }, [&] { sizeLimit.lift(); }, "write {}: file too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsTmpfs && !disk.ready()) {
      std::cerr << "skipped, no private tmpfs here: " << disk.error() << "\n";
      continue;
    }
    const std::filesystem::path dir = (c.needsTmpfs ? disk.path() : tmp.path()) / "storage";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    Stores s(dir);
    ASSERT_TRUE(s.config.StoreConfig(configNamed("OLD")).has_value());
    ASSERT_TRUE(s.tags.StoreIdTags(tagsNamed("OLD")).has_value());
    const std::string oldConfig = readFile(dir / "config.json");
    const std::string oldTags = readFile(dir / "idtags.json");

    c.breakIt();
    const auto config = s.config.StoreConfig(configNamed("NEW"));
    const auto tags = s.tags.StoreIdTags(tagsNamed("NEW"));
    c.mendIt();

    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), "write file: " + fmt::format(fmt::runtime(c.cause), s.config.path()));
    ASSERT_FALSE(tags.has_value());
    EXPECT_EQ(tags.error().message(), "write file: " + fmt::format(fmt::runtime(c.cause), s.tags.path()));
    EXPECT_EQ(readFile(dir / "config.json"), oldConfig);
    EXPECT_EQ(readFile(dir / "idtags.json"), oldTags);
    EXPECT_EQ(listDir(dir), (std::vector<std::string>{"config.json", "idtags.json"}));
    EXPECT_EQ(*s.config.LoadConfig(), configNamed("OLD"));

    ASSERT_TRUE(s.config.StoreConfig(configNamed("NEW")).has_value());
    ASSERT_TRUE(s.tags.StoreIdTags(tagsNamed("NEW")).has_value());
    EXPECT_EQ(*s.config.LoadConfig(), configNamed("NEW"));
    EXPECT_EQ(*s.tags.LoadIdTags(), tagsNamed("NEW"));
  }
}

// The first start on a full disk: creating the empty files fails, and leaves
// no zero-byte file that would keep every later start without the backend
// from loading.
TEST(LocalFileFaults, CreatingTheEmptyFileOnAFullDiskLeavesNoEmptyFile) {
  TempDir tmp;
  Tmpfs disk(tmp.path() / "disk", 64 * 1024);
  TMPFS_OR_SKIP(disk);
  Stores s(disk.path());
  disk.fill();
  const auto config = s.config.LoadConfig();
  const auto tags = s.tags.LoadIdTags();
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message(), "create config file: write " + s.config.path() + ": no space left on device");
  ASSERT_FALSE(tags.has_value());
  EXPECT_EQ(tags.error().message(), "create idtags file: write " + s.tags.path() + ": no space left on device");
  EXPECT_EQ(listDir(disk.path()), (std::vector<std::string>{"filler"}));

  disk.drain();
  ASSERT_TRUE(s.config.LoadConfig().has_value());
  EXPECT_EQ(readFile(disk.path() / "config.json"), "{}\n");
}

// A power cut between creating the temporary file and renaming it leaves the
// temporary file; the next load removes it (and only what is its own).
TEST(LocalFileFaults, LeftoversOfInterruptedWritesAreRemovedOnLoad) {
  TempDir dir;
  const std::vector<std::string> foreign = {
      ".config.json.toolong7", ".config.json.short", ".config.json.ab-c12", "config.json.Ab3xYz",
      ".idtags.json.Ab3xYz",  // the other store's, removed by that store's load
  };
  for (const std::string& name : foreign) writeFile(dir.path() / name, "x");
  writeFile(dir.path() / ".config.json.Ab3xYz", R"({"Strategy":"HA)");
  writeFile(dir.path() / ".config.json.000000", "");
  std::filesystem::create_directory(dir.path() / ".config.json.Dir123");  // not a file we write
  Stores s(dir.path());
  ASSERT_TRUE(s.config.StoreConfig(configNamed("KEPT")).has_value());

  const auto loaded = s.config.LoadConfig();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, configNamed("KEPT"));
  std::vector<std::string> expected = foreign;
  expected.insert(expected.end(), {".config.json.Dir123", "config.json"});
  std::ranges::sort(expected);
  EXPECT_EQ(listDir(dir.path()), expected);
  const auto line = s.sink->findMessage("Removed unfinished temporary file");
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find(R"("level":"info")"), std::string::npos);
  const auto removals = std::ranges::count_if(
      s.sink->lines(), [](const std::string& l) { return l.find("Removed unfinished") != std::string::npos; });
  EXPECT_EQ(removals, 2);
}

// A file cut short at any byte (a write in place interrupted, a copy by hand
// gone wrong) never loads as part of a configuration, and loading leaves it
// as it is for the operator to look at.
TEST(LocalFileFaults, AFileCutShortAtAnyByteFailsToLoadAndIsLeftAlone) {
  TempDir dir;
  Stores s(dir.path());
  ASSERT_TRUE(s.config.StoreConfig(configNamed("WHOLE")).has_value());
  ASSERT_TRUE(s.tags.StoreIdTags(tagsNamed("04AB")).has_value());
  const std::string config = readFile(dir.path() / "config.json");
  const std::string tags = readFile(dir.path() / "idtags.json");
  for (size_t n = 0; n < config.size(); ++n) {
    writeFile(dir.path() / "config.json", config.substr(0, n));
    const auto loaded = s.config.LoadConfig();
    ASSERT_FALSE(loaded.has_value()) << n << " bytes loaded";
    EXPECT_EQ(loaded.error().message().rfind("unmarshal JSON: ", 0), 0u) << loaded.error().message();
    EXPECT_EQ(readFile(dir.path() / "config.json"), config.substr(0, n));
  }
  for (size_t n = 0; n < tags.size(); ++n) {
    writeFile(dir.path() / "idtags.json", tags.substr(0, n));
    const auto loaded = s.tags.LoadIdTags();
    ASSERT_FALSE(loaded.has_value()) << n << " bytes loaded";
    EXPECT_EQ(loaded.error().message().rfind("unmarshal JSON: ", 0), 0u) << loaded.error().message();
  }
}

// New files follow the umask like any other program's; a replaced file keeps
// the mode it had.
TEST(LocalFileFaults, NewFilesTakeTheUmask) {
  const struct {
    mode_t umask;
    mode_t created;  // by the first load
    mode_t stored;   // by the first store
  } cases[] = {{022, 0644, 0644}, {077, 0600, 0600}, {0, 0666, 0644}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    TempDir dir;
    Stores s(dir.path());
    const testing::ScopedUmask umask(c.umask);
    ASSERT_TRUE(s.config.LoadConfig().has_value());
    ASSERT_TRUE(s.tags.StoreIdTags(tagsNamed("A")).has_value());
    EXPECT_EQ(modeOf(dir.path() / "config.json"), c.created);
    EXPECT_EQ(modeOf(dir.path() / "idtags.json"), c.stored);
    ASSERT_TRUE(s.config.StoreConfig(configNamed("B")).has_value());
    EXPECT_EQ(modeOf(dir.path() / "config.json"), c.created);
  }
}

}  // namespace
}  // namespace loadwarden::backend
