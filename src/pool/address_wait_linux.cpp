#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include "pool/address_wait.hpp"

namespace kiv::pool {
namespace {

std::uint32_t* word_of(std::atomic<std::uint32_t>& word) {
    return reinterpret_cast<std::uint32_t*>(&word);
}

// Private: the word is never shared with another process.
void wake(std::atomic<std::uint32_t>& word, int how_many) {
    (void)syscall(SYS_futex, word_of(word), FUTEX_WAKE_PRIVATE, how_many, nullptr, nullptr, 0);
}

}  // namespace

void wait_on_address(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
    // EAGAIN (the word already changed) and EINTR both send the caller back
    // to its loop, which is what it would do on a wake-up.
    (void)syscall(SYS_futex, word_of(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void wake_one_waiter(std::atomic<std::uint32_t>& word) noexcept { wake(word, 1); }

void wake_all_waiters(std::atomic<std::uint32_t>& word) noexcept { wake(word, INT_MAX); }

}  // namespace kiv::pool
