// The site and device records as they arrive from outside: the site
// configuration (from the backend, or config.json), the ID tags (idtags.json
// and the backend's list), device states and metadata as published, targets
// and heartbeats. Every document that decodes must survive a round trip, and
// a site configuration must make a device tree whose links are sound.
#include <algorithm>
#include <map>
#include <set>
#include <vector>
#include <string>

#include "common.h"
#include "core/graph.h"
#include "core/records.h"

namespace lw = loadwarden;
using lw::fuzz::decodesStably;
using lw::fuzz::fault;

namespace {

// Every walk up the tree ends, and parent and child links agree.
void checkGraph(const lw::SiteConfiguration& site) {
  const lw::DeviceConfigurationMap empty;
  const auto graph = lw::MakeDeviceGraph(site.DeviceConfigurations ? *site.DeviceConfigurations : empty,
                                         site.RootDeviceID);
  if (!graph) fault("no graph for a decoded configuration");
  const size_t count = graph->Devices().size();
  if (site.DeviceConfigurations && count != site.DeviceConfigurations->size()) {
    fault("the graph lost or invented devices");
  }
  for (const auto& [id, device] : graph->Devices()) {
    if (device->ID != id) fault("a node is filed under another id", id);
    size_t steps = 0;
    for (const lw::Device* node = device.get(); node->Parent != nullptr; node = node->Parent) {
      if (++steps > count) fault("a walk up the tree does not end", id);
    }
    std::set<std::string> seen;
    for (const lw::Device* child : device->Children) {
      if (child->Parent != device.get()) fault("a child names another parent", child->ID);
      if (!seen.insert(child->ID).second) fault("a child is listed twice", child->ID);
    }
    if (device->Parent != nullptr) {
      const auto& siblings = device->Parent->Children;
      if (std::find(siblings.begin(), siblings.end(), device.get()) == siblings.end()) {
        fault("a node is missing from its parent's children", id);
      }
    }
  }
  if (const lw::Device* root = graph->Root(); root != nullptr && root->ID != site.RootDeviceID) {
    fault("the root is another device than configured", root->ID);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = lw::fuzz::text(data, size);
  if (auto site = lw::json::decode<lw::SiteConfiguration>(input)) {
    lw::fuzz::checkStable(*site, "SiteConfiguration");
    checkGraph(*site);
  }
  decodesStably<lw::DeviceConfiguration>(input, "DeviceConfiguration");
  decodesStably<lw::IdTags>(input, "ID tags");
  decodesStably<std::vector<lw::IdTag>>(input, "list of ID tags");
  decodesStably<lw::DeviceState>(input, "DeviceState");
  decodesStably<std::map<std::string, lw::DeviceState>>(input, "device states");
  decodesStably<lw::DeviceMetadata>(input, "DeviceMetadata");
  decodesStably<std::map<std::string, lw::DeviceMetadata>>(input, "device metadata");
  decodesStably<lw::TargetDeviceState>(input, "TargetDeviceState");
  decodesStably<lw::Heartbeat>(input, "Heartbeat");
  return 0;
}
