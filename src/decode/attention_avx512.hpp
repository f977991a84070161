#pragma once
// AVX-512 forms of the attention cores' inner loops, used when the processor has AVX-512 (and the kernels'
// switch allows it; `kernel::avx2::set_avx512_allowed`). Each gives exactly the values of the eight-lane form
// it stands for:
//   - the dot products keep their eight-lane accumulators (dot8) or their pair of eight-lane accumulators
//     (dot16), two of which share one 512-bit register, and reduce each by the same tree
//     ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7));
//   - the weighted sums and the delta rule are element-wise fused multiply-adds in row order, sixteen columns
//     at a time instead of eight.
// Only code that has checked `in_use()` calls these.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane::decode::avx512 {

bool in_use();

// A 64-byte aligned array of n floats inside `store` (grown as needed): the query copies the score loops read
// at every position, so that none of their 512-bit loads spans two cache lines.
float* aligned_floats(std::vector<float>& store, std::size_t n);

// The query heads of each kv group packed in pairs for gqa_scores: for kv head g and pair p (heads 2p and
// 2p + 1 of the group; the last head of an odd group is paired with itself), block b holds the first head's
// values 8b .. 8b + 7, then the second head's. gqa_pair_floats is the packed length.
std::size_t gqa_pair_floats(std::size_t num_kv_heads, std::size_t group, std::size_t head_dim);
void gqa_pack_pairs(const float* q, float* pairs, std::size_t num_kv_heads, std::size_t group, std::size_t head_dim);

// score[h × seq + t] = sm_scale × dot8(q_h, K[t, kv of h]) for every head and t in [t0, t1).
void gqa_scores(const float* pairs, const float* k_cache, float* scores, float sm_scale, std::size_t num_kv_heads,
                std::size_t group, std::size_t head_dim, std::size_t seq, std::size_t t0, std::size_t t1);

// score[h × seq + t] = (dot16(q_latent_h, ckv_t) + dot16(q_pe_h, kpe_t)) × sm_scale for every head and t in
// [t0, t1); q_latent holds heads × r values, q_pe head h at h × q_pe_stride (dr values).
void mla_scores(const float* q_latent, const float* q_pe, std::size_t q_pe_stride, const float* ckv,
                const float* kpe, float* scores, float sm_scale, std::size_t num_heads, std::size_t r, std::size_t dr,
                std::size_t seq, std::size_t t0, std::size_t t1);

// out[h × out_stride + c] = fma(probs[h × prob_stride + t], rows[t × row_stride + c], out[h × out_stride + c]) for
// t in [t0, t1) in order, c in [c0, c1), h < heads.
void weighted_rows(const float* probs, std::size_t prob_stride, std::size_t heads, const float* rows,
                   std::size_t row_stride, std::size_t t0, std::size_t t1, std::size_t c0, std::size_t c1, float* out,
                   std::size_t out_stride);

// x[i] = expf(x[i] − m) for i < n, each with the bits of the C library's expf: sixteen lanes at a time by the
// evaluation exp_simd.hpp describes for eight.
void exp_shifted(float* x, float m, std::size_t n);

// The delta rule for one value head (state s: dk rows of dv values), as la_recurrent_update_avx2 documents it.
// `next` (or null): the state the caller updates next, prefetched while this one's second pass runs.
void delta_rule_head(float* s, const float* q, const float* k, const float* v, float d, float beta, float* out,
                     std::size_t dk, std::size_t dv, const float* next);

}  // namespace orvane::decode::avx512
