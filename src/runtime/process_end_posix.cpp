/*
 * The POSIX side of the process end: one raw write to stderr, and abort.
 */
#include <unistd.h>

#include <cstdlib>

#include "runtime/process_end.hpp"

namespace kiv {

void write_to_standard_error(std::string_view text) noexcept {
    (void)!::write(STDERR_FILENO, text.data(), text.size());
}

void end_process_at_once() noexcept { std::abort(); }

}  // namespace kiv
