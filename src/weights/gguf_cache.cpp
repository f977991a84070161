/*
 * Turns the expert matrices of a GGUF file into a CPU cache of group-quantized INT4/INT8 records,
 * and reads such caches back. The lookup functions check each tensor's shape against the model
 * configuration and cut merged per-layer tensors into per-expert byte slices. derive_gguf_widths
 * picks one width for gate/up and one for down from the GGUF types of expert 0. The build writes a
 * header, then every layer's routed experts in expert order, then one shared expert per layer, all
 * into a temporary file. That file is renamed to the cache path only when its size matches the
 * expected layout. Each expert is dequantized to f32, rounded to BF16 and quantized, on the thread
 * pool, while earlier experts are written.
 */
#include "weights/gguf_cache.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/bf16.hpp"
#include "core/checked.hpp"
#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/thread_pool.hpp"
#include "gguf/dequant.hpp"
#include "syscheck/syscheck.hpp"
#include "weights/cache_format.hpp"
#include "weights/cache_writer.hpp"
#include "weights/marlin.hpp"

namespace orvane::weights {

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using gguf::GgmlType;
using gguf::GgufFile;
using gguf::GgufTensorInfo;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string dims_text(const GgufTensorInfo& info) { return fmt::format("[{}]", fmt::join(info.dims, ", ")); }

// The tensor `name` checked to hold `count` matrices of `rows` rows of `row_length` values (count 1: one
// matrix), and its bytes. A shape that differs from the configuration's is refused: slicing it would hand
// out another expert's bytes, or read beyond the tensor.
Result<std::pair<const GgufTensorInfo*, std::span<const std::uint8_t>>> matrix_tensor(
    const GgufFile& file, const std::string& name, std::uint64_t count, std::uint64_t rows, std::uint64_t row_length,
    const char* missing) {
    const GgufTensorInfo* info = file.find_tensor(name);
    if (info == nullptr) return std::unexpected(fmt::format("{}: {}", missing, name));
    const std::optional<std::uint64_t> elements = checked_mul(count, rows, row_length);
    // Example: 256 merged experts of 2048 rows of 7168 values. n_elements must equal 256 × 2048 ×
    // 7168, the first listed dimension must be 7168, and 7168 must be a whole number of the type's
    // blocks. Then every row, and every slice, starts on a block boundary. A product that
    // overflows 64 bits fails the check.
    const bool shape_ok = elements && info->n_elements == *elements && !info->dims.empty() &&
                          info->dims[0] == row_length && row_length % gguf::ggml_block_elements(info->ggml_type) == 0;
    if (!shape_ok)
        return std::unexpected(fmt::format(
            "GGUF tensor {} has dims {} ({}), expected {} × {} rows of {} values in whole blocks", name,
            dims_text(*info), gguf::ggml_type_name(info->ggml_type), count, rows, row_length));
    auto data = file.tensor_data(*info);
    if (!data) return std::unexpected(std::move(data.error()));
    return std::pair{info, *data};
}

// Slice `index` of `count` equal slices of a tensor's bytes.
GgufMatrix slice_of(const GgufTensorInfo& info, std::span<const std::uint8_t> bytes, std::uint64_t count,
                    std::uint64_t index) {
    const std::uint64_t each = bytes.size() / count;  // whole blocks: checked by matrix_tensor
    // The slice keeps the tensor's GGML type. With count 1 and index 0 it is the whole tensor.
    return {bytes.subspan(index * each, each), info.ggml_type};
}

}  // namespace

// ---- names and forms -------------------------------------------------------------------------------------

GgufExpertForm detect_gguf_expert_form(const GgufFile& file) {
    // One matching name anywhere makes the file Merged. A file with no such name, including one
    // with no tensors, is treated as per-expert.
    for (const std::string& name : file.tensor_names())
        if (name.find("ffn_gate_exps") != std::string::npos) return GgufExpertForm::Merged;
    return GgufExpertForm::PerExpert;
}

const char* gguf_expert_form_text(GgufExpertForm form) {
    return form == GgufExpertForm::Merged ? "merged (ffn_gate_exps)" : "per-expert (ffn_gate.E)";
}

GgufExpertTensorNames gguf_expert_tensor_names(GgufExpertForm form, std::uint64_t layer, std::uint64_t expert) {
    // Merged names ignore `expert`: every expert of the layer shares the same three tensors.
    if (form == GgufExpertForm::Merged)
        return {fmt::format("blk.{}.ffn_gate_exps.weight", layer), fmt::format("blk.{}.ffn_up_exps.weight", layer),
                fmt::format("blk.{}.ffn_down_exps.weight", layer)};
    // Example: layer 3, expert 5 gives "blk.3.ffn_gate.5.weight", "blk.3.ffn_up.5.weight" and
    // "blk.3.ffn_down.5.weight".
    return {fmt::format("blk.{}.ffn_gate.{}.weight", layer, expert), fmt::format("blk.{}.ffn_up.{}.weight", layer, expert),
            fmt::format("blk.{}.ffn_down.{}.weight", layer, expert)};
}

Result<GgufExpertMatrices> gguf_routed_expert(const GgufFile& file, GgufExpertForm form, const ModelConfig& config,
                                              std::uint64_t layer, std::uint64_t expert) {
    const GgufExpertTensorNames names = gguf_expert_tensor_names(form, layer, expert);
    // A merged tensor holds n_routed_experts matrices and `expert` picks the slice. A per-expert
    // tensor holds one matrix, always at index 0.
    const std::uint64_t count = form == GgufExpertForm::Merged ? config.n_routed_experts : 1;
    const std::uint64_t index = form == GgufExpertForm::Merged ? expert : 0;
    const std::uint64_t hidden = config.hidden_size;
    const std::uint64_t inter = config.moe_intermediate_size;
    GgufExpertMatrices out;
    // gate and up are `inter` rows of `hidden` values; down is the reverse. The first failing part
    // returns, and the partly filled result is dropped.
    const struct {
        const std::string* name;
        std::uint64_t rows;
        std::uint64_t row_length;
        GgufMatrix* into;
    } parts[] = {{&names.gate, inter, hidden, &out.gate}, {&names.up, inter, hidden, &out.up},
                 {&names.down, hidden, inter, &out.down}};
    for (const auto& part : parts) {
        auto t = matrix_tensor(file, *part.name, count, part.rows, part.row_length, "Missing tensor");
        if (!t) return std::unexpected(std::move(t.error()));
        *part.into = slice_of(*t->first, t->second, count, index);
    }
    return out;
}

Result<GgufExpertMatrices> gguf_shared_expert(const GgufFile& file, const ModelConfig& config, std::uint64_t layer) {
    const auto names = file.find_shared_expert_tensors(layer);
    if (!names) return std::unexpected(fmt::format("Missing shared expert tensors for layer {}", layer));
    // The shared experts are read as one expert whose intermediate size is the product of the two.
    // For example, 2 shared experts × 1408 gives 2816 rows in gate and up.
    const std::optional<std::uint64_t> inter = checked_mul(config.n_shared_experts, config.moe_intermediate_size);
    if (!inter) return std::unexpected(std::string("Shared expert intermediate size overflows 64 bits"));
    const std::uint64_t hidden = config.hidden_size;
    GgufExpertMatrices out;
    const struct {
        const std::string* name;
        std::uint64_t rows;
        std::uint64_t row_length;
        GgufMatrix* into;
    } parts[] = {{&names->gate, *inter, hidden, &out.gate}, {&names->up, *inter, hidden, &out.up},
                 {&names->down, hidden, *inter, &out.down}};
    for (const auto& part : parts) {
        auto t = matrix_tensor(file, *part.name, 1, part.rows, part.row_length, "Missing shared tensor");
        if (!t) return std::unexpected(std::move(t.error()));
        *part.into = GgufMatrix{t->second, t->first->ggml_type};
    }
    return out;
}

// ---- widths ------------------------------------------------------------------------------------------------

std::optional<GgufWidth> gguf_type_width(GgmlType type) {
    // Float types map to 8 bits, not marked exact. Q4_0, Q4_1 and Q4_K map to 4 bits, marked
    // exact. Q5 and the lower K-quants are rounded to 4 bits, and Q6_K to 8. The summary warns
    // about every width not marked exact.
    switch (type) {
        case GgmlType::F32:
        case GgmlType::F16:
        case GgmlType::BF16: return GgufWidth{8, false};
        case GgmlType::Q4_0:
        case GgmlType::Q4_1:
        case GgmlType::Q4_K: return GgufWidth{4, true};
        case GgmlType::Q5_0:
        case GgmlType::Q5_1:
        case GgmlType::Q2_K:
        case GgmlType::Q3_K:
        case GgmlType::Q5_K: return GgufWidth{4, false};
        case GgmlType::Q8_0:
        case GgmlType::Q8_1:
        case GgmlType::Q8_K: return GgufWidth{8, true};
        case GgmlType::Q6_K: return GgufWidth{8, false};
    }
    // Any other type gives no width, and so never raises one.
    return std::nullopt;
}

GgufWidths derive_gguf_widths(const GgufFile& file, GgufExpertForm form, const ModelConfig& config,
                              std::uint64_t num_layers, bool log_summary) {
    GgufWidths widths;
    std::vector<GgmlType> gate_types;
    std::vector<GgmlType> down_types;
    auto note = [](std::vector<GgmlType>& seen, GgmlType t) {
        if (std::find(seen.begin(), seen.end(), t) == seen.end()) seen.push_back(t);
    };
    // Only expert 0 of each MoE layer is inspected; in merged form that is the whole layer's
    // tensor. A tensor that is absent is skipped here; the build fails on it later. Each width is
    // the largest seen in any layer, so one Q6_K down tensor makes every down record INT8.
    for (std::uint64_t i = 0; i < num_layers; ++i) {
        const GgufExpertTensorNames names = gguf_expert_tensor_names(form, config.first_k_dense_replace + i, 0);
        if (const GgufTensorInfo* gate = file.find_tensor(names.gate)) {
            note(gate_types, gate->ggml_type);
            if (auto w = gguf_type_width(gate->ggml_type)) widths.w13 = std::max(widths.w13, w->bits);
        }
        if (const GgufTensorInfo* down = file.find_tensor(names.down)) {
            note(down_types, down->ggml_type);
            if (auto w = gguf_type_width(down->ggml_type)) widths.w2 = std::max(widths.w2, w->bits);
        }
    }
    // The distinct type lists are used only by the summary below.
    if (!log_summary) return widths;
    auto names_of = [](const std::vector<GgmlType>& types) {
        std::vector<std::string_view> out;
        for (GgmlType t : types) out.push_back(gguf::ggml_type_name(t));
        return fmt::format("{}", fmt::join(out, ", "));
    };
    // One warning per distinct gate/up type that is not marked exact.
    for (GgmlType t : gate_types)
        if (auto w = gguf_type_width(t); w && !w->exact)
            log::weights().warn("GGUF gate/up type {} will be rounded to INT{} (not an exact match)",
                                gguf::ggml_type_name(t), widths.w13);
    for (GgmlType t : down_types)
        if (auto w = gguf_type_width(t); w && !w->exact)
            log::weights().warn("GGUF down type {} will be rounded to INT{} (not an exact match)",
                                gguf::ggml_type_name(t), widths.w2);
    log::weights().info("GGUF types: gate/up=[{}] → INT{}, down=[{}] → INT{}{}", names_of(gate_types), widths.w13,
                        names_of(down_types), widths.w2, widths.w13 != widths.w2 ? " (mixed precision)" : "");
    return widths;
}

// ---- files -------------------------------------------------------------------------------------------------

fs::path cache_path_gguf_avx2(const fs::path& model_dir, std::uint64_t group_size) {
    // Example: group size 128 gives "experts_gguf_avx2_g128.bin" inside the cache directory.
    return model_dir / kCacheDirName / fmt::format("experts_gguf_avx2_g{}.bin", group_size);
}

namespace {

WidthRecordBytesFn gguf_record_bytes(const ModelConfig& config) {
    // The sizes are captured by value, so the returned function does not depend on `config`
    // staying alive. Shared records use the shared intermediate size in place of
    // moe_intermediate_size.
    return [hidden = config.hidden_size, inter = config.moe_intermediate_size, count = config.n_shared_experts](
               std::uint64_t group_size, bool shared, RecordWidths widths) {
        return cpu_expert_byte_sizes_mixed(hidden, shared ? shared_intermediate_size(count, inter) : inter,
                                           group_size, widths.w13, widths.w2)
            .total();
    };
}

}  // namespace

std::uint64_t expected_gguf_cpu_cache_size(const ModelConfig& config, std::uint64_t group_size,
                                           std::uint64_t num_layers, std::uint8_t w13_bits, std::uint8_t w2_bits) {
    const auto bytes = gguf_record_bytes(config);
    const RecordWidths widths{w13_bits, w2_bits};
    const std::uint64_t record = bytes(group_size, false, widths);
    // The shared record size counts only when the configuration has shared experts.
    const std::uint64_t shared = config.n_shared_experts > 0 ? bytes(group_size, true, widths) : 0;
    return cache_file_size(num_layers, config.n_routed_experts, record, config.n_shared_experts, shared);
}

Result<CacheContents> load_gguf_cpu_cache(const fs::path& path, const ModelConfig& config, std::uint64_t group_size,
                                          std::uint64_t num_layers, std::uint64_t fingerprint, std::uint64_t start,
                                          std::uint64_t count, RecordLayout routed_layout) {
    const CacheReadRequest request{CacheKind::Gguf, path, config, group_size, num_layers, fingerprint, start, count, 0};
    const std::uint64_t hidden = config.hidden_size;
    const std::uint64_t inter = config.moe_intermediate_size;
    const std::uint64_t shared_inter = config.n_shared_experts * inter;  // checked by the size arithmetic first
    // The reader is called once per record with that record's widths. Shared records always use
    // the plain layout; routed records use `routed_layout`.
    return load_cache(request, gguf_record_bytes(config),
                      [&](std::span<const std::uint8_t> bytes, std::size_t& offset, bool shared, RecordWidths w) {
                          return read_unified_expert_cpu_mixed(bytes, offset, hidden, shared ? shared_inter : inter,
                                                               group_size, w.w13, w.w2,
                                                               shared ? RecordLayout::Plain : routed_layout);
                      });
}

// ---- conversion --------------------------------------------------------------------------------------------

namespace {

QuantWeight quantize_f32(std::span<const float> values, std::uint64_t rows, std::uint64_t cols,
                         std::uint64_t group_size, std::uint8_t bits) {
    // The quantizers take BF16 input, so each f32 value is rounded to BF16 first. A bits value
    // other than 4 selects INT8.
    std::vector<std::uint16_t> bf16(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) bf16[i] = f32_to_bf16(values[i]);
    if (bits == 4) return marlin::quantize_int4(bf16, rows, cols, group_size);
    return marlin::quantize_int8(bf16, rows, cols, group_size);
}

}  // namespace

UnifiedExpertWeights gguf_expert_from_f32(std::span<const float> gate, std::span<const float> up,
                                          std::span<const float> down, std::uint64_t intermediate,
                                          std::uint64_t hidden, std::uint64_t group_size, std::uint8_t w13_bits,
                                          std::uint8_t w2_bits) {
    // A failed check here is caught by convert_experts as InternalError and becomes that expert's
    // error.
    ORVANE_CHECK((w13_bits == 4 || w13_bits == 8) && (w2_bits == 4 || w2_bits == 8),
                 "GGUF expert widths must be 4 or 8, got {} and {}", w13_bits, w2_bits);
    // The three matrices have the same element count; down is the [hidden, intermediate] transpose
    // of the shape of gate and up.
    const std::uint64_t matrix = size_mul(intermediate, hidden);
    ORVANE_CHECK(gate.size() == matrix && up.size() == matrix && down.size() == matrix,
                 "GGUF expert matrices of {}, {} and {} values for [{}, {}]", gate.size(), up.size(), down.size(),
                 intermediate, hidden);
    ExpertWeights expert;
    expert.gate = quantize_f32(gate, intermediate, hidden, group_size, w13_bits);
    expert.up = quantize_f32(up, intermediate, hidden, group_size, w13_bits);
    expert.down = quantize_f32(down, hidden, intermediate, group_size, w2_bits);
    return UnifiedExpertWeights::from_expert_weights_mixed(expert);
}

// ---- the build ---------------------------------------------------------------------------------------------

namespace {

// The f32 copies of one expert's three matrices, kept by a worker from one expert to the next.
struct ExpertValues {
    // The vectors keep their capacity between experts, so a worker allocates its f32 buffers once
    // instead of once per expert.
    std::vector<float> matrices[3];
};

// One expert's matrices dequantized into `values` and converted.
Result<UnifiedExpertWeights> convert_expert(const GgufExpertMatrices& m, std::uint64_t inter, std::uint64_t hidden,
                                            std::uint64_t group_size, GgufWidths widths, ExpertValues& values) {
    const std::uint64_t n = inter * hidden;  // the shapes were checked against the tensors
    const struct {
        const GgufMatrix* matrix;
        const char* message;
    } parts[] = {{&m.gate, "Failed to dequant gate"}, {&m.up, "Failed to dequant up"}, {&m.down, "Failed to dequant down"}};
    for (int k = 0; k < 3; ++k) {
        std::vector<float>& v = values.matrices[k];
        // For a shared expert `inter` is the shared intermediate size, so the buffers may grow
        // once more at that point.
        v.resize(static_cast<std::size_t>(n));
        if (auto ok = gguf::dequantize_into(parts[k].matrix->type, parts[k].matrix->bytes, v); !ok) {
            // The dequantizer's detail goes to the log; the returned text names only the failing
            // matrix.
            log::weights().error("{}: {}", parts[k].message, ok.error());
            return std::unexpected(std::string(parts[k].message));
        }
    }
    return gguf_expert_from_f32(values.matrices[0], values.matrices[1], values.matrices[2], inter, hidden, group_size,
                                widths.w13, widths.w2);
}

// Experts [begin, end) of a layer converted on the pool: one task per worker, each with its own f32 copies, taking
// a contiguous run of the experts.
void convert_experts(const std::vector<GgufExpertMatrices>& matrices, std::size_t begin, std::size_t end,
                     std::uint64_t inter, std::uint64_t hidden, std::uint64_t group_size, GgufWidths widths,
                     std::vector<ExpertValues>& workers, std::vector<Result<UnifiedExpertWeights>>& records) {
    const std::size_t count = end - begin;
    // A range of zero experts gives zero tasks, and nothing runs.
    const std::size_t tasks = std::min(workers.size(), count);
    pool::parallel_for_each(tasks, [&](std::size_t t) {
        // Task t takes experts from count×t/tasks up to count×(t+1)/tasks. For example, 10 experts
        // on 4 tasks gives runs 0–1, 2–4, 5–6 and 7–9. Tasks write to separate `records` entries
        // and separate worker buffers.
        for (std::size_t e = begin + count * t / tasks; e < begin + count * (t + 1) / tasks; ++e) {
            try {
                records[e] = convert_expert(matrices[e], inter, hidden, group_size, widths, workers[t]);
            } catch (const InternalError& err) {
                records[e] = std::unexpected(std::string(err.what()));
            }
        }
    });
}

Result<GgufWidths> build_from_gguf(const fs::path& gguf_path, GgufExpertForm form, const fs::path& cache_path,
                                   const fs::path& temp_path, const ModelConfig& config, std::uint64_t group_size,
                                   std::uint64_t num_layers, std::uint64_t fingerprint) {
    auto opened = GgufFile::open(gguf_path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const GgufFile& file = *opened;
    const CacheTexts& texts = cache_texts(CacheKind::Gguf);

    const std::uint64_t hidden = config.hidden_size;
    const std::uint64_t inter = config.moe_intermediate_size;
    const std::uint64_t experts = config.n_routed_experts;
    const std::uint64_t shared_count = config.n_shared_experts;
    // Example: group 128 passes with hidden 7168 (56 groups) and intermediate 2048, because both
    // sizes are multiples of 128 and of 8.
    if (group_size == 0 || hidden % group_size != 0 || inter % group_size != 0 || hidden % 8 != 0 || inter % 8 != 0)
        return std::unexpected(fmt::format("GGUF CPU cache: group size {} must divide hidden_size {} and "
                                           "moe_intermediate_size {} (both multiples of 8)",
                                           group_size, hidden, inter));
    // The header stores the shared expert count in 16 bits.
    if (shared_count > std::numeric_limits<std::uint16_t>::max())
        return std::unexpected(fmt::format("GGUF CPU cache: {} shared experts do not fit its header", shared_count));

    const GgufWidths widths = derive_gguf_widths(file, form, config, num_layers, true);
    const std::uint64_t expected_size = expected_gguf_cpu_cache_size(config, group_size, num_layers, widths.w13, widths.w2);
    const std::uint64_t shared_inter = shared_count > 0 ? shared_intermediate_size(shared_count, inter) : 0;

    std::error_code ec;
    fs::create_directories(cache_path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("Failed to create cache dir: {}", files::os_error_text(ec)));
    auto created = CacheFileWriter::create(temp_path);
    if (!created) return std::unexpected(fmt::format(fmt::runtime(texts.create_failed), created.error()));
    CacheFileWriter out = std::move(*created);

    // The two widths are stored in the header so a reader can compute each record's size before it
    // reads the record.
    CacheHeader header;
    header.version = kGgufCacheVersion;
    header.hidden = hidden;
    header.intermediate = inter;
    header.experts = experts;
    header.layers = num_layers;
    header.group_size = group_size;
    header.fingerprint = fingerprint;
    header.shared = shared_count;
    header.width = widths.w13;
    header.w2_width = widths.w2;
    if (auto ok = write_cache_header(out, CacheKind::Gguf, header); !ok) return std::unexpected(std::move(ok.error()));

    // One set of scratch buffers per pool thread, at least one. The tasks of a single
    // convert_experts call each use a different entry.
    std::vector<ExpertValues> workers(std::max<std::size_t>(1, pool::num_threads()));
    for (std::uint64_t i = 0; i < num_layers; ++i) {
        const auto layer_start = Clock::now();
        const std::uint64_t layer = config.first_k_dense_replace + i;
        // The tensors of the layer, located (and their shapes checked) in expert order before any conversion.
        std::vector<GgufExpertMatrices> matrices;
        matrices.reserve(experts);
        for (std::uint64_t e = 0; e < experts; ++e) {
            auto m = gguf_routed_expert(file, form, config, layer, e);
            if (!m) return std::unexpected(std::move(m.error()));
            matrices.push_back(*m);
        }
        // Chunks of experts: chunk c + 1 is converted while chunk c is written, in expert order; at most two
        // chunks of records are alive.
        std::vector<Result<UnifiedExpertWeights>> records(experts);
        // Example: 16 workers give chunks of 32 experts, two per worker.
        const std::size_t chunk = std::max<std::size_t>(1, 2 * workers.size());
        std::optional<std::string> failure;
        const auto write_chunk = [&](std::size_t begin, std::size_t end) {
            // After the first failure the remaining records of the chunk are left as they are, and
            // the loop below stops.
            for (std::size_t e = begin; e < end && !failure; ++e) {
                if (!records[e]) {
                    failure = std::move(records[e].error());
                } else if (auto ok = write_expert_record(out, *records[e]); !ok) {
                    failure = std::move(ok.error());
                }
                // Resetting a written record frees its quantized buffers. This is what keeps no
                // more than two chunks of records in memory.
                records[e] = UnifiedExpertWeights{};
            }
        };
        // The first chunk is converted before the loop, so each pass can overlap writing one chunk
        // with converting the next.
        convert_experts(matrices, 0, std::min<std::size_t>(chunk, experts), inter, hidden, group_size, widths, workers,
                        records);
        for (std::size_t begin = 0; begin < experts && !failure; begin += chunk) {
            const std::size_t end = std::min<std::size_t>(begin + chunk, experts);
            const std::size_t next_end = std::min<std::size_t>(end + chunk, experts);
            // Writing [begin, end) and converting [end, next_end) touch separate record entries.
            // Example with 64 experts and chunk 32: the first pass writes 0–31 while converting
            // 32–63; the second pass only writes.
            pool::join([&] { write_chunk(begin, end); },
                       [&] {
                           if (end < next_end)
                               convert_experts(matrices, end, next_end, inter, hidden, group_size, widths, workers,
                                               records);
                       });
        }
        // The temporary file is removed by streaming_build_cpu_cache_from_gguf on any error
        // returned from here.
        if (failure) return std::unexpected(std::move(*failure));
        const std::uint64_t k = i + 1;
        const double seconds = seconds_since(layer_start);
        // Every fifth layer, and the last one, logs memory usage; the other layers log one timing
        // line each.
        if (k % 5 == 0 || k == num_layers)
            syscheck::log_memory_usage(fmt::format("GGUF→AVX2 cache: {}/{} layers ({:.1f}s/layer)", k, num_layers, seconds));
        else
            log::weights().info("  Layer {}: {} experts in {:.1f}s [{}/{}]", layer, experts, seconds, k, num_layers);
    }

    // Shared experts follow all routed records: one per layer, in layer order. They are converted
    // one at a time using the first worker's buffers.
    if (shared_count > 0) {
        log::weights().info(fmt::runtime(texts.shared_start), num_layers);
        for (std::uint64_t i = 0; i < num_layers; ++i) {
            auto m = gguf_shared_expert(file, config, config.first_k_dense_replace + i);
            if (!m) return std::unexpected(std::move(m.error()));
            auto record = convert_expert(*m, shared_inter, hidden, group_size, widths, workers[0]);
            if (!record) return std::unexpected(std::move(record.error()));
            if (auto ok = write_expert_record(out, *record); !ok) return std::unexpected(std::move(ok.error()));
        }
    }

    // A byte count that differs from the expected size means the records do not match the layout
    // readers will compute. The file is then refused before it reaches the cache path.
    if (out.bytes_written() != expected_size)
        return std::unexpected(fmt::format("GGUF CPU cache build wrote {} bytes, expected {}", out.bytes_written(),
                                           expected_size));
    if (auto ok = out.finish(); !ok) return std::unexpected(std::move(ok.error()));
    // The cache path is written only by this rename, and only after the file has been finished.
    fs::rename(temp_path, cache_path, ec);
    if (ec) return std::unexpected(fmt::format(fmt::runtime(texts.rename_failed), files::os_error_text(ec)));
    return widths;
}

}  // namespace

Result<GgufWidths> streaming_build_cpu_cache_from_gguf(const fs::path& gguf_path, GgufExpertForm form,
                                                       const fs::path& cache_path, const ModelConfig& config,
                                                       std::uint64_t group_size, std::uint64_t num_layers,
                                                       std::uint64_t fingerprint) {
    const auto start = Clock::now();
    log::weights().info("Building GGUF→AVX2 CPU cache: {} MoE layers → {}", num_layers, cache_path.string());
    syscheck::log_memory_usage("before streaming_build_cpu_cache_from_gguf (mixed precision)");
    const fs::path temp_path = temp_path_for(cache_path);
    Result<GgufWidths> result;
    // Exceptions are turned into errors, so the cleanup below runs on every failure path.
    try {
        result = build_from_gguf(gguf_path, form, cache_path, temp_path, config, group_size, num_layers, fingerprint);
    } catch (const std::exception& e) {
        // A conversion that rejects its input, or an allocation that fails, ends the build like any error.
        result = std::unexpected(std::string(e.what()));
    }
    if (!result) {
        std::error_code ec;
        fs::remove(temp_path, ec);  // never leave a half-written file behind
    }
    ::malloc_trim(0);
    if (!result) return result;
    std::error_code ec;
    const std::uint64_t size = fs::file_size(cache_path, ec);
    const double seconds = seconds_since(start);
    // If the file size cannot be read, only the logged size and rate are affected: they show 0.
    const double gb = static_cast<double>(ec ? 0 : size) / 1e9;
    log::weights().info("GGUF→AVX2 cache built: {:.1f} GB in {:.1f}s ({:.1f} GB/s), w13=INT{}, w2=INT{}", gb, seconds,
                        seconds > 0 ? gb / seconds : 0.0, result->w13, result->w2);
    syscheck::log_memory_usage("after streaming_build_cpu_cache_from_gguf");
    return result;
}

Result<std::uint64_t> build_gguf_cpu_cache_locked(const fs::path& model_dir, const fs::path& gguf_path,
                                                  GgufExpertForm form, const ModelConfig& config,
                                                  std::uint64_t group_size, std::uint64_t fingerprint,
                                                  std::uint64_t num_layers, const BuildLockOptions& options,
                                                  const std::optional<FileIdentity>& invalid) {
    const fs::path cache_path = cache_path_gguf_avx2(model_dir, group_size);
    // The lock's log lines name the w13 width of the file to come.
    std::uint8_t width = 4;
    // The file is opened here only to learn the width for the lock's messages. If opening fails
    // the width stays 4, and the build's own open reports the error.
    if (auto file = GgufFile::open(gguf_path)) width = derive_gguf_widths(*file, form, config, num_layers, false).w13;
    const CacheLockSpec lock_spec{"GGUF CPU", width, group_size, cache_path,
                                  [model_dir](std::uint64_t gs) { return cache_path_gguf_avx2(model_dir, gs); },
                                  num_layers, invalid};
    return build_cache_locked(
        lock_spec,
        [&]() -> Result<std::uint64_t> {
            auto built = streaming_build_cpu_cache_from_gguf(gguf_path, form, cache_path, config, group_size,
                                                             num_layers, fingerprint);
            if (!built) return std::unexpected(std::move(built.error()));
            // On success the caller gets the group size that the cache was built with.
            return group_size;
        },
        options);
}

}  // namespace orvane::weights
