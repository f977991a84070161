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

#include "core/thread_pool.hpp"
#include "decode/attention_avx512.hpp"
#include "decode/exp_simd.hpp"
#include "decode/simd_dot.hpp"

namespace orvane::decode::simd {

// Asks for the cache lines of floats [c0, c1) of rows [t0, t1) (row stride `row_stride`) to be brought into the
// second-level cache. Cache rows are read a few hundred bytes to a few kilobytes at a time with a stride the
// hardware prefetchers follow poorly; the cores prefetch the next rows themselves.
inline void prefetch_rows(const float* rows, std::size_t row_stride, std::size_t t0, std::size_t t1, std::size_t c0,
                          std::size_t c1) {
    for (std::size_t t = t0; t < t1; ++t)
        for (std::size_t c = c0; c < c1; c += 16)
            _mm_prefetch(reinterpret_cast<const char*>(rows + t * row_stride + c), _MM_HINT_T1);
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

// Softmax of `rows` heads' scores in place (head r's n scores at s + r × stride, rows ≤ kSoftmaxRows), each head
// by the one-head rule: the maximum starts at -infinity and takes a score only when it is strictly greater (NaN
// never is); e = expf(s - max), summed in position order; each e multiplied by 1 / sum. The maximum is taken
// eight lanes at a time (it may then be -0 where the rule finds +0 or the reverse, which changes no difference
// s - max other than a zero's sign, and no exponential); the heads' sums run side by side, so that no head waits
// on the latency of its own additions.
constexpr std::size_t kSoftmaxRows = 8;

namespace softmax_detail {

template <std::size_t R>
inline void rows(float* s, std::size_t stride, std::size_t n) {
    constexpr std::size_t kBlock = 64;  // positions exponentiated per head before they are summed
    const bool wide = avx512::in_use();
    const std::size_t n8 = n / 8 * 8;
    float m[R], sum[R];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
        const float* x = s + r * stride;
        __m256 mv = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
        for (std::size_t t = 0; t < n8; t += 8) mv = _mm256_max_ps(_mm256_loadu_ps(x + t), mv);  // NaN keeps mv
        alignas(32) float lane[8];
        _mm256_store_ps(lane, mv);
        float best = lane[0];
        for (int i = 1; i < 8; ++i)
            if (lane[i] > best) best = lane[i];
        for (std::size_t t = n8; t < n; ++t)
            if (x[t] > best) best = x[t];
        m[r] = best;
        sum[r] = 0.0f;
    }
    for (std::size_t t0 = 0; t0 < n8; t0 += kBlock) {
        const std::size_t t1 = std::min(n8, t0 + kBlock);
        for (std::size_t r = 0; r < R; ++r) {
            float* x = s + r * stride;
            if (wide) {
                avx512::exp_shifted(x + t0, m[r], t1 - t0);
                continue;
            }
            const __m256 mv = _mm256_set1_ps(m[r]);
            for (std::size_t t = t0; t < t1; t += 8)
                _mm256_storeu_ps(x + t, expf8(_mm256_sub_ps(_mm256_loadu_ps(x + t), mv)));
        }
        for (std::size_t t = t0; t < t1; ++t)
#pragma GCC unroll 8
            for (std::size_t r = 0; r < R; ++r) sum[r] += s[r * stride + t];
    }
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
        float* x = s + r * stride;
        for (std::size_t t = n8; t < n; ++t) {
            x[t] = std::exp(x[t] - m[r]);
            sum[r] += x[t];
        }
        const __m256 inv = _mm256_set1_ps(1.0f / sum[r]);
        for (std::size_t t = 0; t < n8; t += 8) _mm256_storeu_ps(x + t, _mm256_mul_ps(_mm256_loadu_ps(x + t), inv));
        for (std::size_t t = n8; t < n; ++t) x[t] *= 1.0f / sum[r];
    }
}

}  // namespace softmax_detail

inline void softmax_rows(float* s, std::size_t stride, std::size_t n, std::size_t rows) {
    switch (rows) {
        case 0: break;
        case 1: softmax_detail::rows<1>(s, stride, n); break;
        case 2: softmax_detail::rows<2>(s, stride, n); break;
        case 3: softmax_detail::rows<3>(s, stride, n); break;
        case 4: softmax_detail::rows<4>(s, stride, n); break;
        case 5: softmax_detail::rows<5>(s, stride, n); break;
        case 6: softmax_detail::rows<6>(s, stride, n); break;
        case 7: softmax_detail::rows<7>(s, stride, n); break;
        default: softmax_detail::rows<8>(s, stride, n); break;
    }
}

// softmax_rows over every head of a step's scores (head h's seq scores at scores + h × seq), groups of heads
// split over the pool (at least one task per thread while there are heads for it).
inline void softmax_heads(float* scores, std::size_t seq, std::size_t num_heads) {
    const std::size_t tasks = std::max((num_heads + kSoftmaxRows - 1) / kSoftmaxRows,
                                       std::min(num_heads, pool::num_threads()));
    pool::parallel_for_each(tasks, [&](std::size_t task) {
        const std::size_t h0 = num_heads * task / tasks, h1 = num_heads * (task + 1) / tasks;
        softmax_rows(scores + h0 * seq, seq, seq, h1 - h0);
    });
}

// out[i] = out[i] × (1 / (1 + expf(−gate[i]))) for i < n.
inline void gate_by_sigmoid(float* out, const float* gate, std::size_t n) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 e = expf8(_mm256_xor_ps(_mm256_loadu_ps(gate + i), sign));
        _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(out + i), _mm256_div_ps(one, _mm256_add_ps(one, e))));
    }
    for (; i < n; ++i) out[i] = out[i] * (1.0f / (1.0f + std::exp(-gate[i])));
}

// Probability-weighted sum of cache rows for NB heads over NC blocks of eight columns starting at c:
// out_h[j] = fma(p_h[t], row_t[j], out_h[j]) for t in [t0, t1), in t order, on top of what out_h holds.
// Rows are `row_stride` floats apart starting at `rows`; p_h = probs[h], out_h = out[h].
template <int NB, int NC>
inline void weighted_tile(const float* const* probs, const float* rows, std::size_t row_stride, std::size_t t0,
                          std::size_t t1, std::size_t c, float* const* out) {
    __m256 acc[NB][NC];
    for (int h = 0; h < NB; ++h)
        for (int j = 0; j < NC; ++j) acc[h][j] = _mm256_loadu_ps(out[h] + c + 8 * j);
    const float* r = rows + t0 * row_stride + c;
    for (std::size_t t = t0; t < t1; ++t, r += row_stride) {
        __m256 v[NC];
        for (int j = 0; j < NC; ++j) v[j] = _mm256_loadu_ps(r + 8 * j);
        for (int h = 0; h < NB; ++h) {
            const __m256 p = _mm256_broadcast_ss(probs[h] + t);
            for (int j = 0; j < NC; ++j) acc[h][j] = _mm256_fmadd_ps(p, v[j], acc[h][j]);
        }
    }
    for (int h = 0; h < NB; ++h)
        for (int j = 0; j < NC; ++j) _mm256_storeu_ps(out[h] + c + 8 * j, acc[h][j]);
}

template <int NB>
inline void weighted_heads(const float* const* probs, const float* rows, std::size_t row_stride, std::size_t t0,
                           std::size_t t1, std::size_t c0, std::size_t c1, float* const* out) {
    std::size_t c = c0;
    for (; c + 16 <= c1; c += 16) weighted_tile<NB, 2>(probs, rows, row_stride, t0, t1, c, out);
    if (c < c1) weighted_tile<NB, 1>(probs, rows, row_stride, t0, t1, c, out);
}

// The weighted sum over any number of heads and columns [c0, c1) (a multiple of 8 wide), in register tiles of
// four heads by sixteen columns. Callers pass short position ranges (kWeightedRows) so that the rows of a
// range stay in the first-level cache while every tile of heads and columns passes over them.
inline constexpr std::size_t kWeightedRows = 16;
inline void weighted_rows(const float* const* probs, std::size_t heads, const float* rows, std::size_t row_stride,
                          std::size_t t0, std::size_t t1, std::size_t c0, std::size_t c1, float* const* out) {
    std::size_t h = 0;
    for (; h + 4 <= heads; h += 4) weighted_heads<4>(probs + h, rows, row_stride, t0, t1, c0, c1, out + h);
    if (h + 2 <= heads) {
        weighted_heads<2>(probs + h, rows, row_stride, t0, t1, c0, c1, out + h);
        h += 2;
    }
    if (h < heads) weighted_heads<1>(probs + h, rows, row_stride, t0, t1, c0, c1, out + h);
}

}  // namespace orvane::decode::simd
