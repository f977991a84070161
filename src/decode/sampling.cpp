/*
 * Picks the next token from one step's logits. At temperature 0 it takes the largest logit;
 * otherwise it applies temperature, top-k and top-p filtering and makes one draw from a xorshift
 * state that the caller owns and each sampling call advances. generator_seed supplies a nonzero
 * starting state from the wall clock.
 */
#include "decode/sampling.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "core/errors.hpp"

namespace orvane::decode {

uint64_t generator_seed(std::chrono::system_clock::time_point now) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const uint64_t seed = nanos > 0 ? static_cast<uint64_t>(nanos) : 0;
    // Zero is a fixed point of xorshift, since every shift and xor of 0 gives 0, so a zero state
    // would return 0 forever. A time at or before the epoch therefore gets a fixed nonzero seed
    // instead.
    return seed != 0 ? seed : 0xDEADBEEFull;
}

uint64_t generator_seed() { return generator_seed(std::chrono::system_clock::now()); }

uint64_t sample_from_logits(std::span<float> logits, std::size_t vocab_size, uint64_t top_k, uint64_t& state,
                            float temperature, float top_p) {
    ORVANE_CHECK(vocab_size > 0, "sampling needs a vocabulary of at least one token");
    ORVANE_CHECK(vocab_size <= logits.size(), "vocab_size {} beyond the {} logits", vocab_size, logits.size());
    const std::span<float> logit = logits.first(vocab_size);

    if (temperature == 0.0f) {
        std::size_t best = 0;
        // Comparisons with NaN are false, so a later NaN never replaces the current best, and ties
        // keep the lowest index.
        for (std::size_t i = 1; i < vocab_size; ++i)
            if (logit[i] > logit[best]) best = i;
        return best;
    }

    const float inv_t = 1.0f / temperature;
    for (std::size_t i = 0; i < vocab_size; ++i) {
        logit[i] = logit[i] * inv_t;
        ORVANE_CHECK(!std::isnan(logit[i]), "NaN logit at index {} after temperature scaling", i);
    }

    // Example: V = 4, logits 1, 3, 3, 0 and top_k 2. nth_element moves indices 1 and 2 to the
    // front, and the sort orders them 1, 2, with equal logits in index order. Both p are 1, and
    // each becomes 0.5.
    const std::size_t k = (top_k > 0 && top_k < vocab_size) ? static_cast<std::size_t>(top_k) : vocab_size;
    std::vector<std::size_t> order(vocab_size);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Larger logit first, equal logits by index: a total order, so the selection is deterministic.
    const auto before = [&logit](std::size_t a, std::size_t b) {
        return logit[a] > logit[b] || (logit[a] == logit[b] && a < b);
    };
    if (k < vocab_size)
        std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(), before);
    std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), before);

    std::vector<float> p(k);
    const float m = logit[order[0]];
    float s = 0.0f;
    for (std::size_t j = 0; j < k; ++j) {
        // Equal to the largest: 1, also when that is infinite (where the difference would be NaN).
        const float l = logit[order[j]];
        p[j] = l == m ? 1.0f : std::exp(l - m);
        s = s + p[j];
    }
    const float inv_s = 1.0f / s;
    for (float& v : p) v = v * inv_s;

    std::size_t kept = k;
    if (top_p < 1.0f) {
        float c = 0.0f;
        for (std::size_t j = 0; j < k; ++j) {
            c = c + p[j];
            // Example: p = 0.5, 0.3, 0.2 with top_p 0.7. The running sum reaches 0.8 at j = 1, so
            // two candidates stay and are rescaled to 0.625 and 0.375. A top_p of 0 or below keeps
            // only the first candidate. If rounding keeps the sum below top_p, all k stay.
            if (c >= top_p) {
                kept = j + 1;
                break;
            }
        }
        if (kept < k) {
            float t = 0.0f;
            for (std::size_t j = 0; j < kept; ++j) t = t + p[j];
            const float inv = 1.0f / t;
            for (std::size_t j = 0; j < kept; ++j) p[j] = p[j] * inv;
        }
    }

    const uint64_t r = next(state);
    // r * 2^-64 lies in [0, 1) in double, but rounding to single can give 1.0 for r near 2^64. The
    // rounded running sums can then stay at or below u, and the return after the loop picks the
    // last kept candidate.
    const float u = static_cast<float>(static_cast<double>(r) * 0x1p-64);
    float c = 0.0f;
    for (std::size_t j = 0; j < kept; ++j) {
        c = c + p[j];
        if (c > u) return order[j];
    }
    return order[kept - 1];
}

}  // namespace orvane::decode
