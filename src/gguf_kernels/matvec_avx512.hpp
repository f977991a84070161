#pragma once
// The AVX-512 VNNI forms of the GGUF integer products (internal to the GGUF kernels). Each walks the rows in
// groups of four, two rows side by side in a 512-bit register, and leaves the last rows mod 4 to the caller.
// Every row's integer lane sums, float updates and final sum are those of the AVX2 forms (matvec.hpp), so the
// outputs are bit-identical; callers run them only where `use_avx512()` says so.

#include <cstddef>
#include <cstdint>

namespace orvane::gguf::detail {

// The processor has AVX-512 F/BW/VL/VNNI and the kernel layer's switch allows it.
bool use_avx512();

// Rows 0 .. rows / 4 × 4.
void q8_0_groups_avx512(const std::uint8_t* weights, const std::int16_t* x, const float* x_scales, std::size_t rows,
                        std::size_t blocks, float* out);
void q4_0_groups_avx512(const std::uint8_t* weights, const std::int16_t* x, const float* x_scales,
                        const std::int32_t* x_sums, std::size_t rows, std::size_t blocks, float* out);
void q4_k_groups_avx512(const std::uint8_t* weights, const std::int16_t* x, const float* x_scales,
                        const std::int32_t* x_sums, std::size_t rows, std::size_t supers, float* out);

}  // namespace orvane::gguf::detail
