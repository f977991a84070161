#pragma once
// GGML block dequantization: tensor bytes of a GGUF file expanded to f32, bit for bit as the GGML block
// formats define them.
//
// Each dequant_* function takes the encoded bytes and the element count n and returns n floats. Only whole
// blocks are decoded: the elements of a partial final block (and every element when n is below one block)
// stay 0.0, and the bytes required are those of the whole blocks only. Input shorter than that is refused
// with "{type} data too short: {actual} < {required}".

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/errors.hpp"
#include "gguf/ggml_type.hpp"

namespace orvane::gguf {

// IEEE binary16 → binary32, exact: subnormals and infinities kept, a NaN becomes a quiet NaN with its
// payload shifted up by 13 bits. Uses the processor's conversion instruction (F16C) when it has one.
float f16_to_f32(std::uint16_t h);
// The same conversion in plain integer arithmetic, on any processor.
float f16_to_f32_software(std::uint16_t h);
// Whether the processor has the F16C conversion instruction.
bool f16_hardware_available();
// The conversion by the F16C instruction. Precondition: f16_hardware_available() (InternalError otherwise).
float f16_to_f32_hardware(std::uint16_t h);

// Block decoders: one block's bytes in, its values out (32 for the *_0 formats, 256 for the K-quants).
void dequant_block_q4_0(const std::uint8_t* block, float* out);
void dequant_block_q5_0(const std::uint8_t* block, float* out);
void dequant_block_q8_0(const std::uint8_t* block, float* out);
void dequant_block_q4_k(const std::uint8_t* block, float* out);
void dequant_block_q5_k(const std::uint8_t* block, float* out);
void dequant_block_q6_k(const std::uint8_t* block, float* out);

// The 6-bit scale and min of sub-block i (0…7) of a Q4_K / Q5_K super-block, from its 12 scale bytes.
struct KScaleMin {
    std::uint8_t scale;
    std::uint8_t min;
};
KScaleMin k_scale_min(const std::uint8_t* scales, int i);

// Whole tensors. Required bytes: 4n (F32), 2n (F16, BF16), floor(n / 32) × 18 / 22 / 34 (Q4_0, Q5_0,
// Q8_0), floor(n / 256) × 144 / 176 / 210 (Q4_K, Q5_K, Q6_K).
Result<std::vector<float>> dequant_f32(std::span<const std::uint8_t> data, std::uint64_t n);
Result<std::vector<float>> dequant_f16(std::span<const std::uint8_t> data, std::uint64_t n);
Result<std::vector<float>> dequant_bf16(std::span<const std::uint8_t> data, std::uint64_t n);
Result<std::vector<float>> dequant_q4_0(std::span<const std::uint8_t> data, std::uint64_t n);
Result<std::vector<float>> dequant_q5_0(std::span<const std::uint8_t> data, std::uint64_t n);
Result<std::vector<float>> dequant_q8_0(std::span<const std::uint8_t> data, std::uint64_t n);
Result<std::vector<float>> dequant_q4_k(std::span<const std::uint8_t> data, std::uint64_t n);
Result<std::vector<float>> dequant_q5_k(std::span<const std::uint8_t> data, std::uint64_t n);
Result<std::vector<float>> dequant_q6_k(std::span<const std::uint8_t> data, std::uint64_t n);

// Dispatch by type to the nine functions above; any other type gives
// "Dequantization not implemented for {type name}".
Result<std::vector<float>> dequantize_raw_data(GgmlType type, std::span<const std::uint8_t> data, std::uint64_t n);

// The same decoding into a caller's array of n = out.size() values (the partial final block's elements set to
// zero), with the same messages; nothing is allocated.
Result<void> dequantize_into(GgmlType type, std::span<const std::uint8_t> data, std::span<float> out);

}  // namespace orvane::gguf
