#include "runtime/thread_seed.hpp"

#include <chrono>

namespace kiv {

std::uint64_t thread_random_seed() noexcept {
    thread_local const std::uint64_t seed = [] {
        std::uint64_t drawn = 0;
        if (!fill_from_system_random(drawn)) {
            // Without a random source (an old kernel, a sandbox), the clock and
            // this thread's own address still tell threads and runs apart.
            thread_local char here;
            drawn = static_cast<std::uint64_t>(
                        std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&here));
        }
        return drawn != 0 ? drawn : 0x9E3779B97F4A7C15ull;
    }();
    return seed;
}

}  // namespace kiv
