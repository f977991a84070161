/*
 * Builds a randomly filled model from a configuration file and times decode steps over it.
 * read_config turns the JSON into a Config with derived sizes. A Plan then lays every quantized
 * weight end to end: the LM head, each layer's attention and MLP weights, then all routed experts.
 * That lets the two regions be sized, checked against MemAvailable, mapped and filled from one
 * xorshift stream. The store and graph are then built in exactly the plan's order, and the routed
 * experts go into a separate expert store. After optional tiling, warm-up and timed decode_step
 * calls on token 0 give the throughput, per-component times and weight bytes read per token.
 */
#include "decode/synthetic_bench.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/prctl.h>

#include "core/bf16.hpp"
#include "core/checked.hpp"
#include "core/huge_alloc.hpp"
#include "core/thread_pool.hpp"
#include "decode/graph.hpp"
#include "decode/registry.hpp"
#include "decode/step.hpp"
#include "decode/tiling.hpp"
#include "kernel/avx2/layout.hpp"
#include "numa/topology.hpp"
#include "weights/store.hpp"

namespace orvane::decode {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Inputs that share one scale. Plan::add rejects any weight whose input count is not a multiple of
// this.
constexpr std::size_t kGroup = 128;
// Rows of every KV, latent and convolution cache and positions in every RoPE table. All decode
// positions below stay under it.
constexpr std::size_t kCacheRows = 256;
constexpr std::size_t kMaxSlots = 32;         // the step's routed-expert slots per token
// Counts the threads requested for the pool, not the nodes.
constexpr std::uint64_t kMaxThreads = 4096;  // a pool request beyond this is refused
constexpr std::uint64_t kMaxDimension = std::uint64_t{1} << 32;  // any size of a configuration: sums of two
                                                                 // never wrap, products of two fit in 64 bits
constexpr std::uint64_t kMaxLayers = 1 << 16;
// Limits moe_layers × alloc. For example, 48 MoE layers of 512 experts make 24576 and pass.
constexpr std::uint64_t kMaxExperts = 1 << 20;  // routed experts over all layers

// Seconds elapsed since `t`, as a double, for the progress and result lines.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The xorshift64 generator that fills every weight.
struct XorShift {
    // A fixed seed, so every run fills the same weights in the same order.
    std::uint64_t x = 0x12345678ABCDEF01ull;
    std::uint64_t next() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
    // 0.02 × s / 2^63 with s the next state read as a signed number.
    float small() {
        // Since s covers [-2^63, 2^63), the result lies in [-0.02, 0.02).
        return static_cast<float>(0.02 * static_cast<double>(static_cast<std::int64_t>(next())) / 9223372036854775808.0);
    }
};

// ---- configuration --------------------------------------------------------------------------------------

struct Config {
    // hidden size, layer count and vocabulary. These are the three required keys.
    std::uint64_t h = 0, layers = 0, vocab = 0;
    double eps = 1e-6;
    // The linear-attention head counts and widths, with the defaults read_config falls back to.
    std::uint64_t interval = 4, nk = 16, nv = 32, dk = 128, dv = 128, kernel = 4;
    std::uint64_t heads = 16, kv_heads = 2, head_dim = 256;
    // Routed experts, experts per token, expert width, shared-expert count and the shared width.
    // The shared width defaults to inter × n_shared.
    std::uint64_t experts = 512, topk = 10, inter = 512, n_shared = 1, shared_inter = 0;
    bool norm_topk_prob = true;
    std::optional<double> partial_rotary;
    bool qwen3_next = false;
    bool mla = false;
    std::uint64_t kv_lora_rank = 0, qk_nope = 0, qk_rope = 0, v_head = 0;
    std::optional<std::uint64_t> q_lora_rank;
    // first_dense is the number of leading dense-MLP layers of an MLA model. dense_inter_padded is
    // intermediate_size rounded up to kGroup.
    std::uint64_t first_dense = 0, dense_inter = 0, dense_inter_padded = 0;
    // 0, 1 or 2 as read_config picks it; passed unchanged to configure_decode.
    std::uint8_t scoring = 0;
    // derived
    std::uint64_t alloc = 0;
    bool gated = false;
    // hr = nv / nk. conv_dim and qkvz_dim are the fused widths derived in read_config.
    std::uint64_t hr = 0, conv_dim = 0, qkvz_dim = 0;
};

// Prefixes the text with "config: " and wraps it as a ValueError result.
std::unexpected<CallError> bad_config(const std::string& text) { return value_error(fmt::format("config: {}", text)); }

// An optional non-negative integer key (absent or null: the default).
CallResult<std::uint64_t> uint_key(const json& c, const char* key, std::uint64_t fallback) {
    // Accepts unsigned values and non-negative signed ones. Floats, strings, booleans and
    // negatives all fall through to the error at the end.
    const auto it = c.find(key);
    if (it == c.end() || it->is_null()) return fallback;
    std::optional<std::uint64_t> value;
    if (it->is_number_unsigned()) value = it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) value = static_cast<std::uint64_t>(it->get<std::int64_t>());
    // Caps each value at 2^32 so later sums and products of two sizes cannot wrap.
    if (value && *value > kMaxDimension) return bad_config(fmt::format("{} = {} is too large", key, *value));
    if (value) return *value;
    return bad_config(fmt::format("{} must be a non-negative integer, got {}", key, it->dump()));
}

CallResult<double> float_key(const json& c, const char* key, double fallback) {
    const auto it = c.find(key);
    if (it == c.end() || it->is_null()) return fallback;
    // Integers are accepted too and converted to double.
    if (it->is_number()) return it->get<double>();
    return bad_config(fmt::format("{} must be a number, got {}", key, it->dump()));
}

// The three keys without which no model exists: missing or not an integer is an internal failure.
std::uint64_t required_key(const json& c, const char* key) {
    const auto it = c.find(key);
    ORVANE_CHECK(it != c.end(), "config.json has no {}", key);
    ORVANE_CHECK(it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0),
                 "config.json: {} is not a non-negative integer: {}", key, it->dump());
    return it->get<std::uint64_t>();
}

// Evaluates a CallResult once, returns its error from the enclosing function on failure, and
// otherwise assigns the value to `dst`.
#define ORVANE_TRY_KEY(dst, expr)                          \
    do {                                                   \
        auto v_ = (expr);                                  \
        if (!v_) return std::unexpected(v_.error());       \
        dst = *v_;                                         \
    } while (0)

CallResult<Config> read_config(const json& top, std::uint64_t max_experts) {
    // A nested text_config object, when present, holds the model keys. Otherwise the top level is
    // read.
    const json& c = top.contains("text_config") && top["text_config"].is_object() ? top["text_config"] : top;
    if (!c.is_object()) return value_error("Invalid JSON: the configuration is not an object");
    Config m;
    m.h = required_key(c, "hidden_size");
    m.layers = required_key(c, "num_hidden_layers");
    m.vocab = required_key(c, "vocab_size");
    ORVANE_TRY_KEY(m.eps, float_key(c, "rms_norm_eps", 1e-6));
    ORVANE_TRY_KEY(m.interval, uint_key(c, "full_attention_interval", 4));
    ORVANE_TRY_KEY(m.nk, uint_key(c, "linear_num_key_heads", 16));
    ORVANE_TRY_KEY(m.nv, uint_key(c, "linear_num_value_heads", 32));
    ORVANE_TRY_KEY(m.dk, uint_key(c, "linear_key_head_dim", 128));
    ORVANE_TRY_KEY(m.dv, uint_key(c, "linear_value_head_dim", 128));
    ORVANE_TRY_KEY(m.kernel, uint_key(c, "linear_conv_kernel_dim", 4));
    ORVANE_TRY_KEY(m.heads, uint_key(c, "num_attention_heads", 16));
    ORVANE_TRY_KEY(m.kv_heads, uint_key(c, "num_key_value_heads", 2));
    ORVANE_TRY_KEY(m.head_dim, uint_key(c, "head_dim", 256));
    // DeepSeek-style configurations name the routed experts n_routed_experts.
    std::uint64_t routed = 512;
    // num_experts wins when both keys exist. Without it, n_routed_experts or its default of 512 is
    // used.
    ORVANE_TRY_KEY(routed, uint_key(c, "n_routed_experts", 512));
    ORVANE_TRY_KEY(m.experts, uint_key(c, "num_experts", routed));
    ORVANE_TRY_KEY(m.topk, uint_key(c, "num_experts_per_tok", 10));
    ORVANE_TRY_KEY(m.inter, uint_key(c, "moe_intermediate_size", 512));
    ORVANE_TRY_KEY(m.n_shared, uint_key(c, "n_shared_experts", 1));
    // The default shared width is inter × n_shared, e.g. 512 × 1 = 512. With n_shared 0 it is 0,
    // and the run builds no shared expert.
    const auto shared_default = checked_mul(m.inter, m.n_shared);
    if (!shared_default) return bad_config("the shared expert's intermediate size is too large to exist");
    ORVANE_TRY_KEY(m.shared_inter, uint_key(c, "shared_expert_intermediate_size", *shared_default));
    if (const auto it = c.find("norm_topk_prob"); it != c.end() && !it->is_null()) {
        if (!it->is_boolean()) return bad_config(fmt::format("norm_topk_prob must be a boolean, got {}", it->dump()));
        m.norm_topk_prob = it->get<bool>();
    }
    // partial_rotary stays empty unless the key is present and non-null. The fallback of 1.0 is
    // therefore never used.
    if (const auto it = c.find("partial_rotary_factor"); it != c.end() && !it->is_null()) {
        double v = 0.0;
        ORVANE_TRY_KEY(v, float_key(c, "partial_rotary_factor", 1.0));
        m.partial_rotary = v;
    }
    // Any model_type containing the substring counts. The flag later picks norm weights near 0
    // instead of near 1.
    if (const auto it = c.find("model_type"); it != c.end() && it->is_string())
        m.qwen3_next = it->get<std::string>().find("qwen3_next") != std::string::npos;
    // MLA mode is chosen by the key's presence alone, even with a value of 0.
    m.mla = c.contains("kv_lora_rank") && !c["kv_lora_rank"].is_null();
    ORVANE_TRY_KEY(m.kv_lora_rank, uint_key(c, "kv_lora_rank", 0));
    ORVANE_TRY_KEY(m.qk_nope, uint_key(c, "qk_nope_head_dim", 0));
    ORVANE_TRY_KEY(m.qk_rope, uint_key(c, "qk_rope_head_dim", 0));
    ORVANE_TRY_KEY(m.v_head, uint_key(c, "v_head_dim", 0));
    if (const auto it = c.find("q_lora_rank"); it != c.end() && !it->is_null()) {
        std::uint64_t v = 0;
        ORVANE_TRY_KEY(v, uint_key(c, "q_lora_rank", 0));
        m.q_lora_rank = v;
    }
    ORVANE_TRY_KEY(m.first_dense, uint_key(c, "first_k_dense_replace", 0));
    ORVANE_TRY_KEY(m.dense_inter, uint_key(c, "intermediate_size", 0));
    // "sigmoid" gives 0, any other string gives 1 and an absent key keeps 0. A positive
    // swiglu_limit then overrides both with 2.
    m.scoring = 0;
    if (const auto it = c.find("scoring_func"); it != c.end() && it->is_string())
        m.scoring = it->get<std::string>() == "sigmoid" ? 0 : 1;
    double limit = 0.0;
    ORVANE_TRY_KEY(limit, float_key(c, "swiglu_limit", 0.0));
    if (limit > 0.0) m.scoring = 2;

    // Derived values, and the shapes no model can have.
    if (m.h == 0 || m.layers == 0 || m.vocab == 0)
        return bad_config(fmt::format("hidden_size {}, num_hidden_layers {} and vocab_size {} must be positive", m.h,
                                      m.layers, m.vocab));
    for (const auto& [key, v] : {std::pair{"hidden_size", m.h}, {"num_hidden_layers", m.layers}, {"vocab_size", m.vocab}})
        if (v > kMaxDimension) return bad_config(fmt::format("{} = {} is too large", key, v));
    if (m.layers > kMaxLayers) return bad_config(fmt::format("num_hidden_layers {} exceeds {}", m.layers, kMaxLayers));
    // For example, 512 configured experts with max_experts 64 give alloc 64. max_experts 0 keeps
    // all 512.
    m.alloc = max_experts > 0 && max_experts < m.experts ? max_experts : m.experts;
    // topk must fit both the allocated experts and the step's 32 slots. For example, topk 10 with
    // alloc 8 is rejected.
    if (m.topk == 0 || m.topk > std::min<std::uint64_t>(m.alloc, kMaxSlots))
        return bad_config(fmt::format("num_experts_per_tok {} must be between 1 and the {} allocated experts (at most {})",
                                      m.topk, m.alloc, kMaxSlots));
    if (m.mla) {
        // Clamping lets first_k_dense_replace exceed the layer count; then every layer is dense
        // and no expert is planned.
        if (m.first_dense > m.layers) m.first_dense = m.layers;
        const auto padded = checked_add(m.dense_inter, kGroup - 1);
        if (!padded) return bad_config("intermediate_size is too large to exist");
        // Rounds up to whole groups, e.g. 1000 → 1024, while 18432 stays 18432.
        m.dense_inter_padded = *padded / kGroup * kGroup;
        if (m.first_dense > 0 && m.dense_inter == 0) return bad_config("dense layers need a positive intermediate_size");
    } else {
        if (m.interval == 0) return bad_config("full_attention_interval must be positive");
        // nk == 0 is tested first, so the modulo never divides by zero.
        if (m.nk == 0 || m.nv % m.nk != 0)
            return bad_config(fmt::format("linear_num_value_heads {} is not a multiple of linear_num_key_heads {}",
                                          m.nv, m.nk));
        // With the defaults: hr = 32 / 16 = 2, conv_dim = 2·16·128 + 32·128 = 8192 and qkvz_dim =
        // 2·16·128 + 2·32·128 = 12288.
        m.hr = m.nv / m.nk;
        const auto qk = checked_mul(2, m.nk, m.dk);
        const auto v = checked_mul(m.nv, m.dv);
        const auto conv = qk && v ? checked_add(*qk, *v) : std::nullopt;
        const auto qkvz = qk && v ? checked_add(*qk, 2 * *v) : std::nullopt;
        if (!conv || !qkvz || *v > (std::uint64_t{1} << 62)) return bad_config("linear attention dimensions are too large to exist");
        m.conv_dim = *conv;
        m.qkvz_dim = *qkvz;
        // Only a rotary factor below 1.0 turns this on. It doubles the full-attention query rows
        // in the plan.
        m.gated = m.partial_rotary && *m.partial_rotary < 1.0;
    }
    return m;
}

// ---- weight plan ----------------------------------------------------------------------------------------

struct Slot {
    // Shape of one weight, with its size in 32-bit words and 16-bit scales.
    std::uint64_t rows = 0, cols = 0;
    std::uint64_t words = 0, scales = 0;
    // Byte positions of the weight in the packed and scale regions: the running totals before it
    // was added.
    std::uint64_t packed_offset = 0, scale_offset = 0;  // bytes
};

struct Plan {
    // In the order weights were added. make_weight must consume them in this same order.
    std::vector<Slot> slots;
    std::uint64_t words = 0, scales = 0;
    std::uint8_t bits = 4;
    // The first failure. Once set, add does nothing and returns 0, so callers check it after a
    // batch of adds.
    std::string error;

    // Appends a rows × cols weight; returns its slot index.
    std::size_t add(std::uint64_t rows, std::uint64_t cols) {
        // Built before the error check so the returned index is uniform, but only pushed when the
        // weight is accepted.
        Slot s{rows, cols};
        if (!error.empty()) return 0;
        if (cols % kGroup != 0) {
            error = fmt::format("a {} x {} weight has {} inputs, not a multiple of the group size {}", rows, cols, cols,
                                kGroup);
            return 0;
        }
        const auto elements = checked_mul(rows, cols);
        // At 4 bits, eight values share a word per row: a 256 × 1024 weight takes 128 × 256 =
        // 32768 words. At 8 bits the values are packed four per word across the whole matrix,
        // rounded up: 262144 / 4 = 65536 words.
        const auto words_ = bits == 4 ? checked_mul(cols / 8, rows)
                                      : (elements ? std::optional<std::uint64_t>(*elements / 4 + (*elements % 4 != 0)) : std::nullopt);
        // One scale per row per group: 256 × 1024 / 128 gives 2048 scales, or 4096 bytes.
        const auto scales_ = checked_mul(rows, cols / kGroup);
        const auto total_words = words_ ? checked_add(words, *words_) : std::nullopt;
        const auto total_scales = scales_ ? checked_add(scales, *scales_) : std::nullopt;
        // Caps both totals at 2^60 so the byte counts (×4 and ×2) cannot overflow.
        if (!elements || !total_words || !total_scales || *total_words > (std::uint64_t{1} << 60) ||
            *total_scales > (std::uint64_t{1} << 60)) {
            error = "the model's weights are too large to exist";
            return 0;
        }
        s.words = *words_;
        s.scales = *scales_;
        s.packed_offset = words * 4;
        s.scale_offset = scales * 2;
        words = *total_words;
        scales = *total_scales;
        slots.push_back(s);
        return slots.size() - 1;
    }
};

// E.g. 1536 stays 1536 and 1000 becomes 1024. v near 2^64 would wrap, but callers pass sizes
// capped at 2^32.
std::uint64_t round_group(std::uint64_t v) { return (v + kGroup - 1) / kGroup * kGroup; }

// The ids of one layer's weights in the plan.
struct LayerSlots {
    // MLA
    std::optional<std::size_t> q, q_a, q_b;
    // Slot indices into Plan::slots, filled only for the attention kind the layer has. The
    // optional ones are empty when the configuration has no such weight.
    std::size_t kv_a = 0, o = 0;
    // hybrid
    std::size_t qkvz = 0, ba = 0, out = 0, gq = 0, gk = 0, gv = 0, gqkv = 0;
    // True for full-attention layers of the hybrid model; false for linear-attention layers.
    bool gqa = false;
    // MLP
    bool dense = false;
    std::size_t gate = 0, up = 0, down = 0;
    // Empty when shared_inter is 0. shared_gate is also empty for MLA models.
    std::optional<std::size_t> shared_w13, shared_w2, shared_gate;
};

// ---- memory -------------------------------------------------------------------------------------------

// MemAvailable of /proc/meminfo in bytes, if readable.
std::optional<std::uint64_t> available_memory() {
    // If the file cannot be opened the loop never runs and the result is empty. The caller then
    // skips the memory check.
    std::ifstream f("/proc/meminfo");
    std::string key;
    std::uint64_t value = 0;
    std::string unit;
    while (f >> key >> value) {
        // Consumes the rest of the line, such as the unit, so the next read starts at the next
        // key.
        std::getline(f, unit);
        // The file reports kB, hence the factor 1024.
        if (key == "MemAvailable:") return value * 1024;
    }
    return std::nullopt;
}

// Undoes the interleave policy at most once: explicitly, with a message, after the regions are
// filled, or silently through the destructor on any early return.
struct RegionTeardown {
    bool interleaved = false;
    void reset(std::FILE* out) {
        if (!interleaved) return;
        numa::reset_memory_policy();
        interleaved = false;
        if (out) fmt::print(out, "NUMA: interleave policy reset to default\n");
    }
    ~RegionTeardown() { reset(nullptr); }
};

}  // namespace

CallResult<SyntheticBenchResult> bench_decode_synthetic(const SyntheticBenchOptions& opt, std::FILE* out) {
    // 4 and 8 are the only widths Plan::add and the kernels are laid out for.
    if (opt.num_bits != 4 && opt.num_bits != 8)
        return value_error(fmt::format("num_bits must be 4 or 8, got {}", opt.num_bits));
    if (opt.num_threads > kMaxThreads)
        return value_error(fmt::format("num_threads {} exceeds {}", opt.num_threads, kMaxThreads));

    // 1-2. Huge pages for this process, and the pool.
    if (prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 1) {
        (void)prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
        fmt::print(out, "THP re-enabled (was inherited disabled)\n");
    }
    // Builds the worker pool before anything else, since tiling and every decode step run on it.
    // The topology's node count decides interleaving later.
    const numa::NumaTopology topology = numa::build_numa_thread_pool(opt.num_threads);
    fmt::print(out, "=== Synthetic Decode Benchmark (oneTBB work-stealing pool: {} threads, NUMA: {} nodes) ===\n",
               opt.num_threads, topology.num_nodes);

    // 3. The configuration.
    std::ifstream file(opt.config_path, std::ios::binary);
    if (!file) return io_error(fmt::format("Failed to read {}: {}", opt.config_path, std::strerror(errno)));
    std::stringstream text;
    text << file.rdbuf();
    // A read error after opening is reported the same way as a failed open. A short file is not an
    // error here.
    if (file.bad()) return io_error(fmt::format("Failed to read {}: {}", opt.config_path, std::strerror(errno)));
    json top;
    try {
        top = json::parse(text.str());
    } catch (const json::exception& e) {
        return value_error(fmt::format("Invalid JSON: {}", e.what()));
    }
    auto parsed = read_config(top, opt.max_experts);
    if (!parsed) return std::unexpected(parsed.error());
    const Config& m = *parsed;
    // Cached copies of the values used most often below. has_shared decides whether each MoE layer
    // plans a shared expert.
    const std::uint64_t h = m.h;
    const std::uint64_t shared_inter = m.shared_inter;
    const bool has_shared = shared_inter > 0;

    // 4. Summary.
    fmt::print(out, "Model: hidden={}, layers={}, vocab={}, type={}\n", h, m.layers, m.vocab, m.mla ? "MLA" : "QCN");
    if (m.mla) {
        fmt::print(out, "MLA: heads={}, kv_lora_rank={}, qk_nope={}, qk_rope={}, v_head={}\n", m.heads, m.kv_lora_rank,
                   m.qk_nope, m.qk_rope, m.v_head);
        if (m.q_lora_rank)
            fmt::print(out, "MLA Q path: LoRA (rank={})\n", *m.q_lora_rank);
        else
            fmt::print(out, "MLA Q path: direct (dim={})\n", h);
        // The dense layers are 0 to first_dense − 1. The printed upper bounds are exclusive.
        fmt::print(out, "Dense layers: 0..{}, MoE layers: {}..{}\n", m.first_dense, m.first_dense, m.layers);
        if (m.first_dense > 0)
            fmt::print(out, "Dense MLP: intermediate={} (padded={})\n", m.dense_inter, m.dense_inter_padded);
    } else {
        fmt::print(out, "LA: nk={}, nv={}, dk={}, dv={}, hr={}, conv_dim={}, qkvz_dim={}\n", m.nk, m.nv, m.dk, m.dv,
                   m.hr, m.conv_dim, m.qkvz_dim);
        fmt::print(out, "GQA: heads={}, kv_heads={}, head_dim={}, gated={}\n", m.heads, m.kv_heads, m.head_dim,
                   m.gated);
    }
    fmt::print(out, "MoE: experts={}, topk={}, intermediate={}, shared={} (alloc={})\n", m.experts, m.topk, m.inter,
               m.n_shared, m.alloc);
    fmt::print(out, "Quantization: INT{}, group_size={}, scoring_func={}\n", opt.num_bits, kGroup, m.scoring);

    // 5. Every quantized weight, in registration order, then the routed experts.
    const auto pre_start = Clock::now();
    Plan plan;
    plan.bits = opt.num_bits;
    // The LM head is the first slot, so it starts at offset 0 in both regions.
    const std::size_t lm_head = plan.add(m.vocab, h);
    // One entry per layer, holding the slot ids that step 8 adopts in the same order.
    std::vector<LayerSlots> layer_slots(m.layers);
    std::uint64_t moe_layers = 0;
    for (std::uint64_t i = 0; i < m.layers; ++i) {
        LayerSlots& l = layer_slots[i];
        if (m.mla) {
            const auto q_rows = checked_mul(m.heads, m.qk_nope + m.qk_rope);
            const auto o_cols = checked_mul(m.heads, m.v_head);
            if (!q_rows || !o_cols) return bad_config("attention dimensions are too large to exist");
            if (m.q_lora_rank) {
                // The low-rank pair: q_b reads q_a's output, so both use the rank rounded to the group size.
                l.q_a = plan.add(round_group(*m.q_lora_rank), h);
                l.q_b = plan.add(*q_rows, round_group(*m.q_lora_rank));
            } else {
                l.q = plan.add(*q_rows, h);
            }
            l.kv_a = plan.add(m.kv_lora_rank + m.qk_rope, h);
            l.o = plan.add(h, *o_cols);
            // Only MLA models have dense layers. In the hybrid branch `dense` stays false, so
            // every hybrid layer is a MoE layer.
            l.dense = i < m.first_dense;
            if (l.dense) {
                l.gate = plan.add(m.dense_inter_padded, h);
                l.up = plan.add(m.dense_inter_padded, h);
                l.down = plan.add(h, m.dense_inter_padded);
            }
        } else {
            // Every interval-th layer is full attention. With interval 4 those are layers 3, 7,
            // 11, and the others use linear attention.
            l.gqa = (i + 1) % m.interval == 0;
            if (l.gqa) {
                const auto q_values = checked_mul(m.heads, m.head_dim);
                const auto kv_rows = checked_mul(m.kv_heads, m.head_dim);
                if (!q_values || !kv_rows || *q_values > (std::uint64_t{1} << 60) || *kv_rows > (std::uint64_t{1} << 60))
                    return bad_config("attention dimensions are too large to exist");
                // Gating doubles the query rows, e.g. 16 heads × 256 = 4096 becomes 8192.
                const std::uint64_t q_rows = *q_values * (m.gated ? 2 : 1);
                l.gq = plan.add(q_rows, h);
                l.gk = plan.add(*kv_rows, h);
                l.gv = plan.add(*kv_rows, h);
                // The fused projection is planned alongside the separate q, k and v. With 8192
                // query rows and 2 × 256 KV rows it has 8192 + 1024 = 9216 rows.
                l.gqkv = plan.add(q_rows + 2 * *kv_rows, h);
                l.o = plan.add(h, *q_values);
            } else {
                l.qkvz = plan.add(m.qkvz_dim, h);
                // 2 · nk · hr equals 2 · nv, e.g. 64 rows with the defaults.
                l.ba = plan.add(2 * m.nk * m.hr, h);
                l.out = plan.add(h, m.nv * m.dv);
            }
        }
        if (!l.dense) {
            ++moe_layers;
            if (has_shared) {
                // Gate and up are planned as one weight of twice the shared width.
                l.shared_w13 = plan.add(2 * shared_inter, h);
                l.shared_w2 = plan.add(h, shared_inter);
                if (!m.mla) l.shared_gate = plan.add(1, h);
            }
        }
        // Checked once per layer because Plan::add turns into a no-op after the first failure.
        if (!plan.error.empty()) return bad_config(plan.error);
    }
    // Everything from this index on is routed experts, two slots each, consumed later by the
    // expert loop.
    const std::size_t first_expert_slot = plan.slots.size();
    const auto expert_count = checked_mul(moe_layers, m.alloc);
    if (!expert_count || *expert_count > kMaxExperts)
        return bad_config(fmt::format("{} MoE layers of {} experts exceed the {} experts a run can allocate", moe_layers,
                                      m.alloc, kMaxExperts));
    // Per expert, the fused gate-up weight (2 × inter rows) comes before the down weight (h rows).
    // The expert loop reads them back in this order.
    for (std::uint64_t e = 0; e < *expert_count && plan.error.empty(); ++e) {
        plan.add(2 * m.inter, h);
        plan.add(h, m.inter);
    }
    if (!plan.error.empty()) return bad_config(plan.error);
    // Words are 4 bytes and scales are 2 bytes; both totals are below 2^60, so these products fit.
    const std::uint64_t packed_bytes = plan.words * 4;
    const std::uint64_t scale_bytes = plan.scales * 2;
    fmt::print(out, "Allocating contiguous mmap: {:.1f} GB packed + {:.1f} MB scales\n",
               static_cast<double>(packed_bytes) / 1e9, static_cast<double>(scale_bytes) / 1e6);

    // What else the run keeps resident: router gates, the f32 latent-attention matrices, caches and states.
    std::uint64_t extra = 0;
    {
        // Adds 4 bytes × the product of the factors. On overflow it saturates at the largest
        // value, which then fails the memory check below.
        auto add = [&](std::initializer_list<std::uint64_t> f) {
            std::optional<std::uint64_t> p = 4;
            for (std::uint64_t v : f) p = p ? checked_mul(*p, v) : std::nullopt;
            const auto s = p ? checked_add(extra, *p) : std::nullopt;
            extra = s ? *s : ~std::uint64_t{0};
        };
        // The f32 router gate of each MoE layer: alloc × h floats.
        add({moe_layers, m.alloc, h});
        if (m.mla) {
            add({m.layers, 3, m.heads, m.kv_lora_rank, m.qk_nope + m.v_head});  // f32 copies + BF16 sources
            // The latent and rope caches: kCacheRows × (kv_lora_rank + qk_rope) floats per layer.
            add({m.layers, kCacheRows, m.kv_lora_rank + m.qk_rope});
        } else {
            // Linear-attention recurrent state and convolution state, then the two GQA caches per
            // layer. All are sized for every layer, though each layer uses only one kind.
            add({m.layers, m.nv, m.dk, m.dv});
            add({m.layers, m.conv_dim, m.kernel});
            add({m.layers, 2 * kCacheRows, m.kv_heads, m.head_dim});
        }
    }
    const auto needed = checked_add(packed_bytes, scale_bytes, extra);
    // The check is skipped when MemAvailable cannot be read. An overflowing need is reported as
    // infinite gigabytes.
    if (const auto avail = available_memory(); avail && (!needed || *needed > *avail))
        return runtime_error(fmt::format("mmap failed for packed weights: the model needs {:.1f} GB, {:.1f} GB of "
                                         "memory are available",
                                         needed ? static_cast<double>(*needed) / 1e9 : INFINITY,
                                         static_cast<double>(*avail) / 1e9));

    // 6. The two regions, interleaved over the nodes when there are several.
    RegionTeardown policy;
    // Interleaving is requested before mapping so the regions' pages spread across all nodes. On a
    // single node nothing changes.
    if (topology.num_nodes > 1) {
        // Records success only, so reset later undoes exactly what was set.
        policy.interleaved = numa::set_interleave_all(topology.num_nodes);
        if (policy.interleaved)
            fmt::print(out, "NUMA: interleave policy set for {} nodes\n", topology.num_nodes);
    }
    // The packed words and the scales get separate regions, sized exactly to the plan's byte
    // totals.
    std::shared_ptr<MappedRegion> packed_region = MappedRegion::map(packed_bytes);
    if (!packed_region) return runtime_error("mmap failed for packed weights");
    std::shared_ptr<MappedRegion> scales_region = MappedRegion::map(scale_bytes);
    if (!scales_region) return runtime_error("mmap failed for scales");

    // 7. Pseudo-random contents.
    fmt::print(out, "Pre-generating random weight data...\n");
    XorShift rng;
    {
        auto* words = reinterpret_cast<std::uint32_t*>(packed_region->data());
        // One generator draw per word, truncated to its low 32 bits, filled in plan order.
        for (std::uint64_t i = 0; i < plan.words; ++i) words[i] = static_cast<std::uint32_t>(rng.next());
        auto* scales = reinterpret_cast<std::uint16_t*>(scales_region->data());
        for (std::uint64_t i = 0; i < plan.scales; ++i) {
            const auto u = static_cast<std::uint32_t>(rng.next());
            // u / 2^32 lies in [0, 1), so each scale lies in [0.005, 0.05).
            const float f = static_cast<float>(0.005 + 0.045 * static_cast<double>(u) / 4294967296.0);
            // Keeping the top 16 bits of the f32 pattern gives the BF16 value, truncated rather
            // than rounded.
            scales[i] = static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(f) >> 16);
        }
    }

    // 8. The store and graph, as a host builds them.
    CpuDecodeStore store(kGroup, true, m.qwen3_next);
    std::uint64_t packed_offset = 0;
    std::uint64_t scale_offset = 0;
    // Turns a plan slot into a weight over the two regions. The check forces slots to be taken
    // strictly in plan order, since each must start where the previous one ended.
    auto make_weight = [&](std::size_t slot) -> TransposedWeight {
        const Slot& s = plan.slots[slot];
        ORVANE_CHECK(s.packed_offset == packed_offset && s.scale_offset == scale_offset,
                     "weights placed out of order");
        TransposedWeight w;
        w.rows = s.rows;
        w.cols = s.cols;
        w.group_size = kGroup;
        w.num_bits = opt.num_bits;
        w.tiled = false;
        w.packed = placed_array<std::uint32_t>(packed_region, s.packed_offset, s.words);
        w.scales = placed_array<std::uint16_t>(scales_region, s.scale_offset, s.scales);
        packed_offset += 4 * s.words;
        scale_offset += 2 * s.scales;
        return w;
    };
    // Hands the weight to the store and returns its weight id.
    auto adopt = [&](std::size_t slot) { return store.adopt_weight(make_weight(slot)); };

    // Each norm weight is a small random offset around this base: near 0 for qwen3_next, near 1
    // otherwise.
    const float norm_base = m.qwen3_next ? 0.0f : 1.0f;
    auto norm = [&] {
        std::vector<float> v(h);
        // The norms draw from the same generator after the regions. Adding, dropping or reordering
        // a norm therefore changes every later value.
        for (float& x : v) x = rng.small() + norm_base;
        return *store.store_norm_weight(v.data(), h);
    };
    // Adopted first, matching its slot 0 position in the plan.
    const std::size_t lm_head_wid = adopt(lm_head);
    std::vector<std::size_t> input_norms(m.layers), post_norms(m.layers);
    for (std::uint64_t i = 0; i < m.layers; ++i) {
        input_norms[i] = norm();
        post_norms[i] = norm();
    }
    const std::size_t final_norm = norm();
    // One router gate per MoE layer, in MoE-layer order. The ids are later picked by moe_index.
    std::vector<std::size_t> routes;
    {
        // One buffer of alloc × h values, refilled for each layer.
        std::vector<float> gate(m.alloc * h);
        for (std::uint64_t i = 0; i < moe_layers; ++i) {
            for (float& x : gate) x = rng.small();
            auto id = store.store_route_weight(gate.data(), m.alloc, h, nullptr, 0, nullptr, 0);
            if (!id) return value_error(id.error());
            routes.push_back(*id);
        }
    }

    // The host's embedding table: only row 0 is ever read, so only its page is touched.
    const auto embedding_bytes = checked_mul(m.vocab, h, 4);
    if (!embedding_bytes) return bad_config("the embedding table is too large to exist");
    std::shared_ptr<MappedRegion> embedding_region = MappedRegion::map(*embedding_bytes);
    if (!embedding_region) return runtime_error("mmap failed for the embedding table");
    auto* embedding = reinterpret_cast<float*>(embedding_region->data());
    XorShift local;  // the arrays that are not weights: their own generator, so the weights' stream stays as stated
    local.x = 0x0123456789ABCDEFull;
    // small() × 50 puts row 0 in [-1, 1).
    for (std::uint64_t j = 0; j < h; ++j) embedding[j] = local.small() * 50.0f;

    if (auto ok = configure_decode(store, DecodeConfig{h, m.layers, static_cast<float>(m.eps), final_norm, lm_head_wid,
                                                       m.vocab, m.topk, m.scoring, m.norm_topk_prob, 1.0f, embedding});
        !ok)
        return std::unexpected(ok.error());

    // Per-layer host arrays: caches and states live for the whole run.
    std::vector<std::vector<float>> host;
    // Each cache or state is a zero-filled vector owned by `host`. Its data pointer goes into
    // DecodeState as an integer.
    auto host_array = [&](std::uint64_t n, float value) -> float* {
        host.emplace_back(n, value);
        return host.back().data();
    };
    // Per-layer addresses. A layer leaves 0 in the kinds it does not use.
    std::vector<std::uint64_t> kv_k(m.layers, 0), kv_v(m.layers, 0), conv(m.layers, 0), recur(m.layers, 0),
        ckv(m.layers, 0), kpe(m.layers, 0);
    // Each layer adds exactly two arrays, so this reserve keeps the outer vector from growing
    // while addresses are being handed out.
    host.reserve(8 * m.layers + 8);

    std::uint64_t bytes_per_token = 0;
    // Running estimate of the weight bytes one step reads. Norms are not counted.
    auto read = [&](std::size_t wid) { bytes_per_token += store.weight_bytes(wid); };
    read(lm_head_wid);

    std::uint64_t mla_layers = 0, dense_layers = 0, la_layers = 0, gqa_layers = 0, moe_index = 0;
    std::vector<float> rope_cos, rope_sin;
    std::size_t gqa_half = 0;
    if (!m.mla) {
        // An absent factor means full rotation; out-of-range factors are clamped to [0, 1].
        const double partial = m.partial_rotary ? std::clamp(*m.partial_rotary, 0.0, 1.0) : 1.0;
        // Rotated pairs per head: head_dim 256 with factor 0.25 gives 64 / 2 = 32.
        gqa_half = static_cast<std::size_t>(static_cast<double>(m.head_dim) * partial) / 2;
        // Sized at least one element, even when no dimension is rotated.
        rope_cos.resize(std::max<std::size_t>(kCacheRows * gqa_half, 1));
        rope_sin.resize(std::max<std::size_t>(kCacheRows * gqa_half, 1));
        for (std::size_t p = 0; p < kCacheRows; ++p)
            for (std::size_t j = 0; j < gqa_half; ++j) {
                // Angle = p × 10000^(−j / half). At j = 0 the angle equals the position p.
                const double angle = static_cast<double>(p) * std::pow(10000.0, -2.0 * j / (2.0 * gqa_half));
                rope_cos[p * gqa_half + j] = static_cast<float>(std::cos(angle));
                rope_sin[p * gqa_half + j] = static_cast<float>(std::sin(angle));
            }
    }
    for (std::uint64_t i = 0; i < m.layers; ++i) {
        const LayerSlots& l = layer_slots[i];
        if (m.mla) {
            ++mla_layers;
            MlaAttention a;
            if (l.q_a) {
                a.q_a_proj_wid = adopt(*l.q_a);
                a.q_b_proj_wid = adopt(*l.q_b);
                read(*a.q_a_proj_wid);
                read(*a.q_b_proj_wid);
            } else {
                a.q_proj_wid = adopt(*l.q);
                read(*a.q_proj_wid);
            }
            a.kv_a_proj_wid = adopt(l.kv_a);
            a.o_proj_wid = adopt(l.o);
            read(a.kv_a_proj_wid);
            read(a.o_proj_wid);
            a.rope_max_seq = kCacheRows;
            a.num_heads = m.heads;
            a.kv_lora_rank = m.kv_lora_rank;
            a.qk_nope_dim = m.qk_nope;
            a.qk_rope_dim = m.qk_rope;
            a.v_head_dim = m.v_head;
            // The scale uses the full query-key width, e.g. 128 + 64 = 192 gives 1/√192 ≈ 0.072.
            // The max keeps a zero width from dividing by zero.
            a.sm_scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(std::max<std::uint64_t>(m.qk_nope + m.qk_rope, 1))));
            // The BF16 key and value absorption matrices. For example, 128 heads × 128 × 512 gives
            // 8,388,608 values, about 16 MB.
            const std::size_t kc = m.heads * m.qk_nope * m.kv_lora_rank;
            const std::size_t vc = m.heads * m.v_head * m.kv_lora_rank;
            std::vector<std::uint16_t> w_kc(kc), w_vc(vc);
            for (auto& x : w_kc) x = f32_to_bf16(local.small());
            for (auto& x : w_vc) x = f32_to_bf16(local.small());
            std::vector<float> kv_a_norm(m.kv_lora_rank, 1.0f);
            // Sized to the rounded rank that q_a was planned with, or empty for the direct query
            // path.
            std::vector<float> q_a_norm(l.q_a ? plan.slots[*l.q_a].rows : 0, 1.0f);
            const std::size_t half = m.qk_rope / 2;
            // The latent attention's own RoPE tables over qk_rope / 2 pairs, one set per layer.
            std::vector<float> cos(kCacheRows * half), sin(kCacheRows * half);
            for (std::size_t p = 0; p < kCacheRows; ++p)
                for (std::size_t j = 0; j < half; ++j) {
                    const double angle = static_cast<double>(p) * std::pow(10000.0, -2.0 * j / (2.0 * half));
                    cos[p * half + j] = static_cast<float>(std::cos(angle));
                    sin[p * half + j] = static_cast<float>(std::sin(angle));
                }
            const MlaLayerArrays arrays{w_kc.data(), kc, w_vc.data(), vc, kv_a_norm.data(), kv_a_norm.size(),
                                        q_a_norm.data(), q_a_norm.size(), cos.data(), sin.data()};
            if (auto ok = add_decode_mla_layer(store, input_norms[i], post_norms[i], std::move(a), arrays); !ok)
                return std::unexpected(ok.error());
            // Each BF16 value is 2 bytes, and a step reads both matrices in full.
            bytes_per_token += 2 * (kc + vc);  // the BF16 absorption matrices
            ckv[i] = reinterpret_cast<std::uint64_t>(host_array(kCacheRows * m.kv_lora_rank, 0.0f));
            kpe[i] = reinterpret_cast<std::uint64_t>(host_array(std::max<std::size_t>(kCacheRows * m.qk_rope, 1), 0.0f));
        } else if (l.gqa) {
            ++gqa_layers;
            GqaAttention a;
            a.q_proj_wid = adopt(l.gq);
            a.k_proj_wid = adopt(l.gk);
            a.v_proj_wid = adopt(l.gv);
            // Adopted in plan order after q, k and v. Only the fused and output projections count
            // toward the bytes per step.
            const std::size_t fused = adopt(l.gqkv);
            a.o_proj_wid = adopt(l.o);
            read(fused);
            read(a.o_proj_wid);
            a.num_heads = m.heads;
            a.num_kv_heads = m.kv_heads;
            a.head_dim = m.head_dim;
            // E.g. head_dim 256 gives 1/16 = 0.0625.
            a.sm_scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(std::max<std::uint64_t>(m.head_dim, 1))));
            a.gated = m.gated;
            // The same array serves as both the query and the key norm.
            std::vector<float> qk_norm(m.head_dim, norm_base);
            if (auto ok = add_decode_gqa_layer(store, input_norms[i], post_norms[i], std::move(a), qk_norm.data(),
                                               qk_norm.size(), qk_norm.data(), qk_norm.size());
                !ok)
                return std::unexpected(ok.error());
            // The fused id is set after the layer is added, on the last graph layer, which is the
            // one just added.
            std::get<GqaAttention>(store.graph->layers.back().attention).fused_qkv_wid = fused;
            const std::size_t cache = kCacheRows * m.kv_heads * m.head_dim;
            kv_k[i] = reinterpret_cast<std::uint64_t>(host_array(std::max<std::size_t>(cache, 1), 0.0f));
            kv_v[i] = reinterpret_cast<std::uint64_t>(host_array(std::max<std::size_t>(cache, 1), 0.0f));
        } else {
            ++la_layers;
            LinearAttention a;
            a.in_proj_qkvz_wid = adopt(l.qkvz);
            a.in_proj_ba_wid = adopt(l.ba);
            a.out_proj_wid = adopt(l.out);
            read(a.in_proj_qkvz_wid);
            read(a.in_proj_ba_wid);
            read(a.out_proj_wid);
            a.nk = m.nk;
            a.nv = m.nv;
            a.dk = m.dk;
            a.dv = m.dv;
            a.hr = m.hr;
            a.kernel_dim = m.kernel;
            // E.g. dk 128 gives 1/√128 ≈ 0.088.
            a.scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(std::max<std::uint64_t>(m.dk, 1))));
            std::vector<float> conv_weight(m.conv_dim * m.kernel);
            // Convolution weights in [-0.2, 0.2). The gate inputs start at 0 and the norm weights
            // at 1.
            for (float& x : conv_weight) x = local.small() * 10.0f;
            std::vector<float> a_log(m.nv, 0.0f), dt_bias(m.nv, 0.0f), norm_weight(m.nv * m.dv, 1.0f);
            if (auto ok = add_decode_la_layer(store, input_norms[i], post_norms[i], std::move(a),
                                              LinearLayerArrays{conv_weight.data(), a_log.data(), dt_bias.data(),
                                                                norm_weight.data()});
                !ok)
                return std::unexpected(ok.error());
            conv[i] = reinterpret_cast<std::uint64_t>(host_array(std::max<std::size_t>(m.conv_dim * m.kernel, 1), 0.0f));
            recur[i] = reinterpret_cast<std::uint64_t>(host_array(std::max<std::size_t>(m.nv * m.dk * m.dv, 1), 0.0f));
        }
        if (l.dense) {
            ++dense_layers;
            // Braced initialization evaluates its elements left to right, so gate, up and down are
            // adopted in plan order.
            DenseMlp d{adopt(l.gate), adopt(l.up), adopt(l.down)};
            read(d.gate_proj_wid);
            read(d.up_proj_wid);
            read(d.down_proj_wid);
            if (auto ok = set_decode_layer_dense(store, i, d); !ok) return std::unexpected(ok.error());
        } else {
            MoeMlp e;
            // MoE layers are numbered in their own sequence, matching the order the router gates
            // and the expert lists were created in.
            e.route_id = routes[moe_index];
            e.moe_layer_idx = moe_index;
            ++moe_index;
            bytes_per_token += store.route_weights[e.route_id].bytes();
            // The shared weights are adopted here, after the attention weights, matching the
            // plan's per-layer order.
            if (l.shared_w13) {
                e.shared_gate_up_wid = adopt(*l.shared_w13);
                e.shared_down_wid = adopt(*l.shared_w2);
                read(*e.shared_gate_up_wid);
                read(*e.shared_down_wid);
                if (l.shared_gate) {
                    e.shared_gate_wid = adopt(*l.shared_gate);
                    read(*e.shared_gate_wid);
                }
            }
            if (auto ok = set_decode_layer_moe(store, i, e); !ok) return std::unexpected(ok.error());
        }
    }
    if (!m.mla) {
        // The hybrid model gets one shared GQA table; the MLA layers passed their own tables
        // above.
        if (auto ok = set_decode_rope(store, rope_cos.data(), rope_sin.data(), gqa_half, kCacheRows); !ok)
            return std::unexpected(ok.error());
    }
    if (m.mla)
        fmt::print(out, "Layers: {} MLA ({} dense + {} MoE) = {} total\n", mla_layers, dense_layers,
                   mla_layers - dense_layers, m.layers);
    else
        fmt::print(out, "Layers: {} LA + {} GQA = {} total\n", la_layers, gqa_layers, m.layers);

    // The routed experts, in the engine's expert store.
    fmt::print(out, "Allocating {} expert weights ({} experts x {} MoE layers)...\n", *expert_count, m.alloc,
               moe_layers);
    const auto experts_start = Clock::now();
    auto experts = std::make_shared<weights::WeightStore>();
    experts->config.hidden_size = h;
    experts->config.moe_intermediate_size = m.inter;
    experts->group_size = kGroup;
    experts->cpu_num_bits = opt.num_bits;
    experts->experts_cpu.resize(moe_layers);
    std::uint64_t expert_bytes = 0;
    std::uint64_t one_expert_bytes = 0;
    // The expert slots start right after the last layer weight, so the offset check in make_weight
    // still holds.
    std::size_t slot = first_expert_slot;
    for (std::uint64_t layer = 0; layer < moe_layers; ++layer) {
        auto& list = experts->experts_cpu[layer];
        list.reserve(m.alloc);
        for (std::uint64_t e = 0; e < m.alloc; ++e) {
            TransposedWeight w13 = make_weight(slot++);
            TransposedWeight w2 = make_weight(slot++);
            weights::UnifiedExpertWeights u;
            // Every expert has the same shapes, so the last value stands for any of them.
            one_expert_bytes = w13.bytes() + w2.bytes();
            expert_bytes += one_expert_bytes;
            // Only the packed words and scales move into the expert entry; the rest of the
            // TransposedWeight is dropped.
            u.w13_packed = std::move(w13.packed);
            u.w13_scales = std::move(w13.scales);
            u.w2_packed = std::move(w2.packed);
            u.w2_scales = std::move(w2.scales);
            u.hidden_size = h;
            u.intermediate_size = m.inter;
            u.group_size = kGroup;
            u.w13_bits = opt.num_bits;
            u.w2_bits = opt.num_bits;
            list.push_back(std::move(u));
        }
    }
    // Each MoE layer reads topk experts per step, e.g. 48 layers × 10 experts × one expert's
    // bytes.
    bytes_per_token += moe_layers * m.topk * one_expert_bytes;
    fmt::print(out, "Expert weights allocated: {:.1f} GB in {:.1f}s\n", static_cast<double>(expert_bytes) / 1e9,
               since(experts_start));
    // Both offsets must land exactly on the planned totals, proving every slot was placed once and
    // none was skipped.
    if (packed_offset != packed_bytes) return runtime_error("mmap packed offset mismatch");
    if (scale_offset != scale_bytes) return runtime_error("mmap scales offset mismatch");
    // A model without MoE layers gets no expert store.
    if (moe_layers > 0)
        if (auto ok = set_moe_store(store, experts, true); !ok) return std::unexpected(ok.error());
    experts.reset();  // the graph holds the store alone
    if (auto ok = finalize_decode(store); !ok) return std::unexpected(ok.error());
    // Gives each layer its cache and state addresses, with kCacheRows rows each. Position bounds
    // in decode_step are checked against these.
    if (auto ok = set_decode_state(store, DecodeState{0, kCacheRows, kv_k, kv_v, conv, recur, ckv, kpe}); !ok)
        return std::unexpected(ok.error());

    // 9. The tiled layout.
    if (opt.tiled && opt.num_bits == 4) {
        fmt::print(out, "Repacking to tiled layout (TILE_N=256)...\n");
        const auto t = Clock::now();
        // Repacks every adopted weight, then each layer's experts, on the pool.
        pool::parallel_for_each(store.weights.size(), [&](std::size_t i) { tile_weight(store.weights[i]); });
        if (store.graph->moe_store)
            for (auto& layer : store.graph->moe_store->experts_cpu)
                pool::parallel_for_each(layer.size(), [&](std::size_t e) { tile_expert_in_place(layer[e]); });
        fmt::print(out, "Tiled repack done in {:.1f}s\n", since(t));
    }

    // 10. Summary of the memory.
    policy.reset(out);
    std::uint64_t dense_bytes = 0;
    // Sums every adopted weight after any repacking, including GQA's separate q, k and v next to
    // the fused projection.
    for (const TransposedWeight& w : store.weights) dense_bytes += w.bytes();
    fmt::print(out, "Non-MoE weights: {:.1f} MB\n", static_cast<double>(dense_bytes) / 1e6);
    fmt::print(out, "Total weight memory: {:.1f} GB\n", static_cast<double>(dense_bytes + expert_bytes) / 1e9);
    fmt::print(out, "Data pre-generation: {:.1f}s\n", since(pre_start));

    // 11-12. Warm-up and the timed run.
    fmt::print(out, "\nRunning {} warmup + {} timed steps...\n", opt.warmup, opt.num_steps);
    std::fflush(out);
    DecodeGraph& g = *store.graph;
    if (opt.timing) g.timing.enabled = true;
    std::vector<float> logits(m.vocab);
    // Warm-up positions run from 10 up to at most 255 (10 + 245), all below the 256 cache rows.
    const std::uint64_t warm = std::min<std::uint64_t>(opt.warmup, 246);
    for (std::uint64_t i = 0; i < warm; ++i) {
        if (opt.interrupted && opt.interrupted()) return runtime_error("interrupted");
        // Token 0 each time, the only embedding row that was written.
        if (auto ok = decode_step(store, 0, i + 10, logits.data()); !ok) return std::unexpected(ok.error());
    }
    if (opt.timing) {
        // Clears what the warm-up accumulated, so the averages cover only the timed steps.
        g.timing.seconds.fill(0.0);
        g.timing.steps = 0;
    }
    const auto run_start = Clock::now();
    for (std::uint64_t i = 0; i < opt.num_steps; ++i) {
        if (opt.interrupted && opt.interrupted()) return runtime_error("interrupted");
        // The timed steps continue after the warm-up positions and wrap modulo 255. With warmup 5,
        // step 0 uses position 15; every position stays in 0..254.
        const std::uint64_t position = (10 + std::min<std::uint64_t>(opt.warmup, 246) + i) % 255;
        if (auto ok = decode_step(store, 0, position, logits.data()); !ok) return std::unexpected(ok.error());
    }
    const double total = since(run_start);

    // 13-14. Results.
    const double steps = static_cast<double>(opt.num_steps);
    fmt::print(out, "\n=== RESULTS ({} steps) ===\n", opt.num_steps);
    fmt::print(out, "Total: {:.2f}s\n", total);
    // Guards against zero steps or a zero duration so neither line divides by zero.
    fmt::print(out, "Per token: {:.1f} ms\n", opt.num_steps > 0 ? total / steps * 1000.0 : 0.0);
    fmt::print(out, "Speed: {:.2f} tok/s\n", total > 0.0 ? steps / total : 0.0);
    if (opt.timing && g.timing.steps > 0) {
        // One label for each bucket except the last; their order must follow the buckets' indices.
        static constexpr const char* kLabels[kTimingBuckets - 1] = {
            "  norm:         ", "  la_proj:      ", "  la_conv:      ", "  la_recur:     ", "  la_gate_norm: ",
            "  la_out_proj:  ", "  gqa_proj:     ", "  gqa_rope:     ", "  gqa_attn:     ", "  gqa_o_proj:   ",
            "  mla_proj:     ", "  mla_rope:     ", "  mla_attn:     ", "  mla_o_proj:   ", "  moe_route:    ",
            "  moe_experts:  ", "  moe_shared:   ", "  dense_mlp:    ", "  lm_head:      ",
        };
        const double n = static_cast<double>(g.timing.steps);
        fmt::print(out, "\nPer-component average (ms):\n");
        double sum = 0.0;
        for (std::size_t b = 0; b + 1 < kTimingBuckets; ++b) {
            sum += g.timing.seconds[b];
            fmt::print(out, "{}{:6.1f}\n", kLabels[b], g.timing.seconds[b] / n * 1000.0);
        }
        const double step_total = g.timing.seconds[static_cast<std::size_t>(Bucket::Total)];
        // Overhead is the Total bucket minus the sum of the labelled buckets. All times are
        // averaged per step and shown in milliseconds.
        fmt::print(out, "  overhead:     {:6.1f}\n", (step_total - sum) / n * 1000.0);
        fmt::print(out, "  TOTAL:        {:6.1f}\n", step_total / n * 1000.0);
    }
    std::fflush(out);

    // The totals here match the printed lines. weight_bytes_per_token is the estimate built up by
    // `read` and the expert count.
    SyntheticBenchResult result;
    result.steps = opt.num_steps;
    result.seconds = total;
    result.tokens_per_second = total > 0.0 ? steps / total : 0.0;
    result.total_weight_bytes = dense_bytes + expert_bytes;
    result.weight_bytes_per_token = bytes_per_token;
    // 15. Teardown: the weights, the expert store and the graph go with the store; the regions with the last
    // array placed in them.
    return result;
}

}  // namespace orvane::decode
