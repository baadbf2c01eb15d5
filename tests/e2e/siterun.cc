/*
 * Runs a backend simulator and the daemon as child processes that meet on one broker under one
 * site id. A test serves a configuration, starts the run, then reads results from the files both
 * processes write. The path fields are passed to the children at start, so a test that changes
 * them has to do so before that.
 */
#include "e2e/siterun.h"

#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "core/json/codec.h"
#include "support/broker.h"

namespace loadwarden::testing {

namespace fs = std::filesystem;

// The process id separates test processes running at once and the counter separates calls within
// one: e2e-4711-1, then e2e-4711-2.
std::string uniqueSite() {
  static int counter = 0;
  return "e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

std::vector<std::string> published(const fs::path& out, const std::string& routingKey) {
  std::vector<std::string> bodies;
  std::istringstream lines(readFile(out));
  for (std::string line; std::getline(lines, line);) {
    // The space is part of the match: with key "a" the line "a x" yields "x", while "ab x" is
    // passed over.
    if (line.starts_with(routingKey + " ")) bodies.push_back(line.substr(routingKey.size() + 1));
  }
  return bodies;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

SiteRun::SiteRun() : url(sharedBrokerUrl()) {}

void SiteRun::serve(const SiteConfiguration& config) { writeFile(servedConfig, *json::encode(config)); }

// Call serve() first, as the simulator is given the file it writes, and start only once: copy_file
// throws if its target exists. A failed ASSERT returns with daemon still null.
void SiteRun::start() {
  fs::create_directories(storage);  // the daemon never creates it
  fs::copy_file(kDemoDir / "idtags.json", servedIdTags);
  sim = std::make_unique<Child>(std::vector<std::string>{kBackendsim, "serve", "--url", url, "--site", site,
                                                         "--config", servedConfig, "--idtags", servedIdTags},
                                EnvChanges{}, simOut, tmp.path() / "backendsim.err");
  // A request sent before the simulator's listeners are bound would be lost.
  ASSERT_TRUE(waitFor([&] { return contains(readFile(sim->errPath()), "backendsim: ready"); }))
      << readFile(sim->errPath());
  std::vector<std::string> argv = launcher;
  argv.push_back(kLoadwarden);
  daemon = std::make_unique<Child>(argv,
                                   EnvChanges{{"SITE_ID", site},
                                              {"AMQP_SERVER_URL", url},
                                              {"STORAGE_BASE_DIR", storage.string()},
                                              {"LOG_FILE_PATH", log.string()},
                                              {"LOG_LEVEL", "DEBUG"}},
                                   tmp.path() / "loadwarden.out", tmp.path() / "loadwarden.err");
}

std::pair<int, std::string> SiteRun::backendsim(const std::string& command, const std::vector<std::string>& options) {
  static int calls = 0;
  const fs::path out = tmp.path() / (command + "-" + std::to_string(++calls) + ".out");
  std::vector<std::string> argv = {kBackendsim, command, "--url", url};
  argv.insert(argv.end(), options.begin(), options.end());
  // replace_extension changes the path it is called on, hence the copy: trigger-1.out keeps stdout
  // and trigger-1.err takes stderr.
  const int code = runToEnd(argv, out, fs::path(out).replace_extension(".err"));
  return {code, readFile(out)};
}

// Dereferences both children, so start() must have created them.
std::string SiteRun::diagnostics() {
  return "\n--- loadwarden stderr:\n" + readFile(daemon->errPath()) + "\n--- log:\n" + readFile(log) +
         "\n--- backendsim stderr:\n" + readFile(sim->errPath());
}

}  // namespace loadwarden::testing
