#pragma once
// One token through the whole configured model on the CPU: embedding row → for every layer the input norm,
// its attention, the post-attention norm and its MLP (dense, or MoE: routing, the routed experts of the
// engine's expert store and an optional shared expert, on the pool as one fork-join) → final norm → LM head
// straight into the host's logits buffer. Everything in between lives in the graph's scratch.

#include <cstddef>
#include <span>

#include "core/errors.hpp"
#include "decode/graph.hpp"
#include "decode/registry.hpp"

namespace orvane::decode {

// Checks what the host gave before anything is written: a graph (RuntimeError "Call configure_decode first")
// that finalize_decode sized (RuntimeError "Call finalize_decode first"); every layer with an MLP and every
// MoE layer with an expert store (RuntimeError naming the layer); token_id below vocab_size, position inside
// the KV and latent caches and the RoPE tables, the embedding table and the logits buffer as host extents
// (ValueError); the per-layer cache and state addresses present (InternalError). Then runs the step and
// writes vocab_size logits to `logits`.
CallResult<void> decode_step(CpuDecodeStore& store, std::size_t token_id, std::size_t position, float* logits);

// Writes the timing report of `timing` to the decode log (one record per line).
void log_timing_report(const DecodeTiming& timing);

}  // namespace orvane::decode
