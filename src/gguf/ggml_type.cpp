/*
 * Describes each of the fifteen accepted GGML encodings in one table row: the enum value, its
 * display name, elements per block and bytes per block. find_row turns a raw id into a row by a
 * linear search over the table. ggml_type_from_u32 uses it to vet ids read from a file, while the
 * name and geometry accessors go through row, which expects a GgmlType that is already in the
 * table.
 */
#include "gguf/ggml_type.hpp"

#include <array>

#include "core/checked.hpp"

namespace orvane::gguf {

namespace {

struct TypeRow {
    GgmlType type;
    std::string_view name;
    std::uint64_t block_elements;
    std::uint64_t block_bytes;
};

// Q8_K's block is an f32 scale, 256 signed bytes and 16 signed 16-bit block sums: 4 + 256 + 32 bytes.
constexpr std::array<TypeRow, 15> kTypes{{
    {GgmlType::F32, "F32", 1, 4},
    {GgmlType::F16, "F16", 1, 2},
    {GgmlType::Q4_0, "Q4_0", 32, 18},
    {GgmlType::Q4_1, "Q4_1", 32, 20},
    {GgmlType::Q5_0, "Q5_0", 32, 22},
    {GgmlType::Q5_1, "Q5_1", 32, 24},
    {GgmlType::Q8_0, "Q8_0", 32, 34},
    {GgmlType::Q8_1, "Q8_1", 32, 40},
    {GgmlType::Q2_K, "Q2_K", 256, 84},
    {GgmlType::Q3_K, "Q3_K", 256, 110},
    {GgmlType::Q4_K, "Q4_K", 256, 144},
    {GgmlType::Q5_K, "Q5_K", 256, 176},
    {GgmlType::Q6_K, "Q6_K", 256, 210},
    {GgmlType::Q8_K, "Q8_K", 256, 292},
    {GgmlType::BF16, "BF16", 1, 2},
}};

// Returns null for an id with no row; ggml_type_from_u32 turns that into its error text.
const TypeRow* find_row(std::uint32_t id) {
    for (const TypeRow& r : kTypes)
        if (static_cast<std::uint32_t>(r.type) == id) return &r;
    return nullptr;
}

// A GgmlType cast from an unlisted integer fails the check here instead of yielding a null row.
const TypeRow& row(GgmlType type) {
    const TypeRow* r = find_row(static_cast<std::uint32_t>(type));
    ORVANE_CHECK(r != nullptr, "invalid GgmlType value {}", static_cast<std::uint32_t>(type));
    return *r;
}

}  // namespace

Result<GgmlType> ggml_type_from_u32(std::uint32_t id) {
    const TypeRow* r = find_row(id);
    if (r == nullptr) return std::unexpected(fmt::format("Unknown GGML type: {}", id));
    return r->type;
}

std::string_view ggml_type_name(GgmlType type) { return row(type).name; }
std::uint64_t ggml_block_elements(GgmlType type) { return row(type).block_elements; }
std::uint64_t ggml_block_bytes(GgmlType type) { return row(type).block_bytes; }

std::optional<std::uint64_t> ggml_data_size(GgmlType type, std::uint64_t n_elements) {
    const TypeRow& r = row(type);
    // Counts whole blocks plus one for any remainder instead of computing (n + block − 1) / block,
    // which could wrap for n near 2^64; e.g. Q4_K with 300 elements gives 1 + 1 = 2 blocks, 288
    // bytes.
    const std::uint64_t blocks = n_elements / r.block_elements + (n_elements % r.block_elements != 0 ? 1 : 0);
    return checked_mul(blocks, r.block_bytes);
}

}  // namespace orvane::gguf
