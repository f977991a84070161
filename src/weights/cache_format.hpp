#pragma once
// The layout of the CPU expert cache, the Marlin cache and the GGUF-derived CPU cache files: the 64-byte
// header, the record arithmetic, the group-size rule of their builds, and each kind's names and texts.
//
// All three files are a header followed by expert records without any padding: routed records for MoE layer
// 0 … L−1, expert 0 … E−1, then (when the model has shared experts) one shared record per layer. A record
// is four raw little-endian arrays: w13 packed (u32 words), w13 scales (BF16), w2 packed, w2 scales.
//
// Header (little-endian): magic "ORVA" | u32 version | u64 H | u64 I | u64 E | u64 L | u64 group size |
// u64 configuration fingerprint | then, in the CPU file, u32 shared experts S, u8 width, 3 zero bytes; in
// the Marlin file, u64 S (the width is part of its name); in the GGUF-derived file, u16 S, 4 zero bytes,
// u8 w13 width, u8 w2 width (its records may hold w13 and w2 in different widths).
//
// Files are only ever published complete: the builder writes "<name>.bin.tmp" and renames it. A build that
// fails removes its temporary file and leaves nothing at the final name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane::weights {

// Folder of the cache files inside the model directory.
inline constexpr const char* kCacheDirName = ".orvane_cache";
inline constexpr std::size_t kCacheHeaderBytes = 64;
inline constexpr std::array<std::uint8_t, 4> kCacheMagic = {'O', 'R', 'V', 'A'};
// Size of the builder's write buffer: batches the many small arrays of a layer.
inline constexpr std::size_t kCacheWriteBufferBytes = std::size_t{4} << 20;

enum class CacheKind {
    Cpu,     // version 4, S as u32 followed by the width byte
    Marlin,  // version 3, S as u64
    Gguf,    // version 5, S as u16, then the w13 and w2 widths in bytes 62 and 63
};

inline constexpr std::uint32_t kCpuCacheVersion = 4;
inline constexpr std::uint32_t kMarlinCacheVersion = 3;
inline constexpr std::uint32_t kGgufCacheVersion = 5;

// The header fields. `width` is only stored in the CPU file and, as the w13 width, in the GGUF-derived file
// (read back as 0 from a Marlin file); `w2_width` only in the GGUF-derived file.
struct CacheHeader {
    std::uint32_t version = 0;
    std::uint64_t hidden = 0;
    std::uint64_t intermediate = 0;
    std::uint64_t experts = 0;
    std::uint64_t layers = 0;
    std::uint64_t group_size = 0;
    std::uint64_t fingerprint = 0;
    std::uint64_t shared = 0;
    std::uint8_t width = 0;
    std::uint8_t w2_width = 0;

    friend bool operator==(const CacheHeader&, const CacheHeader&) = default;
};

// The 64 header bytes with the magic. In the CPU form S must fit in 32 bits, in the GGUF-derived form in 16
// (InternalError otherwise).
std::array<std::uint8_t, kCacheHeaderBytes> encode_cache_header(CacheKind kind, const CacheHeader& header);
// Whether the bytes start with the magic (false when fewer than four).
bool has_cache_magic(std::span<const std::uint8_t> bytes);
// The fields of the first 64 bytes, each read with memcpy at its offset (no alignment is assumed).
// `bytes` must hold at least 64 bytes (InternalError otherwise); the magic is not checked here.
CacheHeader decode_cache_header(CacheKind kind, std::span<const std::uint8_t> bytes);

// S × I, the intermediate size of a shared record; InternalError when it does not fit in 64 bits.
std::uint64_t shared_intermediate_size(std::uint64_t shared_experts, std::uint64_t intermediate);

// 64 + L × E × P + (S > 0 ? L × P_s : 0). InternalError when it does not fit in 64 bits.
std::uint64_t cache_file_size(std::uint64_t layers, std::uint64_t experts, std::uint64_t record_bytes,
                              std::uint64_t shared, std::uint64_t shared_record_bytes);

// The group-size divisibility rule for BF16 and MXFP4 checkpoints: with m = min(H, I), a group size above
// 32 that does not divide m is halved until it does, a halving from 65 or less being the last one
// (128 → 64 for m = 2880; 128 → 64 → 32 for m = 96).
std::uint64_t adjusted_group_size(std::uint64_t requested, std::uint64_t hidden, std::uint64_t intermediate);

// The names and texts of one cache kind in messages and log lines, described once. Each format takes the
// arguments its comment lists, in that order (a text may leave some unused).
struct CacheTexts {
    const char* name;              // "CPU" / "Marlin" / "GGUF CPU"
    std::uint32_t version;
    const char* load_label;        // loader log lines; {width}
    const char* build_label;       // memory-usage labels of the build
    const char* build_start;       // {width} {layers} {path}
    const char* built;             // {width} {GB} {seconds} {GB/s}
    const char* adjusted;          // {requested} {effective} {requested}
    const char* mxfp4;             // {width}
    const char* layer_progress;    // the build's progress name
    const char* convert_word;      // what the build does to each expert
    const char* shared_start;      // {layers}
    const char* shared_loaded;     // {count} {width}
    const char* create_failed;     // {error}
    const char* rename_failed;     // {error}
    const char* opening_shards;    // {shards opened} {shards}
};

const CacheTexts& cache_texts(CacheKind kind);

}  // namespace orvane::weights
