/*
 * Exports the GPU-layout unified expert weights (experts_gpu, shared_experts_gpu) of one MoE layer
 * as raw bytes in four kinds: w13 packed words, w13 scales, w2 packed words and w2 scales. Every
 * selection goes through gpu_layer and then make_set, which builds an ExpertSet from the layer's
 * experts, the chosen ids and the byte sizes of the layer's first expert, and checks each id
 * against them. The write forms check the caller's buffers first, then return a CopyPlan that
 * places each kind's selected experts back to back in selection order. Running the plan copies the
 * pieces serially, or in pool chunks when the copy is large. A plan holds raw pointers into the
 * store's buffers, so the store must stay unchanged until the plan has run.
 */
#include "moe/export.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/thread_pool.hpp"

namespace orvane::moe {

using weights::UnifiedExpertWeights;
using weights::WeightStore;

namespace {

// Indexed by the WeightKind value; parse_weight_type matches caller strings against these exact
// names.
constexpr std::array<std::string_view, 4> kTypeNames = {"w13_packed", "w13_scales", "w2_packed", "w2_scales"};
// Short names used in the size messages.
constexpr std::array<std::string_view, 4> kShortNames = {"w13p", "w13s", "w2p", "w2s"};

// Views a vector's elements as bytes without copying; the span's size is the element count times
// sizeof(T).
template <class T, class A>
std::span<const std::byte> as_bytes_of(const std::vector<T, A>& v) {
    return std::as_bytes(std::span<const T>(v.data(), v.size()));
}

// Every chosen expert's buffers must have the sizes taken from the layer's first expert: a shorter buffer
// would otherwise be read beyond its end.
void check_expert_sizes(std::span<const UnifiedExpertWeights> experts, std::size_t id,
                        const ExpertByteSizes& per_expert) {
    // Sizes are compared for all four kinds at once, so a mismatch in any single kind fails the
    // check.
    const ExpertByteSizes own = ExpertByteSizes::of_expert(experts[id]);
    ORVANE_CHECK(own == per_expert,
                 "expert {} has buffers of {}, {}, {}, {} bytes; the layer's first expert has {}, {}, {}, {}", id,
                 own.bytes[0], own.bytes[1], own.bytes[2], own.bytes[3], per_expert.bytes[0], per_expert.bytes[1],
                 per_expert.bytes[2], per_expert.bytes[3]);
}

ExpertSet make_set(std::span<const UnifiedExpertWeights> experts, std::vector<std::size_t> ids) {
    // experts.front() is safe here only because every caller gets `experts` from gpu_layer, which
    // refuses an empty layer.
    ExpertSet set{experts, std::move(ids), ExpertByteSizes::of_expert(experts.front())};
    // Duplicate ids are accepted; each occurrence becomes its own slot in the output.
    for (std::size_t i = 0; i < set.ids.size(); ++i) {
        ORVANE_CHECK(set.ids[i] < experts.size(), "index out of bounds: the len is {} but the index is {} (expert)",
                     experts.size(), set.ids[i]);
        check_expert_sizes(experts, set.ids[i], set.per_expert);
    }
    return set;
}

// Gives the ids start, start + 1, …, end − 1. The callers check start <= end first, so the count
// end − start does not wrap.
std::vector<std::size_t> iota_ids(std::size_t start, std::size_t end) {
    std::vector<std::size_t> ids(end - start);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = start + i;
    return ids;
}

// Picks the error wording of each write form; the checks themselves are the same for all three.
enum class Messages { ByteArrayAll, ByteArrayRange, Pinned };

// The size checks of the write forms, in export order, then the null-address checks.
std::optional<CallError> check_targets(const ExpertSet& set, const ExportTargets& targets, Messages messages) {
    // Kinds are checked in kWeightKinds order, and the first target that is too small decides the
    // error.
    for (const WeightKind kind : kWeightKinds) {
        const std::size_t index = static_cast<std::size_t>(kind);
        const std::size_t have = targets.of(kind).size();
        // Gives nullopt if ids × per-expert bytes overflows size_t. A missing value falls through
        // to the error like a short buffer. Example: 3 experts of 1024 w13p bytes need 3072, so a
        // 3000-byte target fails.
        const std::optional<std::size_t> need = checked_mul(set.ids.size(), set.per_expert.of(kind));
        if (need && have >= *need) continue;
        const std::string_view name = kShortNames[index];
        switch (messages) {
            case Messages::ByteArrayAll:
                // A need beyond size_t cannot overflow here: the layer's experts exist in memory.
                return CallError{CallError::Kind::Value,
                                 fmt::format("{}_buf too small: {} < {}", name, have, need.value_or(SIZE_MAX))};
            case Messages::ByteArrayRange:
                return CallError{CallError::Kind::Value, fmt::format("{}_buf too small", name)};
            case Messages::Pinned:
                return CallError{CallError::Kind::Value, fmt::format("{} buffer too small", name)};
        }
    }
    // The address checks run only after every size has passed, so a small buffer is always
    // reported before a bad pointer.
    for (const WeightKind kind : kWeightKinds) {
        const std::string name = fmt::format("{}_ptr", kShortNames[static_cast<std::size_t>(kind)]);
        if (auto error = host_extent_error(name, targets.of(kind).data(), {set.bytes(kind)}))
            return CallError{CallError::Kind::Value, *error};
    }
    return std::nullopt;
}

// Each kind's target gets the selected experts packed contiguously in selection order. Example:
// with ids {3, 4, 5} and 1024 bytes per expert, expert 4's bytes land at offset 1024.
CopyPlan plan_all_kinds(const ExpertSet& set, const ExportTargets& targets) {
    CopyPlan plan;
    for (const WeightKind kind : kWeightKinds) {
        const std::size_t per = set.per_expert.of(kind);
        std::byte* base = targets.of(kind).data();
        for (std::size_t i = 0; i < set.ids.size(); ++i)
            plan.add(expert_bytes(set.experts[set.ids[i]], kind), base + i * per);
    }
    return plan;
}

CallResult<ExpertSet> select_write_range(const WeightStore* store, std::size_t layer, std::size_t start,
                                         std::size_t end) {
    auto experts = gpu_layer(store, layer);
    if (!experts) return std::unexpected(experts.error());
    const std::size_t count = experts->size();
    // Unlike select_expert_range, an empty range (start == end) is refused here. The failure is a
    // returned value error, not a failed check.
    if (!(start < end && end <= count))
        return value_error(fmt::format("Invalid range [{}, {}), layer has {} experts", start, end, count));
    return make_set(*experts, iota_ids(start, end));
}

}  // namespace

// WeightKind values index kTypeNames directly.
std::string_view weight_type_name(WeightKind kind) { return kTypeNames[static_cast<std::size_t>(kind)]; }

CallResult<WeightKind> parse_weight_type(std::string_view weight_type) {
    for (const WeightKind kind : kWeightKinds)
        if (weight_type == weight_type_name(kind)) return kind;
    // Both an unknown name and an empty name end here; the match is exact and case-sensitive.
    return value_error(fmt::format(
        "Unknown weight_type: '{}'. Expected one of: w13_packed, w13_scales, w2_packed, w2_scales", weight_type));
}

// Returns views into the expert's own vectors, valid only while the expert is unchanged.
std::span<const std::byte> expert_bytes(const UnifiedExpertWeights& expert, WeightKind kind) {
    switch (kind) {
        case WeightKind::W13Packed: return as_bytes_of(expert.w13_packed);
        case WeightKind::W13Scales: return as_bytes_of(expert.w13_scales);
        case WeightKind::W2Packed: return as_bytes_of(expert.w2_packed);
        case WeightKind::W2Scales: return as_bytes_of(expert.w2_scales);
    }
    // Reached only by a WeightKind value outside the four enumerators.
    unreachable();
}

ExpertByteSizes ExpertByteSizes::of_expert(const UnifiedExpertWeights& expert) {
    ExpertByteSizes sizes;
    for (const WeightKind kind : kWeightKinds)
        sizes.bytes[static_cast<std::size_t>(kind)] = expert_bytes(expert, kind).size();
    return sizes;
}

std::span<std::byte> ExportTargets::of(WeightKind kind) const {
    switch (kind) {
        case WeightKind::W13Packed: return w13_packed;
        case WeightKind::W13Scales: return w13_scales;
        case WeightKind::W2Packed: return w2_packed;
        case WeightKind::W2Scales: return w2_scales;
    }
    unreachable();
}

// ---------------------------------------------------------------------------------------------------------
// Copies.

void CopyPlan::add(std::span<const std::byte> source, std::byte* destination) {
    // Empty sources are dropped, so no piece has zero bytes and total_ counts only real copies.
    if (source.empty()) return;
    pieces_.push_back(Piece{source.data(), destination, source.size()});
    total_ += source.size();
}

void CopyPlan::run() const {
    // Small totals, or a pool of fewer than two threads, take the serial path, where the chunking
    // overhead would not pay off.
    if (total_ < kParallelThreshold || pool::num_threads() < 2) {
        for (const Piece& p : pieces_) std::memcpy(p.destination, p.source, p.bytes);
        return;
    }
    // Chunks of about kParallelChunk bytes; a piece's last chunk takes its remainder.
    std::vector<Piece> chunks;
    // A piece of b bytes yields ceil(b / kParallelChunk) chunks, which is at most b /
    // kParallelChunk + 1. Summing over the pieces bounds the chunk count by this reserve. Example:
    // a piece of 2.5 chunks splits into two full chunks and one half chunk.
    chunks.reserve(total_ / kParallelChunk + pieces_.size());
    for (const Piece& p : pieces_) {
        for (std::size_t off = 0; off < p.bytes; off += kParallelChunk) {
            const std::size_t n = std::min(kParallelChunk, p.bytes - off);
            chunks.push_back(Piece{p.source + off, p.destination + off, n});
        }
    }
    // The chunks are copied in any order and concurrently. This is correct because the pieces'
    // destination ranges do not overlap, as plan_all_kinds and plan lay them out.
    pool::parallel_for_each(chunks.size(), [&](std::size_t i) {
        std::memcpy(chunks[i].destination, chunks[i].source, chunks[i].bytes);
    });
}

CopyPlan ExpertSet::plan(WeightKind kind, std::span<std::byte> destination) const {
    // The destination must be exactly the set's size for this kind, not merely large enough.
    ORVANE_ASSERT_EQ(destination.size(), bytes(kind));
    CopyPlan plan;
    const std::size_t per = per_expert.of(kind);
    for (std::size_t i = 0; i < ids.size(); ++i) plan.add(expert_bytes(experts[ids[i]], kind), destination.data() + i * per);
    return plan;
}

// The product is checked for overflow by size_mul, while check_targets uses checked_mul to turn an
// overflow into an error message instead.
std::size_t ExpertSet::bytes(WeightKind kind) const { return size_mul(ids.size(), per_expert.of(kind)); }

void ExpertSet::copy(WeightKind kind, std::span<std::byte> destination) const { plan(kind, destination).run(); }

std::vector<std::uint8_t> ExpertSet::gather(WeightKind kind) const {
    // Sized to the exact byte count and then filled by copy, so gather takes the same serial or
    // parallel path as the write forms.
    std::vector<std::uint8_t> out(bytes(kind));
    copy(kind, std::as_writable_bytes(std::span<std::uint8_t>(out)));
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// Selections.

CallResult<std::span<const UnifiedExpertWeights>> gpu_layer(const WeightStore* store, std::size_t layer) {
    // A missing store and a store without GPU arrays are runtime errors returned to the caller. A
    // bad layer index or an empty layer instead fails ORVANE_CHECK.
    if (store == nullptr) return runtime_error("Model not loaded");
    if (store->experts_gpu.empty()) return runtime_error("GPU weights not available");
    ORVANE_CHECK(layer < store->experts_gpu.size(), "index out of bounds: the len is {} but the index is {} (MoE layer)",
                 store->experts_gpu.size(), layer);
    const auto& experts = store->experts_gpu[layer];
    ORVANE_CHECK(!experts.empty(), "MoE layer {} has no GPU experts", layer);
    return std::span<const UnifiedExpertWeights>(experts);
}

CallResult<ExpertSet> select_expert_range(const WeightStore* store, std::size_t layer,
                                          std::optional<std::size_t> start, std::optional<std::size_t> end) {
    auto experts = gpu_layer(store, layer);
    if (!experts) return std::unexpected(experts.error());
    const std::size_t count = experts->size();
    // Missing bounds default to the whole layer, and s == e gives an empty set.
    const std::size_t s = start.value_or(0);
    const std::size_t e = end.value_or(count);
    ORVANE_CHECK(s <= e && e <= count, "expert range [{}, {}) outside the layer's {} experts", s, e, count);
    return make_set(*experts, iota_ids(s, e));
}

CallResult<ExpertSet> select_experts(const WeightStore* store, std::size_t layer, std::span<const std::size_t> ids) {
    auto experts = gpu_layer(store, layer);
    if (!experts) return std::unexpected(experts.error());
    // Ids may come in any order and may repeat; make_set checks each against the layer.
    return make_set(*experts, std::vector<std::size_t>(ids.begin(), ids.end()));
}

CallResult<ExpertBatch> select_experts_batch(const WeightStore* store, std::size_t layer,
                                             std::span<const std::size_t> ids, std::string_view weight_type) {
    auto experts = gpu_layer(store, layer);
    if (!experts) return std::unexpected(experts.error());
    // The layer is resolved before the type name is parsed, so a store or layer error is reported
    // ahead of an unknown weight_type.
    auto kind = parse_weight_type(weight_type);
    if (!kind) return std::unexpected(kind.error());
    return ExpertBatch{make_set(*experts, std::vector<std::size_t>(ids.begin(), ids.end())), *kind};
}

CallResult<CopyPlan> plan_write_experts_all_into(const WeightStore* store, std::size_t layer,
                                                 const ExportTargets& targets) {
    auto experts = gpu_layer(store, layer);
    if (!experts) return std::unexpected(experts.error());
    // The whole layer is selected, and every expert is checked against the first expert's sizes.
    const ExpertSet set = make_set(*experts, iota_ids(0, experts->size()));
    if (auto error = check_targets(set, targets, Messages::ByteArrayAll)) return std::unexpected(*error);
    return plan_all_kinds(set, targets);
}

CallResult<CopyPlan> plan_write_experts_range_into(const WeightStore* store, std::size_t layer, std::size_t start,
                                                   std::size_t end, const ExportTargets& targets) {
    auto set = select_write_range(store, layer, start, end);
    if (!set) return std::unexpected(set.error());
    if (auto error = check_targets(*set, targets, Messages::ByteArrayRange)) return std::unexpected(*error);
    return plan_all_kinds(*set, targets);
}

CallResult<CopyPlan> plan_write_experts_range_into_pinned(const WeightStore* store, std::size_t layer,
                                                          std::size_t start, std::size_t end,
                                                          const ExportTargets& targets) {
    auto set = select_write_range(store, layer, start, end);
    if (!set) return std::unexpected(set.error());
    if (auto error = check_targets(*set, targets, Messages::Pinned)) return std::unexpected(*error);
    return plan_all_kinds(*set, targets);
}

// ---------------------------------------------------------------------------------------------------------
// Shared experts.

CallResult<const UnifiedExpertWeights*> gpu_shared_expert(const WeightStore* store, std::size_t layer) {
    if (store == nullptr) return runtime_error("Model not loaded");
    if (store->shared_experts_gpu.empty()) return runtime_error("No shared experts");
    ORVANE_CHECK(layer < store->shared_experts_gpu.size(),
                 "index out of bounds: the len is {} but the index is {} (MoE layer)", store->shared_experts_gpu.size(),
                 layer);
    // Returns a pointer into the store's array, valid as long as the store is unchanged.
    return &store->shared_experts_gpu[layer];
}

CallResult<CopyPlan> plan_write_shared_expert_into(const WeightStore* store, std::size_t layer,
                                                   const ExportTargets& targets) {
    auto shared = gpu_shared_expert(store, layer);
    if (!shared) return std::unexpected(shared.error());
    // Each target must hold at least the shared expert's bytes for its kind. Larger buffers are
    // accepted, and only the leading bytes are written.
    for (const WeightKind kind : kWeightKinds)
        if (targets.of(kind).size() < expert_bytes(**shared, kind).size())
            return value_error("Shared expert buffer too small");
    for (const WeightKind kind : kWeightKinds) {
        const std::string name = fmt::format("{}_ptr", kShortNames[static_cast<std::size_t>(kind)]);
        if (auto error = host_extent_error(name, targets.of(kind).data(), {expert_bytes(**shared, kind).size()}))
            return value_error(*error);
    }
    CopyPlan plan;
    // Each kind goes to the start of its own target; no offsets apply, since there is a single
    // expert.
    for (const WeightKind kind : kWeightKinds) plan.add(expert_bytes(**shared, kind), targets.of(kind).data());
    return plan;
}

CallResult<std::array<std::vector<std::uint8_t>, 4>> shared_expert_weights(const WeightStore* store,
                                                                           std::size_t layer) {
    auto shared = gpu_shared_expert(store, layer);
    if (!shared) return std::unexpected(shared.error());
    std::array<std::vector<std::uint8_t>, 4> out;
    for (const WeightKind kind : kWeightKinds) {
        const auto bytes = expert_bytes(**shared, kind);
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
        // Copies into owned vectors indexed by kind, so the result stays valid after the store
        // changes.
        out[static_cast<std::size_t>(kind)].assign(p, p + bytes.size());
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// Format queries.

CallResult<bool> is_marlin_format(const WeightStore* store) {
    if (store == nullptr) return runtime_error("Model not loaded");
    // True exactly when the store holds GPU-layout expert arrays.
    return !store->experts_gpu.empty();
}

CallResult<std::uint64_t> marlin_w2_padded_n(const WeightStore* store) {
    if (store == nullptr) return runtime_error("Model not loaded");
    const std::uint64_t hidden = store->config.hidden_size;
    // When marlin_down_padded holds for these hidden and intermediate sizes, the w2 output width
    // is hidden plus kMarlinDownPadRows; otherwise it is hidden itself.
    return weights::marlin_down_padded(hidden, store->config.moe_intermediate_size) ? hidden + weights::kMarlinDownPadRows
                                                                                     : hidden;
}

}  // namespace orvane::moe
