#include <string.h>

#include <cerrno>

#include "runtime/os_error.hpp"

namespace kiv {
namespace {

// strerror_r comes in two shapes; g++ defines _GNU_SOURCE and gets the GNU one,
// which may return a static string instead of filling the buffer.
[[maybe_unused]] const char* described(char* result, const char*) { return result; }
[[maybe_unused]] const char* described(int, const char* buffer) { return buffer; }

}  // namespace

std::string_view os_error_kind(int code) {
    switch (code) {
        case EAGAIN:
            return "WouldBlock";
        case ENOMEM:
            return "OutOfMemory";
        case EPERM:
        case EACCES:
            return "PermissionDenied";
        case EINVAL:
            return "InvalidInput";
        case ENOSYS:
        case EOPNOTSUPP:
            return "Unsupported";
        default:
            return "Uncategorized";
    }
}

std::string os_error_text(int code) {
    char buffer[256] = {};
    return described(strerror_r(code, buffer, sizeof buffer), buffer);
}

}  // namespace kiv
