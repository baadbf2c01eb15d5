// The head of an HTTP/1.x request, read just far enough for the metrics
// server to answer it and to find where the next request on the connection
// begins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace loadwarden::metrics {

// A head longer than this is refused; scrapers send a few hundred bytes.
inline constexpr size_t kMaxRequestHead = 8 * 1024;

struct RequestHead {
  std::string method;  // any token: "GET", "HEAD", "PROPFIND"
  std::string target;  // as written: "/metrics", "*", "127.0.0.1:2112"
  int minorVersion = 1;  // of HTTP/1.x
  bool keepAlive = true;
  bool expectContinue = false;  // the client waits for "100 Continue" before its body
  bool acceptsGzip = false;
  // The body that follows the head: contentLength bytes, or, when the client
  // chose a transfer coding, a length that only reading it to its end tells.
  uint64_t contentLength = 0;
  bool bodyLengthUnknown = false;
};

// Why a head cannot be answered with the metrics: the status to answer instead.
struct Refusal {
  int status;          // 400, 431, 505
  std::string reason;  // "Bad Request"
};

// The length of the head at the start of buffer, the empty line that ends it
// included, once all of it has arrived; 0 until then. Lines may end in CRLF
// or LF alone. The buffer must not start with an empty line (see
// skipEmptyLines).
size_t headLength(std::string_view buffer);

// How many bytes of empty lines lead the buffer; a client may send some
// before a request, and they are skipped.
size_t skipEmptyLines(std::string_view buffer);

// Reads a whole head as headLength measured it. Any request line of the form
// "METHOD SP target SP HTTP/1.x" is accepted, whatever the method and target.
std::expected<RequestHead, Refusal> parseRequestHead(std::string_view head);

}  // namespace loadwarden::metrics
