/*
 * Finds where an HTTP/1.x request head ends in a receive buffer and parses it into a RequestHead,
 * or into the status to refuse it with. The caller first drops the bytes skipEmptyLines counts,
 * then calls headLength as data arrives until it is no longer 0, and passes exactly that prefix to
 * parseRequestHead. The helpers work on views into the caller's buffer, which must stay unchanged
 * during a call; the result owns copies of the method and target. No state is kept between calls.
 */
#include "metrics/requesthead.h"

#include <charconv>
#include <optional>
#include <vector>

namespace loadwarden::metrics {

namespace {

std::unexpected<Refusal> badRequest() { return std::unexpected(Refusal{400, "Bad Request"}); }

// The characters of a token (RFC 9110): methods and header names.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61). Bytes from 0x80
  // up stay outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The comma-separated elements of a header value, trimmed, empty ones left out.
std::vector<std::string_view> elements(std::string_view value) {
  std::vector<std::string_view> out;
  while (!value.empty()) {
    const size_t comma = value.find(',');
    // Without a comma, substr(0, npos) takes all that is left. "close, , TE" yields "close" and
    // "TE".
    const std::string_view item = trim(value.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

// "gzip", "gzip;q=0.5" and "x-gzip" accept gzip; "gzip;q=0" refuses it.
bool acceptsGzip(std::string_view value) {
  // The first gzip or x-gzip element decides and later ones are not looked at. A bare "*" does not
  // count as accepting gzip.
  for (std::string_view item : elements(value)) {
    const size_t semicolon = item.find(';');
    const std::string_view coding = trim(item.substr(0, semicolon));
    if (!equalFold(coding, "gzip") && !equalFold(coding, "x-gzip")) continue;
    if (semicolon == std::string_view::npos) return true;
    std::string_view param = trim(item.substr(semicolon + 1));
    if (param.size() < 2 || lower(param[0]) != 'q' || param[1] != '=') return true;
    param.remove_prefix(2);
    // q=0, q=0.0, q=0.000 refuse; any other weight accepts.
    const bool zero = !param.empty() && param[0] == '0' &&
                      param.substr(1).find_first_not_of(".0") == std::string_view::npos;
    // For "q=0.5" the rest after the leading 0 is ".5", where the 5 makes the weight nonzero; for
    // "q=0.00" only dots and zeros remain, so gzip is refused.
    return !zero;
  }
  return false;
}

// The lines of a head, each without its CRLF or LF.
std::vector<std::string_view> lines(std::string_view head) {
  std::vector<std::string_view> out;
  while (!head.empty()) {
    const size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  return out;
}

// A request target: visible characters, no white space or controls.
bool isTarget(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, so a target may hold raw non-ASCII text.
    if (u <= 0x20 || u == 0x7F) return false;
  }
  return true;
}

}  // namespace

size_t skipEmptyLines(std::string_view buffer) {
  size_t n = 0;
  while (n < buffer.size() && (buffer[n] == '\r' || buffer[n] == '\n')) ++n;
  return n;
}

size_t headLength(std::string_view buffer) {
  size_t start = 0;  // of the current line
  for (;;) {
    const size_t nl = buffer.find('\n', start);
    if (nl == std::string_view::npos) return 0;
    const size_t length = nl - start;
    // An empty line counts as the end only after a first line. In "GET / HTTP/1.1\r\n\r\n" the
    // second line starts at 16 and its LF is at 17, so the length is 18.
    if (start > 0 && (length == 0 || (length == 1 && buffer[start] == '\r'))) return nl + 1;
    start = nl + 1;
  }
}

std::expected<RequestHead, Refusal> parseRequestHead(std::string_view head) {
  if (head.size() > kMaxRequestHead) return std::unexpected(Refusal{431, "Request Header Fields Too Large"});
  const auto all = lines(head);
  if (all.empty()) return badRequest();
  RequestHead req;

  // METHOD SP target SP HTTP/1.x, single spaces.
  const std::string_view line = all.front();
  const size_t first = line.find(' ');
  // A missing first space is carried over as npos, so the one check below covers both spaces.
  const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return badRequest();
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  // A doubled space is refused here, because it leaves the target empty.
  if (!isToken(method) || !isTarget(target)) return badRequest();
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !isDigit(version[5]) || version[6] != '.' ||
      !isDigit(version[7])) {
    return badRequest();
  }
  // Checked after the form, so "HTTP/2.0" gets 505 while the shorter "HTTP/2" gets 400.
  if (version[5] != '1') return std::unexpected(Refusal{505, "HTTP Version Not Supported"});
  req.method = method;
  req.target = target;
  req.minorVersion = version[7] - '0';
  // HTTP/1.1 keeps the connection open unless told to close; HTTP/1.0 closes it unless asked to
  // keep it.
  req.keepAlive = req.minorVersion >= 1;

  std::optional<uint64_t> contentLength;
  for (size_t i = 1; i < all.size(); ++i) {
    const std::string_view field = all[i];
    if (field.empty()) break;  // the end of the head
    const size_t colon = field.find(':');
    // No white space before the colon, no folded continuation lines.
    if (colon == std::string_view::npos || !isToken(field.substr(0, colon))) return badRequest();
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = trim(field.substr(colon + 1));
    for (const char c : value) {
      const auto u = static_cast<unsigned char>(c);
      // Applies to every header value, including those of headers ignored below; a stray CR or NUL
      // refuses the whole head.
      if ((u < 0x20 && u != '\t') || u == 0x7F) return badRequest();
    }
    if (equalFold(name, "Connection")) {
      for (std::string_view option : elements(value)) {
        if (equalFold(option, "close")) req.keepAlive = false;
        if (equalFold(option, "keep-alive") && req.minorVersion == 0) req.keepAlive = true;
      }
    } else if (equalFold(name, "Content-Length")) {
      uint64_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // from_chars stops at the first character that is no digit, so "12a" leaves end short of the
      // value's end, and a number beyond 64 bits sets ec. Both are refused.
      if (value.empty() || !isDigit(value.front()) || ec != std::errc() || end != value.data() + value.size()) {
        return badRequest();
      }
      // Two different lengths leave the end of the body in doubt.
      if (contentLength && *contentLength != n) return badRequest();
      contentLength = n;
    } else if (equalFold(name, "Transfer-Encoding")) {
      // The coding itself is not examined: any Transfer-Encoding header marks the length as
      // unknown.
      req.bodyLengthUnknown = true;
    } else if (equalFold(name, "Expect")) {
      req.expectContinue = equalFold(value, "100-continue");
    } else if (equalFold(name, "Accept-Encoding")) {
      // The header may be repeated; one line that accepts gzip is enough, whatever the others say.
      req.acceptsGzip = req.acceptsGzip || acceptsGzip(value);
    }
  }
  // A transfer coding overrides any length given beside it.
  if (!req.bodyLengthUnknown) req.contentLength = contentLength.value_or(0);
  return req;
}

}  // namespace loadwarden::metrics
