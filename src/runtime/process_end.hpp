// The last words of a process that cannot go on, and its end.
#pragma once

#include <string_view>

namespace kiv {

// Writes `text` to standard error in one system call, past the C library's
// buffering: the thread that broke may hold stderr's lock, and one call keeps
// the line from being torn by another thread's report.
void write_to_standard_error(std::string_view text) noexcept;

// Ends the process at once: no unwinding, no exit handlers, no flushing of
// streams. SIGABRT on Unix, the fast-fail exception on Windows.
[[noreturn]] void end_process_at_once() noexcept;

}  // namespace kiv
