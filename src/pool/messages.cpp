/*
 * Builds the texts a run fails with when the pool cannot be created, each opening with
 * kNotInitialized, and writes the abort line to standard error before ending the process.
 */
#include "pool/messages.hpp"

#include "runtime/os_error.hpp"
#include "runtime/process_end.hpp"

namespace kiv::pool {

std::string pool_start_failed_message(int errnum) {
    // The code, its kind name and its system text all come from the same errnum.
    return std::string(messages::kNotInitialized) +
           ": ThreadPoolBuildError { kind: IOError(Os { code: " + std::to_string(errnum) +
           ", kind: " + std::string(os_error_kind(errnum)) + ", message: \"" + os_error_text(errnum) +
           "\" }) }";
}

std::string pool_already_failed_message() {
    return std::string(messages::kNotInitialized) +
           ": ThreadPoolBuildError { kind: GlobalPoolAlreadyInitialized }";
}

void abort_broken_pool() noexcept {
    write_to_standard_error(messages::kAbortLine);
    end_process_at_once();
}

}  // namespace kiv::pool
