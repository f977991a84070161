/*
 * Wraps one model directory, holding its parsed config and fingerprint and filling in, on first
 * use, the safetensors index, the expert prefix and the checkpoint encoding. The index result,
 * including a failure, is stored, so later calls repeat it without rereading the file. prefix()
 * and encoding() each call index() first and cache their own results; group_size_hint() builds on
 * all three and opens shard files on every call.
 */
#include "weights/model_source.hpp"

#include <set>

#include <fmt/format.h>

#include "core/logging.hpp"

namespace orvane::weights {

// Any config error is passed up unchanged, with no index read yet.
Result<ModelSource> ModelSource::open(const std::filesystem::path& dir) {
    Result<LoadedModelConfig> loaded = load_model_config(dir);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return with_config(dir, std::move(*loaded));
}

// Reads no files; the index and everything derived from it wait for the first call that needs
// them.
ModelSource ModelSource::with_config(const std::filesystem::path& dir, LoadedModelConfig config) {
    ModelSource source;
    source.dir_ = dir;
    source.loaded_ = std::move(config);
    return source;
}

// Only the first call touches the file. A read failure sets index_unreadable_, while a parse
// failure does not; index_error_detail_ keeps the bare reader or parser text without the prefix
// that the returned error adds.
Result<const safetensors_io::SafetensorsIndex*> ModelSource::index() {
    if (!index_) {
        Result<std::string> text = read_text_file(dir_ / safetensors_io::kIndexFileName);
        if (!text) {
            index_unreadable_ = true;
            index_error_detail_ = text.error();
            index_ = std::unexpected(fmt::format("Failed to read safetensors index: {}", text.error()));
        } else if (Result<safetensors_io::SafetensorsIndex> parsed = safetensors_io::parse_safetensors_index(*text)) {
            index_ = std::move(*parsed);
        } else {
            index_error_detail_ = parsed.error();
            index_ = std::unexpected(fmt::format("Failed to parse safetensors index: {}", parsed.error()));
        }
    }
    // On success the pointer refers to the index stored in this object.
    if (!*index_) return std::unexpected(index_->error());
    return &**index_;
}

// prefix_ stores detect_expert_prefix's Result, so its error is cached too; an index failure
// stores nothing here and comes back from index()'s own cache on the next call.
Result<std::string> ModelSource::prefix() {
    if (!prefix_) {
        Result<const safetensors_io::SafetensorsIndex*> idx = index();
        if (!idx) return std::unexpected(std::move(idx.error()));
        prefix_ = detect_expert_prefix((*idx)->weight_map);
    }
    return *prefix_;
}

// encoding_ is set only once the index has been read; index failures are returned without being
// stored here.
Result<CheckpointEncoding> ModelSource::encoding() {
    if (!encoding_) {
        Result<const safetensors_io::SafetensorsIndex*> idx = index();
        if (!idx) return std::unexpected(std::move(idx.error()));
        encoding_ = detect_checkpoint_encoding((*idx)->weight_map);
    }
    return *encoding_;
}

std::optional<std::uint64_t> ModelSource::group_size_hint() {
    const Result<std::string> pre = prefix();
    if (!pre) return std::nullopt;
    // Dereferencing is valid here: prefix() succeeded, so index() has a cached success, and
    // encoding() below cannot fail on the index.
    const WeightMap& weight_map = (*index())->weight_map;
    const ModelConfig& config = loaded_.config;
    if (*encoding() == CheckpointEncoding::Mxfp4) {
        const std::uint64_t m = std::min(config.hidden_size, config.moe_intermediate_size);
        // Example: hidden 2880, intermediate 2880 gives m=2880; 2880 % 128 = 64, 2880 % 64 = 0, so
        // the hint is 64.
        const std::uint64_t hint = m % 128 == 0 ? 128 : m % 64 == 0 ? 64 : 32;
        log::weights().info("MXFP4 model: using group_size={} (hidden={}, intermediate={})", hint, config.hidden_size,
                            config.moe_intermediate_size);
        return hint;
    }
    // Probes expert 0's gate_proj in the first MoE layer, numbered first_k_dense_replace.
    const std::string base = fmt::format("{}.layers.{}.mlp.experts.0.gate_proj", *pre, config.first_k_dense_replace);
    const auto packed = weight_map.find(base + ".weight_packed");
    const auto scale = weight_map.find(base + ".weight_scale");
    const auto shape = weight_map.find(base + ".weight_shape");
    // Without all three tensors the checkpoint is not treated as pre-quantized and no hint is
    // given.
    if (packed == weight_map.end() || scale == weight_map.end() || shape == weight_map.end()) return std::nullopt;

    ShardMap shards;  // closed on return
    // The set opens a shard holding both the scale and the shape only once; the packed tensor's
    // shard is not opened.
    for (const std::string& shard_name : std::set<std::string>{scale->second, shape->second}) {
        auto file = safetensors_io::MmapSafetensors::open(dir_ / shard_name);
        // A shard that fails to open gives no hint, silently, unlike a failed detection below,
        // which is logged.
        if (!file) return std::nullopt;
        shards.emplace(shard_name, std::move(*file));
    }
    auto group_size = detect_prequant_group_size(weight_map, *pre, config.first_k_dense_replace, shards);
    if (!group_size) {
        log::weights().warn("Failed to detect pre-quantized group_size: {}", group_size.error());
        return std::nullopt;
    }
    log::weights().info("Detected pre-quantized group_size={} for cache path", *group_size);
    return *group_size;
}

std::optional<std::uint64_t> detect_group_size_hint(const std::filesystem::path& model_dir, const ModelConfig& config) {
    // The fingerprint is set to 0 because only the group size hint is asked for.
    return ModelSource::with_config(model_dir, LoadedModelConfig{config, 0}).group_size_hint();
}

}  // namespace orvane::weights
