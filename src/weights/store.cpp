/*
 * Moves each loaded expert's weight buffers to its assigned NUMA node, for both row-major and
 * CPU-layout experts. migrate_layers walks every layer and expert, reads the expert's node from
 * the table, calls the matching migrate_expert overload, counts successes and failures, logs the
 * elapsed time and returns the success count. The row-major overload chains its calls with &&, so
 * it stops at the first failed buffer; the CPU-layout overload always moves all four buffers.
 */
#include "weights/store.hpp"

#include <chrono>
#include <type_traits>
#include <variant>

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "numa/numa.hpp"

namespace orvane::weights {

namespace {

template <class Array>
bool migrate_array(Array& array, unsigned node) {
    // An empty array counts as success and is never passed to the migration call.
    if (array.empty()) return true;
    // Length in bytes, e.g. 1024 four-byte elements give 4096.
    return numa::migrate_to_node(array.data(), array.size() * sizeof(array[0]), node);
}

bool migrate_weight(QuantWeight& weight, unsigned node) {
    return std::visit(
        [node](auto& q) {
            // Chosen at compile time per variant alternative: QuantizedInt4 keeps its bytes in
            // `packed`, the others in `data`.
            if constexpr (std::is_same_v<std::decay_t<decltype(q)>, marlin::QuantizedInt4>)
                return migrate_array(q.packed, node) && migrate_array(q.scales, node);
            else
                return migrate_array(q.data, node) && migrate_array(q.scales, node);
        },
        weight);
}

}  // namespace

namespace {

bool migrate_expert(ExpertWeights& expert, unsigned node) {
    return migrate_weight(expert.gate, node) && migrate_weight(expert.up, node) && migrate_weight(expert.down, node);
}

// Every buffer is moved, also after one failed.
bool migrate_expert(UnifiedExpertWeights& expert, unsigned node) {
    // Each result is kept in its own constant so all four calls run; a single && chain would skip
    // the rest after a failure.
    const bool w13 = migrate_array(expert.w13_packed, node);
    const bool w13s = migrate_array(expert.w13_scales, node);
    const bool w2 = migrate_array(expert.w2_packed, node);
    const bool w2s = migrate_array(expert.w2_scales, node);
    return w13 && w13s && w2 && w2s;
}

template <class Expert>
std::size_t migrate_layers(std::span<std::vector<Expert>> experts, std::span<const std::vector<unsigned>> node_of_expert) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t migrated = 0;
    std::size_t failed = 0;
    for (std::size_t i = 0; i < experts.size(); ++i) {
        std::vector<Expert>& layer = experts[i];
        // Checked before the table lookups, so an empty layer needs no entry in node_of_expert.
        if (layer.empty()) continue;
        ORVANE_CHECK(i < node_of_expert.size(), "NUMA node table has {} layers, layer {} has experts",
                     node_of_expert.size(), i);
        const std::vector<unsigned>& nodes = node_of_expert[i];
        // Extra node entries beyond the layer's experts are ignored.
        ORVANE_CHECK(nodes.size() >= layer.size(), "NUMA node table has {} experts for layer {}, which has {}",
                     nodes.size(), i, layer.size());
        // The conditional chooses which counter to increment.
        for (std::size_t j = 0; j < layer.size(); ++j) ++(migrate_expert(layer[j], nodes[j]) ? migrated : failed);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    log::weights().info("NUMA migration (CPU experts): {} experts migrated, {} failed, in {:.1f}s", migrated,
                        failed, seconds);
    return migrated;
}

}  // namespace

std::size_t WeightStore::migrate_numa(std::span<std::vector<ExpertWeights>> experts,
                                      std::span<const std::vector<unsigned>> node_of_expert) {
    return migrate_layers(experts, node_of_expert);
}

std::size_t WeightStore::migrate_numa(std::span<std::vector<UnifiedExpertWeights>> experts,
                                      std::span<const std::vector<unsigned>> node_of_expert) {
    return migrate_layers(experts, node_of_expert);
}

}  // namespace orvane::weights
