#pragma once
// Grouped-query attention for one new token: the steps between the projections and the output projection.
//
// Shapes: H query heads, KV key/value heads (H a multiple of KV; query head h reads kv head h / (H / KV)),
// hd values per head (a multiple of 8). Queries and keys are head-major; a KV cache row holds KV × hd values,
// row t belonging to position t. Every routine checks the lengths of its spans and throws InternalError on a
// mismatch or an unsupported shape.

#include <cstddef>
#include <span>

namespace orvane::decode {

// Splits a gated query projection (per head: hd query values, then hd gate values; 2 × H × hd in all) in
// place: gate values of head h go to gate[h × hd ...], then the queries are compacted so that head h's query
// lies at q_proj[h × hd ...] (heads moved in increasing order, so that no query is overwritten before it
// moves). gate holds at least H × hd values and must not overlap q_proj.
void gqa_split_gate(std::span<float> q_proj, std::span<float> gate, std::size_t num_heads, std::size_t head_dim);

// Per-head RMSNorm in place over `num_heads` heads of hd values: inv = 1 / sqrt(sumsq / hd + eps) with sumsq
// summed in index order in one single-precision accumulator, then x[j] = (inv × w[j']) × x[j]. `weight`
// holds either hd values shared by every head (j' = j) or num_heads × hd values (j' = h × hd + j); any other
// length is refused.
void gqa_head_rmsnorm(std::span<float> x, std::size_t num_heads, std::size_t head_dim, std::span<const float> weight,
                      float eps);

// Rotate-half RoPE in place over `num_heads` heads of hd values with the table row (cos, sin) of the
// position: for k < half, x1 = v[k], x2 = v[half + k]; v[k] = x1 × c[k] − x2 × s[k];
// v[half + k] = x1 × s[k] + x2 × c[k]. Values from 2 × half on are left unrotated. Needs 2 × half <= hd.
void rope_rotate_half(std::span<float> x, std::size_t num_heads, std::size_t head_dim, std::span<const float> cos_row,
                      std::span<const float> sin_row, std::size_t half);

// The attention core over seq cached positions (rows 0 .. seq − 1 of the caches, which hold at least seq rows
// of KV × hd values).
//   1. score[h × seq + t] = sm_scale × (q_h · K[t, kv]), the dot product in eight lanes with fused
//      multiply-adds over blocks of eight, reduced ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)).
//   2. Per head: the maximum (NaN scores skipped), e_t = expf(score_t − max), sum in t order, each score
//      becomes e_t × (1 / sum): `scores` holds the probabilities afterwards.
//   3. out_h = Σ_t p_t × V[t, kv], fused multiply-adds in t order into a zeroed vector.
//   4. Gated: `out` holds the gate values on entry; out[i] = attention[i] × (1 / (1 + expf(−gate[i]))).
// seq = 0 gives zeros. Work is split over the pool by kv head and position ranges (scores) and by kv head and
// column ranges (values); every value is computed with the single-head arithmetic above, so the result does
// not depend on the split.
void gqa_attention_compute_avx2(std::span<const float> q, std::span<const float> k_cache,
                                std::span<const float> v_cache, std::span<float> scores, std::span<float> out,
                                float sm_scale, std::size_t num_heads, std::size_t num_kv_heads, std::size_t head_dim,
                                std::size_t seq, bool gated);

}  // namespace orvane::decode
