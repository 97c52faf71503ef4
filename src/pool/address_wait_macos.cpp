#include <cstddef>

#include "pool/address_wait.hpp"

// macOS 14.4 brought a public wait on an address. Declared here, weakly, since
// older SDKs lack the header and older systems the functions: there the
// addresses are null and C++20's atomic wait (libc++'s own private wait on
// an address) stands in.
extern "C" {
__attribute__((weak_import)) int os_sync_wait_on_address(void* address, std::uint64_t value,
                                                         std::size_t size, std::uint32_t flags);
__attribute__((weak_import)) int os_sync_wake_by_address_any(void* address, std::size_t size,
                                                             std::uint32_t flags);
__attribute__((weak_import)) int os_sync_wake_by_address_all(void* address, std::size_t size,
                                                             std::uint32_t flags);
}

namespace kiv::pool {
namespace {

// OS_SYNC_WAIT_ON_ADDRESS_NONE and OS_SYNC_WAKE_BY_ADDRESS_NONE: a word
// private to this process.
constexpr std::uint32_t kPrivate = 0;

// The same answer for the life of the process, so waits and wakes never mix
// the two mechanisms.
bool have_os_sync() {
    return os_sync_wait_on_address != nullptr && os_sync_wake_by_address_any != nullptr &&
           os_sync_wake_by_address_all != nullptr;
}

}  // namespace

void wait_on_address(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
    if (have_os_sync()) {
        // A changed word, an interruption or a time-out all send the caller
        // back to its loop.
        (void)os_sync_wait_on_address(&word, expected, sizeof(std::uint32_t), kPrivate);
    } else {
        word.wait(expected, std::memory_order_relaxed);
    }
}

void wake_one_waiter(std::atomic<std::uint32_t>& word) noexcept {
    if (have_os_sync()) {
        (void)os_sync_wake_by_address_any(&word, sizeof(std::uint32_t), kPrivate);
    } else {
        word.notify_one();
    }
}

void wake_all_waiters(std::atomic<std::uint32_t>& word) noexcept {
    if (have_os_sync()) {
        (void)os_sync_wake_by_address_all(&word, sizeof(std::uint32_t), kPrivate);
    } else {
        word.notify_all();
    }
}

}  // namespace kiv::pool
