#pragma once
// The GGUF-derived CPU cache: the routed (and shared) experts of a GGUF file, dequantized to f32 once,
// requantized into the CPU transposed layout and kept in <model_dir>/.orvane_cache (the directory of
// config.json, not of the GGUF file), one file per group size: experts_gguf_avx2_g{gs}.bin. Header and
// layout: weights/cache_format.hpp (version 5). Because GGUF files mix block formats, w13 and w2 may have
// different widths, each derived from the GGML types of the file's gate and down tensors.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "gguf/ggml_type.hpp"
#include "gguf/gguf_file.hpp"
#include "weights/build_lock.hpp"
#include "weights/cache_reader.hpp"
#include "weights/config.hpp"
#include "weights/unified.hpp"

namespace orvane::weights {

// How a GGUF file names its routed experts: one tensor per layer holding all experts
// ("blk.{m}.ffn_gate_exps.weight", …) or one per expert ("blk.{m}.ffn_gate.{e}.weight", …).
enum class GgufExpertForm { Merged, PerExpert };

// Merged when any tensor name contains "ffn_gate_exps", else per-expert.
GgufExpertForm detect_gguf_expert_form(const gguf::GgufFile& file);
// "merged (ffn_gate_exps)" / "per-expert (ffn_gate.E)".
const char* gguf_expert_form_text(GgufExpertForm form);

// The names of the gate, up and down tensors of routed expert `expert` of model layer `layer`.
struct GgufExpertTensorNames {
    std::string gate;
    std::string up;
    std::string down;
};
GgufExpertTensorNames gguf_expert_tensor_names(GgufExpertForm form, std::uint64_t layer, std::uint64_t expert);

// One matrix of one expert as stored in the GGUF file: its encoded bytes (borrowed from the file's mapping)
// and type.
struct GgufMatrix {
    std::span<const std::uint8_t> bytes;
    gguf::GgmlType type = gguf::GgmlType::F32;
};
struct GgufExpertMatrices {
    GgufMatrix gate;  // I rows of H values
    GgufMatrix up;    // I rows of H values
    GgufMatrix down;  // H rows of I values
};

// Routed expert `expert` of model layer `layer`: in the merged form its slice [e × B, (e + 1) × B) of each
// tensor, B = (H × I / elements per block) × bytes per block of the tensor's type; in the per-expert form the
// whole tensors. Errors: "Missing tensor: {}", the reader's data errors, and tensors whose shape is not
// [E ×] rows × row length of the configuration ("GGUF tensor {} has dims [...], expected ...").
Result<GgufExpertMatrices> gguf_routed_expert(const gguf::GgufFile& file, GgufExpertForm form,
                                              const ModelConfig& config, std::uint64_t layer, std::uint64_t expert);
// The shared expert of model layer `layer` (intermediate size S × I): "Missing shared expert tensors for
// layer {}" when the file names none, "Missing shared tensor: {}" when a named tensor is absent.
Result<GgufExpertMatrices> gguf_shared_expert(const gguf::GgufFile& file, const ModelConfig& config,
                                              std::uint64_t layer);

// The CPU width a GGML type is converted to and whether that width holds its values exactly
// (F32/F16/BF16 → 8 inexact; Q4_0, Q4_1, Q4_K → 4 exact; Q5_0, Q5_1, Q2_K, Q3_K, Q5_K → 4 inexact;
// Q8_0, Q8_1, Q8_K → 8 exact; Q6_K → 8 inexact). Other types contribute nothing.
struct GgufWidth {
    std::uint8_t bits = 4;
    bool exact = false;
};
std::optional<GgufWidth> gguf_type_width(gguf::GgmlType type);

// <model_dir>/.orvane_cache/experts_gguf_avx2_g{gs}.bin
std::filesystem::path cache_path_gguf_avx2(const std::filesystem::path& model_dir, std::uint64_t group_size);

// 64 + L × E × P + (S > 0 ? L × P_s : 0) with the mixed record sizes (P_s for intermediate size S × I).
// InternalError on overflow or invalid widths.
std::uint64_t expected_gguf_cpu_cache_size(const ModelConfig& config, std::uint64_t group_size,
                                           std::uint64_t num_layers, std::uint8_t w13_bits, std::uint8_t w2_bits);

// Validates the file and copies MoE layers [start, start + count) with the widths of its header (returned in
// the contents). Failures, in order: "Failed to open GGUF CPU cache: {}", "Failed to mmap GGUF CPU cache: {}",
// "GGUF CPU cache too small for header", "Bad magic in GGUF CPU cache", "Cache version {}, expected 5 (GGUF
// CPU)", "GGUF CPU cache header mismatch: file has …, expected …", "Config hash mismatch in GGUF CPU cache",
// "Shared expert count mismatch: cache={}, config={}", "Invalid w13_bits in cache: {}", "Invalid w2_bits in
// cache: {}", "Range [{}, {}) exceeds total MoE layers {}", "GGUF CPU cache size mismatch: expected {} bytes,
// got {}". Nothing stays mapped afterwards.
Result<CacheContents> load_gguf_cpu_cache(const std::filesystem::path& path, const ModelConfig& config,
                                          std::uint64_t group_size, std::uint64_t num_layers,
                                          std::uint64_t fingerprint, std::uint64_t start, std::uint64_t count,
                                          RecordLayout routed_layout = RecordLayout::Plain);

// One expert from its f32 matrices (gate and up [I][H], down [H][I], row-major): narrowed to BF16 (round to
// nearest even), quantized per group of `group_size` at the w13 width (gate, up) and the w2 width (down), and
// converted to the CPU layout. Sizes that disagree throw InternalError.
UnifiedExpertWeights gguf_expert_from_f32(std::span<const float> gate, std::span<const float> up,
                                          std::span<const float> down, std::uint64_t intermediate,
                                          std::uint64_t hidden, std::uint64_t group_size, std::uint8_t w13_bits,
                                          std::uint8_t w2_bits);

// The widths of a GGUF file's experts: both start at 4 and rise to the width of every gate (w13) and down
// (w2) type met over MoE layers 0 … num_layers − 1 (expert 0's tensors in the per-expert form); missing
// tensors are skipped. Logs a warning per inexact type and the summary line.
struct GgufWidths {
    std::uint8_t w13 = 4;
    std::uint8_t w2 = 4;
};
GgufWidths derive_gguf_widths(const gguf::GgufFile& file, GgufExpertForm form, const ModelConfig& config,
                              std::uint64_t num_layers, bool log_summary);

// Builds the cache at `cache_path` (through "<cache>.bin.tmp", published by rename) from every MoE layer of
// the GGUF file; returns the widths, or the first error (nothing left behind). Errors besides the GGUF
// reader's: "Missing tensor: {}", "Failed to dequant gate" (up, down), "Missing shared expert tensors for
// layer {}", "Missing shared tensor: {}", tensors whose shape does not match the configuration, file
// errors ("Failed to create cache dir: {}", "Failed to create GGUF CPU cache file: {}", "Flush error: {}",
// "Failed to rename GGUF CPU cache file: {}").
Result<GgufWidths> streaming_build_cpu_cache_from_gguf(const std::filesystem::path& gguf_path, GgufExpertForm form,
                                                       const std::filesystem::path& cache_path,
                                                       const ModelConfig& config, std::uint64_t group_size,
                                                       std::uint64_t num_layers, std::uint64_t fingerprint);

// The build of cache_path_gguf_avx2(model_dir, group_size) under its cross-process lock "<cache>.bin.lock",
// or the wait for another process's build (see build_cache_locked). `invalid` is a file at the cache path
// that the caller found invalid. Returns the group size of the cache now available, or an error text.
Result<std::uint64_t> build_gguf_cpu_cache_locked(const std::filesystem::path& model_dir,
                                                  const std::filesystem::path& gguf_path, GgufExpertForm form,
                                                  const ModelConfig& config, std::uint64_t group_size,
                                                  std::uint64_t fingerprint, std::uint64_t num_layers,
                                                  const BuildLockOptions& options = {},
                                                  const std::optional<FileIdentity>& invalid = std::nullopt);

}  // namespace orvane::weights
