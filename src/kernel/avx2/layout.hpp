#pragma once
// The transposed INT4/INT8 layout of a K × N matrix (K inputs, N outputs), plain or tiled: the one place
// that says how many words, scales and tiles its arrays hold.
//
// INT4 packed: (K/8) × N words. INT8 packed: the bytes of a [K][N] matrix in ceil(K·N/4) words. Scales:
// (K/gs) × N BF16 values. Tiled: the N columns cut into tiles of TILE_N, each stored like a full matrix of
// TILE_N columns (the last one padded), so every count uses tiles × TILE_N columns; INT8 tiles hold K × TILE_N
// bytes each.
//
// Counts are overflow-checked (InternalError for a shape no array can have), and a zero group size is an
// InternalError rather than a division by zero.

#include <cstddef>
#include <cstdint>

#include "core/checked.hpp"
#include "core/errors.hpp"

namespace orvane::kernel::avx2 {

inline constexpr std::size_t TILE_N = 256;

struct TransposedLayout {
    std::size_t k = 0;           // inputs (the reduction length)
    std::size_t n = 0;           // outputs
    std::size_t group_size = 0;  // inputs per scale
    std::uint8_t bits = 4;       // 4 or 8
    bool tiled = false;

    std::size_t groups() const {
        ORVANE_CHECK(group_size != 0, "assertion failed: group_size != 0");
        return k / group_size;
    }
    std::size_t tiles() const { return n / TILE_N + (n % TILE_N != 0 ? 1 : 0); }
    // Columns the arrays store: N, or whole tiles.
    std::size_t stored_columns() const { return tiled ? size_mul(tiles(), TILE_N) : n; }
    std::size_t packed_words() const {
        ORVANE_CHECK(bits == 4 || bits == 8, "weight width must be 4 or 8 bits, got {}", bits);
        if (bits == 4) return size_mul(k / 8, stored_columns());
        const std::uint64_t bytes = size_mul(k, stored_columns());
        return bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
    }
    std::size_t scale_count() const { return size_mul(groups(), stored_columns()); }
    std::uint64_t packed_bytes() const { return size_mul(packed_words(), 4); }
    std::uint64_t scale_bytes() const { return size_mul(scale_count(), 2); }
};

}  // namespace orvane::kernel::avx2
