#pragma once
// The AVX-512 VNNI forms of the transposed column-range kernels (internal to the kernel layer). Same arguments,
// same integer group sums, same order of the per-group float updates as the AVX2 forms, so the outputs are
// bit-identical; callers run them only on processors that have AVX-512 F/BW/VL/VNNI.

#include <cstddef>
#include <cstdint>

namespace orvane::kernel::avx2::detail {

void int4_range_avx512(const uint32_t* packed, const uint16_t* scales, const int16_t* act, const float* act_scales,
                       float* output, std::size_t k, std::size_t n, std::size_t n_start, std::size_t n_count,
                       std::size_t group_size);

// The INT4 range for `count` activation vectors at once (outputs[i] = W · acts[i] over the range): the weights are
// read and split into nibbles once for up to four vectors. Each output has the bits of int4_range_avx512.
void int4_range_multi_avx512(const uint32_t* packed, const uint16_t* scales, const int16_t* const* acts,
                             const float* const* act_scales, float* const* outputs, std::size_t count, std::size_t k,
                             std::size_t n, std::size_t n_start, std::size_t n_count, std::size_t group_size);

void int8_range_avx512(const uint32_t* packed, const uint16_t* scales, const int16_t* act, const float* act_scales,
                       float* output, std::size_t k, std::size_t n, std::size_t n_start, std::size_t n_count,
                       std::size_t group_size);

// The INT4 and INT8 ranges on the AMX tile unit for 1 .. kAmxMaxVectors activation vectors (the same bits as
// the VNNI forms for each), for group sizes where amx_shape_supported holds. Callers run them only where the
// tile unit is usable (amx_in_use) and with at most kAmxMaxVectors vectors.
inline constexpr std::size_t kAmxMaxVectors = 7;
bool amx_shape_supported(std::size_t group_size);
void int4_range_multi_amx(const uint32_t* packed, const uint16_t* scales, const int16_t* const* acts,
                          const float* const* act_scales, float* const* outputs, std::size_t count, std::size_t k,
                          std::size_t n, std::size_t n_start, std::size_t n_count, std::size_t group_size);
void int8_range_multi_amx(const uint32_t* packed, const uint16_t* scales, const int16_t* const* acts,
                          const float* const* act_scales, float* const* outputs, std::size_t count, std::size_t k,
                          std::size_t n, std::size_t n_start, std::size_t n_count, std::size_t group_size);

}  // namespace orvane::kernel::avx2::detail
