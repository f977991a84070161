/*
 * Runs one loaded MoE model for the host. `load` opens the model directory, runs the start-up
 * checks, loads or builds the weight store, attaches expert biases, repacks to the tiled layout,
 * places experts on NUMA nodes, and only then stops any old worker and commits the new state.
 * After that, three synchronous paths (`moe_forward`, `forward_moe_direct`, `forward_moe_routed`)
 * run on the caller's thread through `runtime_`. The asynchronous pair
 * `submit_forward`/`sync_forward` passes batches to `worker_main` over two one-item channels,
 * counts them in `outstanding_`, and reuses their arrays through the `BatchRecycler` that both
 * threads share.
 */
#include "moe/engine.hpp"

#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/bf16.hpp"
#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/logging.hpp"
#include "numa/numa.hpp"
#include "syscheck/syscheck.hpp"
#include "weights/experts.hpp"
#include "weights/model_source.hpp"
#include "weights/safetensors_io.hpp"

namespace orvane::moe {

namespace {

// Text for the calls that need a store; the accessors report "Model not loaded" instead.
constexpr const char* kNotLoaded = "Model not loaded — call load() first";

// Formats an optional for the load log: 5 gives "Some(5)", an empty one gives "None".
std::string optional_text(const std::optional<std::uint64_t>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}

// The string form quotes the value, so "a.gguf" gives Some("a.gguf").
std::string optional_text(const std::optional<std::string>& v) {
    return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

// The worker loop: batches in, BF16 results out, until the engine drops the work channel's sending end or
// the result's receiving end.
void worker_main(std::shared_ptr<weights::WeightStore> store, channel::Receiver<MoeWork> work_rx,
                 channel::Sender<std::vector<std::uint16_t>> result_tx, bool parallel, bool skip_shared,
                 std::optional<numa::NumaExpertMap> numa_map, std::shared_ptr<BatchRecycler> recycler) {
    // When this function returns, its channel ends are destroyed with its parameters, and the
    // engine's later calls report "Worker thread died".
    try {
        // The worker's own runtime, separate from the host thread's `runtime_`; it computes the
        // shared expert only when the engine was not built with skip_shared_experts.
        LayerRuntime runtime = LayerRuntime::create(*store, parallel, !skip_shared, std::move(numa_map));

        // Ends once recv yields nothing, which is how stop_worker's reset of the work sender stops
        // the loop.
        while (auto work = work_rx.recv()) {
            // The submission checked batch_size × hidden against the activation it copied.
            std::vector<std::uint16_t> result = recycler->take_result();
            // Sizes and zeroes the output to the activation's batch_size × hidden values; a
            // recycled array keeps its capacity, so this does not allocate in the steady state.
            result.assign(work->activation.size(), 0);
            runtime.run_batch(*store, work->moe_layer_idx, work->batch_size, work->activation, work->topk_ids,
                              work->topk_weights, work->topk, /*shared=*/true, result);
            // Returned only after the run, because run_batch reads the batch's arrays until then.
            recycler->give_work(std::move(*work));
            // The send fails once the engine has dropped the result receiver; the worker then ends
            // without waiting for more work.
            if (!result_tx.send(std::move(result))) return;
        }
    } catch (const std::exception& e) {
        log::moe().error("MoE worker thread ended abnormally: {}", e.what());
    }
}

// Counts layers from the first non-empty expert list, in the order GGUF, CPU-layout, GPU-layout,
// row-major; gives 0 when all are empty.
std::size_t layer_count(const weights::WeightStore& store) {
    if (!store.experts_gguf.empty()) return store.experts_gguf.size();
    if (!store.experts_cpu.empty()) return store.experts_cpu.size();
    if (!store.experts_gpu.empty()) return store.experts_gpu.size();
    return store.experts.size();
}

// Gate/up and down biases of models with a swiglu limit, attached to every CPU and GPU expert.
void attach_expert_biases(weights::WeightStore& store, weights::ModelSource& source, std::uint64_t start_layer) {
    namespace st = weights::safetensors_io;
    const std::filesystem::path& model_dir = source.dir();
    const auto index = source.index();
    // Without an index no biases are attached, but the load goes on.
    if (!index) {
        if (source.index_unreadable())
            log::weights().warn("Cannot read index for biases: cannot read {}", (model_dir / st::kIndexFileName).string());
        else
            log::weights().warn("Cannot parse index for biases: {}", source.index_error_detail());
        return;
    }
    auto prefix = source.prefix();
    if (!prefix) {
        log::weights().warn("Cannot detect prefix for biases: {}", prefix.error());
        return;
    }
    // Only the shards that hold a "_bias" tensor are mapped. A shard that fails to open is skipped
    // here, and loading a tensor from it then fails with a warning.
    weights::ShardMap shards;
    std::set<std::string> wanted;
    for (const auto& [name, shard] : (*index)->weight_map) {
        if (name.find("_bias") != std::string::npos) wanted.insert(shard);
    }
    for (const auto& shard : wanted) {
        auto file = st::MmapSafetensors::open(model_dir / shard);
        if (file) shards.emplace(shard, std::move(*file));
    }

    const std::size_t hidden = store.config.hidden_size;
    const std::size_t inter = store.config.moe_intermediate_size;
    const std::size_t n_routed = store.config.n_routed_experts;
    // The longer unified list sets the number of positions, so a layer present in only one of the
    // lists still gets biases.
    const std::size_t positions = std::max(store.experts_cpu.size(), store.experts_gpu.size());
    std::size_t attached = 0;
    for (std::size_t p = 0; p < positions; ++p) {
        // Example: p = 0, first_k_dense_replace = 3 and start_layer = 10 give model layer 13.
        const std::uint64_t layer = p + store.config.first_k_dense_replace + start_layer;
        const std::string base = fmt::format("{}.layers.{}.mlp.experts", *prefix, layer);
        const std::string gate_up_name = base + ".gate_up_proj_bias";
        const std::string down_name = base + ".down_proj_bias";
        // Layers whose index has no gate/up bias are skipped without a warning; the down bias is
        // looked up only when that one exists.
        if (!(*index)->weight_map.contains(gate_up_name)) continue;
        auto gate_up = weights::load_bf16_tensor_as_f32(gate_up_name, (*index)->weight_map, shards);
        if (!gate_up) {
            log::weights().warn("Failed to load {}: {}", gate_up_name, gate_up.error());
            continue;
        }
        auto down = weights::load_bf16_tensor_as_f32(down_name, (*index)->weight_map, shards);
        if (!down) {
            log::weights().warn("Failed to load {}: {}", down_name, down.error());
            continue;
        }
        // Too-small tensors throw InternalError, which load_store does not catch, because the
        // biases are attached after the store is loaded.
        ORVANE_CHECK(gate_up->size() >= n_routed * 2 * inter && down->size() >= n_routed * hidden,
                     "expert bias tensors of layer {} are too small", layer);
        log::weights().info("Loaded expert biases for layer {}: {} experts, inter={}, hidden={}", layer, n_routed,
                            inter, hidden);
        // Applies the same slices to the CPU or the GPU list; that list may be shorter than
        // n_routed but not longer.
        auto attach = [&](std::vector<weights::UnifiedExpertWeights>& experts) {
            ORVANE_CHECK(experts.size() <= n_routed, "layer {} has {} experts but biases for {}", layer,
                         experts.size(), n_routed);
            for (std::size_t e = 0; e < experts.size(); ++e) {
                std::vector<float> gate(inter), up(inter);
                for (std::size_t i = 0; i < inter; ++i) {
                    // The gate and up biases are interleaved per expert. For inter = 2 and e = 1,
                    // gate = [gu[4], gu[6]] and up = [gu[5], gu[7]].
                    gate[i] = (*gate_up)[e * 2 * inter + 2 * i];
                    up[i] = (*gate_up)[e * 2 * inter + 2 * i + 1];
                }
                experts[e].gate_bias = std::move(gate);
                experts[e].up_bias = std::move(up);
                // Expert e's down bias is the hidden-long slice that starts at e × hidden.
                experts[e].down_bias =
                    std::vector<float>(down->begin() + e * hidden, down->begin() + (e + 1) * hidden);
            }
        };
        if (p < store.experts_cpu.size()) attach(store.experts_cpu[p]);
        if (p < store.experts_gpu.size()) attach(store.experts_gpu[p]);
        // Counts positions (layers), not expert lists.
        ++attached;
    }
    if (attached > 0) log::weights().info("Attached expert biases for {} MoE layers", attached);
}

}  // namespace

double estimate_model_gb(const weights::ModelConfig& config, std::uint64_t group_size, std::uint8_t cpu_bits,
                         std::optional<std::uint64_t> start_layer, std::optional<std::uint64_t> max_layers) {
    // The MoE layers are those after the dense prefix. With 61 layers and first_k_dense_replace =
    // 3 there are 58; start_layer = 50 leaves 8, and max_layers = 4 caps that at 4.
    const std::uint64_t total = config.num_hidden_layers - config.first_k_dense_replace;
    std::uint64_t layers = total;
    // A start beyond the last MoE layer gives 0 layers rather than wrapping the unsigned
    // difference.
    if (start_layer) layers = total > *start_layer ? total - *start_layer : 0;
    if (max_layers) layers = std::min(layers, *max_layers);
    const double h = static_cast<double>(config.hidden_size);
    const double i = static_cast<double>(config.moe_intermediate_size);
    const double g = static_cast<double>(group_size);
    double per_expert = 0.0;
    if (cpu_bits == 4) {
        // Three matrices of i × h values per expert, each at half a byte per value plus two bytes
        // per group of g. For h = 4096, i = 2048, g = 128, each matrix is 4194304 + 131072 bytes,
        // about 12.98 MB per expert.
        per_expert = (i / g) * h * 2.0 + 0.5 * i * h + 2.0 * ((h / g) * i * 2.0 + 0.5 * h * i);
    } else {
        per_expert = 2.0 * ((h / g) * i * 2.0 + h * i) + h * i;
    }
    // Divides by 1e9, so the result is in decimal gigabytes.
    return static_cast<double>(config.n_routed_experts) * static_cast<double>(layers) * per_expert / 1e9;
}

MoeEngine::MoeEngine(bool parallel, std::optional<std::uint64_t> num_threads, bool skip_shared_experts)
    : parallel_(parallel), skip_shared_experts_(skip_shared_experts) {
    // PR_GET_THP_DISABLE returns 1 when transparent huge pages are disabled for this process; the
    // flag is then cleared for the process.
    if (prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 1) {
        prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
        log::moe().info("THP was process-disabled, re-enabled via prctl");
    }
    // The pool is built only when a thread count is given, and only after the count passes the
    // cap.
    if (num_threads) {
        ORVANE_CHECK(*num_threads <= kMaxPoolThreads, "num_threads must be at most {}, got {}", kMaxPoolThreads,
                     *num_threads);
        const numa::NumaTopology topology = numa::build_numa_thread_pool(*num_threads);
        log::moe().info("Thread pool: {} threads, {} NUMA nodes", *num_threads, topology.num_nodes);
    }
    if (skip_shared_experts) log::moe().info("Shared expert computation disabled (handled by host framework)");
}

MoeEngine::~MoeEngine() { stop_worker(); }

void MoeEngine::stop_worker() {
    // The result receiver goes first, so that a worker blocked handing back an uncollected result wakes up
    // and ends; then the work sender, which ends a worker waiting for work.
    result_rx_.reset();
    work_tx_.reset();
    // Joins only when a worker was started; the resets above ensure that a blocked worker returns.
    if (worker_.joinable()) worker_.join();
    // Any uncollected results went with the receiver, so the count starts again from zero.
    outstanding_ = 0;
}

namespace {

// The start-up checks with the model memory estimate; skipped silently when config.json is unusable (the
// loader then reports it).
void run_startup_checks_for(const Result<weights::ModelSource>& source, const LoadOptions& options,
                            std::uint64_t group_size, std::uint8_t cpu_bits) {
    // An unreadable source skips the checks here, and load_store then returns its error text.
    if (source)
        syscheck::run_startup_checks(
            estimate_model_gb(source->config(), group_size, cpu_bits, options.start_layer, options.max_layers));
}

// The store: the experts of the model directory, from its caches or built. The loaders report failures as
// texts; anything they throw (an internal check, a failed allocation) takes the same way out, so that a load
// fails with RuntimeError and never with another exception.
CallResult<std::shared_ptr<weights::WeightStore>> load_store(Result<weights::ModelSource>& source,
                                                             const LoadOptions& options, std::uint64_t group_size,
                                                             std::uint8_t cpu_bits, std::uint8_t gpu_bits) {
    if (options.gguf_path) {
        log::moe().info("[DIAG-NATIVE] Loading CPU experts from GGUF: {} (native={})", *options.gguf_path,
                        options.gguf_native);
        syscheck::log_memory_usage("[DIAG-NATIVE] before load_from_gguf");
        // The source error is reported only after the diagnostic lines, in both branches.
        if (!source) return runtime_error(source.error());
        // The GGML-block compute has neither the expert biases nor the clamped activation of such models: it
        // would compute them wrongly without a word.
        if (options.gguf_native && source->config().swiglu_limit > 0.0f)
            return runtime_error(fmt::format("GGUF native mode cannot compute models with swiglu_limit ({}): load "
                                             "without gguf_native",
                                             source->config().swiglu_limit));
        // Turns anything the loader throws into error text, so that the load fails with
        // RuntimeError.
        Result<weights::WeightStore> loaded = [&]() -> Result<weights::WeightStore> {
            try {
                return weights::WeightStore::load_from_gguf(*source, *options.gguf_path, group_size,
                                                            options.start_layer, options.max_layers, cpu_bits,
                                                            gpu_bits, options.gguf_native, {},
                                                            weights::RecordLayout::Tiled);
            } catch (const std::exception& e) {
                return std::unexpected(std::string(e.what()));
            }
        }();
        if (!loaded) return runtime_error(loaded.error());
        log::moe().info("[DIAG-NATIVE] WeightStore::load_from_gguf completed OK");
        syscheck::log_memory_usage("[DIAG-NATIVE] after load_from_gguf");
        // Moved into a shared_ptr, because the worker thread holds its own reference to the store.
        return std::make_shared<weights::WeightStore>(std::move(*loaded));
    }
    log::moe().info("[DIAG-NATIVE] Calling WeightStore::load_from_hf (cpu_bits={}, gpu_bits={})...", cpu_bits,
                    gpu_bits);
    syscheck::log_memory_usage("[DIAG-NATIVE] before load_from_hf");
    if (!source) return runtime_error(source.error());
    Result<weights::WeightStore> loaded = [&]() -> Result<weights::WeightStore> {
        try {
            // The routed experts come straight from the cache in the tiled layout compute reads.
            return weights::WeightStore::load_from_hf(*source, group_size, options.max_layers, options.start_layer,
                                                      cpu_bits, gpu_bits, {}, weights::RecordLayout::Tiled);
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }();
    if (!loaded) return runtime_error(loaded.error());
    log::moe().info("[DIAG-NATIVE] WeightStore::load_from_hf completed OK");
    syscheck::log_memory_usage("[DIAG-NATIVE] after load_from_hf");
    return std::make_shared<weights::WeightStore>(std::move(*loaded));
}

// The expert-to-node map: round robin over the nodes, present only with two or more.
std::optional<numa::NumaExpertMap> expert_node_map(const weights::WeightStore& store, const numa::NumaTopology& topology) {
    // With fewer than two nodes there is no map, so place_on_nodes never runs and both runtimes
    // get no map.
    if (topology.num_nodes < 2) {
        log::moe().info("NUMA: single node, no migration needed");
        return std::nullopt;
    }
    return numa::NumaExpertMap::round_robin(layer_count(store), store.config.n_routed_experts, topology.num_nodes);
}

// Moves every expert's pages to its node: the CPU-layout experts when the store has unified experts, else
// the row-major ones.
void place_on_nodes(weights::WeightStore& store, const numa::NumaExpertMap& map, unsigned nodes) {
    // Copies each map row into a vector of unsigned values for migrate_numa.
    std::vector<std::vector<unsigned>> table;
    table.reserve(map.node_of_expert.size());
    for (const auto& row : map.node_of_expert) table.emplace_back(row.begin(), row.end());
    const std::size_t migrated = !store.experts_cpu.empty() || !store.experts_gpu.empty()
                                     ? weights::WeightStore::migrate_numa(store.experts_cpu, table)
                                     : weights::WeightStore::migrate_numa(store.experts, table);
    // The total is layers × routed experts, the size of the map built in expert_node_map.
    log::moe().info("NUMA: {} nodes, migrated {}/{} experts", nodes, migrated,
                    layer_count(store) * store.config.n_routed_experts);
}

}  // namespace

CallResult<void> MoeEngine::load(const LoadOptions& options) {
    // cpu_num_bits wins over num_bits, which wins over the default 4: num_bits = 8 alone gives 8.
    // gpu_bits ignores num_bits.
    const std::uint8_t cpu_bits = options.cpu_num_bits ? *options.cpu_num_bits : options.num_bits.value_or(4);
    const std::uint8_t gpu_bits = options.gpu_num_bits.value_or(4);
    // The bit widths are checked before any file is opened.
    if (cpu_bits != 4 && cpu_bits != 8) return value_error(fmt::format("cpu_num_bits must be 4 or 8, got {}", cpu_bits));
    if (gpu_bits != 4 && gpu_bits != 8)
        return value_error(fmt::format("gpu_num_bits must be 4 or 8 (Marlin), got {}", gpu_bits));
    log::moe().info(
        "[DIAG-NATIVE] load() called: model_dir={}, start_layer={}, max_layers={}, cpu_bits={}, gpu_bits={}, "
        "gguf={}",
        options.model_dir, optional_text(options.start_layer), optional_text(options.max_layers), cpu_bits, gpu_bits,
        optional_text(options.gguf_path));
    syscheck::log_memory_usage("[DIAG-NATIVE] load() entry");
    // Group size defaults to 128, for the estimate and for the loader alike.
    const std::uint64_t group_size = options.group_size.value_or(128);
    // The model directory, opened once: its configuration feeds the estimate, the loader and the biases.
    Result<weights::ModelSource> source = weights::ModelSource::open(options.model_dir);
    run_startup_checks_for(source, options, group_size, cpu_bits);

    // The store.
    auto loaded = load_store(source, options, group_size, cpu_bits, gpu_bits);
    // A failed load returns here, before the commit, so the previous model, worker and runtime
    // stay as they were.
    if (!loaded) return std::unexpected(loaded.error());
    std::shared_ptr<weights::WeightStore> store = std::move(*loaded);
    const weights::ModelConfig& config = store->config;

    // The scratch of the calls on the host's thread (with the shared expert's whenever the model has one: the
    // direct and routed forms compute it).
    if (config.n_shared_experts > 0)
        log::moe().info("Shared expert scratch: intermediate_size={}, routed_scaling_factor={}",
                        config.n_shared_experts * config.moe_intermediate_size, config.routed_scaling_factor);
    // The host thread's runtime always has shared-expert scratch; moe_forward decides per call
    // whether to compute it.
    LayerRuntime runtime = LayerRuntime::create(*store, parallel_, /*with_shared=*/true, std::nullopt);
    if (runtime.has_gguf_scratch()) log::moe().info("[DIAG-NATIVE] GGUF scratch pools allocated (native GGUF path)");
    log::moe().info("[DIAG-NATIVE] Scratch pools allocated, detecting NUMA...");
    syscheck::log_memory_usage("[DIAG-NATIVE] after scratch alloc");
    const numa::NumaTopology topology = numa::NumaTopology::detect();
    std::optional<numa::NumaExpertMap> numa_map = expert_node_map(*store, topology);

    // Biases (the model layer of list position p is p + first_k_dense_replace + start_layer), then tiling,
    // then placement, which moves the arrays compute reads: the tiled ones.
    if (config.swiglu_limit > 0.0f)
        attach_expert_biases(*store, *source, options.start_layer.value_or(0));
    moe::repack_experts_to_tiled(*store);
    if (numa_map) place_on_nodes(*store, *numa_map, topology.num_nodes);

    // The worker. The old one is shut down first (its result receiver dropped before the join).
    stop_worker();
    // One slot in each channel plus the batch held by the worker make up the three outstanding
    // batches that kMaxOutstanding allows.
    auto [work_tx, work_rx] = channel::bounded<MoeWork>(1);
    auto [result_tx, result_rx] = channel::bounded<std::vector<std::uint16_t>>(1);
    std::thread worker;
    try {
        // The thread gets its own copies of the store pointer, the NUMA map and the recycler
        // pointer, so it can outlive the locals of this call.
        worker = std::thread(worker_main, store, std::move(work_rx), std::move(result_tx), parallel_,
                             skip_shared_experts_, numa_map, recycler_);
    } catch (const std::system_error& e) {
        return runtime_error(fmt::format("Failed to spawn worker: {}", e.what()));
    }
    // The name is already cut to the 15 characters Linux keeps, so that setting it can succeed.
    pthread_setname_np(worker.native_handle(), kWorkerThreadName);
    log::moe().info("[DIAG-NATIVE] Async MoE worker thread started");
    syscheck::log_memory_usage("[DIAG-NATIVE] after worker spawn");

    // Commit, replacing what an earlier load left.
    runtime.set_numa_map(std::move(numa_map));
    // Sized once per load; moe_forward copies exactly this many values into it.
    activation_.assign(config.hidden_size, 0);
    runtime_.emplace(std::move(runtime));
    work_tx_.emplace(std::move(work_tx));
    result_rx_.emplace(std::move(result_rx));
    worker_ = std::move(worker);
    outstanding_ = 0;
    store_ = std::move(store);
    return {};
}

// The host's ids (unsigned 64-bit) are the layer routine's ids as they are.
static_assert(std::is_same_v<std::uint64_t, std::size_t>);

CallResult<std::span<const float>> MoeEngine::moe_forward(std::uint64_t layer, std::span<const std::uint8_t> activation,
                                                          std::span<const std::uint64_t> expert_ids,
                                                          std::span<const float> expert_weights) {
    if (!store_) return runtime_error(kNotLoaded);
    const std::size_t hidden = store_->config.hidden_size;
    // BF16 is two bytes per value: hidden_size = 4096 needs exactly 8192 bytes.
    if (activation.size() != 2 * hidden)
        return value_error(fmt::format("Expected {} bytes (hidden_size={} × 2), got {}", 2 * hidden, hidden,
                                       activation.size()));
    if (expert_ids.size() != expert_weights.size())
        return value_error(fmt::format("expert_indices len ({}) != expert_weights len ({})", expert_ids.size(),
                                       expert_weights.size()));
    // GGUF-backed stores also need the GGUF scratch pools of the runtime.
    if (!store_->experts_gguf.empty()) {
        if (!runtime_ || !runtime_->has_gguf_scratch()) return runtime_error("GGUF scratch not initialized");
    } else if (!runtime_) {
        return runtime_error("Model not loaded");
    }
    // Copies into the engine's own buffer, which the size check above guarantees is large enough.
    std::memcpy(activation_.data(), activation.data(), activation.size());
    // Unlike the batch paths, this one honours skip_shared_experts. The returned span is the
    // runtime's accumulator and is overwritten by the next call.
    return runtime_->run(*store_, layer, activation_, expert_ids, expert_weights, /*shared=*/!skip_shared_experts_);
}

CallResult<void> MoeEngine::submit_forward(std::uint64_t layer, std::span<const std::uint8_t> activation_bf16,
                                           std::span<const std::uint8_t> topk_ids_i32,
                                           std::span<const std::uint8_t> topk_weights_f32, std::uint64_t batch_size) {
    if (!store_) return runtime_error(kNotLoaded);
    if (!work_tx_) return runtime_error("Worker not started");
    const std::uint64_t hidden = store_->config.hidden_size;
    // The exact product is compared: one beyond 64 bits matches no buffer (a wrapped one could match an
    // empty buffer and hand the worker a batch of 2^63 tokens).
    const auto expected = checked_mul(batch_size, hidden, 2);
    if (!expected || activation_bf16.size() != *expected)
        return value_error(fmt::format("Expected {} activation bytes, got {}", exact_product_text({batch_size, hidden, 2}),
                                       activation_bf16.size()));
    // Ids are i32 and weights are f32, so each byte count must split into 4-byte elements.
    if (topk_ids_i32.size() % 4 != 0 || topk_weights_f32.size() % 4 != 0)
        return value_error(
            "topk_ids must be i32 bytes (multiple of 4), topk_weights must be f32 bytes (multiple of 4)");
    const std::size_t n_ids = topk_ids_i32.size() / 4;
    const std::size_t n_weights = topk_weights_f32.size() / 4;
    if (n_ids != n_weights)
        return value_error(fmt::format("topk_ids ({}) and topk_weights ({}) count mismatch", n_ids, n_weights));
    // A zero batch is refused here. Otherwise topk = n_ids / batch_size: 32 ids for 4 tokens give
    // topk = 8.
    if (batch_size == 0 || n_ids % batch_size != 0)
        return value_error(fmt::format("topk_ids len ({}) not divisible by batch_size ({})", n_ids, batch_size));
    // Refused before any arrays are taken, so the send below cannot wait on a worker that is
    // itself blocked on a full result slot.
    if (outstanding_ >= kMaxOutstanding)
        return runtime_error(fmt::format("{} batches already outstanding — call sync_forward() first",
                                         kMaxOutstanding));
    // A spent batch's arrays are reused: a steady stream of batches of one shape allocates nothing.
    MoeWork work = recycler_->take_work();
    work.moe_layer_idx = layer;
    // resize keeps a recycled array's capacity, so the same shape allocates nothing.
    work.activation.resize(activation_bf16.size() / 2);
    if (!activation_bf16.empty()) std::memcpy(work.activation.data(), activation_bf16.data(), activation_bf16.size());
    work.topk_ids.resize(n_ids);
    if (n_ids > 0) std::memcpy(work.topk_ids.data(), topk_ids_i32.data(), topk_ids_i32.size());
    work.topk_weights.resize(n_weights);
    if (n_weights > 0) std::memcpy(work.topk_weights.data(), topk_weights_f32.data(), topk_weights_f32.size());
    work.batch_size = batch_size;
    work.topk = n_ids / batch_size;
    // The send may wait until the worker has taken the previous batch; it fails only once the
    // worker's receiver is gone.
    if (!work_tx_->send(std::move(work))) return runtime_error("Worker thread died");
    // Counted only after a successful send, so a refused batch never needs a sync_forward.
    ++outstanding_;
    return {};
}

CallResult<void> MoeEngine::sync_forward(FunctionRef<void(std::span<const std::uint16_t>)> consume) {
    if (!result_rx_) return runtime_error("Worker not started");
    // Refused at once rather than blocking on a result that will never come.
    if (outstanding_ == 0) return runtime_error("No batch outstanding — call submit_forward() first");
    auto result = result_rx_->recv();
    if (!result) {
        // A closed channel means no further results, so the count is cleared along with the error.
        outstanding_ = 0;
        return runtime_error("Worker thread died");
    }
    --outstanding_;
    // The array goes back to the worker for a later batch, also when the consumer fails.
    struct GiveBack {
        BatchRecycler& recycler;
        std::vector<std::uint16_t>& result;
        ~GiveBack() { recycler.give_result(std::move(result)); }
    } give_back{*recycler_, *result};
    consume(*result);
    return {};
}

CallResult<void> MoeEngine::forward_moe_direct(std::uint64_t layer, const std::uint16_t* activation,
                                               const std::int32_t* topk_ids, const float* topk_weights,
                                               std::uint16_t* output, std::uint64_t batch_size, std::uint64_t topk) {
    if (!store_) return runtime_error(kNotLoaded);
    const std::uint64_t hidden = store_->config.hidden_size;
    // Extents that cannot be host memory are refused before anything is touched.
    for (const auto& [name, address] : {std::pair<const char*, const void*>{"output_ptr", output},
                                        std::pair<const char*, const void*>{"activation_ptr", activation}})
        if (auto error = host_extent_error(name, address, {batch_size, hidden, 2})) return value_error(*error);
    for (const auto& [name, address] : {std::pair<const char*, const void*>{"topk_ids_ptr", topk_ids},
                                        std::pair<const char*, const void*>{"topk_weights_ptr", topk_weights}})
        if (auto error = host_extent_error(name, address, {batch_size, topk, 4})) return value_error(*error);
    // The output is zeroed before the runtime check, so even that error leaves a zeroed output.
    if (batch_size > 0) std::memset(output, 0, batch_size * hidden * 2);
    if (!runtime_) return runtime_error("Scratch buffer not initialized");
    // A topk beyond MAX_TOPK throws InternalError rather than returning a value error.
    ORVANE_CHECK(topk <= MAX_TOPK, "topk {} exceeds MAX_TOPK {}", topk, MAX_TOPK);
    // The shared expert whenever the model has one, whatever skip_shared_experts says.
    runtime_->run_batch(*store_, layer, batch_size, std::span<const std::uint16_t>(activation, batch_size * hidden),
                        std::span<const std::int32_t>(topk_ids, batch_size * topk),
                        std::span<const float>(topk_weights, batch_size * topk), topk, /*shared=*/true,
                        std::span<std::uint16_t>(output, batch_size * hidden));
    return {};
}

CallResult<void> MoeEngine::set_routing_config(RoutingConfig config, std::uint64_t num_moe_layers) {
    // Delegates both the routing configuration and the layer count to the router.
    return router_.configure(std::move(config), num_moe_layers);
}

CallResult<void> MoeEngine::set_routing_weights(std::uint64_t layer, std::span<const std::uint8_t> gate_bf16,
                                                std::optional<std::span<const std::uint8_t>> correction_bias_f32) {
    return router_.set_weights(layer, gate_bf16, correction_bias_f32);
}

CallResult<void> MoeEngine::forward_moe_routed(std::uint64_t layer, const std::uint16_t* activation,
                                               std::uint16_t* output) {
    // Without a routing configuration hidden is 0, so the token and output spans are empty.
    const std::uint64_t hidden = router_.config() ? router_.config()->hidden_size : 0;
    const std::span<const std::uint16_t> token(activation, hidden);
    auto run_layer = [&](std::span<const std::size_t> ids, std::span<const float> weights) {
        // The shared expert whenever the model has one, whatever skip_shared_experts says.
        return runtime_->run(*store_, layer, token, ids, weights, /*shared=*/true);
    };
    const LayerRunner run(run_layer);
    // A null runner is passed when no runtime exists; the store pointer goes through as it is,
    // null before load.
    return moe::forward_moe_routed(store_.get(), router_, layer, token, std::span<std::uint16_t>(output, hidden),
                                   runtime_ ? &run : nullptr);
}

CallResult<void> MoeEngine::repack_experts_to_tiled() {
    if (!store_) return runtime_error("No weight store loaded");
    // The worker thread holds its own copy of the store for as long as it runs, so after a load
    // this is refused while that worker lives.
    if (store_.use_count() != 1)
        return runtime_error("Cannot repack: weight store has multiple owners (call before set_moe_store)");
    moe::repack_experts_to_tiled(*store_);
    return {};
}

CallResult<const weights::WeightStore*> MoeEngine::loaded_store() const {
    if (!store_) return runtime_error("Model not loaded");
    return store_.get();
}

CallResult<std::uint64_t> MoeEngine::num_moe_layers() const {
    if (!store_) return runtime_error("Model not loaded");
    return layer_count(*store_);
}

CallResult<bool> MoeEngine::has_unified() const {
    if (!store_) return runtime_error("Model not loaded");
    // Unified means either the CPU-layout or the GPU-layout list holds experts.
    return !store_->experts_cpu.empty() || !store_->experts_gpu.empty();
}

CallResult<bool> MoeEngine::has_gguf() const {
    if (!store_) return runtime_error("Model not loaded");
    return !store_->experts_gguf.empty();
}

}  // namespace orvane::moe
