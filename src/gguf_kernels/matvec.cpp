#include "gguf_kernels/matvec.hpp"

#include <immintrin.h>

#include <cstring>

namespace orvane::gguf {

namespace {

inline float load_half(const std::uint8_t* p) {
    std::uint16_t h;
    std::memcpy(&h, p, sizeof h);
    return _cvtsh_ss(h);
}

// ((a0 + a4) + (a2 + a6)) + ((a1 + a5) + (a3 + a7)).
inline float hsum(__m256 a) {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

constexpr std::size_t kQ8_0Bytes = 34;
constexpr std::size_t kQ4_0Bytes = 18;
constexpr std::size_t kQ4_KBytes = 144;

}  // namespace

// Each kernel walks kRows rows at once (then the remaining rows one by one): the rows' accumulators form
// independent chains of fused multiply-adds and share the activation loads; every row's own sequence of
// operations is the one described above, so the result does not depend on how rows are grouped.
constexpr int kRows = 4;

namespace {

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
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 32 * b));
        const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 32 * b + 16));
#pragma GCC unroll 4
        for (int i = 0; i < R; ++i) {
            const std::uint8_t* block = row[i] + b * kQ8_0Bytes;
            const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 2));
            const __m256i w0 = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(q));
            const __m256i w1 = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(q, 1));
            const __m256i lanes = _mm256_add_epi32(_mm256_madd_epi16(w0, x0), _mm256_madd_epi16(w1, x1));
            const float f = load_half(block) * x_scales[b];
            acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(lanes), _mm256_set1_ps(f), acc[i]);
        }
    }
    for (int i = 0; i < R; ++i) out[r0 + static_cast<std::size_t>(i)] = hsum(acc[i]);
}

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
        const __m128 sum = _mm_set_ss(static_cast<float>(x_sums[b]));
#pragma GCC unroll 4
        for (int i = 0; i < R; ++i) {
            const std::uint8_t* block = row[i] + b * kQ4_0Bytes;
            const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 2));
            const __m256i w0 = _mm256_cvtepu8_epi16(_mm_and_si128(q, low_mask));
            const __m256i w1 = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(q, 4), low_mask));
            const __m256i lanes = _mm256_add_epi32(_mm256_madd_epi16(w0, x0), _mm256_madd_epi16(w1, x1));
            const float f = load_half(block) * x_scales[b];
            acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(lanes), _mm256_set1_ps(f), acc[i]);
            correction[i] = _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(f), sum, _mm_set_ss(correction[i])));
        }
    }
    for (int i = 0; i < R; ++i) out[r0 + static_cast<std::size_t>(i)] = hsum(acc[i]) - 8.0f * correction[i];
}

// The eight 6-bit scales and mins of a Q4_K super-block's 12 scale bytes at s, as bytes: sc[0..7] in bytes 0-7,
// m[0..7] in bytes 8-15. Sub-block j < 4: sc = s[j] & 63, m = s[j + 4] & 63; j >= 4: sc = (s[j + 4] & 15) |
// ((s[j - 4] >> 6) << 4), m = (s[j + 4] >> 4) | ((s[j] >> 6) << 4).
inline __m128i q4_k_scales_mins(const std::uint8_t* s) {
    std::uint8_t bytes[16] = {};
    std::memcpy(bytes, s, 12);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    // Low parts: s[0..3], s[8..11], s[4..7], s[8..11]; high parts (j >= 4): s[0..3] for sc, s[4..7] for m.
    const __m128i low = _mm_shuffle_epi8(v, _mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 8, 9, 10, 11));
    const __m128i high = _mm_shuffle_epi8(v, _mm_setr_epi8(-1, -1, -1, -1, 0, 1, 2, 3, -1, -1, -1, -1, 4, 5, 6, 7));
    const __m128i six = _mm_set1_epi8(63), four = _mm_set1_epi8(15);
    // Bytes 0-3 and 8-11: & 63; bytes 4-7: & 15; bytes 12-15: >> 4.
    const __m128i lo6 = _mm_and_si128(low, six);
    const __m128i lo4 = _mm_and_si128(low, four);
    const __m128i hi4 = _mm_and_si128(_mm_srli_epi16(low, 4), four);
    const __m128i first = _mm_setr_epi8(-1, -1, -1, -1, 0, 0, 0, 0, -1, -1, -1, -1, 0, 0, 0, 0);
    const __m128i sc_hi = _mm_setr_epi8(0, 0, 0, 0, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0);
    __m128i r = _mm_or_si128(_mm_and_si128(first, lo6), _mm_and_si128(sc_hi, lo4));
    r = _mm_or_si128(r, _mm_andnot_si128(_mm_or_si128(first, sc_hi), hi4));
    // (x >> 6) << 4 = (x & 0xC0) >> 2 on the high parts (zero elsewhere).
    const __m128i top = _mm_and_si128(_mm_srli_epi16(_mm_and_si128(high, _mm_set1_epi8(static_cast<char>(0xC0))), 2),
                                      _mm_set1_epi8(0x30));
    return _mm_or_si128(r, top);
}

// The eight bytes at `bytes` (low half of a vector) as f32.
inline __m256 bytes_to_f32(__m128i bytes) { return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)); }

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
        for (int i = 0; i < R; ++i) {
            const std::uint8_t* block = row[i] + p * kQ4_KBytes;
            const __m128i sm = q4_k_scales_mins(block + 4);
            f[i] = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(load_half(block)), bytes_to_f32(sm)), xs);
            g[i] = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(load_half(block + 2)),
                                               bytes_to_f32(_mm_srli_si128(sm, 8))),
                                 xs);
        }
        for (int j = 0; j < 8; ++j) {
            const std::size_t b = 8 * p + static_cast<std::size_t>(j);
            const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 32 * b));
            const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 32 * b + 16));
            const __m128 sum = _mm_set_ss(static_cast<float>(x_sums[b]));
            const __m256i lane = _mm256_set1_epi32(j);
#pragma GCC unroll 4
            for (int i = 0; i < R; ++i) {
                const std::uint8_t* block = row[i] + p * kQ4_KBytes;
                // Sub-blocks 2q and 2q + 1 are the low and high nibbles of the 32 bytes at qs + 32q.
                const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 16 + 32 * (j / 2)));
                const __m256i nib = (j & 1) == 0 ? _mm256_and_si256(q, low_mask)
                                                 : _mm256_and_si256(_mm256_srli_epi16(q, 4), low_mask);
                const __m256i lanes =
                    _mm256_add_epi32(_mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(nib)), x0),
                                     _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(nib, 1)), x1));
                acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(lanes), _mm256_permutevar8x32_ps(f[i], lane), acc[i]);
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
    std::size_t r = 0;
    for (; r + kRows <= rows; r += kRows) four(r);
    for (; r < rows; ++r) one(r);
}

}  // namespace

void matvec_q8_0_avx2(const std::uint8_t* weights, const std::int16_t* x, const float* x_scales,
                      std::size_t rows, std::size_t cols, float* out) {
    const std::size_t blocks = cols / 32;
    by_rows(
        rows, [&](std::size_t r) { q8_0_rows<kRows>(weights, x, x_scales, r, blocks, out); },
        [&](std::size_t r) { q8_0_rows<1>(weights, x, x_scales, r, blocks, out); });
}

void matvec_q4_0_avx2(const std::uint8_t* weights, const std::int16_t* x, const float* x_scales,
                      const std::int32_t* x_sums, std::size_t rows, std::size_t cols, float* out) {
    const std::size_t blocks = cols / 32;
    by_rows(
        rows, [&](std::size_t r) { q4_0_rows<kRows>(weights, x, x_scales, x_sums, r, blocks, out); },
        [&](std::size_t r) { q4_0_rows<1>(weights, x, x_scales, x_sums, r, blocks, out); });
}

void matvec_q4_k_avx2(const std::uint8_t* weights, const std::int16_t* x, const float* x_scales,
                      const std::int32_t* x_sums, std::size_t rows, std::size_t cols, float* out) {
    const std::size_t supers = cols / 256;
    by_rows(
        rows, [&](std::size_t r) { q4_k_rows<kRows>(weights, x, x_scales, x_sums, r, supers, out); },
        [&](std::size_t r) { q4_k_rows<1>(weights, x, x_scales, x_sums, r, supers, out); });
}

}  // namespace orvane::gguf
