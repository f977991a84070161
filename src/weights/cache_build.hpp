#pragma once
// The streaming build of a cache file from the safetensors shards, one layer in memory at a time.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/errors.hpp"
#include "weights/cache_format.hpp"
#include "weights/config.hpp"
#include "weights/experts.hpp"
#include "weights/safetensors_io.hpp"
#include "weights/unified.hpp"

namespace orvane::weights {

// Creates the process-wide pool with physical_core_count(...) threads unless a pool exists already, and
// logs the count. Returns the count.
std::size_t init_build_pool(const std::filesystem::path& root = "/");

struct StreamingBuildRequest {
    CacheKind kind = CacheKind::Cpu;
    std::filesystem::path model_dir;
    // The parsed index; when null the build reads <model_dir>/model.safetensors.index.json itself.
    const safetensors_io::SafetensorsIndex* index = nullptr;
    ModelConfig config;
    std::uint64_t fingerprint = 0;
    std::uint64_t group_size = 128;  // requested
    std::uint8_t width = 4;
    std::uint64_t num_layers = 0;    // all MoE layers
    std::filesystem::path cache_path;
};

// Turns one quantized expert into its cache record (`shared`: the layer's shared expert).
using ExpertRecordConverter = std::function<UnifiedExpertWeights(const ExpertWeights& expert, bool shared)>;
// Byte count of one record of intermediate size I (`shared`: a shared record) at the build's group size.
using RecordBytesFn = std::function<std::uint64_t(std::uint64_t group_size, bool shared)>;

// Builds the cache of `request.kind` layer by layer: detects the prefix and the encoding, checks that the index
// names every expert tensor the configuration promises (check_expert_tensors, before anything is opened or
// written), opens the shards of the MoE layers only, settles the group size (a pre-quantized checkpoint's own,
// or the requested one under the divisibility rule), writes the header, then per layer loads and quantizes the experts on the pool, converts them with
// `convert` (expert order kept) and appends the records, prefetching the next layer's tensors; then the shared
// experts. Publishes the file by rename, drops the shards' page cache and trims the heap. Returns the group
// size it used, or the first error (nothing is then left at the cache path, and the temporary file is
// removed). Messages and log lines are those of the cache kind.
Result<std::uint64_t> streaming_build_cache(const StreamingBuildRequest& request,
                                            const ExpertRecordConverter& convert, const RecordBytesFn& record_bytes);

}  // namespace orvane::weights
