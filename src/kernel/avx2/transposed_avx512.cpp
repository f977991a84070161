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
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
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

}  // namespace orvane::kernel::avx2::detail
