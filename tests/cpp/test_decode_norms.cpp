// The decode path's vectorized norms and activations, bit for bit against scalar references of their
// documented arithmetic written here: the fast SiLU (clamp, polynomial exponential, reciprocal estimate with
// one Newton step) on blocks of eight and the standard exponential on the tail, the eight-lane sum of squares
// of the fused add-RMSNorm, and the gated per-head norm.

#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "decode/norms.hpp"
#include "support.hpp"

namespace orvane::decode {
namespace {

using orvane::test_support::error_of;

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
float from_bits(uint32_t b) { return std::bit_cast<float>(b); }

// --- scalar references ------------------------------------------------------------------------------------

// The fast SiLU of one element, as the vector form computes it lane by lane.
float ref_fast_silu(float x) {
    float t = -x;
    t = t < 20.0f ? t : 20.0f;    // minimum with 20 first
    t = t > -20.0f ? t : -20.0f;  // then maximum with -20
    const float c = t * from_bits(0x3FB8AA3Bu);
    const float fl = std::floor(c);
    const int32_t n = static_cast<int32_t>(fl);
    const float f = c - fl;
    float p = from_bits(0x3AAEC3FFu);
    p = std::fma(p, f, from_bits(0x3C1D955Bu));
    p = std::fma(p, f, from_bits(0x3D635844u));
    p = std::fma(p, f, from_bits(0x3E75FDF0u));
    p = std::fma(p, f, from_bits(0x3F317218u));
    p = std::fma(p, f, 1.0f);
    const float e = p * from_bits((static_cast<uint32_t>(n) << 23) + 0x3F800000u);
    const float d = e + 1.0f;
    float u = _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(d)));  // the same estimate the vector instruction gives
    u = u * (2.0f - d * u);
    return x * u;
}

float ref_tail_silu(float x) { return x / (std::exp(-x) + 1.0f); }

// SiLU of element i of a run of n: fast form inside the blocks of eight, standard exponential after them.
float ref_silu_at(float x, std::size_t i, std::size_t n) { return i < n / 8 * 8 ? ref_fast_silu(x) : ref_tail_silu(x); }

// Eight lanes with fused multiply-add, combined pairwise, then the tail squared and added in order.
float ref_sum_squares(const float* v, std::size_t n) {
    float l[8] = {};
    const std::size_t blocks = n / 8 * 8;
    for (std::size_t i = 0; i < blocks; ++i) l[i % 8] = std::fma(v[i], v[i], l[i % 8]);
    float s = ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7]));
    for (std::size_t i = blocks; i < n; ++i) s = s + v[i] * v[i];
    return s;
}

float ref_inv(float sumsq, std::size_t n, float eps) { return 1.0f / std::sqrt(sumsq / static_cast<float>(n) + eps); }

// Values over many magnitudes, so that a different summation order rounds differently.
std::vector<float> spread_values(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> mant(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exp(-12, 12);
    std::vector<float> v(n);
    for (float& x : v) x = std::ldexp(mant(rng), exp(rng));
    return v;
}

std::vector<float> uniform_values(std::size_t n, uint32_t seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

void expect_bits(std::span<const float> got, std::span<const float> want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(bits(got[i]), bits(want[i])) << what << " element " << i << ": " << got[i] << " vs " << want[i];
}

// --- fast SiLU --------------------------------------------------------------------------------------------

// Inputs that reach the clamp on both sides, both zeros, and values either side of a block boundary.
const std::vector<float> kSpecial = {30.0f, -30.0f, 0.0f, -0.0f, 20.5f, -20.5f, 1e-3f, -88.0f, 88.0f, 13.86f,
                                     -13.86f, 0.5f};

TEST(FastSilu, InPlaceAndMultipliedMatchTheScalarArithmeticBitForBit) {
    for (const std::size_t n : {0, 1, 4, 7, 8, 12, 16, 19, 64, 101}) {
        std::vector<float> x = uniform_values(n, static_cast<uint32_t>(n), -30.0f, 30.0f);
        for (std::size_t i = 0; i < std::min(n, kSpecial.size()); ++i) x[(i * 5) % n] = kSpecial[i];
        const std::vector<float> up = uniform_values(n, static_cast<uint32_t>(n + 100), -3.0f, 3.0f);
        std::vector<float> want(n), want_mul(n);
        for (std::size_t i = 0; i < n; ++i) {
            want[i] = ref_silu_at(x[i], i, n);
            want_mul[i] = want[i] * up[i];
        }
        std::vector<float> in_place = x;
        fast_silu_avx2(in_place);
        expect_bits(in_place, want, "silu n=" + std::to_string(n));
        std::vector<float> out(n);
        fast_silu_mul_avx2(x, up, out);
        expect_bits(out, want_mul, "silu_mul n=" + std::to_string(n));
    }
}

TEST(FastSilu, TwelveElementsTakeTheFastFormForEightAndTheStandardExpForFour) {
    // Inputs where the two forms round differently show which form each element took.
    std::vector<float> x(12);
    for (std::size_t i = 0; i < 12; ++i) x[i] = -3.3f + 0.61f * static_cast<float>(i);
    std::vector<float> got = x;
    fast_silu_avx2(got);
    int fast_differs = 0;
    for (std::size_t i = 0; i < 12; ++i) {
        const float fast = ref_fast_silu(x[i]);
        const float standard = ref_tail_silu(x[i]);
        EXPECT_EQ(bits(got[i]), bits(i < 8 ? fast : standard)) << i;
        fast_differs += fast != standard;
    }
    EXPECT_GT(fast_differs, 0) << "the inputs do not tell the two forms apart";
}

// The polynomial is the degree-5 Taylor series of 2^f, whose remainder stays below (ln 2)^6 / 720 ~ 1.5e-4 of
// the value; the reciprocal step adds a few units in the last place.
constexpr double kFastRel = 2e-4;

TEST(FastSilu, FollowsTheStandardSiluWithinThePolynomialsAccuracy) {
    struct Case {
        float x;
        float expected;
    };
    const Case cases[] = {
        {30.0f, 30.0f},                                 // -x clamps to -20: sigmoid ~ 1
        {-30.0f, -30.0f * std::exp(-20.0f)},            // -x clamps to 20
        {0.0f, 0.0f},
        {1.0f, 1.0f / (1.0f + std::exp(-1.0f))},
        {-4.0f, -4.0f / (1.0f + std::exp(4.0f))},
        {7.5f, 7.5f / (1.0f + std::exp(-7.5f))},
    };
    std::vector<float> v(8);
    for (const Case& c : cases) {
        std::fill(v.begin(), v.end(), c.x);
        fast_silu_avx2(v);
        EXPECT_NEAR(v[0], c.expected, kFastRel * std::fabs(c.expected)) << c.x;
    }
    // Inside the clamp, against the exact SiLU.
    std::vector<float> x = uniform_values(4096, 7, -20.0f, 20.0f);
    std::vector<float> got = x;
    fast_silu_avx2(got);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double exact = x[i] / (1.0 + std::exp(-static_cast<double>(x[i])));
        EXPECT_NEAR(got[i], exact, kFastRel * std::fabs(exact) + 1e-30) << x[i];
    }
}

TEST(FastSilu, MismatchedLengthsAreInternalErrors) {
    std::vector<float> a(8), b(9), c(8);
    EXPECT_NE(error_of([&] { fast_silu_mul_avx2(a, b, c); }), "<no error>");
    EXPECT_NE(error_of([&] { fast_silu_mul_avx2(a, c, b); }), "<no error>");
}

// --- fused add-RMSNorm ------------------------------------------------------------------------------------

TEST(FusedAddRmsnorm, EightLaneSumAndFormulasMatchTheScalarReferenceBitForBit) {
    const float eps = 1e-6f;
    bool order_matters = false;
    for (const std::size_t n : {1, 7, 8, 9, 16, 29, 64, 133, 2048}) {
        for (const bool first : {true, false}) {
            for (const bool bias_one : {false, true}) {
                const std::vector<float> hidden0 = spread_values(n, static_cast<uint32_t>(n));
                const std::vector<float> residual0 = spread_values(n, static_cast<uint32_t>(n + 1));
                const std::vector<float> w = uniform_values(n, static_cast<uint32_t>(n + 2), -1.5f, 1.5f);

                std::vector<float> want_res(n), want_hidden(n);
                for (std::size_t i = 0; i < n; ++i) want_res[i] = first ? hidden0[i] : residual0[i] + hidden0[i];
                const float want_inv = ref_inv(ref_sum_squares(want_res.data(), n), n, eps);
                for (std::size_t i = 0; i < n; ++i)
                    want_hidden[i] = (want_inv * want_res[i]) * (bias_one ? 1.0f + w[i] : w[i]);

                float sequential = 0.0f;
                for (const float r : want_res) sequential = sequential + r * r;
                order_matters |= sequential != ref_sum_squares(want_res.data(), n);

                std::vector<float> hidden = hidden0, residual = residual0;
                const float inv = fused_add_rmsnorm_avx2(hidden, residual, w, eps, first, bias_one);
                const std::string what = "n=" + std::to_string(n) + " first=" + std::to_string(first) +
                                         " bias_one=" + std::to_string(bias_one);
                EXPECT_EQ(bits(inv), bits(want_inv)) << what;
                expect_bits(residual, want_res, what + " residual");
                expect_bits(hidden, want_hidden, what + " hidden");
            }
        }
    }
    EXPECT_TRUE(order_matters) << "no case tells the eight-lane order from a sequential sum";
}

TEST(FusedAddRmsnorm, SizeMismatchesAreInternalErrors) {
    std::vector<float> h(16), r(16), r_short(15), w_short(15), w_long(20, 1.0f);
    EXPECT_NE(error_of([&] { fused_add_rmsnorm_avx2(h, r_short, w_long, 1e-6f, true, false); }), "<no error>");
    EXPECT_NE(error_of([&] { fused_add_rmsnorm_avx2(h, r, w_short, 1e-6f, true, false); }), "<no error>");
    // A longer weight is fine: its first n values are used.
    EXPECT_EQ(error_of([&] { fused_add_rmsnorm_avx2(h, r, w_long, 1e-6f, true, false); }), "<no error>");
}

// --- gated per-head norm ----------------------------------------------------------------------------------

TEST(GatedRmsnormSilu, EachHeadMatchesTheScalarReferenceBitForBit) {
    struct Case {
        std::size_t nv, dv;
    };
    const float eps = 1e-5f;
    for (const Case c : {Case{1, 8}, Case{2, 12}, Case{3, 5}, Case{4, 16}, Case{2, 131}, Case{0, 8}, Case{3, 0}}) {
        const std::size_t n = c.nv * c.dv;
        const std::vector<float> x = spread_values(n, static_cast<uint32_t>(n + 10));
        const std::vector<float> z = uniform_values(n, static_cast<uint32_t>(n + 11), -12.0f, 12.0f);
        const std::vector<float> w = uniform_values(n, static_cast<uint32_t>(n + 12), -2.0f, 2.0f);
        std::vector<float> want(n);
        for (std::size_t h = 0; h < c.nv; ++h) {
            const std::size_t o = h * c.dv;
            const float inv = ref_inv(ref_sum_squares(x.data() + o, c.dv), c.dv, eps);
            for (std::size_t j = 0; j < c.dv; ++j)
                want[o + j] = ref_silu_at(z[o + j], j, c.dv) * ((x[o + j] * inv) * w[o + j]);
        }
        std::vector<float> out(n, -1.0f);
        gated_rmsnorm_silu_avx2(x, z, w, eps, out, c.nv, c.dv);
        expect_bits(out, want, "nv=" + std::to_string(c.nv) + " dv=" + std::to_string(c.dv));
    }
}

TEST(GatedRmsnormSilu, SpansOfOtherThanNvTimesDvValuesAreInternalErrors) {
    std::vector<float> a(16), b(15);
    EXPECT_NE(error_of([&] { gated_rmsnorm_silu_avx2(a, a, b, 1e-5f, a, 2, 8); }), "<no error>");
    EXPECT_NE(error_of([&] { gated_rmsnorm_silu_avx2(a, a, a, 1e-5f, b, 2, 8); }), "<no error>");
    EXPECT_EQ(error_of([] { gated_rmsnorm_silu_avx2({}, {}, {}, 1e-5f, {}, UINT64_MAX, 2); }),
              "size 18446744073709551615 × 2 overflows 64 bits");
}

}  // namespace
}  // namespace orvane::decode
