#pragma once
// What running an MoE layer needs besides the store and the token: scratch sized for the model, the f32
// accumulator, the parallel flag and the NUMA map. The engine holds one for the calls on the host's thread
// (moe_forward, forward_moe_direct, forward_moe_routed); the worker thread holds its own. `run` is the one
// place that assembles a layer call and picks the layer routine's variant.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "moe/expert_forward.hpp"
#include "numa/topology.hpp"
#include "weights/store.hpp"

namespace orvane::moe {

class LayerRuntime {
public:
    // Scratch for the store's shapes: one main scratch, num_experts_per_tok more for the parallel schedule,
    // and, when the store has shared experts and `with_shared` is set, one for them (n_shared × inter). A store
    // with GGUF-native experts gets the same three kinds of GGUF scratch as well.
    static LayerRuntime create(const weights::WeightStore& store, bool parallel, bool with_shared,
                               std::optional<numa::NumaExpertMap> numa_map);

    // One token through layer `layer`: the accumulator is zeroed and receives the layer's output, with the
    // shared expert added when `shared` is set and this runtime has its scratch. The variant follows the
    // store's arrays: GGUF-native when experts_gguf is non-empty, else unified when experts_cpu or experts_gpu
    // is non-empty, else per-projection. Returns the accumulator.
    std::span<const float> run(const weights::WeightStore& store, std::uint64_t layer,
                               std::span<const std::uint16_t> activation, std::span<const std::size_t> expert_ids,
                               std::span<const float> weights, bool shared);

    // A batch through layer `layer`: `tokens` activations of hidden values, each with `topk` slots in
    // topk_ids / topk_weights (token-major). A token's slots with a negative id are dropped (slot order kept);
    // a token left without slots is not written; every other token's result, narrowed to BF16, goes to
    // out[t × hidden ..]. Unified experts (without a NUMA map of two or more nodes) run expert-major, each chosen
    // expert streamed once for the batch; everything else token by token with `run`: the same bits either way.
    void run_batch(const weights::WeightStore& store, std::uint64_t layer, std::size_t tokens,
                   std::span<const std::uint16_t> activation, std::span<const std::int32_t> topk_ids,
                   std::span<const float> topk_weights, std::size_t topk, bool shared, std::span<std::uint16_t> out);

    // The accumulator narrowed to BF16 (round to nearest, ties to even) into `out` (hidden values).
    void narrow_to_bf16(std::span<std::uint16_t> out) const;

    std::span<const float> accumulator() const { return accumulator_; }
    bool has_gguf_scratch() const { return gguf_scratch_.has_value(); }
    void set_numa_map(std::optional<numa::NumaExpertMap> map) { numa_map_ = std::move(map); }
    const std::optional<numa::NumaExpertMap>& numa_map() const { return numa_map_; }

private:
    LayerRuntime(ExpertScratch scratch) : scratch_(std::move(scratch)) {}

    ExpertScratch scratch_;
    std::vector<ExpertScratch> pool_;
    std::optional<ExpertScratch> shared_;
    std::optional<gguf::GgufScratch> gguf_scratch_;
    std::vector<gguf::GgufScratch> gguf_pool_;
    std::optional<gguf::GgufScratch> gguf_shared_;
    std::vector<float> accumulator_;
    BatchScratch batch_;
    std::vector<std::size_t> batch_starts_;  // per token of a batch, then the end
    std::vector<std::size_t> batch_ids_;
    std::vector<float> batch_weights_;
    std::vector<float> batch_output_;
    bool parallel_ = true;
    std::optional<numa::NumaExpertMap> numa_map_;
};

}  // namespace orvane::moe
