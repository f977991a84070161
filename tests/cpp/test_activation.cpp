// INT16 activation quantizers and the fused SiLU-multiply quantizer against scalar references of their
// documented arithmetic, bit for bit.

#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/bf16.hpp"
#include "core/errors.hpp"
#include "kernel/avx2/activation.hpp"
#include "support.hpp"

namespace orvane::kernel::avx2 {
namespace {

using orvane::test_support::eq_text;
using orvane::test_support::error_of;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();



// Compares floats by bit pattern, so -0.0 and +0.0 differ and a NaN must match in sign and
// payload, which EXPECT_EQ on the floats themselves could not check.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// ---------------------------------------------------------------------------------------------------------
// Plain quantizers: per group amax over non-NaN |x|, inv = 32767 / amax, s = amax / 32767 (1.0 and inv = 0 for
// amax = 0), q = round half away from zero, saturating conversion with NaN -> 0, clamp to 16 bits.

struct Quantized {
    // One quantized value per input element, in input order.
    std::vector<int16_t> q;
    // One scale per group, x.size() / gs entries; q[i] times s[i / gs] approximates x[i].
    std::vector<float> s;
};

// std::round gives halves away from zero (2.5 -> 3, -1.5 -> -2); the branches then copy a
// saturating float-to-int32 conversion, NaN -> 0, at or above 2^31 -> INT32_MAX, below -2^31 ->
// INT32_MIN, before the clamp to the int16 range. Example: 1e10 -> INT32_MAX -> 32767.
int16_t ref_round_away(float v) {
    const float r = std::round(v);
    int64_t i;
    if (std::isnan(r)) {
        i = 0;
    } else if (r >= 2147483648.0f) {
        i = INT32_MAX;
    } else if (r < -2147483648.0f) {
        i = INT32_MIN;
    } else {
        i = static_cast<int64_t>(r);
    }
    return static_cast<int16_t>(std::clamp<int64_t>(i, -32768, 32767));
}

// Callers pass sizes divisible by gs, matching the kernels' precondition; an empty x yields no
// groups and two empty vectors.
Quantized ref_quantize(const std::vector<float>& x, std::size_t gs) {
    Quantized out{std::vector<int16_t>(x.size()), std::vector<float>(x.size() / gs)};
    for (std::size_t g = 0; g < x.size() / gs; ++g) {
        // amax starts at 0, so a group of only zeros or only NaNs keeps amax 0 and takes scale 1.0
        // with inv 0.
        float amax = 0.0f;
        for (std::size_t i = g * gs; i < (g + 1) * gs; ++i)
            if (!std::isnan(x[i])) amax = std::max(amax, std::fabs(x[i]));
        // With inv 0 every product is 0 (or NaN for a NaN element, which ref_round_away also maps
        // to 0), so a zero group quantizes to zeros.
        const float inv = amax > 0.0f ? 32767.0f / amax : 0.0f;
        out.s[g] = amax > 0.0f ? amax / 32767.0f : 1.0f;
        for (std::size_t i = g * gs; i < (g + 1) * gs; ++i) out.q[i] = ref_round_away(x[i] * inv);
    }
    return out;
}

// Quantized values must match exactly and scales bit for bit; the size checks come first so the
// loops never index past the shorter vector.
void expect_same(const Quantized& got, const Quantized& want) {
    ASSERT_EQ(got.q.size(), want.q.size());
    for (std::size_t i = 0; i < got.q.size(); ++i) EXPECT_EQ(got.q[i], want.q[i]) << "element " << i;
    ASSERT_EQ(got.s.size(), want.s.size());
    for (std::size_t g = 0; g < got.s.size(); ++g) EXPECT_EQ(bits(got.s[g]), bits(want.s[g])) << "group " << g;
}

// q is prefilled with 999 and s with -1 so any element or scale the kernel leaves unwritten shows
// up as a mismatch.
Quantized run_f32(const std::vector<float>& x, std::size_t gs) {
    Quantized out{std::vector<int16_t>(x.size(), 999), std::vector<float>(x.size() / gs, -1.0f)};
    quantize_activation_int16_f32(x, gs, out.q, out.s);
    return out;
}

// The BF16 input is the upper half of each float's bits; callers pass bf16_exact values so nothing
// is lost and the reference can quantize the same floats.
Quantized run_bf16(const std::vector<float>& x, std::size_t gs) {
    std::vector<uint16_t> b(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) b[i] = static_cast<uint16_t>(bits(x[i]) >> 16);
    Quantized out{std::vector<int16_t>(x.size(), 999), std::vector<float>(x.size() / gs, -1.0f)};
    quantize_activation_int16(b, gs, out.q, out.s);
    return out;
}

// Values that are exact in BF16 (upper 16 bits only), so the two quantizers see the same input.
std::vector<float> bf16_exact(std::vector<float> x) {
    // Zeroes the low 16 mantissa bits, truncating toward zero magnitude; a value already exact in
    // BF16 is unchanged.
    for (float& v : x) v = std::bit_cast<float>(bits(v) & 0xFFFF0000u);
    return x;
}

struct QuantCase {
    const char* name;
    std::vector<float> x;
    std::size_t gs;
};

// A fixed seed keeps every case the same from run to run; the draws are taken in order (random,
// then mixed, then the middle of with_zero_group), so reordering them changes all later data.
std::vector<QuantCase> quant_cases() {
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    std::vector<float> random(512);
    for (float& v : random) v = normal(rng);
    std::vector<float> mixed(64);
    for (float& v : mixed) v = normal(rng) * 1e-30f;  // tiny magnitudes: inv is very large
    // NaNs of both signs and a negative zero inside one group: the NaNs must not raise amax and
    // must quantize to 0.
    mixed[3] = kNaN;
    mixed[40] = -kNaN;
    mixed[41] = -0.0f;
    // Groups of 32: elements 0–31 and 64–95 stay zero (one of them -0.0), only 32–63 are random,
    // so two groups take the scale-1.0 path.
    std::vector<float> with_zero_group(96, 0.0f);
    for (std::size_t i = 32; i < 64; ++i) with_zero_group[i] = normal(rng);
    with_zero_group[70] = -0.0f;
    // Exact halves of both signs next to a group maximum of 32767 (inv = 1): every element is a tie.
    std::vector<float> halves(48);
    // Elements 0, 16 and 32 are 32767, and every other value is at most 16383.5, so each group's
    // amax is 32767 and inv is 1. Example: i = 1 gives 523.5 -> 524; i = 3 gives -1569.5 -> -1570.
    for (std::size_t i = 0; i < halves.size(); ++i)
        halves[i] = (i % 16 == 0) ? 32767.0f : (static_cast<float>(i * 523 % 16384) + 0.5f) * (i % 3 == 0 ? -1.0f : 1.0f);
    // In "infinity" amax is inf, so inv = 32767 / inf = 0 and s = inf; 1 * 0 and -2 * 0 give
    // zeros, and inf * 0 is NaN, which also gives 0. "negative max" takes amax from |-8|, so -8
    // maps to -32767.
    return {
        {"random gs=128", random, 128},
        {"random gs=12 (eight lanes and four one by one)", std::vector<float>(random.begin(), random.begin() + 96), 12},
        {"halves", halves, 16},
        {"random gs=32", random, 32},
        {"random odd gs=3", std::vector<float>(random.begin(), random.begin() + 99), 3},
        {"tiny values and NaNs", mixed, 16},
        {"zero groups", with_zero_group, 32},
        {"infinity", {1.0f, kInf, -2.0f, 0.0f}, 4},
        {"negative max", {-8.0f, 4.0f, -2.0f, 1.0f}, 4},
        {"empty", {}, 8},
    };
}

TEST(QuantizeActivation, F32MatchesReference) {
    for (const QuantCase& c : quant_cases()) {
        SCOPED_TRACE(c.name);
        expect_same(run_f32(c.x, c.gs), ref_quantize(c.x, c.gs));
    }
}

TEST(QuantizeActivation, Bf16MatchesReference) {
    for (const QuantCase& c : quant_cases()) {
        SCOPED_TRACE(c.name);
        // Both quantizers are fed the masked values so they see identical inputs to the reference.
        const std::vector<float> x = bf16_exact(c.x);
        expect_same(run_bf16(x, c.gs), ref_quantize(x, c.gs));
    }
    // BF16 NaN patterns with either sign and payloads, next to ordinary values.
    const std::vector<uint16_t> b = {0x7FC0, 0xFFC1, 0x3F80, 0xC000, 0x7F81, 0x0000, 0x8000, 0x4040};
    std::vector<int16_t> q(8);
    std::vector<float> s(1);
    // One group of eight, so a single scale covers all the NaN patterns and the ordinary values.
    quantize_activation_int16(b, 8, q, s);
    EXPECT_EQ(q, (std::vector<int16_t>{0, 0, 10922, -21845, 0, 0, 0, 32767}));
    EXPECT_EQ(bits(s[0]), bits(3.0f / 32767.0f));
}

TEST(QuantizeActivation, DocumentedCases) {
    // All-zero group: zeros and scale 1.0.
    const Quantized zero = run_f32(std::vector<float>(8, 0.0f), 8);
    EXPECT_EQ(zero.q, std::vector<int16_t>(8, 0));
    EXPECT_EQ(zero.s, std::vector<float>{1.0f});
    // Halves round away from zero in a group whose maximum is 32767 (inv = 1).
    const Quantized halves = run_f32({32767.0f, -1.5f, 2.5f, 0.5f, -0.5f, -2.5f, 1.4999999f, 0.0f}, 8);
    EXPECT_EQ(halves.q, (std::vector<int16_t>{32767, -2, 3, 1, -1, -3, 1, 0}));
    EXPECT_EQ(halves.s, std::vector<float>{1.0f});
    // A NaN element becomes 0 and does not change the scale.
    const Quantized nan = run_f32({kNaN, 2.0f, -1.0f, kNaN}, 4);
    EXPECT_EQ(nan.q, (std::vector<int16_t>{0, 32767, -16384, 0}));
    EXPECT_EQ(bits(nan.s[0]), bits(2.0f / 32767.0f));
}

// Preconditions in order: each case also breaks every later one.
TEST(QuantizeActivation, PreconditionsInOrder) {
    // Input length, group size, quantized output length and scale count, with the message the
    // first broken check must give.
    struct Case {
        std::size_t in, gs, out, scales;
        std::string message;
    };
    // The order of checks: group size nonzero, output length equal to input (left 9, right 10),
    // scale count equal to input / group size (3 against 10 / 4 = 2), then divisibility (10 % 4 =
    // 2).
    const Case cases[] = {
        {10, 0, 9, 7, "assertion failed: group_size != 0"},
        {10, 4, 9, 7, eq_text(9, 10)},
        {10, 4, 10, 3, eq_text(3, 2)},
        {10, 4, 10, 2, "assertion failed: k % group_size == 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<float> x(c.in, 1.0f);
        std::vector<uint16_t> b(c.in, 0x3F80);
        std::vector<int16_t> q(c.out);
        std::vector<float> s(c.scales);
        // Both the F32 and the BF16 entry points must report the same first failure for the same
        // sizes.
        EXPECT_EQ(error_of([&] { quantize_activation_int16_f32(x, c.gs, q, s); }), c.message);
        EXPECT_EQ(error_of([&] { quantize_activation_int16(b, c.gs, q, s); }), c.message);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Fused SiLU-multiply quantization: h = (x * r) * u with r ~ 1 / (1 + e), e the polynomial exponential of
// clamp(-x, -20, 20) * log2e; quantized with half-to-even rounding and signed saturation.

float f32_of(uint32_t b) { return std::bit_cast<float>(b); }

// Splits t into integer part i and fraction f, evaluates a polynomial in f by a chain of fma
// steps, and scales it by 2^i, built by placing i + 127 in the float's exponent field. The clamp
// keeps i small enough that this exponent stays within the normal range.
float ref_exp_neg(float x) {
    const float t = std::min(std::max(-x, -20.0f), 20.0f) * f32_of(0x3FB8AA3Bu);
    // floor, not truncation, keeps f in [0, 1) for negative t as well.
    const float i = std::floor(t);
    const float f = t - i;
    float p = std::fma(f32_of(0x3AAEC3FFu), f, f32_of(0x3C1D955Bu));
    p = std::fma(p, f, f32_of(0x3D635844u));
    p = std::fma(p, f, f32_of(0x3E75FDF0u));
    p = std::fma(p, f, f32_of(0x3F317218u));
    p = std::fma(p, f, 1.0f);
    const int32_t e = static_cast<int32_t>(i) + 127;
    return p * f32_of(static_cast<uint32_t>(e) << 23);
}

// The processor's reciprocal estimate, refined by one Newton step.
float ref_rcp_newton(float d) {
    // Broadcasts d and takes lane 0 so the reference uses the same hardware estimate the vector
    // kernel gets. The Newton step is written as a separate multiply and subtract, not an fma,
    // since a fused form would round differently and break bit equality.
    float r = _mm256_cvtss_f32(_mm256_rcp_ps(_mm256_set1_ps(d)));
    const float rd = r * d;
    r = r * (2.0f - rd);
    return r;
}

// exact_division picks 1 / d (the scalar form) or the refined estimate (the vector form); the
// product is taken as (x * r) * u in that order, because reassociating it changes the rounding.
float ref_silu_mul(float x, float u, bool exact_division) {
    const float d = 1.0f + ref_exp_neg(x);
    const float r = exact_division ? 1.0f / d : ref_rcp_newton(d);
    return (x * r) * u;
}

// Half to even: 2.5 -> 2, 0.5 -> 0, -1.5 -> -2, -3.5 -> -4; the result is then clamped to the
// int16 range.
int16_t ref_round_even(float v) {
    const long r = std::lrint(v);  // default rounding mode: half to even
    return static_cast<int16_t>(std::clamp<long>(r, -32768, 32767));
}

struct SiluResult {
    std::vector<float> h;
    std::vector<int16_t> q;
    std::vector<float> s;
};

SiluResult ref_silu_quantize(const std::vector<float>& gate, const std::vector<float>& up, std::size_t gs,
                             bool exact_division) {
    // h starts as a copy of gate only to get its size and is overwritten below; the 999 and -1
    // sentinels match those run_silu prefills.
    SiluResult r{gate, std::vector<int16_t>(gate.size(), 999), std::vector<float>(gate.size() / gs, -1.0f)};
    for (std::size_t g = 0; g < gate.size() / gs; ++g) {
        float amax = 0.0f;
        // Unlike ref_quantize, no NaN check: the gate values here are finite.
        for (std::size_t i = g * gs; i < (g + 1) * gs; ++i) {
            r.h[i] = ref_silu_mul(gate[i], up[i], exact_division);
            amax = std::max(amax, std::fabs(r.h[i]));
        }
        const float inv = amax > 0.0f ? 32767.0f / amax : 0.0f;
        r.s[g] = amax > 0.0f ? amax / 32767.0f : 1.0f;
        // The vector form rounds halves to even; the scalar form goes through the f32 quantizer (away from zero).
        for (std::size_t i = g * gs; i < (g + 1) * gs; ++i)
            r.q[i] = exact_division ? ref_round_away(r.h[i] * inv) : ref_round_even(r.h[i] * inv);
    }
    return r;
}

using SiluFn = void (*)(float*, const float*, int16_t*, float*, std::size_t, std::size_t);

// gate is moved into h because the kernel writes h in place over the gate values; the length comes
// from up.size(), and the sentinels mark what the kernel leaves unwritten.
SiluResult run_silu(SiluFn fn, std::vector<float> gate, const std::vector<float>& up, std::size_t gs) {
    SiluResult r{std::move(gate), std::vector<int16_t>(up.size(), 999), std::vector<float>(up.size() / gs, -1.0f)};
    fn(r.h.data(), up.data(), r.q.data(), r.s.data(), up.size(), gs);
    return r;
}

// Loops over want's sizes, so a tail the reference leaves untouched must also keep the gate value
// and the 999 sentinel in the kernel's output.
void expect_same(const SiluResult& got, const SiluResult& want) {
    for (std::size_t i = 0; i < want.h.size(); ++i) {
        EXPECT_EQ(bits(got.h[i]), bits(want.h[i])) << "h[" << i << "] " << got.h[i] << " vs " << want.h[i];
        EXPECT_EQ(got.q[i], want.q[i]) << "q[" << i << "]";
    }
    for (std::size_t g = 0; g < want.s.size(); ++g) EXPECT_EQ(bits(got.s[g]), bits(want.s[g])) << "s[" << g << "]";
}

struct SiluForm {
    const char* name;
    SiluFn fn;
    bool exact_division;
};
// The vector form is paired with the reciprocal estimate and half-to-even rounding, the scalar
// form with exact division and rounding away from zero.
const SiluForm kSiluForms[] = {{"vector", silu_quantize_int16_avx2, false},
                               {"scalar", silu_mul_quantize_int16_scalar, true}};

struct SiluCase {
    const char* name;
    std::size_t len, gs;
    bool vector_ok;  // multiples of 8, the vector form's contract
};

// "L=40 gs=16" holds two groups, so elements 32–39 must keep their gate values and sentinels; L=30
// and L=27 are not multiples of 8 and are run only through the scalar form.
TEST(SiluQuantize, MatchesReference) {
    const SiluCase cases[] = {
        {"L=256 gs=128", 256, 128, true}, {"L=64 gs=8", 64, 8, true},   {"L=48 gs=48", 48, 48, true},
        {"L=40 gs=16 (tail untouched)", 40, 16, true}, {"L=30 gs=10", 30, 10, false}, {"L=27 gs=10", 27, 10, false},
        {"L=0", 0, 8, true},
    };
    std::mt19937 rng(9);
    // Gate values up to ±35 cross the ±20 clamp of the exponential; up stays small.
    std::uniform_real_distribution<float> xd(-35.0f, 35.0f), ud(-4.0f, 4.0f);
    for (const SiluCase& c : cases) {
        std::vector<float> gate(c.len), up(c.len);
        for (std::size_t i = 0; i < c.len; ++i) {
            gate[i] = xd(rng);
            up[i] = ud(rng);
        }
        // Clamp boundaries and small magnitudes.
        const float special[] = {0.0f, -20.0f, 20.0f, -20.5f, 30.0f, -30.0f, 1e-3f, -1e-3f, 0.5f};
        // Places the special values at positions 0, 3, 6, ... modulo the length; for L=0 the min
        // makes the loop empty, so the modulo by zero never runs.
        for (std::size_t i = 0; i < std::min<std::size_t>(c.len, std::size(special)); ++i) gate[i * 3 % c.len] = special[i];
        for (const SiluForm& f : kSiluForms) {
            // Skips only the vector form on lengths outside its contract.
            if (!f.exact_division && !c.vector_ok) continue;
            SCOPED_TRACE(testing::Message() << f.name << " " << c.name);
            expect_same(run_silu(f.fn, gate, up, c.gs), ref_silu_quantize(gate, up, c.gs, f.exact_division));
        }
    }
}

TEST(SiluQuantize, ZeroAndLargeNegativeInputs) {
    for (const SiluForm& f : kSiluForms) {
        SCOPED_TRACE(f.name);
        // One group of eight: gate 0 gives h = 0 exactly, and h[1] is the only nonzero value, so
        // it is the group's amax and must quantize to -32767.
        const SiluResult r = run_silu(f.fn, {0.0f, -30.0f, 0, 0, 0, 0, 0, 0}, std::vector<float>(8, 1.0f), 8);
        EXPECT_EQ(bits(r.h[0]), 0u);
        EXPECT_LT(r.h[1], 0.0f);
        EXPECT_GT(r.h[1], -1e-6f);  // -30 / (1 + ~e^20)
        EXPECT_EQ(bits(r.h[1]), bits(ref_silu_mul(-30.0f, 1.0f, f.exact_division)));
        EXPECT_EQ(r.q[1], -32767);
    }
}

// Finds gate and up values whose product h is exactly `target` under the given form's arithmetic.
std::pair<float, float> input_for(float target, bool exact_division) {
    // Scans x upward from 1 in steps of 0.0137 and tries u = target / m; the division may round,
    // so a pair is accepted only when recomputing the product gives exactly target.
    for (int i = 0; i < 100000; ++i) {
        const float x = 1.0f + static_cast<float>(i) * 0.0137f;
        const float m = ref_silu_mul(x, 1.0f, exact_division);
        const float u = target / m;
        if (ref_silu_mul(x, u, exact_division) == target) return {x, u};
    }
    ADD_FAILURE() << "no input found for " << target;
    return {0.0f, 0.0f};
}

TEST(SiluQuantize, HalvesRoundToEvenInVectorFormAwayInScalarForm) {
    for (const SiluForm& f : kSiluForms) {
        SCOPED_TRACE(f.name);
        std::vector<float> gate(8, 0.0f), up(8, 1.0f);
        // 32767 is the group maximum, so inv is 1 and each q is the rounding of its target: half
        // to even gives -2, 2, 0, -4, away from zero gives -2, 3, 1, -4; the remaining three
        // elements keep gate 0 and h 0.
        const float targets[] = {32767.0f, -1.5f, 2.5f, 0.5f, -3.5f};
        for (std::size_t i = 0; i < std::size(targets); ++i)
            std::tie(gate[i], up[i]) = input_for(targets[i], f.exact_division);
        const SiluResult r = run_silu(f.fn, gate, up, 8);
        for (std::size_t i = 0; i < std::size(targets); ++i) EXPECT_EQ(r.h[i], targets[i]);
        EXPECT_EQ(r.s, std::vector<float>{1.0f});
        if (f.exact_division) {
            EXPECT_EQ(r.q, (std::vector<int16_t>{32767, -2, 3, 1, -4, 0, 0, 0}));
        } else {
            EXPECT_EQ(r.q, (std::vector<int16_t>{32767, -2, 2, 0, -4, 0, 0, 0}));
        }
    }
}

TEST(SiluQuantize, ZeroGroupSizeIsRejected) {
    // Length 8 with group size 0: both forms must fail on the group-size check before touching the
    // buffers.
    float g[8] = {}, u[8] = {}, s[1] = {};
    int16_t q[8] = {};
    for (const SiluForm& f : kSiluForms)
        EXPECT_EQ(error_of([&] { f.fn(g, u, q, s, 8, 0); }), "assertion failed: group_size != 0") << f.name;
}

}  // namespace
}  // namespace orvane::kernel::avx2
