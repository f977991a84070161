#pragma once
// FP8 checkpoints: float8 e4m3 weights ("fn": no infinities, codes 0x7F and 0xFF are NaN) with one f32 inverse scale
// per block of kFp8Block × kFp8Block weights, stored as "<name>.weight" (F8_E4M3, [rows, cols]) beside
// "<name>.weight_scale_inv" (F32, [ceil(rows / 128), ceil(cols / 128)]).
//
// A projection is expanded block by block to the BF16 a conversion of the checkpoint would hold: each value is the
// e4m3 code decoded exactly, times its block's scale in f32 (one rounding), rounded to BF16 (nearest, ties to
// even). Partial edge blocks use the scale of the block they fall in.

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane::weights {

inline constexpr std::size_t kFp8Block = 128;

// The exact value of an e4m3 code.
float e4m3_to_f32(std::uint8_t code);

// codes [rows × cols] and scales [ceil(rows / block) × ceil(cols / block)] into out [rows × cols] BF16 words. The
// spans must have exactly these lengths (InternalError otherwise).
void fp8_block_scaled_to_bf16(std::span<const std::uint8_t> codes, std::span<const float> scales, std::size_t rows,
                              std::size_t cols, std::size_t block, std::span<std::uint16_t> out);

}  // namespace orvane::weights
