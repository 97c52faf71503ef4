#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include "runtime/thread_seed.hpp"

namespace kiv {

bool fill_from_system_random(std::uint64_t& seed) noexcept {
    return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&seed), sizeof seed,
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace kiv
