#pragma once
// One expert's feed-forward block computed directly on the raw GGML blocks of a GGUF file:
// out = down · (SiLU(gate · x) × (up · x)).
//
// Gate/up and down each take the integer path (block-32 INT16 activation against the Q4_0, Q8_0 or Q4_K
// blocks; gguf_kernels/matvec.hpp) when the processor has AVX2 and FMA, the type is one of those three and
// the input length is a multiple of 32; otherwise the f32 path (each block decoded as the dequantizers do,
// then one f32 dot product per row in column order). Types without either path end the call with
// InternalError "GGUF matvec not implemented for {type}".

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gguf/ggml_type.hpp"
#include "weights/unified.hpp"

namespace orvane::gguf {

// Working memory of one GGUF expert evaluation; every array zero-filled, grown (never shrunk) to the expert
// in hand.
struct GgufScratch {
    std::vector<std::int16_t> act_int16;      // [H]  the activation as INT16
    std::vector<float> act_scales;            // [ceil(H/32)] its block scales
    std::vector<std::int32_t> act_sums;       // [ceil(H/32)] its block sums
    std::vector<float> act_f32;               // [H]  the activation widened, for the f32 path
    std::vector<float> gate_out;              // [I]
    std::vector<float> up_out;                // [I]
    std::vector<float> hidden_f32;            // [I]  SiLU(gate) × up
    std::vector<std::int16_t> hidden_int16;   // [I]
    std::vector<float> hidden_scales;         // [ceil(I/32)]
    std::vector<std::int32_t> hidden_sums;    // [ceil(I/32)]
    std::vector<float> expert_out;            // [H]  the expert's output

    static GgufScratch create(std::size_t hidden, std::size_t intermediate);
    // Grows every array that is shorter than experts of this size need (new entries zero).
    void reserve_for(std::size_t hidden, std::size_t intermediate);
};

// Block-32 INT16 quantization of x (its length a multiple of 32): per block amax = largest |x| (NaN
// ignored), scale = amax / 32767 (1.0 for amax 0), q = round(x · 32767 / amax) with halves away from zero,
// NaN → 0, clamped to [−32768, 32767]; sum = the block's 32 q values added in 32 bits.
void quantize_block32(std::span<const float> x, std::span<std::int16_t> q, std::span<float> scales,
                      std::span<std::int32_t> sums);

// Whether the integer kernels exist for a type (Q4_0, Q8_0, Q4_K).
bool has_integer_kernel(GgmlType type);

// out[r] = Σ W[r][k] · x[k] over the row's whole blocks, with the INT16 vector (cols values, cols / 32
// scales and sums). With AVX2 and FMA the kernel of the type; otherwise x is rebuilt as q × scale and the
// f32 path runs. `weights` must hold rows × (cols / block) blocks (InternalError otherwise).
void gguf_matvec_int(GgmlType type, std::span<const std::uint8_t> weights, std::span<const std::int16_t> x,
                     std::span<const float> x_scales, std::span<const std::int32_t> x_sums, std::size_t rows,
                     std::size_t cols, std::span<float> out);

// out[r] = Σ W[r][k] · x[k]: each whole block decoded as the dequantizers decode it, the products added one
// at a time in column order in one f32 sum. Q4_0, Q5_0, Q8_0, Q4_K and Q6_K. `weights` must hold
// rows × (cols / block) blocks (InternalError otherwise).
void gguf_matvec_f32(GgmlType type, std::span<const std::uint8_t> weights, std::span<const float> x,
                     std::size_t rows, std::size_t cols, std::span<float> out);

// The expert on the BF16 activation x (hidden_size values); the result is scratch.expert_out[0 … H−1].
// The expert's arrays must hold exactly their rows' blocks (InternalError otherwise).
void expert_forward_gguf(const weights::GgufExpertWeights& expert, std::span<const std::uint16_t> x,
                         GgufScratch& scratch);

}  // namespace orvane::gguf
