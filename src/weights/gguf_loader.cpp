// Loading a model whose CPU experts come from a GGUF file: the Marlin experts for the host's GPU prefill from
// the safetensors of the model directory (exactly as the HuggingFace load does), the CPU experts either
// converted once into the CPU layout through the GGUF-derived cache (default) or kept as the file's raw GGML
// blocks for the GGUF-native kernels. The load fails when the CPU experts cannot be had.

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "gguf/ggml_type.hpp"
#include "gguf/gguf_file.hpp"
#include "syscheck/syscheck.hpp"
#include "weights/experts.hpp"
#include "weights/gguf_cache.hpp"
#include "weights/load_common.hpp"
#include "weights/model_source.hpp"
#include "weights/store.hpp"

namespace orvane::weights {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Seconds elapsed since t0, read from the steady clock so wall-clock adjustments cannot skew the
// per-layer and total load timings logged below.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// An expert's raw blocks copied out of the file. Gate and up are computed with one type: a file whose up
// tensor has another type than its gate is refused rather than misread.
Result<GgufExpertWeights> copy_expert(const GgufExpertMatrices& m, std::uint64_t hidden, std::uint64_t inter,
                                      const std::string& what) {
    // Only gate against up is checked: down may carry any type, kept apart in down_type. For
    // example a gate of Q4_K with an up of Q6_K is refused, and the message names both types.
    if (m.up.type != m.gate.type)
        return std::unexpected(fmt::format("{}: gate is {} but up is {}; gate and up must share one type", what,
                                           gguf::ggml_type_name(m.gate.type), gguf::ggml_type_name(m.up.type)));
    // The spans borrow the GGUF file's mapping, so the bytes are copied into owned vectors. The
    // GgufFile is a local of load_from_gguf, while these experts end up in the returned store.
    GgufExpertWeights e;
    e.gate.assign(m.gate.bytes.begin(), m.gate.bytes.end());
    e.up.assign(m.up.bytes.begin(), m.up.bytes.end());
    e.down.assign(m.down.bytes.begin(), m.down.bytes.end());
    e.hidden_size = hidden;
    e.intermediate_size = inter;
    // Types are kept as their integer GGML codes. gate_up_type stands for both gate and up, which
    // the check above made equal.
    e.gate_up_type = static_cast<std::uint32_t>(m.gate.type);
    e.down_type = static_cast<std::uint32_t>(m.down.type);
    return e;
}

// layers is indexed by position k in the loaded window, not by model layer, and each entry holds
// n_routed_experts experts. shared gets one expert per window layer when the config has shared
// experts and stays empty otherwise.
struct NativeExperts {
    std::vector<std::vector<GgufExpertWeights>> layers;
    std::vector<GgufExpertWeights> shared;
};

// Copies the raw blocks of MoE layers [start, start + count). The first error from any tensor
// lookup or type check ends the load, and everything copied so far is dropped.
Result<NativeExperts> load_native(const gguf::GgufFile& file, GgufExpertForm form, const ModelConfig& config,
                                  std::uint64_t start, std::uint64_t count) {
    spdlog::logger& log = log::weights();
    const std::uint64_t experts = config.n_routed_experts;
    const std::uint64_t hidden = config.hidden_size;
    const std::uint64_t inter = config.moe_intermediate_size;
    log.info("GGUF native mode — bypassing AVX2 cache, loading raw GGUF blocks");
    log.info("Loading CPU experts from GGUF native ({} layers × {} experts)...", count, experts);
    NativeExperts out;
    out.layers.reserve(count);
    for (std::uint64_t k = 0; k < count; ++k) {
        const auto layer_start = Clock::now();
        // MoE indices are shifted past the leading dense layers to give the model layer that names
        // the tensors. For example first_k_dense_replace = 3, start = 2 and k = 0 give model layer
        // 5.
        const std::uint64_t layer = config.first_k_dense_replace + start + k;
        std::vector<GgufExpertWeights> layer_experts;
        layer_experts.reserve(experts);
        for (std::uint64_t e = 0; e < experts; ++e) {
            auto m = gguf_routed_expert(file, form, config, layer, e);
            if (!m) return std::unexpected(std::move(m.error()));
            // The layout is logged once, for expert 0 of the first window layer only. Later layers
            // may carry other types, and those are not logged.
            if (k == 0 && e == 0)
                log.info("GGUF expert layout: gate/up={} ({} bytes/expert), down={} ({} bytes/expert)",
                         gguf::ggml_type_name(m->gate.type), m->gate.bytes.size(), gguf::ggml_type_name(m->down.type),
                         m->down.bytes.size());
            auto copied = copy_expert(*m, hidden, inter, fmt::format("Expert {} of layer {}", e, layer));
            if (!copied) return std::unexpected(std::move(copied.error()));
            layer_experts.push_back(std::move(*copied));
        }
        out.layers.push_back(std::move(layer_experts));
        const std::uint64_t done = k + 1;
        log.info("GGUF layer {}: {} experts copied in {:.1f}s [{}/{}]", layer, experts, seconds_since(layer_start),
                 done, count);
        // Memory use is logged every fifth layer and after the last one. For example count = 12
        // logs after layers 5, 10 and 12.
        if (done % 5 == 0 || done == count)
            syscheck::log_memory_usage(fmt::format("[GGUF] after {}/{} layers", done, count));
    }
    if (config.n_shared_experts > 0) {
        log.info("Loading shared experts from GGUF: n_shared={}, intermediate={}", config.n_shared_experts,
                 config.n_shared_experts * inter);
        for (std::uint64_t k = 0; k < count; ++k) {
            const std::uint64_t layer = config.first_k_dense_replace + start + k;
            auto m = gguf_shared_expert(file, config, layer);
            if (!m) return std::unexpected(std::move(m.error()));
            // A shared expert's intermediate size is n_shared_experts × moe_intermediate_size. For
            // example 2 × 1408 gives 2816 rows for gate and up.
            auto copied = copy_expert(*m, hidden, config.n_shared_experts * inter,
                                      fmt::format("Shared expert of layer {}", layer));
            if (!copied) return std::unexpected(std::move(copied.error()));
            out.shared.push_back(std::move(*copied));
        }
        log.info("Loaded {} shared expert layers from GGUF", out.shared.size());
    }
    return out;
}

}  // namespace

// Opens the model directory as a ModelSource and forwards to the overload below. An open failure
// is returned unchanged.
Result<WeightStore> WeightStore::load_from_gguf(const fs::path& model_dir, const fs::path& gguf_path,
                                                std::uint64_t group_size, std::optional<std::uint64_t> start_layer,
                                                std::optional<std::uint64_t> max_layers, std::uint8_t cpu_num_bits,
                                                std::uint8_t gpu_num_bits, bool gguf_native,
                                                const BuildLockOptions& lock_options) {
    Result<ModelSource> source = ModelSource::open(model_dir);
    if (!source) return std::unexpected(std::move(source.error()));
    return load_from_gguf(*source, gguf_path, group_size, start_layer, max_layers, cpu_num_bits, gpu_num_bits,
                          gguf_native, lock_options);
}

// Steps, in order: check the layer window, open the GGUF file and detect its expert form, load the
// Marlin GPU experts from the safetensors, then get the CPU experts either as raw blocks or
// through the GGUF-derived cache. The group size settled by the Marlin step names that cache.
Result<WeightStore> WeightStore::load_from_gguf(ModelSource& source, const fs::path& gguf_path,
                                                std::uint64_t group_size, std::optional<std::uint64_t> start_layer,
                                                std::optional<std::uint64_t> max_layers, std::uint8_t cpu_num_bits,
                                                std::uint8_t gpu_num_bits, bool gguf_native,
                                                const BuildLockOptions& lock_options, RecordLayout routed_layout) {
    const auto t0 = Clock::now();
    spdlog::logger& log = log::weights();
    const fs::path& model_dir = source.dir();
    const ModelConfig& config = source.config();
    const std::uint64_t fingerprint = source.fingerprint();

    // The window, checked before the GGUF file or any other file is read.
    const std::uint64_t total = config.total_moe_layers();
    if (auto ok = check_config_bounds(config, total); !ok) return std::unexpected(std::move(ok.error()));
    const std::uint64_t start = start_layer.value_or(0);
    if (start >= total) return std::unexpected(fmt::format("start_layer={} >= total MoE layers={}", start, total));
    // The window is clipped to the layers that remain. For example total = 58, start = 50 and
    // max_layers = 20 give count = 8.
    std::uint64_t count = total - start;
    if (max_layers) count = std::min(count, *max_layers);
    log.info("GGUF loading: hidden={}, intermediate={}, experts={}, top-{}, layers={}, cpu_bits={}", config.hidden_size,
             config.moe_intermediate_size, config.n_routed_experts, config.num_experts_per_tok, count, cpu_num_bits);

    log.info("Opening GGUF: {}", gguf_path.string());
    Result<gguf::GgufFile> file = gguf::GgufFile::open(gguf_path);
    if (!file) return std::unexpected(std::move(file.error()));
    const GgufExpertForm form = detect_gguf_expert_form(*file);
    log.info("GGUF expert format: {}", gguf_expert_form_text(form));

    const std::optional<std::uint64_t> hint = source.group_size_hint();
    // The source's group-size hint, when it has one, takes precedence over the requested size.
    // Both sizes are handed to load_marlin_experts, which returns the size it actually used.
    const std::uint64_t primary = hint.value_or(group_size);

    // Called by the Marlin step only when it has to build. It fetches the safetensors index and
    // checks that every expert tensor the configuration names is present. No passed check is
    // remembered, so each call repeats it.
    auto index_for_build = [&]() -> Result<const safetensors_io::SafetensorsIndex*> {
        Result<const safetensors_io::SafetensorsIndex*> index = source.index();
        if (!index) return index;
        Result<std::string> prefix = source.prefix();
        if (!prefix) return std::unexpected(std::move(prefix.error()));
        if (auto ok = check_expert_tensors((*index)->weight_map, *prefix, *source.encoding(), config, total); !ok)
            return std::unexpected(std::move(ok.error()));
        return index;
    };
    Result<MarlinExperts> marlin = load_marlin_experts(source, group_size, primary, total, start, count, gpu_num_bits,
                                                       lock_options, t0, index_for_build);
    if (!marlin) return std::unexpected(std::move(marlin.error()));
    // effective replaces the requested group size from here on, both in the store and in the CPU
    // cache name.
    const std::uint64_t effective = marlin->group_size;

    WeightStore store;
    store.config = config;
    store.group_size = effective;
    store.cpu_num_bits = cpu_num_bits;
    store.gpu_num_bits = gpu_num_bits;
    // The Marlin step may yield no contents. The GPU vectors then stay empty, and the final log
    // reports GPU=none.
    if (marlin->contents) {
        store.experts_gpu = std::move(marlin->contents->layers);
        store.shared_experts_gpu = std::move(marlin->contents->shared);
    }

    // Native mode never touches the CPU cache: raw GGML blocks go straight into experts_gguf, and
    // experts_cpu stays empty.
    if (gguf_native) {
        Result<NativeExperts> native = load_native(*file, form, config, start, count);
        if (!native) return std::unexpected(std::move(native.error()));
        store.experts_gguf = std::move(native->layers);
        store.shared_experts_gguf = std::move(native->shared);
    } else {
        // The cache is named after effective, so the CPU cache shares the group size the Marlin
        // step settled on.
        const fs::path path = cache_path_gguf_avx2(model_dir, effective);
        auto load = [&](const fs::path& p) {
            return load_gguf_cpu_cache(p, config, effective, total, fingerprint, start, count, routed_layout);
        };
        std::optional<CacheContents> cpu;
        std::optional<FileIdentity> invalid;
        // try_cache tells a missing file apart from one that is present but fails to load. In the
        // second case the file's identity is kept so the locked build can replace that exact file.
        CacheAttempt r = try_cache(path, load);
        if (r.contents) {
            log.info("Loaded GGUF→AVX2 CPU cache in {:.1f}s: w13=INT{}, w2=INT{}, {} layers", seconds_since(t0),
                     r.contents->w13_bits, r.contents->w2_bits, count);
            cpu = std::move(*r.contents);
        } else if (r.present) {
            log.warn("GGUF AVX2 cache invalid: {}", r.contents.error());
            invalid = r.invalid;
        }
        if (!cpu) {
            log.info("No GGUF→AVX2 cache found, building from GGUF...");
            // The build always covers all total MoE layers, not just the window. A later load with
            // another start or count can therefore read the same file.
            Result<std::uint64_t> built = build_gguf_cpu_cache_locked(model_dir, gguf_path, form, config, effective,
                                                                      fingerprint, total, lock_options, invalid);
            if (!built) return std::unexpected(std::move(built.error()));
            // The built file is read back with the same loader and the same window as the first
            // attempt, so the build and a direct load hand over identical contents.
            Result<CacheContents> after = load(path);
            if (!after) {
                // Without CPU experts no forward could run: the load fails rather than hand over a store that
                // cannot compute.
                log.warn("Failed to load built GGUF AVX2 cache: {}", after.error());
                return std::unexpected(
                    fmt::format("Failed to load built GGUF AVX2 cache {}: {}", path.string(), after.error()));
            }
            log.info("Loaded GGUF→AVX2 cache after build in {:.1f}s: w13=INT{}, w2=INT{}", seconds_since(t0),
                     after->w13_bits, after->w2_bits);
            cpu = std::move(*after);
        }
        // cpu holds a value on both paths here, because every failure above has already returned.
        store.experts_cpu = std::move(cpu->layers);
        store.shared_experts_cpu = std::move(cpu->shared);
    }
    // GPU reports Marlin whenever any Marlin layers were moved into the store, in either CPU mode.
    log.info("GGUF loading done ({}) in {:.1f}s: {} MoE layers, GPU={}", gguf_native ? "native" : "AVX2",
             seconds_since(t0), count, store.experts_gpu.empty() ? "none" : "Marlin");
    return store;
}

}  // namespace orvane::weights
