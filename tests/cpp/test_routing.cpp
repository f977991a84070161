// CPU routing: gate logits bit for bit against a scalar reference of the summation order, the choosing rule
// (order, ties, NaN and −∞, the expert-0 fallback) against an independent stable-sort formulation, the
// sigmoid, softmax and top-k-then-softmax paths with and without correction bias and renormalisation, the
// gate storage checks in order, and the routed layer call against the layer routine run on the same choice.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "core/bf16.hpp"
#include "core/logging.hpp"
#include "moe/expert_forward.hpp"
#include "moe/routing.hpp"
#include "moe/runtime.hpp"
#include "support.hpp"
#include "weights/marlin.hpp"
#include "weights/store.hpp"
#include "weights/unified.hpp"

namespace {

using namespace orvane;
using namespace orvane::moe;
using orvane::test_support::error_of;
using orvane::test_support::LogCapture;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::uint16_t bf(float f) { return static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(f) >> 16); }
// Widens BF16 exactly by placing it in the upper half with zero low bits, so wide(bf(f)) equals f
// whenever f already fits in BF16.
float wide(std::uint16_t b) { return std::bit_cast<float>(std::uint32_t{b} << 16); }

// Draws n uniform values in [-scale, scale] and truncates each to BF16. The caller's generator
// advances by n draws, so the order of calls within a test fixes every later value.
std::vector<std::uint16_t> random_bf16(std::size_t n, std::mt19937& rng, float scale = 1.0f) {
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<std::uint16_t> v(n);
    for (auto& x : v) x = bf(d(rng));
    return v;
}

// Copies the raw bytes of a contiguous vector in host byte order. set_weights takes untyped bytes,
// so gates arrive as 2 bytes per value and biases as 4 bytes per float.
std::vector<std::uint8_t> as_bytes(const auto& v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(v.data());
    return std::vector<std::uint8_t>(p, p + v.size() * sizeof(v[0]));
}

// Build the expected CallError of each kind, for comparison with the errors that calls return.
CallError value(std::string m) { return {CallError::Kind::Value, std::move(m)}; }
CallError runtime(std::string m) { return {CallError::Kind::Runtime, std::move(m)}; }

// --- references --------------------------------------------------------------------------------------------

float ref_logit(const std::vector<std::uint16_t>& gate, const std::vector<std::uint16_t>& x, std::size_t e) {
    // Dot product of gate row e, which starts at e × h, with x. Pairing only groups the loop: each
    // step adds term j and then term j + 1 to the running sum, so additions happen strictly in
    // ascending index, and an odd h adds one final term. A product of two BF16 values needs at
    // most 16 significant bits, so it is exact in float and only the additions round.
    const std::size_t h = x.size();
    float sum = 0.0f;
    std::size_t j = 0;
    for (; j + 1 < h; j += 2) sum = (sum + wide(gate[e * h + j]) * wide(x[j])) + wide(gate[e * h + j + 1]) * wide(x[j + 1]);
    if (j < h) sum = sum + wide(gate[e * h + j]) * wide(x[j]);
    return sum;
}

// The rule as a stable sort: the comparable values (neither NaN nor −∞) by descending value, lower index
// first on ties; rounds beyond them take expert 0.
std::vector<std::size_t> ref_choose(const std::vector<float>& v, std::size_t k) {
    std::vector<std::size_t> idx;
    for (std::size_t e = 0; e < v.size(); ++e)
        if (!std::isnan(v[e]) && v[e] != -kInf) idx.push_back(e);
    // NaN is removed first because comparisons with NaN would break the strict weak ordering that
    // sorting requires. The stable sort with > keeps equal values in index order, which gives the
    // lower-index tie rule: {1, 3, 3, 0} with k = 2 sorts to 1, 2, 0, 3 and keeps {1, 2}.
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return v[a] > v[b]; });
    // Keeps at most k indices, and the loop below pads any shortfall with expert 0, so {NaN, 1,
    // NaN} with k = 2 yields {1, 0}. +∞ is not excluded and sorts first.
    idx.resize(std::min(idx.size(), k));
    while (idx.size() < k) idx.push_back(0);
    return idx;
}

// Subtracting the maximum keeps every exponent at or below zero, so exp never overflows and the
// largest entry contributes exactly 1. NaN entries are skipped when finding the maximum, but their
// exp is still NaN, which makes the sum and every quotient NaN. If all entries are NaN, m stays
// −∞. Summation runs in ascending index so the bits are reproducible.
std::vector<float> ref_softmax(std::vector<float> v) {
    float m = -kInf;
    for (float x : v) m = std::isnan(x) ? m : std::max(m, x);
    float s = 0.0f;
    for (float& x : v) {
        x = std::exp(x - m);
        s = s + x;
    }
    for (float& x : v) x = x / s;
    return v;
}

// Expected expert ids in choosing order, with their weights in the same order.
struct Reference {
    std::vector<std::size_t> ids;
    std::vector<float> weights;
};

// Mirrors both router paths from freshly computed logits. A positive swiglu_limit selects
// top-k-then-softmax over the biased logits. Zero or a negative limit selects scoring, then
// choosing, then optional renormalisation.
Reference ref_route(const RoutingConfig& c, const std::vector<std::uint16_t>& gate, const std::optional<std::vector<float>>& bias,
                    const std::vector<std::uint16_t>& x, float swiglu_limit) {
    std::vector<float> logits(c.n_experts);
    for (std::size_t e = 0; e < c.n_experts; ++e) logits[e] = ref_logit(gate, x, e);
    Reference r;
    // Here the bias shifts the logits before choosing, and the softmax covers only the chosen
    // biased values, so scoring_func and norm_topk_prob play no part. Logits {0, 2, 1, −1, 0.5}
    // with bias {3, 0, 0, 0, 0.25} and k = 3 give biased {3, 2, 1, −1, 0.75}, choose {0, 1, 2},
    // and weigh them by softmax({3, 2, 1}).
    if (swiglu_limit > 0) {
        std::vector<float> v = logits;
        if (bias) for (std::size_t e = 0; e < v.size(); ++e) v[e] = v[e] + (*bias)[e];
        r.ids = ref_choose(v, c.topk);
        for (auto id : r.ids) r.weights.push_back(v[id]);
        r.weights = ref_softmax(r.weights);
        return r;
    }
    std::vector<float> scores(c.n_experts);
    // Only the exact string "sigmoid" selects the logistic function; any other text scores with a
    // softmax over all experts.
    if (c.scoring_func == "sigmoid")
        for (std::size_t e = 0; e < scores.size(); ++e) scores[e] = 1.0f / (1.0f + std::exp(-logits[e]));
    else
        scores = ref_softmax(logits);
    std::vector<float> v = scores;
    // The bias goes into a copy used only for choosing. Weights are read from the unbiased scores,
    // so the bias can change which experts are picked but not how much they weigh.
    if (bias) for (std::size_t e = 0; e < v.size(); ++e) v[e] = v[e] + (*bias)[e];
    r.ids = ref_choose(v, c.topk);
    for (auto id : r.ids) r.weights.push_back(scores[id]);
    // Renormalises by the sum of the chosen scores, added in choosing order. A sum of zero or NaN
    // fails s > 0 and leaves the weights as they were. Two tied scores of 1/sum each become
    // (1/sum) / (2/sum), which is exactly 0.5.
    if (c.norm_topk_prob) {
        float s = 0.0f;
        for (float w : r.weights) s = s + w;
        if (s > 0) for (float& w : r.weights) w = w / s;
    }
    return r;
}

// Floats are compared as bit patterns. == would fail on NaN weights and treat −0 and +0 as equal,
// whereas this demands identical rounding.
std::vector<std::uint32_t> bits(const std::vector<float>& v) {
    std::vector<std::uint32_t> b;
    for (float f : v) b.push_back(std::bit_cast<std::uint32_t>(f));
    return b;
}

// --- logits and the choosing rule --------------------------------------------------------------------------

TEST(Routing, LogitsFollowTheSummationOrderBitForBit) {
    // A fixed seed makes every gate and activation reproducible from run to run.
    std::mt19937 rng(1);
    // Expert counts below, at and past multiples of eight, and hidden sizes both odd and even,
    // cover full blocks, tails and the paired loop's final single term.
    for (const std::size_t experts : {1u, 7u, 8u, 13u, 16u, 33u}) {
        for (const std::size_t hidden : {1u, 2u, 37u, 256u}) {
            // Mixed magnitudes make any other order give other bits.
            std::vector<std::uint16_t> gate = random_bf16(experts * hidden, rng, 4.0f);
            std::vector<std::uint16_t> x = random_bf16(hidden, rng, 1000.0f);
            // Every fifth activation is scaled by 1e-4 and re-truncated, leaving terms orders of
            // magnitude apart so that any reordering of the additions rounds differently.
            for (std::size_t j = 0; j < hidden; j += 5) x[j] = bf(wide(x[j]) * 1e-4f);
            // Prefilled with −1 so that any logit the call fails to write shows up as a bit
            // mismatch.
            std::vector<float> logits(experts, -1.0f);
            router_logits(gate, x, logits);
            for (std::size_t e = 0; e < experts; ++e)
                EXPECT_EQ(std::bit_cast<std::uint32_t>(logits[e]), std::bit_cast<std::uint32_t>(ref_logit(gate, x, e)))
                    << experts << "×" << hidden << " expert " << e;
        }
    }
    // 2^24 + 1 − 2^24 is 0 in ascending order (the 1 is lost), 1 in any order that adds the ends first;
    // rows 3 (inside a block of eight) and 10 (in the tail) carry it.
    const std::size_t experts = 11, hidden = 3;
    // All other rows are zero, so their logits are 0 in any order; only the all-ones rows 3 and 10
    // sum x itself. Float has a 24-bit significand, so 2^24 + 1 rounds back to 2^24.
    std::vector<std::uint16_t> gate(experts * hidden, bf(0.0f));
    for (const std::size_t e : {3u, 10u}) std::fill_n(gate.begin() + e * hidden, hidden, bf(1.0f));
    const std::vector<std::uint16_t> x = {bf(16777216.0f), bf(1.0f), bf(-16777216.0f)};
    std::vector<float> logits(experts);
    router_logits(gate, x, logits);
    EXPECT_EQ(logits[3], 0.0f);
    EXPECT_EQ(logits[10], 0.0f);
    // A 32-value gate is one short of 11 × 3 = 33, so error_of must report something other than
    // its no-error text.
    EXPECT_NE(error_of([&] { router_logits(std::span(gate).first(32), x, logits); }), "<no error>");
}

TEST(Routing, ChoosingRule) {
    struct Case {
        std::vector<float> values;
        std::size_t k;
        std::vector<std::size_t> want;
    };
    const Case cases[] = {
        {{1, 3, 3, 0}, 2, {1, 2}},                   // tie: lower index first
        {{0.5f, 0.5f, 0.5f}, 3, {0, 1, 2}},
        {{2, kNaN, 5, 1}, 3, {2, 0, 3}},             // NaN never taken
        {{kNaN, 1, kNaN}, 2, {1, 0}},                // nothing left: expert 0
        {{kNaN, kNaN, kNaN}, 2, {0, 0}},             // all NaN: expert 0 every round
        {{-kInf, -kInf, 5}, 3, {2, 0, 0}},           // −∞ never taken by comparison
        {{-3, kInf, -kInf, -1}, 3, {1, 3, 0}},       // +∞ is taken
        {{4, 2}, 4, {0, 1, 0, 0}},                   // k beyond the experts
        {{-1e30f, -2e30f}, 2, {0, 1}},
        {{1, 2, 3}, 0, {}},
    };
    for (const Case& c : cases) {
        // A nonzero fill, so the results can only match if choose_topk does not rely on the buffer
        // arriving cleared.
        std::vector<std::uint8_t> taken(c.values.size(), 7);
        std::vector<std::size_t> chosen;
        choose_topk(c.values, c.k, taken, chosen);
        EXPECT_EQ(chosen, c.want);
        // Each case is also checked against the stable-sort reference, keeping the table and the
        // reference formulation in agreement.
        EXPECT_EQ(chosen, ref_choose(c.values, c.k));
    }
    std::vector<std::size_t> chosen;
    // With no experts and k ≥ 1, the expert-0 fallback has nothing to name, so this is an error.
    // With k = 0 nothing is chosen, so empty input is accepted.
    EXPECT_EQ(error_of([&] { choose_topk({}, 1, {}, chosen); }),
              "routing with no experts: the fallback expert 0 does not exist (topk 1)");
    EXPECT_EQ(error_of([&] { choose_topk({}, 0, {}, chosen); }), "<no error>");
}

// --- the router ------------------------------------------------------------------------------------------

// One-column gates make the logits the gate values themselves (x = [1.0]).
Router one_column_router(const RoutingConfig& base, const std::vector<float>& logits,
                         std::optional<std::vector<float>> bias = std::nullopt) {
    // Hidden size 1 and x = [1.0] make each logit the gate value times one, which is exact.
    // Truncating a quiet NaN to BF16 keeps the exponent bits all ones and a nonzero mantissa, so
    // NaN logits stay NaN.
    RoutingConfig c = base;
    c.n_experts = logits.size();
    c.hidden_size = 1;
    Router r;
    // Failures are recorded with EXPECT rather than ASSERT, so the helper still returns a Router
    // for the calling test to inspect.
    EXPECT_TRUE(r.configure(c, 1).has_value());
    std::vector<std::uint16_t> gate;
    for (float l : logits) gate.push_back(bf(l));
    std::optional<std::vector<std::uint8_t>> b;
    if (bias) b = as_bytes(*bias);
    // The bias span is passed only when a bias was given. It points into b, which lives until the
    // helper returns, so it outlasts the set_weights call.
    EXPECT_TRUE(r.set_weights(0, as_bytes(gate), b ? std::optional(std::span<const std::uint8_t>(*b)) : std::nullopt));
    return r;
}

// Routes x = [1.0] through layer 0. The default limit of 0 selects the scoring path.
RoutingChoice route(Router& r, float swiglu_limit = 0.0f) {
    RoutingChoice choice;
    const std::uint16_t one[] = {bf(1.0f)};
    EXPECT_TRUE(r.route(0, one, swiglu_limit, choice).has_value());
    return choice;
}

TEST(Routing, SoftmaxChoosesByScoreAndRenormalises) {
    RoutingConfig c{"softmax", 2, 0, 0, false};
    Router r = one_column_router(c, {1, 3, 3, 0});
    RoutingChoice got = route(r);
    // Mirrors ref_softmax for logits {1, 3, 3, 0}: after subtracting the maximum 3, exp(−2) + 1 +
    // 1 + exp(−3) is added in index order. Both chosen experts score exp(0)/sum, so their bits
    // must match exactly.
    const float sum = ((std::exp(1.0f - 3.0f) + std::exp(0.0f)) + std::exp(0.0f)) + std::exp(0.0f - 3.0f);
    EXPECT_EQ(got.ids, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(bits(got.weights), bits({1.0f / sum, 1.0f / sum}));

    // With renormalisation, the two equal chosen scores each become exactly 0.5.
    c.norm_topk_prob = true;
    Router n = one_column_router(c, {1, 3, 3, 0});
    got = route(n);
    EXPECT_EQ(got.weights, (std::vector<float>{0.5f, 0.5f}));
    // Any text other than "sigmoid" is softmax.
    for (const char* name : {"", "Sigmoid", "sigmoid ", "softmax"}) {
        // The capitalised and trailing-space variants show that the name is neither case-folded
        // nor trimmed.
        c.scoring_func = name;
        Router s = one_column_router(c, {1, 3, 3, 0});
        EXPECT_EQ(route(s).weights, (std::vector<float>{0.5f, 0.5f})) << name;
    }
}

TEST(Routing, BiasChoosesButDoesNotWeighInSigmoidAndSoftmax) {
    // Bias 5 lifts expert 0's sigmoid score from 0.5 to 5.5, above σ(2) ≈ 0.88, so the lowest
    // logit is chosen first, and expert 1 comes second. Under softmax, sm[0] + 5 likewise leads.
    const std::vector<float> logits = {0, 2, 1, -1};
    const std::vector<float> bias = {5, 0, 0, 0};
    RoutingConfig c{"sigmoid", 2, 0, 0, false};
    Router r = one_column_router(c, logits, bias);
    RoutingChoice got = route(r);
    EXPECT_EQ(got.ids, (std::vector<std::size_t>{0, 1}));
    // σ(0) = 1 / (1 + 1) is exactly 0.5, so the weight is expert 0's unbiased score.
    EXPECT_EQ(bits(got.weights), bits({0.5f, 1.0f / (1.0f + std::exp(-2.0f))}));

    c.scoring_func = "softmax";
    Router s = one_column_router(c, logits, bias);
    got = route(s);
    const auto sm = ref_softmax(logits);
    EXPECT_EQ(got.ids, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(bits(got.weights), bits({sm[0], sm[1]}));
}

TEST(Routing, TopkThenSoftmaxWeighsTheBiasedChosenLogits) {
    const std::vector<float> logits = {0, 2, 1, -1, 0.5f};
    const std::vector<float> bias = {3, 0, 0, 0, 0.25f};
    // All four combinations of scoring function and renormalisation must give identical bits,
    // since this path ignores both settings.
    for (const char* scoring : {"sigmoid", "softmax"}) {
        for (const bool norm : {false, true}) {
            RoutingConfig c{scoring, 3, 0, 0, norm};
            Router r = one_column_router(c, logits, bias);
            const RoutingChoice got = route(r, 7.0f);
            EXPECT_EQ(got.ids, (std::vector<std::size_t>{0, 1, 2}));
            EXPECT_EQ(bits(got.weights), bits(ref_softmax({3.0f, 2.0f, 1.0f})));
            // A sanity check that the three weights form a distribution, on top of the exact bit
            // comparison above.
            EXPECT_NEAR(got.weights[0] + got.weights[1] + got.weights[2], 1.0f, 1e-6f);
        }
    }
}

TEST(Routing, RandomRoutesMatchTheReference) {
    std::mt19937 rng(11);
    for (const char* scoring : {"sigmoid", "softmax"}) {
        for (const bool norm : {false, true}) {
            for (const bool with_bias : {false, true}) {
                // Limits of 0 and −1 both take the scoring path; 7 takes the top-k-then-softmax
                // path.
                for (const float limit : {0.0f, -1.0f, 7.0f}) {
                    // Six of 37 experts, with hidden size 29 (odd) so the paired sum has a tail
                    // term. Three layers are configured, but only layer 2 gets a gate.
                    RoutingConfig c{scoring, 6, 37, 29, norm};
                    Router r;
                    ASSERT_TRUE(r.configure(c, 3).has_value());
                    const auto gate = random_bf16(37 * 29, rng);
                    std::optional<std::vector<float>> bias;
                    if (with_bias) {
                        bias.emplace(37);
                        // Small biases of ±0.1 reorder only close scores rather than dominating
                        // the choice.
                        for (float& b : *bias) b = std::uniform_real_distribution<float>(-0.1f, 0.1f)(rng);
                    }
                    // The bytes are held in a named vector so the span handed to set_weights
                    // refers to storage that lives through the call.
                    const auto bias_bytes = bias ? as_bytes(*bias) : std::vector<std::uint8_t>{};
                    ASSERT_TRUE(r.set_weights(2, as_bytes(gate),
                                              bias ? std::optional(std::span<const std::uint8_t>(bias_bytes)) : std::nullopt));
                    for (int token = 0; token < 4; ++token) {
                        const auto x = random_bf16(29, rng, 3.0f);
                        RoutingChoice got;
                        ASSERT_TRUE(r.route(2, x, limit, got).has_value());
                        const Reference want = ref_route(c, gate, bias, x, limit);
                        EXPECT_EQ(got.ids, want.ids);
                        EXPECT_EQ(bits(got.weights), bits(want.weights));
                        // logits() exposes the scratch from the most recent route; every entry
                        // must equal the reference bit for bit.
                        for (std::size_t e = 0; e < 37; ++e)
                            EXPECT_EQ(std::bit_cast<std::uint32_t>(r.logits()[e]),
                                      std::bit_cast<std::uint32_t>(ref_logit(gate, x, e)));
                    }
                }
            }
        }
    }
}

TEST(Routing, NaNLogitsAreNeverChosenAndAllNaNTakesExpertZero) {
    RoutingConfig c{"sigmoid", 2, 0, 0, false};
    // The −∞ exclusion applies to values after scoring: σ(−∞) is 0, so expert 3 is chosen second,
    // while the NaN logits score NaN and are skipped.
    Router r = one_column_router(c, {kNaN, 1.0f, kNaN, -kInf});
    RoutingChoice got = route(r);
    EXPECT_EQ(got.ids, (std::vector<std::size_t>{1, 3}));  // σ(−∞) = 0 is comparable
    Router all = one_column_router(c, {kNaN, kNaN, kNaN});
    got = route(all);
    EXPECT_EQ(got.ids, (std::vector<std::size_t>{0, 0}));
    // In the all-NaN case the fallback expert 0 is weighed by its own NaN score.
    EXPECT_TRUE(std::isnan(got.weights[0]));
    // Softmax with one NaN logit: the maximum ignores it, every score is NaN, the rounds fall back to 0.
    c.scoring_func = "softmax";
    Router sm = one_column_router(c, {1.0f, kNaN, 2.0f});
    // Every score being NaN leaves no expert comparable, which matches the all-NaN row of
    // ChoosingRule.
    EXPECT_EQ(route(sm).ids, (std::vector<std::size_t>{0, 0}));
}

TEST(Routing, ConfigurationIsLogged) {
    // Captures the moe logger's output, so the exact info line written by configure can be
    // compared.
    LogCapture capture(log::moe());
    Router r;
    ASSERT_TRUE(r.configure(RoutingConfig{"sigmoid", 3, 4, 2, true}, 3));
    EXPECT_EQ(capture.text(), "info|Routing config set: scoring=sigmoid, norm_topk=true, topk=3, n_experts=4, hidden=2\n");
    EXPECT_EQ(r.num_layers(), 3u);
    // The scratch is sized by the first gate, whose bytes prove the expert count.
    EXPECT_EQ(r.logits().size(), 0u);
    // A 16-byte zero gate (2 bytes × 4 experts × 2 hidden) on the last of the three layers is
    // enough to size the scratch at four logits.
    ASSERT_TRUE(r.set_weights(2, std::vector<std::uint8_t>(2 * 4 * 2), std::nullopt));
    EXPECT_EQ(r.logits().size(), 4u);
}

// Sizes are checked when they are set; a refused configuration changes nothing.
TEST(Routing, ConfigurationSizesAreChecked) {
    struct Case {
        std::uint64_t topk, experts, hidden;
        const char* message;
    };
    // big is 2^62. The gate byte count is reported in full decimal even where it exceeds 64 bits:
    // 4 × 2^62 values × 2 bytes is 2^65. The 2^30 × 2^26 case is 2^57 bytes, which fits in 64 bits
    // but is still refused.
    const std::uint64_t big = std::uint64_t{1} << 62;
    const Case cases[] = {
        {1, 4, 0, "hidden_size must be at least 1"},
        {1, 4, big, "Gate of 4 × 4611686018427387904 BF16 values (36893488147419103232 bytes) is too large to exist"},
        {1, big, 4, "Gate of 4611686018427387904 × 4 BF16 values (36893488147419103232 bytes) is too large to exist"},
        {1, std::uint64_t{1} << 30, std::uint64_t{1} << 26,
         "Gate of 1073741824 × 67108864 BF16 values (144115188075855872 bytes) is too large to exist"},
        {5, 4, 2, "topk 5 > n_experts 4"},
        {~std::uint64_t{0}, 4, 2, "topk 18446744073709551615 > n_experts 4"},
    };
    // A working configuration with two layers and a gate on layer 1 comes first, so each refused
    // call can be shown to leave the config, the layer count and the stored gate untouched.
    Router r;
    ASSERT_TRUE(r.configure(RoutingConfig{"softmax", 2, 4, 3, false}, 2));
    ASSERT_TRUE(r.set_weights(1, std::vector<std::uint8_t>(2 * 4 * 3), std::nullopt));
    for (const Case& c : cases) {
        const auto res = r.configure(RoutingConfig{"softmax", c.topk, c.experts, c.hidden, false}, 1);
        ASSERT_FALSE(res.has_value()) << c.message;
        EXPECT_EQ(res.error(), value(c.message));
        EXPECT_EQ(r.config()->hidden_size, 3u);
        EXPECT_EQ(r.num_layers(), 2u);
        EXPECT_NE(r.layer(1), nullptr);
    }
    // topk = n_experts and a layer count far beyond memory are fine: nothing is allocated per absent layer.
    ASSERT_TRUE(r.configure(RoutingConfig{"softmax", 4, 4, 3, false}, ~std::uint64_t{0}));
    // With a count of 2^64 − 1 layers, the last valid index is 2^64 − 2.
    EXPECT_EQ(r.set_weights(~std::uint64_t{0} - 1, std::vector<std::uint8_t>(2 * 4 * 3), std::nullopt),
              CallResult<void>{});
    EXPECT_NE(r.layer(~std::uint64_t{0} - 1), nullptr);
}

TEST(Routing, GateStorageChecksInOrder) {
    Router r;
    // 24 gate bytes are 2 × 4 experts × 3 hidden, and 16 bias bytes are 4 floats × 4. The short
    // versions fall 2 and 4 bytes short.
    const std::vector<std::uint8_t> gate(2 * 4 * 3), bias(4 * 4), short_gate(2 * 4 * 3 - 2), short_bias(12);
    auto set = [&](std::uint64_t layer, const std::vector<std::uint8_t>& g, const std::vector<std::uint8_t>* b) {
        const auto res = r.set_weights(layer, g, b ? std::optional(std::span<const std::uint8_t>(*b)) : std::nullopt);
        return res.has_value() ? CallError{CallError::Kind::Value, "<ok>"} : res.error();
    };
    // Before configure, the missing configuration is reported ahead of the wrong sizes.
    EXPECT_EQ(set(9, short_gate, &short_bias), runtime("Call set_routing_config first"));
    ASSERT_TRUE(r.configure(RoutingConfig{"softmax", 2, 4, 3, false}, 2));
    // Once configured, gate size is checked before bias size, and both before the layer index:
    // layer 9 is out of range, yet neither of these two calls reports it.
    EXPECT_EQ(set(9, short_gate, &short_bias), value("Expected 24 gate bytes, got 22"));
    EXPECT_EQ(set(9, gate, &short_bias), value("Expected 16 bias bytes, got 12"));
    // With both sizes right, the index is checked last; only 0 and 1 are valid with two layers.
    EXPECT_EQ(set(2, gate, &bias), value("moe_layer_idx 2 >= num_moe_layers 2"));
    EXPECT_EQ(set(1, gate, &bias), CallError(CallError::Kind::Value, "<ok>"));
    ASSERT_NE(r.layer(1), nullptr);
    EXPECT_TRUE(r.layer(1)->correction_bias.has_value());
    EXPECT_EQ(set(1, gate, nullptr), CallError(CallError::Kind::Value, "<ok>"));  // replaced, now without bias
    EXPECT_FALSE(r.layer(1)->correction_bias.has_value());
    // Layer 0 was never set and stays null, so layers are stored one by one.
    EXPECT_EQ(r.layer(0), nullptr);

}

TEST(Routing, RouteRequiresConfigurationAndGate) {
    Router r;
    RoutingChoice choice;
    // Two zero values, matching the hidden size of 2 configured below.
    const std::uint16_t x[2] = {};
    auto err = [&](std::uint64_t layer) {
        const auto res = r.route(layer, x, 0.0f, choice);
        return res.has_value() ? CallError{CallError::Kind::Value, "<ok>"} : res.error();
    };
    EXPECT_EQ(err(0), runtime("Routing config not set"));
    ASSERT_TRUE(r.configure(RoutingConfig{"softmax", 1, 3, 2, false}, 2).has_value());
    EXPECT_EQ(err(1), runtime("Routing weights not set for layer 1"));
    // An index beyond the two layers reports the same missing-weights message rather than a range
    // error.
    EXPECT_EQ(err(5), runtime("Routing weights not set for layer 5"));
    // 12 bytes are 2 × 3 experts × 2 hidden.
    ASSERT_TRUE(r.set_weights(1, std::vector<std::uint8_t>(12), std::nullopt));
    EXPECT_EQ(err(1), CallError(CallError::Kind::Value, "<ok>"));
    ASSERT_TRUE(r.configure(RoutingConfig{"softmax", 1, 3, 2, false}, 2).has_value());  // a new configuration drops every gate
    EXPECT_EQ(err(1), runtime("Routing weights not set for layer 1"));
    // Three values against hidden size 2, so error_of must report an error for this route.
    const std::uint16_t wrong[3] = {};
    ASSERT_TRUE(r.set_weights(0, std::vector<std::uint8_t>(12), std::nullopt));
    EXPECT_NE(error_of([&] { (void)r.route(0, wrong, 0.0f, choice); }), "<no error>");
}

// --- the routed layer call -------------------------------------------------------------------------------

weights::WeightStore cpu_store(std::uint64_t hidden, std::uint64_t inter, std::uint64_t gs, std::size_t experts) {
    // A fixed seed makes the quantised expert weights the same in every test that builds this
    // store.
    std::mt19937 rng(77);
    auto matrix = [&](std::uint64_t rows, std::uint64_t cols) -> weights::QuantWeight {
        return weights::marlin::quantize_int4(random_bf16(rows * cols, rng, 0.5f), rows, cols, gs);
    };
    weights::WeightStore s;
    s.experts_cpu.resize(1);
    for (std::size_t e = 0; e < experts; ++e)
        s.experts_cpu[0].push_back(weights::UnifiedExpertWeights::from_expert_weights(
            weights::ExpertWeights{matrix(inter, hidden), matrix(inter, hidden), matrix(hidden, inter)}));
    s.config.hidden_size = hidden;
    s.config.moe_intermediate_size = inter;
    s.config.n_routed_experts = experts;
    // Set to 2 to match the topk of 2 used by the routed-forward tests.
    s.config.num_experts_per_tok = 2;
    s.group_size = gs;
    return s;
}

TEST(Routing, RoutedForwardRunsTheLayerRoutineOnTheChoice) {
    const std::size_t H = 64, I = 32, GS = 32, E = 5;
    const weights::WeightStore store = cpu_store(H, I, GS, E);
    std::mt19937 rng(8);
    Router router;
    ASSERT_TRUE(router.configure(RoutingConfig{"softmax", 2, E, H, true}, 1).has_value());
    const auto gate = random_bf16(E * H, rng);
    ASSERT_TRUE(router.set_weights(0, as_bytes(gate), std::nullopt));
    const auto x = random_bf16(H, rng);

    // A parallel runtime without a shared expert. The closure below runs layer 0 for the given ids
    // and weights and returns its float accumulator.
    LayerRuntime runtime = LayerRuntime::create(store, /*parallel=*/true, /*with_shared=*/false, std::nullopt);
    auto run_layer = [&](std::span<const std::size_t> ids, std::span<const float> w) {
        return runtime.run(store, 0, x, ids, w, true);
    };
    const LayerRunner engine_run(run_layer);
    // 0xFFFF is a BF16 NaN pattern, so any element the call leaves unwritten fails the comparison.
    std::vector<std::uint16_t> out(H, 0xFFFF);
    ASSERT_TRUE(forward_moe_routed(&store, router, 0, x, out, &engine_run).has_value());

    // The same choice through the layer routine directly, narrowed.
    const Reference want = ref_route(*router.config(), gate, std::nullopt, x, 0.0f);
    // A separate scratch and a serial run; equality is checked only after f32_to_bf16, the same
    // narrowing the routed call applies to its accumulator.
    ExpertScratch s2 = ExpertScratch::create(H, I, GS);
    std::vector<float> direct(H);
    MoeLayerCall call;
    call.store = &store;
    call.activation = x;
    call.expert_ids = want.ids;
    call.weights = want.weights;
    call.output = direct;
    call.scratch = &s2;
    call.parallel = false;
    moe_forward_unified(call);
    std::vector<std::uint16_t> want_out(H);
    for (std::size_t j = 0; j < H; ++j) want_out[j] = f32_to_bf16(direct[j]);
    EXPECT_EQ(out, want_out);
    // Rules out a trivial pass in which both outputs are all zero.
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](std::uint16_t v) { return v != 0; }));

    // The runner receives the choice; its accumulator is what is narrowed.
    std::vector<std::size_t> seen_ids;
    std::vector<float> seen_weights;
    const std::vector<float> ones(H, 1.0f);
    // Stands in for the layer routine: it records what it receives and returns a span of ones, so
    // every output element must be exactly BF16 1.0.
    auto record = [&](std::span<const std::size_t> ids, std::span<const float> w) {
        seen_ids.assign(ids.begin(), ids.end());
        seen_weights.assign(w.begin(), w.end());
        return std::span<const float>(ones);
    };
    const LayerRunner recording(record);
    ASSERT_TRUE(forward_moe_routed(&store, router, 0, x, out, &recording).has_value());
    EXPECT_EQ(seen_ids, want.ids);
    EXPECT_EQ(bits(seen_weights), bits(want.weights));
    EXPECT_EQ(out, std::vector<std::uint16_t>(H, bf(1.0f)));
}

TEST(Routing, RoutedForwardErrors) {
    const std::size_t H = 64, I = 32, GS = 32, E = 5;
    const weights::WeightStore store = cpu_store(H, I, GS, E);
    Router router;
    // No runner yet, so the checks that come before the layer routine are exercised on their own.
    const LayerRunner* run = nullptr;
    const std::vector<std::uint16_t> x(H, bf(1.0f));
    std::vector<std::uint16_t> out(H, 0xFFFF);
    auto err = [&](const weights::WeightStore* s) {
        const auto res = forward_moe_routed(s, router, 0, x, out, run);
        return res.has_value() ? CallError{CallError::Kind::Value, "<ok>"} : res.error();
    };
    EXPECT_EQ(err(nullptr), runtime("Model not loaded"));
    EXPECT_EQ(err(&store), runtime("Routing config not set"));
    ASSERT_TRUE(router.configure(RoutingConfig{"sigmoid", 2, E, H, false}, 1).has_value());
    EXPECT_EQ(err(&store), runtime("Routing weights not set for layer 0"));
    EXPECT_EQ(out, std::vector<std::uint16_t>(H, 0xFFFF));  // nothing written before routing succeeded
    // An all-zero gate of 2 × 5 × 64 bytes lets routing succeed, so the call moves past it and
    // fails for lack of a runner's scratch.
    ASSERT_TRUE(router.set_weights(0, std::vector<std::uint8_t>(2 * E * H), std::nullopt));
    EXPECT_EQ(err(&store), runtime("Scratch not initialized"));
    EXPECT_EQ(out, std::vector<std::uint16_t>(H, 0));  // the output was zeroed first

    // A configuration that does not match the store fails in the layer routine.
    LayerRuntime runtime = LayerRuntime::create(store, true, false, std::nullopt);
    auto run_layer = [&](std::span<const std::size_t> ids, std::span<const float> w) {
        return runtime.run(store, 0, x, ids, w, true);
    };
    const LayerRunner engine_run(run_layer);
    run = &engine_run;
    // The router is configured for eight experts while the store holds five.
    ASSERT_TRUE(router.configure(RoutingConfig{"sigmoid", 2, E + 3, H, false}, 1).has_value());
    ASSERT_TRUE(router.set_weights(0, std::vector<std::uint8_t>(2 * (E + 3) * H), std::nullopt));
    std::vector<float> biased(E + 3, 0.0f);
    // With an all-zero gate every sigmoid score is 0.5, so bias 1.0 on expert 6 makes it the first
    // choice. The layer routine is then asked for an expert the store lacks and must fail.
    biased[E + 1] = 1.0f;
    ASSERT_TRUE(router.set_weights(0, std::vector<std::uint8_t>(2 * (E + 3) * H), std::span<const std::uint8_t>(as_bytes(biased))));
    EXPECT_NE(error_of([&] { (void)forward_moe_routed(&store, router, 0, x, out, run); }), "<no error>");
}

}  // namespace
