#pragma once
// The INT16 rounding rule of the activation quantizers for eight lanes: round(v) with halves away from zero, NaN
// to 0, clamped to [-32768, 32767], as 32-bit integers. Included only by files compiled for AVX2; internal
// linkage, as for int16_scaling.

#include <immintrin.h>

namespace orvane::kernel::avx2 {
namespace {

// Truncate, then step away from zero when the dropped fraction is at least one half (exact: a float's fraction
// is representable); NaN lanes become 0 before the clamp.
inline __m256i round_away_to_i16_epi32(__m256 v) {
    const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u)));
    const __m256 t = _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256 fraction = _mm256_andnot_ps(sign, _mm256_sub_ps(v, t));
    const __m256 step = _mm256_or_ps(_mm256_and_ps(v, sign), _mm256_set1_ps(1.0f));
    __m256 r = _mm256_add_ps(t, _mm256_and_ps(_mm256_cmp_ps(fraction, _mm256_set1_ps(0.5f), _CMP_GE_OQ), step));
    r = _mm256_andnot_ps(_mm256_cmp_ps(v, v, _CMP_UNORD_Q), r);
    r = _mm256_min_ps(_mm256_max_ps(r, _mm256_set1_ps(-32768.0f)), _mm256_set1_ps(32767.0f));
    return _mm256_cvtps_epi32(r);  // integral already
}

}  // namespace
}  // namespace orvane::kernel::avx2
