// Loading a HuggingFace model directory into a WeightStore: the Marlin cache for the host's GPU prefill and
// the CPU cache for the CPU kernels, each read when valid (whatever group size it was built with) and built
// otherwise. A cache file that cannot be read or fails its checks is replaced by the build. The load fails
// when the CPU experts cannot be had (the engine could not compute without them); it goes on without the
// Marlin experts when only they are missing.

#include <array>
#include <chrono>
#include <optional>
#include <utility>

#include "core/checked.hpp"
#include "core/logging.hpp"
#include "weights/build_lock.hpp"
#include "weights/cpu_cache.hpp"
#include "weights/experts.hpp"
#include "weights/load_common.hpp"
#include "weights/marlin_cache.hpp"
#include "weights/model_source.hpp"
#include "weights/safetensors_io.hpp"
#include "weights/store.hpp"

namespace orvane::weights {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

Result<WeightStore> WeightStore::load_from_hf(const std::filesystem::path& model_dir, std::uint64_t group_size,
                                              std::optional<std::uint64_t> max_layers,
                                              std::optional<std::uint64_t> start_layer, std::uint8_t cpu_num_bits,
                                              std::uint8_t gpu_num_bits, const BuildLockOptions& lock_options) {
    Result<ModelSource> source = ModelSource::open(model_dir);
    if (!source) return std::unexpected(std::move(source.error()));
    return load_from_hf(*source, group_size, max_layers, start_layer, cpu_num_bits, gpu_num_bits, lock_options);
}

Result<WeightStore> WeightStore::load_from_hf(ModelSource& source, std::uint64_t group_size,
                                              std::optional<std::uint64_t> max_layers,
                                              std::optional<std::uint64_t> start_layer, std::uint8_t cpu_num_bits,
                                              std::uint8_t gpu_num_bits, const BuildLockOptions& lock_options,
                                              RecordLayout routed_layout) {
    const auto t0 = Clock::now();
    spdlog::logger& log = log::weights();
    const fs::path& model_dir = source.dir();
    const ModelConfig& config = source.config();
    const std::uint64_t fingerprint = source.fingerprint();
    log.info("Model config: hidden={}, moe_intermediate={}, experts={}, top-{}, layers={}, first_dense={}, "
             "cpu_bits={}, gpu_bits={}",
             config.hidden_size, config.moe_intermediate_size, config.n_routed_experts, config.num_experts_per_tok,
             config.num_hidden_layers, config.first_k_dense_replace, cpu_num_bits, gpu_num_bits);

    // The window of MoE layers.
    const std::uint64_t total = config.total_moe_layers();
    if (auto ok = check_config_bounds(config, total); !ok) return std::unexpected(std::move(ok.error()));
    const std::uint64_t start = start_layer.value_or(0);
    if (start >= total) return std::unexpected(fmt::format("start_layer={} >= total MoE layers={}", start, total));
    std::uint64_t count = total - start;
    if (max_layers) {
        count = std::min(count, *max_layers);
        log.info("Partial load: MoE layers [{}..{}), {}/{} total", start, start + count, count, total);
    }

    const std::optional<std::uint64_t> hint = source.group_size_hint();
    const std::uint64_t primary = hint.value_or(group_size);

    // The index, checked before the first build to name every expert tensor the configuration promises: a model
    // the checkpoint cannot satisfy fails here, before any lock is taken or shard opened.
    bool index_checked = false;
    auto index_for_build = [&]() -> Result<const safetensors_io::SafetensorsIndex*> {
        Result<const safetensors_io::SafetensorsIndex*> index = source.index();
        if (!index || index_checked) return index;
        Result<std::string> prefix = source.prefix();
        if (!prefix) return std::unexpected(std::move(prefix.error()));
        if (auto ok = check_expert_tensors((*index)->weight_map, *prefix, *source.encoding(), config, total); !ok)
            return std::unexpected(std::move(ok.error()));
        index_checked = true;
        return index;
    };

    // Marlin cache: any valid file among the candidate group sizes, else build under the lock.
    Result<MarlinExperts> marlin_experts = load_marlin_experts(source, group_size, primary, total, start, count,
                                                               gpu_num_bits, lock_options, t0, index_for_build);
    if (!marlin_experts) return std::unexpected(std::move(marlin_experts.error()));
    std::optional<CacheContents>& marlin = marlin_experts->contents;
    const std::uint64_t effective = marlin_experts->group_size;

    // CPU cache at the effective group size, else built (from the requested group size) and read back.
    std::optional<CacheContents> cpu;
    std::uint64_t store_group_size = effective;
    const fs::path cpu_path = cache_path_cpu(model_dir, cpu_num_bits, effective);
    std::optional<FileIdentity> cpu_invalid;
    {
        CacheAttempt r = try_cache(cpu_path, [&](const fs::path& path) {
            return load_cpu_cache(path, config, effective, total, fingerprint, start, count, cpu_num_bits,
                                  routed_layout);
        });
        if (r.contents) {
            log.info("Loaded CPU INT{} cache in {:.1f}s: {} layers, {} experts (+ {} shared)", cpu_num_bits,
                     seconds_since(t0), count, config.n_routed_experts, r.contents->shared.size());
            cpu = std::move(*r.contents);
        } else if (r.present) {
            log.warn("CPU cache invalid: {}", r.contents.error());
            cpu_invalid = r.invalid;
        }
    }
    if (!cpu) {
        log.info("No CPU INT{} cache found, building from safetensors...", cpu_num_bits);
        Result<const safetensors_io::SafetensorsIndex*> ready = index_for_build();
        if (!ready) return std::unexpected(std::move(ready.error()));
        Result<std::uint64_t> built = build_cpu_cache_locked(model_dir, **ready, config, group_size, effective,
                                                             fingerprint, total, cpu_num_bits, lock_options,
                                                             cpu_invalid);
        if (!built) return std::unexpected(std::move(built.error()));
        const std::uint64_t gs_cpu = *built;
        // The lock leaves the cache under the name of the group size it was built with (renamed, under the lock,
        // when that differs from the effective one).
        fs::path path = cache_path_cpu(model_dir, cpu_num_bits, gs_cpu);
        if (!identify_file(path)) path = cpu_path;
        Result<CacheContents> r =
            load_cpu_cache(path, config, gs_cpu, total, fingerprint, start, count, cpu_num_bits, routed_layout);
        if (!r) {
            // Without CPU experts no forward could run: the load fails rather than hand over a store that
            // cannot compute.
            log.warn("Failed to load built CPU cache: {}", r.error());
            return std::unexpected(fmt::format("Failed to load built CPU cache {}: {}", path.string(), r.error()));
        }
        log.info("Loaded CPU INT{} cache after build in {:.1f}s", cpu_num_bits, seconds_since(t0));
        cpu = std::move(*r);
        store_group_size = gs_cpu;
    }

    WeightStore store;
    store.config = config;
    store.group_size = store_group_size;
    store.cpu_num_bits = cpu_num_bits;
    store.gpu_num_bits = gpu_num_bits;
    if (marlin) {
        store.experts_gpu = std::move(marlin->layers);
        store.shared_experts_gpu = std::move(marlin->shared);
    }
    store.experts_cpu = std::move(cpu->layers);
    store.shared_experts_cpu = std::move(cpu->shared);
    log.info("Dual cache loaded in {:.1f}s: {} MoE layers, GPU={} CPU=INT{}, gs={}", seconds_since(t0), count,
             marlin ? "Marlin" : "none", cpu_num_bits, store.group_size);
    return store;
}

}  // namespace orvane::weights
