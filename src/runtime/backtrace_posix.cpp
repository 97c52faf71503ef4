#include <execinfo.h>
#include <unistd.h>

#include <cstdio>

#include "runtime/backtrace.hpp"

namespace kiv {

void write_backtrace() noexcept {
    void* frames[64];
    const int depth = ::backtrace(frames, 64);
    std::fputs("stack backtrace:\n", stderr);
    std::fflush(stderr);
    ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);
}

}  // namespace kiv
