/*
 * Computes one token's MoE routing: the gate logits as AVX2 dot products over the expert rows,
 * then the scoring, the top-k choice and the mixing weights. route_logits must run before
 * route_select, which reads the logits it wrote. route_token chains the two over the decode
 * graph's scratch, while moe_route does the same over the store's scratch and host buffers after
 * checking their extents. topk_indices is the k-largest selection that every scoring path uses.
 * The processor check in route_logits comes before every AVX2 instruction this unit runs.
 */
#include "decode/routing.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/checked.hpp"
#include "core/cpu_features.hpp"
#include "core/thread_pool.hpp"
#include "decode/registry.hpp"
#include "decode/simd_dot.hpp"

// This unit is compiled for baseline x86-64; the gate product alone is compiled for AVX2 + FMA and runs only
// after the processor check.
#define ORVANE_AVX2 __attribute__((target("avx2,fma")))

namespace orvane::decode {

namespace {

// The gate row · hidden product: two eight-lane accumulators over blocks of 16, reduced, then the tail.
ORVANE_AVX2 float dot(const float* row, const float* x, std::size_t n) { return simd::dot16(row, x, n); }

// Each pool task gets its own range [begin, end) of experts and writes only logits[begin .. end),
// so the tasks share no output entries. Row e of the row-major gate starts at e * hidden_dim.
ORVANE_AVX2 void dot_rows(const float* data, const float* x, std::size_t hidden_dim, float* logits, std::size_t begin,
                          std::size_t end) {
    for (std::size_t e = begin; e < end; ++e) logits[e] = dot(data + e * hidden_dim, x, hidden_dim);
}

// A candidate in the selection heap: the value that is compared and the position it came from,
// which becomes the output id.
struct HeapEntry {
    float value;
    std::size_t index;
};

}  // namespace

void topk_indices(std::span<const float> values, std::size_t k, std::span<int32_t> out) {
    const std::size_t n = values.size();
    ORVANE_CHECK(k <= n, "assertion failed: k <= n");
    ORVANE_CHECK(out.size() >= k, "assertion failed: out.len() >= k");
    if (k == 0) return;
    // Indices are written as int32, so the largest index n - 1 must fit. The check sits after the
    // k == 0 return because for an empty input n - 1 would wrap around.
    ORVANE_CHECK(n - 1 <= static_cast<std::size_t>(std::numeric_limits<int32_t>::max()),
                 "top-k over {} values: indices beyond the 32-bit range", n);

    std::vector<HeapEntry> heap(k);
    for (std::size_t i = 0; i < k; ++i) {
        // Only the seed entries need this check, since later values reach the heap only through
        // the strict comparison below.
        ORVANE_CHECK(!std::isnan(values[i]), "top-k selection compared a NaN value (index {})", i);
        heap[i] = {values[i], i};
    }
    // Sorted ascending, the array is a min-heap by value.
    std::stable_sort(heap.begin(), heap.end(), [](const HeapEntry& a, const HeapEntry& b) { return a.value < b.value; });
    // Example with values 3, 1, 4, 1, 5 and k = 2: the seed heap is (1,1), (3,0). Then 4 replaces
    // (1,1) and sifts below (3,0), giving (3,0), (4,2). The second 1 is not greater than 3 and is
    // skipped. Then 5 replaces (3,0) and sifts, giving (4,2), (5,4), and the final sort writes ids
    // 4, 2. A value equal to the minimum is skipped, so among ties the earlier index stays.
    for (std::size_t j = k; j < n; ++j) {
        // A NaN never compares greater: it never enters the heap.
        if (!(values[j] > heap[0].value)) continue;
        heap[0] = {values[j], j};
        // Sift-down from the root: the parent swaps with its smaller child until neither child is
        // smaller. This restores the min-heap, so heap[0] is again the threshold for the next
        // candidate.
        std::size_t e = 0;
        for (;;) {
            const std::size_t l = 2 * e + 1;
            const std::size_t r = 2 * e + 2;
            std::size_t f = e;
            if (l < k && heap[e].value > heap[l].value) f = l;
            if (r < k && heap[f].value > heap[r].value) f = r;
            if (f == e) break;
            std::swap(heap[e], heap[f]);
            e = f;
        }
    }
    // Sorting descending puts the largest first. Stability ties the order of equal values to their
    // heap positions, so a given input always yields the same ids.
    std::stable_sort(heap.begin(), heap.end(), [](const HeapEntry& a, const HeapEntry& b) { return a.value > b.value; });
    for (std::size_t i = 0; i < k; ++i) out[i] = static_cast<int32_t>(heap[i].index);
}

void route_logits(const RouteWeight& gate, std::span<const float> hidden, std::span<float> logits) {
    // This must run before dot_rows, which is compiled for AVX2 and FMA. On a processor without
    // them those instructions could not execute.
    require_avx2_fma();
    const std::size_t n = gate.num_experts;
    const std::size_t hd = gate.hidden_dim;
    ORVANE_ASSERT_EQ(hidden.size(), hd);
    ORVANE_ASSERT_EQ(gate.data.size(), size_mul(n, hd));
    ORVANE_CHECK(logits.size() >= n, "routing scratch of {} values for {} experts", logits.size(), n);
    const float* data = gate.data.data();
    const float* x = hidden.data();
    float* out = logits.data();
    pool::parallel_for(n, [&](std::size_t begin, std::size_t end) { dot_rows(data, x, hd, out, begin, end); });
    if (gate.bias) {
        const std::vector<float>& bias = *gate.bias;
        ORVANE_CHECK(bias.size() >= n, "route bias of {} values for {} experts", bias.size(), n);
        // The bias changes the logits themselves, so every scoring mode sees biased logits. A bias
        // that is too short is rejected before any entry is changed.
        for (std::size_t e = 0; e < n; ++e) out[e] = out[e] + bias[e];
    }
}

Result<void> route_select(const RouteWeight& gate, std::span<const float> logits, std::span<float> scores,
                          std::span<float> biased, std::size_t topk, uint8_t scoring_func, bool norm_topk_prob,
                          std::span<int32_t> topk_ids, std::span<float> topk_weights) {
    // The code is checked first, so an unknown scoring function leaves ids and weights unwritten.
    if (!known_scoring_func(scoring_func))
        return std::unexpected(fmt::format("Unknown scoring_func: {}", scoring_func));
    const std::size_t n = gate.num_experts;
    ORVANE_CHECK(logits.size() >= n, "routing scratch of {} values for {} experts", logits.size(), n);
    ORVANE_CHECK(topk <= n, "assertion failed: k <= n");
    ORVANE_CHECK(topk_ids.size() >= topk && topk_weights.size() >= topk, "routing outputs of {} and {} for topk {}",
                 topk_ids.size(), topk_weights.size(), topk);
    // Only the first num_experts entries are used; callers may pass larger scratch.
    const std::span<const float> logit = logits.first(n);
    const std::span<int32_t> ids = topk_ids.first(topk);
    const std::span<float> weights = topk_weights.first(topk);
    constexpr float kNegInf = -std::numeric_limits<float>::infinity();

    // Example for scoring 2 with chosen logits 2 and 1: m = 2, w = 1 and exp(-1) ≈ 0.368, the sum
    // ≈ 1.368, and the weights ≈ 0.731 and 0.269. Only the chosen logits enter this softmax, and
    // subtracting their largest keeps every exp at most 1. This mode never touches scores or
    // biased, which is why their sizes are checked only after it.
    if (scoring_func == 2) {
        topk_indices(logit, topk, ids);
        float m = kNegInf;
        for (const int32_t id : ids)
            if (logit[id] > m) m = logit[id];  // NaN never compares greater
        float s = 0.0f;
        for (std::size_t i = 0; i < topk; ++i) {
            weights[i] = std::exp(logit[ids[i]] - m);
            s = s + weights[i];
        }
        // With topk 0 the sum is 0 and inv is infinite, but there is no weight to multiply.
        const float inv = 1.0f / s;
        for (float& w : weights) w = w * inv;
        return {};
    }

    ORVANE_CHECK(scores.size() >= n && biased.size() >= n, "routing scratch of {} and {} values for {} experts",
                 scores.size(), biased.size(), n);
    const std::span<float> score = scores.first(n);
    if (scoring_func == 1) {
        // This softmax runs over every expert, not only the chosen ones. Subtracting the maximum
        // keeps each exp at most 1, and the largest logit contributes exactly 1.
        float m = kNegInf;
        for (const float v : logit)
            if (v > m) m = v;
        float s = 0.0f;
        for (std::size_t e = 0; e < n; ++e) {
            score[e] = std::exp(logit[e] - m);
            s = s + score[e];
        }
        const float inv = 1.0f / s;
        for (float& v : score) v = v * inv;
    } else {
        // Each sigmoid score depends on its own logit alone, so unlike softmax the scores need not
        // sum to 1.
        for (std::size_t e = 0; e < n; ++e) score[e] = 1.0f / (1.0f + std::exp(-logit[e]));
    }

    std::span<const float> select = score;
    // The correction only steers the choice: selection runs on score + correction in biased, while
    // the weights below come from the uncorrected score.
    if (gate.e_score_correction) {
        const std::vector<float>& corr = *gate.e_score_correction;
        ORVANE_CHECK(corr.size() >= n, "score correction of {} values for {} experts", corr.size(), n);
        for (std::size_t e = 0; e < n; ++e) biased[e] = score[e] + corr[e];
        select = biased.first(n);
    }
    topk_indices(select, topk, ids);
    for (std::size_t i = 0; i < topk; ++i) weights[i] = score[ids[i]];
    if (norm_topk_prob) {
        // Example: weights 0.6 and 0.2 sum to 0.8 and become 0.75 and 0.25. An empty or all-zero
        // sum is not positive, so the test skips the division, which would otherwise give NaN from
        // 0 / 0.
        float s = -0.0f;
        for (const float w : weights) s = s + w;
        if (s > 0.0f)
            for (float& w : weights) w = w / s;
    }
    return {};
}

Result<void> route_token(const RouteWeight& gate, std::span<const float> hidden, std::span<float> logits,
                         std::span<float> scores, std::span<float> biased, std::size_t topk, uint8_t scoring_func,
                         bool norm_topk_prob, std::span<int32_t> topk_ids, std::span<float> topk_weights) {
    route_logits(gate, hidden, logits);
    return route_select(gate, logits, scores, biased, topk, scoring_func, norm_topk_prob, topk_ids, topk_weights);
}

Result<void> moe_route(CpuDecodeStore& store, std::size_t route_id, const float* hidden, int32_t* topk_ids_out,
                       float* topk_weights_out, std::size_t topk, uint8_t scoring_func, bool norm_topk_prob) {
    // The checks run in order and the first failure is returned. The logits are computed into
    // store.route_logits before the scoring code is checked, so an unknown code still overwrites
    // that scratch but leaves the outputs alone.
    if (route_id >= store.route_weights.size())
        return std::unexpected(fmt::format("route_id {} out of range ({})", route_id, store.route_weights.size()));
    const RouteWeight& gate = store.route_weights[route_id];
    // The extent is {count, bytes per element}: hidden_dim floats of 4 bytes, the span
    // route_logits reads.
    if (auto error = host_extent_error("hidden_ptr", hidden, {gate.hidden_dim, 4})) return std::unexpected(*error);
    route_logits(gate, std::span<const float>(hidden, gate.hidden_dim), store.route_logits);
    if (!known_scoring_func(scoring_func))
        return std::unexpected(fmt::format("Unknown scoring_func: {}", scoring_func));
    ORVANE_CHECK(topk <= gate.num_experts, "assertion failed: k <= n");
    if (auto error = host_extent_error("topk_ids_out_ptr", topk_ids_out, {topk, 4})) return std::unexpected(*error);
    if (auto error = host_extent_error("topk_weights_out_ptr", topk_weights_out, {topk, 4}))
        return std::unexpected(*error);
    // The store's scratch vectors are passed whole; route_select uses their first num_experts
    // entries and rejects shorter ones.
    return route_select(gate, store.route_logits, store.route_scores, store.route_biased, topk, scoring_func,
                        norm_topk_prob, std::span<int32_t>(topk_ids_out, topk), std::span<float>(topk_weights_out, topk));
}

}  // namespace orvane::decode
