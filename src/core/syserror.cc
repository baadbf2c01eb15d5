#include "core/syserror.h"

#include <cctype>
#include <cstring>
#include <string>

namespace loadwarden {

Error systemError(std::string_view op, std::string_view path, int errnum) {
  char buf[128];
  // The GNU strerror_r returns the text, which may or may not be in buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // Messages are lower case inside a wrapped chain.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::string prefix(op);
  if (!path.empty()) {
    if (!prefix.empty()) prefix += ' ';
    prefix.append(path);
  }
  return prefix.empty() ? Error(std::move(text)) : wrap(prefix, Error(std::move(text)));
}

}  // namespace loadwarden
