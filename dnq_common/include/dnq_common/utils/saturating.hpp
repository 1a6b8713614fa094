#pragma once
// Unsigned arithmetic that stops at the type's ends instead of wrapping.
#include <concepts>
#include <limits>

namespace dnq_common::utils {

/// a - b, or 0 when b > a.
template <std::unsigned_integral T>
constexpr T sat_sub(T a, T b) {
    return a > b ? static_cast<T>(a - b) : T{0};
}

/// a + b, or the largest value of T when the sum does not fit.
template <std::unsigned_integral T>
constexpr T sat_add(T a, T b) {
    return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : static_cast<T>(a + b);
}

/// a * b, or the largest value of T when the product does not fit.
template <std::unsigned_integral T>
constexpr T sat_mul(T a, T b) {
    if (a == 0 || b == 0) return T{0};
    return a > std::numeric_limits<T>::max() / b ? std::numeric_limits<T>::max() : static_cast<T>(a * b);
}

}  // namespace dnq_common::utils
