#pragma once
// The synthetic decode benchmark: from a model's config.json alone, a decode store whose every weight has
// the shape, quantization and memory placement the real model's would have (pseudo-random contents, all
// packed words in one huge-page mapping and all scales in a second), stepped repeatedly; the speed and, on
// request, the step's per-component timing are printed.
//
// Two families: MLA models (config with kv_lora_rank: first_k_dense_replace dense layers, then MoE layers,
// latent attention everywhere) and hybrid linear-attention models ("QCN": every full_attention_interval-th
// layer grouped-query attention, the others Gated DeltaNet, every layer MoE).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "core/errors.hpp"

namespace orvane::decode {

struct SyntheticBenchOptions {
    std::string config_path;
    std::uint64_t num_steps = 100;
    std::uint64_t warmup = 5;
    bool timing = false;
    std::uint8_t num_bits = 4;
    std::uint64_t max_experts = 0;  // 0: every expert of the model
    std::uint64_t num_threads = 40;
    bool tiled = true;
    // Asked before every step; true ends the run with RuntimeError "interrupted" (the host's interrupt).
    std::function<bool()> interrupted;
};

struct SyntheticBenchResult {
    std::uint64_t steps = 0;
    double seconds = 0.0;            // the timed loop
    double tokens_per_second = 0.0;
    std::uint64_t total_weight_bytes = 0;  // every quantized weight, as allocated
    // Bytes of weights one step streams: every dense weight it multiplies by (the LM head, attention, dense
    // MLPs, shared experts), the f32 router gates, the BF16 latent-attention absorption matrices, and top-k
    // routed experts per MoE layer.
    std::uint64_t weight_bytes_per_token = 0;
};

// Runs the benchmark, printing every line to `out`. Errors: IOError "Failed to read {}: {}"; ValueError
// "Invalid JSON: {}" and for a configuration no model can have (zero or inconsistent dimensions, widths
// that are not multiples of the group size, sizes beyond 64 bits); RuntimeError "mmap failed for packed
// weights" / "mmap failed for scales" (also when the weights need more memory than is available); a missing
// or non-integer hidden_size, num_hidden_layers or vocab_size is an InternalError.
CallResult<SyntheticBenchResult> bench_decode_synthetic(const SyntheticBenchOptions& options, std::FILE* out = stderr);

}  // namespace orvane::decode
