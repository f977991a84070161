// Multi-head latent attention: absorb, dot, weighted sum, value projection, positional rearrangement and the
// attention core against scalar references of their documented arithmetic, bit for bit.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/bf16.hpp"
#include "decode/mla.hpp"
#include "support.hpp"

namespace orvane::decode {
namespace {

using orvane::test_support::error_of;
using orvane::test_support::Avx512Choice;
using orvane::test_support::avx512_choices;
using orvane::test_support::expect_bits_eq;
using orvane::test_support::random_vec;
using orvane::test_support::softmax_reference;


// Folds eight lanes by adding lane i to lane i + 4 and then pairing those sums in a fixed tree;
// the order matters because float addition is not associative.
float reduce_lanes(const float* l) { return ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7])); }

// Two accumulators over blocks of 16, one block of 8 into the first, lane-wise sum, reduction, FMA tail.
float ref_dot16(const float* a, const float* b, std::size_t n) {
    // For n = 31: one block of 16 fills both accumulators (i = 16), one block of 8 goes into l0 (i
    // = 24), and the last 7 products are fused onto the reduced sum.
    float l0[8] = {}, l1[8] = {};
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int j = 0; j < 8; ++j) {
            l0[j] = std::fma(a[i + j], b[i + j], l0[j]);
            l1[j] = std::fma(a[i + 8 + j], b[i + 8 + j], l1[j]);
        }
    // At most one block of 8 can remain after the 16s, and it adds only to the first accumulator.
    if (i + 8 <= n) {
        for (int j = 0; j < 8; ++j) l0[j] = std::fma(a[i + j], b[i + j], l0[j]);
        i += 8;
    }
    float l[8];
    for (int j = 0; j < 8; ++j) l[j] = l0[j] + l1[j];
    float sum = reduce_lanes(l);
    // The tail starts from the reduced sum, so for n below 8 the result is +0 plus the fused
    // products in order, and n = 0 gives +0.
    for (; i < n; ++i) sum = std::fma(a[i], b[i], sum);
    return sum;
}

// A single eight-lane accumulator and no tail: n must be a multiple of eight, as the loop reads
// whole blocks.
float ref_dot8(const float* a, const float* b, std::size_t n) {
    float l[8] = {};
    for (std::size_t i = 0; i < n; i += 8)
        for (int j = 0; j < 8; ++j) l[j] = std::fma(a[i + j], b[i + j], l[j]);
    return reduce_lanes(l);
}

// The lengths cover no full block, exact blocks of 8 and 16, 16 plus 8, and tails after them; 517
// is 32 × 16 plus 5.
TEST(MlaDot, MatchesTheReferenceForEveryTailLength) {
    for (std::size_t n : {0, 3, 8, 15, 16, 24, 31, 64, 512, 517}) {
        const auto a = random_vec(n, 1), b = random_vec(n, 2);
        const float got = mla_attn_dot_avx2(a.data(), b.data(), n);
        // Results are compared as bit patterns, so a different summation order or sign of zero
        // fails.
        EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(ref_dot16(a.data(), b.data(), n))) << n;
    }
}

// BF16 bits of normally distributed values (the absorbed matrices arrive as BF16).
std::vector<std::uint16_t> random_bf16(std::size_t n, unsigned seed) {
    std::vector<std::uint16_t> out;
    // The references widen these bits back with bf16_to_f32, so kernel and reference see the same
    // weight values.
    for (float x : random_vec(n, seed)) out.push_back(f32_to_bf16(x));
    return out;
}

// q_latent[h][j] is the sum over i < dn of q[h·stride + i] × w[(h·dn + i)·r + j], fused in
// ascending i from +0.
TEST(MlaAbsorb, MatchesTheReference) {
    for (std::size_t r : {8, 72, 512}) {
        // stride 7 exceeds dn 5, so the last two values of each query head must be skipped.
        const std::size_t H = 3, dn = 5, stride = 7;
        const auto q = random_vec(H * stride, 3);
        const auto w = random_bf16(H * dn * r, 4);
        // got starts at -1 so a kernel that adds into the output instead of overwriting it fails.
        std::vector<float> got(H * r, -1.0f), want(H * r, 0.0f);
        mla_absorb_wkc_avx2(q, stride, w, got, H, dn, r);
        for (std::size_t h = 0; h < H; ++h)
            for (std::size_t i = 0; i < dn; ++i)
                for (std::size_t j = 0; j < r; ++j)
                    want[h * r + j] =
                        std::fma(q[h * stride + i], bf16_to_f32(w[(h * dn + i) * r + j]), want[h * r + j]);
        expect_bits_eq(got, want, "q_latent r=" + std::to_string(r));
    }
}

// Each v_out[h][i] is the eight-lane dot of weight row h·dv + i with head h's latent; r = 40 is
// five blocks of eight.
TEST(MlaProjectWvc, MatchesTheReference) {
    const std::size_t H = 3, dv = 6, r = 40;
    const auto w = random_bf16(H * dv * r, 5);
    const auto lat = random_vec(H * r, 6);
    std::vector<float> got(H * dv), want(H * dv);
    mla_project_wvc_avx2(w, lat, got, H, dv, r);
    std::vector<float> wide(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) wide[i] = bf16_to_f32(w[i]);
    for (std::size_t h = 0; h < H; ++h)
        for (std::size_t i = 0; i < dv; ++i) want[h * dv + i] = ref_dot8(&wide[(h * dv + i) * r], &lat[h * r], r);
    expect_bits_eq(got, want, "v_out");
}

// out[j] accumulates p[t] × rows[t][j] with fused multiply-adds in ascending t, from +0.
std::vector<float> ref_weighted_sum(const float* p, const float* rows, std::size_t seq, std::size_t r) {
    std::vector<float> out(r, 0.0f);
    for (std::size_t t = 0; t < seq; ++t)
        for (std::size_t j = 0; j < r; ++j) out[j] = std::fma(p[t], rows[t * r + j], out[j]);
    return out;
}

TEST(MlaWeightedSum, MatchesTheReference) {
    const std::size_t seq = 70, r = 24;
    const auto p = random_vec(seq, 7), rows = random_vec(seq * r, 8);
    // Starting at 5 checks that the sum overwrites the output rather than adding to it.
    std::vector<float> got(r, 5.0f);
    mla_weighted_sum_avx2(p, rows, got, seq, r);
    expect_bits_eq(got, ref_weighted_sum(p.data(), rows.data(), seq, r), "sum");
}

// Each head's positional part arrives as interleaved pairs (x[2j], x[2j+1]), is split into a half
// of evens and a half of odds, and is then rotated by the cos and sin tables.
TEST(MlaRope, InterleavedPairsBecomeHalvesThenRotate) {
    // Identity rotation: [a, b, c, d] -> [a, c, b, d].
    std::vector<float> x = {1.0f, 2.0f, 3.0f, 4.0f};
    const std::vector<float> one = {1.0f, 1.0f}, zero = {0.0f, 0.0f};
    // With cos 1 and sin 0, pairs (1, 2) and (3, 4) become halves [1, 3] and [2, 4].
    mla_rope_rearrange_rotate(x, 1, 4, 4, one, zero);
    EXPECT_EQ(x, (std::vector<float>{1.0f, 3.0f, 2.0f, 4.0f}));

    // Three query heads of stride 10 with Dr = 6 at offset 4: only the positional parts change.
    const std::size_t dr = 6, half = 3, stride = 10;
    const auto orig = random_vec(3 * stride, 9);
    const auto c = random_vec(half, 10), s = random_vec(half, 11);
    std::vector<float> got = orig;
    // The span starts at offset 4, so each head's positional values sit at h·stride + 4 through
    // h·stride + 9 and the first four stay put; the last head ends at 30, the vector's end.
    mla_rope_rearrange_rotate(std::span(got).subspan(4), 3, stride, dr, c, s);
    for (std::size_t h = 0; h < 3; ++h) {
        const float* in = &orig[h * stride];
        const float* out = &got[h * stride];
        for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(out[j], in[j]);
        for (std::size_t j = 0; j < half; ++j) {
            const float t1 = in[4 + 2 * j], t2 = in[4 + 2 * j + 1];
            EXPECT_EQ(out[4 + j], t1 * c[j] - t2 * s[j]);
            EXPECT_EQ(out[4 + half + j], t1 * s[j] + t2 * c[j]);
        }
    }
    // Two heads of stride 4 with four positional values each need 8 values, but y holds 4; tables
    // of 256 cover any half width.
    for (auto [count, d, error] : {std::tuple{1, 258, "qk_rope_dim 258 exceeds 256"},
                                   std::tuple{1, 5, "qk_rope_dim 5 is odd"},
                                   std::tuple{2, 4, "positional values holds 4 values, needs 8"}}) {
        std::vector<float> y(4), t(256);
        EXPECT_EQ(error_of([&] { mla_rope_rearrange_rotate(y, count, 4, d, t, t); }), error) << d;
    }
}

// r is the kv_lora_rank, dr the qk_rope_dim (possibly 0) and seq the number of cached positions.
struct CoreCase {
    std::size_t heads, r, dr, seq;
};

class MlaCore : public ::testing::TestWithParam<CoreCase> {};

// Reference per head: score t = (latent dot + positional dot) × scale via ref_dot16, a softmax
// over seq, then the sum of latent cache rows weighted by those probabilities.
TEST_P(MlaCore, MatchesTheSingleHeadArithmetic) {
    const CoreCase c = GetParam();
    const std::size_t stride = 16 + c.dr;  // q_pe inside a [nope (16), pe] query layout
    const float scale = 0.125f;
    const auto ql = random_vec(c.heads * c.r, 12, 0.3f);
    const auto qfull = random_vec(c.heads * stride, 13);
    const std::span<const float> qpe = std::span(qfull).subspan(16);
    // The caches hold seq + 2 rows, so reading past seq alters the result and fails.
    const auto ckv = random_vec((c.seq + 2) * c.r, 14);
    const auto kpe = random_vec((c.seq + 2) * c.dr, 15);

    std::vector<float> want_scores(c.heads * c.seq), want_lat;
    for (std::size_t h = 0; h < c.heads; ++h) {
        float* s = &want_scores[h * c.seq];
        for (std::size_t t = 0; t < c.seq; ++t) {
            // Pointers by arithmetic: with dr = 0 the positional cache is empty.
            s[t] = (ref_dot16(&ql[h * c.r], &ckv[t * c.r], c.r) +
                    ref_dot16(qpe.data() + h * stride, kpe.data() + t * c.dr, c.dr)) *
                   scale;
        }
        softmax_reference(s, c.seq);
        const auto o = ref_weighted_sum(s, ckv.data(), c.seq, c.r);
        want_lat.insert(want_lat.end(), o.begin(), o.end());
    }
    for (bool avx512 : avx512_choices()) {
        const Avx512Choice choice(avx512);
        // lat starts at -1 so unwritten entries show; the same expected values serve both choices.
        std::vector<float> scores(c.heads * c.seq), lat(c.heads * c.r, -1.0f);
        mla_attention_core_avx2(ql, qpe, stride, ckv, kpe, scores, lat, scale, c.heads, c.r, c.dr, c.seq);
        expect_bits_eq(scores, want_scores, avx512 ? "scores (AVX-512)" : "scores");
        expect_bits_eq(lat, want_lat, avx512 ? "attn_latent (AVX-512)" : "attn_latent");
    }
}

// dr = 0 drops the positional term, and seq 150 and 130 span many positions with r up to 512.
INSTANTIATE_TEST_SUITE_P(Shapes, MlaCore,
                         ::testing::Values(CoreCase{1, 8, 4, 1}, CoreCase{5, 24, 4, 3}, CoreCase{8, 72, 64, 150},
                                           CoreCase{16, 512, 64, 130}, CoreCase{3, 16, 0, 9},
                                           CoreCase{13, 40, 22, 37},    // 8 + 5 heads, blocks of 16 + 8 (+ 6)
                                           CoreCase{13, 40, 16, 37}));  // the same with whole blocks only

// With one cached position the softmax gives exactly 1, and the latent is fma(1, x, 0) = x, equal
// to the cache row; qpe is packed, its stride equal to dr.
TEST(MlaCore, FirstPositionHasProbabilityOne) {
    const std::size_t H = 4, r = 16, dr = 4;
    const auto ql = random_vec(H * r, 16), qpe = random_vec(H * dr, 17);
    const auto ckv = random_vec(r, 18), kpe = random_vec(dr, 19);
    std::vector<float> scores(H), lat(H * r);
    mla_attention_core_avx2(ql, qpe, dr, ckv, kpe, scores, lat, 0.5f, H, r, dr, 1);
    for (std::size_t h = 0; h < H; ++h) {
        EXPECT_EQ(scores[h], 1.0f);
        for (std::size_t j = 0; j < r; ++j) EXPECT_EQ(lat[h * r + j], ckv[j]);
    }
}

// Each call breaks one rule: r 12 is not a multiple of 8; dr 260 exceeds 256; seq 200 × r 8 = 1600
// latent values exceed the 1024 given; the absorb stride 4 is shorter than dn 8.
TEST(MlaCore, RefusesUnsupportedShapes) {
    std::vector<float> b(1024);
    const std::vector<std::uint16_t> w(1024);
    EXPECT_EQ(error_of([&] { mla_attention_core_avx2(b, b, 8, b, b, b, b, 1.0f, 2, 12, 4, 1); }),
              "kv_lora_rank 12 is not a multiple of 8");
    EXPECT_EQ(error_of([&] { mla_attention_core_avx2(b, b, 300, b, b, b, b, 1.0f, 2, 8, 260, 1); }),
              "qk_rope_dim 260 exceeds 256");
    EXPECT_EQ(error_of([&] { mla_attention_core_avx2(b, b, 8, b, b, b, b, 1.0f, 2, 8, 8, 200); }),
              "latent cache holds 1024 values, needs 1600");
    EXPECT_EQ(error_of([&] { mla_absorb_wkc_avx2(b, 4, w, b, 2, 8, 8); }),
              "query head stride 4 is shorter than 8 values");
}

}  // namespace
}  // namespace orvane::decode
