#pragma once
// GGML element and block encodings of GGUF tensors: ids, display names and block geometry.

#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/errors.hpp"

namespace orvane::gguf {

// The GGML numeric ids of the accepted encodings. Every other id (4, 5, 16–29, 31 and above) is refused by
// ggml_type_from_u32.
enum class GgmlType : std::uint32_t {
    F32 = 0,
    F16 = 1,
    Q4_0 = 2,
    Q4_1 = 3,
    Q5_0 = 6,
    Q5_1 = 7,
    Q8_0 = 8,
    Q8_1 = 9,
    Q2_K = 10,
    Q3_K = 11,
    Q4_K = 12,
    Q5_K = 13,
    Q6_K = 14,
    Q8_K = 15,
    BF16 = 30,
};

// The type of an id, or "Unknown GGML type: {id}".
Result<GgmlType> ggml_type_from_u32(std::uint32_t id);

// Display name: "F32", "F16", "Q4_0", …, "Q8_K", "BF16".
std::string_view ggml_type_name(GgmlType type);

// Elements per block (1, 32 or 256) and bytes per block.
std::uint64_t ggml_block_elements(GgmlType type);
std::uint64_t ggml_block_bytes(GgmlType type);

// Encoded size of n elements: ceil(n / elements per block) × bytes per block; nullopt when it does not fit
// 64 bits.
std::optional<std::uint64_t> ggml_data_size(GgmlType type, std::uint64_t n_elements);

}  // namespace orvane::gguf

template <>
struct fmt::formatter<orvane::gguf::GgmlType> : fmt::formatter<std::string_view> {
    auto format(orvane::gguf::GgmlType type, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(orvane::gguf::ggml_type_name(type), ctx);
    }
};
