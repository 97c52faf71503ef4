#include <sys/syscall.h>
#include <unistd.h>

#include "runtime/thread_seed.hpp"

namespace kiv {

bool fill_from_system_random(std::uint64_t& seed) noexcept {
    // The system call itself: glibc wraps it only from 2.25, and the wheels
    // are built against 2.17. Kernels before 3.17 answer ENOSYS.
    return syscall(SYS_getrandom, &seed, sizeof seed, 0) == static_cast<long>(sizeof seed);
}

}  // namespace kiv
