#pragma once
// Norms and activations of the decode path: RMSNorm (standalone, fused with the residual add, gated per head
// with a SiLU gate), SiLU-and-multiply and the fused shared-expert MLP.
//
// Each exists twice. The vectorized routines (`*_avx2`, `fast_silu*`) are plain functions of their arguments
// that the decode step calls on its scratch, from any thread. The host-facing operations below them work on
// host buffers given by address and compute the same formulas with the standard single-precision exponential
// and a sequential sum (`fused_add_rmsnorm` and its `_id` form call the vectorized fused routine itself).
//
// Arithmetic (fixed bit for bit, all single precision):
//   inv = 1 / sqrt(sumsq / n + eps), n converted to float.
//   Eight-lane sum of squares (vectorized routines): lane j accumulates elements j, j + 8, j + 16, … of the
//   largest multiple of 8 elements with fused multiply-add, in index order; the lanes are combined as
//   ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)); then each of the n mod 8 remaining elements is
//   squared and added (separate multiply and add) in index order.
//   Sequential sum of squares (host rmsnorm, gated norm): sumsq = sumsq + x[i] * x[i] in index order.
//   Fast SiLU of x (blocks of eight): t = max(min(-x, 20), -20); c = t * log2e; n = floor(c); f = c - n;
//   p = Horner over the degree-5 polynomial with fused multiply-add (p ~ 2^f); e = p * 2^n (2^n built from
//   its exponent bits); d = e + 1; u = reciprocal estimate of d, refined once as u * (2 - d * u); SiLU = x * u.
//   Elements beyond the last full block of eight: x / (exp(-x) + 1) with the standard exponential.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/errors.hpp"

namespace orvane::decode {

class CpuDecodeStore;

// --- vectorized routines (AVX2 + FMA; InternalError "AVX2 + FMA required" on a processor without) ----------

// residual := hidden (first) or residual + hidden; hidden := (inv * residual) * w, or
// (inv * residual) * (1 + w) with norm_bias_one. n = hidden.size(); residual must have n values and weight
// at least n (InternalError otherwise). Returns inv, the inverse RMS of the new residual.
float fused_add_rmsnorm_avx2(std::span<float> hidden, std::span<float> residual, std::span<const float> weight,
                             float eps, bool first, bool norm_bias_one);

// For each head h < nv over its dv elements (x, z, weight and out all advance by dv per head):
// out[j] = SiLU(z[j]) * ((x[j] * inv_h) * w[j]), inv_h from the eight-lane sum of squares of the head's x.
// The heads' blocks of eight use the fast SiLU, the dv mod 8 elements at the end of each head the standard
// exponential. Every span must hold nv * dv values (InternalError otherwise).
void gated_rmsnorm_silu_avx2(std::span<const float> x, std::span<const float> z, std::span<const float> weight,
                             float eps, std::span<float> out, std::size_t nv, std::size_t dv);

// values := SiLU(values), in place.
void fast_silu_avx2(std::span<float> values);

// out := SiLU(gate) * up; the three spans have the same length (InternalError otherwise). out may be gate.
void fast_silu_mul_avx2(std::span<const float> gate, std::span<const float> up, std::span<float> out);

// --- scalar forms ----------------------------------------------------------------------------------------

// x / (1 + exp(-x)) with the standard single-precision exponential.
float silu(float x);

// --- host operations (the CpuDecodeStore methods) ---------------------------------------------------------
//
// Pointers are host memory of the extents the other arguments give; each is checked as a host extent first
// (ValueError text: null address, an extent too large to exist, or one reaching unmapped memory). A size of
// zero reads and writes nothing.

// out[i] = x[i] * inv * w[i], or (w[i] + 1) * (x[i] * inv) when the store's norm_bias_one is set;
// sequential sum of squares.
Result<void> rmsnorm(const CpuDecodeStore& store, const float* input, const float* weight, float eps, float* output,
                     std::size_t size);

// The fused routine above on host buffers, with the store's norm_bias_one.
Result<void> fused_add_rmsnorm(const CpuDecodeStore& store, float* hidden, float* residual, const float* weight,
                               float eps, std::size_t size, bool first_call);

// The same with registered norm `norm_id`: ValueError "norm_id {} out of range ({})" for an id beyond the
// registered norms; InternalError when that norm holds fewer than `size` values.
Result<void> fused_add_rmsnorm_id(const CpuDecodeStore& store, float* hidden, float* residual, std::size_t norm_id,
                                  float eps, std::size_t size, bool first_call);

// out[i] = SiLU(gate[i]) * up[i], standard exponential.
Result<void> silu_mul(const float* gate, const float* up, float* output, std::size_t size);

// The gated per-head norm on nv * dv values, with a sequential sum per head and the standard exponential.
Result<void> gated_rmsnorm_silu(const float* x, const float* z, const float* norm_weight, float* output, float eps,
                                std::size_t nv, std::size_t dv);

// output[rows of down] = down · (SiLU(g) * u) with [g; u] = gate_up · input: the input (cols of gate_up) and
// then the activation (I = rows of gate_up / 2 values) quantized to INT16 in the store's activation scratch
// with each weight's group size; the gate_up product goes to a temporary of 2I values. An unknown weight id,
// or a down weight whose cols differ from I, is an InternalError.
Result<void> fused_shared_expert(CpuDecodeStore& store, std::size_t gate_up_wid, std::size_t down_wid,
                                 const float* input, float* output);

}  // namespace orvane::decode
