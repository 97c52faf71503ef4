// The harness of one scoring call: the engine against the literal rule, bit
// for bit, on any bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine_outcome.hpp"
#include "fuzz_case.hpp"
#include "harness.hpp"
#include "literal_score.hpp"

namespace kiv::fuzz {
namespace {

void print_outcome(const char* who, const Outcome& outcome) {
    std::printf("%s: %s\n", who, describe(outcome).c_str());
}

}  // namespace

std::string check_input(std::span<const std::uint8_t> bytes) {
    const FuzzCase fuzz_case = decode_case(bytes);
    const Outcome literal = literal_score(fuzz_case);
    const Outcome engine = engine_score(fuzz_case);
    if (!same(engine, literal)) {
        std::printf("engine and rule differ: iou_threshold %a, score_threshold %a, %zu boxes\n",
                    static_cast<double>(fuzz_case.thresholds.iou_threshold),
                    static_cast<double>(fuzz_case.thresholds.score_threshold),
                    fuzz_case.boxes.rows);
        print_outcome("engine", engine);
        print_outcome("rule", literal);
        std::fflush(stdout);
        std::abort();
    }
    return describe(engine);
}

}  // namespace kiv::fuzz
