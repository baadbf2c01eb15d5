// The status page: one HTML document with its style and script, which reads
// /status.json every polling interval and draws it.
#pragma once

#include <string_view>

namespace loadwarden::status {

extern const std::string_view kPage;

}  // namespace loadwarden::status
