// Runs the fuzz harness once on each file named on the command line, as
// libFuzzer does when given files, for compilers that have no libFuzzer. The
// harness aborts on the first difference between engine and rule. Each
// input's outcome is written to standard output as "name: outcome", so that
// builds for other processors and systems can be compared line by line.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "engine_outcome.hpp"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    LLVMFuzzerInitialize(&argc, &argv);
    for (int i = 1; i < argc; ++i) {
        std::ifstream file(argv[i], std::ios::binary);
        if (!file) {
            std::printf("cannot read %s\n", argv[i]);
            return 1;
        }
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                              std::istreambuf_iterator<char>()};
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        const std::string_view path = argv[i];
        const std::string_view name = path.substr(path.find_last_of("/\\") + 1);
        const kiv::fuzz::Outcome outcome =
            kiv::fuzz::engine_score(kiv::fuzz::decode_case({bytes.data(), bytes.size()}));
        std::printf("%.*s: %s\n", static_cast<int>(name.size()), name.data(),
                    kiv::fuzz::describe(outcome).c_str());
    }
    std::printf("replayed %d inputs\n", argc - 1);
    return 0;
}
