#pragma once
// Gated DeltaNet linear attention for one token: the steps between the input projections and the gated norm.
//
// Shapes: nk key heads of dk values, nv = nk × hr value heads of dv values, convolution width L = kernel_dim,
// conv_dim = 2 × nk × dk + nv × dv channels.
//   qkvz (projection): per key head i, [q_i (dk), k_i (dk), v_i (hr × dv), z_i (hr × dv)].
//   ba (projection): per key head i, [b_i (hr), a_i (hr)]; value head i × hr + r takes b_i[r], a_i[r].
//   mixed (convolution input): all q (nk × dk), all k (nk × dk), all v (nv × dv, value head-major).
//   conv state and conv weight: [conv_dim][L], row c the last L inputs of channel c, oldest first.
//   recurrent state: [nv][dk][dv].
// Every routine checks the lengths of its spans and throws InternalError on a mismatch or an invalid shape.

#include <cstddef>
#include <span>

namespace orvane::decode {

struct LinearAttentionShape {
    std::size_t nk = 0;
    std::size_t nv = 0;
    std::size_t dk = 0;
    std::size_t dv = 0;
    std::size_t hr = 0;
    std::size_t kernel_dim = 0;
};

// Element counts derived from a shape, every one overflow-checked.
struct LinearAttentionSizes {
    std::size_t qkvz = 0;        // nk × (2 dk + 2 hr dv)
    std::size_t ba = 0;          // nk × 2 hr
    std::size_t conv_dim = 0;    // 2 nk dk + nv dv
    std::size_t conv_state = 0;  // conv_dim × L
    std::size_t qk = 0;          // nv × dk (expanded q and k)
    std::size_t vz = 0;          // nv × dv (v, z, outputs)
    std::size_t state = 0;       // nv × dk × dv
};

// Validates the shape (hr > 0, nv = nk × hr, kernel_dim > 0) and derives the sizes; InternalError for an
// invalid shape or a size that does not fit 64 bits.
LinearAttentionSizes linear_attention_sizes(const LinearAttentionShape& shape);

// Splits the projection into the mixed vector (q, k, v) and z (value head i × hr + r receives z_i's r-th
// block of dv values).
void la_uninterleave(std::span<const float> qkvz, std::span<float> mixed, std::span<float> z,
                     const LinearAttentionShape& shape);

// Convolution state update and convolution, per channel c: the state row shifts left by one and takes
// mixed[c] as its newest entry; y[c] = Σ_j state[c][j] × weight[c][j], products added in j order to 0.
// y is the pre-activation (the caller applies SiLU). L = 4 runs a fused shift-and-dot with the same
// arithmetic, eight channels at a time. Thousands of channels are split over the pool in ranges.
void la_conv_update(std::span<const float> mixed, std::span<float> conv_state, std::span<const float> conv_weight,
                    std::span<float> y, std::size_t conv_dim, std::size_t kernel_dim);

// SiLU with the standard exponential, in place: x / (1 + expf(−x)), eight lanes at a time with expf's bits
// (exp_simd.hpp); thousands of values are split over the pool in ranges.
void la_silu_standard(std::span<float> x);

// From the activated convolution output y: per value head h (key head h / hr), with inv = 1 / sqrt(sumsq)
// (sumsq summed in index order; inv = 0 when sumsq is 0):
//   q[h][j] = (y_q[h / hr][j] × inv_q) × scale,  k[h][j] = y_k[h / hr][j] × inv_k,  v = the last nv × dv values.
void la_qkv_normalize(std::span<const float> y, std::span<float> q, std::span<float> k, std::span<float> v,
                      float scale, const LinearAttentionShape& shape);

// Gates per value head h: beta[h] = 1 / (1 + expf(−b_h)); x = a_h + dt_bias[h]; softplus = x when x > 20,
// else logf(expf(x) + 1); g[h] = −expf(a_log[h]) × softplus (the log-decay).
void la_gates(std::span<const float> ba, std::span<const float> a_log, std::span<const float> dt_bias,
              std::span<float> g, std::span<float> beta, const LinearAttentionShape& shape);

// Delta-rule update of the recurrent state, per value head h with S = state[h] (dk rows of dv values):
//   d = expf(g[h]); kv = 0; for each row l in order: S[l] = d × S[l]; kv = fma(k[h][l], S[l], kv);
//   delta = beta[h] × (v[h] − kv);
//   o = 0; for each row l in order: S[l] = fma(k[h][l], delta, S[l]); o = fma(q[h][l], S[l], o);
//   out[h] = o.
// Element-wise, eight lanes at a time with the dv mod 8 remaining columns one by one (any dv). Heads in
// parallel on the pool.
void la_recurrent_update_avx2(std::span<float> state, std::span<const float> q, std::span<const float> k,
                              std::span<const float> v, std::span<const float> g, std::span<const float> beta,
                              std::span<float> out, std::size_t nv, std::size_t dk, std::size_t dv);

// The two operations on host buffers given by address (the store's standalone methods). Every extent is
// computed with overflow checks and tested against the address space before anything is read; the shape is
// validated as by linear_attention_sizes. InternalError on any failure, with nothing written.
//
// Convolution half: un-interleave, state update and convolution, SiLU (standard exponential), normalization
// and expansion, gates. Buffers: qkvz, ba, conv_state, conv_weight ([conv_dim][L]), a_log and dt_bias (nv),
// q_out and k_out (nv × dk), v_out and z_out (nv × dv), g_out and beta_out (nv).
void linear_attention_conv_host(const float* qkvz, const float* ba, float* conv_state, const float* conv_weight,
                                const float* a_log, const float* dt_bias, float scale, float* q_out, float* k_out,
                                float* v_out, float* z_out, float* g_out, float* beta_out,
                                const LinearAttentionShape& shape);

// Recurrent half: state [nv][dk][dv] in place, q and k [nv][dk], v [nv][dv], g and beta [nv], out [nv][dv].
void linear_attention_recurrent_host(float* state, const float* q, const float* k, const float* v, const float* g,
                                     const float* beta, float* out, std::size_t nv, std::size_t dk, std::size_t dv);

}  // namespace orvane::decode
