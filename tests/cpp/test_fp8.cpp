// The float8 e4m3 decoder against torch's values of all 256 codes (a file written by torch through the
// safetensors library), and the block-scaled expansion against a scalar reference written here, partial edge
// blocks included.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/bf16.hpp"
#include "core/errors.hpp"
#include "support.hpp"
#include "weights/fp8.hpp"
#include "weights/safetensors_io.hpp"

namespace orvane::weights {
namespace {

TEST(Fp8, EveryE4m3CodeDecodesToTorchsValue) {
    const auto dir = test_support::fixture_dir("safetensors", "f8_e4m3_codes.safetensors");
    auto file = safetensors_io::MmapSafetensors::open(dir / "f8_e4m3_codes.safetensors");
    ASSERT_TRUE(file) << file.error().message();
    auto codes = file->tensor_as_slice<std::uint8_t>("codes");
    auto values = file->tensor_as_f32("values");
    ASSERT_TRUE(codes && values);
    ASSERT_EQ(codes->size(), 256u);
    std::vector<std::uint8_t> c(256);
    std::vector<float> v(256);
    codes->copy_to(c);
    values->copy_to(v);
    int nans = 0;
    for (std::size_t i = 0; i < 256; ++i) {
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << static_cast<int>(c[i]));
        const float got = e4m3_to_f32(c[i]);
        if (std::isnan(v[i])) {
            EXPECT_TRUE(std::isnan(got));
            ++nans;
            continue;
        }
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(v[i]));  // ±0 kept apart
    }
    EXPECT_EQ(nans, 2);  // 0x7F and 0xFF
}

// 300 × 200 in blocks of 128: 3 × 2 blocks, the last row and column of blocks partial.
TEST(Fp8, BlockScaledExpansionUsesEachBlocksScaleAndRoundsToNearestEven) {
    const std::size_t rows = 300, cols = 200, block = 128;
    std::vector<std::uint8_t> codes(rows * cols);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const auto code = static_cast<std::uint8_t>((i * 37 + i / 200) % 256);
        codes[i] = (code & 0x7F) == 0x7F ? 0x3C : code;  // finite values only
    }
    const std::vector<float> scales = {0.5f, 3.0f, 1.0f / 3.0f, 1e-3f, 7.25f, -2.0f};
    std::vector<std::uint16_t> out(rows * cols);
    fp8_block_scaled_to_bf16(codes, scales, rows, cols, block, out);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) {
            const float f = e4m3_to_f32(codes[r * cols + c]) * scales[(r / block) * 2 + c / block];
            // Round to nearest, ties to even, on the f32 bits.
            const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
            const auto want = static_cast<std::uint16_t>((x + 0x7FFFu + ((x >> 16) & 1u)) >> 16);
            ASSERT_EQ(out[r * cols + c], want) << r << ", " << c;
        }
    // Wrong lengths are internal faults.
    EXPECT_THROW(fp8_block_scaled_to_bf16(codes, std::vector<float>(5), rows, cols, block, out), InternalError);
    EXPECT_THROW(fp8_block_scaled_to_bf16(codes, scales, rows, cols, 0, out), InternalError);
}

}  // namespace
}  // namespace orvane::weights
