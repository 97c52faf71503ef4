#include "pool/fork_handler.hpp"

namespace kiv::pool {

// A Windows process never inherits another's threads or memory: a child
// process imports the module afresh.
void on_fork_child(void (*)()) {}

}  // namespace kiv::pool
