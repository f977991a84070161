#include "gguf_kernels/matvec_avx512.hpp"

#include <immintrin.h>

#include <algorithm>

#include "core/prefetch.hpp"
#include "gguf_kernels/q4_k_scales.hpp"
#include "kernel/avx2/transposed.hpp"

// Every function here carries the target attribute (the file itself is compiled for AVX2), so that no inline
// function of a shared header is instantiated with AVX-512 instructions for other callers.
//
// GCC 12's AVX-512 extract intrinsics leave their unused merge source "undefined" by initialising a variable from
// itself, which its own uninitialised-use warnings then report at every call site.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define ORVANE_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx512dq,fma,f16c")))

// How the AVX2 lanes map onto 512 bits: a block's eight lanes sum the word pairs (2l, 2l+1) of its first and of
// its second sixteen elements. Rows i and i+1 of a group share one register, row i in lanes 0-7 and row i+1 in
// lanes 8-15: their first sixteen weights widened to words side by side meet the block's first sixteen
// activation values repeated in both halves (one VPDPWSSD), then the second sixteen likewise (a second one
// into the same lanes): every lane holds the exact sum of the AVX2 form. The float update is one fused
// multiply-add per lane with the row's own factor in its half.
//
// The stream: while a group of four rows is summed, a group further on in memory (at least 8 KiB ahead) is
// prefetched into the outer cache levels, a few lines per step spread over the group's steps.

namespace orvane::gguf::detail {

bool use_avx512() { return kernel::avx2::avx512_in_use(); }

namespace {

constexpr std::size_t kQ8_0Bytes = 34;
constexpr std::size_t kQ4_0Bytes = 18;
constexpr std::size_t kQ4_KBytes = 144;

// How far ahead the stream is prefetched: whole groups of four rows, at least kPrefetchBytes. Short rows (a down
// projection's: 432 bytes at I = 768 in Q4_K) would otherwise prefetch only 1.7 KB ahead; measured on such
// matrices from DRAM, 8 KiB ahead streamed 4 % faster than one group.
constexpr std::size_t kPrefetchBytes = 8192;

std::size_t groups_ahead(std::size_t row_bytes) {
    return std::max<std::size_t>(1, (kPrefetchBytes + 4 * row_bytes - 1) / (4 * row_bytes));
}

// What the group at row r0 prefetches over its steps: the group `ahead` groups after it, and the first group also
// the groups in between (nothing before it prefetched them); nothing beyond the matrix.
RunPrefetch next_group(const std::uint8_t* weights, std::size_t r0, std::size_t rows, std::size_t row_bytes,
                     std::size_t ahead, std::size_t steps) {
    const std::size_t first = r0 == 0 ? 4 : r0 + 4 * ahead;
    const std::size_t end = std::min(rows, r0 + 4 * ahead + 4);
    const std::size_t count = first < end ? end - first : 0;
    return RunPrefetch(weights + first * row_bytes, count * row_bytes, steps);
}

// Rows i (low half) and i + 1 (high half): sixteen bytes at a and at b.
ORVANE_AVX512 inline __m256i pair16(const std::uint8_t* a, const std::uint8_t* b) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
}

// The sixteen activation values at x, in both halves.
ORVANE_AVX512 inline __m512i both_halves(const std::int16_t* x) {
    return _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x)));
}

// Row results of an accumulator pair: out[0] from lanes 0-7, out[1] from lanes 8-15.
ORVANE_AVX512 inline void store_pair(__m512 acc, float c0, float c1, float* out) {
    out[0] = hsum(_mm512_castps512_ps256(acc)) - c0;
    out[1] = hsum(_mm512_extractf32x8_ps(acc, 1)) - c1;
}

// Index vectors taking lane a into lanes 0-7 and lane b into lanes 8-15.
ORVANE_AVX512 inline __m512i spread(int a, int b) {
    return _mm512_mask_blend_epi32(0xFF00, _mm512_set1_epi32(a), _mm512_set1_epi32(b));
}

// Byte offsets of the block scales d of rows 0 .. 3 and blocks 0 .. 3 of a group (lane 4j + r: row r, block j).
ORVANE_AVX512 inline __m512i factor_offsets(std::size_t row_bytes, std::size_t block_bytes) {
    return _mm512_add_epi32(_mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3),
                                               _mm512_set1_epi32(static_cast<int>(row_bytes))),
                            _mm512_mullo_epi32(_mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3),
                                               _mm512_set1_epi32(static_cast<int>(block_bytes))));
}

// The block scales d of the group's four rows and blocks b .. b + 3 (lane 4j + r: row r, block b + j; lanes of
// blocks at or beyond `blocks` zero) times the activation scale of their block: f = d · s[b + j].
ORVANE_AVX512 inline __m512 block_factors(const std::uint8_t* group, __m512i offsets, std::size_t block_bytes,
                                          std::size_t b, std::size_t blocks, const float* x_scales) {
    const std::size_t left = std::min<std::size_t>(4, blocks - b);
    const __mmask16 live = static_cast<__mmask16>(left == 4 ? 0xFFFFu : (1u << (4 * left)) - 1u);
    const __m512i words =
        _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), live, offsets, group + b * block_bytes, 1);
    const __m512 d = _mm512_cvtph_ps(_mm512_cvtepi32_epi16(words));
    const __m512 s = _mm512_permutexvar_ps(_mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3),
                                           _mm512_castps128_ps512(_mm_maskz_loadu_ps(
                                               static_cast<__mmask8>((1u << left) - 1u), x_scales + b)));
    return _mm512_mul_ps(d, s);
}

// ---- Q8_0 and Q4_0 ----------------------------------------------------------------------------------------

// One block of a row pair: the sixteen lanes' exact sums.
template <bool Q4>
ORVANE_AVX512 inline __m512i pair_block(const std::uint8_t* a, const std::uint8_t* b, __m512i x_lo, __m512i x_hi) {
    if constexpr (Q4) {
        // Sixteen bytes per row: low nibbles are elements 0-15, high nibbles 16-31.
        const __m512i w = _mm512_cvtepu8_epi16(pair16(a + 2, b + 2));
        const __m512i lo = _mm512_and_si512(w, _mm512_set1_epi16(0x0F));
        const __m512i hi = _mm512_srli_epi16(w, 4);
        return _mm512_dpwssd_epi32(_mm512_madd_epi16(lo, x_lo), hi, x_hi);
    } else {
        const __m512i w0 = _mm512_cvtepi8_epi16(pair16(a + 2, b + 2));
        const __m512i w1 = _mm512_cvtepi8_epi16(pair16(a + 18, b + 18));
        return _mm512_dpwssd_epi32(_mm512_madd_epi16(w0, x_lo), w1, x_hi);
    }
}

template <bool Q4>
ORVANE_AVX512 void blocks32_groups(const std::uint8_t* weights, const std::int16_t* x, const float* x_scales,
                                   const std::int32_t* x_sums, std::size_t rows, std::size_t blocks, float* out) {
    constexpr std::size_t kBytes = Q4 ? kQ4_0Bytes : kQ8_0Bytes;
    const std::size_t row_bytes = blocks * kBytes;
    const __m512i offsets = factor_offsets(row_bytes, kBytes);
    const std::size_t ahead = groups_ahead(row_bytes), steps = (blocks + 3) / 4;
    // Lanes of the block factors (lane 4j + r) for rows (0, 1) and (2, 3) of block j, and for rows 0 .. 3.
    __m512i pick[4][2];
    __m512i rows4[4];
    for (int j = 0; j < 4; ++j) {
        pick[j][0] = spread(4 * j, 4 * j + 1);
        pick[j][1] = spread(4 * j + 2, 4 * j + 3);
        rows4[j] = _mm512_add_epi32(_mm512_set1_epi32(4 * j), _mm512_setr_epi32(0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                                  0, 0, 0, 0));
    }
    for (std::size_t r0 = 0; r0 + 4 <= rows; r0 += 4) {
        const std::uint8_t* g = weights + r0 * row_bytes;
        RunPrefetch prefetch = next_group(weights, r0, rows, row_bytes, ahead, steps);
        __m512 acc[2] = {_mm512_setzero_ps(), _mm512_setzero_ps()};
        __m128 corr = _mm_setzero_ps();
        for (std::size_t b = 0; b < blocks; b += 4) {
            prefetch.step();
            const __m512 f = block_factors(g, offsets, kBytes, b, blocks, x_scales);
            const std::size_t left = std::min<std::size_t>(4, blocks - b);
            alignas(16) float sums[4];
            if constexpr (Q4) {
                _mm_store_ps(sums, _mm_cvtepi32_ps(_mm_maskz_loadu_epi32(static_cast<__mmask8>((1u << left) - 1u),
                                                                         x_sums + b)));
            }
#pragma GCC unroll 4
            for (std::size_t j = 0; j < left; ++j) {
                const std::size_t blk = b + j;
                const __m512i x_lo = both_halves(x + 32 * blk);
                const __m512i x_hi = both_halves(x + 32 * blk + 16);
                const std::uint8_t* p = g + blk * kBytes;
#pragma GCC unroll 2
                for (int h = 0; h < 2; ++h) {
                    const __m512i lanes =
                        pair_block<Q4>(p + 2 * h * row_bytes, p + (2 * h + 1) * row_bytes, x_lo, x_hi);
                    acc[h] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(lanes), _mm512_permutexvar_ps(pick[j][h], f), acc[h]);
                }
                if constexpr (Q4) {
                    // c = fma(f, float(sum[b]), c) for the four rows at once (lanes 4j .. 4j + 3 of f).
                    const __m128 fj = _mm512_castps512_ps128(_mm512_permutexvar_ps(rows4[j], f));
                    corr = _mm_fmadd_ps(fj, _mm_broadcast_ss(sums + j), corr);
                }
            }
        }
        float c[4] = {};
        if constexpr (Q4) {
            _mm_storeu_ps(c, _mm_mul_ps(_mm_set1_ps(8.0f), corr));
        }
        store_pair(acc[0], c[0], c[1], out + r0);
        store_pair(acc[1], c[2], c[3], out + r0 + 2);
    }
}

// ---- Q4_K -------------------------------------------------------------------------------------------------

ORVANE_AVX512 inline __m512i lane4(__m128i v) { return _mm512_broadcast_i32x4(v); }

// The factors of super-block p for the group's four rows (row r at g + r × row_bytes): f01 holds row 0's
// f[j] = (d · sc[j]) · s[j] in lanes 0-7 and row 1's in lanes 8-15, f23 rows 2 and 3; g01 and g23 the same with
// dmin and the mins. The scale bytes are unpacked as q4_k_scales_mins does, one row per 128-bit lane.
ORVANE_AVX512 inline void q4_k_factors4(const std::uint8_t* g, std::size_t row_bytes, const float* xs8, __m512& f01,
                                        __m512& f23, __m512& g01, __m512& g23) {
    __m512i v = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g + 4)));
    v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + row_bytes + 4)), 1);
    v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + 2 * row_bytes + 4)), 2);
    v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + 3 * row_bytes + 4)), 3);
    const __m512i low =
        _mm512_shuffle_epi8(v, lane4(_mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 8, 9, 10, 11)));
    const __m512i high =
        _mm512_shuffle_epi8(v, lane4(_mm_setr_epi8(-1, -1, -1, -1, 0, 1, 2, 3, -1, -1, -1, -1, 4, 5, 6, 7)));
    const __m512i six = _mm512_set1_epi8(63), four = _mm512_set1_epi8(15);
    const __m512i lo6 = _mm512_and_si512(low, six);
    const __m512i lo4 = _mm512_and_si512(low, four);
    const __m512i hi4 = _mm512_and_si512(_mm512_srli_epi16(low, 4), four);
    const __m512i first = lane4(_mm_setr_epi8(-1, -1, -1, -1, 0, 0, 0, 0, -1, -1, -1, -1, 0, 0, 0, 0));
    const __m512i sc_hi = lane4(_mm_setr_epi8(0, 0, 0, 0, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0));
    __m512i r = _mm512_or_si512(_mm512_and_si512(first, lo6), _mm512_and_si512(sc_hi, lo4));
    r = _mm512_or_si512(r, _mm512_andnot_si512(_mm512_or_si512(first, sc_hi), hi4));
    const __m512i top = _mm512_and_si512(
        _mm512_srli_epi16(_mm512_and_si512(high, _mm512_set1_epi8(static_cast<char>(0xC0))), 2), _mm512_set1_epi8(0x30));
    r = _mm512_or_si512(r, top);
    // Quadwords sc0 sc1 sc2 sc3 m0 m1 m2 m3.
    const __m512i q = _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7), r);
    const __m512 sc01 = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm512_castsi512_si128(q)));
    const __m512 sc23 = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(q, 1)));
    const __m512 m01 = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(q, 2)));
    const __m512 m23 = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(q, 3)));
    // d and dmin of the four rows: d0 dmin0 d1 dmin1 ... as f32.
    const __m512 dd = _mm512_castps256_ps512(_mm256_cvtph_ps(_mm_i32gather_epi32(
        reinterpret_cast<const int*>(g), _mm_mullo_epi32(_mm_setr_epi32(0, 1, 2, 3), _mm_set1_epi32(static_cast<int>(row_bytes))), 1)));
    const __m512 d01 = _mm512_permutexvar_ps(spread(0, 2), dd), d23 = _mm512_permutexvar_ps(spread(4, 6), dd);
    const __m512 n01 = _mm512_permutexvar_ps(spread(1, 3), dd), n23 = _mm512_permutexvar_ps(spread(5, 7), dd);
    const __m512 s = _mm512_broadcast_f32x8(_mm256_loadu_ps(xs8));
    f01 = _mm512_mul_ps(_mm512_mul_ps(d01, sc01), s);
    f23 = _mm512_mul_ps(_mm512_mul_ps(d23, sc23), s);
    g01 = _mm512_mul_ps(_mm512_mul_ps(n01, m01), s);
    g23 = _mm512_mul_ps(_mm512_mul_ps(n23, m23), s);
}

ORVANE_AVX512 void q4_k_groups(const std::uint8_t* weights, const std::int16_t* x, const float* x_scales,
                               const std::int32_t* x_sums, std::size_t rows, std::size_t supers, float* out) {
    const std::size_t row_bytes = supers * kQ4_KBytes;
    __m512i pick[8];
    // Lanes j, 8 + j, 16 + j, 24 + j of a pair of factor registers: sub-block j of rows 0 .. 3.
    __m512i rows4[8];
    for (int j = 0; j < 8; ++j) {
        pick[j] = spread(j, 8 + j);
        rows4[j] = _mm512_add_epi32(_mm512_set1_epi32(j), _mm512_setr_epi32(0, 8, 16, 24, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                              0, 0, 0, 0));
    }
    const std::size_t ahead = groups_ahead(row_bytes), steps = supers * 4;
    const __m512i nibble = _mm512_set1_epi16(0x0F);
    for (std::size_t r0 = 0; r0 + 4 <= rows; r0 += 4) {
        const std::uint8_t* g = weights + r0 * row_bytes;
        RunPrefetch prefetch = next_group(weights, r0, rows, row_bytes, ahead, steps);
        __m512 acc[2] = {_mm512_setzero_ps(), _mm512_setzero_ps()};
        __m128 corr = _mm_setzero_ps();
        for (std::size_t p = 0; p < supers; ++p) {
            // f (and g) of rows (0, 1) and (2, 3): row 2h in lanes 0-7, row 2h + 1 in lanes 8-15.
            __m512 f[2], gm[2];
            q4_k_factors4(g + p * kQ4_KBytes, row_bytes, x_scales + 8 * p, f[0], f[1], gm[0], gm[1]);
            alignas(32) float sums[8];
            _mm256_store_ps(sums, _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x_sums + 8 * p))));
            for (int q = 0; q < 4; ++q) {
                prefetch.step();
                const std::size_t b = 8 * p + 2 * static_cast<std::size_t>(q);
                const __m512i xe_lo = both_halves(x + 32 * b), xe_hi = both_halves(x + 32 * b + 16);
                const __m512i xo_lo = both_halves(x + 32 * b + 32), xo_hi = both_halves(x + 32 * b + 48);
#pragma GCC unroll 2
                for (int h = 0; h < 2; ++h) {
                    // Sub-blocks 2q (low nibbles) and 2q + 1 (high nibbles) of the 32 bytes at qs + 32q.
                    const std::uint8_t* a = g + (2 * h) * row_bytes + p * kQ4_KBytes + 16 + 32 * q;
                    const std::uint8_t* c = a + row_bytes;
                    const __m512i w0 = _mm512_cvtepu8_epi16(pair16(a, c));
                    const __m512i w1 = _mm512_cvtepu8_epi16(pair16(a + 16, c + 16));
                    const __m512i even = _mm512_dpwssd_epi32(_mm512_madd_epi16(_mm512_and_si512(w0, nibble), xe_lo),
                                                             _mm512_and_si512(w1, nibble), xe_hi);
                    const __m512i odd = _mm512_dpwssd_epi32(_mm512_madd_epi16(_mm512_srli_epi16(w0, 4), xo_lo),
                                                            _mm512_srli_epi16(w1, 4), xo_hi);
                    acc[h] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(even), _mm512_permutexvar_ps(pick[2 * q], f[h]),
                                             acc[h]);
                    acc[h] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(odd), _mm512_permutexvar_ps(pick[2 * q + 1], f[h]),
                                             acc[h]);
                }
                // c = fma(g, float(sum[b]), c) for the four rows at once, sub-blocks 2q then 2q + 1.
                for (int k = 0; k < 2; ++k) {
                    const int j = 2 * q + k;
                    const __m128 gj = _mm512_castps512_ps128(_mm512_permutex2var_ps(gm[0], rows4[j], gm[1]));
                    corr = _mm_fmadd_ps(gj, _mm_broadcast_ss(sums + j), corr);
                }
            }
        }
        float c[4];
        _mm_storeu_ps(c, corr);
        store_pair(acc[0], c[0], c[1], out + r0);
        store_pair(acc[1], c[2], c[3], out + r0 + 2);
    }
}

}  // namespace

void q8_0_groups_avx512(const std::uint8_t* weights, const std::int16_t* x, const float* x_scales, std::size_t rows,
                        std::size_t blocks, float* out) {
    blocks32_groups<false>(weights, x, x_scales, nullptr, rows, blocks, out);
}

void q4_0_groups_avx512(const std::uint8_t* weights, const std::int16_t* x, const float* x_scales,
                        const std::int32_t* x_sums, std::size_t rows, std::size_t blocks, float* out) {
    blocks32_groups<true>(weights, x, x_scales, x_sums, rows, blocks, out);
}

void q4_k_groups_avx512(const std::uint8_t* weights, const std::int16_t* x, const float* x_scales,
                        const std::int32_t* x_sums, std::size_t rows, std::size_t supers, float* out) {
    q4_k_groups(weights, x, x_scales, x_sums, rows, supers, out);
}

}  // namespace orvane::gguf::detail
