/*
 * Reads the expert projections of a safetensors checkpoint and turns them into INT4 or INT8
 * quantized matrices, whatever the checkpoint's encoding: BF16, FP8 with block scales,
 * pre-quantized INT4 adopted as stored, or MXFP4 blocks that are expanded to BF16 first. Each
 * tensor is found through the weight map (name to shard) and the open shard files, then read
 * through read_elements, which checks the dtype's width first. load_bf16_projection carries the
 * BF16 and FP8 paths: it reads the tensor, checks the shape against the quantizers' column rules,
 * and quantizes. Encoding detection and check_expert_tensors work on index names only, before any
 * tensor data is read. Every failure comes back as an error text in the Result rather than as an
 * exception.
 */
#include "weights/experts.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/checked.hpp"
#include "core/logging.hpp"
#include "weights/fp8.hpp"

namespace orvane::weights {

namespace {

using safetensors_io::ElementView;
using safetensors_io::MmapSafetensors;
using safetensors_io::TensorInfo;
namespace st = safetensors_io;


// name -> shard -> open file. `not_found` is the text for a name absent from the weight map.
Result<const MmapSafetensors*> resolve_shard(std::string_view name, const WeightMap& weight_map,
                                             const ShardMap& shards, std::string_view not_found) {
    // Two separate failures: the name is absent from the weight map, or the map names a shard file
    // that is not in `shards`. The second text names the shard file rather than the tensor.
    auto entry = weight_map.find(std::string(name));
    if (entry == weight_map.end()) return std::unexpected(fmt::format("{}: {}", not_found, name));
    auto shard = shards.find(entry->second);
    if (shard == shards.end()) return std::unexpected(fmt::format("Shard not loaded: {}", entry->second));
    return &shard->second;
}

// The plain "Tensor not found" text, used by readers that go straight to one tensor.
Result<const MmapSafetensors*> resolve(std::string_view name, const WeightMap& weight_map, const ShardMap& shards) {
    return resolve_shard(name, weight_map, shards, "Tensor not found");
}

// The tensor's elements as T. A dtype of another width is the checkpoint's fault, so it is reported as an
// error text rather than raised.
template <class T>
Result<ElementView<T>> read_elements(const MmapSafetensors& file, std::string_view name) {
    // The width check only runs when the tensor is in this shard's header; a missing tensor falls
    // through to tensor_as_slice, whose own error is wrapped below. Example: reading a 2-byte BF16
    // tensor as float reports "requested 4 bytes … (2 bytes)".
    auto info = file.tensors().find(name);
    if (info != file.tensors().end()) {
        const std::size_t width = safetensors_io::dtype_width(info->second.dtype);
        if (width != sizeof(T))
            return std::unexpected(
                fmt::format("Failed to read {}: Type size mismatch: requested {} bytes, tensor dtype is {} ({} bytes)",
                            name, sizeof(T), safetensors_io::dtype_name(info->second.dtype), width));
    }
    // The view may start at an unaligned address, so callers either take aligned_span or copy the
    // elements out.
    auto view = file.tensor_as_slice<T>(name);
    if (!view) return std::unexpected(fmt::format("Failed to read {}: {}", name, view.error().message()));
    return *view;
}

// The quantizers' own preconditions on the column count, reported as error texts (the checkpoint decides
// these dimensions).
Result<void> check_quantizable(std::uint64_t cols, std::uint64_t group_size, bool int4) {
    // Zero is checked first because the modulo below would divide by it. Example: cols 7168 and
    // group 128 pass, since 7168 % 128 = 0 and 7168 % 8 = 0; cols 7170 fails the group test.
    if (group_size == 0) return std::unexpected(std::string("assertion failed: group_size != 0"));
    if (cols % group_size != 0)
        return std::unexpected(fmt::format("cols ({}) must be divisible by group_size ({})", cols, group_size));
    if (int4 && cols % 8 != 0) return std::unexpected(fmt::format("cols ({}) must be divisible by {}", cols, 8));
    return {};
}

// The variant alternative follows `int4`; the std::get calls in load_and_quantize_weight and
// load_and_quantize_weight_int8 depend on that match.
QuantWeight quantize(std::span<const std::uint16_t> bf16, std::uint64_t rows, std::uint64_t cols,
                     std::uint64_t group_size, bool int4) {
    if (int4) return marlin::quantize_int4(bf16, rows, cols, group_size);
    return marlin::quantize_int8(bf16, rows, cols, group_size);
}

// An FP8 projection `name` of [rows, cols] expanded to BF16 with its block scales ("<name>_scale_inv"). Only
// float8 e4m3 with one scale per 128 × 128 block is read; every other form is refused naming the tensor.
Result<std::vector<std::uint16_t>> expand_fp8_projection(const MmapSafetensors& file, const std::string& name,
                                                         const st::TensorInfo& info, std::uint64_t rows,
                                                         std::uint64_t cols, const WeightMap& weight_map,
                                                         const ShardMap& shards) {
    // load_bf16_projection sends both FP8 dtypes here, so e5m2 is refused at this point, naming
    // its dtype.
    if (info.dtype != st::Dtype::F8E4M3)
        return std::unexpected(fmt::format("Unsupported FP8 variant {} of tensor {} (float8 e4m3 with block scales "
                                           "is read)",
                                           st::dtype_header_string(info.dtype), name));
    // The scale tensor is looked up in the index on its own, so it may sit in a different shard
    // from the codes.
    const std::string scale_name = name + "_scale_inv";
    auto scale_file = resolve_shard(scale_name, weight_map, shards, "FP8 tensor without its block scales, not in index");
    if (!scale_file) return std::unexpected(std::move(scale_file.error()));
    auto scale_info = (*scale_file)->tensors().find(scale_name);
    if (scale_info == (*scale_file)->tensors().end())
        return std::unexpected(fmt::format("Tensor not in shard: {}", scale_name));
    const std::vector<std::uint64_t>& sshape = scale_info->second.shape;
    // Block counts round up. With the 128-wide blocks the messages state, rows 2048 and cols 7168
    // give a [16, 56] scale grid, and rows 200 give 2 block rows.
    const std::uint64_t block_rows = rows / kFp8Block + (rows % kFp8Block != 0 ? 1 : 0);
    const std::uint64_t block_cols = cols / kFp8Block + (cols % kFp8Block != 0 ? 1 : 0);
    // A [1, 1] scale over a tensor that spans more than one block is a per-tensor scale and gets
    // its own refusal. A tensor that fits within one block legitimately has a [1, 1] grid, so it
    // goes on to the exact check below.
    if (sshape.size() < 2 || (sshape.size() == 2 && sshape[0] == 1 && sshape[1] == 1 && (block_rows != 1 || block_cols != 1)))
        return std::unexpected(fmt::format("Unsupported FP8 variant of tensor {}: one scale per tensor in {} (block "
                                           "scales of 128 × 128 are read)",
                                           name, scale_name));
    // Anything else must match the block grid exactly and be F32.
    if (sshape.size() != 2 || sshape[0] != block_rows || sshape[1] != block_cols ||
        scale_info->second.dtype != st::Dtype::F32)
        return std::unexpected(fmt::format("FP8 block scales {} are {} [{}], expected F32 [{}, {}] for {} [{}, {}] in "
                                           "blocks of 128 × 128",
                                           scale_name, st::dtype_header_string(scale_info->second.dtype),
                                           fmt::join(sshape, ", "), block_rows, block_cols, name, rows, cols));
    // Reading as uint8 also checks that the code dtype is one byte wide.
    auto codes = read_elements<std::uint8_t>(file, name);
    if (!codes) return std::unexpected(std::move(codes.error()));
    auto scales = read_elements<float>(**scale_file, scale_name);
    if (!scales) return std::unexpected(std::move(scales.error()));
    // checked_mul guards the product against overflow. A tensor whose element count is not rows ×
    // cols is refused, for example one with a third dimension.
    const std::optional<std::uint64_t> count = checked_mul(rows, cols);
    if (!count || *count != codes->size())
        return std::unexpected(fmt::format("Tensor {} of shape [{}, {}] holds {} elements, not {}×{}", name, rows,
                                           cols, codes->size(), rows, cols));
    // The codes are read in place; the few scales are copied (an f32 tensor may start at any address).
    std::vector<std::uint8_t> code_copy;
    auto code_span = codes->aligned_span();
    if (!code_span) {
        code_copy.resize(codes->size());
        codes->copy_to(code_copy);
        code_span = std::span<const std::uint8_t>(code_copy);
    }
    std::vector<float> scale_copy(scales->size());
    scales->copy_to(scale_copy);
    // Holds the whole [rows, cols] matrix as BF16 words for the quantizer.
    std::vector<std::uint16_t> out(*count);
    fp8_block_scaled_to_bf16(*code_span, scale_copy, rows, cols, kFp8Block, out);
    return out;
}

// Reads a BF16 projection (or an FP8 one, expanded to the BF16 of its conversion) and quantizes it (INT4 or INT8).
Result<QuantWeight> load_bf16_projection(std::string_view expert_prefix, std::string_view proj,
                                         const WeightMap& weight_map, const ShardMap& shards,
                                         std::uint64_t group_size, bool int4) {
    // Example: prefix "model.layers.3.mlp.experts.17" with proj "gate_proj" gives
    // "model.layers.3.mlp.experts.17.gate_proj.weight".
    const std::string name = fmt::format("{}.{}.weight", expert_prefix, proj);
    auto file = resolve_shard(name, weight_map, shards, "Tensor not found in index");
    if (!file) return std::unexpected(std::move(file.error()));
    auto info = (*file)->tensors().find(name);
    if (info == (*file)->tensors().end()) return std::unexpected(fmt::format("Tensor not in shard: {}", name));
    const std::vector<std::uint64_t> shape = info->second.shape;
    // Only the first two dimensions are used here; extra dimensions are caught later by the
    // element-count checks.
    if (shape.size() < 2)
        return std::unexpected(
            fmt::format("Tensor {} has {} dimensions, expected [rows, cols]", name, shape.size()));
    const std::uint64_t rows = shape[0];
    const std::uint64_t cols = shape[1];
    // On the FP8 path the column rules are checked before the expansion, so a tensor that cannot
    // be quantized is never expanded.
    if (info->second.dtype == st::Dtype::F8E4M3 || info->second.dtype == st::Dtype::F8E5M2) {
        if (auto ok = check_quantizable(cols, group_size, int4); !ok) return std::unexpected(std::move(ok.error()));
        auto bf16 = expand_fp8_projection(**file, name, info->second, rows, cols, weight_map, shards);
        if (!bf16) return std::unexpected(std::move(bf16.error()));
        return quantize(*bf16, rows, cols, group_size, int4);
    }

    // The BF16 path reads 16-bit words, so a dtype of another width, such as F32, fails here with
    // the type-size text.
    auto view = read_elements<std::uint16_t>(**file, name);
    if (!view) return std::unexpected(std::move(view.error()));
    const std::optional<std::uint64_t> count = checked_mul(rows, cols);
    if (!count || *count != view->size())
        return std::unexpected(fmt::format("Tensor {} of shape [{}, {}] holds {} elements, not {}×{}", name, rows,
                                           cols, view->size(), rows, cols));
    // On this path the count check comes before the column rules, so a tensor failing both reports
    // its count first.
    if (auto ok = check_quantizable(cols, group_size, int4); !ok) return std::unexpected(std::move(ok.error()));

    // An aligned tensor is quantized straight from the mapped shard, without a copy.
    if (auto span = view->aligned_span()) return quantize(*span, rows, cols, group_size, int4);
    // The tensor starts at an odd address: the words cannot be read in place.
    std::vector<std::uint16_t> copy(view->size());
    view->copy_to(copy);
    return quantize(copy, rows, cols, group_size, int4);
}

}  // namespace

// Example: ("model", 3, 17) gives "model.layers.3.mlp.experts.17"; check_expert_tensors and
// load_bf16_projection build tensor names from it.
std::string routed_expert_prefix(std::string_view model_prefix, std::uint64_t layer, std::uint64_t expert) {
    return fmt::format("{}.layers.{}.mlp.experts.{}", model_prefix, layer, expert);
}

// Example: ("model", 3) gives "model.layers.3.mlp.shared_experts".
std::string shared_expert_prefix(std::string_view model_prefix, std::uint64_t layer) {
    return fmt::format("{}.layers.{}.mlp.shared_experts", model_prefix, layer);
}

// MXFP4 stores all experts of a layer together, so this prefix has no expert index.
std::string mxfp4_experts_prefix(std::string_view model_prefix, std::uint64_t layer) {
    return fmt::format("{}.layers.{}.mlp.experts", model_prefix, layer);
}

// Returns the text before ".layers." in the first name, in the map's iteration order, that
// contains both markers. Example: "model.layers.3.mlp.experts.0.gate_proj.weight" gives "model".
// MXFP4 names such as "….mlp.experts.gate_up_proj_blocks" also match.
Result<std::string> detect_expert_prefix(const WeightMap& weight_map) {
    for (const auto& [name, shard] : weight_map) {
        const std::size_t layers = name.find(".layers.");
        if (layers != std::string::npos && name.find(".mlp.experts.") != std::string::npos)
            return name.substr(0, layers);
    }
    return std::unexpected(std::string("Could not detect expert weight prefix from safetensors index"));
}

// The order sets priority: a checkpoint with several of these suffixes is classed by the first
// that appears in this sequence. BF16 is the fallback whenever none of them appears.
CheckpointEncoding detect_checkpoint_encoding(const WeightMap& weight_map) {
    auto any_name_ends_with = [&](std::string_view suffix) {
        return std::any_of(weight_map.begin(), weight_map.end(),
                           [&](const auto& entry) { return entry.first.ends_with(suffix); });
    };
    if (any_name_ends_with(".gate_up_proj_blocks")) return CheckpointEncoding::Mxfp4;
    if (any_name_ends_with(".weight_packed")) return CheckpointEncoding::PreQuantized;
    if (any_name_ends_with(".weight_scale_inv")) return CheckpointEncoding::Fp8;
    return CheckpointEncoding::Bf16;
}

Result<void> check_expert_tensors(const WeightMap& weight_map, std::string_view model_prefix,
                                  CheckpointEncoding encoding, const ModelConfig& config, std::uint64_t num_layers) {
    // Only the index is checked, not whether the shard actually holds the tensor.
    auto require = [&](const std::string& name) -> Result<void> {
        if (!weight_map.contains(name)) return std::unexpected(fmt::format("Tensor not found in index: {}", name));
        return {};
    };
    // What config.json declares about FP8 must match the tensors.
    if (config.fp8_declared && encoding != CheckpointEncoding::Fp8)
        return std::unexpected(std::string("config.json declares FP8 weights (quantization_config quant_method \"fp8\") "
                                           "but the index has no weight_scale_inv tensors"));
    // An empty fmt or block size counts as not stated and is accepted; only a stated value other
    // than e4m3 or 128 × 128 is refused.
    if (encoding == CheckpointEncoding::Fp8 && config.fp8_declared &&
        ((!config.fp8_fmt.empty() && config.fp8_fmt != "e4m3") ||
         (!config.fp8_block.empty() && config.fp8_block != std::vector<std::uint64_t>{kFp8Block, kFp8Block})))
        return std::unexpected(fmt::format("Unsupported FP8 variant in config.json quantization_config: fmt \"{}\", "
                                           "weight_block_size [{}] (float8 e4m3 with 128 × 128 block scales is read)",
                                           config.fp8_fmt, fmt::join(config.fp8_block, ", ")));
    // Every name checked below is a distinct index entry, so a loop can only run on while the index has
    // entries left: a count far beyond the checkpoint ends at its first missing name.
    const std::uint64_t first = config.first_k_dense_replace;
    // MoE layers are numbered from first_k_dense_replace. Example: first 3 and num_layers 58 check
    // layers 3 through 60.
    for (std::uint64_t i = 0; i < num_layers; ++i) {
        const std::uint64_t layer = first + i;
        // MXFP4 keeps four tensors per layer for all experts together, so there is no per-expert
        // loop.
        if (encoding == CheckpointEncoding::Mxfp4) {
            const std::string p = mxfp4_experts_prefix(model_prefix, layer);
            for (const char* suffix : {".gate_up_proj_blocks", ".gate_up_proj_scales", ".down_proj_blocks",
                                       ".down_proj_scales"})
                if (auto ok = require(p + suffix); !ok) return ok;
            continue;
        }
        for (std::uint64_t e = 0; e < config.n_routed_experts; ++e) {
            const std::string p = routed_expert_prefix(model_prefix, layer, e);
            for (std::string_view proj : kProjections) {
                // A pre-quantized projection needs three tensors and no ".weight".
                if (encoding == CheckpointEncoding::PreQuantized) {
                    for (const char* suffix : {"weight_packed", "weight_scale", "weight_shape"})
                        if (auto ok = require(fmt::format("{}.{}.{}", p, proj, suffix)); !ok) return ok;
                } else if (auto ok = require(fmt::format("{}.{}.weight", p, proj)); !ok) {
                    return ok;
                } else if (encoding == CheckpointEncoding::Fp8) {
                    if (auto scales = require(fmt::format("{}.{}.weight_scale_inv", p, proj)); !scales) return scales;
                }
            }
        }
    }
    // Shared experts are always checked under BF16 ".weight" names, whatever the encoding. They
    // are checked after every routed layer, so a missing routed tensor is reported first.
    if (config.n_shared_experts > 0) {
        for (std::uint64_t i = 0; i < num_layers; ++i) {
            const std::string p = shared_expert_prefix(model_prefix, first + i);
            for (std::string_view proj : kProjections)
                if (auto ok = require(fmt::format("{}.{}.weight", p, proj)); !ok) return ok;
        }
    }
    return {};
}

// Splits the name on dots and parses the component after the first "layers" component. Examples:
// "model.layers.12.mlp" gives 12; "model.layers.+5.x" gives 5; "model.layers.x1" and a trailing
// "layers" give nullopt. Only the first "layers" counts, even when its number fails to parse.
std::optional<std::uint64_t> parse_layer_number(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = name.find('.', start);
        parts.push_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] != "layers") continue;
        std::string_view digits = parts[i + 1];
        // std::from_chars does not accept a leading '+', so it is stripped here by hand; a '-' is
        // still refused.
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        if (digits.empty()) return std::nullopt;
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // A value too large for 64 bits or trailing text such as "12a" gives nullopt.
        if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

Result<marlin::QuantizedInt4> load_and_quantize_weight(std::string_view expert_prefix, std::string_view proj,
                                                       const WeightMap& weight_map, const ShardMap& shards,
                                                       std::uint64_t group_size) {
    auto q = load_bf16_projection(expert_prefix, proj, weight_map, shards, group_size, true);
    if (!q) return std::unexpected(std::move(q.error()));
    // quantize picks the INT4 alternative for `true`, so this std::get matches.
    return std::get<marlin::QuantizedInt4>(std::move(*q));
}

Result<marlin::QuantizedInt8> load_and_quantize_weight_int8(std::string_view expert_prefix, std::string_view proj,
                                                            const WeightMap& weight_map, const ShardMap& shards,
                                                            std::uint64_t group_size) {
    auto q = load_bf16_projection(expert_prefix, proj, weight_map, shards, group_size, false);
    if (!q) return std::unexpected(std::move(q.error()));
    return std::get<marlin::QuantizedInt8>(std::move(*q));
}

Result<ExpertWeights> load_and_quantize_expert(std::string_view expert_prefix, const WeightMap& weight_map,
                                               const ShardMap& shards, std::uint64_t group_size,
                                               std::uint8_t num_bits) {
    // Any width other than 4 gives INT8. The projections load in kProjections order (gate, up,
    // down), and the first failure is returned.
    const bool int4 = num_bits == 4;
    auto gate = load_bf16_projection(expert_prefix, kProjections[0], weight_map, shards, group_size, int4);
    if (!gate) return std::unexpected(std::move(gate.error()));
    auto up = load_bf16_projection(expert_prefix, kProjections[1], weight_map, shards, group_size, int4);
    if (!up) return std::unexpected(std::move(up.error()));
    auto down = load_bf16_projection(expert_prefix, kProjections[2], weight_map, shards, group_size, int4);
    if (!down) return std::unexpected(std::move(down.error()));
    return ExpertWeights{std::move(*gate), std::move(*up), std::move(*down)};
}

Result<marlin::QuantizedInt4> load_prequantized_weight(std::string_view expert_prefix, std::string_view proj,
                                                       const WeightMap& weight_map, const ShardMap& shards,
                                                       std::uint64_t group_size) {
    const std::string packed_name = fmt::format("{}.{}.weight_packed", expert_prefix, proj);
    const std::string scale_name = fmt::format("{}.{}.weight_scale", expert_prefix, proj);
    const std::string shape_name = fmt::format("{}.{}.weight_shape", expert_prefix, proj);
    // Zero is refused before it is used as a divisor in the scale count.
    if (group_size == 0) return std::unexpected(fmt::format("Invalid group_size 0 for {}", packed_name));

    // 1. The unpacked shape.
    auto shape_file = resolve(shape_name, weight_map, shards);
    if (!shape_file) return std::unexpected(std::move(shape_file.error()));
    // The shape tensor stores the unpacked [rows, cols] as int32 values.
    auto shape = read_elements<std::int32_t>(**shape_file, shape_name);
    if (!shape) return std::unexpected(std::move(shape.error()));
    if (shape->size() < 2)
        return std::unexpected(
            fmt::format("Invalid weight shape {}: expected [rows, cols], got {} values", shape_name, shape->size()));
    const std::int32_t rows_value = (*shape)[0];
    const std::int32_t cols_value = (*shape)[1];
    // Non-positive values are refused before the cast, which would otherwise turn them into huge
    // unsigned counts.
    if (rows_value <= 0 || cols_value <= 0)
        return std::unexpected(fmt::format("Invalid weight shape {}: [{}, {}]", shape_name, rows_value, cols_value));
    const auto rows = static_cast<std::uint64_t>(rows_value);
    const auto cols = static_cast<std::uint64_t>(cols_value);

    // 2. Words and scales, copied once.
    auto packed_file = resolve(packed_name, weight_map, shards);
    if (!packed_file) return std::unexpected(std::move(packed_file.error()));
    auto packed = read_elements<std::uint32_t>(**packed_file, packed_name);
    if (!packed) return std::unexpected(std::move(packed.error()));
    auto scale_file = resolve(scale_name, weight_map, shards);
    if (!scale_file) return std::unexpected(std::move(scale_file.error()));
    auto scales = read_elements<std::uint16_t>(**scale_file, scale_name);
    if (!scales) return std::unexpected(std::move(scales.error()));

    // 3. Counts (rows and cols are below 2^31, so the products fit).
    const std::uint64_t expected_packed = (cols / 8) * rows;
    if (packed->size() != expected_packed)
        return std::unexpected(fmt::format("Packed size mismatch: expected {}×{}/8={}, got {}", rows, cols,
                                           expected_packed, packed->size()));
    const std::uint64_t expected_scales = rows * (cols / group_size);
    if (scales->size() != expected_scales)
        return std::unexpected(fmt::format("Scale size mismatch: expected {}×{}/{}={}, got {}", rows, cols,
                                           group_size, expected_scales, scales->size()));
    // Columns that do not fill whole words and groups would leave the consumers short of data.
    if (auto ok = check_quantizable(cols, group_size, true); !ok) return std::unexpected(std::move(ok.error()));

    // 4. Adopted unchanged.
    marlin::QuantizedInt4 q;
    // Words and scales are copied into the result's own vectors, so it does not depend on the
    // shard views.
    q.packed.resize(packed->size());
    packed->copy_to(q.packed);
    q.scales.resize(scales->size());
    scales->copy_to(q.scales);
    q.rows = rows;
    q.cols = cols;
    q.group_size = group_size;
    return q;
}

Result<std::uint64_t> detect_prequant_group_size(const WeightMap& weight_map, std::string_view model_prefix,
                                                 std::uint64_t layer, const ShardMap& shards) {
    // Only expert 0's gate projection in `layer` is read to derive the size.
    const std::string shape_name =
        fmt::format("{}.layers.{}.mlp.experts.0.gate_proj.weight_shape", model_prefix, layer);
    const std::string scale_name =
        fmt::format("{}.layers.{}.mlp.experts.0.gate_proj.weight_scale", model_prefix, layer);

    auto shape_file = resolve(shape_name, weight_map, shards);
    if (!shape_file) return std::unexpected(std::move(shape_file.error()));
    auto shape = read_elements<std::int32_t>(**shape_file, shape_name);
    if (!shape) return std::unexpected(std::move(shape.error()));
    if (shape->size() < 2)
        return std::unexpected(
            fmt::format("Invalid weight shape {}: expected [rows, cols], got {} values", shape_name, shape->size()));
    const std::int32_t orig_value = (*shape)[1];
    if (orig_value <= 0)
        return std::unexpected(fmt::format("Invalid weight shape {}: {} columns", shape_name, orig_value));
    const auto orig_cols = static_cast<std::uint64_t>(orig_value);

    auto scale_file = resolve(scale_name, weight_map, shards);
    if (!scale_file) return std::unexpected(std::move(scale_file.error()));
    // Only the scale tensor's header shape is used here, not its data.
    auto info = (*scale_file)->tensors().find(scale_name);
    if (info == (*scale_file)->tensors().end())
        return std::unexpected(fmt::format("Failed to read {}: Tensor not found: {}", scale_name, scale_name));
    const std::vector<std::uint64_t>& scale_shape = info->second.shape;
    if (scale_shape.size() < 2)
        return std::unexpected(
            fmt::format("Scale tensor {} has {} dimensions, expected [rows, groups]", scale_name, scale_shape.size()));
    const std::uint64_t scale_cols = scale_shape[1];
    if (scale_cols == 0) return std::unexpected(fmt::format("Scale tensor {} has 0 columns", scale_name));
    // The group size is weight columns over scale columns, rounded down. Example: 7168 / 56 = 128.
    // An uneven ratio rounds down, and load_prequantized_weight's scale count check then refuses
    // it.
    const std::uint64_t group_size = orig_cols / scale_cols;
    if (group_size == 0)
        return std::unexpected(fmt::format("Scale tensor {} has more columns ({}) than its weight ({})", scale_name,
                                           scale_cols, orig_cols));
    log::weights().info("Detected pre-quantized INT4: orig_cols={}, scale_cols={}, group_size={}", orig_cols,
                        scale_cols, group_size);
    return group_size;
}

Result<std::vector<std::uint16_t>> dequantize_mxfp4_to_bf16(std::span<const std::uint8_t> blocks,
                                                            std::span<const std::uint8_t> scales, std::size_t rows,
                                                            std::size_t blocks_per_row) {
    // Checking count × 32 is enough: it also bounds count × 16, the byte total below.
    const std::optional<std::uint64_t> blocks_total = checked_mul(rows, blocks_per_row);
    if (!blocks_total || !checked_mul(*blocks_total, 32))
        return std::unexpected(fmt::format("MXFP4 shape {}×{} blocks overflows 64 bits", rows, blocks_per_row));
    const std::uint64_t count = *blocks_total;
    const std::uint64_t block_bytes = count * 16;
    const std::uint64_t values = count * 32;
    // Inputs longer than needed are accepted; the extra bytes are ignored.
    if (blocks.size() < block_bytes)
        return std::unexpected(fmt::format("MXFP4 blocks hold {} bytes, {} rows of {} blocks need {}", blocks.size(),
                                           rows, blocks_per_row, block_bytes));
    if (scales.size() < count)
        return std::unexpected(fmt::format("MXFP4 scales hold {} bytes, {} rows of {} blocks need {}", scales.size(),
                                           rows, blocks_per_row, count));

    std::vector<std::uint16_t> out(values, 0);
    for (std::uint64_t b = 0; b < count; ++b) {  // b = i·B + j
        // The scale byte goes into the float's exponent field, giving the power of two 2^(byte −
        // 127); a zero byte gives 0.0.
        const float s = std::bit_cast<float>(static_cast<std::uint32_t>(scales[b]) << 23);
        const std::uint8_t* in = blocks.data() + b * 16;
        std::uint16_t* dst = out.data() + b * 32;
        for (std::size_t k = 0; k < 16; ++k) {
            const std::uint8_t byte = in[k];
            // Each byte holds two values, low nibble first. Each product becomes BF16 by keeping
            // the float's upper 16 bits, with no rounding.
            dst[2 * k] = static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(kFp4E2M1[byte & 0x0F] * s) >> 16);
            dst[2 * k + 1] = static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(kFp4E2M1[byte >> 4] * s) >> 16);
        }
    }
    return out;
}

Result<std::vector<ExpertWeights>> load_mxfp4_layer_experts(std::string_view model_prefix, std::uint64_t layer,
                                                            const WeightMap& weight_map, const ShardMap& shards,
                                                            const ModelConfig& config, std::uint64_t group_size,
                                                            std::uint8_t num_bits) {
    const std::string prefix = mxfp4_experts_prefix(model_prefix, layer);
    const std::string names[4] = {prefix + ".gate_up_proj_blocks", prefix + ".gate_up_proj_scales",
                                  prefix + ".down_proj_blocks", prefix + ".down_proj_scales"};
    // These spans come from load_u8_tensor and point at the mapped shard data, so they are used
    // only while `shards` is alive.
    std::span<const std::uint8_t> tensors[4];
    for (int t = 0; t < 4; ++t) {
        auto bytes = load_u8_tensor(names[t], weight_map, shards);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        tensors[t] = *bytes;
    }

    const std::uint64_t experts = config.n_routed_experts;
    // gate_up holds 2 × inter rows of hidden columns; down holds hidden rows of inter columns;
    // each block covers 32 values.
    const std::uint64_t hidden = config.hidden_size;
    const std::uint64_t inter = config.moe_intermediate_size;
    log::weights().info("MXFP4 layer {}: {} experts, gate_up=[{},{}], down=[{},{}]", layer, experts, 2 * inter,
                        hidden, hidden, inter);

    // A block covers 32 values, so each row must be a whole number of blocks.
    if (hidden % 32 != 0 || inter % 32 != 0)
        return std::unexpected(fmt::format("MXFP4 layer {}: hidden ({}) and intermediate ({}) must be multiples of 32",
                                           layer, hidden, inter));
    const std::uint64_t blocks_h = hidden / 32;
    const std::uint64_t blocks_i = inter / 32;
    const bool int4 = num_bits == 4;
    if (auto ok = check_quantizable(hidden, group_size, int4); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_quantizable(inter, group_size, int4); !ok) return std::unexpected(std::move(ok.error()));

    // Slice sizes: gate_up blocks, gate_up scales, down blocks, down scales.
    std::uint64_t slice[4] = {};
    // The guard keeps 2 × inter from overflowing before checked_mul sees it. Example: hidden =
    // inter = 2880 gives blocks_h 90, 518,400 gate_up scale bytes and 8,294,400 gate_up block
    // bytes per expert.
    const std::optional<std::uint64_t> gate_up_scales = inter < (1ull << 62) ? checked_mul(2 * inter, blocks_h) : std::nullopt;
    const std::optional<std::uint64_t> down_scales = checked_mul(hidden, blocks_i);
    const bool fits = gate_up_scales && checked_mul(*gate_up_scales, 16) && down_scales && checked_mul(*down_scales, 16);
    if (fits) {
        slice[1] = *gate_up_scales;
        slice[0] = *gate_up_scales * 16;
        slice[3] = *down_scales;
        slice[2] = *down_scales * 16;
    }
    // Each tensor must hold at least experts × slice bytes; a longer tensor is accepted.
    for (int t = 0; t < 4 && fits; ++t) {
        const std::optional<std::uint64_t> need = checked_mul(slice[t], experts);
        if (!need || *need > tensors[t].size())
            return std::unexpected(fmt::format("MXFP4 tensor {} holds {} bytes, {} experts of {} bytes need more",
                                               names[t], tensors[t].size(), experts, slice[t]));
    }
    if (!fits)
        return std::unexpected(fmt::format("MXFP4 layer {}: expert shape overflows 64 bits", layer));

    std::vector<ExpertWeights> result;
    // With zero experts an empty list is returned before any buffer is allocated.
    if (experts == 0) return result;
    result.reserve(experts);
    // Both buffers are reused across experts; every row is overwritten on each pass.
    std::vector<std::uint16_t> gate(inter * hidden);
    std::vector<std::uint16_t> up(inter * hidden);
    for (std::uint64_t x = 0; x < experts; ++x) {
        auto gate_up = dequantize_mxfp4_to_bf16(tensors[0].subspan(x * slice[0], slice[0]),
                                                tensors[1].subspan(x * slice[1], slice[1]), 2 * inter, blocks_h);
        if (!gate_up) return std::unexpected(std::move(gate_up.error()));
        auto down = dequantize_mxfp4_to_bf16(tensors[2].subspan(x * slice[2], slice[2]),
                                             tensors[3].subspan(x * slice[3], slice[3]), hidden, blocks_i);
        if (!down) return std::unexpected(std::move(down.error()));
        // Rows are interleaved: 2r is gate row r, 2r + 1 is up row r.
        for (std::uint64_t r = 0; r < inter; ++r) {
            std::copy_n(gate_up->begin() + static_cast<std::ptrdiff_t>(2 * r * hidden), hidden,
                        gate.begin() + static_cast<std::ptrdiff_t>(r * hidden));
            std::copy_n(gate_up->begin() + static_cast<std::ptrdiff_t>((2 * r + 1) * hidden), hidden,
                        up.begin() + static_cast<std::ptrdiff_t>(r * hidden));
        }
        // Gate and up are quantized as [inter, hidden] and down as [hidden, inter], the same
        // [rows, cols] orientation the BF16 path reads.
        result.push_back(ExpertWeights{quantize(gate, inter, hidden, group_size, int4),
                                       quantize(up, inter, hidden, group_size, int4),
                                       quantize(*down, hidden, inter, group_size, int4)});
    }
    return result;
}

Result<std::vector<float>> load_bf16_tensor_as_f32(std::string_view name, const WeightMap& weight_map,
                                                   const ShardMap& shards) {
    auto file = resolve(name, weight_map, shards);
    if (!file) return std::unexpected(std::move(file.error()));
    auto view = read_elements<std::uint16_t>(**file, name);
    if (!view) return std::unexpected(std::move(view.error()));
    std::vector<float> out(view->size());
    // The BF16 word becomes the upper half of a float, so the widening is exact.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::bit_cast<float>(std::uint32_t{(*view)[i]} << 16);
    return out;
}

// Raw bytes with no dtype check, returned as a non-owning span; callers use it while `shards` is
// in scope.
Result<std::span<const std::uint8_t>> load_u8_tensor(std::string_view name, const WeightMap& weight_map,
                                                     const ShardMap& shards) {
    auto file = resolve(name, weight_map, shards);
    if (!file) return std::unexpected(std::move(file.error()));
    auto bytes = (*file)->tensor_data(name);
    if (!bytes) return std::unexpected(fmt::format("Failed to read {}: {}", name, bytes.error().message()));
    return *bytes;
}

}  // namespace orvane::weights
