// One site run the way an installer runs it: its files, backendsim serving
// its configuration on the shared broker, and the real loadwarden daemon.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/records.h"
#include "e2e/process.h"
#include "support/files.h"

namespace loadwarden::testing {

inline const std::string kLoadwarden = LW_LOADWARDEN_BIN;
inline const std::string kBackendsim = LW_BACKENDSIM_BIN;
inline const std::filesystem::path kDemoDir = LW_DEMO_DIR;

// A site id of its own keeps a test's requests and answers apart from every
// other user of the shared broker.
std::string uniqueSite();

// The bodies of the lines "<routingKey> <body>" that backendsim printed.
std::vector<std::string> published(const std::filesystem::path& out, const std::string& routingKey);

bool contains(const std::string& text, const std::string& part);

struct SiteRun {
  TempDir tmp;
  std::string url;
  std::string site = uniqueSite();
  std::filesystem::path servedConfig = tmp.path() / "served-config.json";
  std::filesystem::path servedIdTags = tmp.path() / "served-idtags.json";
  std::filesystem::path storage = tmp.path() / "storage";
  std::filesystem::path log = tmp.path() / "loadwarden.log";
  std::filesystem::path simOut = tmp.path() / "backendsim.out";
  std::unique_ptr<Child> sim;
  std::unique_ptr<Child> daemon;
  // Put before the daemon's path on its command line, e.g. {"prlimit", "--fsize=4096"}.
  std::vector<std::string> launcher;

  SiteRun();

  // What backendsim answers the daemon's configuration requests with.
  void serve(const SiteConfiguration& config);
  // Starts backendsim, waits until it listens, then starts the daemon.
  void start();
  // Runs a backendsim command against this site's broker; its exit code and stdout.
  std::pair<int, std::string> backendsim(const std::string& command, const std::vector<std::string>& options);
  // Both programs' output, for failure messages.
  std::string diagnostics();
};

}  // namespace loadwarden::testing
