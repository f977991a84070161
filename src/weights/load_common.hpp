#pragma once
// Pieces shared by the two loaders (HuggingFace directory, GGUF file): the bounds check of the configuration,
// one try at a cache file, and the Marlin experts, read from their cache or built under the lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/errors.hpp"
#include "weights/build_lock.hpp"
#include "weights/cache_reader.hpp"
#include "weights/config.hpp"
#include "weights/model_source.hpp"
#include "weights/safetensors_io.hpp"

namespace orvane::weights {

// The configuration's counts, checked before any file but config.json is read: positive sizes, top-k within
// the experts, and experts that some machine could hold.
Result<void> check_config_bounds(const ModelConfig& config, std::uint64_t num_layers);

// One try at reading a cache file. `present`: something is at the path. `invalid`: the entry that failed its
// checks, when it is still the same entry after the read; a build may then replace it.
struct CacheAttempt {
    Result<CacheContents> contents;
    bool present = false;
    std::optional<FileIdentity> invalid;
};
CacheAttempt try_cache(const std::filesystem::path& path,
                       const std::function<Result<CacheContents>(const std::filesystem::path&)>& load);

// The Marlin experts of MoE layers [start, start + count): the first valid cache among the group sizes
// [primary, requested, 32, 64, 128], else the locked build (from `index_for_build`) and a second pass. Returns
// the contents (none when even the built cache cannot be read) and the effective group size, or the build's
// error. Logs as the HuggingFace load does; `t0` is the load's start.
struct MarlinExperts {
    std::optional<CacheContents> contents;
    std::uint64_t group_size = 0;
};
Result<MarlinExperts> load_marlin_experts(
    ModelSource& source, std::uint64_t requested_group_size, std::uint64_t primary_group_size, std::uint64_t total,
    std::uint64_t start, std::uint64_t count, std::uint8_t gpu_num_bits, const BuildLockOptions& lock_options,
    std::chrono::steady_clock::time_point t0,
    const std::function<Result<const safetensors_io::SafetensorsIndex*>()>& index_for_build);

}  // namespace orvane::weights
