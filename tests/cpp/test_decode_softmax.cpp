// The eight- and sixteen-lane exponentials against the C library's expf, lane for lane, and the several-head
// softmax and the sigmoid gate built on them against the one-head rules written out here with std::exp.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "decode/attention_simd.hpp"
#include "support.hpp"

namespace orvane::decode {
namespace {

using orvane::test_support::Avx512Choice;
using orvane::test_support::avx512_choices;
using orvane::test_support::expect_bits_eq;
using orvane::test_support::random_vec;
using orvane::test_support::softmax_reference;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Every `stride`-th float from bit pattern `first` to `last` through the eight-lane form and, where the processor
// has it, the sixteen-lane one; returns the mismatches.
std::size_t sweep(std::uint32_t first, std::uint32_t last, std::uint32_t stride) {
    const bool wide = avx512::in_use();
    std::size_t bad = 0;
    std::vector<float> x(4096), got8(4096), got16(4096);
    std::uint64_t b = first;
    while (b <= last) {
        for (float& v : x) {
            v = std::bit_cast<float>(static_cast<std::uint32_t>(std::min<std::uint64_t>(b, last)));
            b += stride;
        }
        for (std::size_t i = 0; i < x.size(); i += 8)
            _mm256_storeu_ps(&got8[i], simd::expf8(_mm256_loadu_ps(&x[i])));
        got16 = x;
        if (wide) avx512::exp_shifted(got16.data(), 0.0f, got16.size());  // x − 0 is x
        for (std::size_t i = 0; i < x.size(); ++i) {
            const float want = std::exp(x[i]);
            for (const float got : {got8[i], wide ? got16[i] : want})
                if (std::bit_cast<std::uint32_t>(got) != std::bit_cast<std::uint32_t>(want)) {
                    if (bad < 5)
                        ADD_FAILURE() << std::hexfloat << "exp(" << x[i] << ") = " << got << ", expf gives " << want;
                    ++bad;
                }
        }
    }
    return bad;
}

TEST(ExpEightLanes, EveryLaneHasTheBitsOfExpf) {
    // Dense sweeps of the whole float line where the exponential is finite and not zero, both signs; the stride
    // is odd so that every low mantissa pattern occurs.
    EXPECT_EQ(sweep(0x80000000u, 0xC2E00000u, 13), 0u);  // -0 .. -112: results down to subnormal and zero
    EXPECT_EQ(sweep(0x00000000u, 0x42C00000u, 13), 0u);  // +0 .. 96: up to infinity
    EXPECT_EQ(sweep(0xC2D00000u, 0xFF800000u, 4099), 0u);  // -104 .. -infinity: +0
    // Around 2^-8 in magnitude the library's rounding is closest to a tie.
    EXPECT_EQ(sweep(0x3B800000u, 0x3C000000u, 1), 0u);
    EXPECT_EQ(sweep(0xBB800000u, 0xBC000000u, 1), 0u);
    // Special values and the edges of the fast range, one lane each among ordinary ones.
    const std::vector<float> specials = {kNaN, -kNaN, kInf, -kInf, 0.0f, -0.0f, -104.0f, std::nextafter(-104.0f, -kInf),
                                         88.5f, std::nextafter(88.5f, kInf), 88.72283f, 88.7229f, -87.33655f,
                                         -103.97208f, 1e-30f, -1e-30f, std::numeric_limits<float>::denorm_min()};
    for (const float s : specials)
        for (int lane = 0; lane < 8; ++lane) {
            alignas(32) float x[8] = {-1.0f, -2.5f, 0.25f, -30.0f, 3.0f, -0.001f, -80.0f, 10.0f};
            x[lane] = s;
            alignas(32) float got[8];
            _mm256_store_ps(got, simd::expf8(_mm256_load_ps(x)));
            float got16[8];
            std::copy_n(x, 8, got16);
            if (avx512::in_use()) avx512::exp_shifted(got16, 0.0f, 8);
            for (int i = 0; i < 8; ++i) {
                const float want = std::exp(x[i]);
                EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want))
                    << std::hexfloat << "exp(" << x[i] << ")";
                if (avx512::in_use()) {
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(got16[i]), std::bit_cast<std::uint32_t>(want))
                        << std::hexfloat << "sixteen lanes: exp(" << x[i] << ")";
                }
            }
        }
}

TEST(SoftmaxRows, EachHeadGetsTheOneHeadBits) {
    struct Case {
        std::size_t rows, n;
    };
    for (const Case c : {Case{1, 1}, Case{1, 7}, Case{3, 8}, Case{8, 64}, Case{8, 200}, Case{5, 1000}, Case{2, 65},
                         Case{8, 0}}) {
        const std::size_t stride = c.n + 5;
        std::vector<float> s = random_vec(c.rows * stride, 21, 20.0f);
        // Head 0 also holds the values that test the rule's corners: scores whose exponentials underflow, ties of
        // +0 and -0 with the maximum, a NaN (skipped by the maximum, NaN after), -infinity (probability 0).
        const std::vector<float> corners = {-0.0f, 0.0f, -150.0f, -95.0f, kNaN, -kInf, 0.0f, -0.0f, -87.5f};
        for (std::size_t i = 0; i < corners.size() && i < c.n; ++i) s[i * 3 % c.n] = corners[i];
        // Head 1 (when there is one) has all scores at -0 and +0 alternating; head 2 every score -infinity.
        if (c.rows > 1)
            for (std::size_t t = 0; t < c.n; ++t) s[stride + t] = t % 2 ? 0.0f : -0.0f;
        if (c.rows > 2)
            for (std::size_t t = 0; t < c.n; ++t) s[2 * stride + t] = -kInf;
        std::vector<float> want = s;
        for (std::size_t r = 0; r < c.rows; ++r) softmax_reference(want.data() + r * stride, c.n);
        for (const bool wide : avx512_choices()) {
            const Avx512Choice choice(wide);
            std::vector<float> got = s;
            simd::softmax_rows(got.data(), stride, c.n, c.rows);
            expect_bits_eq(got, want, "rows " + std::to_string(c.rows) + ", n " + std::to_string(c.n) +
                                          (wide ? " (AVX-512)" : ""));
        }
    }
}

TEST(SoftmaxRows, HeadsSplitOverThePoolGetTheSameBits) {
    for (const std::size_t heads : {1u, 2u, 3u, 16u, 21u}) {
        const std::size_t seq = 301;
        std::vector<float> s = random_vec(heads * seq, 22, 8.0f);
        std::vector<float> want = s;
        for (std::size_t h = 0; h < heads; ++h) softmax_reference(want.data() + h * seq, seq);
        for (const bool wide : avx512_choices()) {
            const Avx512Choice choice(wide);
            std::vector<float> got = s;
            simd::softmax_heads(got.data(), seq, heads);
            expect_bits_eq(got, want, std::to_string(heads) + " heads" + (wide ? " (AVX-512)" : ""));
        }
    }
}

TEST(GateBySigmoid, EveryValueGetsTheScalarBits) {
    std::vector<float> gate = random_vec(45, 23, 30.0f);
    gate[3] = kNaN;
    gate[4] = -kInf;
    gate[5] = kInf;
    gate[6] = -0.0f;
    gate[9] = 120.0f;
    gate[10] = -120.0f;
    const std::vector<float> out0 = random_vec(45, 24);
    std::vector<float> want = out0;
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = want[i] * (1.0f / (1.0f + std::exp(-gate[i])));
    std::vector<float> got = out0;
    simd::gate_by_sigmoid(got.data(), gate.data(), got.size());
    expect_bits_eq(got, want, "gated");
}

}  // namespace
}  // namespace orvane::decode
