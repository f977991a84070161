#pragma once
// The eight-lane reduction and the two-accumulator dot product that the attention cores and the routing gate
// share. Marked for AVX2/FMA themselves, so that code compiled for baseline x86-64 can call them from its own
// AVX2 functions after the processor check.

#include <immintrin.h>

#include <cmath>
#include <cstddef>

namespace orvane::decode::simd {

// ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7))
__attribute__((target("avx2,fma"))) inline float reduce8(__m256 v) {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));  // l0+l4 .. l3+l7
    const __m128 h = _mm_hadd_ps(s, s);                                                    // s0+s1, s2+s3
    return _mm_cvtss_f32(_mm_hadd_ps(h, h));                                               // (s0+s1)+(s2+s3)
}

// Dot product with two eight-lane accumulators over blocks of 16, one more block of 8 into the first, the two
// added lane by lane and reduced as reduce8, then the remaining n mod 8 elements added one by one in index
// order with fused multiply-adds.
__attribute__((target("avx2,fma"))) inline float dot16(const float* a, const float* b, std::size_t n) {
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
    }
    if (i + 8 <= n) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
        i += 8;
    }
    float sum = reduce8(_mm256_add_ps(acc0, acc1));
    for (; i < n; ++i) sum = std::fma(a[i], b[i], sum);
    return sum;
}

}  // namespace orvane::decode::simd
