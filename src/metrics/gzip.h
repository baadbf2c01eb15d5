// Compression for what the metrics server sends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace loadwarden::metrics {

// body as a gzip stream, or nothing when zlib fails.
std::optional<std::string> Gzip(std::string_view body);

}  // namespace loadwarden::metrics
