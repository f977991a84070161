#pragma once
// Integer matrix-vector products on raw GGML blocks (Q4_0, Q8_0, Q4_K) against an INT16 vector quantized
// in blocks of 32 (one f32 scale and one i32 sum of the 32 values per block). Compiled for AVX2/FMA/F16C:
// callers check the processor first (gguf/compute.hpp does).
//
// W has `rows` rows of `cols` inputs; row r starts at byte r × (cols / block) × block bytes. Only whole
// blocks of a row are used (cols below one block gives zeros). The kernels do not check their arrays: the
// caller passes rows × (cols / block) blocks, cols values and cols / 32 scales and sums.
//
// The arithmetic, fixed bit for bit (what the scalar reference of the tests repeats):
// - A 32-element block (activation block b, elements k0 = 32b …) forms eight exact 32-bit lane sums,
//   lane l = Σ w[k]·q[k] over k ∈ {k0+2l, k0+2l+1, k0+16+2l, k0+17+2l}, with w the signed byte (Q8_0) or
//   the unsigned nibble 0…15 (Q4_0, Q4_K).
// - Q8_0 and Q4_0: f = d·s[b] (f16 d, one f32 multiply); acc[l] = fma(float(lane l), f, acc[l]) block by
//   block. Q4_0 also keeps c = fma(f, float(sum[b]), c) and returns hsum(acc) − 8·c; Q8_0 returns hsum(acc).
// - Q4_K: sub-block j of super-block p is activation block b = 8p + j with its 6-bit scale sc and min m:
//   f = (d·float(sc))·s[b], acc[l] = fma(float(lane l), f, acc[l]); c = fma((dmin·float(m))·s[b],
//   float(sum[b]), c); the result is hsum(acc) − c.
// - hsum(a) = ((a0 + a4) + (a2 + a6)) + ((a1 + a5) + (a3 + a7)).

#include <cstddef>
#include <cstdint>

namespace orvane::gguf {

void matvec_q8_0_avx2(const std::uint8_t* weights, const std::int16_t* x, const float* x_scales,
                      std::size_t rows, std::size_t cols, float* out);
void matvec_q4_0_avx2(const std::uint8_t* weights, const std::int16_t* x, const float* x_scales,
                      const std::int32_t* x_sums, std::size_t rows, std::size_t cols, float* out);
void matvec_q4_k_avx2(const std::uint8_t* weights, const std::int16_t* x, const float* x_scales,
                      const std::int32_t* x_sums, std::size_t rows, std::size_t cols, float* out);

// The block-32 INT16 quantization of gguf/compute.hpp (`quantize_block32`) over `blocks` blocks of 32 values,
// eight lanes at a time, with the same bits: per block amax = the largest |x| (NaN ignored), scale = amax / 32767
// (1.0 when amax is 0), q = round(x × (32767 / amax)) with halves away from zero, NaN → 0, clamped to 16 bits,
// and the block's 32-bit sum of q.
void quantize_block32_avx2(const float* x, std::size_t blocks, std::int16_t* q, float* scales, std::int32_t* sums);

}  // namespace orvane::gguf
