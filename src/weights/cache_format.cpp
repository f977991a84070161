/*
 * Encodes and decodes the 64-byte cache header by copying each field with memcpy at a fixed
 * offset. The three kinds differ only in how bytes 56 to 63 hold the shared-expert count and the
 * widths. The file also holds the per-kind message tables that the builder and the reader look up
 * through cache_texts. The rest is the overflow-checked size arithmetic from which the reader
 * computes the exact file length it expects, and the pure group-size rule.
 */
#include "weights/cache_format.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/checked.hpp"
#include "core/errors.hpp"

namespace orvane::weights {

namespace {

template <class T>
void put(std::array<std::uint8_t, kCacheHeaderBytes>& out, std::size_t offset, T value) {
    std::memcpy(out.data() + offset, &value, sizeof(T));
}

// Reads a T at any offset without needing alignment. Callers keep offset + sizeof(T) inside
// `bytes`, which decode_cache_header ensures by checking for 64 bytes first.
template <class T>
T get(std::span<const std::uint8_t> bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

}  // namespace

// ---- the texts of the two caches -------------------------------------------------------------------------

const CacheTexts& cache_texts(CacheKind kind) {
    // The tables are static constexpr, so the returned reference and its string pointers stay
    // valid for the whole run of the program.
    static constexpr CacheTexts kCpu = {
        "CPU",
        kCpuCacheVersion,
        "CPU INT{}",
        "streaming_build_cpu_cache",
        "Streaming build CPU INT{} cache: {} MoE layers from safetensors → {}",
        "CPU INT{} cache built: {:.1f} GB in {:.1f}s ({:.1f} GB/s)",
        "CPU cache: adjusted group_size {} → {} (model dimensions not divisible)",
        "Detected MXFP4 experts — will dequant to BF16 then quantize to CPU INT{}",
        "CPU cache",
        "transpose",
        "Streaming shared experts for CPU cache ({} layers)...",
        "  Loaded {} shared experts (CPU INT{})",
        "Failed to create CPU cache file: {}",
        "Failed to rename CPU cache file: {}",
        "Opening {}/{} safetensors shards for CPU cache build",
    };
    // The Marlin "built" text names arguments {1} to {3}, so the width passed first is left
    // unused.
    static constexpr CacheTexts kMarlin = {
        "Marlin",
        kMarlinCacheVersion,
        "MARLIN",
        "streaming_build_marlin_cache",
        "Streaming build MARLIN cache (INT{}): {} MoE layers from safetensors → {}",
        "Marlin cache built: {1:.1f} GB in {2:.1f}s ({3:.1f} GB/s)",
        "Adjusted group_size {} → {} (model dimensions not divisible by {})",
        "Detected MXFP4 pre-quantized experts — will dequant to BF16 then quantize to INT{}",
        "Marlin cache",
        "repack",
        "Streaming shared experts ({} layers)...",
        "  Loaded {} shared experts (Marlin)",
        "Failed to create cache file: {}",
        "Failed to rename cache file: {}",
        "Opening {}/{} safetensors shards (mmap, near-zero RAM)",
    };
    // The GGUF-derived cache has its own builder (gguf_cache.cpp); the texts of the safetensors build are
    // given for completeness.
    static constexpr CacheTexts kGguf = {
        "GGUF CPU",
        kGgufCacheVersion,
        "GGUF→AVX2 CPU",
        "streaming_build_cpu_cache_from_gguf",
        "Building GGUF→AVX2 CPU cache: {1} MoE layers → {2}",
        "GGUF→AVX2 cache built: {1:.1f} GB in {2:.1f}s ({3:.1f} GB/s)",
        "GGUF CPU cache: adjusted group_size {} → {} (model dimensions not divisible)",
        "",
        "GGUF→AVX2 cache",
        "convert",
        "Streaming shared experts for GGUF cache ({} layers)...",
        "  Loaded {} shared experts (GGUF→AVX2)",
        "Failed to create GGUF CPU cache file: {}",
        "Failed to rename GGUF CPU cache file: {}",
        "",
    };
    switch (kind) {
        case CacheKind::Cpu: return kCpu;
        case CacheKind::Marlin: return kMarlin;
        case CacheKind::Gguf: return kGguf;
    }
    // Reached only for a value outside the three enumerators.
    return kCpu;
}

// ---- header -----------------------------------------------------------------------------------------------

std::array<std::uint8_t, kCacheHeaderBytes> encode_cache_header(CacheKind kind, const CacheHeader& header) {
    // Zero-initialized, so bytes that no field covers stay zero: bytes 61 to 63 in the CPU form,
    // and bytes 58 to 61 in the GGUF-derived form.
    std::array<std::uint8_t, kCacheHeaderBytes> out{};
    std::memcpy(out.data(), kCacheMagic.data(), kCacheMagic.size());
    // The version is written as given and is not taken from `kind`, so the caller must set the
    // version that belongs to the kind.
    put<std::uint32_t>(out, 4, header.version);
    put<std::uint64_t>(out, 8, header.hidden);
    put<std::uint64_t>(out, 16, header.intermediate);
    put<std::uint64_t>(out, 24, header.experts);
    put<std::uint64_t>(out, 32, header.layers);
    put<std::uint64_t>(out, 40, header.group_size);
    put<std::uint64_t>(out, 48, header.fingerprint);
    if (kind == CacheKind::Cpu) {
        // CPU form: bytes 56 to 59 hold S and byte 60 the width. A larger S raises InternalError
        // instead of being truncated.
        ORVANE_CHECK(header.shared <= std::numeric_limits<std::uint32_t>::max(),
                     "shared expert count {} does not fit the CPU cache header", header.shared);
        put<std::uint32_t>(out, 56, static_cast<std::uint32_t>(header.shared));
        out[60] = header.width;
    } else if (kind == CacheKind::Gguf) {
        // GGUF-derived form: bytes 56 and 57 hold S, and bytes 62 and 63 the w13 and w2 widths. An
        // S above 65535 raises InternalError.
        ORVANE_CHECK(header.shared <= std::numeric_limits<std::uint16_t>::max(),
                     "shared expert count {} does not fit the GGUF CPU cache header", header.shared);
        put<std::uint16_t>(out, 56, static_cast<std::uint16_t>(header.shared));
        out[62] = header.width;
        out[63] = header.w2_width;
    } else {
        // Marlin form: S fills bytes 56 to 63 and no width is stored.
        put<std::uint64_t>(out, 56, header.shared);
    }
    return out;
}

bool has_cache_magic(std::span<const std::uint8_t> bytes) {
    // The length test runs first, so std::equal never reads past a short span; only the first four
    // bytes are compared.
    return bytes.size() >= kCacheMagic.size() && std::equal(kCacheMagic.begin(), kCacheMagic.end(), bytes.begin());
}

CacheHeader decode_cache_header(CacheKind kind, std::span<const std::uint8_t> bytes) {
    ORVANE_CHECK(bytes.size() >= kCacheHeaderBytes, "cache header needs {} bytes, got {}", kCacheHeaderBytes,
                 bytes.size());
    CacheHeader h;
    h.version = get<std::uint32_t>(bytes, 4);
    h.hidden = get<std::uint64_t>(bytes, 8);
    h.intermediate = get<std::uint64_t>(bytes, 16);
    h.experts = get<std::uint64_t>(bytes, 24);
    h.layers = get<std::uint64_t>(bytes, 32);
    h.group_size = get<std::uint64_t>(bytes, 40);
    h.fingerprint = get<std::uint64_t>(bytes, 48);
    // Mirrors the layout choice of encode_cache_header. A Marlin header leaves width and w2_width
    // at 0.
    if (kind == CacheKind::Cpu) {
        h.shared = get<std::uint32_t>(bytes, 56);
        h.width = bytes[60];
    } else if (kind == CacheKind::Gguf) {
        h.shared = get<std::uint16_t>(bytes, 56);
        h.width = bytes[62];
        h.w2_width = bytes[63];
    } else {
        h.shared = get<std::uint64_t>(bytes, 56);
    }
    return h;
}

// ---- arithmetic -------------------------------------------------------------------------------------------

std::uint64_t shared_intermediate_size(std::uint64_t shared_experts, std::uint64_t intermediate) {
    const auto s = orvane::checked_mul_add(shared_experts, intermediate, 0);
    ORVANE_CHECK(s.has_value(), "shared expert intermediate size {} × {} overflows 64 bits", shared_experts,
                 intermediate);
    return *s;
}

std::uint64_t cache_file_size(std::uint64_t layers, std::uint64_t experts, std::uint64_t record_bytes,
                              std::uint64_t shared, std::uint64_t shared_record_bytes) {
    // Builds L × E, then L × E × P + 64, then adds L × P_s, checking each step for overflow. A
    // failed step leaves the optional empty, and the steps after it are skipped.
    std::optional<std::uint64_t> routed = orvane::checked_mul_add(layers, experts, 0);
    if (routed) routed = orvane::checked_mul_add(*routed, record_bytes, kCacheHeaderBytes);
    // The shared term is added only when S > 0, so shared_record_bytes is otherwise ignored. For
    // example L = 2, E = 3, P = 10, S = 1 and P_s = 5 give 2 × 3 × 10 + 64 + 2 × 5 = 134.
    if (routed && shared > 0) routed = orvane::checked_mul_add(layers, shared_record_bytes, *routed);
    ORVANE_CHECK(routed.has_value(), "cache of {} layers × {} experts × {} bytes (+ {} bytes per shared record) "
                 "overflows 64 bits", layers, experts, record_bytes, shared_record_bytes);
    return *routed;
}

std::uint64_t adjusted_group_size(std::uint64_t requested, std::uint64_t hidden, std::uint64_t intermediate) {
    const std::uint64_t m = std::min(hidden, intermediate);
    std::uint64_t gs = requested;
    while (gs > 32 && m % gs != 0) {
        // A step from 65 or less ends the loop even when the result still does not divide m: a
        // request of 48 with m = 100 gives 24.
        const bool last = gs <= 65;
        gs /= 2;
        if (last) break;
    }
    return gs;
}

}  // namespace orvane::weights
