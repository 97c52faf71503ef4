#include <windows.h>

#include <bit>

#include "pool/processor_count.hpp"

namespace kiv::pool {

std::size_t available_processors() {
    // The process's affinity mask, which `start /affinity` and job objects
    // narrow. It covers one processor group; a process whose threads span
    // several groups gets empty masks, and then every active processor counts.
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) &&
        process_mask != 0) {
        return static_cast<std::size_t>(std::popcount(process_mask));
    }
    return static_cast<std::size_t>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
}

}  // namespace kiv::pool
