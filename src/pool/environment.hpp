// Reading the two environment variables that size the pool.
#pragma once

namespace kiv::pool {

// The value of environment variable `name` as UTF-8 bytes, or nullptr when
// it is unset. The text stays valid until the next call on the same thread.
// A value that is not text comes back as something that is not a number.
const char* read_environment(const char* name);

}  // namespace kiv::pool
