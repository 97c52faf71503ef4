#include <sched.h>

#include <cerrno>
#include <vector>

#include "pool/processor_count.hpp"

namespace kiv::pool {

std::size_t available_processors() {
    // sched_getaffinity counts the processors this process may actually run on
    // (taskset, cpusets), where the reference asked for every logical processor.
    // The mask grows until the kernel's own mask fits in it.
    for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 22); cpus *= 2) {
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        std::vector<unsigned long> mask((bytes + sizeof(unsigned long) - 1) /
                                        sizeof(unsigned long));
        auto* set = reinterpret_cast<cpu_set_t*>(mask.data());
        if (sched_getaffinity(0, bytes, set) == 0) {
            return static_cast<std::size_t>(CPU_COUNT_S(bytes, set));
        }
        if (errno != EINVAL) return 0;
    }
    return 0;
}

}  // namespace kiv::pool
