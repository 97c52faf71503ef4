// libFuzzer entry: the engine against the literal rule, bit for bit, on any
// bytes. A difference is reported on standard output (libFuzzer runs with
// standard error closed, since every failure of the engine writes a report
// there) and aborts, so that libFuzzer keeps the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine_outcome.hpp"
#include "fuzz_case.hpp"
#include "literal_score.hpp"

namespace kiv::fuzz {
namespace {

void print_outcome(const char* who, const Outcome& outcome) {
    std::printf("%s: %s\n", who, describe(outcome).c_str());
}

}  // namespace
}  // namespace kiv::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Grouping goes to the pool only with two workers or more; make sure it
    // can, whatever the machine.
#if defined(_WIN32)
    if (std::getenv("RAYON_NUM_THREADS") == nullptr) _putenv_s("RAYON_NUM_THREADS", "2");
#else
    setenv("RAYON_NUM_THREADS", "2", 0);
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kiv::fuzz;
    const FuzzCase fuzz_case = decode_case({data, size});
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
    return 0;
}
