#pragma once
// Transposed INT4/INT8 weights and their matrix-vector products against INT16 activations.
//
// Notation: K = input length, N = output length, gs = group size, G = K / gs.
// INT4 packed: (K/8) x N words, word (r, n) holds W[n][8r .. 8r+7], nibble i = level + 8 of k = 8r + i.
// INT8 packed: the byte string of a [K][N] matrix of signed levels, in ceil(K*N/4) little-endian words.
// Scales: G x N BF16 words, index g * N + n.
// Tiled form: the N columns cut into tiles of TILE_N, each tile stored like a full matrix of N = TILE_N,
// the last one padded with zero words, bytes and scales.
//
// Inside a group the integer products are summed exactly in 32 bits; each group sum is converted to f32
// once and accumulated with one fused multiply-add by (activation scale x weight scale). Every variant gives
// the same bits as the base product, for any thread count.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernel/avx2/layout.hpp"

namespace orvane::kernel::avx2 {

// The INT4 and INT8 kernels run an AVX-512 VNNI form of the same integer sums when the processor has it (bit-identical
// results). Whether it exists; allowing or refusing it (process-wide, for tests and benchmarks); whether it
// is the one in use.
bool avx512_vnni_available();
void set_avx512_allowed(bool allowed);
bool avx512_in_use();

// Products of one INT4 matrix with several activation vectors run on the AMX tile unit where the processor has
// it and the operating system grants its use (same bits again). Whether it is usable; allowing or refusing it;
// whether it is in use (it needs the AVX-512 forms allowed too).
bool amx_available();
void set_amx_allowed(bool allowed);
bool amx_in_use();

// Column-range kernels: output[0 .. n_count) = product columns n_start .. n_start + n_count, with `n` the row
// stride of packed and scales. Raw addresses; callers guarantee the extents. n_count <= 256.
void expert_matmul_int4_transposed_integer(const uint32_t* packed, const uint16_t* scales, const int16_t* act,
                                           const float* act_scales, float* output, std::size_t k, std::size_t n,
                                           std::size_t n_start, std::size_t n_count, std::size_t group_size);
void expert_matmul_int8_transposed_integer(const uint32_t* packed, const uint16_t* scales, const int16_t* act,
                                           const float* act_scales, float* output, std::size_t k, std::size_t n,
                                           std::size_t n_start, std::size_t n_count, std::size_t group_size);

// Base products: output[0 .. n) in chunks of 256 columns, in order, on the calling thread.
void matmul_int4_transposed_integer(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                    std::span<const int16_t> act, std::span<const float> act_scales,
                                    std::span<float> output, std::size_t k, std::size_t n, std::size_t group_size);
void matmul_int8_transposed_integer(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                    std::span<const int16_t> act, std::span<const float> act_scales,
                                    std::span<float> output, std::size_t k, std::size_t n, std::size_t group_size);

// Variants (same arguments, the same checks of every span's length). Tiled: tiled weights, tiles in order on
// the calling thread. Parallel: one pool task per 256 columns (calling thread alone when n <= 64). Parallel
// tiled: one pool task per tile.
void matmul_int4_transposed_integer_tiled(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                          std::span<const int16_t> act, std::span<const float> act_scales,
                                          std::span<float> output, std::size_t k, std::size_t n,
                                          std::size_t group_size);
void matmul_int8_transposed_integer_tiled(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                          std::span<const int16_t> act, std::span<const float> act_scales,
                                          std::span<float> output, std::size_t k, std::size_t n,
                                          std::size_t group_size);
void matmul_int4_transposed_integer_parallel(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                             std::span<const int16_t> act, std::span<const float> act_scales,
                                             std::span<float> output, std::size_t k, std::size_t n,
                                             std::size_t group_size);
void matmul_int8_transposed_integer_parallel(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                             std::span<const int16_t> act, std::span<const float> act_scales,
                                             std::span<float> output, std::size_t k, std::size_t n,
                                             std::size_t group_size);
void matmul_int4_transposed_integer_parallel_tiled(std::span<const uint32_t> packed,
                                                   std::span<const uint16_t> scales, std::span<const int16_t> act,
                                                   std::span<const float> act_scales, std::span<float> output,
                                                   std::size_t k, std::size_t n, std::size_t group_size);
void matmul_int8_transposed_integer_parallel_tiled(std::span<const uint32_t> packed,
                                                   std::span<const uint16_t> scales, std::span<const int16_t> act,
                                                   std::span<const float> act_scales, std::span<float> output,
                                                   std::size_t k, std::size_t n, std::size_t group_size);

// The product of a matrix in `layout`: the one choice among the eight variants (width × tiled × parallel).
void matmul_transposed(const TransposedLayout& layout, bool parallel, std::span<const uint32_t> packed,
                       std::span<const uint16_t> scales, std::span<const int16_t> act,
                       std::span<const float> act_scales, std::span<float> output);

// One activation vector of a multi-vector product and the output it receives.
struct ProductVector {
    std::span<const int16_t> act;
    std::span<const float> act_scales;
    std::span<float> output;
};

// The products of one matrix in `layout` with several activation vectors: vectors[i].output = W · vectors[i].act,
// each bit-identical to matmul_transposed of that vector alone. The weights stream from memory once: each
// 256-column range is computed for every vector in turn while it is still in the core's cache (one pool task
// per range when `parallel` and N > 64). Every span is checked as the variants check theirs.
void matmul_transposed_multi(const TransposedLayout& layout, bool parallel, std::span<const uint32_t> packed,
                             std::span<const uint16_t> scales, std::span<const ProductVector> vectors);

// The pieces of matmul_transposed_multi for callers that schedule ranges themselves: the checks of every span
// (InternalError), and range c (columns 256c .. min(256c + 256, N), c < layout.tiles()) for every vector on the
// calling thread, unchecked.
void check_transposed_multi(const TransposedLayout& layout, std::span<const uint32_t> packed,
                            std::span<const uint16_t> scales, std::span<const ProductVector> vectors);
void matmul_transposed_multi_range(const TransposedLayout& layout, std::span<const uint32_t> packed,
                                   std::span<const uint16_t> scales, std::span<const ProductVector> vectors,
                                   std::size_t c);

// Tiled repack of a plain matrix in `layout` (its `tiled` flag is ignored) into `out`, which must hold exactly
// the tiled layout's words or scales; every entry of `out` is written (the padding of the last tile as zeros).
// The source may be given as bytes at any alignment (for example straight from a mapped file).
void repack_tiled_packed_into(std::span<const uint32_t> packed, const TransposedLayout& layout,
                              std::span<uint32_t> out);
void repack_tiled_packed_into(std::span<const std::uint8_t> packed, const TransposedLayout& layout,
                              std::span<uint32_t> out);
void repack_tiled_scales_into(std::span<const uint16_t> scales, const TransposedLayout& layout,
                              std::span<uint16_t> out);
void repack_tiled_scales_into(std::span<const std::uint8_t> scales, const TransposedLayout& layout,
                              std::span<uint16_t> out);

// Tiled repack of INT4 packed words ((k/8) x n) and of BF16 scales (groups x n).
std::vector<uint32_t> repack_tiled_int4_packed(std::span<const uint32_t> packed, std::size_t k, std::size_t n);
std::vector<uint16_t> repack_tiled_scales(std::span<const uint16_t> scales, std::size_t groups, std::size_t n);
// Tiled repack of the INT8 byte matrix ([k][n] bytes in ceil(k*n/4) words): k*256 bytes per tile.
std::vector<uint32_t> repack_tiled_int8_packed(std::span<const uint32_t> packed, std::size_t k, std::size_t n);

}  // namespace orvane::kernel::avx2
