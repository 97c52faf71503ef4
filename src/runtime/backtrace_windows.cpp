/*
 * Lists up to 64 frames of the calling thread, one line each, giving the frame's index, its
 * address and the file of the module holding it.
 */
#include <windows.h>

#include <cstdio>

#include "runtime/backtrace.hpp"

namespace kiv {

std::string backtrace_text() {
    // Addresses with the module each lies in: symbols need a debugger's files.
    void* frames[64];
    const USHORT depth = RtlCaptureStackBackTrace(0, 64, frames, nullptr);
    std::string text = "stack backtrace:\n";
    for (USHORT i = 0; i < depth; ++i) {
        HMODULE module = nullptr;
        // Stays "?" when the address lies in no module the lookup finds.
        char name[MAX_PATH] = "?";
        // The unchanged-refcount flag leaves the module's count alone, so no FreeLibrary is needed
        // afterwards.
        if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<const char*>(frames[i]), &module)) {
            GetModuleFileNameA(module, name, MAX_PATH);
        }
        char line[MAX_PATH + 40];
        std::snprintf(line, sizeof line, "%4u: %p in %s\n", static_cast<unsigned>(i), frames[i],
                      name);
        text += line;
    }
    return text;
}

}  // namespace kiv
