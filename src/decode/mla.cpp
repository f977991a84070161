#include "decode/mla.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/checked.hpp"
#include "core/cpu_features.hpp"
#include "core/errors.hpp"
#include "core/prefetch.hpp"
#include "core/thread_pool.hpp"
#include "decode/attention_avx512.hpp"
#include "decode/attention_simd.hpp"

namespace orvane::decode {

namespace {

constexpr std::size_t kMaxRope = 256;
constexpr std::size_t kScoreRows = 64;   // positions per score task
constexpr std::size_t kMinPartBlocks = 32;  // blocks of eight latent columns per sum task at least (1 KiB of a row)

void check_len(std::size_t have, std::size_t need, const char* what) {
    ORVANE_CHECK(have >= need, "{} holds {} values, needs {}", what, have, need);
}

void check_rank(std::size_t r) { ORVANE_CHECK(r % 8 == 0, "kv_lora_rank {} is not a multiple of 8", r); }

// Eight BF16 values widened to f32 (exact: the bits move to the upper half).
inline __m256 widen8(const std::uint16_t* p) {
    return _mm256_castsi256_ps(
        _mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), 16));
}

// The matrix of head h + 1 (per_head BF16 values each) while head h is computed, whichever task takes it next:
// measured on DRAM-resident matrices, limiting the prefetch to the task's own heads streamed at two thirds of
// the rate (the pool's tasks are often single heads).
RunPrefetch next_head(const std::uint16_t* w, std::size_t h, std::size_t heads, std::size_t per_head,
                      std::size_t steps) {
    if (h + 1 >= heads) return {};
    return RunPrefetch(w + (h + 1) * per_head, per_head * sizeof(std::uint16_t), steps);
}

// Absorb for one head: columns in tiles of up to 64 values held in registers, rows i in order.
void absorb_head(const float* q, const std::uint16_t* w, float* out, std::size_t dn, std::size_t r,
                 RunPrefetch ahead) {
    for (std::size_t c = 0; c < r; c += 64) {
        const std::size_t blocks = std::min<std::size_t>(8, (r - c) / 8);
        __m256 acc[8];
        for (std::size_t b = 0; b < 8; ++b) acc[b] = _mm256_setzero_ps();
        for (std::size_t i = 0; i < dn; ++i) {
            ahead.step();
            const __m256 qi = _mm256_broadcast_ss(q + i);
            const std::uint16_t* wr = w + i * r + c;
            for (std::size_t b = 0; b < blocks; ++b) acc[b] = _mm256_fmadd_ps(qi, widen8(wr + 8 * b), acc[b]);
        }
        for (std::size_t b = 0; b < blocks; ++b) _mm256_storeu_ps(out + c + 8 * b, acc[b]);
    }
}

// dot8 of NB consecutive BF16 rows (r values each) against the latent, the latent's blocks loaded once:
// eight-lane fused multiply-adds in order, reduced ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)).
template <int NB>
void dot8_rows(const std::uint16_t* w, std::size_t r, const float* lat, float* out, RunPrefetch& ahead) {
    __m256 acc[NB];
    for (int i = 0; i < NB; ++i) acc[i] = _mm256_setzero_ps();
    for (std::size_t b = 0; b < r; b += 8) {
        ahead.step();
        const __m256 x = _mm256_loadu_ps(lat + b);
        for (int i = 0; i < NB; ++i) acc[i] = _mm256_fmadd_ps(widen8(w + i * r + b), x, acc[i]);
    }
    for (int i = 0; i < NB; ++i) out[i] = simd::reduce8(acc[i]);
}

}  // namespace

void mla_absorb_wkc_avx2(std::span<const float> q, std::size_t q_head_stride, std::span<const std::uint16_t> w_kc,
                         std::span<float> q_latent, std::size_t num_heads, std::size_t dn, std::size_t r) {
    check_rank(r);
    ORVANE_CHECK(dn <= q_head_stride || num_heads == 0, "query head stride {} is shorter than {} values",
                 q_head_stride, dn);
    if (num_heads == 0) return;
    check_len(q.size(), size_add(size_mul(num_heads - 1, q_head_stride), dn), "q");
    check_len(w_kc.size(), size_mul(num_heads, dn, r), "w_kc");
    check_len(q_latent.size(), size_mul(num_heads, r), "q_latent");
    require_avx2_fma();
    const std::size_t per_head = dn * r;
    const std::size_t steps = (r + 63) / 64 * dn;
    pool::parallel_for(num_heads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t h = begin; h < end; ++h)
            absorb_head(q.data() + h * q_head_stride, w_kc.data() + h * per_head, q_latent.data() + h * r, dn, r,
                        next_head(w_kc.data(), h, num_heads, per_head, steps));
    });
}

float mla_attn_dot_avx2(const float* a, const float* b, std::size_t n) {
    require_avx2_fma();
    return simd::dot16(a, b, n);
}

void mla_weighted_sum_avx2(std::span<const float> probs, std::span<const float> rows, std::span<float> out,
                           std::size_t seq, std::size_t r) {
    check_rank(r);
    check_len(probs.size(), seq, "probabilities");
    check_len(rows.size(), size_mul(seq, r), "cache rows");
    check_len(out.size(), r, "out");
    require_avx2_fma();
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(r), 0.0f);
    const float* p = probs.data();
    float* o = out.data();
    for (std::size_t t0 = 0; t0 < seq; t0 += simd::kWeightedRows)
        simd::weighted_rows(&p, 1, rows.data(), r, t0, std::min(seq, t0 + simd::kWeightedRows), 0, r, &o);
}

void mla_project_wvc_avx2(std::span<const std::uint16_t> w_vc, std::span<const float> latent, std::span<float> v_out,
                          std::size_t num_heads, std::size_t dv, std::size_t r) {
    check_rank(r);
    check_len(w_vc.size(), size_mul(num_heads, dv, r), "w_vc");
    check_len(latent.size(), size_mul(num_heads, r), "latent");
    check_len(v_out.size(), size_mul(num_heads, dv), "v_out");
    require_avx2_fma();
    const std::size_t per_head = dv * r;
    pool::parallel_for(num_heads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t h = begin; h < end; ++h) {
            const float* lat = latent.data() + h * r;
            const std::uint16_t* w = w_vc.data() + h * per_head;
            float* o = v_out.data() + h * dv;
            // One step per block of eight columns of the rows summed together.
            RunPrefetch ahead = next_head(w_vc.data(), h, num_heads, per_head, (dv / 4 + dv % 4) * (r / 8));
            std::size_t i = 0;
            for (; i + 4 <= dv; i += 4) dot8_rows<4>(w + i * r, r, lat, o + i, ahead);
            for (; i < dv; ++i) dot8_rows<1>(w + i * r, r, lat, o + i, ahead);
        }
    });
}

void mla_rope_rearrange_rotate(std::span<float> x, std::size_t count, std::size_t stride, std::size_t dr,
                               std::span<const float> cos_row, std::span<const float> sin_row) {
    require_avx2_fma();
    ORVANE_CHECK(dr <= kMaxRope, "qk_rope_dim {} exceeds {}", dr, kMaxRope);
    ORVANE_CHECK(dr % 2 == 0, "qk_rope_dim {} is odd", dr);
    if (count == 0) return;
    ORVANE_CHECK(dr <= stride, "stride {} is shorter than qk_rope_dim {}", stride, dr);
    check_len(x.size(), size_add(size_mul(count - 1, stride), dr), "positional values");
    const std::size_t half = dr / 2;
    check_len(cos_row.size(), half, "cos row");
    check_len(sin_row.size(), half, "sin row");
    float t[kMaxRope];
    for (std::size_t v = 0; v < count; ++v) {
        float* p = x.data() + v * stride;
        for (std::size_t j = 0; j < half; ++j) {
            t[j] = p[2 * j];
            t[half + j] = p[2 * j + 1];
        }
        for (std::size_t j = 0; j < half; ++j) {
            p[j] = t[j] * cos_row[j] - t[half + j] * sin_row[j];
            p[half + j] = t[j] * sin_row[j] + t[half + j] * cos_row[j];
        }
    }
}

void mla_attention_core_avx2(std::span<const float> q_latent, std::span<const float> q_pe, std::size_t q_pe_stride,
                             std::span<const float> ckv_cache, std::span<const float> kpe_cache,
                             std::span<float> scores, std::span<float> attn_latent, float sm_scale,
                             std::size_t num_heads, std::size_t r, std::size_t dr, std::size_t seq) {
    check_rank(r);
    ORVANE_CHECK(dr <= kMaxRope, "qk_rope_dim {} exceeds {}", dr, kMaxRope);
    if (num_heads == 0) return;
    ORVANE_CHECK(dr <= q_pe_stride, "query head stride {} is shorter than qk_rope_dim {}", q_pe_stride, dr);
    check_len(q_latent.size(), size_mul(num_heads, r), "q_latent");
    check_len(q_pe.size(), size_add(size_mul(num_heads - 1, q_pe_stride), dr), "q_pe");
    check_len(ckv_cache.size(), size_mul(seq, r), "latent cache");
    check_len(kpe_cache.size(), size_mul(seq, dr), "positional-key cache");
    check_len(scores.size(), size_mul(num_heads, seq), "scores");
    check_len(attn_latent.size(), size_mul(num_heads, r), "attn_latent");
    require_avx2_fma();
    if (seq == 0) {
        std::fill(attn_latent.begin(), attn_latent.begin() + static_cast<std::ptrdiff_t>(num_heads * r), 0.0f);
        return;
    }

    // Scores: one task per range of positions, four heads against each loaded pair of cache rows.
    const std::size_t chunks = (seq + kScoreRows - 1) / kScoreRows;
    const bool wide = avx512::in_use();
    // The AVX-512 form reads the queries from an aligned copy: the latent part, then the positional parts
    // packed dr apart.
    const float* ql_wide = nullptr;
    if (wide) {
        thread_local std::vector<float> query_store;
        float* copy = avx512::aligned_floats(query_store, size_mul(num_heads, size_add(r, dr)));
        std::copy_n(q_latent.data(), num_heads * r, copy);
        for (std::size_t h = 0; h < num_heads; ++h)
            std::copy_n(q_pe.data() + h * q_pe_stride, dr, copy + num_heads * r + h * dr);
        ql_wide = copy;
    }
    pool::parallel_for_each(chunks, [&](std::size_t task) {
        const std::size_t t0 = task * kScoreRows;
        const std::size_t t1 = std::min(seq, t0 + kScoreRows);
        if (wide) {
            avx512::mla_scores(ql_wide, ql_wide + num_heads * r, dr, ckv_cache.data(), kpe_cache.data(),
                               scores.data(), sm_scale, num_heads, r, dr, seq, t0, t1);
            return;
        }
        const float* ql[4];
        const float* qp[4];
        float d1[4], d2[4];
        for (std::size_t h0 = 0; h0 < num_heads; h0 += 4) {
            const std::size_t nb = std::min<std::size_t>(4, num_heads - h0);
            for (std::size_t i = 0; i < nb; ++i) {
                ql[i] = q_latent.data() + (h0 + i) * r;
                qp[i] = q_pe.data() + (h0 + i) * q_pe_stride;
            }
            for (std::size_t t = t0; t < t1; ++t) {
                const float* ckv = ckv_cache.data() + t * r;
                const float* kpe = kpe_cache.data() + t * dr;
                if (nb == 4) {
                    simd::dot16_multi<4>(ql, ckv, r, d1);
                    simd::dot16_multi<4>(qp, kpe, dr, d2);
                } else {
                    for (std::size_t i = 0; i < nb; ++i) {
                        d1[i] = simd::dot16(ql[i], ckv, r);
                        d2[i] = simd::dot16(qp[i], kpe, dr);
                    }
                }
                for (std::size_t i = 0; i < nb; ++i) scores[(h0 + i) * seq + t] = (d1[i] + d2[i]) * sm_scale;
            }
        }
    });

    simd::softmax_heads(scores.data(), seq, num_heads);

    // Latent sums: one task per contiguous range of latent columns (at least 1 KiB of each row, so that each
    // task streams its part of the rows; at most four tasks per thread), tiles of heads against each loaded block
    // of a row.
    const std::size_t blocks = r / 8;
    const std::size_t col_chunks = std::clamp<std::size_t>(blocks / kMinPartBlocks, 1, 4 * pool::num_threads());
    pool::parallel_for_each(col_chunks, [&](std::size_t task) {
        const std::size_t c0 = blocks * task / col_chunks * 8;
        const std::size_t c1 = blocks * (task + 1) / col_chunks * 8;
        for (std::size_t h = 0; h < num_heads; ++h)
            std::fill(attn_latent.data() + h * r + c0, attn_latent.data() + h * r + c1, 0.0f);
        if (wide) {
            // Every head over the whole context at once: the AVX-512 form blocks positions and heads itself.
            avx512::weighted_rows(scores.data(), seq, num_heads, ckv_cache.data(), r, 0, seq, c0, c1,
                                  attn_latent.data(), r);
            return;
        }
        const float* probs[8];
        float* outs[8];
        for (std::size_t t0 = 0; t0 < seq; t0 += simd::kWeightedRows) {
            const std::size_t t1 = std::min(seq, t0 + simd::kWeightedRows);
            simd::prefetch_rows(ckv_cache.data(), r, t1, std::min(seq, t1 + simd::kWeightedRows), c0, c1);
            for (std::size_t h0 = 0; h0 < num_heads; h0 += 8) {
                const std::size_t nb = std::min<std::size_t>(8, num_heads - h0);
                for (std::size_t i = 0; i < nb; ++i) {
                    probs[i] = scores.data() + (h0 + i) * seq;
                    outs[i] = attn_latent.data() + (h0 + i) * r;
                }
                simd::weighted_rows(probs, nb, ckv_cache.data(), r, t0, t1, c0, c1, outs);
            }
        }
    });
}

}  // namespace orvane::decode
