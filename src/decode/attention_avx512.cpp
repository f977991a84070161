#include "decode/attention_avx512.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "decode/exp_simd.hpp"
#include "kernel/avx2/transposed.hpp"

// Every function here carries the target attribute (the file itself is compiled for baseline x86-64), so that
// nothing compiled here runs before the processor check.
//
// GCC 12's AVX-512 masked-load and extract intrinsics leave their unused merge source "undefined" by
// initialising a variable from itself, which its own uninitialised-use warnings then report at every call site.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define ORVANE_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,avx512bw,fma")))

namespace orvane::decode::avx512 {

bool in_use() { return kernel::avx2::avx512_in_use(); }

float* aligned_floats(std::vector<float>& store, std::size_t n) {
    if (store.size() < n + 16) store.resize(n + 16);
    const std::size_t misalign = reinterpret_cast<std::uintptr_t>(store.data()) / sizeof(float) % 16;
    return store.data() + (16 - misalign) % 16;
}

namespace {

constexpr std::size_t kScoreRowsPerPass = 4;  // key rows against each loaded block of the packed queries

// Rows prefetched ahead of the loops that stream them from memory (key rows; state rows). Prefetches ask for
// the outer cache levels (T2): a first-level prefetch holds one of the core's few fill buffers until its line
// arrives, and with the core computing meanwhile the stream slows.
constexpr std::size_t kKeyAheadRows = 16;
constexpr std::size_t kAheadRows = 8;

ORVANE_AVX512 inline __mmask16 lanes(std::size_t n) {
    return static_cast<__mmask16>(n >= 16 ? 0xFFFFu : (1u << n) - 1u);
}

// p = [head a: 8 lanes | head b: 8 lanes], q = [head c | head d]. Every lane of the result's 128-bit chunks 0,
// 1, 2 and 3 holds a, b, c and d reduced as ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)) (the lanes of a
// chunk add the same sums in swapped order, which gives the same bits).
ORVANE_AVX512 inline __m512 reduce_quad(__m512 p, __m512 q) {
    const __m512 lo = _mm512_shuffle_f32x4(p, q, _MM_SHUFFLE(2, 0, 2, 0));  // lanes 0-3 of a, b, c, d
    const __m512 hi = _mm512_shuffle_f32x4(p, q, _MM_SHUFFLE(3, 1, 3, 1));  // lanes 4-7 of a, b, c, d
    const __m512 s = _mm512_add_ps(lo, hi);                                // l0+l4, l1+l5, l2+l6, l3+l7
    const __m512 x = _mm512_add_ps(s, _mm512_permute_ps(s, _MM_SHUFFLE(2, 3, 0, 1)));  // s0+s1, _, s2+s3, _
    return _mm512_add_ps(x, _mm512_permute_ps(x, _MM_SHUFFLE(1, 0, 3, 2)));           // (s0+s1)+(s2+s3)
}

// a and b each hold a dot16 accumulator pair [acc0 | acc1]; the result is [acc0 + acc1 of a | of b].
ORVANE_AVX512 inline __m512 fold_pairs(__m512 a, __m512 b) {
    return _mm512_add_ps(_mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(3, 2, 3, 2)));
}

// Lanes 0, 4, 8, 12 of v into out[0 .. 3].
ORVANE_AVX512 inline void store_quad(__m512 v, float* out) {
    _mm_storeu_ps(out, _mm512_castps512_ps128(_mm512_maskz_compress_ps(0x1111, v)));
}

// --- exponential ----------------------------------------------------------------------------------------------

// e^x for |x| ≤ 104 in double, exp_simd.hpp's exp_pd (and its constants) sixteen lanes wide.
ORVANE_AVX512 __attribute__((always_inline)) inline __m512d exp_pd(__m512d x) {
    using namespace simd::exp_detail;
    const __m512d n = _mm512_roundscale_pd(_mm512_mul_pd(x, _mm512_set1_pd(kLog2e)),
                                           _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512d r = _mm512_fnmadd_pd(n, _mm512_set1_pd(kLn2High), x);
    r = _mm512_fnmadd_pd(n, _mm512_set1_pd(kLn2Low), r);
    __m512d p = _mm512_set1_pd(kInverseFactorials[0]);
#pragma GCC unroll 16
    for (int i = 1; i < 11; ++i) p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(kInverseFactorials[i]));
    const __m512i shifted = _mm512_castpd_si512(_mm512_add_pd(n, _mm512_set1_pd(kShifter)));
    const __m512i scale = _mm512_slli_epi64(_mm512_add_epi64(shifted, _mm512_set1_epi64(1023)), 52);
    return _mm512_mul_pd(p, _mm512_castsi512_pd(scale));
}

// expf of sixteen lanes with the library's bits: lanes within a relative 2^-31 of a rounding tie, above 88.5 or
// NaN take std::exp, lanes below -104 are +0 (see exp_simd.hpp).
ORVANE_AVX512 __attribute__((always_inline)) inline __m512 expf16(__m512 x) {
    using namespace simd::exp_detail;
    const __mmask16 in_range = _mm512_cmp_ps_mask(x, _mm512_set1_ps(kLowest), _CMP_GE_OQ) &
                               _mm512_cmp_ps_mask(x, _mm512_set1_ps(kHighest), _CMP_LE_OQ);
    const __m512 xs = _mm512_maskz_mov_ps(in_range, x);
    const __m512d y0 = exp_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(xs)));
    const __m512d y1 = exp_pd(_mm512_cvtps_pd(_mm512_extractf32x8_ps(xs, 1)));
    const __m512d below = _mm512_set1_pd(1.0 - kTieMargin);
    const __m512d above = _mm512_set1_pd(1.0 + kTieMargin);
    const __m512 low = _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(_mm512_mul_pd(y0, below))),
                                          _mm512_cvtpd_ps(_mm512_mul_pd(y1, below)), 1);
    const __m512 high = _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(_mm512_mul_pd(y0, above))),
                                           _mm512_cvtpd_ps(_mm512_mul_pd(y1, above)), 1);
    // Below -104 (to -infinity) the exponential rounds to +0.
    const __mmask16 underflow = _mm512_cmp_ps_mask(x, _mm512_set1_ps(kLowest), _CMP_LT_OQ);
    const __m512 result = _mm512_maskz_mov_ps(static_cast<__mmask16>(~underflow), low);
    const __mmask16 sure =
        (in_range & _mm512_cmpeq_epi32_mask(_mm512_castps_si512(low), _mm512_castps_si512(high))) | underflow;
    if (sure == 0xFFFF) return result;
    alignas(64) float lane[16];
    alignas(64) float input[16];
    _mm512_store_ps(lane, result);
    _mm512_store_ps(input, x);
    for (int i = 0; i < 16; ++i)
        if ((sure >> i & 1) == 0) lane[i] = std::exp(input[i]);
    return _mm512_load_ps(lane);
}

// --- grouped-query scores ----------------------------------------------------------------------------------

// NP packed head pairs (local heads 2 × first .. 2 × (first + NP) − 1 of kv head kv's group) against
// kScoreRowsPerPass key rows k[j]: [dot8 lanes of the pair's first head | second head] per pair and row,
// reduced, scaled and stored for rows j < count.
template <int NP>
ORVANE_AVX512 inline void pair_scores(const float* pairs, std::size_t hd, const float* const* k, std::size_t count,
                                      __m512 scale, float* scores, std::size_t kv, std::size_t group,
                                      std::size_t first, std::size_t seq, std::size_t t, const float* const* ahead) {
    __m512 acc[NP][kScoreRowsPerPass];
#pragma GCC unroll 16
    for (int p = 0; p < NP; ++p)
#pragma GCC unroll 4
        for (std::size_t j = 0; j < kScoreRowsPerPass; ++j) acc[p][j] = _mm512_setzero_ps();
    // The rows ahead are prefetched two lines per block (a burst of whole rows would stall the core with nothing
    // else in flight): their 4 × hd / 16 lines over the hd / 8 blocks.
    std::size_t pf_row = ahead != nullptr ? 0 : kScoreRowsPerPass, pf_at = 0;
    for (std::size_t b = 0; b < hd; b += 8) {
        for (int x = 0; x < 2 && pf_row < kScoreRowsPerPass; ++x) {
            _mm_prefetch(reinterpret_cast<const char*>(ahead[pf_row] + pf_at), _MM_HINT_T2);
            pf_at += 16;
            if (pf_at >= hd) {
                pf_at = 0;
                ++pf_row;
            }
        }
        __m512 x[kScoreRowsPerPass];
#pragma GCC unroll 4
        for (std::size_t j = 0; j < kScoreRowsPerPass; ++j) x[j] = _mm512_broadcast_f32x8(_mm256_loadu_ps(k[j] + b));
#pragma GCC unroll 16
        for (int p = 0; p < NP; ++p) {
            __m512 qv = _mm512_loadu_ps(pairs + p * 2 * hd + 2 * b);
            __asm__("" : "+v"(qv));  // one load for every row (the compiler would fold it into each product)
#pragma GCC unroll 4
            for (std::size_t j = 0; j < kScoreRowsPerPass; ++j) acc[p][j] = _mm512_fmadd_ps(qv, x[j], acc[p][j]);
        }
    }
    static_assert(kScoreRowsPerPass == 4);
#pragma GCC unroll 2
    for (int q0 = 0; q0 < NP; q0 += 2) {
        const int q1 = std::min(q0 + 1, NP - 1);
        // reduce_quad leaves each head's sum in all four lanes of its 128-bit chunk: chunk i, lane j takes head
        // i's sum for row j, and each chunk is then four consecutive scores of one head.
        __m512 r = reduce_quad(acc[q0][0], acc[q1][0]);
        r = _mm512_mask_blend_ps(0x2222, r, reduce_quad(acc[q0][1], acc[q1][1]));
        r = _mm512_mask_blend_ps(0x4444, r, reduce_quad(acc[q0][2], acc[q1][2]));
        r = _mm512_mask_blend_ps(0x8888, r, reduce_quad(acc[q0][3], acc[q1][3]));
        r = _mm512_mul_ps(r, scale);
        alignas(64) float chunks[16];
        _mm512_store_ps(chunks, r);
        // Local heads 2(first + q0) .. 2(first + q0) + 3; a repeated pair or head, and rows past count, are not kept.
        for (std::size_t i = 0; i < 4; ++i) {
            const std::size_t g = 2 * (first + q0) + i;
            if (g >= group || i >= 2 * static_cast<std::size_t>(NP - q0)) continue;
            float* dst = scores + (kv * group + g) * seq + t;
            if (count == 4)
                _mm_storeu_ps(dst, _mm_load_ps(chunks + 4 * i));
            else
                std::copy_n(chunks + 4 * i, count, dst);
        }
    }
}

// --- latent scores ------------------------------------------------------------------------------------------

// dot16 accumulators of NH query vectors against two rows (r1 may equal r0), n values: per head and row an
// accumulator pair [acc0 | acc1] over blocks of 16, then one block of 8 into acc0.
template <int NH>
ORVANE_AVX512 inline void dot16_accumulate(const float* const* q, const float* r0, const float* r1, std::size_t n,
                                           __m512 (&acc)[NH][2]) {
#pragma GCC unroll 16
    for (int h = 0; h < NH; ++h) acc[h][0] = acc[h][1] = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 x0 = _mm512_loadu_ps(r0 + i);
        const __m512 x1 = _mm512_loadu_ps(r1 + i);
#pragma GCC unroll 16
        for (int h = 0; h < NH; ++h) {
            __m512 qv = _mm512_loadu_ps(q[h] + i);
            __asm__("" : "+v"(qv));  // one load for both rows (the compiler would fold it into each product)
            acc[h][0] = _mm512_fmadd_ps(qv, x0, acc[h][0]);
            acc[h][1] = _mm512_fmadd_ps(qv, x1, acc[h][1]);
        }
    }
    if (i + 8 <= n) {
        const __mmask16 m = 0x00FF;
        const __m512 x0 = _mm512_maskz_loadu_ps(m, r0 + i);
        const __m512 x1 = _mm512_maskz_loadu_ps(m, r1 + i);
#pragma GCC unroll 16
        for (int h = 0; h < NH; ++h) {
            const __m512 qv = _mm512_maskz_loadu_ps(m, q[h] + i);
            acc[h][0] = _mm512_mask3_fmadd_ps(qv, x0, acc[h][0], m);
            acc[h][1] = _mm512_mask3_fmadd_ps(qv, x1, acc[h][1], m);
        }
    }
}

// Row j's reduced sums of heads 4k .. 4k + 3 (heads beyond NH repeat the last one).
template <int NH>
ORVANE_AVX512 inline __m512 reduced_quad(const __m512 (&acc)[NH][2], int j, int h0) {
    constexpr int last = NH - 1;
    const int h1 = std::min(h0 + 1, last), h2 = std::min(h0 + 2, last), h3 = std::min(h0 + 3, last);
    return reduce_quad(fold_pairs(acc[h0][j], acc[h1][j]), fold_pairs(acc[h2][j], acc[h3][j]));
}

// dot16 of NH query vectors against two rows (r1 may equal r0), n values: the accumulators reduced, and the
// n mod 8 last values added one by one, into out[j][h] for rows j < count.
template <int NH>
ORVANE_AVX512 inline void dot16_heads(const float* const* q, const float* r0, const float* r1, std::size_t n,
                                      std::size_t count, float (&out)[2][8]) {
    __m512 acc[NH][2];
    dot16_accumulate<NH>(q, r0, r1, n, acc);
    const std::size_t tail = n / 8 * 8;
    alignas(16) float quad[4];
#pragma GCC unroll 2
    for (int j = 0; j < 2; ++j) {
        if (static_cast<std::size_t>(j) >= count) break;
        const float* row = j == 0 ? r0 : r1;
#pragma GCC unroll 2
        for (int h0 = 0; h0 < NH; h0 += 4) {
            store_quad(reduced_quad<NH>(acc, j, h0), quad);  // sums of heads beyond NH are not kept
            for (int e = 0; e < 4 && h0 + e < NH; ++e) {
                float sum = quad[e];
                for (std::size_t x = tail; x < n; ++x) sum = std::fma(q[h0 + e][x], row[x], sum);
                out[j][h0 + e] = sum;
            }
        }
    }
}

// dot16_heads for n a multiple of 8 (no values one by one), the sums left in registers: quads[j][k] holds row j's
// sums of heads 4k .. 4k + 3 in lanes 0, 4, 8, 12 (quads of heads at or beyond NH zero).
template <int NH>
ORVANE_AVX512 inline void dot16_quads(const float* const* q, const float* r0, const float* r1, std::size_t n,
                                      __m512 (&quads)[2][2]) {
    __m512 acc[NH][2];
    dot16_accumulate<NH>(q, r0, r1, n, acc);
#pragma GCC unroll 2
    for (int j = 0; j < 2; ++j)
#pragma GCC unroll 2
        for (int k = 0; k < 2; ++k) quads[j][k] = 4 * k < NH ? reduced_quad<NH>(acc, j, 4 * k) : _mm512_setzero_ps();
}

ORVANE_AVX512 inline void dot16_quad_results(const float* const* q, const float* r0, const float* r1, std::size_t n,
                                             std::size_t nh, __m512 (&quads)[2][2]) {
    switch (nh) {
        case 1: dot16_quads<1>(q, r0, r1, n, quads); break;
        case 2: dot16_quads<2>(q, r0, r1, n, quads); break;
        case 3: dot16_quads<3>(q, r0, r1, n, quads); break;
        case 4: dot16_quads<4>(q, r0, r1, n, quads); break;
        case 5: dot16_quads<5>(q, r0, r1, n, quads); break;
        case 6: dot16_quads<6>(q, r0, r1, n, quads); break;
        case 7: dot16_quads<7>(q, r0, r1, n, quads); break;
        default: dot16_quads<8>(q, r0, r1, n, quads); break;
    }
}

ORVANE_AVX512 inline void dot16_results(const float* const* q, const float* r0, const float* r1, std::size_t n,
                                        std::size_t nh, std::size_t count, float (&out)[2][8]) {
    switch (nh) {
        case 1: dot16_heads<1>(q, r0, r1, n, count, out); break;
        case 2: dot16_heads<2>(q, r0, r1, n, count, out); break;
        case 3: dot16_heads<3>(q, r0, r1, n, count, out); break;
        case 4: dot16_heads<4>(q, r0, r1, n, count, out); break;
        case 5: dot16_heads<5>(q, r0, r1, n, count, out); break;
        case 6: dot16_heads<6>(q, r0, r1, n, count, out); break;
        case 7: dot16_heads<7>(q, r0, r1, n, count, out); break;
        default: dot16_heads<8>(q, r0, r1, n, count, out); break;
    }
}

// --- weighted sums ------------------------------------------------------------------------------------------

// NB heads × NC vectors of 16 columns (the last vector's lanes limited by `last`), over positions [0, count):
// rows from column rc (row t at rows + t × stride), outputs from column c (head h's at out + h × out_stride),
// head h's probability of position t at probs[h × kProbBlock + t]. With `ahead`, each position also asks for the
// same columns of the row at ahead + t × stride to be brought into the outer cache levels.
constexpr std::size_t kProbBlock = 64;  // positions per block of the weighted sums

template <int NB, int NC>
ORVANE_AVX512 inline void weighted_tile(const float* probs, const float* rows, std::size_t stride, std::size_t count,
                                        std::size_t rc, __mmask16 last, float* out, std::size_t out_stride,
                                        const float* ahead, std::size_t c) {
    __mmask16 mask[NC];
#pragma GCC unroll 16
    for (int j = 0; j < NC; ++j) mask[j] = j == NC - 1 ? last : static_cast<__mmask16>(0xFFFF);
    __m512 acc[NB][NC];
#pragma GCC unroll 16
    for (int h = 0; h < NB; ++h)
#pragma GCC unroll 16
        for (int j = 0; j < NC; ++j)
            acc[h][j] = _mm512_maskz_loadu_ps(mask[j], out + h * out_stride + c + 16 * j);
    const float* r = rows + rc;
    for (std::size_t t = 0; t < count; ++t, r += stride) {
        if (ahead != nullptr) {
#pragma GCC unroll 16
            for (int j = 0; j < NC; ++j)
                _mm_prefetch(reinterpret_cast<const char*>(ahead + t * stride + 16 * j), _MM_HINT_T2);
        }
        __m512 v[NC];
#pragma GCC unroll 16
        for (int j = 0; j < NC; ++j) v[j] = _mm512_maskz_loadu_ps(mask[j], r + 16 * j);
#pragma GCC unroll 16
        for (int h = 0; h < NB; ++h) {
            const __m512 p = _mm512_set1_ps(probs[h * kProbBlock + t]);
#pragma GCC unroll 16
            for (int j = 0; j < NC; ++j) acc[h][j] = _mm512_fmadd_ps(p, v[j], acc[h][j]);
        }
    }
#pragma GCC unroll 16
    for (int h = 0; h < NB; ++h)
#pragma GCC unroll 16
        for (int j = 0; j < NC; ++j) _mm512_mask_storeu_ps(out + h * out_stride + c + 16 * j, mask[j], acc[h][j]);
}

// Every head over one tile of columns, four heads at a time; the first tile of heads carries the prefetch.
template <int NC>
ORVANE_AVX512 inline void weighted_columns(const float* probs, std::size_t heads, const float* rows,
                                           std::size_t stride, std::size_t count, std::size_t rc, __mmask16 last,
                                           float* out, std::size_t out_stride, const float* ahead, std::size_t c) {
    std::size_t h = 0;
    for (; h + 4 <= heads; h += 4) {
        weighted_tile<4, NC>(probs + h * kProbBlock, rows, stride, count, rc, last, out + h * out_stride,
                             out_stride, ahead, c);
        ahead = nullptr;
    }
    const float* p = probs + h * kProbBlock;
    float* o = out + h * out_stride;
    switch (heads - h) {
        case 3: weighted_tile<3, NC>(p, rows, stride, count, rc, last, o, out_stride, ahead, c); break;
        case 2: weighted_tile<2, NC>(p, rows, stride, count, rc, last, o, out_stride, ahead, c); break;
        case 1: weighted_tile<1, NC>(p, rows, stride, count, rc, last, o, out_stride, ahead, c); break;
        default: break;
    }
}

// weighted_columns by the number of 16-column vectors in the tile (1 .. 4).
using WeightedColumns = void (*)(const float*, std::size_t, const float*, std::size_t, std::size_t, std::size_t,
                                 __mmask16, float*, std::size_t, const float*, std::size_t);
constexpr WeightedColumns kWeightedColumns[] = {nullptr, weighted_columns<1>, weighted_columns<2>,
                                                weighted_columns<3>, weighted_columns<4>};

// --- delta rule -----------------------------------------------------------------------------------------------

// Columns [c0, c0 + 16 × NV) of one head (the last vector's lanes limited by `last`).
template <int NV>
ORVANE_AVX512 inline void delta_columns(float* s, const float* q, const float* k, const float* v, float d, float beta,
                                        float* out, std::size_t dk, std::size_t dv, std::size_t c0, __mmask16 last,
                                        const float* next) {
    __mmask16 mask[NV];
#pragma GCC unroll 16
    for (int j = 0; j < NV; ++j) mask[j] = j == NV - 1 ? last : static_cast<__mmask16>(0xFFFF);
    const __m512 dd = _mm512_set1_ps(d);
    __m512 acc[NV];
#pragma GCC unroll 16
    for (int j = 0; j < NV; ++j) acc[j] = _mm512_setzero_ps();
    // kv = Σ_l k[l] × (d × S[l]); the scaled rows are recomputed below rather than stored twice.
    for (std::size_t l = 0; l < dk; ++l) {
        const float* row = s + l * dv + c0;
        if (l + kAheadRows < dk) {
#pragma GCC unroll 16
            for (int j = 0; j < NV; ++j)
                _mm_prefetch(reinterpret_cast<const char*>(row + kAheadRows * dv + 16 * j), _MM_HINT_T2);
        }
        const __m512 kl = _mm512_set1_ps(k[l]);
#pragma GCC unroll 16
        for (int j = 0; j < NV; ++j)
            acc[j] = _mm512_fmadd_ps(kl, _mm512_mul_ps(dd, _mm512_maskz_loadu_ps(mask[j], row + 16 * j)), acc[j]);
    }
    const __m512 b = _mm512_set1_ps(beta);
    __m512 delta[NV], o[NV];
#pragma GCC unroll 16
    for (int j = 0; j < NV; ++j) {
        delta[j] = _mm512_mul_ps(b, _mm512_sub_ps(_mm512_maskz_loadu_ps(mask[j], v + c0 + 16 * j), acc[j]));
        o[j] = _mm512_setzero_ps();
    }
    for (std::size_t l = 0; l < dk; ++l) {
        float* row = s + l * dv + c0;
        const __m512 kl = _mm512_set1_ps(k[l]);
        const __m512 ql = _mm512_set1_ps(q[l]);
        if (next != nullptr) {
            // The next head's rows (from memory) while this pass works in the cache.
#pragma GCC unroll 16
            for (int j = 0; j < NV; ++j)
                _mm_prefetch(reinterpret_cast<const char*>(next + l * dv + c0 + 16 * j), _MM_HINT_T2);
        }
#pragma GCC unroll 16
        for (int j = 0; j < NV; ++j) {
            const __m512 x =
                _mm512_fmadd_ps(kl, delta[j], _mm512_mul_ps(dd, _mm512_maskz_loadu_ps(mask[j], row + 16 * j)));
            _mm512_mask_storeu_ps(row + 16 * j, mask[j], x);
            o[j] = _mm512_fmadd_ps(ql, x, o[j]);
        }
    }
#pragma GCC unroll 16
    for (int j = 0; j < NV; ++j) _mm512_mask_storeu_ps(out + c0 + 16 * j, mask[j], o[j]);
}

}  // namespace

std::size_t gqa_pair_floats(std::size_t num_kv_heads, std::size_t group, std::size_t head_dim) {
    return num_kv_heads * ((group + 1) / 2) * 2 * head_dim;
}

void gqa_pack_pairs(const float* q, float* pairs, std::size_t num_kv_heads, std::size_t group, std::size_t head_dim) {
    const std::size_t npairs = (group + 1) / 2;
    for (std::size_t kv = 0; kv < num_kv_heads; ++kv)
        for (std::size_t p = 0; p < npairs; ++p) {
            const std::size_t first = kv * group + 2 * p;
            const float* a = q + first * head_dim;
            const float* b = 2 * p + 1 < group ? a + head_dim : a;
            float* dst = pairs + (kv * npairs + p) * 2 * head_dim;
            for (std::size_t i = 0; i < head_dim; i += 8) {
                std::copy_n(a + i, 8, dst + 2 * i);
                std::copy_n(b + i, 8, dst + 2 * i + 8);
            }
        }
}

ORVANE_AVX512 void gqa_scores(const float* pairs, const float* k_cache, float* scores, float sm_scale,
                              std::size_t num_kv_heads, std::size_t group, std::size_t head_dim, std::size_t seq,
                              std::size_t t0, std::size_t t1) {
    const std::size_t row = num_kv_heads * head_dim;
    const std::size_t npairs = (group + 1) / 2;
    const __m512 scale = _mm512_set1_ps(sm_scale);
    for (std::size_t t = t0; t < t1; t += kScoreRowsPerPass) {
        const std::size_t count = std::min(kScoreRowsPerPass, t1 - t);
        const bool ahead = t + kKeyAheadRows + kScoreRowsPerPass <= seq;
        for (std::size_t kv = 0; kv < num_kv_heads; ++kv) {
            // Rows past the range repeat its last row; their products are not kept.
            const float* k[kScoreRowsPerPass];
            const float* a[kScoreRowsPerPass];
            for (std::size_t j = 0; j < kScoreRowsPerPass; ++j) {
                k[j] = k_cache + (t + std::min(j, count - 1)) * row + kv * head_dim;
                a[j] = k_cache + (t + kKeyAheadRows + j) * row + kv * head_dim;
            }
            const float* kv_pairs = pairs + kv * npairs * 2 * head_dim;
            for (std::size_t p0 = 0; p0 < npairs; p0 += 4) {
                const std::size_t np = std::min<std::size_t>(4, npairs - p0);
                const float* pp = kv_pairs + p0 * 2 * head_dim;
                const float* const* pf = ahead && p0 == 0 ? a : nullptr;
                switch (np) {
                    case 1: pair_scores<1>(pp, head_dim, k, count, scale, scores, kv, group, p0, seq, t, pf); break;
                    case 2: pair_scores<2>(pp, head_dim, k, count, scale, scores, kv, group, p0, seq, t, pf); break;
                    case 3: pair_scores<3>(pp, head_dim, k, count, scale, scores, kv, group, p0, seq, t, pf); break;
                    default: pair_scores<4>(pp, head_dim, k, count, scale, scores, kv, group, p0, seq, t, pf); break;
                }
            }
        }
    }
}

ORVANE_AVX512 void mla_scores(const float* q_latent, const float* q_pe, std::size_t q_pe_stride, const float* ckv,
                              const float* kpe, float* scores, float sm_scale, std::size_t num_heads, std::size_t r,
                              std::size_t dr, std::size_t seq, std::size_t t0, std::size_t t1) {
    const float* ql[8];
    const float* qp[8];
    float d1[2][8], d2[2][8];
    const bool whole_blocks = r % 8 == 0 && dr % 8 == 0;  // no values added one by one after the reductions
    const __m512 scale = _mm512_set1_ps(sm_scale);
    // The range's rows are read from memory by the first group of heads and from the cache by the others. While
    // the heads pass over them, the rows of the range that follows (usually this thread's next) are prefetched
    // in memory order, latent rows then positional rows, spread evenly over the passes.
    const std::size_t next_end = std::min(seq, t1 + (t1 - t0));
    const char* const latent_next = reinterpret_cast<const char*>(ckv + t1 * r);
    const std::size_t latent_bytes = (next_end - t1) * r * sizeof(float);
    const char* const pe_next = reinterpret_cast<const char*>(kpe + t1 * dr);
    const std::size_t next_bytes = latent_bytes + (next_end - t1) * dr * sizeof(float);
    const std::size_t passes = (num_heads + 7) / 8 * ((t1 - t0 + 1) / 2);
    const std::size_t per_pass = (next_bytes / 64 + passes - 1) / std::max<std::size_t>(passes, 1) * 64;
    std::size_t fetched = 0;
    for (std::size_t h0 = 0; h0 < num_heads; h0 += 8) {
        const std::size_t nh = std::min<std::size_t>(8, num_heads - h0);
        for (std::size_t i = 0; i < nh; ++i) {
            ql[i] = q_latent + (h0 + i) * r;
            qp[i] = q_pe + (h0 + i) * q_pe_stride;
        }
        for (std::size_t t = t0; t < t1; t += 2) {
            const std::size_t count = std::min<std::size_t>(2, t1 - t);
            for (const std::size_t end = std::min(next_bytes, fetched + per_pass); fetched < end; fetched += 64) {
                const char* line = fetched < latent_bytes ? latent_next + fetched : pe_next + (fetched - latent_bytes);
                _mm_prefetch(line, _MM_HINT_T2);
            }
            const float* c0 = ckv + t * r;
            const float* p0 = kpe + t * dr;
            if (whole_blocks) {
                // (latent + positional) × scale for four heads at a time in the lanes the sums were reduced into.
                __m512 lat[2][2], pos[2][2];
                dot16_quad_results(ql, c0, count == 2 ? c0 + r : c0, r, nh, lat);
                dot16_quad_results(qp, p0, count == 2 ? p0 + dr : p0, dr, nh, pos);
                alignas(16) float quad[4];
                for (std::size_t j = 0; j < count; ++j)
                    for (std::size_t k = 0; 4 * k < nh; ++k) {
                        store_quad(_mm512_mul_ps(_mm512_add_ps(lat[j][k], pos[j][k]), scale), quad);
                        for (std::size_t e = 0; e < 4 && 4 * k + e < nh; ++e)
                            scores[(h0 + 4 * k + e) * seq + t + j] = quad[e];
                    }
                continue;
            }
            dot16_results(ql, c0, count == 2 ? c0 + r : c0, r, nh, count, d1);
            dot16_results(qp, p0, count == 2 ? p0 + dr : p0, dr, nh, count, d2);
            for (std::size_t j = 0; j < count; ++j)
                for (std::size_t i = 0; i < nh; ++i) scores[(h0 + i) * seq + t + j] = (d1[j][i] + d2[j][i]) * sm_scale;
        }
    }
}

ORVANE_AVX512 void weighted_rows(const float* probs, std::size_t prob_stride, std::size_t heads, const float* rows,
                                 std::size_t row_stride, std::size_t t0, std::size_t t1, std::size_t c0,
                                 std::size_t c1, float* out, std::size_t out_stride) {
    // Blocks of kProbBlock positions; in each, tiles of 64 columns, and in each tile every head, four at a time,
    // with its accumulators in registers over the whole block: the block's part of the rows stays in the
    // first-level cache while the heads pass over it, and each output value is loaded and stored once per
    // block. The block's probabilities are first copied side by side (the callers' probability rows lie a whole
    // context apart, so that all of them fall into the same few cache sets).
    thread_local std::vector<float> local_store;
    thread_local std::vector<float> pack_store;
    float* local = aligned_floats(local_store, heads * kProbBlock);
    float* pack = aligned_floats(pack_store, kProbBlock * 64);
    for (std::size_t a = t0; a < t1; a += kProbBlock) {
        const std::size_t b = std::min(t1, a + kProbBlock);
        for (std::size_t h = 0; h < heads; ++h)
            for (std::size_t x = a; x < b; x += 16)
                _mm512_store_ps(local + h * kProbBlock + (x - a),
                                _mm512_maskz_loadu_ps(lanes(b - x), probs + h * prob_stride + x));
        // The rows of the next block are prefetched, when it is a whole one: by the first tile of heads, or
        // while the block's rows are packed.
        const bool next_whole = b + (b - a) <= t1;
        const float* block_rows = rows + a * row_stride;
        for (std::size_t c = c0; c < c1; c += 64) {
            const std::size_t w = std::min<std::size_t>(64, c1 - c);
            const std::size_t nc = (w + 15) / 16;
            const __mmask16 last = lanes(w - (nc - 1) * 16);
            const float* ahead = next_whole ? rows + b * row_stride + c : nullptr;
            // With more than two tiles of heads, the block's part of the rows is first packed side by side:
            // rows a power of two apart share a few sets of the first-level cache and would be evicted
            // between the tiles.
            const float* tile_rows = block_rows;
            std::size_t tile_stride = row_stride;
            std::size_t tile_c = c;
            if (heads > 8) {
                for (std::size_t t = 0; t < b - a; ++t) {
                    const float* src = block_rows + t * row_stride + c;
                    for (std::size_t j = 0; j < nc; ++j) {
                        const __mmask16 m = j + 1 == nc ? last : static_cast<__mmask16>(0xFFFF);
                        _mm512_store_ps(pack + t * 64 + 16 * j, _mm512_maskz_loadu_ps(m, src + 16 * j));
                        if (ahead != nullptr)
                            _mm_prefetch(reinterpret_cast<const char*>(ahead + t * row_stride + 16 * j), _MM_HINT_T2);
                    }
                }
                tile_rows = pack;
                tile_stride = 64;
                tile_c = 0;
                ahead = nullptr;
            }
            const std::size_t n = b - a;
            kWeightedColumns[nc](local, heads, tile_rows, tile_stride, n, tile_c, last, out, out_stride, ahead, c);
        }
    }
}

ORVANE_AVX512 void exp_shifted(float* x, float m, std::size_t n) {
    const __m512 mv = _mm512_set1_ps(m);
    for (std::size_t i = 0; i < n; i += 16) {
        const __mmask16 k = lanes(n - i);
        _mm512_mask_storeu_ps(x + i, k, expf16(_mm512_sub_ps(_mm512_maskz_loadu_ps(k, x + i), mv)));
    }
}

ORVANE_AVX512 void delta_rule_head(float* s, const float* q, const float* k, const float* v, float d, float beta,
                                   float* out, std::size_t dk, std::size_t dv, const float* next) {
    for (std::size_t c0 = 0; c0 < dv; c0 += 128) {
        const std::size_t w = std::min<std::size_t>(128, dv - c0);
        const std::size_t nv = (w + 15) / 16;
        const __mmask16 last = lanes(w - (nv - 1) * 16);
        switch (nv) {
            case 1: delta_columns<1>(s, q, k, v, d, beta, out, dk, dv, c0, last, next); break;
            case 2: delta_columns<2>(s, q, k, v, d, beta, out, dk, dv, c0, last, next); break;
            case 3: delta_columns<3>(s, q, k, v, d, beta, out, dk, dv, c0, last, next); break;
            case 4: delta_columns<4>(s, q, k, v, d, beta, out, dk, dv, c0, last, next); break;
            case 5: delta_columns<5>(s, q, k, v, d, beta, out, dk, dv, c0, last, next); break;
            case 6: delta_columns<6>(s, q, k, v, d, beta, out, dk, dv, c0, last, next); break;
            case 7: delta_columns<7>(s, q, k, v, d, beta, out, dk, dv, c0, last, next); break;
            default: delta_columns<8>(s, q, k, v, d, beta, out, dk, dv, c0, last, next); break;
        }
    }
}

}  // namespace orvane::decode::avx512
