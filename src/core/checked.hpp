#pragma once
// Overflow-checked size arithmetic. Every size formed from values the host passes or a file holds goes
// through these: a product or sum that does not fit 64 bits is reported instead of wrapping.
//
// checked_mul / checked_add return nullopt on overflow; size_mul / size_add throw InternalError for sizes
// that callers have already validated and that can only overflow through an internal inconsistency.

#include <cstdint>
#include <optional>
#include <string>

#include "core/errors.hpp"

namespace orvane {

// a × b × …, or nullopt when the product does not fit 64 bits.
template <class... Rest>
constexpr std::optional<std::uint64_t> checked_mul(std::uint64_t a, Rest... rest) {
    std::uint64_t product = a;
    bool overflow = false;
    ((overflow = overflow || __builtin_mul_overflow(product, static_cast<std::uint64_t>(rest), &product)), ...);
    if (overflow) return std::nullopt;
    return product;
}

// a + b + …, or nullopt when the sum does not fit 64 bits.
template <class... Rest>
constexpr std::optional<std::uint64_t> checked_add(std::uint64_t a, Rest... rest) {
    std::uint64_t sum = a;
    bool overflow = false;
    ((overflow = overflow || __builtin_add_overflow(sum, static_cast<std::uint64_t>(rest), &sum)), ...);
    if (overflow) return std::nullopt;
    return sum;
}

// a × b + c, or nullopt on overflow.
constexpr std::optional<std::uint64_t> checked_mul_add(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    const auto product = checked_mul(a, b);
    if (!product) return std::nullopt;
    return checked_add(*product, c);
}

// The product, or InternalError "size {a} × {b} × … overflows 64 bits".
template <class... Rest>
std::uint64_t size_mul(std::uint64_t a, Rest... rest) {
    const auto product = checked_mul(a, rest...);
    if (!product) {
        std::string text = fmt::format("{}", a);
        ((text += fmt::format(" × {}", static_cast<std::uint64_t>(rest))), ...);
        fail(fmt::format("size {} overflows 64 bits", text));
    }
    return *product;
}

// The sum, or InternalError "size {a} + {b} + … overflows 64 bits".
template <class... Rest>
std::uint64_t size_add(std::uint64_t a, Rest... rest) {
    const auto sum = checked_add(a, rest...);
    if (!sum) {
        std::string text = fmt::format("{}", a);
        ((text += fmt::format(" + {}", static_cast<std::uint64_t>(rest))), ...);
        fail(fmt::format("size {} overflows 64 bits", text));
    }
    return *sum;
}

}  // namespace orvane
