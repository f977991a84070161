/*
 * Computes the three quantized matrix-vector products with AVX2 and quantizes the activation
 * vector they consume. quantize_block32_avx2 must run first: it yields the INT16 values, per-block
 * scales and per-block sums that every kernel reads. Each public matvec either hands whole groups
 * of four rows to the AVX-512 group kernels and finishes the leftover rows with the one-row AVX2
 * template, or walks all rows through by_rows. Each row writes only its own out entry, so the two
 * paths can split rows freely.
 */
#include "gguf_kernels/matvec.hpp"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "gguf_kernels/matvec_avx512.hpp"
#include "gguf_kernels/q4_k_scales.hpp"
#include "kernel/avx2/activation.hpp"
#include "kernel/avx2/round_i16.hpp"

namespace orvane::gguf {

namespace {

// One Q8_0 block is 2 bytes of f16 scale d followed by 32 signed bytes, read at +2.
constexpr std::size_t kQ8_0Bytes = 34;
// One Q4_0 block is 2 bytes of d followed by 16 bytes holding 32 nibbles.
constexpr std::size_t kQ4_0Bytes = 18;
// Q4_K super-block covering 256 inputs: d is read at byte 0 and the 128 nibble bytes start at +16.
constexpr std::size_t kQ4_KBytes = 144;

}  // namespace

// Each kernel walks kRows rows at once (then the remaining rows one by one): the rows' accumulators form
// independent chains of fused multiply-adds and share the activation loads; every row's own sequence of
// operations is the one described above, so the result does not depend on how rows are grouped.
constexpr int kRows = 4;

namespace {

// Row r0 + i starts at r0 + i whole rows of blocks × 34 bytes. Each lane sums at most four
// products of magnitude ≤ 128 × 32767, below 2^24, so the int32 lane sums convert to float
// exactly.
template <int R>
void q8_0_rows(const std::uint8_t* weights, const std::int16_t* x, const float* x_scales, std::size_t r0,
               std::size_t blocks, float* out) {
    __m256 acc[R];
    const std::uint8_t* row[R];
    for (int i = 0; i < R; ++i) {
        acc[i] = _mm256_setzero_ps();
        row[i] = weights + (r0 + static_cast<std::size_t>(i)) * blocks * kQ8_0Bytes;
    }
    for (std::size_t b = 0; b < blocks; ++b) {
        // Elements 0-15 and 16-31 of activation block b are loaded once and shared by all R rows.
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 32 * b));
        const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 32 * b + 16));
#pragma GCC unroll 4
        for (int i = 0; i < R; ++i) {
            const std::uint8_t* block = row[i] + b * kQ8_0Bytes;
            const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 2));
            // The low 16 weight bytes pair with x0 and the high 16 with x1, so madd gives lane l
            // the four terms listed in the header.
            const __m256i w0 = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(q));
            const __m256i w1 = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(q, 1));
            const __m256i lanes = _mm256_add_epi32(_mm256_madd_epi16(w0, x0), _mm256_madd_epi16(w1, x1));
            // f is formed per row and block as one f32 multiply, in the same order the AVX-512
            // path's block_factors uses.
            const float f = load_half(block) * x_scales[b];
            acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(lanes), _mm256_set1_ps(f), acc[i]);
        }
    }
    for (int i = 0; i < R; ++i) out[r0 + static_cast<std::size_t>(i)] = hsum(acc[i]);
}

// Nibbles are stored unsigned (0-15) for a weight centred at 8. Σ(n − 8)·q = Σn·q − 8·Σq, so the
// kernel accumulates unsigned products and subtracts 8·Σ f·sum[b] once at the end.
template <int R>
void q4_0_rows(const std::uint8_t* weights, const std::int16_t* x, const float* x_scales, const std::int32_t* x_sums,
               std::size_t r0, std::size_t blocks, float* out) {
    const __m128i low_mask = _mm_set1_epi8(0x0F);
    __m256 acc[R];
    float correction[R];
    const std::uint8_t* row[R];
    for (int i = 0; i < R; ++i) {
        acc[i] = _mm256_setzero_ps();
        correction[i] = 0.0f;
        row[i] = weights + (r0 + static_cast<std::size_t>(i)) * blocks * kQ4_0Bytes;
    }
    for (std::size_t b = 0; b < blocks; ++b) {
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 32 * b));
        const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 32 * b + 16));
        // The block's i32 sum of q, converted once and shared by all rows' correction updates.
        const __m128 sum = _mm_set_ss(static_cast<float>(x_sums[b]));
#pragma GCC unroll 4
        for (int i = 0; i < R; ++i) {
            const std::uint8_t* block = row[i] + b * kQ4_0Bytes;
            const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 2));
            const __m256i w0 = _mm256_cvtepu8_epi16(_mm_and_si128(q, low_mask));
            // The high nibbles are elements 16-31. Shifting 16-bit words by 4 pulls bits in from
            // the neighbouring byte, which the mask then removes.
            const __m256i w1 = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(q, 4), low_mask));
            const __m256i lanes = _mm256_add_epi32(_mm256_madd_epi16(w0, x0), _mm256_madd_epi16(w1, x1));
            const float f = load_half(block) * x_scales[b];
            acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(lanes), _mm256_set1_ps(f), acc[i]);
            // The scalar FMA keeps c rounded exactly as the reference fma(f, float(sum[b]), c).
            correction[i] = _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(f), sum, _mm_set_ss(correction[i])));
        }
    }
    for (int i = 0; i < R; ++i) out[r0 + static_cast<std::size_t>(i)] = hsum(acc[i]) - 8.0f * correction[i];
}

// Like q4_0_rows, but each of the eight 32-element sub-blocks carries its own factor f and min
// term g, computed once per super-block.
template <int R>
void q4_k_rows(const std::uint8_t* weights, const std::int16_t* x, const float* x_scales, const std::int32_t* x_sums,
               std::size_t r0, std::size_t supers, float* out) {
    const __m256i low_mask = _mm256_set1_epi8(0x0F);
    __m256 acc[R];
    __m128 correction[R];
    const std::uint8_t* row[R];
    for (int i = 0; i < R; ++i) {
        acc[i] = _mm256_setzero_ps();
        correction[i] = _mm_setzero_ps();
        row[i] = weights + (r0 + static_cast<std::size_t>(i)) * supers * kQ4_KBytes;
    }
    for (std::size_t p = 0; p < supers; ++p) {
        // Per row: f[j] = (d · sc[j]) · s[8p + j] and g[j] = (dmin · m[j]) · s[8p + j] for the eight sub-blocks.
        const __m256 xs = _mm256_loadu_ps(x_scales + 8 * p);
        __m256 f[R], g[R];
#pragma GCC unroll 4
        for (int i = 0; i < R; ++i) q4_k_factors(row[i] + p * kQ4_KBytes, xs, f[i], g[i]);
        for (int j = 0; j < 8; ++j) {
            const std::size_t b = 8 * p + static_cast<std::size_t>(j);
            const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 32 * b));
            const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 32 * b + 16));
            const __m128 sum = _mm_set_ss(static_cast<float>(x_sums[b]));
            // Index vector that broadcasts element j of f[i] or g[i] to every lane.
            const __m256i lane = _mm256_set1_epi32(j);
#pragma GCC unroll 4
            for (int i = 0; i < R; ++i) {
                const std::uint8_t* block = row[i] + p * kQ4_KBytes;
                // Sub-blocks 2q and 2q + 1 are the low and high nibbles of the 32 bytes at qs + 32q.
                const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 16 + 32 * (j / 2)));
                // Example: j = 5 reads the bytes at +16 + 64, the same bytes as j = 4, and keeps
                // the high nibbles.
                const __m256i nib = (j & 1) == 0 ? _mm256_and_si256(q, low_mask)
                                                 : _mm256_and_si256(_mm256_srli_epi16(q, 4), low_mask);
                const __m256i lanes =
                    _mm256_add_epi32(_mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(nib)), x0),
                                     _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(nib, 1)), x1));
                acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(lanes), _mm256_permutevar8x32_ps(f[i], lane), acc[i]);
                // Only the low element of correction is meaningful; the permute broadcasts g[j],
                // and the cast keeps lane 0.
                correction[i] =
                    _mm_fmadd_ss(_mm256_castps256_ps128(_mm256_permutevar8x32_ps(g[i], lane)), sum, correction[i]);
            }
        }
    }
    for (int i = 0; i < R; ++i) out[r0 + static_cast<std::size_t>(i)] = hsum(acc[i]) - _mm_cvtss_f32(correction[i]);
}

// Rows in groups of kRows, then one by one.
template <class Rows4, class Rows1>
void by_rows(std::size_t rows, const Rows4& four, const Rows1& one) {
    // Example: with rows = 10, groups start at 0 and 4, and rows 8 and 9 go one by one.
    std::size_t r = 0;
    for (; r + kRows <= rows; r += kRows) four(r);
    for (; r < rows; ++r) one(r);
}

// The AVX-512 forms take the groups of four rows when the processor has them and a group's gather offsets fit in
// 32 bits; the remaining rows go one by one.
bool wide_groups(std::size_t rows, std::size_t row_bytes) {
    // The gather offsets reach up to 3·row_bytes + 3·block bytes. With row_bytes ≤ 2^28 this is
    // under 3·2^28 plus a little, within signed 32 bits. At least four rows are needed to form any
    // group.
    return rows >= 4 && row_bytes <= (std::size_t{1} << 28) && detail::use_avx512();
}

}  // namespace

void matvec_q8_0_avx2(const std::uint8_t* weights, const std::int16_t* x, const float* x_scales,
                      std::size_t rows, std::size_t cols, float* out) {
    const std::size_t blocks = cols / 32;
    // With zero blocks the AVX-512 path is skipped; by_rows still writes out, with all-zero
    // accumulators giving 0.
    if (blocks > 0 && wide_groups(rows, blocks * kQ8_0Bytes)) {
        detail::q8_0_groups_avx512(weights, x, x_scales, rows, blocks, out);
        // rows / 4 * 4 is the first row not in a full group. For rows = 10 that is 8, so rows 8
        // and 9 use the one-row kernel.
        for (std::size_t r = rows / 4 * 4; r < rows; ++r) q8_0_rows<1>(weights, x, x_scales, r, blocks, out);
        return;
    }
    by_rows(
        rows, [&](std::size_t r) { q8_0_rows<kRows>(weights, x, x_scales, r, blocks, out); },
        [&](std::size_t r) { q8_0_rows<1>(weights, x, x_scales, r, blocks, out); });
}

void matvec_q4_0_avx2(const std::uint8_t* weights, const std::int16_t* x, const float* x_scales,
                      const std::int32_t* x_sums, std::size_t rows, std::size_t cols, float* out) {
    const std::size_t blocks = cols / 32;
    if (blocks > 0 && wide_groups(rows, blocks * kQ4_0Bytes)) {
        detail::q4_0_groups_avx512(weights, x, x_scales, x_sums, rows, blocks, out);
        for (std::size_t r = rows / 4 * 4; r < rows; ++r) q4_0_rows<1>(weights, x, x_scales, x_sums, r, blocks, out);
        return;
    }
    by_rows(
        rows, [&](std::size_t r) { q4_0_rows<kRows>(weights, x, x_scales, x_sums, r, blocks, out); },
        [&](std::size_t r) { q4_0_rows<1>(weights, x, x_scales, x_sums, r, blocks, out); });
}

void matvec_q4_k_avx2(const std::uint8_t* weights, const std::int16_t* x, const float* x_scales,
                      const std::int32_t* x_sums, std::size_t rows, std::size_t cols, float* out) {
    // Only whole super-blocks of 256 inputs count, so cols = 700 uses two and ignores the last 188
    // columns.
    const std::size_t supers = cols / 256;
    if (supers > 0 && wide_groups(rows, supers * kQ4_KBytes)) {
        detail::q4_k_groups_avx512(weights, x, x_scales, x_sums, rows, supers, out);
        for (std::size_t r = rows / 4 * 4; r < rows; ++r) q4_k_rows<1>(weights, x, x_scales, x_sums, r, supers, out);
        return;
    }
    by_rows(
        rows, [&](std::size_t r) { q4_k_rows<kRows>(weights, x, x_scales, x_sums, r, supers, out); },
        [&](std::size_t r) { q4_k_rows<1>(weights, x, x_scales, x_sums, r, supers, out); });
}

// Writes 32·blocks values to q, and one entry per block to scales and to sums. The kernels later
// index all three by block b.
void quantize_block32_avx2(const float* x, std::size_t blocks, std::int16_t* q, float* scales, std::int32_t* sums) {
    // Clearing the sign bit gives |x| without a branch.
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    for (std::size_t b = 0; b < blocks; ++b) {
        const float* v = x + 32 * b;
        __m256 vmax = _mm256_setzero_ps();
        for (int i = 0; i < 4; ++i)  // the second operand wins when |x| is NaN, so NaN is ignored
            vmax = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(v + 8 * i), abs_mask), vmax);
        // Reduces the eight running maxima to one: halves, then pairs, then the final two.
        const __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(vmax), _mm256_extractf128_ps(vmax, 1));
        const __m128 m2 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
        const float amax = _mm_cvtss_f32(_mm_max_ss(m2, _mm_shuffle_ps(m2, m2, 1)));
        // The scale goes to scales[b] for the kernels; the inverse multiplies the values, so
        // quantization costs no division per element.
        const kernel::avx2::Int16Scaling scaling = kernel::avx2::int16_scaling(amax);
        scales[b] = scaling.scale;
        const __m256 vinv = _mm256_set1_ps(scaling.inv);
        __m256i levels[4];
        __m256i sum = _mm256_setzero_si256();
        for (int i = 0; i < 4; ++i) {
            // The sum is taken over these 32-bit levels, before packing to 16 bits.
            levels[i] = kernel::avx2::round_away_to_i16_epi32(_mm256_mul_ps(_mm256_loadu_ps(v + 8 * i), vinv));
            sum = _mm256_add_epi32(sum, levels[i]);
        }
        // packs interleaves the 128-bit halves; the quadword permutation puts the values back in order.
        const __m256i q01 = _mm256_permute4x64_epi64(_mm256_packs_epi32(levels[0], levels[1]), 0xD8);
        // 0xD8 selects quadwords 0, 2, 1, 3. That turns the packed order a0-3 b0-3 a4-7 b4-7 into
        // a0-7 b0-7.
        const __m256i q23 = _mm256_permute4x64_epi64(_mm256_packs_epi32(levels[2], levels[3]), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + 32 * b), q01);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + 32 * b + 16), q23);
        // Horizontal add of the eight partial sums. The total of 32 clamped 16-bit values is under
        // 2^20 in magnitude, so it fits in the 32-bit result.
        const __m128i s4 = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
        const __m128i s2 = _mm_add_epi32(s4, _mm_unpackhi_epi64(s4, s4));
        sums[b] = _mm_cvtsi128_si32(_mm_add_epi32(s2, _mm_shuffle_epi32(s2, 1)));
    }
}

}  // namespace orvane::gguf
