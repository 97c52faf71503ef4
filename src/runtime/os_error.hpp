// How an operating-system error code (errno; GetLastError() on Windows) is
// named in messages.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

// The kind of I/O error `code` belongs to, as the error's debug form names
// it: "WouldBlock", "OutOfMemory", ..., else "Uncategorized".
std::string_view os_error_kind(int code);

// The system's own description of `code`, e.g. "Resource temporarily unavailable".
std::string os_error_text(int code);

}  // namespace kiv
