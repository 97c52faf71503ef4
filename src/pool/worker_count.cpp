/*
 * Turns the environment into a worker count: parse_thread_count reads one variable's text as a
 * plain decimal number, and worker_count decides which variable wins, falls back to the processor
 * count, and caps the result at kMaxWorkers.
 */
#include "pool/worker_count.hpp"

#include <algorithm>

#include "runtime/checked_arithmetic.hpp"

namespace kiv::pool {

std::optional<std::uint64_t> parse_thread_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Any wrap rejects the whole text; twenty nines, for example, exceed the largest 64-bit
        // value, so that text gives no number.
        if (multiply_wraps(value, 10, value) || add_wraps(value, digit, value)) {
            return std::nullopt;
        }
    }
    return value;
}

std::size_t worker_count(EnvReader read_env, ProcessorCounter count_processors) {
    auto number_in = [read_env](const char* name) -> std::optional<std::uint64_t> {
        // getenv hands back the raw bytes; bytes that are not text fail the
        // digit check just as text that is not a number does.
        const char* value = read_env(name);
        if (value == nullptr) return std::nullopt;
        return parse_thread_count(value);
    };

    std::uint64_t count = 0;
    if (const auto threads = number_in("RAYON_NUM_THREADS")) {
        count = *threads;
    } else if (const auto cpus = number_in("RAYON_RS_NUM_CPUS"); cpus && *cpus > 0) {
        count = *cpus;
    }
    // Reached when neither variable gives a number, and also when RAYON_NUM_THREADS is 0, since
    // RAYON_RS_NUM_CPUS is then not read.
    if (count == 0) count = std::max<std::size_t>(count_processors(), 1);
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxWorkers));
}

}  // namespace kiv::pool
