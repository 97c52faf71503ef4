/*
 * Registers `handler` with pthread_atfork to run only in the forked child.
 */
#include <pthread.h>

#include "pool/fork_handler.hpp"

namespace kiv::pool {

void on_fork_child(void (*handler)()) { (void)pthread_atfork(nullptr, nullptr, handler); }

}  // namespace kiv::pool
