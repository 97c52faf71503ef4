// Unsigned arithmetic that says when it wraps: the compiler's builtins under
// GCC and Clang (clang-cl included), plain arithmetic under MSVC's cl.
#pragma once

#include <cstdint>

namespace kiv {

// Stores a * b, wrapped; true when it wrapped.
inline bool multiply_wraps(std::uint64_t a, std::uint64_t b, std::uint64_t& product) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_mul_overflow(a, b, &product);
#else
    product = a * b;
    return a != 0 && product / a != b;
#endif
}

// Stores a + b, wrapped; true when it wrapped.
inline bool add_wraps(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_add_overflow(a, b, &sum);
#else
    sum = a + b;
    return sum < a;
#endif
}

}  // namespace kiv
