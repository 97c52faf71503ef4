// What a fuzz harness gives the programs that run it: libFuzzer, and the
// replay over files for compilers without libFuzzer.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kiv::fuzz {

// Runs the engine on one input and checks it against the literal rule. A
// difference is reported on standard output (libFuzzer runs with standard
// error closed, since every failure of the engine writes a report there) and
// aborts, so that libFuzzer keeps the input. Returns the engine's outcome as
// one line that is the same on every processor and system exactly when the
// outcomes are the same, so that builds can be compared input by input.
std::string check_input(std::span<const std::uint8_t> bytes);

}  // namespace kiv::fuzz
