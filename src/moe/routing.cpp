/*
 * Routes one token's BF16 activation to its experts for a MoE layer. Router keeps the routing
 * config, each layer's BF16 gate and optional f32 correction bias, and scratch arrays that every
 * route call reuses. configure must come first and set_weights before route for a layer. configure
 * drops all stored layers, and the scratch is sized by the first set_weights. router_logits
 * computes one dot product per expert. Scores, optionally biased, feed choose_topk.
 * forward_moe_routed validates the host buffers, routes, hands the chosen ids and weights to the
 * layer runner, and writes its float result back as BF16.
 */
#include "moe/routing.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/bf16.hpp"
#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/logging.hpp"

namespace orvane::moe {

namespace {

// The starting best for both the max and the top-k scan, so any finite value beats it and NaN
// never does.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// The greatest value, NaN ignored; −∞ when there is none.
float max_ignoring_nan(std::span<const float> values) {
    // NaN compares false with everything, so it is skipped: {NaN, 1, 3} gives 3, and an empty span
    // gives −∞.
    float m = kNegInf;
    for (const float v : values)
        if (v > m) m = v;
    return m;
}

}  // namespace

// The gate is row-major with one row of hidden values per expert: logits[e] = Σ_j gate[e·hidden +
// j]·x[j]. With hidden 0 the gate must be empty, and every logit becomes 0.
void router_logits(std::span<const std::uint16_t> gate, std::span<const std::uint16_t> x, std::span<float> logits) {
    const std::size_t hidden = x.size();
    const std::size_t experts = logits.size();
    ORVANE_CHECK(hidden == 0 ? gate.empty() : gate.size() % hidden == 0 && gate.size() / hidden == experts,
                 "router gate holds {} values, expected {} × {}", gate.size(), experts, hidden);

    // Eight experts at a time: eight independent sums, each in ascending j (the order is per expert, so
    // interleaving the experts changes nothing but the speed).
    constexpr std::size_t kBlock = 8;
    std::size_t e = 0;
    for (; e + kBlock <= experts; e += kBlock) {
        float sum[kBlock] = {};
        // Row l of the block starts at rows + l·hidden.
        const std::uint16_t* rows = gate.data() + e * hidden;
        for (std::size_t j = 0; j < hidden; ++j) {
            const float xj = bf16_to_f32(x[j]);
            for (std::size_t l = 0; l < kBlock; ++l) sum[l] = sum[l] + bf16_to_f32(rows[l * hidden + j]) * xj;
        }
        for (std::size_t l = 0; l < kBlock; ++l) logits[e + l] = sum[l];
    }
    // Experts left over after the blocks of eight: with 60 experts the blocks cover 0–55 and this
    // loop 56–59. It uses the same summation order, so the results match the block path bit for
    // bit.
    for (; e < experts; ++e) {
        float sum = 0.0f;
        const std::uint16_t* row = gate.data() + e * hidden;
        for (std::size_t j = 0; j < hidden; ++j) sum = sum + bf16_to_f32(row[j]) * bf16_to_f32(x[j]);
        logits[e] = sum;
    }
}

// Runs k rounds of a linear scan, O(k·n), and appends to `chosen` without clearing it. The strict
// > lets the lowest index win a tie: {2, 5, 5} with k 1 picks 1. With k 0 nothing is checked or
// touched.
void choose_topk(std::span<const float> values, std::size_t k, std::span<std::uint8_t> taken,
                 std::vector<std::size_t>& chosen) {
    ORVANE_ASSERT_EQ(taken.size(), values.size());
    if (k == 0) return;
    ORVANE_CHECK(!values.empty(), "routing with no experts: the fallback expert 0 does not exist (topk {})", k);
    std::fill(taken.begin(), taken.end(), std::uint8_t{0});
    for (std::size_t round = 0; round < k; ++round) {
        std::size_t best = 0;
        float best_value = kNegInf;
        bool found = false;
        for (std::size_t e = 0; e < values.size(); ++e) {
            if (taken[e] == 0 && values[e] > best_value) {
                best_value = values[e];
                best = e;
                found = true;
            }
        }
        // No untaken value exceeds −∞, because all are NaN or −∞. Expert 0 is then used, whether
        // or not an earlier round already took it.
        if (!found) best = 0;
        taken[best] = 1;
        chosen.push_back(best);
    }
}

// Subtracts the maximum before exp so the exponentials cannot overflow. Example: {0, ln 3} → m =
// ln 3, exps {1/3, 1}, sum 4/3 → {0.25, 0.75}.
void softmax_in_place(std::span<float> values) {
    const float m = max_ignoring_nan(values);
    float sum = 0.0f;
    for (float& v : values) {
        v = std::exp(v - m);
        sum = sum + v;
    }
    for (float& v : values) v = v / sum;
}

// ---------------------------------------------------------------------------------------------------------
// Router.

CallResult<void> Router::configure(RoutingConfig config, std::uint64_t num_moe_layers) {
    // Sizes are checked before anything changes: the gate of n_experts × hidden_size BF16 values must be a
    // size that can exist, and topk can choose among n_experts.
    if (config.hidden_size == 0) return value_error("hidden_size must be at least 1");
    // checked_mul is empty on 64-bit overflow. Example: 64 experts × 2048 × 2 = 262144 bytes.
    const auto gate_bytes = checked_mul(config.n_experts, config.hidden_size, 2);
    if (!gate_bytes || *gate_bytes >= address_space_end())
        return value_error(fmt::format("Gate of {} × {} BF16 values ({} bytes) is too large to exist",
                                       config.n_experts, config.hidden_size,
                                       exact_product_text({config.n_experts, config.hidden_size, 2})));
    if (config.topk > config.n_experts)
        return value_error(fmt::format("topk {} > n_experts {}", config.topk, config.n_experts));
    log::moe().info("Routing config set: scoring={}, norm_topk={}, topk={}, n_experts={}, hidden={}",
                    config.scoring_func, config.norm_topk_prob, config.topk, config.n_experts, config.hidden_size);
    // Gates stored under the previous sizes are dropped, since their sizes may not match the new
    // config.
    layers_.clear();
    num_layers_ = num_moe_layers;
    // The scratch is sized when the first gate arrives: its n_experts × hidden_size values prove the size.
    logits_.clear();
    scores_.clear();
    values_.clear();
    taken_.clear();
    // Assigned last, so a refused config leaves the previous one and its layers in place.
    config_ = std::move(config);
    return {};
}

CallResult<void> Router::set_weights(std::uint64_t layer, std::span<const std::uint8_t> gate_bf16,
                                     std::optional<std::span<const std::uint8_t>> correction_bias_f32) {
    if (!config_) return runtime_error("Call set_routing_config first");
    const RoutingConfig& c = *config_;

    // Compared as exact products: a product beyond 64 bits matches no buffer.
    const auto gate_bytes = checked_mul(c.n_experts, c.hidden_size, 2);
    // The byte count must match exactly, e.g. 262144 for 64 × 2048, not merely be large enough.
    if (!gate_bytes || gate_bf16.size() != *gate_bytes)
        return value_error(fmt::format("Expected {} gate bytes, got {}",
                                       exact_product_text({c.n_experts, c.hidden_size, 2}), gate_bf16.size()));
    if (correction_bias_f32) {
        const auto bias_bytes = checked_mul(c.n_experts, 4);
        if (!bias_bytes || correction_bias_f32->size() != *bias_bytes)
            return value_error(fmt::format("Expected {} bias bytes, got {}", exact_product_text({c.n_experts, 4}),
                                           correction_bias_f32->size()));
    }
    // The layer index is checked only after the buffer sizes, so a size error is reported first.
    if (layer >= num_layers_)
        return value_error(fmt::format("moe_layer_idx {} >= num_moe_layers {}", layer, num_layers_));

    LayerRouting entry;
    // Holds BF16 values, half the byte count. The memcpy is skipped for an empty span so it never
    // receives that span's pointer.
    entry.gate_weight.resize(*gate_bytes / 2);
    if (!gate_bf16.empty()) std::memcpy(entry.gate_weight.data(), gate_bf16.data(), gate_bf16.size());
    if (correction_bias_f32) {
        // n_experts floats, filled with the raw host-order f32 bytes.
        entry.correction_bias.emplace(c.n_experts);
        if (!correction_bias_f32->empty())
            std::memcpy(entry.correction_bias->data(), correction_bias_f32->data(), correction_bias_f32->size());
    }
    // Resized only when n_experts differs from the current scratch size. The reserves let route
    // fill the choice without allocating for up to topk entries.
    if (logits_.size() != c.n_experts) {
        logits_.assign(c.n_experts, 0.0f);
        scores_.assign(c.n_experts, 0.0f);
        values_.assign(c.n_experts, 0.0f);
        taken_.assign(c.n_experts, 0);
        choice_.ids.reserve(c.topk);
        choice_.weights.reserve(c.topk);
    }
    // A second set_weights for the same layer replaces the earlier entry.
    layers_.insert_or_assign(layer, std::move(entry));
    return {};
}

// Null when set_weights has not stored this layer since the last configure.
const LayerRouting* Router::layer(std::uint64_t layer) const {
    const auto it = layers_.find(layer);
    return it == layers_.end() ? nullptr : &it->second;
}

// Two paths. A positive swiglu_limit selects and weights by the biased logits, with the softmax
// taken over the chosen ones only, and norm_topk_prob is ignored. Otherwise scores are the sigmoid
// or the softmax over all experts. The bias affects only the selection, and the weights come from
// the unbiased scores.
CallResult<void> Router::route(std::uint64_t layer, std::span<const std::uint16_t> activation, float swiglu_limit,
                               RoutingChoice& choice) {
    if (!config_) return runtime_error("Routing config not set");
    const LayerRouting* entry = this->layer(layer);
    if (entry == nullptr) return runtime_error(fmt::format("Routing weights not set for layer {}", layer));
    const RoutingConfig& c = *config_;
    ORVANE_ASSERT_EQ(activation.size(), c.hidden_size);

    const std::size_t experts = c.n_experts;
    const std::size_t k = c.topk;
    // Cleared here because choose_topk appends.
    choice.ids.clear();
    choice.weights.clear();

    router_logits(entry->gate_weight, activation, logits_);
    // Null when the layer was given no correction bias.
    const std::vector<float>* bias = entry->correction_bias ? &*entry->correction_bias : nullptr;

    if (swiglu_limit > 0.0f) {
        // Top-k of the biased logits, then the softmax of the chosen ones.
        for (std::size_t e = 0; e < experts; ++e) values_[e] = bias ? logits_[e] + (*bias)[e] : logits_[e];
        choose_topk(values_, k, taken_, choice.ids);
        choice.weights.resize(choice.ids.size());
        for (std::size_t i = 0; i < choice.ids.size(); ++i) choice.weights[i] = values_[choice.ids[i]];
        softmax_in_place(choice.weights);
        return {};
    }

    if (c.sigmoid()) {
        for (std::size_t e = 0; e < experts; ++e) scores_[e] = 1.0f / (1.0f + std::exp(-logits_[e]));
    } else {
        std::copy(logits_.begin(), logits_.end(), scores_.begin());
        softmax_in_place(scores_);
    }
    for (std::size_t e = 0; e < experts; ++e) values_[e] = bias ? scores_[e] + (*bias)[e] : scores_[e];
    choose_topk(values_, k, taken_, choice.ids);
    choice.weights.resize(choice.ids.size());
    for (std::size_t i = 0; i < choice.ids.size(); ++i) choice.weights[i] = scores_[choice.ids[i]];
    // Example: chosen scores {0.2, 0.6} sum to 0.8 and become {0.25, 0.75}.
    if (c.norm_topk_prob) {
        float sum = 0.0f;
        for (const float w : choice.weights) sum = sum + w;
        // A zero sum leaves the weights as they are instead of dividing by zero.
        if (sum > 0.0f)
            for (float& w : choice.weights) w = w / sum;
    }
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// The routed layer call.

CallResult<void> forward_moe_routed(const weights::WeightStore* store, Router& router, std::uint64_t layer,
                                    std::span<const std::uint16_t> activation, std::span<std::uint16_t> output,
                                    const LayerRunner* run) {
    // The checks run in order: store, config, the layer's weights, then the host extents, all
    // before any memory is read.
    if (store == nullptr) return runtime_error("Model not loaded");
    if (!router.config()) return runtime_error("Routing config not set");
    if (router.layer(layer) == nullptr) return runtime_error(fmt::format("Routing weights not set for layer {}", layer));
    // The host's buffers: refused before they are read or written when they cannot hold hidden_size values.
    if (auto error = host_extent_error("activation_ptr", activation.data(), {activation.size(), 2}))
        return value_error(*error);
    if (auto error = host_extent_error("output_ptr", output.data(), {output.size(), 2})) return value_error(*error);
    RoutingChoice& choice = router.choice_buffer();
    if (auto routed = router.route(layer, activation, store->config.swiglu_limit, choice); !routed)
        return std::unexpected(routed.error());

    ORVANE_ASSERT_EQ(output.size(), router.config()->hidden_size);
    // The output is zeroed before the runner check, so a missing runner still leaves zeros in the
    // host buffer, after routing has run.
    std::fill(output.begin(), output.end(), std::uint16_t{0});
    if (run == nullptr) return runtime_error("Scratch not initialized");

    // The runner receives the chosen ids and weights and returns hidden_size floats, which are
    // rounded to BF16 one by one.
    const std::span<const float> result = (*run)(choice.ids, choice.weights);
    ORVANE_ASSERT_EQ(result.size(), output.size());
    for (std::size_t j = 0; j < output.size(); ++j) output[j] = f32_to_bf16(result[j]);
    return {};
}

}  // namespace orvane::moe
