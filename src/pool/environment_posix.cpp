#include <cstdlib>

#include "pool/environment.hpp"

namespace kiv::pool {

const char* read_environment(const char* name) {
    // Python changes the environment only under the interpreter lock, which
    // the thread that creates the pool holds.
    return std::getenv(name);
}

}  // namespace kiv::pool
