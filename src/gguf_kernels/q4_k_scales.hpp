#pragma once
// The Q4_K super-block's twelve scale bytes unpacked with byte shuffles (internal to the GGUF kernels). Internal
// linkage on purpose: each kernel file gets its own copy compiled for its own instruction set, so that no copy
// built for AVX-512 can be picked by the linker for an AVX2 caller.

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace orvane::gguf {

namespace {

// The eight 6-bit scales and mins of a Q4_K super-block's 12 scale bytes at s, as bytes: sc[0..7] in bytes 0-7,
// m[0..7] in bytes 8-15. Sub-block j < 4: sc = s[j] & 63, m = s[j + 4] & 63; j >= 4: sc = (s[j + 4] & 15) |
// ((s[j - 4] >> 6) << 4), m = (s[j + 4] >> 4) | ((s[j] >> 6) << 4).
// Reads sixteen bytes at s (the super-block's first four quant bytes follow its scale bytes), uses twelve.
inline __m128i q4_k_scales_mins(const std::uint8_t* s) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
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

// Per row of a Q4_K super-block at `block`, the eight sub-blocks' f[j] = (d · sc[j]) · s[j] and
// g[j] = (dmin · m[j]) · s[j], with s the activation scales of the eight sub-blocks.
inline void q4_k_factors(const std::uint8_t* block, __m256 xs, __m256& f, __m256& g) {
    const __m128i sm = q4_k_scales_mins(block + 4);
    f = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(load_half(block)), bytes_to_f32(sm)), xs);
    g = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(load_half(block + 2)), bytes_to_f32(_mm_srli_si128(sm, 8))), xs);
}

}  // namespace

}  // namespace orvane::gguf
