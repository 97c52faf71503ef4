/*
 * Maps a Windows system error code to a short kind name, and to the system's message text in
 * UTF-8. os_error_kind folds a few codes into shared names and gives "Uncategorized" for all
 * others. os_error_text asks the system for the message, trims its trailing line break and spaces,
 * and converts it to UTF-8, falling back to a numbered text when no message is found.
 */
#include <windows.h>

#include "runtime/os_error.hpp"

namespace kiv {

std::string_view os_error_kind(int code) {
    switch (code) {
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return "OutOfMemory";
        case ERROR_ACCESS_DENIED:
            return "PermissionDenied";
        case ERROR_INVALID_PARAMETER:
            return "InvalidInput";
        case ERROR_NOT_SUPPORTED:
        case ERROR_CALL_NOT_IMPLEMENTED:
            return "Unsupported";
        default:
            return "Uncategorized";
    }
}

std::string os_error_text(int code) {
    // The system's message in English where installed, else the user's
    // language; wide, then UTF-8, without the line break it ends with.
    wchar_t buffer[512] = {};
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer,
        static_cast<DWORD>(std::size(buffer)), nullptr);
    // A zero length means there was no US-English message, so the call is retried with language 0,
    // which leaves the choice of language to the system.
    DWORD kept = length != 0 ? length
                             : FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM |
                                                  FORMAT_MESSAGE_IGNORE_INSERTS,
                                              nullptr, static_cast<DWORD>(code), 0, buffer,
                                              static_cast<DWORD>(std::size(buffer)), nullptr);
    // A message such as "Access is denied.\r\n" ends with two trimmed characters, so kept drops by
    // two.
    while (kept > 0 && (buffer[kept - 1] == L'\n' || buffer[kept - 1] == L'\r' ||
                        buffer[kept - 1] == L' ')) {
        --kept;
    }
    if (kept == 0) return "Unknown error " + std::to_string(code);
    // With no output buffer, this first call only returns the UTF-8 byte count. The second call
    // fills a string of exactly that size.
    const int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(kept), nullptr, 0,
                                         nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(kept), text.data(), size, nullptr,
                        nullptr);
    return text;
}

}  // namespace kiv
