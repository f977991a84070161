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

// Lane sums of one 32-element block: weights w0 (elements 0…15) and w1 (16…31) as 16-bit values against
// the activation's 32 values at x.
inline __m256i block_lanes(__m256i w0, __m256i w1, const std::int16_t* x) {
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 16));
    return _mm256_add_epi32(_mm256_madd_epi16(w0, x0), _mm256_madd_epi16(w1, x1));
}

constexpr std::size_t kQ8_0Bytes = 34;
constexpr std::size_t kQ4_0Bytes = 18;
constexpr std::size_t kQ4_KBytes = 144;

}  // namespace

void matvec_q8_0_avx2(const std::uint8_t* weights, const std::int16_t* x, const float* x_scales,
                      std::size_t rows, std::size_t cols, float* out) {
    const std::size_t blocks = cols / 32;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* row = weights + r * blocks * kQ8_0Bytes;
        __m256 acc = _mm256_setzero_ps();
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::uint8_t* block = row + b * kQ8_0Bytes;
            const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 2));
            const __m256i w0 = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(q));
            const __m256i w1 = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(q, 1));
            const __m256i lanes = block_lanes(w0, w1, x + 32 * b);
            const float f = load_half(block) * x_scales[b];
            acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(lanes), _mm256_set1_ps(f), acc);
        }
        out[r] = hsum(acc);
    }
}

void matvec_q4_0_avx2(const std::uint8_t* weights, const std::int16_t* x, const float* x_scales,
                      const std::int32_t* x_sums, std::size_t rows, std::size_t cols, float* out) {
    const std::size_t blocks = cols / 32;
    const __m128i low_mask = _mm_set1_epi8(0x0F);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* row = weights + r * blocks * kQ4_0Bytes;
        __m256 acc = _mm256_setzero_ps();
        float correction = 0.0f;
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::uint8_t* block = row + b * kQ4_0Bytes;
            const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 2));
            const __m256i w0 = _mm256_cvtepu8_epi16(_mm_and_si128(q, low_mask));
            const __m256i w1 = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(q, 4), low_mask));
            const __m256i lanes = block_lanes(w0, w1, x + 32 * b);
            const float f = load_half(block) * x_scales[b];
            acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(lanes), _mm256_set1_ps(f), acc);
            correction = _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(f), _mm_set_ss(static_cast<float>(x_sums[b])),
                                                    _mm_set_ss(correction)));
        }
        out[r] = hsum(acc) - 8.0f * correction;
    }
}

void matvec_q4_k_avx2(const std::uint8_t* weights, const std::int16_t* x, const float* x_scales,
                      const std::int32_t* x_sums, std::size_t rows, std::size_t cols, float* out) {
    const std::size_t supers = cols / 256;
    const __m256i low_mask = _mm256_set1_epi8(0x0F);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* row = weights + r * supers * kQ4_KBytes;
        __m256 acc = _mm256_setzero_ps();
        float correction = 0.0f;
        for (std::size_t p = 0; p < supers; ++p) {
            const std::uint8_t* block = row + p * kQ4_KBytes;
            const float d = load_half(block);
            const float dmin = load_half(block + 2);
            const std::uint8_t* s = block + 4;
            const std::uint8_t* qs = block + 16;
            for (int pair = 0; pair < 4; ++pair) {
                const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs + 32 * pair));
                const __m256i lo = _mm256_and_si256(q, low_mask);
                const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q, 4), low_mask);
                for (int half = 0; half < 2; ++half) {
                    const int j = 2 * pair + half;
                    const __m256i nib = half == 0 ? lo : hi;
                    const std::size_t b = 8 * p + static_cast<std::size_t>(j);
                    const __m256i lanes = block_lanes(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(nib)),
                                                      _mm256_cvtepu8_epi16(_mm256_extracti128_si256(nib, 1)),
                                                      x + 32 * b);
                    int sc;
                    int m;
                    if (j < 4) {
                        sc = s[j] & 63;
                        m = s[j + 4] & 63;
                    } else {
                        sc = (s[j + 4] & 15) | ((s[j - 4] >> 6) << 4);
                        m = (s[j + 4] >> 4) | ((s[j] >> 6) << 4);
                    }
                    const float f = (d * static_cast<float>(sc)) * x_scales[b];
                    acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(lanes), _mm256_set1_ps(f), acc);
                    const float g = (dmin * static_cast<float>(m)) * x_scales[b];
                    correction = _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(g), _mm_set_ss(static_cast<float>(x_sums[b])),
                                                            _mm_set_ss(correction)));
                }
            }
        }
        out[r] = hsum(acc) - correction;
    }
}

}  // namespace orvane::gguf
