/*
 * Checks that an n-by-n matrix of doubles stays within the signed word's limits.
 */
#include "engine/pairwise_distance.hpp"

#include <cstdint>
#include <limits>

#include "engine/messages.hpp"
#include "runtime/checked_arithmetic.hpp"
#include "runtime/failure.hpp"

namespace kiv {

void check_pairwise_size(std::size_t n) {
    constexpr std::uint64_t kMaxSigned = std::numeric_limits<std::int64_t>::max();
    std::uint64_t elements = 0;
    if (multiply_wraps(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(n), elements) ||
        elements > kMaxSigned) {
        fail(messages::kShapeTooLarge);
    }
    // For n = 2^31, n*n = 2^62 passes the element check, but 2^62 exceeds (2^63 - 1) / 8, so that
    // n fails on capacity.
    if (elements > kMaxSigned / sizeof(double)) fail(messages::kCapacityOverflow);
}

}  // namespace kiv
