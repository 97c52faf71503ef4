// libFuzzer's entry points over a harness's check_input.
#include <cstdint>
#include <cstdlib>

#include "harness.hpp"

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
    kiv::fuzz::check_input({data, size});
    return 0;
}
