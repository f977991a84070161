/*
 * Builds and drives the scratch that MoE layer calls need. `create` sizes a main scratch, a pool
 * of num_experts_per_tok more, an optional shared-expert scratch and, for stores with GGUF
 * experts, matching GGUF scratch, plus a hidden-size f32 accumulator. `run` zeroes the
 * accumulator, fills a layer call pointing at that scratch and accumulator, and dispatches it to
 * the GGUF, unified or per-projection routine according to which expert arrays the store fills.
 * `run_batch` packs each token's kept slots into shared buffers, then either runs the batch
 * expert-major in one unified call or passes each token through `run`, narrowing each result to
 * BF16 before the next call overwrites the accumulator.
 */
#include "moe/runtime.hpp"

#include <algorithm>

#include "core/bf16.hpp"
#include "core/checked.hpp"
#include "core/errors.hpp"

namespace orvane::moe {

namespace {

// f32 values narrowed to BF16 (round to nearest, ties to even).
void narrow(std::span<const float> in, std::span<std::uint16_t> out) {
    // The lengths must match exactly; callers pass a hidden-size accumulator and output slice.
    ORVANE_ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = f32_to_bf16(in[i]);
}

}  // namespace

LayerRuntime LayerRuntime::create(const weights::WeightStore& store, bool parallel, bool with_shared,
                                  std::optional<numa::NumaExpertMap> numa_map) {
    const auto& config = store.config;
    const std::size_t hidden = config.hidden_size;
    const std::size_t inter = config.moe_intermediate_size;
    const std::size_t g = store.group_size;
    // The main scratch goes through the private constructor; the pool and shared scratch are added
    // to it afterwards.
    LayerRuntime r(ExpertScratch::create(hidden, inter, g));
    r.pool_.reserve(config.num_experts_per_tok);
    for (std::size_t i = 0; i < config.num_experts_per_tok; ++i) r.pool_.push_back(ExpertScratch::create(hidden, inter, g));
    if (config.n_shared_experts > 0 && with_shared)
        r.shared_ = ExpertScratch::create(hidden, config.n_shared_experts * inter, g);
    if (!store.experts_gguf.empty()) {
        r.gguf_scratch_ = gguf::GgufScratch::create(hidden, inter);
        r.gguf_pool_.reserve(config.num_experts_per_tok);
        for (std::size_t i = 0; i < config.num_experts_per_tok; ++i)
            r.gguf_pool_.push_back(gguf::GgufScratch::create(hidden, inter));
        if (config.n_shared_experts > 0 && with_shared)
            r.gguf_shared_ = gguf::GgufScratch::create(hidden, config.n_shared_experts * inter);
    }
    // The accumulator's length is the hidden size that `run_batch` later reads back as its row
    // stride.
    r.accumulator_.assign(hidden, 0.0f);
    r.parallel_ = parallel;
    r.numa_map_ = std::move(numa_map);
    return r;
}

std::span<const float> LayerRuntime::run(const weights::WeightStore& store, std::uint64_t layer,
                                         std::span<const std::uint16_t> activation,
                                         std::span<const std::size_t> expert_ids, std::span<const float> weights,
                                         bool shared) {
    // The accumulator is zeroed before every call, and the returned span aliases this member, so
    // each call replaces the previous token's result.
    std::fill(accumulator_.begin(), accumulator_.end(), 0.0f);
    if (!store.experts_gguf.empty()) {
        ORVANE_CHECK(gguf_scratch_.has_value(), "GGUF scratch not initialized");
        MoeGgufLayerCall call;
        call.store = &store;
        call.layer = layer;
        call.activation = activation;
        call.expert_ids = expert_ids;
        call.weights = weights;
        call.output = accumulator_;
        call.scratch = &*gguf_scratch_;
        call.scratch_pool = gguf_pool_;
        // A null shared scratch is passed unless the caller asks for the shared expert and this
        // runtime allocated scratch for it.
        call.shared_scratch = shared && gguf_shared_ ? &*gguf_shared_ : nullptr;
        call.parallel = parallel_;
        call.numa_map = numa_map_ ? &*numa_map_ : nullptr;
        moe_forward_gguf(call);
        return accumulator_;
    }
    MoeLayerCall call;
    call.store = &store;
    call.layer = layer;
    call.activation = activation;
    call.expert_ids = expert_ids;
    call.weights = weights;
    call.output = accumulator_;
    call.scratch = &scratch_;
    call.scratch_pool = pool_;
    call.shared_scratch = shared && shared_ ? &*shared_ : nullptr;
    call.parallel = parallel_;
    call.numa_map = numa_map_ ? &*numa_map_ : nullptr;
    // Either unified expert array selects the unified routine; only when both are empty does the
    // per-projection routine run.
    if (!store.experts_cpu.empty() || !store.experts_gpu.empty()) {
        moe_forward_unified(call);
    } else {
        moe_forward(call);
    }
    return accumulator_;
}

void LayerRuntime::run_batch(const weights::WeightStore& store, std::uint64_t layer, std::size_t tokens,
                             std::span<const std::uint16_t> activation, std::span<const std::int32_t> topk_ids,
                             std::span<const float> topk_weights, std::size_t topk, bool shared,
                             std::span<std::uint16_t> out) {
    const std::size_t hidden = accumulator_.size();
    // The checked products `size_mul` fail on overflow rather than wrapping, so a huge token count
    // cannot pass these size checks.
    ORVANE_ASSERT_EQ(activation.size(), size_mul(tokens, hidden));
    ORVANE_ASSERT_EQ(out.size(), size_mul(tokens, hidden));
    ORVANE_ASSERT_EQ(topk_ids.size(), size_mul(tokens, topk));
    ORVANE_ASSERT_EQ(topk_weights.size(), size_mul(tokens, topk));
    // The kept slots of every token, token-major.
    batch_starts_.clear();
    batch_ids_.clear();
    batch_weights_.clear();
    // Counts tokens with at least one kept slot; with topk 2 and ids [3,−1, −1,−1, 5,1], starts
    // become [0,1,1,3] and with_slots is 2.
    std::size_t with_slots = 0;
    for (std::size_t t = 0; t < tokens; ++t) {
        batch_starts_.push_back(batch_ids_.size());
        for (std::size_t s = t * topk; s < (t + 1) * topk; ++s) {
            if (topk_ids[s] < 0) continue;
            batch_ids_.push_back(static_cast<std::size_t>(topk_ids[s]));
            batch_weights_.push_back(topk_weights[s]);
        }
        if (batch_ids_.size() > batch_starts_.back()) ++with_slots;
    }
    // The trailing end lets token t's slots be read as [starts[t], starts[t+1]) for every t,
    // including the last.
    batch_starts_.push_back(batch_ids_.size());
    const auto slots_of = [&](std::size_t t) {
        return std::pair(std::span<const std::size_t>(batch_ids_).subspan(batch_starts_[t], batch_starts_[t + 1] - batch_starts_[t]),
                         std::span<const float>(batch_weights_).subspan(batch_starts_[t], batch_starts_[t + 1] - batch_starts_[t]));
    };

    const bool numa_split = numa_map_ && numa_map_->num_nodes >= 2;
    // The expert-major path needs at least two tokens with work, unified CPU experts without GGUF,
    // and no NUMA split over two or more nodes.
    if (with_slots > 1 && store.experts_gguf.empty() && !store.experts_cpu.empty() && !numa_split) {
        MoeBatchCall call;
        call.store = &store;
        call.layer = layer;
        call.tokens = tokens;
        call.activation = activation;
        call.slot_start = batch_starts_;
        call.expert_ids = batch_ids_;
        call.weights = batch_weights_;
        // The batch output buffer only grows and is reused, so only its first tokens × hidden
        // values belong to this call.
        if (batch_output_.size() < tokens * hidden) batch_output_.resize(tokens * hidden);
        call.output = std::span<float>(batch_output_).first(tokens * hidden);
        call.scratch = &batch_;
        call.shared = shared && shared_.has_value();
        call.parallel = parallel_;
        moe_forward_unified_batch(call);
        // Tokens without slots are skipped, leaving their part of `out` unwritten, which matches
        // the token-by-token path.
        for (std::size_t t = 0; t < tokens; ++t)
            if (batch_starts_[t + 1] != batch_starts_[t])
                narrow(call.output.subspan(t * hidden, hidden), out.subspan(t * hidden, hidden));
        return;
    }
    for (std::size_t t = 0; t < tokens; ++t) {
        const auto [ids, weights] = slots_of(t);
        if (ids.empty()) continue;
        run(store, layer, activation.subspan(t * hidden, hidden), ids, weights, shared);
        // The result is narrowed at once because the next token's `run` zeroes and overwrites the
        // same accumulator.
        narrow_to_bf16(out.subspan(t * hidden, hidden));
    }
}

// Narrows whatever the last `run` left in the accumulator; `out` must hold hidden values.
void LayerRuntime::narrow_to_bf16(std::span<std::uint16_t> out) const { narrow(accumulator_, out); }

}  // namespace orvane::moe
