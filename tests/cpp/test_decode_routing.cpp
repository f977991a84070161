// Decode routing: the top-k heap (order, ties, NaN, bounds) against hand-worked tables, and the gate logits
// bit for bit against a scalar reference of the documented accumulation order, for widths that are and are
// not multiples of 8.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "decode/registry.hpp"
#include "decode/routing.hpp"
#include "support.hpp"

namespace orvane::decode {
namespace {

using orvane::test_support::error_of;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Runs topk_indices into a buffer of k slots preset to -7, so any slot the selection leaves
// unwritten shows up as -7 in the compared vector; for k = 0 the result is simply empty.
std::vector<int32_t> topk(const std::vector<float>& values, std::size_t k) {
    std::vector<int32_t> out(k, -7);
    topk_indices(values, k, out);
    return out;
}

// Expected indices run from largest to smallest value. A later value enters only when strictly
// greater than the smallest kept, so in {3, 1, 2, 2} with k = 2 the 2 at index 2 replaces the 1
// and the equal 2 at index 3 is rejected, giving {0, 2}. Equal kept values come out in heap order,
// so in {0, 5, 5} index 2 precedes index 1. A NaN is never strictly greater, so one after the
// first k never enters.
TEST(TopkIndices, HeapSelectionTable) {
    struct Case {
        const char* what;
        std::vector<float> values;
        std::size_t k;
        std::vector<int32_t> expected;
    };
    const Case cases[] = {
        {"plain", {0.1f, 0.5f, 0.3f, 0.9f}, 2, {3, 1}},
        {"k = n sorts everything", {2.0f, 1.0f, 3.0f}, 3, {2, 0, 1}},
        {"k = 1 keeps the first of equal maxima", {1.0f, 3.0f, 3.0f, 2.0f}, 1, {1}},
        {"all equal: nothing later is strictly greater", {1.0f, 1.0f, 1.0f, 1.0f}, 2, {0, 1}},
        {"last place tie: the one seen first stays", {3.0f, 1.0f, 2.0f, 2.0f}, 2, {0, 2}},
        {"equal values keep their heap order, not index order", {0.0f, 5.0f, 5.0f}, 2, {2, 1}},
        {"equal values after a sift keep their heap order", {1.0f, 1.0f, 2.0f, 2.0f}, 3, {3, 2, 1}},
        {"sift down through left and right children", {5.0f, 6.0f, 7.0f, 1.0f, 8.0f, 9.0f, 10.0f}, 3, {6, 5, 4}},
        {"negative and infinite values", {-kInf, -1.0f, kInf, -2.0f, 0.0f}, 3, {2, 4, 1}},
        {"a NaN after the first k never enters", {1.0f, 2.0f, kNaN, 3.0f}, 2, {3, 1}},
        {"k = 0 writes nothing", {1.0f, 2.0f}, 0, {}},
        {"k = 0 of nothing", {}, 0, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(topk(c.values, c.k), c.expected) << c.what;
}

// The test relies on the random draws being distinct, so the descending index sort defines a
// single answer. k takes 1, n/3, n/2 and n; zeros are skipped, so n = 5 checks k = 1, 1, 2, 5.
TEST(TopkIndices, AgreesWithAFullSortOnDistinctValues) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-4.0f, 4.0f);
    for (const std::size_t n : {1, 2, 5, 16, 64, 257}) {
        std::vector<float> v(n);
        for (float& x : v) x = d(rng);
        std::vector<int32_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<int32_t>(i);
        std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return v[a] > v[b]; });
        for (const std::size_t k : {std::size_t{1}, n / 3, n / 2, n}) {
            if (k == 0) continue;
            EXPECT_EQ(topk(v, k), std::vector<int32_t>(order.begin(), order.begin() + k)) << n << " " << k;
        }
    }
}

// Besides the message, each case checks that out keeps its -7 fill. This shows no partial result
// is written, including the NaN case where the NaN sits at index 1 inside the first k.
TEST(TopkIndices, PreconditionsAreInternalErrors) {
    struct Case {
        const char* what;
        std::vector<float> values;
        std::size_t k;
        std::size_t out_len;
        std::string expected;
    };
    const Case cases[] = {
        {"k beyond n", {1.0f, 2.0f}, 3, 3, "assertion failed: k <= n"},
        {"out shorter than k", {1.0f, 2.0f, 3.0f}, 2, 1, "assertion failed: out.len() >= k"},
        {"NaN among the first k", {1.0f, kNaN, 3.0f}, 2, 2, "top-k selection compared a NaN value (index 1)"},
    };
    for (const Case& c : cases) {
        std::vector<int32_t> out(c.out_len, -7);
        EXPECT_EQ(error_of([&] { topk_indices(c.values, c.k, out); }), c.expected) << c.what;
        EXPECT_EQ(out, std::vector<int32_t>(c.out_len, -7)) << c.what << ": nothing written";
    }
}

// The documented gate product: two FMA accumulators over blocks of 16, a last block of 8 into the first,
// added, lanes reduced pairwise, then the remaining products added in order with FMA.
float ref_dot(const float* row, const float* x, std::size_t n) {
    // Worked split: n = 45 runs two blocks of 16 (i reaches 32), one block of 8 into a0 (i = 40),
    // then five scalar FMAs for indices 40 to 44. n = 24 takes one block of 16 and one of 8, and n
    // = 3 only the scalar loop.
    float a0[8] = {}, a1[8] = {};
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (std::size_t l = 0; l < 8; ++l) {
            a0[l] = std::fma(row[i + l], x[i + l], a0[l]);
            a1[l] = std::fma(row[i + 8 + l], x[i + 8 + l], a1[l]);
        }
    // At most one block of 8 can remain here, since two would have formed another block of 16. It
    // goes into a0 only, leaving a1 as the 16-block loop left it.
    if (i + 8 <= n) {
        for (std::size_t l = 0; l < 8; ++l) a0[l] = std::fma(row[i + l], x[i + l], a0[l]);
        i += 8;
    }
    float s[8];
    for (std::size_t l = 0; l < 8; ++l) s[l] = a0[l] + a1[l];
    // This fixed association (lanes 0+4, 1+5, 2+6, 3+7, then pairs of pairs) is the order the test
    // requires. Any other grouping can change the last bits and fail the bit comparison.
    float sum = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
    for (; i < n; ++i) sum = std::fma(row[i], x[i], sum);
    return sum;
}

// The widths reach every combination of ref_dot's branches: 0 (no products, so the logit is 0 or
// the bias), 3 (tail only), 40 (16-blocks plus an 8-block) and 131 (16-blocks plus a 3-element
// tail).
TEST(RouteLogits, MatchTheScalarOrderBitForBitWithBiasAndAnyWidth) {
    std::mt19937 rng(11);
    std::normal_distribution<float> d(0.0f, 1.0f);
    for (const std::size_t hd : {0, 3, 8, 16, 24, 40, 45, 131}) {
        for (const bool with_bias : {false, true}) {
            RouteWeight g;
            g.num_experts = 37;
            g.hidden_dim = hd;
            g.data.resize(g.num_experts * hd);
            for (float& v : g.data) v = d(rng);
            if (with_bias) {
                g.bias.emplace(g.num_experts);
                for (float& v : *g.bias) v = d(rng);
            }
            std::vector<float> x(hd);
            for (float& v : x) v = d(rng);
            // Three extra slots preset to -5 expose writes past num_experts; the first of them is
            // checked after the expert loop.
            std::vector<float> logits(g.num_experts + 3, -5.0f);
            route_logits(g, x, logits);
            for (std::size_t e = 0; e < g.num_experts; ++e) {
                float want = ref_dot(g.data.data() + e * hd, x.data(), hd);
                // The bias is added after the whole dot product as its own rounding, not folded
                // into the accumulators.
                if (with_bias) want = want + (*g.bias)[e];
                EXPECT_EQ(std::bit_cast<uint32_t>(logits[e]), std::bit_cast<uint32_t>(want))
                    << "hidden_dim " << hd << " expert " << e;
            }
            EXPECT_EQ(logits[g.num_experts], -5.0f) << "beyond the experts nothing is written";
        }
    }
}

TEST(RouteSelect, UnknownScoringFuncIsAnErrorTextAndShortBiasesAreInternalErrors) {
    RouteWeight g;
    g.num_experts = 4;
    g.hidden_dim = 8;
    g.data.assign(32, 0.25f);
    std::vector<float> x(8, 1.0f), logits(4), scores(4), biased(4), weights(2, -1.0f);
    std::vector<int32_t> ids(2, -1);
    // An unknown scoring function 3 comes back as an error value rather than a raised error. ids
    // keeps its -1 fill, so nothing is selected before the check.
    const Result<void> r = route_token(g, x, logits, scores, biased, 2, 3, false, ids, weights);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Unknown scoring_func: 3");
    EXPECT_EQ(ids, std::vector<int32_t>(2, -1));

    // A correction of 3 values for 4 experts is reported with scoring function 0.
    g.e_score_correction.emplace(3, 0.0f);
    EXPECT_EQ(error_of([&] { (void)route_token(g, x, logits, scores, biased, 2, 0, false, ids, weights); }),
              "score correction of 3 values for 4 experts");
    // The top-k-then-softmax path does not use the correction.
    EXPECT_TRUE(route_token(g, x, logits, scores, biased, 2, 2, false, ids, weights).has_value());
    // A short bias is reported for scoring functions 2 and 1 alike. With k = 5 over 4 experts the
    // bias message still comes first, and only after the bias is reset does the k <= n assertion
    // surface.
    g.bias.emplace(2, 0.0f);
    EXPECT_EQ(error_of([&] { (void)route_token(g, x, logits, scores, biased, 2, 2, false, ids, weights); }),
              "route bias of 2 values for 4 experts");
    EXPECT_EQ(error_of([&] { (void)route_token(g, x, logits, scores, biased, 5, 1, false, ids, weights); }),
              "route bias of 2 values for 4 experts");
    g.bias.reset();
    EXPECT_EQ(error_of([&] { (void)route_token(g, x, logits, scores, biased, 5, 1, false, ids, weights); }),
              "assertion failed: k <= n");
}

}  // namespace
}  // namespace orvane::decode
