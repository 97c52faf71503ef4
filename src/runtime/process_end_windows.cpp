#include <windows.h>

#include "runtime/process_end.hpp"

namespace kiv {

void write_to_standard_error(std::string_view text) noexcept {
    DWORD written = 0;
    (void)WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()),
                    &written, nullptr);
}

void end_process_at_once() noexcept {
    // abort() would run the C runtime's SIGABRT handling and, in a debug
    // runtime, a dialog; fast-fail raises a non-continuable exception that
    // no handler in the process sees.
    __fastfail(FAST_FAIL_FATAL_APP_EXIT);
}

}  // namespace kiv
