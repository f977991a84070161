/*
 * Decodes float8 e4m3 codes to f32 and expands block-scaled FP8 matrices into BF16. Every code is
 * decoded once into a 256-entry table on first use. fp8_block_scaled_to_bf16 works on one band of
 * block rows at a time: for each block column it first works out the BF16 result of all 256 codes
 * times that block's scale, then fills the band's rows by table lookup. Each weight then costs one
 * read, with no multiply or rounding.
 */
#include "weights/fp8.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "core/bf16.hpp"
#include "core/checked.hpp"
#include "core/errors.hpp"

namespace orvane::weights {

namespace {

// Sign, four exponent bits (bias 7), three mantissa bits; exponent 0 is subnormal (m × 2^-9); exponent 15 with
// mantissa 7 is NaN, every other code a finite value (at most ±448).
float decode(std::uint8_t code) {
    const bool negative = (code & 0x80) != 0;
    const int e = (code >> 3) & 0xF;
    const int m = code & 7;
    float v;
    if (e == 15 && m == 7) {
        v = std::numeric_limits<float>::quiet_NaN();
    } else if (e == 0) {
        // Subnormals are m × 2^-9: code 0x01 gives 2^-9 and 0x07 gives 7 × 2^-9.
        v = std::ldexp(static_cast<float>(m), -9);
    } else {
        // Normal codes are (1 + m/8) × 2^(e−7). Code 0x38 (e=7, m=0) is 1.0. Code 0x7E (e=15, m=6)
        // is 1.75 × 256 = 448, the largest finite value.
        v = std::ldexp(1.0f + static_cast<float>(m) / 8.0f, e - 7);
    }
    return negative ? -v : v;
}

const std::array<float, 256>& table() {
    // A function-local static is initialized exactly once, even when loaders on several threads
    // reach it at the same time.
    static const std::array<float, 256> t = [] {
        std::array<float, 256> a{};
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = decode(static_cast<std::uint8_t>(i));
        return a;
    }();
    return t;
}

}  // namespace

float e4m3_to_f32(std::uint8_t code) { return table()[code]; }

void fp8_block_scaled_to_bf16(std::span<const std::uint8_t> codes, std::span<const float> scales, std::size_t rows,
                              std::size_t cols, std::size_t block, std::span<std::uint16_t> out) {
    ORVANE_CHECK(block != 0, "FP8 expansion with a zero block size");
    // This is ceiling division, so partial edge blocks get their own scale. cols 300 with block
    // 128 gives 2 + 1 = 3 block columns.
    const std::size_t block_cols = cols / block + (cols % block != 0 ? 1 : 0);
    const std::size_t block_rows = rows / block + (rows % block != 0 ? 1 : 0);
    ORVANE_CHECK(codes.size() == size_mul(rows, cols) && out.size() == codes.size() &&
                     scales.size() == size_mul(block_rows, block_cols),
                 "FP8 expansion of [{}, {}]: {} codes, {} scales, {} outputs", rows, cols, codes.size(),
                 scales.size(), out.size());
    // Per row of blocks, each block's 256 possible results: a lookup per value then gives the same bits as
    // decoding and multiplying it.
    const std::array<float, 256>& t = table();
    // One 256-entry BF16 table per block column. The tables are refilled for each band of block
    // rows.
    std::vector<std::array<std::uint16_t, 256>> results(block_cols);
    for (std::size_t br = 0; br < block_rows; ++br) {
        for (std::size_t bc = 0; bc < block_cols; ++bc) {
            const float scale = scales[br * block_cols + bc];
            for (std::size_t code = 0; code < 256; ++code) results[bc][code] = f32_to_bf16(t[code] * scale);
        }
        // The last band may be short: with rows 300 it covers rows 256 to 299.
        for (std::size_t r = br * block; r < std::min(rows, (br + 1) * block); ++r) {
            const std::uint8_t* in = codes.data() + r * cols;
            std::uint16_t* o = out.data() + r * cols;
            for (std::size_t bc = 0; bc < block_cols; ++bc) {
                const std::array<std::uint16_t, 256>& lookup = results[bc];
                // A partial last block column uses the same table as a full one.
                for (std::size_t c = bc * block; c < std::min(cols, (bc + 1) * block); ++c) o[c] = lookup[in[c]];
            }
        }
    }
}

}  // namespace orvane::weights
