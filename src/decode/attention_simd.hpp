#pragma once
// AVX2 building blocks shared by the attention cores. Included only by translation units compiled for
// AVX2/FMA (gqa.cpp, mla.cpp, linear_attention.cpp).
//
// Every multi-head routine here computes each head's values with exactly the arithmetic of its single-head
// form (same lanes, same order of fused multiply-adds, same reduction); processing several heads against one
// loaded cache row only changes which loads are shared.

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace orvane::decode::simd {

// ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7))
inline float reduce8(__m256 v) {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));  // l0+l4 .. l3+l7
    const __m128 h = _mm_hadd_ps(s, s);                                                    // s0+s1, s2+s3
    return _mm_cvtss_f32(_mm_hadd_ps(h, h));                                               // (s0+s1)+(s2+s3)
}

// Eight-lane dot product over n (a multiple of 8) values: one accumulator, blocks of eight in order.
inline float dot8(const float* a, const float* b, std::size_t n) {
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t i = 0; i < n; i += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
    return reduce8(acc);
}

// dot8 of NB vectors q[0..NB) against one row, the row's blocks loaded once.
template <int NB>
inline void dot8_multi(const float* const* q, const float* row, std::size_t n, float* result) {
    __m256 acc[NB];
    for (int i = 0; i < NB; ++i) acc[i] = _mm256_setzero_ps();
    for (std::size_t b = 0; b < n; b += 8) {
        const __m256 r = _mm256_loadu_ps(row + b);
        for (int i = 0; i < NB; ++i) acc[i] = _mm256_fmadd_ps(_mm256_loadu_ps(q[i] + b), r, acc[i]);
    }
    for (int i = 0; i < NB; ++i) result[i] = reduce8(acc[i]);
}

// Dot product with two eight-lane accumulators over blocks of 16, one more block of 8 into the first, the two
// added lane by lane and reduced as reduce8, then the remaining n mod 8 elements added one by one in index
// order with fused multiply-adds.
inline float dot16(const float* a, const float* b, std::size_t n) {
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

// dot16 of NB vectors q[0..NB) against one row.
template <int NB>
inline void dot16_multi(const float* const* q, const float* row, std::size_t n, float* result) {
    __m256 acc0[NB], acc1[NB];
    for (int h = 0; h < NB; ++h) acc0[h] = acc1[h] = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 r0 = _mm256_loadu_ps(row + i);
        const __m256 r1 = _mm256_loadu_ps(row + i + 8);
        for (int h = 0; h < NB; ++h) {
            acc0[h] = _mm256_fmadd_ps(_mm256_loadu_ps(q[h] + i), r0, acc0[h]);
            acc1[h] = _mm256_fmadd_ps(_mm256_loadu_ps(q[h] + i + 8), r1, acc1[h]);
        }
    }
    if (i + 8 <= n) {
        const __m256 r0 = _mm256_loadu_ps(row + i);
        for (int h = 0; h < NB; ++h) acc0[h] = _mm256_fmadd_ps(_mm256_loadu_ps(q[h] + i), r0, acc0[h]);
        i += 8;
    }
    for (int h = 0; h < NB; ++h) {
        float sum = reduce8(_mm256_add_ps(acc0[h], acc1[h]));
        for (std::size_t j = i; j < n; ++j) sum = std::fma(q[h][j], row[j], sum);
        result[h] = sum;
    }
}

// Softmax of one head's scores in place: the maximum starts at -infinity and takes a score only when it is
// strictly greater (NaN never is); e = expf(s - max), summed in order; each e multiplied by 1 / sum.
inline void softmax_in_place(float* s, std::size_t n) {
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t t = 0; t < n; ++t)
        if (s[t] > m) m = s[t];
    float sum = 0.0f;
    for (std::size_t t = 0; t < n; ++t) {
        s[t] = std::exp(s[t] - m);
        sum += s[t];
    }
    const float inv = 1.0f / sum;
    for (std::size_t t = 0; t < n; ++t) s[t] *= inv;
}

// Probability-weighted sum of cache rows for NB heads over columns [c0, c1) (a multiple of 8 wide):
// out_h[c] = fma(p_h[t], row_t[c], out_h[c]) for t in [t0, t1), in t order, on top of what out_h holds.
// Rows are `row_stride` floats apart starting at `rows`; p_h = probs[h], out_h = out[h].
template <int NB>
inline void weighted_rows_multi(const float* const* probs, const float* rows, std::size_t row_stride, std::size_t t0,
                                std::size_t t1, std::size_t c0, std::size_t c1, float* const* out) {
    for (std::size_t c = c0; c < c1; c += 8) {
        __m256 acc[NB];
        for (int h = 0; h < NB; ++h) acc[h] = _mm256_loadu_ps(out[h] + c);
        const float* r = rows + t0 * row_stride + c;
        for (std::size_t t = t0; t < t1; ++t, r += row_stride) {
            const __m256 v = _mm256_loadu_ps(r);
            for (int h = 0; h < NB; ++h) acc[h] = _mm256_fmadd_ps(_mm256_broadcast_ss(probs[h] + t), v, acc[h]);
        }
        for (int h = 0; h < NB; ++h) _mm256_storeu_ps(out[h] + c, acc[h]);
    }
}

// weighted_rows_multi over any number of heads (batches of 8, 4, 2, 1).
inline void weighted_rows(const float* const* probs, std::size_t heads, const float* rows, std::size_t row_stride,
                          std::size_t t0, std::size_t t1, std::size_t c0, std::size_t c1, float* const* out) {
    std::size_t h = 0;
    for (; h + 8 <= heads; h += 8) weighted_rows_multi<8>(probs + h, rows, row_stride, t0, t1, c0, c1, out + h);
    if (h + 4 <= heads) {
        weighted_rows_multi<4>(probs + h, rows, row_stride, t0, t1, c0, c1, out + h);
        h += 4;
    }
    if (h + 2 <= heads) {
        weighted_rows_multi<2>(probs + h, rows, row_stride, t0, t1, c0, c1, out + h);
        h += 2;
    }
    if (h < heads) weighted_rows_multi<1>(probs + h, rows, row_stride, t0, t1, c0, c1, out + h);
}

}  // namespace orvane::decode::simd
