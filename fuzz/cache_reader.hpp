#pragma once
// The expert cache readers fed whole files: each input is a complete cache file, read by the real reader
// (load_cpu_cache / load_marlin_cache / load_gguf_cpu_cache) against one fixed small configuration, once for
// all layers and once for the window [1, 2).
//
// The configuration: H = I = 16 (so routed Marlin records carry the padded down matrix and the shared
// record's intermediate size equals H), E = 2 routed experts, 3 layers of which the first is dense (L = 2
// MoE layers), S = 1 shared expert, group size 16, width 4. A valid CPU file is 2,944 bytes, a valid Marlin
// file 5,504; a valid GGUF-derived file (its widths are its own; the seed has INT4 w13 and INT8 w2) 3,712.
//
// Any file may be refused with a message. An accepted file yields exactly the requested window: E records
// per layer and one shared record per layer, each with the array sizes of the format.
//
// ORVANE_FUZZ_WRITE_SEED=<path> makes the harness write a valid file of its kind (records of a fixed byte
// pattern, through the cache writer) to <path> and exit: the corpus's valid seed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common.hpp"
#include "core/errors.hpp"
#include "weights/cache_format.hpp"
#include "weights/cache_reader.hpp"
#include "weights/cache_writer.hpp"
#include "weights/config.hpp"
#include "weights/cpu_cache.hpp"
#include "weights/gguf_cache.hpp"
#include "weights/marlin_cache.hpp"
#include "weights/unified.hpp"

namespace orvane::fuzz {

inline constexpr std::string_view kCacheConfigText =
    R"({"hidden_size": 16, "moe_intermediate_size": 16, "n_routed_experts": 2, "num_experts_per_tok": 2, )"
    R"("num_hidden_layers": 3, "first_k_dense_replace": 1, "n_shared_experts": 1})";
inline constexpr std::uint64_t kCacheGroupSize = 16;
inline constexpr std::uint8_t kCacheWidth = 4;

inline const weights::ModelConfig& cache_config() {
    static const weights::ModelConfig config = [] {
        auto c = weights::ModelConfig::from_json(nlohmann::json::parse(kCacheConfigText));
        if (!c) finding("the harness configuration does not parse");
        return *c;
    }();
    return config;
}

inline std::uint64_t cache_fingerprint() { return weights::config_fingerprint(kCacheConfigText); }

// Widths of the GGUF-derived seed.
inline constexpr std::uint8_t kGgufSeedW13 = 4;
inline constexpr std::uint8_t kGgufSeedW2 = 8;

// The four array sizes of a record of the format (shared: the layer's shared record); the GGUF-derived file's
// with the given widths.
inline weights::ExpertByteSizes cache_record_sizes(weights::CacheKind kind, bool shared,
                                                   std::uint8_t w13 = kGgufSeedW13, std::uint8_t w2 = kGgufSeedW2) {
    const weights::ModelConfig& c = cache_config();
    const std::uint64_t inter = shared ? c.n_shared_experts * c.moe_intermediate_size : c.moe_intermediate_size;
    if (kind == weights::CacheKind::Gguf)
        return weights::cpu_expert_byte_sizes_mixed(c.hidden_size, inter, kCacheGroupSize, w13, w2);
    if (kind == weights::CacheKind::Cpu)
        return weights::cpu_expert_byte_sizes(c.hidden_size, inter, kCacheGroupSize, kCacheWidth);
    return weights::marlin_expert_byte_sizes(c.hidden_size, inter, kCacheGroupSize, kCacheWidth,
                                             shared ? weights::MarlinDownPadding::None
                                                    : weights::MarlinDownPadding::ByShape);
}

inline Result<weights::CacheContents> read_cache(weights::CacheKind kind, const std::string& path, std::uint64_t start,
                                                 std::uint64_t count) {
    const weights::ModelConfig& c = cache_config();
    const std::uint64_t layers = c.total_moe_layers();
    if (kind == weights::CacheKind::Gguf)
        return weights::load_gguf_cpu_cache(path, c, kCacheGroupSize, layers, cache_fingerprint(), start, count);
    if (kind == weights::CacheKind::Cpu)
        return weights::load_cpu_cache(path, c, kCacheGroupSize, layers, cache_fingerprint(), start, count,
                                       kCacheWidth);
    return weights::load_marlin_cache(path, c, kCacheGroupSize, layers, cache_fingerprint(), start, count,
                                      kCacheWidth);
}

inline void check_record(const weights::UnifiedExpertWeights& record, const weights::ExpertByteSizes& want) {
    ORVANE_FUZZ_EXPECT(record.w13_packed.size() * 4 == want.w13_packed);
    ORVANE_FUZZ_EXPECT(record.w13_scales.size() * 2 == want.w13_scales);
    ORVANE_FUZZ_EXPECT(record.w2_packed.size() * 4 == want.w2_packed);
    ORVANE_FUZZ_EXPECT(record.w2_scales.size() * 2 == want.w2_scales);
}

inline void check_window(weights::CacheKind kind, const weights::CacheContents& contents, std::uint64_t count) {
    const weights::ModelConfig& c = cache_config();
    // The GGUF-derived file's records have the widths of its header, each 4 or 8.
    const bool gguf = kind == weights::CacheKind::Gguf;
    if (gguf) {
        ORVANE_FUZZ_EXPECT(contents.w13_bits == 4 || contents.w13_bits == 8);
        ORVANE_FUZZ_EXPECT(contents.w2_bits == 4 || contents.w2_bits == 8);
    }
    const std::uint8_t w13 = gguf ? contents.w13_bits : kGgufSeedW13;
    const std::uint8_t w2 = gguf ? contents.w2_bits : kGgufSeedW2;
    ORVANE_FUZZ_EXPECT(contents.layers.size() == count);
    for (const auto& layer : contents.layers) {
        ORVANE_FUZZ_EXPECT(layer.size() == c.n_routed_experts);
        for (const auto& record : layer) {
            check_record(record, cache_record_sizes(kind, false, w13, w2));
            if (gguf) ORVANE_FUZZ_EXPECT(record.w13_bits == w13 && record.w2_bits == w2);
        }
    }
    ORVANE_FUZZ_EXPECT(contents.shared.size() == count);
    for (const auto& record : contents.shared) check_record(record, cache_record_sizes(kind, true, w13, w2));
}

// Writes a valid file of the kind to `path` through the cache writer.
inline void write_seed(weights::CacheKind kind, const char* path) {
    const weights::ModelConfig& c = cache_config();
    auto out = weights::CacheFileWriter::create(path);
    if (!out) finding("cannot create the seed file");
    weights::CacheHeader header;
    header.version = kind == weights::CacheKind::Cpu    ? weights::kCpuCacheVersion
                     : kind == weights::CacheKind::Gguf ? weights::kGgufCacheVersion
                                                        : weights::kMarlinCacheVersion;
    header.hidden = c.hidden_size;
    header.intermediate = c.moe_intermediate_size;
    header.experts = c.n_routed_experts;
    header.layers = c.total_moe_layers();
    header.group_size = kCacheGroupSize;
    header.fingerprint = cache_fingerprint();
    header.shared = c.n_shared_experts;
    header.width = kind == weights::CacheKind::Cpu ? kCacheWidth : kind == weights::CacheKind::Gguf ? kGgufSeedW13 : 0;
    header.w2_width = kind == weights::CacheKind::Gguf ? kGgufSeedW2 : 0;
    if (!weights::write_cache_header(*out, kind, header)) finding("cannot write the seed header");
    std::uint32_t pattern = 0x01020304;
    auto record = [&](bool shared) {
        const weights::ExpertByteSizes sizes = cache_record_sizes(kind, shared);
        weights::UnifiedExpertWeights r;
        r.w13_packed.resize(sizes.w13_packed / 4);
        r.w13_scales.resize(sizes.w13_scales / 2);
        r.w2_packed.resize(sizes.w2_packed / 4);
        r.w2_scales.resize(sizes.w2_scales / 2);
        for (auto& w : r.w13_packed) w = pattern++;
        for (auto& s : r.w13_scales) s = static_cast<std::uint16_t>(0x3F80 + (pattern++ & 0x3F));
        for (auto& w : r.w2_packed) w = pattern++;
        for (auto& s : r.w2_scales) s = static_cast<std::uint16_t>(0x3F80 + (pattern++ & 0x3F));
        if (!weights::write_expert_record(*out, r)) finding("cannot write a seed record");
    };
    for (std::uint64_t l = 0; l < c.total_moe_layers(); ++l)
        for (std::uint64_t e = 0; e < c.n_routed_experts; ++e) record(false);
    for (std::uint64_t l = 0; l < c.total_moe_layers(); ++l) record(true);
    if (!out->finish()) finding("cannot finish the seed file");
    std::exit(0);
}

inline void init_cache_harness(weights::CacheKind kind) {
    quiet_logging();
    (void)cache_config();
    if (const char* seed = std::getenv("ORVANE_FUZZ_WRITE_SEED")) write_seed(kind, seed);
}

inline void run_cache_input(weights::CacheKind kind, const std::uint8_t* data, std::size_t size) {
    static MemFile file;
    file.assign(data, size);
    const std::uint64_t layers = cache_config().total_moe_layers();

    const auto all = read_cache(kind, file.path(), 0, layers);
    if (!all) {
        ORVANE_FUZZ_EXPECT(!all.error().empty());
        return;
    }
    check_window(kind, *all, layers);

    const auto window = read_cache(kind, file.path(), 1, 1);
    if (!window) finding("a file accepted whole is refused for the window [1, 2)");
    check_window(kind, *window, 1);
    // The window holds the same records as the whole read.
    ORVANE_FUZZ_EXPECT(window->layers[0] == all->layers[1]);
    ORVANE_FUZZ_EXPECT(window->shared[0] == all->shared[1]);
}

}  // namespace orvane::fuzz
