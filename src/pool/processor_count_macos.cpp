#include <sys/sysctl.h>

#include "pool/processor_count.hpp"

namespace kiv::pool {

std::size_t available_processors() {
    // The processors currently online for this system; macOS has no affinity
    // mask that would narrow them for one process.
    int count = 0;
    std::size_t size = sizeof count;
    if (sysctlbyname("hw.activecpu", &count, &size, nullptr, 0) != 0 || count < 0) return 0;
    return static_cast<std::size_t>(count);
}

}  // namespace kiv::pool
