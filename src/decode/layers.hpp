#pragma once
// The attention sub-layers of one decode step, on the graph's scratch: each reads `hidden` (the input-normed
// state), writes its output projected to hidden_size into `hidden`, and updates its own rows of the host's
// caches or its recurrent states. Also the products every sub-layer uses: quantize an input once into the
// graph's activation scratch, then multiply registered weights by it.
//
// Preconditions that only an inconsistent graph can break (a cache address missing for the layer, a position
// beyond the caches or the RoPE table, scratch not sized by finalize_decode) throw InternalError before the
// host's memory is written.

#include <cstddef>
#include <span>

#include "decode/graph.hpp"
#include "decode/registry.hpp"

namespace orvane::decode {

// Quantizes the first `k` values of `input` into the graph's activation scratch with the graph's group size.
void quantize_for_products(DecodeGraph& graph, std::span<const float> input, std::size_t k);

// Multiplies weight `weight_id` (whose cols must equal the quantized length `k`) by the quantized activation
// into the first rows values of `output`.
void product(const CpuDecodeStore& store, DecodeGraph& graph, std::size_t weight_id, std::size_t k,
             std::span<float> output);

void gqa_layer(const CpuDecodeStore& store, DecodeGraph& graph, std::size_t layer_idx, const GqaAttention& layer,
               std::size_t position, StepClock& clock);
void mla_layer(const CpuDecodeStore& store, DecodeGraph& graph, std::size_t layer_idx, const MlaAttention& layer,
               std::size_t position, StepClock& clock);
void linear_attention_layer(const CpuDecodeStore& store, DecodeGraph& graph, std::size_t layer_idx,
                            const LinearAttention& layer, StepClock& clock);

}  // namespace orvane::decode
