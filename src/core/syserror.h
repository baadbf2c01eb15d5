// Errors of system calls, worded the way operators expect them in logs:
// "open /var/lib/loadwarden/config.json: no such file or directory".
#pragma once

#include <string_view>

#include "core/error.h"

namespace loadwarden {

// "<op> <path>: <description of errnum>"; op and path may be empty.
Error systemError(std::string_view op, std::string_view path, int errnum);

}  // namespace loadwarden
