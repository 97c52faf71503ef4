#include <windows.h>

#include <bit>

#include "pool/processor_count.hpp"

namespace kiv::pool {

std::size_t available_processors() {
    // A process inside one processor group (every process before Windows 11,
    // and most since) may be narrowed further by its affinity mask, as
    // `start /affinity` and job objects do. The mask covers that group only,
    // so a process spread over several groups counts every active processor.
    const HANDLE process = GetCurrentProcess();
    USHORT group = 0;
    USHORT group_count = 1;
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessGroupAffinity(process, &group_count, &group) &&
        GetProcessAffinityMask(process, &process_mask, &system_mask)) {
        return static_cast<std::size_t>(std::popcount(process_mask));
    }
    return static_cast<std::size_t>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
}

}  // namespace kiv::pool
