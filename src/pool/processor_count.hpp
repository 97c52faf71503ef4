// How many processors this process may run on.
#pragma once

#include <cstddef>

namespace kiv::pool {

// The processors the operating system lets this process use (its affinity
// mask where there is one); 0 when the query fails.
std::size_t available_processors();

}  // namespace kiv::pool
