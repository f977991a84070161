#include "moe/runtime.hpp"

#include <algorithm>

#include "core/bf16.hpp"
#include "core/errors.hpp"

namespace orvane::moe {

LayerRuntime LayerRuntime::create(const weights::WeightStore& store, bool parallel, bool with_shared,
                                  std::optional<numa::NumaExpertMap> numa_map) {
    const auto& config = store.config;
    const std::size_t hidden = config.hidden_size;
    const std::size_t inter = config.moe_intermediate_size;
    const std::size_t g = store.group_size;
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
    r.accumulator_.assign(hidden, 0.0f);
    r.parallel_ = parallel;
    r.numa_map_ = std::move(numa_map);
    return r;
}

std::span<const float> LayerRuntime::run(const weights::WeightStore& store, std::uint64_t layer,
                                         std::span<const std::uint16_t> activation,
                                         std::span<const std::size_t> expert_ids, std::span<const float> weights,
                                         bool shared) {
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
    if (!store.experts_cpu.empty() || !store.experts_gpu.empty()) {
        moe_forward_unified(call);
    } else {
        moe_forward(call);
    }
    return accumulator_;
}

void LayerRuntime::narrow_to_bf16(std::span<std::uint16_t> out) const {
    ORVANE_ASSERT_EQ(out.size(), accumulator_.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = f32_to_bf16(accumulator_[i]);
}

}  // namespace orvane::moe
