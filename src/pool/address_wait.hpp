// Sleeping until a 32-bit word changes, and waking the threads that sleep on
// it. Nothing here is a lock, so nothing can be left held by a thread that a
// forked child lacks.
#pragma once

#include <atomic>
#include <cstdint>

namespace kiv::pool {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the operating system waits on the atomic's own word");

// Blocks while `word` holds `expected`. It may also return when nothing
// changed, so callers wait in a loop that reads the word again.
void wait_on_address(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept;

// Wakes one thread blocked on `word`, if any.
void wake_one_waiter(std::atomic<std::uint32_t>& word) noexcept;

// Wakes every thread blocked on `word`.
void wake_all_waiters(std::atomic<std::uint32_t>& word) noexcept;

}  // namespace kiv::pool
