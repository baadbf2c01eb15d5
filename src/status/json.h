// The status record as /status.json serves it.
#pragma once

#include <string>

#include "status/status.h"

namespace loadwarden::status {

// Keys in camelCase, absent values as null, currents to hundredths of an
// ampere, times in RFC 3339 UTC. A number that is not finite is written as
// null: one bad reading must not cost the operator the whole page.
std::string ToJson(const Site& site);

}  // namespace loadwarden::status
