// Gated DeltaNet: un-interleave, convolution, normalization with head expansion, gates and the delta-rule
// update against scalar references of their documented arithmetic; shape and extent refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "decode/linear_attention.hpp"
#include "support.hpp"

namespace orvane::decode {
namespace {

using orvane::test_support::error_of;
using orvane::test_support::Avx512Choice;
using orvane::test_support::avx512_choices;
using orvane::test_support::expect_bits_eq;
using orvane::test_support::random_vec;


// Checks the derived buffer sizes and the exact refusal text for shapes that are zero,
// inconsistent or too large; the strings are compared whole, so any change to an error's wording
// must be matched here.
TEST(LinearAttentionShape, SizesAndRefusals) {
    const LinearAttentionSizes s = linear_attention_sizes({.nk = 2, .nv = 4, .dk = 128, .dv = 128, .hr = 2,
                                                            .kernel_dim = 4});
    // conv_dim is 2·nk·dk + nv·dv: 2·2·128 + 4·128 = 512 + 512 = 1024, and conv_state below is
    // that times kernel_dim 4.
    EXPECT_EQ(s.conv_dim, 1024u);
    EXPECT_EQ(s.conv_state, 4096u);
    // Per key head, qkvz holds q and k of dk each plus v and z of hr·dv each: 2 × (256 + 512) =
    // 1536.
    EXPECT_EQ(s.qkvz, 2u * (2 * 128 + 2 * 2 * 128));
    // ba carries one b and one a per value head, 2 × 4 = 8; state is one dk × dv matrix per value
    // head.
    EXPECT_EQ(s.ba, 8u);
    EXPECT_EQ(s.state, 4u * 128 * 128);
    // 2^40 squared is 2^80, beyond 64 bits, which drives the last two cases.
    const std::size_t big = std::size_t{1} << 40;
    // In the fourth case nk × hr is 2^80, which wraps to 0 in 64-bit arithmetic and would equal nv
    // 0; it must still be refused, so the comparison cannot rest on a wrapped product.
    struct Case {
        LinearAttentionShape shape;
        std::string error;
    } cases[] = {
        {{.nk = 2, .nv = 4, .dk = 8, .dv = 8, .hr = 0, .kernel_dim = 4}, "hr must not be 0"},
        {{.nk = 2, .nv = 4, .dk = 8, .dv = 8, .hr = 2, .kernel_dim = 0}, "kernel_dim must not be 0"},
        {{.nk = 2, .nv = 3, .dk = 8, .dv = 8, .hr = 2, .kernel_dim = 4}, "nv 3 must equal nk 2 × hr 2"},
        {{.nk = big, .nv = 0, .dk = 8, .dv = 8, .hr = big, .kernel_dim = 4}, "nv 0 must equal nk 1099511627776 × hr 1099511627776"},
        {{.nk = 1, .nv = 1, .dk = big, .dv = big, .hr = 1, .kernel_dim = 4},
         "size 1099511627776 × 1099511627776 overflows 64 bits"},
    };
    // error_of yields the message of what the call throws, and each shape must be refused with
    // exactly the listed text.
    for (const Case& c : cases) EXPECT_EQ(error_of([&] { (void)linear_attention_sizes(c.shape); }), c.error);
}

// Each key head's group in qkvz is laid out q (dk), k (dk), v (hr·dv), z (hr·dv); filling it with
// 0..27 makes every output value name its source index.
TEST(LinearAttention, UninterleaveRoutesEveryBlock) {
    const LinearAttentionShape sh{.nk = 2, .nv = 4, .dk = 3, .dv = 2, .hr = 2, .kernel_dim = 4};
    const std::size_t group = 2 * 3 + 2 * 2 * 2;  // per key head: q 3, k 3, v 4, z 4
    std::vector<float> qkvz(2 * group);
    for (std::size_t i = 0; i < qkvz.size(); ++i) qkvz[i] = static_cast<float>(i);
    std::vector<float> mixed(2 * 2 * 3 + 4 * 2), z(4 * 2);
    // mixed receives all q blocks, then all k blocks, then all v blocks in head order, and z gets
    // the z blocks; group 1 starts at 14, so its q is 14..16 and its z is 24..27.
    la_uninterleave(qkvz, mixed, z, sh);
    const std::vector<float> want_mixed = {0, 1, 2, 14, 15, 16,         // q of key heads 0, 1
                                           3, 4, 5, 17, 18, 19,         // k
                                           6, 7, 8, 9, 20, 21, 22, 23};  // v of value heads 0..3
    const std::vector<float> want_z = {10, 11, 12, 13, 24, 25, 26, 27};
    EXPECT_EQ(mixed, want_mixed);
    EXPECT_EQ(z, want_z);
}

// Shift, append, products added in j order to 0.
void ref_conv(std::vector<float>& state, const std::vector<float>& w, const std::vector<float>& mixed,
              std::vector<float>& y, std::size_t L) {
    // Mirrors la_conv_update: each channel keeps its last L inputs in state[c·L, c·L + L), oldest
    // first.
    for (std::size_t c = 0; c < mixed.size(); ++c) {
        float* s = &state[c * L];
        // Shifting before appending drops the oldest input; with L = 1 the loop is empty and the
        // state is just the new input.
        for (std::size_t j = 0; j + 1 < L; ++j) s[j] = s[j + 1];
        s[L - 1] = mixed[c];
        float acc = 0.0f;
        // Plain multiply then add, starting from +0 in ascending j with no fused multiply-add; a
        // -0 first product therefore yields +0, which the bit comparison checks.
        for (std::size_t j = 0; j < L; ++j) acc = acc + s[j] * w[c * L + j];
        y[c] = acc;
    }
}

// Covers widths 1 through 5 and two channel counts; 4133 = 516 × 8 + 5 leaves a partial final
// block.
TEST(LinearAttention, ConvolutionForEveryWidth) {
    // 4133 channels: ranges on the pool, the last one ending off a block of eight.
    for (const std::size_t channels : {37u, 4133u}) {
        for (std::size_t L : {1, 2, 3, 4, 5}) {
            auto w = random_vec(channels * L, 20);
            std::vector<float> state = random_vec(channels * L, 21);
            // Channel 9's first product after the shift is -0 (0 + -0 is +0), channel 10 has zero weights.
            if (L > 1) state[9 * L + 1] = -0.0f;
            // Zero weights give products of ±0 whose sum must still match the reference bit for
            // bit.
            std::fill_n(w.begin() + 10 * L, L, 0.0f);
            std::vector<float> want_state = state;
            std::vector<float> y(channels), want(channels);
            // A wrong shift only shows once older inputs reach the weights, hence several chained
            // steps.
            for (unsigned step = 0; step < 3; ++step) {  // the state advances by one input per step
                const auto mixed = random_vec(channels, 22 + step);
                la_conv_update(mixed, state, w, y, channels, L);
                ref_conv(want_state, w, mixed, want, L);
                // expect_bits_eq compares bit patterns, so +0 against -0 counts as a mismatch.
                expect_bits_eq(state, want_state, "state L=" + std::to_string(L) + ", " + std::to_string(channels));
                expect_bits_eq(y, want, "y L=" + std::to_string(L) + ", " + std::to_string(channels));
            }
        }
    }
}

// The reference is x / (1 + exp(-x)) in float, with the specials at indices 3..11; for -100 and
// -90, exp(-x) overflows to infinity and the quotient is -0, while -infinity yields NaN.
TEST(LinearAttention, StandardSiluHasTheScalarBits) {
    std::vector<float> x = random_vec(4133, 24, 12.0f);  // ranges on the pool, the last ending off eight
    const float specials[] = {0.0f, -0.0f, 100.0f, -100.0f, std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                              1e-20f, -90.0f};
    std::copy(std::begin(specials), std::end(specials), x.begin() + 3);
    std::vector<float> want = x;
    for (float& v : want) v = v / (1.0f + std::exp(-v));
    la_silu_standard(x);
    expect_bits_eq(x, want, "silu");
}

// With L = 1 the state holds only the newest input, and y is input × weight: 1·2 = 2, 4·(-0.5) =
// -2, -2·3 = -6; the old 9s play no part.
TEST(LinearAttention, WidthOneIsAPerChannelScale) {
    const std::vector<float> w = {2.0f, -0.5f, 3.0f};
    std::vector<float> state = {9.0f, 9.0f, 9.0f}, y(3);
    la_conv_update(std::vector<float>{1.0f, 4.0f, -2.0f}, state, w, y, 3, 1);
    EXPECT_EQ(state, (std::vector<float>{1.0f, 4.0f, -2.0f}));
    EXPECT_EQ(y, (std::vector<float>{2.0f, -2.0f, -6.0f}));
}

// y holds q for nk key heads, then k for nk key heads, then v for nv value heads: 16 + 16 + 32
// floats.
TEST(LinearAttention, NormalizationExpandsKeyHeadsAndZeroHeadsStayZero) {
    const LinearAttentionShape sh{.nk = 2, .nv = 4, .dk = 8, .dv = 8, .hr = 2, .kernel_dim = 4};
    std::vector<float> y = random_vec(2 * 2 * 8 + 4 * 8, 30);
    for (std::size_t j = 0; j < 8; ++j) {
        y[8 + j] = 0.0f;       // q of key head 1
        y[16 + j] = 0.0f;      // k of key head 0
    }
    const float scale = 0.35f;
    std::vector<float> q(32), k(32), v(32);
    // Value head h reads q and k of key head h / hr, so heads 0 and 1 share key head 0, and heads
    // 2 and 3 share key head 1.
    la_qkv_normalize(y, q, k, v, scale, sh);
    // Reciprocal L2 norm of the 8 values at off, taken as 0 for an all-zero vector so zero heads
    // give 0 rather than NaN.
    auto inv = [&](std::size_t off) {
        float s = 0.0f;
        for (std::size_t j = 0; j < 8; ++j) s += y[off + j] * y[off + j];
        return s == 0.0f ? 0.0f : 1.0f / std::sqrt(s);
    };
    for (std::size_t h = 0; h < 4; ++h) {
        const std::size_t kh = h / 2;
        for (std::size_t j = 0; j < 8; ++j) {
            // q is normalized and then scaled, in that order; k is normalized only and gets no
            // scale.
            EXPECT_EQ(q[h * 8 + j], (y[kh * 8 + j] * inv(kh * 8)) * scale) << h;
            EXPECT_EQ(k[h * 8 + j], y[16 + kh * 8 + j] * inv(16 + kh * 8)) << h;
            EXPECT_FALSE(std::isnan(q[h * 8 + j]) || std::isnan(k[h * 8 + j]));
        }
    }
    for (std::size_t j = 0; j < 8; ++j) {
        EXPECT_EQ(q[2 * 8 + j], 0.0f);  // value heads 2 and 3 share the zero q of key head 1
        EXPECT_EQ(q[3 * 8 + j], 0.0f);
        EXPECT_EQ(k[0 * 8 + j], 0.0f);  // value heads 0 and 1 share the zero k of key head 0
        EXPECT_EQ(k[1 * 8 + j], 0.0f);
    }
    // v passes through unchanged as the last 32 values of y.
    EXPECT_EQ(v, std::vector<float>(y.begin() + 32, y.end()));
}

// g = -exp(a_log) · softplus(a + dt_bias) and beta = sigmoid(b), with softplus taken as x itself
// above 20.
TEST(LinearAttention, Gates) {
    // One key head with hr = 4: b = ba[0..4), a = ba[4..8).
    const LinearAttentionShape sh{.nk = 1, .nv = 4, .dk = 8, .dv = 8, .hr = 4, .kernel_dim = 4};
    // a + dt_bias per head is 25 + 0, 0 + 0, 19 + 1.5 = 20.5 and -3 + 1 = -2; only the first and
    // third pass the threshold of 20.
    const std::vector<float> ba = {0.0f, 2.0f, -1.0f, 0.5f, 25.0f, 0.0f, 19.0f, -3.0f};
    const std::vector<float> dt_bias = {0.0f, 0.0f, 1.5f, 1.0f};
    const std::vector<float> a_log = {0.0f, 0.7f, -0.2f, 0.1f};
    std::vector<float> g(4), beta(4);
    la_gates(ba, a_log, dt_bias, g, beta, sh);
    EXPECT_EQ(g[0], -25.0f);                                      // x = 25 > 20: softplus = x
    EXPECT_EQ(g[1], -std::exp(0.7f) * std::log(2.0f));            // x = 0: log 2
    EXPECT_EQ(g[2], -std::exp(-0.2f) * 20.5f);                    // x = 20.5 > 20
    // x = -2 is below the threshold, so softplus is log(exp(x) + 1).
    EXPECT_EQ(g[3], -std::exp(0.1f) * std::log(std::exp(-2.0f) + 1.0f));
    EXPECT_EQ(beta[0], 0.5f);
    // beta uses b, the first four entries; b = 0 gives exactly 0.5.
    for (std::size_t h = 0; h < 4; ++h) EXPECT_EQ(beta[h], 1.0f / (1.0f + std::exp(-ba[h])));
}

// The delta rule, element by element.
void ref_recurrent(std::vector<float>& S, const std::vector<float>& q, const std::vector<float>& k,
                   const std::vector<float>& v, const std::vector<float>& g, const std::vector<float>& beta,
                   std::vector<float>& out, std::size_t nv, std::size_t dk, std::size_t dv) {
    // For each value head, S holds a dk × dv matrix with row l, column c at l·dv + c; q and k are
    // already laid out per value head.
    for (std::size_t h = 0; h < nv; ++h) {
        float* s = &S[h * dk * dv];
        const float d = std::exp(g[h]);
        // Each column is finished before the next: decay it, read k·s into kv, then update and
        // read q·s, all with fused multiply-adds in ascending l; this order fixes the bits the
        // kernel must reproduce.
        for (std::size_t c = 0; c < dv; ++c) {
            float kv = 0.0f;
            for (std::size_t l = 0; l < dk; ++l) {
                s[l * dv + c] = d * s[l * dv + c];
                kv = std::fma(k[h * dk + l], s[l * dv + c], kv);
            }
            // delta is beta times the gap between v and what the decayed state gives for k; the
            // output reads the state after the update.
            const float delta = beta[h] * (v[h * dv + c] - kv);
            float o = 0.0f;
            for (std::size_t l = 0; l < dk; ++l) {
                s[l * dv + c] = std::fma(k[h * dk + l], delta, s[l * dv + c]);
                o = std::fma(q[h * dk + l], s[l * dv + c], o);
            }
            out[h * dv + c] = o;
        }
    }
}

// One recurrent shape; zero_beta replaces the random beta with zeros.
struct RecurCase {
    std::size_t nv, dk, dv;
    bool zero_beta;
};

class Recurrent : public ::testing::TestWithParam<RecurCase> {};

// Runs two steps so the second starts from the state the first wrote, comparing both state and
// output against the reference.
TEST_P(Recurrent, MatchesTheDeltaRuleBitForBit) {
    const RecurCase c = GetParam();
    // Each choice from avx512_choices runs with an Avx512Choice held for the loop body; the labels
    // tell the AVX-512 run apart in failures.
    for (bool avx512 : avx512_choices()) {
        const Avx512Choice choice(avx512);
        std::vector<float> state = random_vec(c.nv * c.dk * c.dv, 40), want_state = state;
        const auto q = random_vec(c.nv * c.dk, 41, 0.2f), k = random_vec(c.nv * c.dk, 42, 0.2f);
        const auto v = random_vec(c.nv * c.dv, 43);
        auto g = random_vec(c.nv, 44, 0.5f);
        // Non-positive g keeps exp(g) at most 1, so the state decays rather than grows over the
        // steps.
        for (float& x : g) x = -std::fabs(x);
        std::vector<float> beta(c.nv, 0.0f);
        if (!c.zero_beta) beta = random_vec(c.nv, 45, 0.3f);
        // out starts at -7 so any entry the kernel leaves unwritten shows as a mismatch.
        std::vector<float> out(c.nv * c.dv, -7.0f), want(c.nv * c.dv);
        for (int step = 0; step < 2; ++step) {
            la_recurrent_update_avx2(state, q, k, v, g, beta, out, c.nv, c.dk, c.dv);
            ref_recurrent(want_state, q, k, v, g, beta, want, c.nv, c.dk, c.dv);
            expect_bits_eq(state, want_state, avx512 ? "state (AVX-512)" : "state");
            expect_bits_eq(out, want, avx512 ? "out (AVX-512)" : "out");
        }
    }
}

// dv of 8, 12 and 24 cover whole and partial blocks of eight, and 32 × 128 × 128 runs a large
// state.
INSTANTIATE_TEST_SUITE_P(Shapes, Recurrent,
                         ::testing::Values(RecurCase{1, 1, 8, false}, RecurCase{3, 16, 12, false},
                                           RecurCase{4, 8, 5, false},     // no full block of eight
                                           RecurCase{32, 128, 128, false}, RecurCase{2, 4, 300, false},  // two passes
                                           RecurCase{3, 16, 24, true}));

// With beta 0, delta is 0 and the state only decays: each entry becomes d · s0, and the output is
// q read against that decayed state.
TEST(Recurrent, ZeroBetaOnlyDecaysTheState) {
    const std::size_t nv = 2, dk = 4, dv = 8;
    const auto s0 = random_vec(nv * dk * dv, 50);
    std::vector<float> state = s0;
    const auto q = random_vec(nv * dk, 51), k = random_vec(nv * dk, 52), v = random_vec(nv * dv, 53);
    const std::vector<float> g = {-0.3f, -1.1f}, beta = {0.0f, 0.0f};
    std::vector<float> out(nv * dv);
    la_recurrent_update_avx2(state, q, k, v, g, beta, out, nv, dk, dv);
    for (std::size_t h = 0; h < nv; ++h) {
        const float d = std::exp(g[h]);
        for (std::size_t c = 0; c < dv; ++c) {
            float o = 0.0f;
            for (std::size_t l = 0; l < dk; ++l) {
                const std::size_t i = (h * dk + l) * dv + c;
                EXPECT_EQ(state[i], d * s0[i]);
                // The expected output repeats the fused multiply-adds in ascending l over the
                // decayed values.
                o = std::fma(q[h * dk + l], d * s0[i], o);
            }
            EXPECT_EQ(out[h * dv + c], o);
        }
    }
}

// Host entry points take raw pointers and must refuse bad shapes, a null state and unaddressable
// extents with exact messages; all pointers alias one 4096-float buffer.
TEST(LinearAttentionHost, RefusesBadShapesAndExtentsBeforeWriting) {
    std::vector<float> b(4096, 1.0f);
    float* p = b.data();
    auto conv = [&](LinearAttentionShape sh, float* state) {
        return error_of([&] { linear_attention_conv_host(p, p, state, p, p, p, 1.0f, p, p, p, p, p, p, sh); });
    };
    // A shape that fits the buffer; each variant below changes one field.
    const LinearAttentionShape ok{.nk = 1, .nv = 2, .dk = 8, .dv = 8, .hr = 2, .kernel_dim = 4};
    EXPECT_EQ(conv(ok, p), "<no error>");
    LinearAttentionShape zero_hr = ok;
    zero_hr.hr = 0;
    EXPECT_EQ(conv(zero_hr, p), "hr must not be 0");
    // Only the state pointer is null, so the message names conv_state_ptr.
    EXPECT_EQ(conv(ok, nullptr), "conv_state_ptr is a null address");
    LinearAttentionShape huge = ok;
    // 2 × 2^63 is 2^64, one past the 64-bit range.
    huge.dk = std::size_t{1} << 63;
    EXPECT_EQ(conv(huge, p), "size 2 × 9223372036854775808 overflows 64 bits");
    // dk = 2^58 keeps the counts within 64 bits: qkvz is 1 × (2·2^58 + 2·2·8) = 2^59 + 32 floats,
    // which is 2^61 + 128 = 2305843009213694080 bytes, still refused as too large.
    huge.dk = std::size_t{1} << 58;
    EXPECT_EQ(conv(huge, p), "qkvz_ptr extent of 2305843009213694080 bytes is too large to exist");

    auto recur = [&](std::size_t nv, std::size_t dk, std::size_t dv, float* state) {
        return error_of([&] { linear_attention_recurrent_host(state, p, p, p, p, p, p, nv, dk, dv); });
    };
    EXPECT_EQ(recur(2, 8, 12, p), "<no error>");
    // The state size is formed as nv·dk and then times dv: 2 × 2^32 = 2^33, and 2^33 × 2^32 = 2^65
    // overflows.
    EXPECT_EQ(recur(2, std::size_t{1} << 32, std::size_t{1} << 32, p),
              "size 8589934592 × 4294967296 overflows 64 bits");
    // A state of 2^60 floats is 2^62 bytes, counted without overflow but refused as too large to
    // exist.
    EXPECT_EQ(recur(1, 1, std::size_t{1} << 60, p), "state_ptr extent of 4611686018427387904 bytes is too large to exist");
    EXPECT_EQ(recur(1, 8, 8, nullptr), "state_ptr is a null address");
}

}  // namespace
}  // namespace orvane::decode
