#include "pool/global_registry.hpp"

#include <atomic>
#include <cstdint>

#include "pool/address_wait.hpp"
#include "pool/environment.hpp"
#include "pool/fork_handler.hpp"
#include "pool/messages.hpp"
#include "pool/worker_count.hpp"
#include "runtime/failure.hpp"

namespace kiv::pool {
namespace {

// Where creation stands in this process.
constexpr std::uint32_t kNotStarted = 0;
constexpr std::uint32_t kCreating = 1;
constexpr std::uint32_t kReady = 2;
constexpr std::uint32_t kFailed = 3;

// The once-only initialiser.
std::atomic<std::uint32_t> g_state{kNotStarted};

// The pool, once g_state says kReady.
std::atomic<Registry*> g_registry{nullptr};

// A forked child inherits the parent's pool but none of its threads. The
// child handler, run by fork() in the child while it has a single thread,
// forgets that pool (its memory is left alone: the parent may have held its
// locks at the fork) so that the child's first run makes a pool of its own.
// A handler rather than a getpid() check on every entry keeps small runs cheap.
void forget_pool_in_child() {
    g_registry.store(nullptr, std::memory_order_relaxed);
    g_state.store(kNotStarted, std::memory_order_relaxed);
}

const bool g_fork_handler_registered = (on_fork_child(&forget_pool_in_child), true);

void publish(std::uint32_t state) {
    // Release: the registry stored before is visible to whoever reads kReady.
    g_state.store(state, std::memory_order_release);
    // Waiters sleep on the word itself rather than on a mutex: a mutex
    // inherited over fork could be held by a parent thread that does not
    // exist in the child.
    wake_all_waiters(g_state);
}

// Runs once per process, on the thread that won g_state.
Registry& create() {
    std::shared_ptr<Registry> registry;
    int errnum = 0;
    try {
        const std::size_t workers = worker_count(&read_environment, &available_processors);
        try {
            registry = Registry::start(workers, thread_starter());
        } catch (const PoolStartError& error) {
            errnum = error.errnum;
            if (cannot_start_threads_at_all(errnum) && current_worker() == nullptr) {
                registry = Registry::adopt_calling_thread();
            }
        }
    } catch (...) {
        publish(kFailed);
        throw;
    }
    if (registry == nullptr) {
        publish(kFailed);
        fail(pool_start_failed_message(errnum));
    }
    registry->keep_for_life_of_process();
    // Relaxed: publish() releases it.
    g_registry.store(registry.get(), std::memory_order_relaxed);
    publish(kReady);
    return *registry;
}

}  // namespace

Registry& global_registry() {
    // Acquire pairs with publish(): kReady makes the registry visible.
    std::uint32_t state = g_state.load(std::memory_order_acquire);
    for (;;) {
        switch (state) {
            case kReady:
                // Relaxed: ordered by the acquire load of g_state.
                return *g_registry.load(std::memory_order_relaxed);
            case kFailed:
                fail(pool_already_failed_message());
            case kCreating:
                // Another thread is creating it; wait for it.
                wait_on_address(g_state, state);
                state = g_state.load(std::memory_order_acquire);
                continue;
            default:
                // Acquire on both outcomes, as for the load above.
                if (g_state.compare_exchange_weak(state, kCreating, std::memory_order_acquire,
                                                  std::memory_order_acquire)) {
                    return create();
                }
        }
    }
}

}  // namespace kiv::pool
