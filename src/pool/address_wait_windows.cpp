#include <windows.h>

#include "pool/address_wait.hpp"

namespace kiv::pool {

void wait_on_address(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
    // Returns at once when the word differs from `expected`; a spurious
    // return sends the caller back to its loop.
    (void)WaitOnAddress(&word, &expected, sizeof expected, INFINITE);
}

void wake_one_waiter(std::atomic<std::uint32_t>& word) noexcept { WakeByAddressSingle(&word); }

void wake_all_waiters(std::atomic<std::uint32_t>& word) noexcept { WakeByAddressAll(&word); }

}  // namespace kiv::pool
