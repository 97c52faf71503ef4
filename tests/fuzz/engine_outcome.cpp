/*
 * Runs the engine on a decoded fuzz case and turns either its score or the message of its Failure
 * into an Outcome. The CaseViews are built before the try, so only a Failure thrown by score_image
 * becomes a failed outcome here.
 */
#include "engine_outcome.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "engine/engine.hpp"
#include "runtime/failure.hpp"

namespace kiv::fuzz {

Outcome engine_score(const FuzzCase& fuzz_case) {
    const CaseViews views(fuzz_case);
    try {
        return Outcome{false,
                       score_image(fuzz_case.thresholds, views.boxes, views.probabilities,
                                   views.uncertainty, views.scales),
                       {}};
    } catch (const Failure& failure) {
        // A failed outcome's score is never read by same() or describe(), so the 0 only fills the
        // field.
        return Outcome{true, 0.0f, failure.message()};
    }
}

bool same(const Outcome& a, const Outcome& b) {
    if (a.failed != b.failed) return false;
    if (a.failed) return a.message == b.message;
    // Two NaNs are equal whatever their bits. A NaN against a number falls through to the bit
    // compare, which tells them apart.
    if (std::isnan(a.score) && std::isnan(b.score)) return true;
    // Bits rather than ==, so 0.0 and -0.0 stay different.
    return std::bit_cast<std::uint32_t>(a.score) == std::bit_cast<std::uint32_t>(b.score);
}

std::string describe(const Outcome& outcome) {
    if (outcome.failed) return "failure \"" + outcome.message + "\"";
    if (std::isnan(outcome.score)) return "score NaN";
    // Eight hex digits and the terminator. %08x pads, so 1.0f prints as 3f800000.
    char bits[9];
    std::snprintf(bits, sizeof bits, "%08x", std::bit_cast<std::uint32_t>(outcome.score));
    return std::string("score ") + bits;
}

}  // namespace kiv::fuzz
