#pragma once
// Overflow-checked size arithmetic. Every size formed from values the host passes or a file holds goes
// through these: a product or sum that does not fit 64 bits is reported instead of wrapping.
//
// checked_mul / checked_add return nullopt on overflow; size_mul / size_add throw InternalError for sizes
// that callers have already validated and that can only overflow through an internal inconsistency.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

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

namespace checked_detail {
[[noreturn]] void fail_size(std::initializer_list<std::uint64_t> terms, const char* op);
}

// The product, or InternalError "size {a} × {b} × … overflows 64 bits".
template <class... Rest>
std::uint64_t size_mul(std::uint64_t a, Rest... rest) {
    const auto product = checked_mul(a, rest...);
    if (!product) checked_detail::fail_size({a, static_cast<std::uint64_t>(rest)...}, " × ");
    return *product;
}

// The sum, or InternalError "size {a} + {b} + … overflows 64 bits".
template <class... Rest>
std::uint64_t size_add(std::uint64_t a, Rest... rest) {
    const auto sum = checked_add(a, rest...);
    if (!sum) checked_detail::fail_size({a, static_cast<std::uint64_t>(rest)...}, " + ");
    return *sum;
}

}  // namespace orvane

namespace orvane {

// The decimal value of a × b × … computed exactly, however large (for messages that state a size the host
// asked for, which may not fit 64 bits).
std::string exact_product_text(std::initializer_list<std::uint64_t> factors);

// End of the user address space: 2^47, or 2^56 on processors with 57-bit linear addresses. No host buffer
// reaches beyond it.
std::uint64_t address_space_end();

// Whether `bytes` bytes starting at `address` can be host memory: zero bytes always can; otherwise the
// address is not null, the range ends within the user address space, and its first and last bytes lie in
// mapped pages. `bytes` is nullopt for a size that does not fit 64 bits. (The pages between are not
// examined: a host buffer is one allocation; the ends catch a count far beyond it.)
enum class ExtentCheck { Fits, NullAddress, TooLarge, Unmapped };
ExtentCheck check_host_extent(const void* address, std::optional<std::uint64_t> bytes);

// The check above as a message for the host, or nullopt when the extent fits: "{name} is a null address",
// "{name} extent of {bytes} bytes is too large to exist" or "{name} extent of {bytes} bytes reaches unmapped
// memory", where {bytes} is the exact product of `factors` (element count(s) and element size).
std::optional<std::string> host_extent_error(std::string_view name, const void* address,
                                             std::initializer_list<std::uint64_t> factors);

}  // namespace orvane
