#pragma once
// The validating reader of the cache files.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "core/errors.hpp"
#include "weights/cache_build.hpp"
#include "weights/cache_format.hpp"
#include "weights/config.hpp"
#include "weights/unified.hpp"

namespace orvane::weights {

// The window of a loaded cache: one array of E records per layer, and one shared record per layer (empty
// when the model has no shared experts).
struct CacheContents {
    std::vector<std::vector<UnifiedExpertWeights>> layers;
    std::vector<UnifiedExpertWeights> shared;
};

// Reads one record from `bytes` at `offset` (advanced past it).
using RecordReader = std::function<UnifiedExpertWeights(std::span<const std::uint8_t> bytes, std::size_t& offset,
                                                        bool shared)>;

struct CacheReadRequest {
    CacheKind kind = CacheKind::Cpu;
    std::filesystem::path path;
    ModelConfig config;
    std::uint64_t group_size = 0;
    std::uint64_t num_layers = 0;  // all MoE layers
    std::uint64_t fingerprint = 0;
    std::uint64_t start = 0;
    std::uint64_t count = 0;
    std::uint8_t width = 4;
};

// Maps the file, validates it (open, map, size, magic, version, dimensions, fingerprint, shared count, width
// for the CPU file, the layer window, the exact size), copies the window's records out of the mapping and
// unmaps it. Any failed check returns its message and nothing of the file is used.
Result<CacheContents> load_cache(const CacheReadRequest& request, const RecordBytesFn& record_bytes,
                                 const RecordReader& read_record);

}  // namespace orvane::weights
