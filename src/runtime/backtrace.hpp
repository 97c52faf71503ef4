// The stack of the calling thread, for failure reports asked for with
// RUST_BACKTRACE.
#pragma once

namespace kiv {

// Writes "stack backtrace:" and one line per frame of the calling thread to
// standard error.
void write_backtrace() noexcept;

}  // namespace kiv
