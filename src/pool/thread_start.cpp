#include "pool/thread_start.hpp"

#include <atomic>

namespace kiv::pool {
namespace {

// A test sets the starter before the pool it wants to break exists; the
// pool reads it on the creating thread. Nothing else travels with the
// pointer, so relaxed order is enough.
std::atomic<ThreadStarter> g_starter{&start_detached_thread};

}  // namespace

void set_thread_starter(ThreadStarter starter) {
    g_starter.store(starter, std::memory_order_relaxed);
}

ThreadStarter thread_starter() { return g_starter.load(std::memory_order_relaxed); }

}  // namespace kiv::pool
