#include <pthread.h>

#include <cerrno>
#include <memory>

#include "pool/thread_start.hpp"

namespace kiv::pool {
namespace {

// pthread wants void* (*)(void*); the starter's callers hand a plain entry.
struct Trampoline {
    // What the new thread runs.
    ThreadEntry entry;
    // What it runs it with.
    void* argument;
};

void* run_trampoline(void* raw) {
    std::unique_ptr<Trampoline> owned(static_cast<Trampoline*>(raw));
    const Trampoline trampoline = *owned;
    owned.reset();  // a worker runs for the life of the process; free this now
    trampoline.entry(trampoline.argument);
    return nullptr;
}

}  // namespace

int start_detached_thread(ThreadEntry entry, void* argument) {
    // An explicit stack size, as CreateThread reserves it on Windows; created
    // detached, so nothing ever joins it. No name is set.
    pthread_attr_t attr;
    if (const int err = pthread_attr_init(&attr); err != 0) return err;
    int err = pthread_attr_setstacksize(&attr, kWorkerStackBytes);
    if (err == 0) err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (err == 0) {
        auto trampoline = std::make_unique<Trampoline>(Trampoline{entry, argument});
        pthread_t thread;
        err = pthread_create(&thread, &attr, &run_trampoline, trampoline.get());
        // The new thread owns the trampoline from here on.
        if (err == 0) (void)trampoline.release();
    }
    pthread_attr_destroy(&attr);
    return err;
}

bool cannot_start_threads_at_all(int error) {
    // A sandbox that forbids clone, a kernel without it.
    return error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
}

}  // namespace kiv::pool
