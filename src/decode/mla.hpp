#pragma once
// Multi-head latent attention for one new token, in the absorbed form: the pieces between the projections
// and the output projection.
//
// Shapes: H heads, R latent values (a multiple of 8), Dn non-positional and Dr positional query values per
// head (Dr even, at most 256), Dv value values per head. w_kc is [H][Dn][R], w_vc is [H][Dv][R]; the latent
// cache holds rows of R values, the positional-key cache rows of Dr values, row t for position t. Every
// routine checks its span lengths and shapes and throws InternalError on a mismatch.

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane::decode {

// q_latent[h][·] = Σ_i q_nope[h][i] × w_kc[h][i][·]: per output value, fused multiply-adds in i order into a
// zeroed accumulator, eight lanes at a time. q_nope of head h starts at q[h × q_head_stride] (Dn values), so
// the query projection (Dn + Dr values per head) can be passed as it is. w_kc holds BF16 bits, each widened
// to f32 exactly. Heads in parallel on the pool.
void mla_absorb_wkc_avx2(std::span<const float> q, std::size_t q_head_stride, std::span<const std::uint16_t> w_kc,
                         std::span<float> q_latent, std::size_t num_heads, std::size_t dn, std::size_t r);

// Dot product of n values: two eight-lane accumulators over blocks of 16 (fused multiply-adds), one more
// block of 8 into the first, the two added lane by lane and reduced ((l0 + l4) + (l1 + l5)) +
// ((l2 + l6) + (l3 + l7)), then the remaining elements added in index order with fused multiply-adds.
float mla_attn_dot_avx2(const float* a, const float* b, std::size_t n);

// out[0 .. r) = Σ_t probs[t] × rows[t × r ...] for t < seq: zeroed first, fused multiply-adds in t order.
void mla_weighted_sum_avx2(std::span<const float> probs, std::span<const float> rows, std::span<float> out,
                           std::size_t seq, std::size_t r);

// v_out[h][i] = w_vc[h][i][·] · latent[h][·]: eight-lane fused multiply-adds over the R values, reduced
// ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)); w_vc holds BF16 bits, each widened to f32 exactly. Heads
// in parallel on the pool.
void mla_project_wvc_avx2(std::span<const std::uint16_t> w_vc, std::span<const float> latent, std::span<float> v_out,
                          std::size_t num_heads, std::size_t dv, std::size_t r);

// The positional part of a key or of every query head, in place: pairs arrive interleaved (x[2j], x[2j + 1])
// and are first rearranged to halves, t[j] = x[2j], t[half + j] = x[2j + 1]; then rotated with the table row
// (c, s): x[j] = t[j] × c[j] − t[half + j] × s[j], x[half + j] = t[j] × s[j] + t[half + j] × c[j].
// `count` vectors of dr values, the first at x[0], the next `stride` values further on.
void mla_rope_rearrange_rotate(std::span<float> x, std::size_t count, std::size_t stride, std::size_t dr,
                               std::span<const float> cos_row, std::span<const float> sin_row);

// Scores, softmax and latent weighted sum over seq cached positions:
//   score[h × seq + t] = (mla_attn_dot(q_latent[h], ckv_t, R) + mla_attn_dot(q_pe[h], kpe_t, Dr)) × sm_scale;
//   per head the maximum starts at −infinity and takes a score only when strictly greater; e_t =
//   expf(score_t − max), summed in t order, each multiplied by 1 / sum (`scores` holds the probabilities);
//   attn_latent[h] = mla_weighted_sum(probabilities of h, latent rows).
// q_pe of head h starts at q_pe[h × q_pe_stride] (Dr values). The caches hold at least seq rows. Work is
// split over the pool by positions (scores), heads (softmax) and latent columns (sums); every value is
// computed with the single-head arithmetic above.
void mla_attention_core_avx2(std::span<const float> q_latent, std::span<const float> q_pe, std::size_t q_pe_stride,
                             std::span<const float> ckv_cache, std::span<const float> kpe_cache,
                             std::span<float> scores, std::span<float> attn_latent, float sm_scale,
                             std::size_t num_heads, std::size_t r, std::size_t dr, std::size_t seq);

}  // namespace orvane::decode
