/*
 * Lists up to 64 frames of the calling thread, each as backtrace_symbols names it.
 */
#include <execinfo.h>

#include <cstdlib>

#include "runtime/backtrace.hpp"

namespace kiv {

std::string backtrace_text() {
    void* frames[64];
    const int depth = ::backtrace(frames, 64);
    std::string text = "stack backtrace:\n";
    char** symbols = ::backtrace_symbols(frames, depth);
    // With no symbol strings, only the header line is returned.
    if (symbols == nullptr) return text;
    for (int i = 0; i < depth; ++i) {
        text += symbols[i];
        text += '\n';
    }
    std::free(symbols);
    return text;
}

}  // namespace kiv
