// The engine's outcome for one fuzz case, how two outcomes compare, and how
// one is written down.
#pragma once

#include <string>

#include "fuzz_case.hpp"
#include "literal_score.hpp"

namespace kiv::fuzz {

// The engine's score for the case, or the message of its failure.
Outcome engine_score(const FuzzCase& fuzz_case);

// Bit for bit, except that any NaN equals any other: which of two NaN
// operands an addition passes on is left open by IEEE 754, and compilers
// swap the operands of an addition freely, so the payload and sign of a NaN
// score are no part of the result.
bool same(const Outcome& a, const Outcome& b);

// One line that is equal for two outcomes exactly when same() holds, and
// alike on every platform: the score's bits in hexadecimal (any NaN as
// "NaN", since processors differ in the NaN they make), or the failure's
// message in quotes.
std::string describe(const Outcome& outcome);

}  // namespace kiv::fuzz
