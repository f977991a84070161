#pragma once
// Expert forward compute: one MoE layer for one token on the CPU.
//
// A token's BF16 hidden state is quantized to INT16 once; every chosen expert runs its gate/up product,
// activation (SiLU-gated, or clamped SwiGLU when the model sets a limit), INT16 re-quantization and down
// product; the outputs are summed with their routing weights in slot order, and the layer's shared expert
// is added last (out = routed · routed_scaling_factor + shared).
//
// Three schedules, all giving the same bits for the same slot order:
//   parallel    one pool task per slot, each with its own scratch, inner products parallel;
//   NUMA        the parallel schedule run node by node, each task moved onto the node holding its expert;
//   sequential  slot after slot on the calling thread with serial products, prefetching the next expert.
//
// Scratch buffers are made at load time; the layer routine allocates nothing except the NUMA grouping table.
//
// A batch of tokens can also run expert-major (moe_forward_unified_batch): each expert chosen by any token of
// the batch streams from memory once, its products computed for all the tokens that chose it, and every token's
// result is the same bits as the token's own layer routine gives.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gguf/compute.hpp"
#include "kernel/avx2/transposed.hpp"
#include "weights/experts.hpp"
#include "weights/store.hpp"
#include "weights/unified.hpp"

namespace orvane::numa {
struct NumaExpertMap;
}

namespace orvane::moe {

// Working memory of one expert evaluation. All buffers zero-initialised.
struct ExpertScratch {
    std::vector<float> gate;             // [inter] per-projection path: gate product
    std::vector<float> up;               // [inter] per-projection path: up product
    std::vector<float> output;           // [hidden] the expert's down-projection output
    std::vector<std::int16_t> act_int16; // [hidden] the token's activation as INT16
    std::vector<float> act_scales;       // [hidden / group_size] its group scales
    std::vector<std::int16_t> mid_int16; // [inter] activated intermediate as INT16
    std::vector<float> mid_scales;       // [inter / group_size] its group scales
    std::vector<float> gate_up;          // [2 × inter] unified path: gate half, then up half
    std::uint64_t group_size = 0;        // the group size the buffers were sized for (non-zero)

    // Buffers for experts of this hidden and intermediate size. A zero group size throws InternalError.
    static ExpertScratch create(std::size_t hidden, std::size_t inter, std::size_t group_size);

    std::size_t hidden() const { return output.size(); }
    std::size_t inter() const { return mid_int16.size(); }
};

// σ(alpha · min(g, limit)) · min(g, limit) · (clamp(u, −limit, limit) + 1) in single precision with
// separate multiplies and adds and one division (the clamped SwiGLU of models with a swiglu limit).
float clamped_swiglu(float gate, float up, float limit, float alpha);

// One unified (transposed-layout) expert: gate_up = W13 · act (+ gate/up biases), the activation into the
// first half of gate_up, its INT16 quantization into mid_int16 / mid_scales, output = W2 · mid (+ down
// bias). `swiglu_limit` > 0 selects the clamped SwiGLU, otherwise SiLU(gate) · up. The kernels follow the
// expert's widths and tiled flag and the `parallel` flag. The scratch must be sized for the expert (its
// hidden and intermediate sizes and group size) and the arrays for its shape and layout; anything else,
// or a width other than 4 and 8, throws InternalError.
void expert_forward_unified(const weights::UnifiedExpertWeights& expert, std::span<const std::int16_t> act,
                            std::span<const float> act_scales, ExpertScratch& scratch, float swiglu_limit,
                            float swiglu_alpha, bool parallel);

// One per-projection (row-major) expert: gate and up into scratch.gate / scratch.up, SiLU(gate) · up and
// its INT16 quantization, down into scratch.output. Row-parallel products when `parallel`.
void expert_forward_integer(const weights::ExpertWeights& expert, std::span<const std::int16_t> act,
                            std::span<const float> act_scales, ExpertScratch& scratch, bool parallel);

// Everything one call of the layer routine reads and writes.
struct MoeLayerCall {
    const weights::WeightStore* store = nullptr;
    std::size_t layer = 0;                        // MoE layer index into the store's arrays
    std::span<const std::uint16_t> activation{};    // [hidden] BF16 token hidden state
    std::span<const std::size_t> expert_ids{};      // one routed expert per slot
    std::span<const float> weights{};               // one routing weight per slot
    std::span<float> output{};                      // [hidden] result accumulator (overwritten)
    ExpertScratch* scratch = nullptr;             // main scratch: receives the quantized token
    std::span<ExpertScratch> scratch_pool{};        // one scratch per slot for the parallel schedules
    ExpertScratch* shared_scratch = nullptr;      // sized for the shared expert; null = no shared expert
    bool parallel = true;
    const numa::NumaExpertMap* numa_map = nullptr;  // node of each expert; two or more nodes: NUMA schedule
};

// The layer routine on the unified experts (experts_cpu). The store must hold CPU-layout experts: the
// Marlin-layout GPU arrays are not computable here and are refused. Preconditions (InternalError): store
// and scratch given, as many weights as ids, activation and output of the store's hidden size, layer and
// expert ids in range, scratches sized for the experts.
void moe_forward_unified(const MoeLayerCall& call);

// The layer routine on the per-projection records (experts, shared_experts).
void moe_forward(const MoeLayerCall& call);

// Everything one call of the GGUF-native layer routine reads and writes: as MoeLayerCall, with GGUF scratch.
struct MoeGgufLayerCall {
    const weights::WeightStore* store = nullptr;
    std::size_t layer = 0;
    std::span<const std::uint16_t> activation{};    // [hidden] BF16, handed to every expert as it is
    std::span<const std::size_t> expert_ids{};
    std::span<const float> weights{};
    std::span<float> output{};                      // [hidden] result accumulator (overwritten)
    gguf::GgufScratch* scratch = nullptr;           // the sequential schedule's scratch
    std::span<gguf::GgufScratch> scratch_pool{};    // one per slot for the parallel schedules
    gguf::GgufScratch* shared_scratch = nullptr;    // null = no shared expert
    bool parallel = true;
    const numa::NumaExpertMap* numa_map = nullptr;
};

// The layer routine on the GGUF-native experts (experts_gguf, shared_experts_gguf): the same schedules,
// accumulation order and shared-expert combination as the unified routine, each expert computed by
// expert_forward_gguf on the BF16 activation. Preconditions as for moe_forward_unified (InternalError).
void moe_forward_gguf(const MoeGgufLayerCall& call);

// One expert of a batch and the rows it computes: its vectors (activation of each row), and the rows' gate_up,
// mid and output buffers.
struct ExpertRun {
    const weights::UnifiedExpertWeights* expert = nullptr;
    std::span<kernel::avx2::ProductVector> vectors;  // one per row; act set by the caller
    std::span<float> gate_up;                        // rows × 2 inter
    std::span<std::int16_t> mid;                     // rows × inter
    std::span<float> mid_scales;                     // rows × inter / gs
    std::span<float> output;                         // rows × hidden

    kernel::avx2::TransposedLayout w13() const {
        return {expert->hidden_size, 2 * expert->intermediate_size, expert->group_size, expert->w13_bits,
                expert->tiled != 0};
    }
    kernel::avx2::TransposedLayout w2() const {
        return {expert->intermediate_size, expert->hidden_size, expert->group_size, expert->w2_bits,
                expert->tiled != 0};
    }
};

// Working memory of the expert-major batch routine, grown to the largest batch it has seen and kept between
// calls (a batch no larger than an earlier one allocates nothing).
struct BatchScratch {
    std::vector<std::int16_t> act_int16;     // [tokens × hidden] the tokens as INT16
    std::vector<float> act_scales;           // [tokens × hidden / group_size]
    std::vector<float> gate_up;              // [slots × 2 inter]
    std::vector<std::int16_t> mid_int16;     // [slots × inter]
    std::vector<float> mid_scales;           // [slots × inter / group_size]
    std::vector<float> slot_output;          // [slots × hidden] each slot's expert output
    std::vector<std::uint32_t> order;        // slots ordered by expert (slot order within an expert)
    std::vector<std::uint32_t> token_of;     // [slots] the token of each slot
    std::vector<std::uint32_t> shared_row_of;  // [tokens] each token's row of the shared expert's run
    std::vector<std::size_t> runs;           // start of each expert's run in `order`, and the end
    std::vector<kernel::avx2::ProductVector> vectors;  // [slots + tokens] product vectors of the rows
    std::vector<ExpertRun> expert_runs;               // per distinct expert (and the shared one)
    std::vector<std::size_t> first_task;               // first task of each run in a flat task list
    std::vector<float> shared_gate_up;       // [tokens × 2 shared inter]
    std::vector<std::int16_t> shared_mid;    // [tokens × shared inter]
    std::vector<float> shared_mid_scales;    // [tokens × shared inter / group_size]
    std::vector<float> shared_output;        // [tokens × hidden]
};

// Seconds a batch spent in each phase, added to by every call given it (for benchmarks): quantizing the tokens
// and ordering the slots, the gate/up products, the activations, the down products, the per-token sums.
struct BatchPhaseTimes {
    double prepare = 0.0, gate_up = 0.0, activation = 0.0, down = 0.0, combine = 0.0;
};

// One batch through one MoE layer of unified experts, expert-major.
struct MoeBatchCall {
    const weights::WeightStore* store = nullptr;
    std::size_t layer = 0;
    std::size_t tokens = 0;
    std::span<const std::uint16_t> activation{};  // [tokens × hidden] BF16, token-major
    std::span<const std::size_t> slot_start{};    // [tokens + 1] token t's slots: [slot_start[t], slot_start[t + 1])
    std::span<const std::size_t> expert_ids{};    // the slots' experts, token-major
    std::span<const float> weights{};             // the slots' routing weights
    std::span<float> output{};                    // [tokens × hidden] results (overwritten)
    BatchScratch* scratch = nullptr;
    bool shared = false;                          // add the layer's shared expert, when it has one
    bool parallel = true;
    BatchPhaseTimes* times = nullptr;             // when set, each phase's seconds are added to it
};

// Every token's result equals, bit for bit, moe_forward_unified on that token's slots (with the shared expert
// when `shared` is set and the layer has one); a token without slots gets zeros. The chosen experts run as
// pool tasks when `parallel` (products parallel inside them), else one after another with serial products.
// Preconditions as for moe_forward_unified, all checked before anything is computed (InternalError).
void moe_forward_unified_batch(const MoeBatchCall& call);

// Converts every untiled expert of experts_cpu to the tiled layout (w13 and w2 packed words by width, their
// scales), sets its tiled flag and returns the number converted. Shared experts and GPU arrays are left
// as they are. Needs exclusive access to the store.
std::size_t repack_experts_to_tiled(weights::WeightStore& store);

}  // namespace orvane::moe
