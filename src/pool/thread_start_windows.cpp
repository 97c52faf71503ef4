#include <windows.h>

#include <memory>

#include "pool/thread_start.hpp"

namespace kiv::pool {
namespace {

// CreateThread wants DWORD (WINAPI*)(void*); the starter's callers hand a plain entry.
struct Trampoline {
    // What the new thread runs.
    ThreadEntry entry;
    // What it runs it with.
    void* argument;
};

DWORD WINAPI run_trampoline(void* raw) {
    std::unique_ptr<Trampoline> owned(static_cast<Trampoline*>(raw));
    const Trampoline trampoline = *owned;
    owned.reset();  // a worker runs for the life of the process; free this now
    trampoline.entry(trampoline.argument);
    return 0;
}

}  // namespace

int start_detached_thread(ThreadEntry entry, void* argument) {
    // The stack size is a reservation: committed only as the thread touches
    // it. The handle is closed at once, so nothing ever waits for the thread.
    auto trampoline = std::make_unique<Trampoline>(Trampoline{entry, argument});
    const HANDLE thread = CreateThread(nullptr, kWorkerStackBytes, &run_trampoline,
                                       trampoline.get(), STACK_SIZE_PARAM_IS_A_RESERVATION,
                                       nullptr);
    if (thread == nullptr) return static_cast<int>(GetLastError());
    // The new thread owns the trampoline from here on.
    (void)trampoline.release();
    CloseHandle(thread);
    return 0;
}

bool cannot_start_threads_at_all(int error) {
    // An AppContainer or job without the right, a system without threads.
    return error == ERROR_ACCESS_DENIED || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace kiv::pool
