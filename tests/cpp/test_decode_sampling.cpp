// The sampler and its generator: the xorshift sequence and the seeding rule, greedy decoding, the top-k cut,
// the nucleus cut with renormalization, and the draw, against a reference written here with a full sort and
// double-precision probabilities (draws that fall within rounding distance of a boundary are skipped).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "decode/sampling.hpp"
#include "support.hpp"

namespace orvane::decode {
namespace {

using orvane::test_support::error_of;
using Clock = std::chrono::system_clock;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Generator states spread over the whole 64-bit range (small states give small first draws).
uint64_t spread_state(uint64_t i) { return (i + 1) * 0x9E3779B97F4A7C15ull; }

// The uniform value a draw from `state` uses, without touching `state`.
float draw_from(uint64_t state) {
    // next takes the state by reference and advances it, so only this by-value copy moves. The
    // 64-bit output times 2^-64 maps onto the unit interval.
    const uint64_t r = next(state);
    return static_cast<float>(static_cast<double>(r) * 0x1p-64);
}

// Pinned values from state 1: 0x40822041 equals 1082269761, and the second pair also match, so
// each call returns the new state it stores.
TEST(Generator, XorshiftSequenceFromOne) {
    uint64_t s = 1;
    EXPECT_EQ(next(s), 1082269761u);
    EXPECT_EQ(s, 0x40822041u);
    EXPECT_EQ(next(s), 1152992998833853505u);
    EXPECT_EQ(s, 0x100041060C011441u);
}

// The seed is the nanosecond count since the clock's epoch, e.g. 1700000000 s plus 123456789 ns
// gives 1700000000123456789. A count of zero or below gives the fixed 0xDEADBEEF instead, so no
// row yields 0, a state from which xorshift would stay at 0.
TEST(Generator, SeedTable) {
    struct Case {
        const char* what;
        Clock::time_point now;
        uint64_t expected;
    };
    const Clock::time_point epoch{};
    const Case cases[] = {
        {"the epoch itself", epoch, 0xDEADBEEFu},
        {"before the epoch", epoch - std::chrono::seconds(5), 0xDEADBEEFu},
        {"one nanosecond after", epoch + std::chrono::nanoseconds(1), 1},
        {"seconds and nanoseconds", epoch + std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456789),
         1700000000123456789u},
    };
    for (const Case& c : cases) EXPECT_EQ(generator_seed(c.now), c.expected) << c.what;
    EXPECT_NE(generator_seed(), 0u);
}

// The expected token by a plain reference: full sort (ties by index), double softmax, cut, renormalize, walk.
// Returns -1 when u lies within `margin` of a cumulative boundary (rounding could go either way).
int64_t reference_sample(std::vector<float> logits, float temperature, uint64_t top_k, float top_p, float u,
                         double margin = 1e-5) {
    const std::size_t v = logits.size();
    // Multiplying by the reciprocal rather than dividing matches the in-place scaled logits that
    // TopKZero checks bit for bit.
    for (float& l : logits) l = l * (1.0f / temperature);
    std::vector<std::size_t> order(v);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // stable_sort keeps equal logits in index order, which is the tie rule this reference assumes.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return logits[a] > logits[b]; });
    // A top_k of 0, or of at least v, means no cut: all v tokens stay.
    const std::size_t k = (top_k > 0 && top_k < v) ? top_k : v;
    std::vector<double> p(k);
    double s = 0.0;
    // Subtracting the largest scaled logit keeps each exponential at most 1. The normalizing sum
    // is kept in double.
    for (std::size_t j = 0; j < k; ++j) s += p[j] = std::exp(static_cast<double>(logits[order[j]]) - logits[order[0]]);
    for (double& x : p) x /= s;
    std::size_t kept = k;
    if (top_p < 1.0f) {
        double c = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
            c += p[j];
            // The 1e-12 slack stops the cut at a cumulative sum that should equal top_p exactly.
            // top_p 0 stops at the first token, and top_p of 1 or more skips the cut entirely.
            if (c >= top_p - 1e-12) {
                kept = j + 1;
                break;
            }
        }
        double t = 0.0;
        for (std::size_t j = 0; j < kept; ++j) t += p[j];
        // All k entries are divided, but only the first kept are walked below.
        for (double& x : p) x /= t;
    }
    double c = 0.0;
    for (std::size_t j = 0; j < kept; ++j) {
        c += p[j];
        // A draw this close to a cumulative edge returns -1, and callers skip that seed rather
        // than guess the rounding.
        if (std::fabs(c - u) < margin) return -1;
        if (c > u) return static_cast<int64_t>(order[j]);
    }
    // Reached only if rounding leaves the total at or below u; the last kept token is returned.
    return static_cast<int64_t>(order[kept - 1]);
}

TEST(Sample, GreedyTakesTheFirstMaximumAndTouchesNothing) {
    struct Case {
        std::vector<float> logits;
        uint64_t expected;
    };
    const Case cases[] = {
        {{1.0f, 3.0f, 3.0f, 2.0f}, 1},
        {{5.0f}, 0},
        {{-kInf, -1.0f, -1.0f}, 1},
        {{0.5f, 0.25f, 9.0f, 9.0f, 9.0f}, 2},
    };
    for (const float t : {0.0f, -0.0f}) {
        for (const Case& c : cases) {
            std::vector<float> logits = c.logits;
            uint64_t state = 42;
            EXPECT_EQ(sample_from_logits(logits, logits.size(), 3, state, t, 0.5f), c.expected);
            EXPECT_EQ(state, 42u) << "the generator is not advanced";
            EXPECT_EQ(logits, c.logits) << "the logits are not scaled";
        }
    }
}

// With top_k 1 the result is index 1, the first of the two 2.0 logits, at every temperature. One
// draw is still consumed: the state must equal a single next step from the seed.
TEST(Sample, TopKOneReturnsTheArgmaxAndAdvancesTheGeneratorOnce) {
    for (const float t : {0.3f, 1.0f, 4.0f}) {
        for (uint64_t i = 0; i < 20; ++i) {
            std::vector<float> logits = {0.1f, 2.0f, 1.9f, -3.0f, 2.0f};
            uint64_t state = spread_state(i), expected_state = spread_state(i);
            next(expected_state);
            EXPECT_EQ(sample_from_logits(logits, logits.size(), 1, state, t, 1.0f), 1u);
            EXPECT_EQ(state, expected_state);
        }
    }
}

// top_k values of 0, v, v + 1 and UINT64_MAX must all act as the full vocabulary. Each must match
// the uncut reference for the same draw and advance the generator exactly once.
TEST(Sample, TopKZeroAndAtLeastVocabularyMeanEveryToken) {
    const std::vector<float> logits0 = {0.3f, -1.0f, 1.2f, 0.0f, 0.9f, -0.4f, 2.0f};
    const std::size_t v = logits0.size();
    for (uint64_t i = 0; i < 200; ++i) {
        const uint64_t seed = spread_state(i);
        const int64_t want = reference_sample(logits0, 0.8f, 0, 1.0f, draw_from(seed));
        for (const uint64_t top_k : {uint64_t{0}, uint64_t{v}, uint64_t{v + 1}, UINT64_MAX}) {
            std::vector<float> logits = logits0;
            uint64_t state = seed;
            const uint64_t got = sample_from_logits(logits, v, top_k, state, 0.8f, 1.0f);
            if (want >= 0) {
                EXPECT_EQ(static_cast<int64_t>(got), want) << "seed " << seed << " top_k " << top_k;
            }
            uint64_t expected_state = seed;
            EXPECT_EQ(state, next(expected_state));
            for (std::size_t i = 0; i < v; ++i) EXPECT_EQ(logits[i], logits0[i] * (1.0f / 0.8f)) << "scaled in place";
        }
    }
}

// The settings cover no cut, top-k alone, top-p alone, both, and top_p 1.5, which behaves as no
// cut. Per setting at most 10 of the 300 seeds may be skipped as too near a boundary. The returned
// tokens together must span at least 6 ids.
TEST(Sample, DrawsFollowTheReferenceAcrossTopKAndTopP) {
    const std::vector<float> logits0 = {1.0f, 0.2f, -0.5f, 2.2f, 0.7f, 0.7f, -2.0f, 1.5f, 0.0f, 0.9f};
    struct Case {
        float temperature;
        uint64_t top_k;
        float top_p;
    };
    const Case cases[] = {{1.0f, 0, 1.0f},  {0.7f, 3, 1.0f},  {1.3f, 0, 0.8f},  {1.0f, 5, 0.5f},
                          {2.0f, 4, 0.95f}, {1.0f, 0, 1.5f},  {0.5f, 8, 0.3f}};
    std::set<int64_t> seen;
    for (const Case& c : cases) {
        int checked = 0;
        for (uint64_t i = 0; i < 300; ++i) {
            const uint64_t seed = spread_state(i);
            const int64_t want = reference_sample(logits0, c.temperature, c.top_k, c.top_p, draw_from(seed));
            if (want < 0) continue;
            std::vector<float> logits = logits0;
            uint64_t state = seed;
            EXPECT_EQ(static_cast<int64_t>(sample_from_logits(logits, logits.size(), c.top_k, state, c.temperature,
                                                              c.top_p)),
                      want)
                << "seed " << seed << " t " << c.temperature << " top_k " << c.top_k << " top_p " << c.top_p;
            ++checked;
            seen.insert(want);
        }
        EXPECT_GT(checked, 290);
    }
    EXPECT_GE(seen.size(), 6u) << "the draws do not reach beyond the first candidates";
}

// The first spread state whose draw lies in (lo, hi).
uint64_t seed_with_draw_in(float lo, float hi) {
    // Spread states are scanned in order, so each case gets the same seed on every run. If none of
    // the 100000 fits, a failure is recorded and state 1 is returned so the caller can still run.
    for (uint64_t i = 0; i < 100000; ++i) {
        const uint64_t seed = spread_state(i);
        const float u = draw_from(seed);
        if (u > lo && u < hi) return seed;
    }
    ADD_FAILURE() << "no seed draws in (" << lo << ", " << hi << ")";
    return 1;
}

// Sorted probabilities 0.5, 0.3 and 0.2 give cumulative edges 0.5, 0.8 and 1.0. A top_p of 0.7 or
// 0.79 stops at 0.8, keeping two tokens renormalized to 0.625 and 0.375. A draw of 0.55 then stays
// with token 2, while without the cut 0.55 passes 0.5 and lands on token 0.
TEST(Sample, NucleusCutTable) {
    // Probabilities 0.5, 0.3, 0.2 (tokens 2, 0, 1).
    const std::vector<float> logits0 = {std::log(0.3f), std::log(0.2f), std::log(0.5f)};
    struct Case {
        const char* what;
        float top_p;
        float u_lo, u_hi;
        uint64_t expected;
    };
    const Case cases[] = {
        {"top_p 1.0 keeps all: a high draw reaches the third", 1.0f, 0.85f, 0.99f, 1},
        {"a cut after two renormalizes to 0.625 / 0.375: a high draw takes the second", 0.7f, 0.85f, 0.99f, 0},
        {"renormalized, a draw of 0.55 stays with the first", 0.7f, 0.52f, 0.6f, 2},
        {"without the cut, a draw of 0.55 goes to the second", 1.0f, 0.52f, 0.6f, 0},
        {"top_p 0.0 keeps only the most probable", 0.0f, 0.9f, 0.999f, 2},
        {"top_p 0.0, low draw", 0.0f, 0.0f, 0.1f, 2},
        {"top_p just below the first two's sum", 0.79f, 0.85f, 0.99f, 0},
    };
    for (const Case& c : cases) {
        std::vector<float> logits = logits0;
        uint64_t state = seed_with_draw_in(c.u_lo, c.u_hi);
        EXPECT_EQ(sample_from_logits(logits, 3, 0, state, 1.0f, c.top_p), c.expected) << c.what;
    }
}

// 1 / 1e-39 exceeds the float maximum and becomes +inf. So 3.0 and 0.5 scale to +inf and the
// negative logits to -inf, and over 64 seeds each +inf token must win at least once.
TEST(Sample, InfiniteScaledLogitsShareTheProbability) {
    // A temperature so small that the scaled logits overflow: the two at +inf share the draws, the others
    // (at -inf) get none.
    int hits[4] = {};
    for (uint64_t i = 0; i < 64; ++i) {
        std::vector<float> logits = {-1.0f, 3.0f, -2.0f, 0.5f};
        uint64_t state = spread_state(i);
        ++hits[sample_from_logits(logits, 4, 0, state, 1e-39f, 1.0f)];
    }
    EXPECT_EQ(hits[0] + hits[2], 0);
    EXPECT_GT(hits[1], 0);
    EXPECT_GT(hits[3], 0);
}

// In the last case 1 / 1e-45 is infinite, so the zero logit becomes 0 × inf = NaN at index 1,
// while the 1.0 logit becomes +inf without error. An empty vocabulary is rejected even at
// temperature 0, before the greedy path.
TEST(Sample, UnsupportedInputsAreInternalErrors) {
    struct Case {
        const char* what;
        std::vector<float> logits;
        std::size_t vocab_size;
        float temperature;
        std::string expected;
    };
    const Case cases[] = {
        {"empty vocabulary, greedy", {}, 0, 0.0f, "sampling needs a vocabulary of at least one token"},
        {"empty vocabulary", {1.0f}, 0, 1.0f, "sampling needs a vocabulary of at least one token"},
        {"vocabulary beyond the logits", {1.0f, 2.0f}, 3, 1.0f, "vocab_size 3 beyond the 2 logits"},
        {"NaN logit", {1.0f, kNaN, 2.0f}, 3, 1.0f, "NaN logit at index 1 after temperature scaling"},
        {"zero logit times an infinite inverse temperature", {1.0f, 0.0f}, 2, 1e-45f,
         "NaN logit at index 1 after temperature scaling"},
    };
    for (const Case& c : cases) {
        std::vector<float> logits = c.logits;
        uint64_t state = 9;
        EXPECT_EQ(error_of([&] { sample_from_logits(logits, c.vocab_size, 0, state, c.temperature, 1.0f); }),
                  c.expected)
            << c.what;
    }
}

}  // namespace
}  // namespace orvane::decode
