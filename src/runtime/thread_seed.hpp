// A random seed of the calling thread's own, for the work-stealing choices
// that only need to differ between threads and runs.
#pragma once

#include <cstdint>

namespace kiv {

// 64 bits from the operating system's random source, drawn on the thread's
// first call and the same on every later one; never 0, so that it can seed
// an xorshift generator. No result depends on it.
std::uint64_t thread_random_seed() noexcept;

// The operating system's part: fills `seed` with random bits, false when
// the source is unavailable.
bool fill_from_system_random(std::uint64_t& seed) noexcept;

}  // namespace kiv
