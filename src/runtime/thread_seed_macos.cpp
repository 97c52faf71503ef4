#include <stdlib.h>

#include "runtime/thread_seed.hpp"

namespace kiv {

bool fill_from_system_random(std::uint64_t& seed) noexcept {
    // Never fails, never blocks.
    arc4random_buf(&seed, sizeof seed);
    return true;
}

}  // namespace kiv
