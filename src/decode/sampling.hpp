#pragma once
// Sampling of the next token from one step's logits, and the small pseudo-random generator the generation
// loops own.
//
// sample_from_logits, with V = vocab_size:
//   temperature 0 (either sign): the first index of the largest logit (a later value wins only when strictly
//     greater); the logits and the generator are left untouched.
//   Otherwise: logits *= 1 / temperature in place; k = top_k when 0 < top_k < V, else V; the candidates are
//   the k largest logits, largest first (a partial selection of the indices, then the k sorted; equal logits
//   in index order); p_j = exp(logit_j - logit_0) with the standard single-precision exponential (1 for a
//   logit equal to logit_0, also an infinite one), times 1 / their sum (in candidate order); with top_p < 1
//   the candidates are cut after the first j whose running sum reaches top_p, and when fewer than k remain
//   their p are multiplied by 1 / their sum; the draw u = next(state) * 2^-64 in double precision, rounded
//   to single; the result is the first kept candidate whose single-precision running sum exceeds u, or the
//   last kept candidate when none does.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane::decode {

// Marsaglia's 64-bit xorshift (shifts 13, 7, 17): advances the state and returns the new state.
constexpr uint64_t next(uint64_t& state) {
    uint64_t x = state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    state = x;
    return x;
}

// The generator's seed for a wall-clock time: nanoseconds since the Unix epoch (seconds * 10^9 +
// nanoseconds, modulo 2^64), or 0xDEADBEEF when that is 0 or the time is before the epoch.
uint64_t generator_seed(std::chrono::system_clock::time_point now);

// The seed for the current wall-clock time.
uint64_t generator_seed();

// The next token id from logits[0 .. vocab_size), as described above. The first vocab_size logits are
// scaled in place unless temperature is 0. InternalError for a vocab_size of 0 or beyond the logits, and
// for a NaN among the scaled logits (a NaN logit, or a temperature whose inverse turns a logit into NaN).
uint64_t sample_from_logits(std::span<float> logits, std::size_t vocab_size, uint64_t top_k, uint64_t& state,
                            float temperature, float top_p);

}  // namespace orvane::decode
