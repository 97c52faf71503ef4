// Runs a fuzz harness once on each input named on the command line, as
// libFuzzer does, for compilers that have no libFuzzer: files, and the files
// of directories in the order of their names. The harness aborts on the first
// difference between engine and rule. Each input's outcome is written to
// standard output as "name: outcome", so that builds for other processors and
// systems can be compared line by line.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "harness.hpp"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

std::vector<std::filesystem::path> inputs(int argc, char** argv) {
    std::vector<std::filesystem::path> found;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path named = argv[i];
        if (!std::filesystem::is_directory(named)) {
            found.push_back(named);
            continue;
        }
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(named)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        found.insert(found.end(), files.begin(), files.end());
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    LLVMFuzzerInitialize(&argc, &argv);
    const std::vector<std::filesystem::path> paths = inputs(argc, argv);
    for (const std::filesystem::path& path : paths) {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            std::printf("cannot read %s\n", path.string().c_str());
            return 1;
        }
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                              std::istreambuf_iterator<char>()};
        const std::string outcome = kiv::fuzz::check_input(bytes);
        std::printf("%s: %s\n", path.filename().string().c_str(), outcome.c_str());
    }
    std::printf("replayed %zu inputs\n", paths.size());
    return 0;
}
