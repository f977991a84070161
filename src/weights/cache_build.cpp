/*
 * Builds one expert cache file from a checkpoint's safetensors shards while holding only one MoE
 * layer's experts in memory, and sets up the thread pool the build runs on. streaming_build_cache
 * owns the open shards and the cleanup, and StreamingBuild::run does the work in a fixed order: it
 * reads or borrows the index, detects prefix and encoding, checks that every expert tensor is
 * named, opens the needed shards, settles the group size and writes the header. It then streams
 * the routed experts layer by layer and the shared experts after them. Each layer is loaded and
 * quantized on the pool, converted by the caller's converter, checked against the record size and
 * appended. The file appears at the cache path only by rename, after a size check and a synced
 * finish.
 */
#include "weights/cache_build.hpp"

#include <malloc.h>

#include <chrono>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/checked.hpp"
#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/thread_pool.hpp"
#include "numa/topology.hpp"
#include "syscheck/syscheck.hpp"
#include "weights/build_lock.hpp"
#include "weights/cache_writer.hpp"

namespace orvane::weights {

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using files::os_error_text;
using safetensors_io::MmapSafetensors;
using safetensors_io::SafetensorsIndex;

// Measured on the steady clock, so the timings and rates in the log lines do not move when the
// wall clock is adjusted.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
}  // namespace

std::size_t init_build_pool(const fs::path& root) {
    // The thread count comes from numa::physical_core_count over the CPUs this process may use,
    // with sysfs read relative to `root`.
    const std::size_t cores = numa::physical_core_count(pool::available_cpus(), root);
    // When a pool is already running, init declines; the log then shows the running pool's size,
    // which may differ from `cores`, and the function still returns `cores`.
    if (pool::init(cores))
        log::weights().info("Thread pool: {} threads = physical cores (cache build)", cores);
    else
        log::weights().info("Thread pool already running with {} threads ({} physical cores (cache build))",
                            pool::num_threads(), cores);
    return cores;
}

// ---- the streaming build ----------------------------------------------------------------------------------

namespace {

using Encoding = CheckpointEncoding;

// The bytes a record will occupy once written: packed words are 4 bytes and scales 2, matching the
// u32 and u16 arrays that write_expert_record emits with no padding.
std::uint64_t record_total(const UnifiedExpertWeights& r) {
    return r.w13_packed.size() * 4 + r.w13_scales.size() * 2 + r.w2_packed.size() * 4 + r.w2_scales.size() * 2;
}

// What one build holds: the open shards (evicted and closed by the caller in every case).
struct BuildShards {
    // Kept outside StreamingBuild so that streaming_build_cache can evict and drop the shards
    // after run returns an error or throws.
    ShardMap shards;
};

// Holds one build's working state. It borrows the request, the converter and the record-size
// function by reference, so it must not outlive them, and it fills the caller's shard map. run
// sets weight_map_, prefix_, encoding_ and gs_ before calling the helpers that read them.
class StreamingBuild {
public:
    StreamingBuild(const StreamingBuildRequest& request, const ExpertRecordConverter& convert,
                   const RecordBytesFn& record_bytes, BuildShards& open)
        : req_(request), convert_(convert), record_bytes_(record_bytes), shards_(open.shards) {}

    Result<std::uint64_t> run(const fs::path& temp_path);

private:
    Result<void> open_shards(const WeightMap& weight_map);
    Result<std::vector<ExpertWeights>> acquire_layer(std::uint64_t layer);
    void prefetch_layer(std::uint64_t layer) const;
    Result<void> check_record(const UnifiedExpertWeights& r, std::uint64_t layer, std::uint64_t expert, bool shared,
                              std::uint64_t intermediate) const;

    const StreamingBuildRequest& req_;
    const ExpertRecordConverter& convert_;
    const RecordBytesFn& record_bytes_;
    ShardMap& shards_;
    // Points either into req_.index or into run's local index, so it is valid only while run
    // executes.
    const WeightMap* weight_map_ = nullptr;
    std::string prefix_;
    Encoding encoding_ = Encoding::Bf16;
    // The group size settled by run; it stays 0 until then.
    std::uint64_t gs_ = 0;
};

// Opens each shard that holds any tensor whose layer number lies in [first, first + num_layers),
// e.g. layers 3 to 60 for first 3 and 58 layers. Tensors with no layer number never cause a shard
// to be opened. The std::set yields each shard once, in name order. A failed open returns at once
// and leaves the shards opened so far in shards_, for the caller to drop.
Result<void> StreamingBuild::open_shards(const WeightMap& weight_map) {
    const std::uint64_t first = req_.config.first_k_dense_replace;
    const std::uint64_t end = first + req_.num_layers;
    std::set<std::string> needed;
    std::set<std::string> all;
    for (const auto& [name, shard] : weight_map) {
        all.insert(shard);
        const auto layer = parse_layer_number(name);
        if (layer && *layer >= first && *layer < end) needed.insert(shard);
    }
    log::weights().info(fmt::runtime(cache_texts(req_.kind).opening_shards), needed.size(), all.size());
    std::size_t opened = 0;
    for (const std::string& shard : needed) {
        const fs::path path = req_.model_dir / shard;
        auto file = MmapSafetensors::open(path);
        if (!file) return std::unexpected(fmt::format("Failed to open {}: {}", path.string(), file.error()));
        shards_.emplace(shard, std::move(*file));
        ++opened;
        // Logs every tenth shard and the last one: 25 shards give lines at 10, 20 and 25.
        if (opened % 10 == 0 || opened == needed.size())
            log::weights().info("  Opened {}/{} shards", opened, needed.size());
    }
    return {};
}

// Asks the shards to read ahead one layer's expert tensors so that the I/O overlaps the conversion
// of the layer before. Names missing from the index, or held by shards that are not open, are
// skipped without error. MXFP4 keeps a layer's experts in four bulk tensors, while the other
// encodings have one tensor per projection per expert, or two for pre-quantized (packed words and
// scales).
void StreamingBuild::prefetch_layer(std::uint64_t layer) const {
    auto prefetch = [&](const std::string& name) {
        const auto shard_name = weight_map_->find(name);
        if (shard_name == weight_map_->end()) return;
        const auto shard = shards_.find(shard_name->second);
        if (shard != shards_.end()) shard->second.prefetch_tensor(name);
    };
    if (encoding_ == Encoding::Mxfp4) {
        const std::string p = mxfp4_experts_prefix(prefix_, layer);
        for (const char* suffix : {".gate_up_proj_blocks", ".gate_up_proj_scales", ".down_proj_blocks",
                                   ".down_proj_scales"})
            prefetch(p + suffix);
        log::weights().info("Issued MXFP4 prefetch for layer {} bulk tensors", layer);
        return;
    }
    for (std::uint64_t e = 0; e < req_.config.n_routed_experts; ++e) {
        const std::string p = routed_expert_prefix(prefix_, layer, e);
        for (std::string_view proj : kProjections) {
            if (encoding_ == Encoding::PreQuantized) {
                prefetch(fmt::format("{}.{}.weight_packed", p, proj));
                prefetch(fmt::format("{}.{}.weight_scale", p, proj));
            } else {
                prefetch(fmt::format("{}.{}.weight", p, proj));
            }
        }
    }
    log::weights().info("Issued MADV_WILLNEED prefetch for layer {} experts", layer);
}

// Returns the layer's experts in expert order. A whole MXFP4 layer goes to
// load_mxfp4_layer_experts with the settled group size and width.
Result<std::vector<ExpertWeights>> StreamingBuild::acquire_layer(std::uint64_t layer) {
    const std::uint8_t width = req_.width;
    if (encoding_ == Encoding::Mxfp4)
        return load_mxfp4_layer_experts(prefix_, layer, *weight_map_, shards_, req_.config, gs_, width);

    // The loaders only read the index and the mappings: the experts load and quantize on the pool, each
    // into its own slot; the first failure in expert order is reported.
    const std::uint64_t experts = req_.config.n_routed_experts;
    // One Result per expert, written only by that expert's task, so the workers share no mutable
    // state.
    std::vector<Result<ExpertWeights>> slots(experts);
    pool::parallel_for_each(experts, [&](std::size_t e) {
        const std::string p = routed_expert_prefix(prefix_, layer, e);
        // Pre-quantized INT4 tensors are taken as stored at gs_; the k-th name in kProjections
        // fills gate, up and down in that order.
        if (encoding_ == Encoding::PreQuantized && width == 4) {
            ExpertWeights w;
            QuantWeight* dst[3] = {&w.gate, &w.up, &w.down};
            for (int k = 0; k < 3; ++k) {
                auto q = load_prequantized_weight(p, kProjections[k], *weight_map_, shards_, gs_);
                if (!q) {
                    slots[e] = std::unexpected(std::move(q.error()));
                    return;
                }
                *dst[k] = std::move(*q);
            }
            slots[e] = std::move(w);
        } else {
            // Pre-quantized checkpoints have no BF16 tensors: a width-8 request fails here with the loader's
            // message.
            slots[e] = load_and_quantize_expert(p, *weight_map_, shards_, gs_, width);
        }
    });
    std::vector<ExpertWeights> out;
    out.reserve(experts);
    // The scan runs in expert order, so the error returned is the lowest-numbered failing
    // expert's, not the first to fail in time; the experts that did load are discarded with it.
    for (auto& slot : slots) {
        if (!slot) return std::unexpected(std::move(slot.error()));
        out.push_back(std::move(*slot));
    }
    return out;
}

// Refuses a record whose shape or group size differs from what the header promises, then one whose
// byte total differs from record_bytes_. Every record therefore fills exactly its slot, and the
// reader's fixed offsets stay aligned. `intermediate` is moe_intermediate_size for routed experts
// and the shared intermediate size for shared ones; `expert` only names the record in the message.
Result<void> StreamingBuild::check_record(const UnifiedExpertWeights& r, std::uint64_t layer, std::uint64_t expert,
                                          bool shared, std::uint64_t intermediate) const {
    const std::uint64_t hidden = req_.config.hidden_size;
    const std::string what = shared ? fmt::format("Shared expert of layer {}", layer)
                                    : fmt::format("Expert {} of layer {}", expert, layer);
    if (r.hidden_size != hidden || r.intermediate_size != intermediate || r.group_size != gs_)
        return std::unexpected(fmt::format("{} has hidden={}, intermediate={}, group_size={}; the cache needs {}, "
                                           "{}, {}",
                                           what, r.hidden_size, r.intermediate_size, r.group_size, hidden,
                                           intermediate, gs_));
    const std::uint64_t expected = record_bytes_(gs_, shared);
    if (record_total(r) != expected)
        return std::unexpected(
            fmt::format("{} converts to {} bytes, the cache record holds {}", what, record_total(r), expected));
    return {};
}

// Writes the cache into temp_path and publishes it at req_.cache_path, returning the group size
// used. Every failure returns before the rename, leaving any temporary file for the caller to
// remove.
Result<std::uint64_t> StreamingBuild::run(const fs::path& temp_path) {
    const ModelConfig& config = req_.config;
    const bool cpu = req_.kind == CacheKind::Cpu;
    const CacheTexts& texts = cache_texts(req_.kind);
    const std::uint8_t width = req_.width;
    const std::uint64_t num_layers = req_.num_layers;
    const std::uint64_t first = config.first_k_dense_replace;

    // Starts as an empty index so the reference below binds whichever source is used; it is read
    // from disk only when the request carries no index.
    Result<SafetensorsIndex> own_index = SafetensorsIndex{};
    if (req_.index == nullptr) {
        own_index = safetensors_io::read_safetensors_index(req_.model_dir);
        if (!own_index) return std::unexpected(own_index.error());
    }
    const WeightMap& weight_map = req_.index != nullptr ? req_.index->weight_map : own_index->weight_map;
    weight_map_ = &weight_map;

    auto prefix = detect_expert_prefix(weight_map);
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    prefix_ = std::move(*prefix);
    encoding_ = detect_checkpoint_encoding(weight_map);
    // Every expert the configuration promises must be in the index before any shard is opened or read ahead:
    // a count beyond the checkpoint ends here, at its first missing tensor.
    if (auto ok = check_expert_tensors(weight_map, prefix_, encoding_, config, num_layers); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = open_shards(weight_map); !ok) return std::unexpected(std::move(ok.error()));

    // Group size.
    gs_ = req_.group_size;
    // A pre-quantized checkpoint is already grouped, so its detected group size replaces the
    // request: asking for 128 on a checkpoint grouped by 32 builds at 32.
    if (encoding_ == Encoding::PreQuantized) {
        auto detected = detect_prequant_group_size(weight_map, prefix_, first, shards_);
        if (!detected) return std::unexpected(std::move(detected.error()));
        if (*detected != req_.group_size)
            log::weights().info("Pre-quantized model has group_size={}, overriding requested {}", *detected,
                                req_.group_size);
        gs_ = *detected;
    }
    // Other encodings are quantized here, so the requested size is halved as adjusted_group_size
    // decides, based on the smaller of the hidden and intermediate sizes.
    if (encoding_ != Encoding::PreQuantized) {
        gs_ = adjusted_group_size(req_.group_size, config.hidden_size, config.moe_intermediate_size);
        if (gs_ != req_.group_size)
            log::weights().info(fmt::runtime(texts.adjusted), req_.group_size, gs_, req_.group_size);
        if (encoding_ == Encoding::Mxfp4) log::weights().info(fmt::runtime(texts.mxfp4), width);
    }
    // A requested 0 comes back unchanged from adjusted_group_size and is refused here, before any
    // record-size arithmetic.
    if (gs_ == 0) return std::unexpected(std::string("Invalid group size 0"));
    // Pre-quantized INT4 tensors cannot become a CPU cache of another width without dequantizing,
    // so that pairing is refused before the file is created.
    if (cpu && encoding_ == Encoding::PreQuantized && width != 4)
        return std::unexpected(fmt::format(
            "CPU INT{} cache not supported for pre-quantized INT4 models (would need dequant+requant)", width));

    // Sizes, checked before anything is written.
    const std::uint64_t experts = config.n_routed_experts;
    // The size arithmetic is overflow-checked and stops the build before the temporary file
    // exists.
    const std::uint64_t shared_count = config.n_shared_experts;
    const std::uint64_t shared_inter =
        shared_count > 0 ? shared_intermediate_size(shared_count, config.moe_intermediate_size) : 0;
    const std::uint64_t record = record_bytes_(gs_, false);
    const std::uint64_t shared_record = shared_count > 0 ? record_bytes_(gs_, true) : 0;
    const std::uint64_t expected_size = cache_file_size(num_layers, experts, record, shared_count, shared_record);

    // The file.
    std::error_code ec;
    // The temporary file lies beside the cache path, so creating the cache's directory also gives
    // the temporary file a place, and the rename stays inside one directory.
    fs::create_directories(req_.cache_path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("Failed to create cache dir: {}", os_error_text(ec)));
    auto created = CacheFileWriter::create(temp_path);
    if (!created)
        return std::unexpected(fmt::format(fmt::runtime(texts.create_failed), created.error()));
    CacheFileWriter out = std::move(*created);

    // The header records the settled gs_, not the request, so a later load must ask for the group
    // size that this build returns.
    CacheHeader header;
    header.version = texts.version;
    header.hidden = config.hidden_size;
    header.intermediate = config.moe_intermediate_size;
    header.experts = experts;
    header.layers = num_layers;
    header.group_size = gs_;
    header.fingerprint = req_.fingerprint;
    header.shared = shared_count;
    header.width = width;
    if (auto ok = write_cache_header(out, req_.kind, header); !ok) return std::unexpected(std::move(ok.error()));

    // Routed experts, layer by layer.
    if (num_layers > 0) prefetch_layer(first);
    for (std::uint64_t i = 0; i < num_layers; ++i) {
        const std::uint64_t layer = first + i;
        const auto layer_start = Clock::now();
        auto loaded = acquire_layer(layer);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        std::vector<ExpertWeights> layer_experts = std::move(*loaded);
        if (layer_experts.size() != experts)
            return std::unexpected(fmt::format("Layer {} yielded {} experts, expected {}", layer,
                                               layer_experts.size(), experts));
        const double io = seconds_since(layer_start);
        // Issued after loading and before converting, so reading layer + 1 overlaps this layer's
        // conversion and writing.
        if (i + 1 < num_layers) prefetch_layer(layer + 1);

        const auto convert_start = Clock::now();
        std::vector<UnifiedExpertWeights> records(experts);
        // Each task converts and frees its own expert, so the quantized and converted forms of a
        // layer are both held only briefly.
        pool::parallel_for_each(experts, [&](std::size_t e) {
            records[e] = convert_(layer_experts[e], false);
            layer_experts[e] = ExpertWeights{};  // the quantized expert is no longer needed
        });
        layer_experts.clear();
        const double convert_seconds = seconds_since(convert_start);

        // Records are checked and written one after another in expert order, and each is freed
        // once written; a failure leaves a partial temporary file behind.
        for (std::uint64_t e = 0; e < experts; ++e) {
            if (auto ok = check_record(records[e], layer, e, false, config.moe_intermediate_size); !ok)
                return std::unexpected(std::move(ok.error()));
            if (auto ok = write_expert_record(out, records[e]); !ok) return std::unexpected(std::move(ok.error()));
            records[e] = UnifiedExpertWeights{};
        }
        // The layer's tensor pages leave the process (they stay in the page cache, and the next layer's
        // read-ahead is untouched): resident memory stays at one layer, not the whole checkpoint.
        for (auto& [name, shard] : shards_) shard.evict_page_cache();

        const std::uint64_t k = i + 1;
        const double total = seconds_since(layer_start);
        // A memory report every fifth layer and at the last one, a plain line otherwise: with 12
        // layers, the reports come at 5, 10 and 12.
        if (k % 5 == 0 || k == num_layers)
            syscheck::log_memory_usage(fmt::format("{}: {}/{} layers ({:.1f}s/layer, io={:.1f}s {}={:.1f}s)",
                                                   texts.layer_progress, k, num_layers, total, io,
                                                   texts.convert_word, convert_seconds));
        else
            log::weights().info("  Layer {}: {} experts in {:.1f}s (io={:.1f}s {}={:.1f}s) [{}/{}]", layer, experts,
                                total, io, texts.convert_word, convert_seconds, k, num_layers);
    }

    // Shared experts: always from BF16 tensors.
    if (shared_count > 0) {
        log::weights().info(fmt::runtime(texts.shared_start), num_layers);
        // Shared experts follow all routed records, one per layer in layer order, loaded one at a
        // time; their records are checked against the shared intermediate size.
        for (std::uint64_t i = 0; i < num_layers; ++i) {
            const std::uint64_t layer = first + i;
            auto expert = load_and_quantize_expert(shared_expert_prefix(prefix_, layer), weight_map, shards_, gs_, width);
            if (!expert) return std::unexpected(std::move(expert.error()));
            const UnifiedExpertWeights record = convert_(*expert, true);
            if (auto ok = check_record(record, layer, 0, true, shared_inter); !ok)
                return std::unexpected(std::move(ok.error()));
            if (auto ok = write_expert_record(out, record); !ok) return std::unexpected(std::move(ok.error()));
        }
    }

    // A total that differs from the header's arithmetic means counts or record sizes disagree in a
    // way the per-record checks did not catch, and the file is not published.
    if (out.bytes_written() != expected_size)
        return std::unexpected(fmt::format("{} cache build wrote {} bytes, expected {}", texts.name,
                                           out.bytes_written(), expected_size));
    // finish flushes and syncs the data before the rename, so the cache name never points at
    // contents that are not yet on disk.
    if (auto ok = out.finish(); !ok) return std::unexpected(std::move(ok.error()));
    fs::rename(temp_path, req_.cache_path, ec);
    if (ec)
        return std::unexpected(fmt::format(fmt::runtime(texts.rename_failed), os_error_text(ec)));
    return gs_;
}

}  // namespace

// Wraps run with the cleanup that every outcome needs. Exceptions become errors, and a failed
// build's temporary file is removed. The shards' pages are evicted and their mappings closed, and
// malloc_trim hands freed heap back to the system.
Result<std::uint64_t> streaming_build_cache(const StreamingBuildRequest& request,
                                            const ExpertRecordConverter& convert, const RecordBytesFn& record_bytes) {
    const auto start = Clock::now();
    const CacheTexts& texts = cache_texts(request.kind);
    log::weights().info(fmt::runtime(texts.build_start), request.width, request.num_layers, request.cache_path.string());
    syscheck::log_memory_usage(fmt::format("before {}", texts.build_label));

    const fs::path temp_path = temp_path_for(request.cache_path);
    BuildShards open;
    Result<std::uint64_t> result;
    try {
        StreamingBuild build(request, convert, record_bytes, open);
        result = build.run(temp_path);
    } catch (const std::exception& e) {
        // A conversion that rejects its input, or an allocation that fails, ends the build like any error.
        result = std::unexpected(std::string(e.what()));
    }
    if (!result) {
        std::error_code ec;
        fs::remove(temp_path, ec);  // never leave a half-written file behind
    }

    // Runs on success and failure alike; the shards are cleared before malloc_trim, so the memory
    // they release can be returned too.
    for (auto& [name, shard] : open.shards) shard.evict_page_cache();
    open.shards.clear();
    ::malloc_trim(0);
    if (!result) return result;

    std::error_code ec;
    // The size only feeds the log: a failed stat logs 0 GB and does not fail the build.
    const std::uint64_t size = fs::file_size(request.cache_path, ec);
    const double seconds = seconds_since(start);
    const double gb = static_cast<double>(ec ? 0 : size) / 1e9;
    // The rate is guarded against a zero duration.
    log::weights().info(fmt::runtime(texts.built), request.width, gb, seconds, seconds > 0 ? gb / seconds : 0.0);
    syscheck::log_memory_usage(fmt::format("after {}", texts.build_label));
    return result;
}

}  // namespace orvane::weights
