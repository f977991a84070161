#pragma once
// One-time preparation of a decode store's weights before decoding: the tiled layout (tiles of TILE_N
// outputs, each one contiguous block of packed words and one of scales), and consolidation of every weight's
// packed words into one huge-page mapping and every weight's scales into a second, interleaved across NUMA
// nodes when there are several.

#include <cstddef>

#include "core/errors.hpp"
#include "decode/registry.hpp"
#include "weights/unified.hpp"

namespace orvane::decode {

struct TilingCounts {
    std::size_t weights = 0;  // dense weights converted
    std::size_t experts = 0;  // routed experts of the lent expert store converted
};

// The tiled form of a plain weight, as new arrays (the weight is left unchanged).
TransposedWeight tiled_copy(const TransposedWeight& w);

// Converts, in place, the plain weight whose arrays live in a mapping (or anywhere else) to the tiled layout:
// when the tiled arrays have the plain arrays' lengths (N a multiple of TILE_N) they are rewritten where they
// are, through one temporary array; otherwise they are replaced by new arrays.
void tile_weight(TransposedWeight& w);

// The same for a plain CPU-layout expert (w13 and w2 by their own widths); sets its tiled flag.
void tile_expert_in_place(weights::UnifiedExpertWeights& e);

// Converts every plain weight of the store to the tiled layout and, when the graph holds the only reference
// to its lent expert store, every plain routed expert of that store (otherwise logs a warning and leaves the
// experts alone). Already tiled weights and experts are skipped. After consolidation: RuntimeError (the
// weights' arrays live in the consolidated mappings).
CallResult<TilingCounts> repack_to_tiled(CpuDecodeStore& store);

// Moves every weight's packed words into one new huge-page mapping and its scales into a second, in weight-id
// order, back to back; each weight's arrays then live in those mappings, which the store (and the weights)
// keep until the store goes. Nothing to do without weights or packed data. A second call is a RuntimeError
// "Weights already consolidated into mmap"; a mapping the system refuses is a RuntimeError with the weights
// unchanged.
CallResult<void> consolidate_weights_mmap(CpuDecodeStore& store);

}  // namespace orvane::decode
