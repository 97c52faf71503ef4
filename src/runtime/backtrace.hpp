// The stack of the calling thread, for failure reports asked for with
// RUST_BACKTRACE.
#pragma once

#include <string>

namespace kiv {

// "stack backtrace:" and one line per frame of the calling thread, each
// ending in a newline.
std::string backtrace_text();

}  // namespace kiv
