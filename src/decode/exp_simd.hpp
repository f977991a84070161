#pragma once
// The single-precision exponential of eight lanes with, lane for lane, the bits of the C library's `expf`
// (`std::exp(float)`), which the softmaxes and gates are defined by.
//
// Each lane is evaluated in double precision (relative error below 2^-42) and rounded once to float. Where that
// value lies so close to the midpoint between two floats that a relative change of 2^-31 would round it the other
// way, the true exponential might round either way, and so might the library (its own error before its final
// rounding reaches about 2^-33: with a margin of 2^-32 no lane of the range differed yet, with 2^-34 some did);
// those lanes, and every lane above 88.5 (results near or beyond the largest float) or NaN, take `std::exp`
// itself; below -104 the result is +0. Elsewhere both round the true value to the same float. A sweep of every
// float from -infinity to 88.5 found no difference; the test repeats a dense part of it.
//
// Marked for AVX2/FMA itself, so that code compiled for baseline x86-64 can call it from its own AVX2 functions
// after the processor check.

#include <immintrin.h>

#include <cmath>
#include <cstdint>

namespace orvane::decode::simd {

namespace exp_detail {

// The constants of the evaluation, shared by the eight-lane form here and the sixteen-lane one.
constexpr double kLog2e = 0x1.71547652b82fep0;
constexpr double kLn2High = 0x1.62e42fefa39efp-1;  // ln 2 = high + low
constexpr double kLn2Low = 0x1.abc9e3b39803fp-56;
constexpr double kInverseFactorials[] = {1.0 / 3628800, 1.0 / 362880, 1.0 / 40320, 1.0 / 5040, 1.0 / 720, 1.0 / 120,
                                         1.0 / 24,      1.0 / 6,      0.5,         1.0,        1.0};  // 1/10! .. 1/0!
constexpr double kShifter = 0x1.8p52;   // n + 1.5 × 2^52 holds n in its low bits
constexpr double kTieMargin = 0x1p-31;  // relative change that must not move the rounding
constexpr float kLowest = -104.0f;      // below: +0
constexpr float kHighest = 88.5f;       // above: the library itself

// e^x for |x| ≤ 104 in double: x = n ln 2 + r with |r| ≤ ln 2 / 2, e^r by its Taylor series to r^10.
__attribute__((target("avx2,fma"), always_inline)) inline __m256d exp_pd(__m256d x) {
    const __m256d n = _mm256_round_pd(_mm256_mul_pd(x, _mm256_set1_pd(kLog2e)),
                                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256d r = _mm256_fnmadd_pd(n, _mm256_set1_pd(kLn2High), x);
    r = _mm256_fnmadd_pd(n, _mm256_set1_pd(kLn2Low), r);
    __m256d p = _mm256_set1_pd(kInverseFactorials[0]);
#pragma GCC unroll 16
    for (int i = 1; i < 11; ++i) p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(kInverseFactorials[i]));
    // 2^n from the bits of n + 1.5 × 2^52, whose low bits hold n: their low twelve bits plus the exponent bias,
    // moved into the exponent field.
    const __m256i shifted = _mm256_castpd_si256(_mm256_add_pd(n, _mm256_set1_pd(kShifter)));
    const __m256i scale = _mm256_slli_epi64(_mm256_add_epi64(shifted, _mm256_set1_epi64x(1023)), 52);
    return _mm256_mul_pd(p, _mm256_castsi256_pd(scale));
}

}  // namespace exp_detail

__attribute__((target("avx2,fma"), always_inline)) inline __m256 expf8(__m256 x) {
    using namespace exp_detail;
    const __m256 in_range = _mm256_and_ps(_mm256_cmp_ps(x, _mm256_set1_ps(kLowest), _CMP_GE_OQ),
                                          _mm256_cmp_ps(x, _mm256_set1_ps(kHighest), _CMP_LE_OQ));
    const __m256 xs = _mm256_and_ps(x, in_range);  // lanes out of range (NaN included) compute e^0
    const __m256d y0 = exp_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(xs)));
    const __m256d y1 = exp_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(xs, 1)));
    const __m256d below = _mm256_set1_pd(1.0 - kTieMargin);
    const __m256d above = _mm256_set1_pd(1.0 + kTieMargin);
    const __m256 low = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_mul_pd(y1, below)),
                                       _mm256_cvtpd_ps(_mm256_mul_pd(y0, below)));
    const __m256 high = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_mul_pd(y1, above)),
                                        _mm256_cvtpd_ps(_mm256_mul_pd(y0, above)));
    const __m256i same = _mm256_cmpeq_epi32(_mm256_castps_si256(low), _mm256_castps_si256(high));
    // Below -104 (to -infinity) the exponential rounds to +0.
    const __m256 underflow = _mm256_cmp_ps(x, _mm256_set1_ps(kLowest), _CMP_LT_OQ);
    const int sure = _mm256_movemask_ps(_mm256_or_ps(_mm256_and_ps(_mm256_castsi256_ps(same), in_range), underflow));
    if (sure == 0xFF) return _mm256_andnot_ps(underflow, low);
    alignas(32) float lane[8];
    alignas(32) float input[8];
    _mm256_store_ps(lane, _mm256_andnot_ps(underflow, low));
    _mm256_store_ps(input, x);
    for (int i = 0; i < 8; ++i)
        if ((sure >> i & 1) == 0) lane[i] = std::exp(input[i]);
    return _mm256_load_ps(lane);
}

}  // namespace orvane::decode::simd
