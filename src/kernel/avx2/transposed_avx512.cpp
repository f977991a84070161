#include "kernel/avx2/transposed_avx512.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <utility>

// Every function here carries the target attribute (rather than the whole file being compiled for AVX-512), so
// that no inline function of a shared header is ever instantiated with AVX-512 instructions for other callers.
//
// GCC 12's AVX-512 shift and extract intrinsics leave their unused merge source "undefined" by initialising a
// variable from itself, which its own uninitialised-use warnings then report at every call site.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define ORVANE_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx512dq,fma")))

namespace orvane::kernel::avx2::detail {

namespace {

constexpr std::size_t kMaxColumns = 256;

// Software prefetch distance for the DRAM stream, in packed rows (INT4) and input rows (INT8). The prefetches
// ask for the outer cache levels (T2): measured side by side on DRAM-resident products, first-level prefetches
// held the core's fill buffers while it computed and streamed more slowly.
constexpr std::size_t kInt4PrefetchRows = 12;
constexpr std::size_t kInt8PrefetchRows = 32;

// Lanes below `count` (0 .. 16) set.
ORVANE_AVX512 inline __mmask16 mask16(std::size_t count) {
    return static_cast<__mmask16>(count >= 16 ? 0xFFFFu : (1u << count) - 1u);
}

// Adds one group's exact integer sums (sums[j] - correction, columns 0 .. n_count) into the float outputs:
// out[j] = fma(act_scale * w_scale[j], float(sum), out[j]) for the columns of whole eight-column vectors, and
// out[j] + (w_scale[j] * act_scale) * float(sum) (a separate multiply and add) for the last n_count mod 8
// columns, as the AVX2 form does.
ORVANE_AVX512 inline void apply_group(const int32_t* sums, int32_t correction, float act_scale,
                                      const uint16_t* scale_row, std::size_t n_count, float* out) {
    const std::size_t fma_columns = n_count / 8 * 8;
    const __m512 s = _mm512_set1_ps(act_scale);
    const __m512i corr = _mm512_set1_epi32(correction);
    for (std::size_t c = 0; c < n_count; c += 16) {
        const std::size_t cols = std::min<std::size_t>(16, n_count - c);
        const __mmask16 m = mask16(cols);
        const __m512i wbits =
            _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(m, scale_row + c)), 16);
        const __m512 combined = _mm512_mul_ps(s, _mm512_castsi512_ps(wbits));
        const __m512 sum = _mm512_cvtepi32_ps(_mm512_sub_epi32(_mm512_load_si512(sums + c), corr));
        const __m512 o = _mm512_load_ps(out + c);
        __m512 r = _mm512_fmadd_ps(combined, sum, o);
        if (c + 16 > fma_columns) {
            // Columns at or beyond fma_columns: the one-by-one form.
            const __mmask16 separate = static_cast<__mmask16>(
                ~mask16(fma_columns > c ? fma_columns - c : 0) & m);
            r = _mm512_mask_add_ps(r, separate, o, _mm512_mul_ps(combined, sum));
        }
        _mm512_store_ps(out + c, r);
    }
}


// ---------------------------------------------------------------------------------------------------------
// INT4. As in the AVX2 form, sum(v q) over a group is split along the activation's bytes, q = 256 qh + ql:
// VPDPBUSD adds ql (unsigned) x v and v (unsigned) x qh (signed) four byte products at a time into separate
// 32-bit accumulators, combined as lo + (hi << 8) once per group; 8 sum(q) is subtracted for the nibble
// offset. Columns are taken in blocks of 128 (eight 512-bit vectors), whose 16 accumulators stay in registers
// across the group's rows.

constexpr std::size_t kInt4BlockVectors = 8;
constexpr std::size_t kInt4TableRows = 64;

// The activation bytes of rows of eight inputs, each row as four 32-bit words:
// (ql0 ql2 ql4 ql6) (ql1 ql3 ql5 ql7) (qh0 qh2 qh4 qh6) (qh1 qh3 qh5 qh7).
ORVANE_AVX512 inline void int4_act_table(const int16_t* q, std::size_t rows, uint32_t (*table)[4]) {
    const __m128i shuffle = _mm_setr_epi8(0, 4, 8, 12, 2, 6, 10, 14, 1, 5, 9, 13, 3, 7, 11, 15);
    for (std::size_t r = 0; r < rows; ++r) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 8 * r));
        _mm_store_si128(reinterpret_cast<__m128i*>(table[r]), _mm_shuffle_epi8(x, shuffle));
    }
}

// Sums of one group over the NV vectors of one column block, for T activation vectors at once (the weights are
// loaded and split into nibbles once for all of them): rows [r_begin, r_end) of `base` (row stride n words), the
// last vector loaded under `last`; vector t's sums go to sums + t × kMaxColumns. Each weight vector (one cache
// line) prefetches one line: with `stream`, line step_base + (r − r_begin) × NV + v of it (the caller's next
// group, in memory order); otherwise the same line of the row prefetch_rows ahead while that row is below
// `prefetch_end` (the matrix's rows, or beyond them when the next tile follows in memory).
template <int T, int NV>
ORVANE_AVX512 void int4_block(const uint32_t* base, std::size_t n, const int16_t* const* acts, std::size_t r_begin,
                              std::size_t r_end, __mmask16 last, std::size_t prefetch_rows, std::size_t prefetch_end,
                              int32_t* sums, const char* stream, std::size_t step_base) {
    const __m512i mask = _mm512_set1_epi32(0x0F0F0F0F);
    __m512i lo[T][NV], hi[T][NV];
#pragma GCC unroll 4
    for (int t = 0; t < T; ++t)
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) lo[t][v] = hi[t][v] = _mm512_setzero_si512();
    alignas(16) uint32_t table[T][kInt4TableRows][4];
    for (std::size_t r0 = r_begin; r0 < r_end; r0 += kInt4TableRows) {
        const std::size_t rows = std::min(kInt4TableRows, r_end - r0);
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t) int4_act_table(acts[t] + 8 * r0, rows, table[t]);
        for (std::size_t i = 0; i < rows; ++i) {
            const std::size_t r = r0 + i;
            const uint32_t* row = base + r * n;
            const char* ahead =
                stream != nullptr
                    ? stream + 64 * (step_base + (r - r_begin) * NV)
                    : reinterpret_cast<const char*>(r + prefetch_rows < prefetch_end ? row + prefetch_rows * n : row);
            __m512i even[NV], odd[NV];
#pragma GCC unroll 8
            for (int v = 0; v < NV; ++v) {
                const __m512i w = v + 1 == NV ? _mm512_maskz_loadu_epi32(last, row + 16 * v)
                                              : _mm512_loadu_si512(row + 16 * v);
                _mm_prefetch(ahead + 64 * v, _MM_HINT_T2);
                even[v] = _mm512_and_si512(w, mask);
                odd[v] = _mm512_and_si512(_mm512_srli_epi32(w, 4), mask);
            }
#pragma GCC unroll 4
            for (int t = 0; t < T; ++t) {
                const __m512i ql_even = _mm512_set1_epi32(static_cast<int>(table[t][i][0]));
                const __m512i ql_odd = _mm512_set1_epi32(static_cast<int>(table[t][i][1]));
                const __m512i qh_even = _mm512_set1_epi32(static_cast<int>(table[t][i][2]));
                const __m512i qh_odd = _mm512_set1_epi32(static_cast<int>(table[t][i][3]));
#pragma GCC unroll 8
                for (int v = 0; v < NV; ++v) {
                    lo[t][v] = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(lo[t][v], ql_even, even[v]), ql_odd, odd[v]);
                    hi[t][v] = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(hi[t][v], even[v], qh_even), odd[v], qh_odd);
                }
            }
        }
    }
#pragma GCC unroll 4
    for (int t = 0; t < T; ++t)
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v)
            _mm512_store_si512(sums + t * kMaxColumns + 16 * v,
                               _mm512_add_epi32(lo[t][v], _mm512_slli_epi32(hi[t][v], 8)));
}

using Int4Block = void (*)(const uint32_t*, std::size_t, const int16_t* const*, std::size_t, std::size_t, __mmask16,
                           std::size_t, std::size_t, int32_t*, const char*, std::size_t);

// Blocks of 8 / T vectors (128, 64 or 32 columns): T × NV × 2 accumulators stay in registers.
template <int T>
constexpr std::size_t kInt4BlockVectorsOf = kInt4BlockVectors / T;

template <int T, std::size_t... V>
constexpr std::array<Int4Block, sizeof...(V) + 1> int4_blocks(std::index_sequence<V...>) {
    return {nullptr, int4_block<T, static_cast<int>(V) + 1>...};
}

template <int T>
constexpr auto kInt4Blocks = int4_blocks<T>(std::make_index_sequence<kInt4BlockVectorsOf<T>>{});

ORVANE_AVX512 inline int32_t int4_correction(const int16_t* q, std::size_t count) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += static_cast<uint32_t>(q[i]);
    return static_cast<int32_t>(sum * 8u);
}

}  // namespace

namespace {

// T activation vectors through one column range.
template <int T>
ORVANE_AVX512 void int4_range_tokens(const uint32_t* packed, const uint16_t* scales, const int16_t* const* acts,
                                     const float* const* act_scales, float* const* outputs, std::size_t k,
                                     std::size_t n, std::size_t n_start, std::size_t n_count, std::size_t group_size) {
    alignas(64) float out[T][kMaxColumns];
    alignas(64) int32_t sums[T][kMaxColumns];
    for (int t = 0; t < T; ++t) std::fill_n(out[t], kMaxColumns, 0.0f);
    const std::size_t groups = k / group_size;
    const std::size_t rows_per_group = group_size / 8;
    // A range that is a whole tile (row stride of one tile) is followed in memory by the next tile of the matrix:
    // its last rows prefetch that tile's first ones (a prefetch past the last tile touches nothing it needs).
    const bool contiguous = n == kMaxColumns && n_start == 0;
    const std::size_t prefetch_end = groups * rows_per_group + (contiguous ? kInt4PrefetchRows : 0);
    const uint32_t* base = packed + n_start;
    constexpr std::size_t block_columns = 16 * kInt4BlockVectorsOf<T>;
    for (std::size_t g = 0; g < groups; ++g) {
        for (std::size_t c = 0; c < n_count; c += block_columns) {
            const std::size_t cols = std::min(block_columns, n_count - c);
            const std::size_t vectors = (cols + 15) / 16;
            const __mmask16 last = mask16(cols - 16 * (vectors - 1));
            // A whole tile's groups lie one after the other: each step of this group prefetches the line at the
            // same place of the next group (the next tile's first group after the last), so that the prefetches
            // run through memory in order, one line per loaded line.
            const char* stream =
                contiguous ? reinterpret_cast<const char*>(base + (g + 1) * rows_per_group * n) : nullptr;
            kInt4Blocks<T>[vectors](base + c, n, acts, g * rows_per_group, (g + 1) * rows_per_group, last,
                                    kInt4PrefetchRows, prefetch_end, sums[0] + c, stream,
                                    c / block_columns * rows_per_group * kInt4BlockVectorsOf<T>);
        }
        for (int t = 0; t < T; ++t)
            apply_group(sums[t], int4_correction(acts[t] + g * group_size, group_size), act_scales[t][g],
                        scales + g * n + n_start, n_count, out[t]);
    }
    for (int t = 0; t < T; ++t) std::copy_n(out[t], n_count, outputs[t]);
}

}  // namespace

ORVANE_AVX512 void int4_range_avx512(const uint32_t* packed, const uint16_t* scales, const int16_t* act,
                                     const float* act_scales, float* output, std::size_t k, std::size_t n,
                                     std::size_t n_start, std::size_t n_count, std::size_t group_size) {
    int4_range_tokens<1>(packed, scales, &act, &act_scales, &output, k, n, n_start, n_count, group_size);
}

ORVANE_AVX512 void int4_range_multi_avx512(const uint32_t* packed, const uint16_t* scales, const int16_t* const* acts,
                                           const float* const* act_scales, float* const* outputs, std::size_t count,
                                           std::size_t k, std::size_t n, std::size_t n_start, std::size_t n_count,
                                           std::size_t group_size) {
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4)
        int4_range_tokens<4>(packed, scales, acts + i, act_scales + i, outputs + i, k, n, n_start, n_count, group_size);
    for (; i + 2 <= count; i += 2)
        int4_range_tokens<2>(packed, scales, acts + i, act_scales + i, outputs + i, k, n, n_start, n_count, group_size);
    for (; i < count; ++i)
        int4_range_tokens<1>(packed, scales, acts + i, act_scales + i, outputs + i, k, n, n_start, n_count, group_size);
}

// ---------------------------------------------------------------------------------------------------------
// INT8. Inputs k and k + 1 of 32 columns: their bytes interleaved (VPUNPCKL/HBW within 128-bit lanes) and
// sign-extended to 16 bits give, per 32-bit lane, the pair (W[n][k], W[n][k+1]); VPDPWSSD adds its products
// with the pair (q[k], q[k+1]), which is the AVX2 form's VPMADDWD and add in one instruction. The interleave
// leaves the columns of a 32-column step in two accumulators as (0-7, 16-23) and (8-15, 24-31); all 256
// columns' accumulators stay in registers across the group.

constexpr std::size_t kInt8Steps = kMaxColumns / 32;

template <int NS>
ORVANE_AVX512 void int8_group(const int8_t* bytes, std::size_t n, const int16_t* act, std::size_t k_begin,
                              std::size_t k_end, std::size_t prefetch_end, __mmask32 last, std::size_t prefetch_rows,
                              int32_t* sums) {
    __m512i acc_a[NS], acc_b[NS];
#pragma GCC unroll 8
    for (int s = 0; s < NS; ++s) acc_a[s] = acc_b[s] = _mm512_setzero_si512();
    for (std::size_t kk = k_begin; kk < k_end; kk += 2) {
        // Step s prefetches line s / 2 of row kk + prefetch_rows + (s & 1).
        const char* ahead = reinterpret_cast<const char*>(
            bytes + (kk + prefetch_rows + 1 < prefetch_end ? kk + prefetch_rows : kk) * n);
        const uint32_t pair = static_cast<uint32_t>(static_cast<uint16_t>(act[kk])) |
                              (static_cast<uint32_t>(static_cast<uint16_t>(act[kk + 1])) << 16);
        const __m512i a = _mm512_set1_epi32(static_cast<int>(pair));
        const int8_t* row0 = bytes + kk * n;
        const int8_t* row1 = row0 + n;
#pragma GCC unroll 8
        for (int s = 0; s < NS; ++s) {
            _mm_prefetch(ahead + (s & 1) * n + 64 * (s / 2), _MM_HINT_T2);
            __m256i x0, x1;
            if (s + 1 == NS) {
                x0 = _mm256_maskz_loadu_epi8(last, row0 + 32 * s);
                x1 = _mm256_maskz_loadu_epi8(last, row1 + 32 * s);
            } else {
                x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + 32 * s));
                x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + 32 * s));
            }
            acc_a[s] = _mm512_dpwssd_epi32(acc_a[s], _mm512_cvtepi8_epi16(_mm256_unpacklo_epi8(x0, x1)), a);
            acc_b[s] = _mm512_dpwssd_epi32(acc_b[s], _mm512_cvtepi8_epi16(_mm256_unpackhi_epi8(x0, x1)), a);
        }
    }
#pragma GCC unroll 8
    for (int s = 0; s < NS; ++s) {
        int32_t* d = sums + 32 * s;
        _mm256_store_si256(reinterpret_cast<__m256i*>(d), _mm512_castsi512_si256(acc_a[s]));
        _mm256_store_si256(reinterpret_cast<__m256i*>(d + 8), _mm512_castsi512_si256(acc_b[s]));
        _mm256_store_si256(reinterpret_cast<__m256i*>(d + 16), _mm512_extracti64x4_epi64(acc_a[s], 1));
        _mm256_store_si256(reinterpret_cast<__m256i*>(d + 24), _mm512_extracti64x4_epi64(acc_b[s], 1));
    }
}

using Int8Group = void (*)(const int8_t*, std::size_t, const int16_t*, std::size_t, std::size_t, std::size_t,
                           __mmask32, std::size_t, int32_t*);

constexpr Int8Group kInt8Groups[kInt8Steps + 1] = {
    nullptr, int8_group<1>, int8_group<2>, int8_group<3>, int8_group<4>,
    int8_group<5>, int8_group<6>, int8_group<7>, int8_group<8>,
};

ORVANE_AVX512 void int8_range_avx512(const uint32_t* packed, const uint16_t* scales, const int16_t* act,
                                     const float* act_scales, float* output, std::size_t k, std::size_t n,
                                     std::size_t n_start, std::size_t n_count, std::size_t group_size) {
    alignas(64) float out[kMaxColumns];
    alignas(64) int32_t sums[kMaxColumns];
    std::fill_n(out, kMaxColumns, 0.0f);
    if (n_count == 0) return;
    const std::size_t groups = k / group_size;
    const std::size_t steps = (n_count + 31) / 32;
    const std::size_t last_cols = n_count - 32 * (steps - 1);
    const __mmask32 last = static_cast<__mmask32>(last_cols >= 32 ? 0xFFFFFFFFu : (1u << last_cols) - 1u);
    const std::size_t prefetch_rows = kInt8PrefetchRows;
    // As for INT4: a whole tile prefetches into the next one.
    const std::size_t prefetch_end = k + (n == kMaxColumns && n_start == 0 ? kInt8PrefetchRows + 1 : 0);
    const int8_t* bytes = reinterpret_cast<const int8_t*>(packed) + n_start;
    for (std::size_t g = 0; g < groups; ++g) {
        kInt8Groups[steps](bytes, n, act, g * group_size, (g + 1) * group_size, prefetch_end, last, prefetch_rows,
                           sums);
        apply_group(sums, 0, act_scales[g], scales + g * n + n_start, n_count, out);
    }
    std::copy_n(out, n_count, output);
}

// ---------------------------------------------------------------------------------------------------------
// INT4 and INT8 on the AMX tile unit, for up to seven activation vectors at once. The group sums are the same
// exact integers as in the VNNI forms and go through the same per-group float update, so every output has the
// bits of the other forms.
//
// A packed word holds the nibbles of eight inputs; masking gives its even inputs (0, 2, 4, 6) as four unsigned
// bytes and shifting by four its odd ones (1, 3, 5, 7). Sixteen consecutive words (sixteen columns) so give one
// row of a tile product's right operand, each column's four bytes being four inputs of one parity. The left
// operand holds a row of ones and, for each vector, its ql − 128 and its qh (signed bytes) in the same input
// order. With q = 256 qh + (ql − 128) + 128 and w the nibble, a group's sum(q (w − 8)) is
// 256 sum(qh w) + sum((ql − 128) w) + 128 sum(w) − 8 sum(q), three rows of one product (integer sums do not
// depend on the order of their terms).
//
// INT8 levels are signed bytes already; a right-operand row holds four consecutive inputs of each of sixteen
// columns (four matrix rows' sixteen bytes, interleaved by one byte permutation), and the group sum is the same
// expression without the − 8 sum(q). The two halves of a 128-input chunk take the places of INT4's two parities.
//
// Tiles: 0–3 the sums of four 16-column blocks in turn, 4 and 5 the left operands of the even and of the odd
// inputs, 6 and 7 one block's right operands. The sum tiles are never cleared: each keeps adding, and a block's
// sums are the difference between its tile's stored rows after this block and after the tile's previous block
// (exact in wrapping 32-bit arithmetic, as every true sum fits). Measured, tile loads did not overlap the
// vector stores just before them, nor a tile store the products it waits for, so the work is staggered: a
// block's weights are split two blocks ahead, its sums stored one block later and turned into floats two
// blocks after that.

#define ORVANE_AMX                                                                                            \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx512dq,avx512vbmi,fma,amx-tile,amx-int8")))

// The tile instructions, with memory clobbers where they read or write memory (the compiler's own wrappers have
// none, so it could move the stores that fill a buffer past the tile load that reads it).
#define ORVANE_TILE_LOAD(t, base, stride)                                                                      \
    __asm__ volatile("tileloadd (%0,%1,1), %%tmm" #t ::"r"(base), "r"(static_cast<long>(stride)) : "memory")
#define ORVANE_TILE_STORE(t, base, stride)                                                                     \
    __asm__ volatile("tilestored %%tmm" #t ", (%0,%1,1)" ::"r"(base), "r"(static_cast<long>(stride)) : "memory")
#define ORVANE_TILE_ZERO(t) __asm__ volatile("tilezero %%tmm" #t ::)
#define ORVANE_TDPBSUD(c, a, b) __asm__ volatile("tdpbsud %%tmm" #b ", %%tmm" #a ", %%tmm" #c ::)
#define ORVANE_TDPBSSD(c, a, b) __asm__ volatile("tdpbssd %%tmm" #b ", %%tmm" #a ", %%tmm" #c ::)

namespace {

constexpr std::size_t kAmxRows = 16;         // packed rows (eight inputs each) per tile product
constexpr std::size_t kAmxMaxChunks = 2;     // tile products per group and block: groups of up to 256 inputs
constexpr std::size_t kAmxOperandRows = 16;  // rows of a left operand: ones, then ql − 128 and qh per vector
static_assert(2 * kAmxMaxVectors + 1 <= kAmxOperandRows);

struct alignas(64) TileConfig {
    uint8_t palette = 1;
    uint8_t start_row = 0;
    uint8_t reserved[14] = {};
    uint16_t colsb[16] = {};
    uint8_t rows[16] = {};
};
static_assert(sizeof(TileConfig) == 64);

// Operand rows are 64 bytes apart.
using OperandRows = uint8_t[kAmxOperandRows][64];

// The left-operand rows of vector t for `rows` packed rows (rows <= 16) of its activations q: ql − 128 of the
// even inputs to even[1 + 2t], qh of the even inputs to even[2 + 2t], the odd inputs likewise to `odd`; packed
// row i's four bytes at 4i. Four packed rows (64 bytes of activations) at a time: one byte permutation sorts
// them into four 16-byte lanes, one per row written.
ORVANE_AMX inline void amx_act_rows(const int16_t* q, std::size_t rows, std::size_t t, OperandRows& even,
                                    OperandRows& odd) {
    alignas(64) static constexpr uint8_t kIndex[64] = {
        0, 4, 8,  12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60,   // low bytes of the even inputs
        2, 6, 10, 14, 18, 22, 26, 30, 34, 38, 42, 46, 50, 54, 58, 62,   // low bytes of the odd inputs
        1, 5, 9,  13, 17, 21, 25, 29, 33, 37, 41, 45, 49, 53, 57, 61,   // high bytes of the even inputs
        3, 7, 11, 15, 19, 23, 27, 31, 35, 39, 43, 47, 51, 55, 59, 63};  // high bytes of the odd inputs
    const __m512i index = _mm512_load_si512(kIndex);
    // ql − 128: the low bytes with their top bit flipped, read as signed.
    const __m512i flip = _mm512_maskz_set1_epi8(static_cast<__mmask64>(0xFFFFFFFFull), static_cast<char>(0x80));
    uint8_t* const targets[4] = {even[1 + 2 * t], odd[1 + 2 * t], even[2 + 2 * t], odd[2 + 2 * t]};
    for (std::size_t r = 0; r < rows; r += 4) {
        const std::size_t n = std::min<std::size_t>(4, rows - r);
        const __mmask32 in = static_cast<__mmask32>(n == 4 ? 0xFFFFFFFFu : (1u << (8 * n)) - 1u);
        const __mmask16 out = static_cast<__mmask16>((1u << (4 * n)) - 1u);
        const __m512i x =
            _mm512_xor_si512(_mm512_permutexvar_epi8(index, _mm512_maskz_loadu_epi16(in, q + 8 * r)), flip);
        _mm_mask_storeu_epi8(targets[0] + 4 * r, out, _mm512_castsi512_si128(x));
        _mm_mask_storeu_epi8(targets[1] + 4 * r, out, _mm512_extracti32x4_epi32(x, 1));
        _mm_mask_storeu_epi8(targets[2] + 4 * r, out, _mm512_extracti32x4_epi32(x, 2));
        _mm_mask_storeu_epi8(targets[3] + 4 * r, out, _mm512_extracti32x4_epi32(x, 3));
    }
}

// The right operands of `rows` packed rows of one 16-column block (`cols` of them real, the others zeros): the
// even inputs' nibbles to even[i], the odd inputs' to odd[i]. Each row prefetches the same line `ahead` words
// further on when `ahead` is not zero.
ORVANE_AMX inline void amx_weight_rows(const uint32_t* rows, std::size_t n, std::size_t count, std::size_t cols,
                                       std::size_t ahead, OperandRows& even, OperandRows& odd) {
    const __m512i mask = _mm512_set1_epi32(0x0F0F0F0F);
    const __mmask16 m = mask16(cols);
    for (std::size_t i = 0; i < count; ++i) {
        const uint32_t* row = rows + i * n;
        if (ahead != 0) _mm_prefetch(reinterpret_cast<const char*>(row + ahead), _MM_HINT_T2);
        const __m512i w = _mm512_maskz_loadu_epi32(m, row);
        _mm512_store_si512(even[i], _mm512_and_si512(w, mask));
        _mm512_store_si512(odd[i], _mm512_and_si512(_mm512_srli_epi32(w, 4), mask));
    }
}

// The INT8 left-operand rows of vector t for inputs q[0 .. 2 × half) (half <= 64): ql − 128 of the first half to
// first[1 + 2t] and qh to first[2 + 2t], the second half likewise to `second`.
ORVANE_AMX inline void amx_act_rows_int8(const int16_t* q, std::size_t half, std::size_t t, OperandRows& first,
                                         OperandRows& second) {
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    OperandRows* const halves[2] = {&first, &second};
    for (std::size_t h = 0; h < 2; ++h) {
        for (std::size_t i = 0; i < half; i += 32) {
            const std::size_t n = std::min<std::size_t>(32, half - i);
            const __mmask32 m = static_cast<__mmask32>(n == 32 ? 0xFFFFFFFFu : (1u << n) - 1u);
            const __m512i x = _mm512_maskz_loadu_epi16(m, q + h * half + i);
            _mm256_mask_storeu_epi8((*halves[h])[1 + 2 * t] + i, m,
                                    _mm256_xor_si256(_mm512_cvtepi16_epi8(x), flip));
            _mm256_mask_storeu_epi8((*halves[h])[2 + 2 * t] + i, m, _mm512_cvtepi16_epi8(_mm512_srai_epi16(x, 8)));
        }
    }
}

// The INT8 right operands of one 16-column block (`cols` of them real, the others zeros) over 2 × half matrix
// rows (byte rows `n` apart): row i of `first` holds, for each column, the bytes of matrix rows 4i .. 4i + 3,
// `second` likewise from row `half` on. With `ahead`, each matrix row's line `ahead` bytes further on is
// prefetched (callers ask for it once per four blocks, which share their lines).
ORVANE_AMX inline void amx_weight_rows_int8(const int8_t* rows, std::size_t n, std::size_t half, std::size_t cols,
                                            std::size_t ahead, OperandRows& first, OperandRows& second) {
    // Byte 4c + i of a right-operand row is byte c of matrix row i: lane i of the loaded vector.
    alignas(64) static constexpr uint8_t kInterleave[64] = {
        0,  16, 32, 48, 1,  17, 33, 49, 2,  18, 34, 50, 3,  19, 35, 51, 4,  20, 36, 52, 5,  21,
        37, 53, 6,  22, 38, 54, 7,  23, 39, 55, 8,  24, 40, 56, 9,  25, 41, 57, 10, 26, 42, 58,
        11, 27, 43, 59, 12, 28, 44, 60, 13, 29, 45, 61, 14, 30, 46, 62, 15, 31, 47, 63};
    const __m512i index = _mm512_load_si512(kInterleave);
    const __mmask16 m = mask16(cols);
    OperandRows* const halves[2] = {&first, &second};
    for (std::size_t h = 0; h < 2; ++h) {
        for (std::size_t i = 0; i < half / 4; ++i) {
            const int8_t* r = rows + (h * half + 4 * i) * n;
            if (ahead != 0)
                for (std::size_t j = 0; j < 4; ++j) _mm_prefetch(reinterpret_cast<const char*>(r + j * n + ahead), _MM_HINT_T2);
            __m512i x = _mm512_castsi128_si512(_mm_maskz_loadu_epi8(m, r));
            x = _mm512_inserti32x4(x, _mm_maskz_loadu_epi8(m, r + n), 1);
            x = _mm512_inserti32x4(x, _mm_maskz_loadu_epi8(m, r + 2 * n), 2);
            x = _mm512_inserti32x4(x, _mm_maskz_loadu_epi8(m, r + 3 * n), 3);
            _mm512_store_si512((*halves[h])[i], _mm512_permutexvar_epi8(index, x));
        }
    }
}

// A step of the tile products: its index s, its group g and its 16-column block j (s = g × blocks + j), advanced
// without dividing.
struct AmxStep {
    std::size_t s = 0, g = 0, j = 0;
    void next(std::size_t blocks) {
        ++s;
        if (++j == blocks) {
            j = 0;
            ++g;
        }
    }
};

// One block's products into sum tile C: per chunk, the chunk's left operands (when a group has several) and the
// block's right operands, then even and odd inputs.
#define ORVANE_AMX_BLOCK(C)                                                                                    \
    do {                                                                                                       \
        for (std::size_t ch = 0; ch < chunks; ++ch) {                                                          \
            if (chunks > 1) {                                                                                  \
                ORVANE_TILE_LOAD(4, left[g & 1][ch][0][0], 64);                                                \
                ORVANE_TILE_LOAD(5, left[g & 1][ch][1][0], 64);                                                \
            }                                                                                                  \
            ORVANE_TILE_LOAD(6, right[s & 3][ch][0][0], 64);                                                   \
            ORVANE_TILE_LOAD(7, right[s & 3][ch][1][0], 64);                                                   \
            if constexpr (Int8) {                                                                              \
                ORVANE_TDPBSSD(C, 4, 6);                                                                       \
                ORVANE_TDPBSSD(C, 5, 7);                                                                       \
            } else {                                                                                           \
                ORVANE_TDPBSUD(C, 4, 6);                                                                       \
                ORVANE_TDPBSUD(C, 5, 7);                                                                       \
            }                                                                                                  \
        }                                                                                                      \
    } while (false)

}  // namespace

bool amx_shape_supported(std::size_t group_size) {
    if (group_size == 0 || group_size % 8 != 0) return false;
    const std::size_t rows = group_size / 8;
    return rows <= kAmxRows || (rows % kAmxRows == 0 && rows / kAmxRows <= kAmxMaxChunks);
}

namespace {

template <bool Int8>
ORVANE_AMX void range_multi_amx(const uint32_t* packed, const uint16_t* scales, const int16_t* const* acts,
                                const float* const* act_scales, float* const* outputs, std::size_t count,
                                std::size_t k, std::size_t n, std::size_t n_start, std::size_t n_count,
                                std::size_t group_size) {
    if (count == 0 || n_count == 0) return;
    const std::size_t rows_per_group = group_size / 8;
    const std::size_t chunk_rows = std::min(rows_per_group, kAmxRows);
    const std::size_t chunks = rows_per_group / chunk_rows;
    const std::size_t groups = k / group_size;
    const std::size_t blocks = (n_count + 15) / 16;
    const std::size_t steps = groups * blocks;
    const std::size_t fma_columns = n_count / 8 * 8;

    alignas(64) float out[kAmxMaxVectors][kMaxColumns];
    // left[g & 1][chunk][parity]: the left operands of group g, the next group's written while this one runs.
    alignas(64) OperandRows left[2][kAmxMaxChunks][2];
    // right[s & 3][chunk][parity]: the right operands of step s (block s % blocks of group s / blocks).
    alignas(64) OperandRows right[4][kAmxMaxChunks][2];
    // sums[s & 7]: the rows of step s's sum tile (tile s & 3) as stored after that step.
    alignas(64) int32_t sums[8][kAmxOperandRows][16];
    // correction[g & 7]: 8 sum(q) of each vector over group g (a step is finished at most three groups after
    // its group, when the next group's are written).
    int32_t correction[8][kAmxMaxVectors];
    for (std::size_t t = 0; t < count; ++t) std::fill_n(out[t], kMaxColumns, 0.0f);
    for (auto& group : left)
        for (auto& chunk : group)
            for (auto& parity : chunk) std::fill_n(parity[0], 64, uint8_t{1});

    const auto operand_rows = static_cast<uint8_t>(2 * count + 1);
    TileConfig config;
    for (int t = 0; t < 6; ++t) {
        config.rows[t] = operand_rows;
        config.colsb[t] = t < 4 ? 64 : static_cast<uint16_t>(4 * chunk_rows);
    }
    for (int t = 6; t < 8; ++t) {
        config.rows[t] = static_cast<uint8_t>(chunk_rows);
        config.colsb[t] = 64;
    }
    _tile_loadconfig(&config);
    ORVANE_TILE_ZERO(0);
    ORVANE_TILE_ZERO(1);
    ORVANE_TILE_ZERO(2);
    ORVANE_TILE_ZERO(3);

    const uint32_t* base = packed + n_start;
    const int8_t* bytes = reinterpret_cast<const int8_t*>(packed) + n_start;
    // As in the VNNI form: a whole tile is followed in memory by the next one, so the last group of a tile
    // prefetches the next tile's first.
    const bool contiguous = n == kMaxColumns && n_start == 0;
    const std::size_t group_words = rows_per_group * n;
    const std::size_t chunk_inputs = 8 * chunk_rows;  // a chunk's inputs; INT8 halves of chunk_inputs / 2
    const auto prepare_group = [&](std::size_t g) ORVANE_AMX {
        for (std::size_t c = 0; c < chunks; ++c)
            for (std::size_t t = 0; t < count; ++t) {
                const int16_t* q = acts[t] + g * group_size + c * chunk_inputs;
                if constexpr (Int8)
                    amx_act_rows_int8(q, chunk_inputs / 2, t, left[g & 1][c][0], left[g & 1][c][1]);
                else
                    amx_act_rows(q, chunk_rows, t, left[g & 1][c][0], left[g & 1][c][1]);
            }
        for (std::size_t t = 0; t < count; ++t)
            correction[g & 7][t] = Int8 ? 0 : int4_correction(acts[t] + g * group_size, group_size);
    };
    const auto split_weights = [&](const AmxStep& step) ORVANE_AMX {
        const std::size_t s = step.s, g = step.g, j = step.j;
        const bool prefetch = contiguous || g + 1 < groups;
        const std::size_t cols = std::min<std::size_t>(16, n_count - 16 * j);
        for (std::size_t c = 0; c < chunks; ++c) {
            if constexpr (Int8)
                amx_weight_rows_int8(bytes + (g * group_size + c * chunk_inputs) * n + 16 * j, n, chunk_inputs / 2,
                                     cols, prefetch && j % 4 == 0 ? group_size * n : 0, right[s & 3][c][0],
                                     right[s & 3][c][1]);
            else
                amx_weight_rows(base + (g * rows_per_group + c * chunk_rows) * n + 16 * j, n, chunk_rows, cols,
                                prefetch ? group_words : 0, right[s & 3][c][0], right[s & 3][c][1]);
        }
    };
    // The float update of step s's sums (the per-group update of the other forms, for its 16 columns): the rows
    // after step s less those after step s − 4 (the same tile; zero before the first four steps).
    const auto finish = [&](const AmxStep& step) ORVANE_AMX {
        const std::size_t s = step.s, g = step.g, c0 = 16 * step.j;
        const std::size_t cols = std::min<std::size_t>(16, n_count - c0);
        const __mmask16 m = mask16(cols);
        const __mmask16 separate =
            static_cast<__mmask16>(~mask16(fma_columns > c0 ? fma_columns - c0 : 0) & m);
        const __m512 w = _mm512_castsi512_ps(
            _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(m, scales + g * n + n_start + c0)), 16));
        const int32_t(*rows)[16] = sums[s & 7];
        const int32_t(*before)[16] = sums[(s + 4) & 7];
        const auto row = [&](std::size_t r) ORVANE_AMX {
            return s >= 4 ? _mm512_sub_epi32(_mm512_load_si512(rows[r]), _mm512_load_si512(before[r]))
                          : _mm512_load_si512(rows[r]);
        };
        const __m512i ones = _mm512_slli_epi32(row(0), 7);
        for (std::size_t t = 0; t < count; ++t) {
            const __m512i exact = _mm512_add_epi32(
                _mm512_add_epi32(_mm512_slli_epi32(row(2 + 2 * t), 8), row(1 + 2 * t)),
                _mm512_sub_epi32(ones, _mm512_set1_epi32(correction[g & 7][t])));
            const __m512 combined = _mm512_mul_ps(_mm512_set1_ps(act_scales[t][g]), w);
            const __m512 sum = _mm512_cvtepi32_ps(exact);
            const __m512 o = _mm512_load_ps(out[t] + c0);
            __m512 r = _mm512_fmadd_ps(combined, sum, o);
            if (separate != 0) r = _mm512_mask_add_ps(r, separate, o, _mm512_mul_ps(combined, sum));
            _mm512_store_ps(out[t] + c0, r);
        }
    };

    const auto store_sums = [&](std::size_t s) ORVANE_AMX {
        switch (s & 3) {
            case 0: ORVANE_TILE_STORE(0, sums[s & 7][0], 64); break;
            case 1: ORVANE_TILE_STORE(1, sums[s & 7][0], 64); break;
            case 2: ORVANE_TILE_STORE(2, sums[s & 7][0], 64); break;
            default: ORVANE_TILE_STORE(3, sums[s & 7][0], 64); break;
        }
    };
    // The step being computed, the one split two ahead and the one finished three behind.
    AmxStep ahead, behind;
    if (steps > 0) prepare_group(0);
    for (; ahead.s < 2 && ahead.s < steps; ahead.next(blocks)) split_weights(ahead);
    for (AmxStep step; step.s < steps; step.next(blocks)) {
        const std::size_t s = step.s, g = step.g;
        if (step.j == 0) {
            if (chunks == 1) {
                ORVANE_TILE_LOAD(4, left[g & 1][0][0][0], 64);
                ORVANE_TILE_LOAD(5, left[g & 1][0][1][0], 64);
            }
            if (g + 1 < groups) prepare_group(g + 1);
        }
        if (ahead.s < steps) {
            split_weights(ahead);
            ahead.next(blocks);
        }
        switch (s & 3) {
            case 0: ORVANE_AMX_BLOCK(0); break;
            case 1: ORVANE_AMX_BLOCK(1); break;
            case 2: ORVANE_AMX_BLOCK(2); break;
            default: ORVANE_AMX_BLOCK(3); break;
        }
        if (s >= 1) store_sums(s - 1);
        if (s >= 3) {
            finish(behind);
            behind.next(blocks);
        }
    }
    if (steps >= 1) store_sums(steps - 1);
    for (; behind.s < steps; behind.next(blocks)) finish(behind);
    _tile_release();
    for (std::size_t t = 0; t < count; ++t) std::copy_n(out[t], n_count, outputs[t]);
}

}  // namespace

ORVANE_AMX void int4_range_multi_amx(const uint32_t* packed, const uint16_t* scales, const int16_t* const* acts,
                                     const float* const* act_scales, float* const* outputs, std::size_t count,
                                     std::size_t k, std::size_t n, std::size_t n_start, std::size_t n_count,
                                     std::size_t group_size) {
    range_multi_amx<false>(packed, scales, acts, act_scales, outputs, count, k, n, n_start, n_count, group_size);
}

ORVANE_AMX void int8_range_multi_amx(const uint32_t* packed, const uint16_t* scales, const int16_t* const* acts,
                                     const float* const* act_scales, float* const* outputs, std::size_t count,
                                     std::size_t k, std::size_t n, std::size_t n_start, std::size_t n_count,
                                     std::size_t group_size) {
    range_multi_amx<true>(packed, scales, acts, act_scales, outputs, count, k, n, n_start, n_count, group_size);
}

#undef ORVANE_AMX_BLOCK

}  // namespace orvane::kernel::avx2::detail
