#include <windows.h>

#include <string>

#include "pool/environment.hpp"

namespace kiv::pool {

const char* read_environment(const char* name) {
    // The process's own block, which os.environ writes through, rather than
    // the C runtime's copy; wide, since the narrow one is in the ANSI code page.
    std::wstring wide_name;
    for (const char* c = name; *c != '\0'; ++c) wide_name += static_cast<wchar_t>(*c);
    std::wstring value(16, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(
            wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return nullptr;
        if (length < value.size()) {
            value.resize(length);
            break;
        }
        value.resize(length);  // the size asked for, terminator included
    }
    thread_local std::string text;
    text.clear();
    if (!value.empty()) {
        // A lone surrogate is not text; it stays an empty value, which is no number.
        const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(),
                                             static_cast<int>(value.size()), nullptr, 0,
                                             nullptr, nullptr);
        if (size > 0) {
            text.resize(static_cast<std::size_t>(size));
            WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(),
                                static_cast<int>(value.size()), text.data(), size, nullptr,
                                nullptr);
        }
    }
    return text.c_str();
}

}  // namespace kiv::pool
