// Grouped-query attention: the attention core, the gate split, the per-head norms and rotate-half RoPE against
// scalar references of their documented arithmetic, bit for bit.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "decode/gqa.hpp"
#include "support.hpp"

namespace orvane::decode {
namespace {

using orvane::test_support::Avx512Choice;
using orvane::test_support::avx512_choices;
using orvane::test_support::error_of;
using orvane::test_support::expect_bits_eq;
using orvane::test_support::random_vec;
using orvane::test_support::softmax_reference;


// --- scalar reference of the core ------------------------------------------------------------------------

float ref_dot8(const float* a, const float* b, std::size_t n) {
    // Eight running sums, one per lane, each fed with fma. Element i + j always goes to lane j, so
    // n must be a multiple of 8 or the loop reads past the arrays.
    float lane[8] = {};
    for (std::size_t i = 0; i < n; i += 8)
        for (int j = 0; j < 8; ++j) lane[j] = std::fma(a[i + j], b[i + j], lane[j]);
    // The comparisons are bitwise, so this fixed reduction order is part of the reference: lane j
    // is paired with lane j + 4 first, then those pairs are added. Any other order rounds
    // differently.
    return ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
}

// scores holds one row of seq values per head. out holds head_dim values per head.
struct CoreResult {
    std::vector<float> scores, out;
};

// Heads come in groups of H / KV, and group g reads kv head g. With H = 4 and KV = 2, heads 0 and
// 1 read kv head 0 and heads 2 and 3 read kv head 1. K and V store one row per position holding
// all KV heads, so position t of kv head kv starts at (t·KV + kv)·hd.
CoreResult ref_core(const std::vector<float>& q, const std::vector<float>& k, const std::vector<float>& v,
                    const std::vector<float>& gate, float scale, std::size_t H, std::size_t KV, std::size_t hd,
                    std::size_t seq, bool gated) {
    // out starts at zero because the value pass below only accumulates into it.
    CoreResult r{std::vector<float>(H * seq), std::vector<float>(H * hd, 0.0f)};
    const std::size_t group = H / KV;
    for (std::size_t h = 0; h < H; ++h) {
        const std::size_t kv = h / group;
        float* s = r.scores.data() + h * seq;
        // Scores are scaled before the in-place softmax. With seq = 0 the row is empty and out
        // stays zero.
        for (std::size_t t = 0; t < seq; ++t) s[t] = scale * ref_dot8(&q[h * hd], &k[(t * KV + kv) * hd], hd);
        softmax_reference(s, seq);
        // Positions are accumulated in order with one fma per element. Exact bit matching depends
        // on this order.
        for (std::size_t t = 0; t < seq; ++t)
            for (std::size_t i = 0; i < hd; ++i)
                r.out[h * hd + i] = std::fma(s[t], v[(t * KV + kv) * hd + i], r.out[h * hd + i]);
    }
    // The gate is a sigmoid applied elementwise. A gate of 0 halves the output.
    if (gated)
        for (std::size_t i = 0; i < H * hd; ++i) r.out[i] = r.out[i] * (1.0f / (1.0f + std::exp(-gate[i])));
    return r;
}

struct CoreCase {
    std::size_t heads, kv_heads, head_dim, seq;
    bool gated;
};

class GqaCore : public ::testing::TestWithParam<CoreCase> {};

TEST_P(GqaCore, MatchesScalarReferenceBitForBit) {
    const CoreCase c = GetParam();
    const std::size_t n = c.heads * c.head_dim;
    // Only the first seq rows may be attended, so the three trailing cache rows must not change
    // the results.
    const std::size_t rows = c.seq + 3;  // a cache longer than the attended positions
    const auto q = random_vec(n, 1);
    const auto k = random_vec(rows * c.kv_heads * c.head_dim, 2);
    const auto v = random_vec(rows * c.kv_heads * c.head_dim, 3);
    const auto gate = random_vec(n, 4, 2.0f);
    // head_dim 16 gives a scale of 0.25.
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
    const CoreResult want = ref_core(q, k, v, gate, scale, c.heads, c.kv_heads, c.head_dim, c.seq, c.gated);
    // The kernel runs once for each entry of avx512_choices, with its Avx512Choice held across the
    // call. Both runs must match the same reference.
    for (bool avx512 : avx512_choices()) {
        const Avx512Choice choice(avx512);
        // The call has no separate gate argument, so out starts as the gate. The gated path reads
        // its gate from out, and the ungated path must overwrite every element. Scores start at -1
        // so that unwritten entries show up in the comparison.
        std::vector<float> scores(c.heads * c.seq, -1.0f);
        std::vector<float> out = gate;
        gqa_attention_compute_avx2(q, k, v, scores, out, scale, c.heads, c.kv_heads, c.head_dim, c.seq, c.gated);
        expect_bits_eq(scores, want.scores, avx512 ? "scores (AVX-512)" : "scores");
        expect_bits_eq(out, want.out, avx512 ? "out (AVX-512)" : "out");
    }
}

// The final shape has seq 0 with gating on.
INSTANTIATE_TEST_SUITE_P(Shapes, GqaCore,
                         ::testing::Values(CoreCase{1, 1, 8, 1, false}, CoreCase{4, 2, 16, 1, true},
                                           CoreCase{8, 2, 32, 37, false}, CoreCase{6, 3, 24, 5, true},
                                           CoreCase{2, 1, 72, 130, false},  // 64 + 8 columns per value pass
                                           CoreCase{16, 2, 256, 700, true},  // several score and value chunks
                                           CoreCase{12, 1, 8, 300, false},   // more heads per group than a batch
                                           CoreCase{10, 2, 16, 33, false},   // odd group: a head paired with itself
                                           CoreCase{24, 2, 8, 5, false},     // twelve heads: six pairs per group
                                           CoreCase{6, 3, 200, 40, true},    // value tasks splitting a kv head
                                           CoreCase{3, 3, 8, 0, true}));

// With one position, softmax over a single score gives exactly 1. Each head's output is then its
// kv head's value row, gated or not, with no rounding.
TEST(GqaCore, PositionZeroReturnsTheValueTimesTheGate) {
    const std::size_t H = 4, KV = 2, hd = 16;
    const auto q = random_vec(H * hd, 5);
    const auto k = random_vec(KV * hd, 6);
    const auto v = random_vec(KV * hd, 7);
    for (bool gated : {false, true}) {
        const auto gate = random_vec(H * hd, 8);
        std::vector<float> scores(H), out = gate;
        gqa_attention_compute_avx2(q, k, v, scores, out, 0.25f, H, KV, hd, 1, gated);
        for (std::size_t h = 0; h < H; ++h) {
            EXPECT_EQ(scores[h], 1.0f);
            for (std::size_t i = 0; i < hd; ++i) {
                // group = 4 / 2 = 2, so head h reads kv head h / 2.
                const float value = v[(h / 2) * hd + i];
                const float g = gate[h * hd + i];
                EXPECT_EQ(out[h * hd + i], gated ? value * (1.0f / (1.0f + std::exp(-g))) : value) << h << " " << i;
            }
        }
    }
}

// Every score is 0, so each of the five positions gets probability 0.2. Summing five rounded terms
// may not give exactly 2 or −3, hence the tolerance.
TEST(GqaCore, EightHeadsOverTwoKvHeadsReadTheirGroupsValues) {
    // Zero keys give uniform probabilities, so each head returns its kv head's (constant) value.
    const std::size_t H = 8, KV = 2, hd = 8, seq = 5;
    const auto q = random_vec(H * hd, 9);
    const std::vector<float> k(seq * KV * hd, 0.0f);
    std::vector<float> v(seq * KV * hd);
    for (std::size_t t = 0; t < seq; ++t)
        for (std::size_t i = 0; i < KV * hd; ++i) v[t * KV * hd + i] = i < hd ? 2.0f : -3.0f;
    std::vector<float> scores(H * seq), out(H * hd);
    gqa_attention_compute_avx2(q, k, v, scores, out, 1.0f, H, KV, hd, seq, false);
    for (std::size_t h = 0; h < H; ++h)
        for (std::size_t i = 0; i < hd; ++i) EXPECT_NEAR(out[h * hd + i], h < 4 ? 2.0f : -3.0f, 1e-6f) << h;
}

TEST(GqaCore, RefusesUnsupportedShapesAndShortBuffers) {
    std::vector<float> buf(4096);
    // Every buffer except q is the same 4096-value array, and q is cut to q_len. This lets each
    // case fail on one specific check.
    auto run = [&](std::size_t H, std::size_t KV, std::size_t hd, std::size_t seq, std::size_t q_len) {
        return error_of([&] {
            gqa_attention_compute_avx2(std::span(buf).first(q_len), buf, buf, buf, buf, 1.0f, H, KV, hd, seq, false);
        });
    };
    struct Case {
        std::size_t H, KV, hd, seq, q_len;
        std::string error;
    } cases[] = {
        {4, 0, 8, 1, 32, "num_kv_heads must not be 0"},
        {5, 2, 8, 1, 40, "num_heads 5 is not a multiple of num_kv_heads 2"},
        {1, 2, 8, 1, 8, "num_heads 1 is not a multiple of num_kv_heads 2"},
        {2, 1, 12, 1, 24, "head_dim 12 is not a multiple of 8"},
        {2, 1, 8, 1, 15, "q holds 15 values, needs 16"},
        {2, 1, 8, 600, 16, "K cache holds 4096 values, needs 4800"},
        {8, 8, 8, std::size_t{1} << 62, 64, "size 8 × 4611686018427387904 overflows 64 bits"},
    };
    // The error text must match exactly.
    for (const Case& c : cases) EXPECT_EQ(run(c.H, c.KV, c.hd, c.seq, c.q_len), c.error);
}

// --- gate split, head norms, RoPE ------------------------------------------------------------------------

TEST(GqaGateSplit, GatesMoveOutAndQueriesCompactInOrder) {
    // H = 5 covers an odd head count.
    for (std::size_t H : {1, 2, 4, 5}) {
        const std::size_t hd = 8;
        std::vector<float> proj(2 * H * hd);
        // Each value equals its starting index, so every check below can tell where a value came
        // from.
        for (std::size_t i = 0; i < proj.size(); ++i) proj[i] = static_cast<float>(i);
        std::vector<float> gate(H * hd, -1.0f);
        // proj holds, per head, hd query values followed by hd gate values. The split packs the
        // queries into the first H·hd values of proj and moves the gates into gate. With H = 2 and
        // hd = 8, head 1's query moves from 16..23 to 8..15 and its gate from 24..31 to gate
        // 8..15.
        gqa_split_gate(proj, gate, H, hd);
        for (std::size_t h = 0; h < H; ++h)
            for (std::size_t j = 0; j < hd; ++j) {
                // Head h's query was at 2h·hd + j, its gate at (2h + 1)·hd + j.
                EXPECT_EQ(proj[h * hd + j], static_cast<float>(2 * h * hd + j)) << "H=" << H << " head " << h;
                EXPECT_EQ(gate[h * hd + j], static_cast<float>((2 * h + 1) * hd + j)) << "H=" << H << " head " << h;
            }
    }
}

// The sum of squares is taken sequentially. The result is 1 / sqrt(mean + eps), all in float.
float ref_inv_rms(const float* x, std::size_t n, float eps) {
    float sumsq = 0.0f;
    for (std::size_t j = 0; j < n; ++j) sumsq += x[j] * x[j];
    return 1.0f / std::sqrt(sumsq / static_cast<float>(n) + eps);
}

TEST(GqaHeadNorm, SharedAndPerHeadWeights) {
    const std::size_t H = 3, hd = 16;
    const float eps = 1e-6f;
    const auto x = random_vec(H * hd, 11);
    for (bool per_head : {false, true}) {
        // The weight holds either hd values shared by all heads or H·hd values, one set per head.
        const auto w = random_vec(per_head ? H * hd : hd, 12);
        std::vector<float> got = x;
        gqa_head_rmsnorm(got, H, hd, w, eps);
        for (std::size_t h = 0; h < H; ++h) {
            const float inv = ref_inv_rms(&x[h * hd], hd, eps);
            for (std::size_t j = 0; j < hd; ++j) {
                const float wj = w[per_head ? h * hd + j : j];
                // (inv · w) is formed first and then multiplied by x. Changing the grouping
                // changes the rounding.
                EXPECT_EQ(got[h * hd + j], (inv * wj) * x[h * hd + j]) << per_head << " " << h << " " << j;
            }
        }
    }
    std::vector<float> y = x;
    // 17 matches neither 16 nor 3·16 = 48, so the weight is rejected.
    EXPECT_EQ(error_of([&] { gqa_head_rmsnorm(y, H, hd, std::vector<float>(hd + 1), eps); }),
              "head norm weight holds 17 values, expected 16 (shared) or 48 (per head)");
}

TEST(Rope, RotateHalfLeavesThePartialTailUnrotated) {
    const std::size_t H = 2, hd = 16;
    const auto x = random_vec(H * hd, 13);
    const auto c = random_vec(8, 14);
    const auto s = random_vec(8, 15);
    // half 8 rotates the whole head. half 4 pairs j with 4 + j for j < 4 and leaves 8..15
    // unchanged. half 0 changes nothing.
    for (std::size_t half : {8, 4, 0}) {
        std::vector<float> got = x;
        rope_rotate_half(got, H, hd, std::span(c).first(half), std::span(s).first(half), half);
        for (std::size_t h = 0; h < H; ++h) {
            const float* v = &x[h * hd];
            const float* g = &got[h * hd];
            for (std::size_t j = 0; j < half; ++j) {
                EXPECT_EQ(g[j], v[j] * c[j] - v[half + j] * s[j]);
                EXPECT_EQ(g[half + j], v[j] * s[j] + v[half + j] * c[j]);
            }
            // Everything from 2·half to the end of the head must come through unchanged.
            for (std::size_t j = 2 * half; j < hd; ++j) EXPECT_EQ(g[j], v[j]) << "tail " << j;
        }
    }
    std::vector<float> y = x;
    // Two halves of 9 need 18 values, which is more than the 16 in a head.
    EXPECT_EQ(error_of([&] { rope_rotate_half(y, H, hd, std::vector<float>(9), std::vector<float>(9), 9); }),
              "rotary half width 9 exceeds half the head size 16");
}

}  // namespace
}  // namespace orvane::decode
