/*
 * Names, sizes, loads and builds the CPU expert cache for one width and group size.
 * cpu_record_bytes sizes routed and shared records. The same function goes to load_cache, which
 * checks an existing file, and to streaming_build_cache, which writes one, so both agree on the
 * layout. load_cpu_cache packs its arguments into a CacheReadRequest and decodes records with
 * read_unified_expert_cpu. build_cpu_cache_locked runs streaming_build_cpu_cache through
 * build_cache_locked.
 */
#include "weights/cpu_cache.hpp"

#include <fmt/format.h>

#include "core/checked.hpp"
#include "weights/unified.hpp"

namespace orvane::weights {

namespace {

// Record sizes of a configuration; InternalError when a size does not fit in 64 bits.
RecordBytesFn cpu_record_bytes(const ModelConfig& config, std::uint8_t width) {
    // The lambda captures the configuration numbers by value, so it does not depend on config
    // outliving it. Shared records are sized with shared_intermediate_size(count, inter) in place
    // of the routed inter.
    return [hidden = config.hidden_size, inter = config.moe_intermediate_size, count = config.n_shared_experts,
            width](std::uint64_t group_size, bool shared) {
        return cpu_expert_byte_sizes(hidden, shared ? shared_intermediate_size(count, inter) : inter, group_size,
                                     width)
            .total();
    };
}

}  // namespace

std::filesystem::path cache_path_cpu(const std::filesystem::path& model_dir, std::uint8_t width,
                                     std::uint64_t group_size) {
    // For example, width 4 and group size 128 give
    // model_dir/kCacheDirName/experts_cpu_int4_g128.bin, so each width and group size gets its own
    // file.
    return model_dir / kCacheDirName / fmt::format("experts_cpu_int{}_g{}.bin", width, group_size);
}

std::uint64_t expected_cpu_cache_size(const ModelConfig& config, std::uint64_t group_size, std::uint8_t width,
                                      std::uint64_t num_layers, std::uint64_t shared_experts,
                                      std::uint64_t shared_intermediate) {
    const std::uint64_t record =
        cpu_expert_byte_sizes(config.hidden_size, config.moe_intermediate_size, group_size, width).total();
    // With no shared experts, the shared record size is 0 and only routed records count toward the
    // total.
    const std::uint64_t shared_record =
        shared_experts > 0 ? cpu_expert_byte_sizes(config.hidden_size, shared_intermediate, group_size, width).total()
                           : 0;
    return cache_file_size(num_layers, config.n_routed_experts, record, shared_experts, shared_record);
}

Result<CacheContents> load_cpu_cache(const std::filesystem::path& path, const ModelConfig& config,
                                     std::uint64_t group_size, std::uint64_t num_layers, std::uint64_t fingerprint,
                                     std::uint64_t start, std::uint64_t count, std::uint8_t width,
                                     RecordLayout routed_layout) {
    const CacheReadRequest request{CacheKind::Cpu, path, config, group_size, num_layers,
                                   fingerprint, start, count, width};
    const std::uint64_t hidden = config.hidden_size;
    const std::uint64_t inter = config.moe_intermediate_size;
    const std::uint64_t shared_inter = config.n_shared_experts * inter;  // checked by the size arithmetic first
    return load_cache(request, cpu_record_bytes(config, width),
                      [&](std::span<const std::uint8_t> bytes, std::size_t& offset, bool shared) {
                          // Shared records are read with the shared intermediate width and the
                          // reader's default layout. Only routed records take routed_layout.
                          return shared ? read_unified_expert_cpu(bytes, offset, hidden, shared_inter, group_size,
                                                                  width)
                                        : read_unified_expert_cpu(bytes, offset, hidden, inter, group_size, width,
                                                                  routed_layout);
                      });
}

Result<std::uint64_t> streaming_build_cpu_cache(const std::filesystem::path& model_dir,
                                                const safetensors_io::SafetensorsIndex& index,
                                                const ModelConfig& config, std::uint64_t group_size,
                                                std::uint8_t width, std::uint64_t num_layers,
                                                std::uint64_t fingerprint, const std::filesystem::path& cache_path) {
    // This check runs before any work, so an unsupported width creates no file.
    if (width != 4 && width != 8) return std::unexpected(fmt::format("CPU cache width must be 4 or 8, got {}", width));
    if (config.n_shared_experts > 0) {
        // This rejects a shared intermediate width whose product overflows before any record size
        // is computed from it.
        if (!checked_mul(config.n_shared_experts, config.moe_intermediate_size))
            return std::unexpected(std::string("Shared expert intermediate size overflows 64 bits"));
    }
    StreamingBuildRequest request;
    request.kind = CacheKind::Cpu;
    request.model_dir = model_dir;
    request.index = &index;
    request.config = config;
    request.fingerprint = fingerprint;
    request.group_size = group_size;
    request.width = width;
    request.num_layers = num_layers;
    request.cache_path = cache_path;
    return streaming_build_cache(
        request,
        [width](const ExpertWeights& expert, bool) {
            // Width 4 converts with from_expert_weights and width 8 with from_expert_weights_int8.
            // The shared flag is ignored, so routed and shared experts convert the same way.
            return width == 4 ? UnifiedExpertWeights::from_expert_weights(expert)
                              : UnifiedExpertWeights::from_expert_weights_int8(expert);
        },
        cpu_record_bytes(config, width));
}

Result<std::uint64_t> build_cpu_cache_locked(const std::filesystem::path& model_dir,
                                             const safetensors_io::SafetensorsIndex& index,
                                             const ModelConfig& config, std::uint64_t group_size,
                                             std::uint64_t cache_group_size, std::uint64_t fingerprint,
                                             std::uint64_t num_layers, std::uint8_t width,
                                             const BuildLockOptions& options,
                                             const std::optional<FileIdentity>& invalid) {
    // The file is named by cache_group_size, while the build itself receives group_size.
    const std::filesystem::path cache_path = cache_path_cpu(model_dir, width, cache_group_size);
    const CacheLockSpec lock_spec{"CPU", width, cache_group_size, cache_path,
                                  [model_dir, width](std::uint64_t gs) { return cache_path_cpu(model_dir, width, gs); },
                                  num_layers, invalid};
    return build_cache_locked(
        lock_spec,
        [&]() {
            // The build sits in a callback, so build_cache_locked controls when it runs relative
            // to the lock.
            return streaming_build_cpu_cache(model_dir, index, config, group_size, width, num_layers, fingerprint,
                                             cache_path);
        },
        options);
}

}  // namespace orvane::weights
