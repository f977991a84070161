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
    // The widths of the records (the request's width, or for the GGUF-derived cache the header's).
    std::uint8_t w13_bits = 0;
    std::uint8_t w2_bits = 0;
};

// The widths of a file's records: the request's for the CPU and Marlin caches, the header's for the
// GGUF-derived cache.
struct RecordWidths {
    std::uint8_t w13 = 4;
    std::uint8_t w2 = 4;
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

// Record sizes and reader of a cache whose widths come from its header.
using WidthRecordBytesFn = std::function<std::uint64_t(std::uint64_t group_size, bool shared, RecordWidths widths)>;
using WidthRecordReader = std::function<UnifiedExpertWeights(std::span<const std::uint8_t> bytes, std::size_t& offset,
                                                             bool shared, RecordWidths widths)>;

// Maps the file, validates it (open, map, size, magic, version, dimensions, fingerprint, shared count, width
// for the CPU file, the layer window, the exact size), copies the window's records out of the mapping and
// unmaps it. Any failed check returns its message and nothing of the file is used.
Result<CacheContents> load_cache(const CacheReadRequest& request, const RecordBytesFn& record_bytes,
                                 const RecordReader& read_record);
// The same for any kind, the widths handed to the callbacks: for the GGUF-derived cache those of its header
// (each checked to be 4 or 8: "Invalid w13_bits in cache: {}", "Invalid w2_bits in cache: {}", after the
// shared-count check), otherwise the request's.
Result<CacheContents> load_cache(const CacheReadRequest& request, const WidthRecordBytesFn& record_bytes,
                                 const WidthRecordReader& read_record);

}  // namespace orvane::weights
