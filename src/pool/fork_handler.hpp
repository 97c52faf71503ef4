// What a forked child must forget of its parent's pool.
#pragma once

namespace kiv::pool {

// Has `handler` run in the child of every fork(), while the child still has
// its one thread. Where there is no fork (Windows) nothing is registered.
void on_fork_child(void (*handler)());

}  // namespace kiv::pool
