/*
 * Converts plain transposed quantized weights to the tiled layout and gathers a decode store's
 * weights into two contiguous mappings. tiled_copy builds a new tiled weight from a checked plain
 * one. tile_weight, tile_arrays and tile_expert_in_place write the result back into the existing
 * arrays when the lengths match, so arrays inside a mapping keep their place. repack_to_tiled
 * tiles every dense weight of a store, and also its routed experts when the store is their only
 * owner. consolidate_weights_mmap copies all packed words into one mapping and all scales into a
 * second; once it has run, repack_to_tiled refuses to run.
 */
#include "decode/tiling.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "core/checked.hpp"
#include "core/logging.hpp"
#include "kernel/avx2/transposed.hpp"
#include "moe/expert_forward.hpp"
#include "numa/topology.hpp"
#include "weights/store.hpp"

namespace orvane::decode {

namespace k = kernel::avx2;

namespace {

// The layout's first two fields take the weight's cols and then its rows; the two helpers differ
// only in the tiled flag.
k::TransposedLayout plain_layout(const TransposedWeight& w) { return {w.cols, w.rows, w.group_size, w.num_bits, false}; }
k::TransposedLayout tiled_layout(const TransposedWeight& w) { return {w.cols, w.rows, w.group_size, w.num_bits, true}; }

// The repack functions are handed arrays of exactly the lengths the plain layout describes; a
// weight whose arrays disagree with its own dimensions stops here.
void check_plain(const TransposedWeight& w) {
    const k::TransposedLayout plain = plain_layout(w);
    ORVANE_CHECK(w.packed.size() == plain.packed_words(), "tiled repack: packed length mismatch: expected {}, got {}",
                 plain.packed_words(), w.packed.size());
    ORVANE_CHECK(w.scales.size() == plain.scale_count(), "tiled repack: scales length mismatch: expected {}, got {}",
                 plain.scale_count(), w.scales.size());
}

}  // namespace

// The input is only read. The new arrays are sized from the tiled layout, whose word and scale
// counts can differ from the plain ones, so the output may be longer than the input.
TransposedWeight tiled_copy(const TransposedWeight& w) {
    ORVANE_CHECK(!w.tiled, "tiled repack of a weight that is already tiled");
    check_plain(w);
    const k::TransposedLayout plain = plain_layout(w);
    const k::TransposedLayout tiled = tiled_layout(w);
    TransposedWeight out;
    out.rows = w.rows;
    out.cols = w.cols;
    out.group_size = w.group_size;
    out.num_bits = w.num_bits;
    out.tiled = true;
    out.packed = HugeVector<std::uint32_t>(tiled.packed_words());
    out.scales = HugeVector<std::uint16_t>(tiled.scale_count());
    k::repack_tiled_packed_into(std::span<const std::uint32_t>(w.packed), plain, out.packed);
    k::repack_tiled_scales_into(std::span<const std::uint16_t>(w.scales), plain, out.scales);
    return out;
}

// Already tiled weights are left alone. The tiled copy is built in full before anything is
// written, so a failed check leaves the weight unchanged.
void tile_weight(TransposedWeight& w) {
    if (w.tiled) return;
    TransposedWeight t = tiled_copy(w);
    if (t.packed.size() == w.packed.size() && t.scales.size() == w.scales.size()) {
        // Same lengths: the arrays keep their place (a consolidated mapping stays in use).
        std::copy(t.packed.begin(), t.packed.end(), w.packed.begin());
        std::copy(t.scales.begin(), t.scales.end(), w.scales.begin());
        w.tiled = true;
    } else {
        // With a different length, the old arrays cannot hold the result, so the weight takes the
        // freshly allocated ones instead.
        w = std::move(t);
    }
}

namespace {

// Tiles one plain matrix held in (packed, scales): in place when the lengths stay, else into new arrays.
void tile_arrays(HugeVector<std::uint32_t>& packed, HugeVector<std::uint16_t>& scales, const k::TransposedLayout& plain) {
    // Same dimensions, group size and bits as the plain layout; only the tiled flag differs.
    const k::TransposedLayout tiled{plain.k, plain.n, plain.group_size, plain.bits, true};
    ORVANE_CHECK(packed.size() == plain.packed_words() && scales.size() == plain.scale_count(),
                 "tiled repack: arrays of {} words and {} scales, the layout needs {} and {}", packed.size(),
                 scales.size(), plain.packed_words(), plain.scale_count());
    HugeVector<std::uint32_t> p(tiled.packed_words());
    HugeVector<std::uint16_t> s(tiled.scale_count());
    k::repack_tiled_packed_into(std::span<const std::uint32_t>(packed), plain, p);
    k::repack_tiled_scales_into(std::span<const std::uint16_t>(scales), plain, s);
    // Each array is decided on its own: the packed words can be rewritten in place while the
    // scales are replaced, or the other way round.
    if (p.size() == packed.size())
        std::copy(p.begin(), p.end(), packed.begin());
    else
        packed = std::move(p);
    if (s.size() == scales.size())
        std::copy(s.begin(), s.end(), scales.begin());
    else
        scales = std::move(s);
}

}  // namespace

// A nonzero tiled field marks an expert that is already done. The flag is set only after both
// matrices have been repacked.
void tile_expert_in_place(weights::UnifiedExpertWeights& e) {
    if (e.tiled != 0) return;
    const std::size_t h = e.hidden_size;
    const std::size_t inter = e.intermediate_size;
    ORVANE_CHECK(e.group_size != 0, "tiled repack: expert group size is zero");
    // The w13 matrix is laid out with k = hidden_size and n = twice intermediate_size, formed with
    // a checked multiply. For example, hidden 4096 and intermediate 1536 give a 4096 by 3072
    // layout.
    tile_arrays(e.w13_packed, e.w13_scales, {h, size_mul(2, inter), e.group_size, e.w13_bits, false});
    // w2 swaps the roles: k is intermediate_size and n is hidden_size, each matrix with its own
    // bit width.
    tile_arrays(e.w2_packed, e.w2_scales, {inter, h, e.group_size, e.w2_bits, false});
    e.tiled = 1;
}

// Counts how many dense weights and experts it tiled; weights that are already tiled are skipped
// and not counted.
CallResult<TilingCounts> repack_to_tiled(CpuDecodeStore& store) {
    // The consolidated mappings hold every weight back to back at its plain length: a tiled weight may be
    // longer, so it could not stay there.
    if (!store.mmap_regions.empty())
        return runtime_error("Cannot repack to the tiled layout after consolidate_weights_mmap");
    const auto t0 = std::chrono::steady_clock::now();
    TilingCounts counts;
    for (TransposedWeight& w : store.weights) {
        if (w.tiled) continue;
        TransposedWeight t = tiled_copy(w);  // made first: a failure leaves the weight as it was
        w = std::move(t);
        ++counts.weights;
    }
    // A store without a graph or without a MoE store only has its dense weights repacked.
    if (store.graph && store.graph->moe_store) {
        std::shared_ptr<weights::WeightStore>& experts = store.graph->moe_store;
        // No weak references to an expert store are ever taken, so the use count tells the owners.
        if (experts.use_count() == 1) {
            counts.experts = moe::repack_experts_to_tiled(*experts);
        } else {
            log::decode().warn(
                "Cannot repack the routed experts to the tiled layout: the expert store has {} owners (the engine "
                "still holds it); only the dense weights were repacked",
                experts.use_count());
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    log::decode().info("Repacked to tiled layout: {} weights + {} experts in {:.1f}s", counts.weights,
                       counts.experts, seconds);
    return counts;
}

// An empty store is a no-op success. A second call fails, because non-empty mmap_regions marks a
// store that is already consolidated.
CallResult<void> consolidate_weights_mmap(CpuDecodeStore& store) {
    if (store.weights.empty()) return {};
    if (!store.mmap_regions.empty()) return runtime_error("Weights already consolidated into mmap");
    const auto t0 = std::chrono::steady_clock::now();
    std::uint64_t packed_bytes = 0;
    std::uint64_t scale_bytes = 0;
    for (const TransposedWeight& w : store.weights) {
        // Four bytes per packed word and two per scale; for example, 1000 words and 250 scales add
        // 4000 and 500 bytes.
        packed_bytes = size_add(packed_bytes, size_mul(w.packed.size(), 4));
        scale_bytes = size_add(scale_bytes, size_mul(w.scales.size(), 2));
    }
    // With no packed words nothing is mapped, and mmap_regions stays empty, so tiling is still
    // allowed afterwards.
    if (packed_bytes == 0) return {};
    log::decode().info("Consolidating {} weights into contiguous mmap: {:.1f} MB packed + {:.1f} MB scales",
                       store.weights.size(), static_cast<double>(packed_bytes) / 1e6,
                       static_cast<double>(scale_bytes) / 1e6);

    const numa::NumaTopology topology = numa::NumaTopology::detect();
    // Interleaving applies only with at least two nodes and a successful policy change;
    // reset_policy restores the default only in that case, so every exit path below calls it.
    const bool interleaved = topology.num_nodes >= 2 && numa::set_interleave_all(topology.num_nodes);
    auto reset_policy = [&] {
        if (interleaved) numa::reset_memory_policy();
    };
    std::shared_ptr<MappedRegion> packed_region = MappedRegion::map(packed_bytes);
    if (!packed_region) {
        reset_policy();
        return runtime_error("mmap failed for packed weight consolidation");
    }
    std::shared_ptr<MappedRegion> scales_region = MappedRegion::map(scale_bytes);
    if (!scales_region) {
        // The packed mapping is dropped before the error is returned, so a failed scales mapping
        // leaves no half-built state.
        packed_region.reset();
        reset_policy();
        return runtime_error("mmap failed for scales consolidation");
    }

    // Every array is placed before any weight changes, so that a failure leaves the weights as they were.
    std::vector<HugeVector<std::uint32_t>> packed;
    std::vector<HugeVector<std::uint16_t>> scales;
    // Any exception while placing arrays restores the memory policy and propagates. The placed
    // arrays and region handles are destroyed with this frame, and the weights are still
    // untouched.
    try {
        packed.reserve(store.weights.size());
        scales.reserve(store.weights.size());
        store.mmap_regions.reserve(2);
        store.mapped_regions.reserve(2);
        std::size_t packed_offset = 0;
        std::size_t scale_offset = 0;
        for (const TransposedWeight& w : store.weights) {
            // Offsets advance in bytes: a first weight of 1000 words places the next at byte 4000
            // of the packed mapping.
            packed.push_back(placed_array<std::uint32_t>(packed_region, packed_offset, w.packed.size()));
            scales.push_back(placed_array<std::uint16_t>(scales_region, scale_offset, w.scales.size()));
            packed_offset += 4 * w.packed.size();
            scale_offset += 2 * w.scales.size();
        }
        // The placed lengths must sum exactly to the mapped sizes computed above.
        ORVANE_CHECK(packed_offset == packed_bytes && scale_offset == scale_bytes,
                     "consolidation offsets {} and {} differ from the totals {} and {}", packed_offset, scale_offset,
                     packed_bytes, scale_bytes);
    } catch (...) {
        reset_policy();
        throw;
    }
    // The copies are the pages' first touch: the interleave policy chooses their nodes.
    for (std::size_t i = 0; i < store.weights.size(); ++i) {
        TransposedWeight& w = store.weights[i];
        std::copy(w.packed.begin(), w.packed.end(), packed[i].begin());
        std::copy(w.scales.begin(), w.scales.end(), scales[i].begin());
        w.packed = std::move(packed[i]);  // releases the old array
        w.scales = std::move(scales[i]);
    }
    if (interleaved) {
        numa::reset_memory_policy();
        log::decode().info("NUMA: interleaved weight consolidation across {} nodes", topology.num_nodes);
    }
    // mmap_regions records each base pointer and byte length, which the checks in both functions
    // rely on, while mapped_regions keeps the mappings alive for the weights that point into them.
    store.mmap_regions.emplace_back(packed_region->data(), packed_bytes);
    store.mmap_regions.emplace_back(scales_region->data(), scale_bytes);
    store.mapped_regions.push_back(std::move(packed_region));
    store.mapped_regions.push_back(std::move(scales_region));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    log::decode().info("Consolidated weights into mmap with MADV_HUGEPAGE in {:.1f}ms", ms);
    return {};
}

}  // namespace orvane::decode
