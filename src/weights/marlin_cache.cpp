/*
 * Computes the byte layout, file name, load and build of the Marlin expert cache.
 * marlin_expert_byte_sizes is the single size formula. marlin_record_bytes wraps it in a callback
 * keyed by group size and a shared flag, and that same callback goes to the expected-size check,
 * to load_cache and to streaming_build_cache, so all three agree on record lengths. Loading
 * supplies a reader lambda and building supplies a converter lambda; padding_of picks the down
 * padding for both. build_marlin_cache_locked runs the streaming build inside build_cache_locked.
 */
#include "weights/marlin_cache.hpp"

#include "core/checked.hpp"

#include <fmt/format.h>

namespace orvane::weights {

namespace {

// The lambda copies the three config fields, so the returned callback does not refer to `config`
// after this returns. Shared records use shared_intermediate_size(count, inter) with no down
// padding; routed records use the plain intermediate size with ByShape padding.
RecordBytesFn marlin_record_bytes(const ModelConfig& config, std::uint8_t width) {
    return [hidden = config.hidden_size, inter = config.moe_intermediate_size, count = config.n_shared_experts,
            width](std::uint64_t group_size, bool shared) {
        if (shared)
            return marlin_expert_byte_sizes(hidden, shared_intermediate_size(count, inter), group_size, width,
                                            MarlinDownPadding::None)
                .total();
        return marlin_expert_byte_sizes(hidden, inter, group_size, width, MarlinDownPadding::ByShape).total();
    };
}

// Must make the same routed/shared choice as marlin_record_bytes, or a reader or converter would
// lay records out differently from the sizes the cache file is checked against.
MarlinDownPadding padding_of(bool shared) { return shared ? MarlinDownPadding::None : MarlinDownPadding::ByShape; }

}  // namespace

std::filesystem::path cache_path_marlin(const std::filesystem::path& model_dir, std::uint64_t group_size,
                                        std::uint8_t width) {
    // INT4 keeps the name without a width, e.g. width 4, gs 64 gives experts_marlin_g64.bin, while
    // width 8, gs 128 gives experts_marlin_8b_g128.bin.
    const std::string name = width == 4 ? fmt::format("experts_marlin_g{}.bin", group_size)
                                        : fmt::format("experts_marlin_{}b_g{}.bin", width, group_size);
    return model_dir / kCacheDirName / name;
}

MarlinExpertByteSizes marlin_expert_byte_sizes(std::uint64_t hidden, std::uint64_t intermediate,
                                               std::uint64_t group_size, std::uint8_t width,
                                               MarlinDownPadding padding) {
    // Both checks throw rather than return an error, so callers must validate width and group size
    // first, as streaming_build_marlin_cache does for width.
    ORVANE_CHECK(width == 4 || width == 8, "Marlin width must be 4 or 8 bits, got {}", width);
    ORVANE_CHECK(group_size != 0, "group size must not be 0");
    // Each packed word holds 8 four-bit or 4 eight-bit values; the packed sizes below multiply
    // word counts by 4 bytes.
    const std::uint64_t per_word = width == 4 ? 8 : 4;
    // Only routed records can be padded, and only when marlin_down_padded accepts the shape; the
    // extra rows enlarge both w2 arrays, not w13.
    const std::uint64_t padded_hidden =
        padding == MarlinDownPadding::ByShape && marlin_down_padded(hidden, intermediate)
            ? hidden + kMarlinDownPadRows
            : hidden;
    // Example, H=2048, I=768, width 4, gs 128, unpadded: rows13=1536,
    // w13_packed=1536×256×4=1,572,864, w13_scales=1536×16×2=49,152, w2_packed=2048×96×4=786,432,
    // w2_scales=2048×6×2=24,576.
    const std::uint64_t rows13 = size_mul(2, intermediate);
    MarlinExpertByteSizes s;
    s.w13_packed = size_mul(size_mul(rows13, hidden / per_word), 4);
    s.w13_scales = size_mul(size_mul(rows13, hidden / group_size), 2);
    s.w2_packed = size_mul(size_mul(padded_hidden, intermediate / per_word), 4);
    s.w2_scales = size_mul(size_mul(padded_hidden, intermediate / group_size), 2);
    // Each product is already checked by size_mul; this check covers the sum, so total() on the
    // result cannot wrap.
    ORVANE_CHECK(checked_add(s.w13_packed, s.w13_scales, s.w2_packed, s.w2_scales).has_value(),
                 "Marlin record of H={} I={} overflows 64 bits", hidden, intermediate);
    return s;
}

std::uint64_t expected_marlin_cache_size(const ModelConfig& config, std::uint64_t group_size, std::uint8_t width,
                                         std::uint64_t num_layers) {
    const RecordBytesFn bytes = marlin_record_bytes(config, width);
    const std::uint64_t shared = config.n_shared_experts;
    // The shared record size is computed only when the model has shared experts; with none, the
    // shared term passed is 0.
    return cache_file_size(num_layers, config.n_routed_experts, bytes(group_size, false), shared,
                           shared > 0 ? bytes(group_size, true) : 0);
}

UnifiedExpertWeights read_marlin_expert(std::span<const std::uint8_t> bytes, std::size_t& offset,
                                        std::uint64_t hidden, std::uint64_t intermediate, std::uint64_t group_size,
                                        std::uint8_t width, MarlinDownPadding padding) {
    // The width is passed twice, so both weight sets of the record are read with the same width.
    return read_expert_record(bytes, offset,
                              marlin_expert_byte_sizes(hidden, intermediate, group_size, width, padding), hidden,
                              intermediate, group_size, width, width);
}

Result<CacheContents> load_marlin_cache(const std::filesystem::path& path, const ModelConfig& config,
                                        std::uint64_t group_size, std::uint64_t num_layers,
                                        std::uint64_t fingerprint, std::uint64_t start, std::uint64_t count,
                                        std::uint8_t width) {
    const CacheReadRequest request{CacheKind::Marlin, path, config, group_size, num_layers,
                                   fingerprint, start, count, width};
    const std::uint64_t hidden = config.hidden_size;
    const std::uint64_t inter = config.moe_intermediate_size;
    const std::uint64_t shared_inter = config.n_shared_experts * inter;  // checked by the size arithmetic first
    // The reader lambda captures locals by reference; they stay valid because load_cache finishes
    // before this function returns.
    return load_cache(request, marlin_record_bytes(config, width),
                      [&](std::span<const std::uint8_t> bytes, std::size_t& offset, bool shared) {
                          return read_marlin_expert(bytes, offset, hidden, shared ? shared_inter : inter, group_size,
                                                    width, padding_of(shared));
                      });
}

Result<std::uint64_t> streaming_build_marlin_cache(const std::filesystem::path& model_dir, const ModelConfig& config,
                                                   std::uint64_t group_size, std::uint64_t num_layers,
                                                   const std::filesystem::path& cache_path,
                                                   std::uint64_t fingerprint, std::uint8_t width,
                                                   const safetensors_io::SafetensorsIndex* index) {
    // Unlike marlin_expert_byte_sizes, a bad width here becomes an error result instead of a
    // throw.
    if (width != 4 && width != 8)
        return std::unexpected(fmt::format("Marlin cache width must be 4 or 8, got {}", width));
    // Done before the build so the streaming build finds a pool to run on.
    init_build_pool();
    StreamingBuildRequest request;
    request.kind = CacheKind::Marlin;
    request.model_dir = model_dir;
    request.index = index;  // read by the build when not given
    request.config = config;
    request.fingerprint = fingerprint;
    request.group_size = group_size;
    request.width = width;
    request.num_layers = num_layers;
    request.cache_path = cache_path;
    // The converter and the size callback use the same padding_of choice, so written records match
    // the sizes used to check the file.
    return streaming_build_cache(
        request,
        [width](const ExpertWeights& expert, bool shared) {
            return UnifiedExpertWeights::from_expert_weights_marlin(expert, width, padding_of(shared));
        },
        marlin_record_bytes(config, width));
}

Result<std::uint64_t> build_marlin_cache_locked(const std::filesystem::path& model_dir, const ModelConfig& config,
                                                std::uint64_t group_size, std::uint64_t cache_group_size,
                                                std::uint64_t fingerprint, std::uint64_t num_layers,
                                                std::uint8_t width, const BuildLockOptions& options,
                                                const std::optional<FileIdentity>& invalid,
                                                const safetensors_io::SafetensorsIndex* index) {
    const std::filesystem::path cache_path = cache_path_marlin(model_dir, cache_group_size, width);
    // The path callback lets the lock logic name the cache after whatever group size the build
    // ends up using; it copies model_dir and width, so it does not depend on this frame.
    const CacheLockSpec lock_spec{"Marlin", width, cache_group_size, cache_path,
                                  [model_dir, width](std::uint64_t gs) { return cache_path_marlin(model_dir, gs, width); },
                                  num_layers, invalid};
    // The build lambda captures by reference and is called from inside build_cache_locked, before
    // this function returns.
    return build_cache_locked(
        lock_spec,
        [&]() {
            return streaming_build_marlin_cache(model_dir, config, group_size, num_layers, cache_path, fingerprint,
                                                width, index);
        },
        options);
}

}  // namespace orvane::weights
