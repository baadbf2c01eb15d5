#include "metrics/gzip.h"

#include <zlib.h>

namespace loadwarden::metrics {

std::optional<std::string> Gzip(std::string_view body) {
  z_stream zs{};
  // Fastest compression: text exposition shrinks well at any level, and the
  // controller's CPU is better spent on control.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out(deflateBound(&zs, body.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&zs, Z_FINISH);
  const size_t written = zs.total_out;
  deflateEnd(&zs);
  if (r != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

}  // namespace loadwarden::metrics
