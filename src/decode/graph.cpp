/*
 * Builds, checks and sizes a CPU decode graph kept in a CpuDecodeStore, and reads the step-timing
 * settings from the environment. configure_decode creates the graph, replacing any earlier one,
 * and every other call returns the RuntimeError of graph_of until it has run. The
 * add_decode_*_layer calls append layers in index order, copying host arrays into the graph. The
 * set_decode_layer_* calls attach an MLP to a layer by index, and set_decode_rope records table
 * addresses. finalize_decode then checks every layer against the registered weights and replaces
 * the scratch buffers with ones sized from the maxima it found. set_moe_store attaches the expert
 * store, and set_decode_state installs cache pointers and grows the score buffers that finalize
 * leaves empty.
 */
#include "decode/graph.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <string_view>

#include <fmt/format.h>

#include "core/bf16.hpp"
#include "core/checked.hpp"
#include "core/logging.hpp"
#include "decode/registry.hpp"
#include "weights/store.hpp"

namespace orvane::decode {

namespace {

// The text of the RuntimeError for any call made on a store that has no graph yet.
constexpr const char* kNoGraph = "Call configure_decode first";

// The graph, or the host's RuntimeError.
CallResult<DecodeGraph*> graph_of(CpuDecodeStore& store) {
    // The pointer stays owned by store.graph and is valid only until configure_decode installs a
    // new graph.
    if (!store.graph) return runtime_error(kNoGraph);
    return store.graph.get();
}

// `count` f32 values copied out of host memory, or the host's ValueError.
CallResult<std::vector<float>> copy_floats(std::string_view name, const float* data, std::size_t count) {
    // Checks that count elements of 4 bytes from data can be host memory, then copies them, so the
    // graph never keeps the caller's pointer.
    if (auto error = host_extent_error(name, data, {count, 4})) return value_error(*error);
    return std::vector<float>(data, data + count);
}

// `count` BF16 values out of host memory, kept as their bits.
CallResult<std::vector<std::uint16_t>> copy_bf16(std::string_view name, const std::uint16_t* data, std::size_t count) {
    // The same check with 2-byte elements. The values are stored as raw bits with no conversion to
    // float.
    if (auto error = host_extent_error(name, data, {count, 2})) return value_error(*error);
    return std::vector<std::uint16_t>(data, data + count);
}

}  // namespace

// ---- timing settings ------------------------------------------------------------------------------------

std::uint64_t parse_timing_interval(const char* text) {
    // Any input that is not an optional '+' followed by decimal digits gives this default. For
    // example "+35" gives 35, "007" gives 7, and "3x", "-5", "" and a null pointer all give 20.
    constexpr std::uint64_t kDefault = 20;
    if (text == nullptr) return kDefault;
    std::string_view s(text);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return kDefault;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return kDefault;
        // Adds the digit to ten times the running value. An empty result, meaning no representable
        // value, drops the whole text to the default instead of wrapping.
        const auto next = checked_mul_add(value, 10, static_cast<std::uint64_t>(c - '0'));
        if (!next) return kDefault;
        value = *next;
    }
    // An interval of 0 would report after no step at all (and divide by zero): it means the default.
    return value == 0 ? kDefault : value;
}

// The clock reads the time only when timing is on. When it is off, lap and finish return at once,
// so start_ and last_ are never read.
StepClock::StepClock(DecodeTiming& timing) : timing_(timing) {
    if (timing_.enabled) start_ = last_ = std::chrono::steady_clock::now();
}

// Each lap adds the time since the previous lap, or since construction, to its bucket. Consecutive
// laps therefore split the step without overlap.
void StepClock::lap(Bucket bucket) {
    if (!timing_.enabled) return;
    const auto now = std::chrono::steady_clock::now();
    timing_.seconds[static_cast<std::size_t>(bucket)] += std::chrono::duration<double>(now - last_).count();
    last_ = now;
}

// Total measures from construction, not from the last lap, so it also counts time that no lap
// recorded. Setting last_ makes a later lap measure from this point.
void StepClock::finish() {
    if (!timing_.enabled) return;
    const auto now = std::chrono::steady_clock::now();
    timing_.seconds[static_cast<std::size_t>(Bucket::Total)] += std::chrono::duration<double>(now - start_).count();
    last_ = now;
}

// Only the exact text "1" turns timing on; values such as "true" or "01" leave it off.
DecodeTiming timing_from_environment() {
    DecodeTiming t;
    const char* on = std::getenv("ORVANE_CPU_DECODE_TIMING");
    t.enabled = on != nullptr && std::string_view(on) == "1";
    t.interval = parse_timing_interval(std::getenv("ORVANE_TIMING_INTERVAL"));
    return t;
}

// ---- building the graph ---------------------------------------------------------------------------------

CallResult<void> configure_decode(CpuDecodeStore& store, const DecodeConfig& config) {
    // The step routes only with these codes; any other is refused here rather than silently skipped later.
    if (config.scoring_func > 2) return value_error(fmt::format("Unknown scoring_func: {}", config.scoring_func));
    // The graph is built completely before it is installed, so the scoring_func refusal above
    // leaves any existing graph in place.
    auto graph = std::make_unique<DecodeGraph>();
    graph->config = config;
    // The layers vector holds no layers yet; the add_decode_*_layer calls fill it in order, and a
    // layer's index is its position in that order.
    graph->layers.reserve(config.num_layers);
    // One zero slot per layer in each pointer table. set_decode_state later replaces these tables
    // with the caller's vectors.
    for (auto* ptrs : {&graph->kv_k_ptrs, &graph->kv_v_ptrs, &graph->conv_state_ptrs, &graph->recur_state_ptrs,
                       &graph->mla_ckv_ptrs, &graph->mla_kpe_ptrs})
        ptrs->assign(config.num_layers, 0);
    DecodeScratch& s = graph->scratch;
    // These buffers depend only on the config. Finalize copies them into its scratch unchanged.
    for (auto* v : {&s.hidden, &s.residual, &s.moe_out, &s.shared_out}) v->assign(config.hidden_size, 0.0f);
    s.hidden_bf16.assign(config.hidden_size, 0);
    // The top-k arrays hold at least one entry, so topk = 0 still gives non-empty buffers.
    s.topk_ids.assign(std::max<std::size_t>(config.topk, 1), 0);
    s.topk_weights.assign(std::max<std::size_t>(config.topk, 1), 0.0f);
    graph->timing = timing_from_environment();
    // The dense group size is captured now. Finalize refuses a zero value, because it divides
    // max_k by it.
    graph->group_size = store.group_size;
    graph->parallel = store.parallel;
    // This default stays in effect until set_moe_store supplies the engine's setting.
    graph->expert_parallel = true;
    store.graph = std::move(graph);
    log::decode().info("DecodeGraph configured: hidden={}, layers={}, vocab={}, topk={}", config.hidden_size,
                       config.num_layers, config.vocab_size, config.topk);
    return {};
}

// Appends a GQA layer without checking any shapes; finalize_decode does those checks. A norm
// length of 0 leaves that norm absent, so the projection is used without per-head RMSNorm.
CallResult<void> add_decode_gqa_layer(CpuDecodeStore& store, std::size_t input_norm_id, std::size_t post_attn_norm_id,
                                      GqaAttention attention, const float* q_norm, std::size_t q_norm_len,
                                      const float* k_norm, std::size_t k_norm_len) {
    auto graph = graph_of(store);
    if (!graph) return std::unexpected(graph.error());
    if (q_norm_len > 0) {
        auto q = copy_floats("q_norm_ptr", q_norm, q_norm_len);
        if (!q) return std::unexpected(q.error());
        attention.q_norm = std::move(*q);
    }
    if (k_norm_len > 0) {
        auto k = copy_floats("k_norm_ptr", k_norm, k_norm_len);
        if (!k) return std::unexpected(k.error());
        attention.k_norm = std::move(*k);
    }
    // Any fused projection id passed in is dropped. Finalize therefore checks layers added here
    // only against their separate q, k and v projections.
    attention.fused_qkv_wid.reset();
    (*graph)->layers.push_back(DecodeLayer{input_norm_id, post_attn_norm_id, std::move(attention), {}});
    return {};
}

CallResult<void> add_decode_mla_layer(CpuDecodeStore& store, std::size_t input_norm_id, std::size_t post_attn_norm_id,
                                      MlaAttention attention, const MlaLayerArrays& arrays) {
    auto graph = graph_of(store);
    if (!graph) return std::unexpected(graph.error());
    // w_kc, w_vc and kv_a_norm are always copied with their given lengths. q_a_norm is copied only
    // when its length is positive; otherwise it stays absent.
    auto w_kc = copy_bf16("w_kc_ptr", arrays.w_kc, arrays.w_kc_len);
    if (!w_kc) return std::unexpected(w_kc.error());
    auto w_vc = copy_bf16("w_vc_ptr", arrays.w_vc, arrays.w_vc_len);
    if (!w_vc) return std::unexpected(w_vc.error());
    auto kv_a_norm = copy_floats("kv_a_norm_ptr", arrays.kv_a_norm, arrays.kv_a_norm_len);
    if (!kv_a_norm) return std::unexpected(kv_a_norm.error());
    if (arrays.q_a_norm_len > 0) {
        auto q_a_norm = copy_floats("q_a_norm_ptr", arrays.q_a_norm, arrays.q_a_norm_len);
        if (!q_a_norm) return std::unexpected(q_a_norm.error());
        attention.q_a_norm = std::move(*q_a_norm);
    }
    // The layer's own RoPE tables: rope_max_seq rows of qk_rope_dim / 2 values.
    const auto table = checked_mul(attention.rope_max_seq, attention.qk_rope_dim / 2);
    if (!table)
        return value_error(fmt::format("RoPE table of {} rows of {} values is too large to exist",
                                       attention.rope_max_seq, attention.qk_rope_dim / 2));
    auto cos = copy_floats("rope_cos_ptr", arrays.rope_cos, *table);
    if (!cos) return std::unexpected(cos.error());
    auto sin = copy_floats("rope_sin_ptr", arrays.rope_sin, *table);
    if (!sin) return std::unexpected(sin.error());
    // The arrays move into the layer only after every copy has succeeded, so a failed copy adds no
    // layer.
    attention.w_kc = std::move(*w_kc);
    attention.w_vc = std::move(*w_vc);
    attention.kv_a_norm = std::move(*kv_a_norm);
    attention.rope_cos = std::move(*cos);
    attention.rope_sin = std::move(*sin);
    (*graph)->layers.push_back(DecodeLayer{input_norm_id, post_attn_norm_id, std::move(attention), {}});
    return {};
}

CallResult<void> add_decode_la_layer(CpuDecodeStore& store, std::size_t input_norm_id, std::size_t post_attn_norm_id,
                                     LinearAttention attention, const LinearLayerArrays& arrays) {
    auto graph = graph_of(store);
    if (!graph) return std::unexpected(graph.error());
    const LinearAttention& a = attention;
    // conv_dim = 2 × nk × dk + nv × dv, and the arrays' lengths, computed without wrapping.
    const auto qk = checked_mul(std::uint64_t{2}, a.nk, a.dk);
    const auto v = checked_mul(a.nv, a.dv);
    const auto conv_dim = qk && v ? checked_add(*qk, *v) : std::nullopt;
    const auto conv_len = conv_dim ? checked_mul(*conv_dim, a.kernel_dim) : std::nullopt;
    // v is tested on its own because it is also the length of norm_weight below.
    if (!conv_len || !v)
        return value_error(fmt::format("linear attention layer of nk={}, nv={}, dk={}, dv={}, kernel_dim={} is too "
                                       "large to exist",
                                       a.nk, a.nv, a.dk, a.dv, a.kernel_dim));
    // The computed conv_dim overwrites whatever the caller passed. Finalize uses it to size the
    // two convolution scratch buffers.
    attention.conv_dim = *conv_dim;
    auto conv = copy_floats("conv_weight_ptr", arrays.conv_weight, *conv_len);
    if (!conv) return std::unexpected(conv.error());
    // a_log and dt_bias hold one value per value head, nv each. The norm weight holds nv × dv
    // values.
    auto a_log = copy_floats("a_log_ptr", arrays.a_log, a.nv);
    if (!a_log) return std::unexpected(a_log.error());
    auto dt_bias = copy_floats("dt_bias_ptr", arrays.dt_bias, a.nv);
    if (!dt_bias) return std::unexpected(dt_bias.error());
    auto norm = copy_floats("norm_weight_ptr", arrays.norm_weight, *v);
    if (!norm) return std::unexpected(norm.error());
    attention.conv_weight = std::move(*conv);
    attention.a_log = std::move(*a_log);
    attention.dt_bias = std::move(*dt_bias);
    attention.norm_weight = std::move(*norm);
    (*graph)->layers.push_back(DecodeLayer{input_norm_id, post_attn_norm_id, std::move(attention), {}});
    return {};
}

namespace {

// An index outside the added layers fails the check and is not reported as a ValueError.
DecodeLayer& layer_at(DecodeGraph& graph, std::size_t layer_idx) {
    ORVANE_CHECK(layer_idx < graph.layers.size(), "index out of bounds: the len is {} but the index is {}",
                 graph.layers.size(), layer_idx);
    return graph.layers[layer_idx];
}

}  // namespace

CallResult<void> set_decode_layer_moe(CpuDecodeStore& store, std::size_t layer_idx, MoeMlp mlp) {
    auto graph = graph_of(store);
    if (!graph) return std::unexpected(graph.error());
    // Replaces any MLP the layer already had. Its shapes are checked only by finalize_decode.
    layer_at(**graph, layer_idx).mlp = mlp;
    return {};
}

CallResult<void> set_decode_layer_dense(CpuDecodeStore& store, std::size_t layer_idx, DenseMlp mlp) {
    auto graph = graph_of(store);
    if (!graph) return std::unexpected(graph.error());
    layer_at(**graph, layer_idx).mlp = mlp;
    return {};
}

// Only the table addresses are recorded, unlike the copied per-layer MLA tables. The host memory
// must therefore stay valid for as long as the graph reads it.
CallResult<void> set_decode_rope(CpuDecodeStore& store, const float* cos, const float* sin, std::size_t half_dim,
                                 std::size_t max_seq) {
    auto graph = graph_of(store);
    if (!graph) return std::unexpected(graph.error());
    // The graph keeps the addresses: a table that cannot be host memory is refused now, not read later.
    if (auto error = host_extent_error("cos_ptr", cos, {max_seq, half_dim, 4})) return value_error(*error);
    if (auto error = host_extent_error("sin_ptr", sin, {max_seq, half_dim, 4})) return value_error(*error);
    DecodeGraph& g = **graph;
    g.rope_cos = cos;
    g.rope_sin = sin;
    g.rope_half_dim = half_dim;
    g.rope_max_seq = max_seq;
    return {};
}

// ---- finalize -------------------------------------------------------------------------------------------

namespace {

// The checks and maxima of one finalize pass.
class Finalizer {
public:
    // Reads the store and the graph without changing them. run returns a new scratch instead of
    // writing it, so a refused layer leaves the graph as it was.
    Finalizer(const CpuDecodeStore& store, const DecodeGraph& graph) : store_(store), graph_(graph) {}

    CallResult<DecodeScratch> run(std::size_t& max_k_out);

private:
    // A registered weight (an unknown id is an InternalError).
    const TransposedWeight& weight(std::size_t id) const { return store_.weight(id); }

    // The weight `id` of layer `layer` must be rows × cols; its cols count towards max_k.
    CallResult<void> expect(std::size_t layer, const char* what, std::size_t id, std::optional<std::size_t> rows,
                            std::optional<std::size_t> cols);
    CallResult<void> norm_of_hidden(std::size_t layer, const char* what, std::size_t id);
    CallResult<void> gqa(std::size_t layer, const GqaAttention& a);
    CallResult<void> mla(std::size_t layer, const MlaAttention& a);
    CallResult<void> linear(std::size_t layer, const LinearAttention& a);
    CallResult<void> mlp(std::size_t layer, const Mlp& m);

    // Prefixes the message with the layer index, for example "decode layer 3: ...".
    static std::unexpected<CallError> bad(std::size_t layer, const std::string& text) {
        return value_error(fmt::format("decode layer {}: {}", layer, text));
    }

    const CpuDecodeStore& store_;
    const DecodeGraph& graph_;
    // The largest column count of any checked weight, including lm_head. It sizes the int16
    // activation buffer and its per-group scales.
    std::size_t max_k_ = 0;
    // Maxima of the scratch table.
    std::size_t la_qkvz_ = 0, la_ba_ = 0, la_qk_ = 0, la_vz_ = 0, la_heads_ = 0, la_conv_ = 0;
    std::size_t gqa_q_ = 0, gqa_kv_ = 0, attn_out_ = 0;
    bool has_mla_ = false;
    // mla_q_a_ starts at 1, so the q_a buffer has at least one value even when no MLA layer has a
    // low-rank query.
    std::size_t mla_kv_a_ = 0, mla_ckv_ = 0, mla_q_ = 0, mla_q_a_ = 1, mla_latent_ = 0, mla_v_out_ = 0;
    std::size_t intermediate_ = 0, experts_ = 0;
};

// A dimension given as nullopt accepts any size. max_k_ grows only when the weight passes the
// check.
CallResult<void> Finalizer::expect(std::size_t layer, const char* what, std::size_t id,
                                   std::optional<std::size_t> rows, std::optional<std::size_t> cols) {
    const TransposedWeight& w = weight(id);
    if ((rows && w.rows != *rows) || (cols && w.cols != *cols))
        return bad(layer, fmt::format("{} (weight {}) is {} x {}, expected {} x {}", what, id, w.rows, w.cols,
                                      rows ? fmt::format("{}", *rows) : std::string("any"),
                                      cols ? fmt::format("{}", *cols) : std::string("any")));
    max_k_ = std::max(max_k_, w.cols);
    return {};
}

CallResult<void> Finalizer::norm_of_hidden(std::size_t layer, const char* what, std::size_t id) {
    ORVANE_CHECK(id < store_.norms.size(), "index out of bounds: the len is {} but the index is {}",
                 store_.norms.size(), id);
    if (store_.norms[id].size() < graph_.config.hidden_size)
        return bad(layer, fmt::format("{} (norm {}) holds {} values, hidden_size is {}", what, id,
                                      store_.norms[id].size(), graph_.config.hidden_size));
    return {};
}

// Products of layer shapes: their factors were checked against registered weights first, but a shape that
// no weight has is refused without wrapping.
#define ORVANE_SHAPE(var, ...)                                                                         \
    const auto var##_checked = checked_mul(__VA_ARGS__);                                               \
    if (!var##_checked) return bad(layer, fmt::format("{} is too large to exist", #var));              \
    const std::size_t var = *var##_checked

// The multiple-of-8 head_dim and the whole-number H / KV ratio are the shape rules that the
// gqa.hpp routines require.
CallResult<void> Finalizer::gqa(std::size_t layer, const GqaAttention& a) {
    const std::size_t hidden = graph_.config.hidden_size;
    if (a.head_dim == 0 || a.head_dim % 8 != 0)
        return bad(layer, fmt::format("head_dim {} is not a positive multiple of 8", a.head_dim));
    if (a.num_heads == 0 || a.num_kv_heads == 0 || a.num_heads % a.num_kv_heads != 0)
        return bad(layer, fmt::format("num_heads {} is not a positive multiple of num_kv_heads {}", a.num_heads,
                                      a.num_kv_heads));
    ORVANE_SHAPE(q_values, a.num_heads, a.head_dim);
    // A gated projection yields hd query values and hd gate values per head, so it has twice as
    // many rows as the query alone.
    ORVANE_SHAPE(q_rows, q_values, std::size_t{a.gated ? 2u : 1u});
    ORVANE_SHAPE(kv_rows, a.num_kv_heads, a.head_dim);
    if (a.fused_qkv_wid) {
        // The fused projection stacks q, k and v, so it has q_rows + 2 × kv_rows rows.
        const auto fused = checked_add(q_rows, kv_rows, kv_rows);
        if (!fused) return bad(layer, "fused q, k and v rows are too many to exist");
        if (auto ok = expect(layer, "fused qkv projection", *a.fused_qkv_wid, *fused, hidden); !ok) return ok;
    }
    if (auto ok = expect(layer, "q projection", a.q_proj_wid, q_rows, hidden); !ok) return ok;
    if (auto ok = expect(layer, "k projection", a.k_proj_wid, kv_rows, hidden); !ok) return ok;
    if (auto ok = expect(layer, "v projection", a.v_proj_wid, kv_rows, hidden); !ok) return ok;
    // The output projection maps the H × hd attention output back to hidden values: hidden rows,
    // q_values columns.
    if (auto ok = expect(layer, "o projection", a.o_proj_wid, hidden, q_values); !ok) return ok;
    // A norm is either absent, one hd vector shared by every head, or one hd vector per head.
    auto norm_ok = [&](const std::optional<std::vector<float>>& norm, std::size_t heads) {
        return !norm || norm->size() == a.head_dim || norm->size() == heads * a.head_dim;
    };
    if (!norm_ok(a.q_norm, a.num_heads))
        return bad(layer, fmt::format("q_norm holds {} values, expected {} or {}", a.q_norm->size(), a.head_dim,
                                      q_values));
    if (!norm_ok(a.k_norm, a.num_kv_heads))
        return bad(layer, fmt::format("k_norm holds {} values, expected {} or {}", a.k_norm->size(), a.head_dim,
                                      kv_rows));
    // Checked only when a global RoPE table is already set when finalize runs. For example,
    // head_dim 128 accepts a half dimension up to 64.
    if (graph_.rope_cos != nullptr && 2 * graph_.rope_half_dim > a.head_dim)
        return bad(layer, fmt::format("RoPE half dimension {} exceeds half of head_dim {}", graph_.rope_half_dim,
                                      a.head_dim));
    // The maxima over all GQA layers size the shared q, k, v and attention-output buffers.
    gqa_q_ = std::max(gqa_q_, q_rows);
    gqa_kv_ = std::max(gqa_kv_, kv_rows);
    attn_out_ = std::max(attn_out_, q_values);
    return {};
}

CallResult<void> Finalizer::mla(std::size_t layer, const MlaAttention& a) {
    const std::size_t hidden = graph_.config.hidden_size;
    if (a.kv_lora_rank == 0 || a.kv_lora_rank % 8 != 0)
        return bad(layer, fmt::format("kv_lora_rank {} is not a positive multiple of 8", a.kv_lora_rank));
    // qk_rope_dim may be 0, which gives a layer with no rotary part.
    if (a.qk_rope_dim > 256 || a.qk_rope_dim % 2 != 0)
        return bad(layer, fmt::format("qk_rope_dim {} is not an even number up to 256", a.qk_rope_dim));
    if (a.num_heads == 0) return bad(layer, "num_heads is 0");
    // A query head holds qk_nope_dim + qk_rope_dim values. The kv_a projection yields the latent
    // vector of kv_lora_rank values plus one shared rope part.
    const auto head_q = checked_add(a.qk_nope_dim, a.qk_rope_dim);
    const auto kv_a = checked_add(a.kv_lora_rank, a.qk_rope_dim);
    if (!head_q || !kv_a) return bad(layer, "head dimensions are too large to exist");
    ORVANE_SHAPE(q_rows, a.num_heads, *head_q);
    ORVANE_SHAPE(v_values, a.num_heads, a.v_head_dim);
    ORVANE_SHAPE(latent, a.num_heads, a.kv_lora_rank);
    // For example, 16 heads, kv_lora_rank 512 and qk_nope_dim 128 make latent = 8192 and w_kc =
    // 8192 × 128 = 1048576 values.
    ORVANE_SHAPE(w_kc, latent, a.qk_nope_dim);
    ORVANE_SHAPE(w_vc, latent, a.v_head_dim);
    if (auto ok = expect(layer, "kv_a projection", a.kv_a_proj_wid, *kv_a, hidden); !ok) return ok;
    if (auto ok = expect(layer, "o projection", a.o_proj_wid, hidden, v_values); !ok) return ok;
    std::size_t q_a_rows = 1;
    // The low-rank pair q_a then q_b takes precedence over q_proj when both are given. A q_a id
    // without a q_b id is refused.
    if (a.q_a_proj_wid) {
        if (!a.q_b_proj_wid) return bad(layer, "q_a_proj_wid is given without q_b_proj_wid");
        if (auto ok = expect(layer, "q_a projection", *a.q_a_proj_wid, std::nullopt, hidden); !ok) return ok;
        // The low-rank width comes from the q_a weight itself; q_b's columns and q_a_norm's length
        // must then match it.
        q_a_rows = weight(*a.q_a_proj_wid).rows;
        if (auto ok = expect(layer, "q_b projection", *a.q_b_proj_wid, q_rows, q_a_rows); !ok) return ok;
        if (a.q_a_norm && a.q_a_norm->size() != q_a_rows)
            return bad(layer, fmt::format("q_a_norm holds {} values, expected {}", a.q_a_norm->size(), q_a_rows));
    } else if (a.q_proj_wid) {
        if (auto ok = expect(layer, "q projection", *a.q_proj_wid, q_rows, hidden); !ok) return ok;
    } else {
        return bad(layer, "neither q_proj_wid nor q_a_proj_wid is given");
    }
    if (a.w_kc.size() != w_kc)
        return bad(layer, fmt::format("w_kc holds {} values, expected {}", a.w_kc.size(), w_kc));
    if (a.w_vc.size() != w_vc)
        return bad(layer, fmt::format("w_vc holds {} values, expected {}", a.w_vc.size(), w_vc));
    if (a.kv_a_norm.size() != a.kv_lora_rank)
        return bad(layer, fmt::format("kv_a_norm holds {} values, expected {}", a.kv_a_norm.size(), a.kv_lora_rank));
    // Only when some layer is MLA are the MLA buffers resized. Otherwise they stay as they were in
    // the graph's scratch.
    has_mla_ = true;
    mla_kv_a_ = std::max(mla_kv_a_, *kv_a);
    mla_ckv_ = std::max(mla_ckv_, a.kv_lora_rank);
    mla_q_ = std::max(mla_q_, q_rows);
    mla_q_a_ = std::max(mla_q_a_, q_a_rows);
    mla_latent_ = std::max(mla_latent_, latent);
    mla_v_out_ = std::max(mla_v_out_, v_values);
    // GQA and MLA layers share attn_out, so it takes the larger of their output widths.
    attn_out_ = std::max(attn_out_, v_values);
    return {};
}

CallResult<void> Finalizer::linear(std::size_t layer, const LinearAttention& a) {
    const std::size_t hidden = graph_.config.hidden_size;
    // Every key head serves hr value heads, so nv must equal nk × hr.
    if (a.nk == 0 || a.hr == 0 || a.nv != a.nk * a.hr)
        return bad(layer, fmt::format("nv {} is not nk {} × hr {} (both positive)", a.nv, a.nk, a.hr));
    if (a.dv == 0 || a.dv % 8 != 0) return bad(layer, fmt::format("dv {} is not a positive multiple of 8", a.dv));
    if (a.dk == 0 || a.kernel_dim == 0)
        return bad(layer, fmt::format("dk {} and kernel_dim {} must be positive", a.dk, a.kernel_dim));
    // Per key head, the qkvz projection stacks q and k (dk each) with v and z (hr × dv each). For
    // example, hr = 2, dk = dv = 128 and nk = 16 give 512 + 256 = 768 rows per key head and qkvz =
    // 12288.
    ORVANE_SHAPE(per_key, std::size_t{2}, a.hr, a.dv);
    const auto per_key_all = checked_add(per_key, 2 * a.dk);
    if (!per_key_all) return bad(layer, "qkvz rows are too many to exist");
    ORVANE_SHAPE(qkvz, a.nk, *per_key_all);
    // ba holds two values per value head, so it has nk × 2 × hr rows; for example 16 × 2 × 2 = 64.
    ORVANE_SHAPE(ba, a.nk, std::size_t{2}, a.hr);
    ORVANE_SHAPE(qk, a.nv, a.dk);
    ORVANE_SHAPE(vz, a.nv, a.dv);
    if (auto ok = expect(layer, "in_proj_qkvz", a.in_proj_qkvz_wid, qkvz, hidden); !ok) return ok;
    if (auto ok = expect(layer, "in_proj_ba", a.in_proj_ba_wid, ba, hidden); !ok) return ok;
    if (auto ok = expect(layer, "out_proj", a.out_proj_wid, hidden, vz); !ok) return ok;
    la_qkvz_ = std::max(la_qkvz_, qkvz);
    la_ba_ = std::max(la_ba_, ba);
    la_qk_ = std::max(la_qk_, qk);
    la_vz_ = std::max(la_vz_, vz);
    la_heads_ = std::max(la_heads_, a.nv);
    // conv_dim was set by add_decode_la_layer from the same factors that are checked here.
    la_conv_ = std::max(la_conv_, a.conv_dim);
    return {};
}

CallResult<void> Finalizer::mlp(std::size_t layer, const Mlp& m) {
    const std::size_t hidden = graph_.config.hidden_size;
    if (const auto* d = std::get_if<DenseMlp>(&m)) {
        if (auto ok = expect(layer, "gate projection", d->gate_proj_wid, std::nullopt, hidden); !ok) return ok;
        // A dense MLP's intermediate size is read from the gate projection's rows. The up and down
        // projections must then agree with it.
        const std::size_t inter = weight(d->gate_proj_wid).rows;
        if (auto ok = expect(layer, "up projection", d->up_proj_wid, inter, hidden); !ok) return ok;
        if (auto ok = expect(layer, "down projection", d->down_proj_wid, hidden, inter); !ok) return ok;
        intermediate_ = std::max(intermediate_, inter);
    } else if (const auto* e = std::get_if<MoeMlp>(&m)) {
        ORVANE_CHECK(e->route_id < store_.route_weights.size(), "index out of bounds: the len is {} but the index is {}",
                     store_.route_weights.size(), e->route_id);
        const RouteWeight& r = store_.route_weights[e->route_id];
        // The router's hidden_dim must equal hidden_size and be a multiple of 8.
        if (r.hidden_dim != hidden || r.hidden_dim % 8 != 0)
            return bad(layer, fmt::format("route weight {} has hidden_dim {}, expected hidden_size {} (a multiple of 8)",
                                          e->route_id, r.hidden_dim, hidden));
        // A layer cannot select more experts than its router scores.
        if (graph_.config.topk > r.num_experts)
            return bad(layer, fmt::format("topk {} exceeds the {} experts of route weight {}", graph_.config.topk,
                                          r.num_experts, e->route_id));
        experts_ = std::max(experts_, r.num_experts);
        // The shared expert exists only with both of its matrices (without them the other ids are ignored).
        if (e->shared_gate_up_wid && e->shared_down_wid) {
            if (auto ok = expect(layer, "shared gate_up", *e->shared_gate_up_wid, std::nullopt, hidden); !ok) return ok;
            // The shared gate_up projection stacks the gate rows and the up rows, so its row count
            // must be even. The down projection then takes half of it; for example, 2816 rows give
            // 1408.
            const std::size_t rows = weight(*e->shared_gate_up_wid).rows;
            if (rows % 2 != 0) return bad(layer, fmt::format("shared gate_up has an odd row count {}", rows));
            if (auto ok = expect(layer, "shared down", *e->shared_down_wid, hidden, rows / 2); !ok) return ok;
            intermediate_ = std::max(intermediate_, rows / 2);
            // The optional shared-expert gate produces one value from the hidden vector.
            if (e->shared_gate_wid)
                if (auto ok = expect(layer, "shared expert gate", *e->shared_gate_wid, 1, hidden); !ok) return ok;
        }
    }
    return {};
}

#undef ORVANE_SHAPE

// Runs the checks layer by layer and stops at the first error: both norms, then the attention of
// its kind, then its MLP. It then checks the final norm and lm_head.
CallResult<DecodeScratch> Finalizer::run(std::size_t& max_k_out) {
    const DecodeConfig& c = graph_.config;
    // A zero group size would make max_k_ / gs below divide by zero.
    if (graph_.group_size == 0) fail("assertion failed: group_size != 0");
    for (std::size_t i = 0; i < graph_.layers.size(); ++i) {
        const DecodeLayer& l = graph_.layers[i];
        if (auto ok = norm_of_hidden(i, "input norm", l.input_norm_id); !ok) return std::unexpected(ok.error());
        if (auto ok = norm_of_hidden(i, "post-attention norm", l.post_attn_norm_id); !ok)
            return std::unexpected(ok.error());
        CallResult<void> ok = std::visit(
            [&](const auto& a) -> CallResult<void> {
                using A = std::decay_t<decltype(a)>;
                // Any alternative other than GQA and MLA is checked as linear attention.
                if constexpr (std::is_same_v<A, GqaAttention>) return gqa(i, a);
                else if constexpr (std::is_same_v<A, MlaAttention>) return mla(i, a);
                else return linear(i, a);
            },
            l.attention);
        if (!ok) return std::unexpected(ok.error());
        if (auto m = mlp(i, l.mlp); !m) return std::unexpected(m.error());
    }
    ORVANE_CHECK(c.final_norm_id < store_.norms.size(), "index out of bounds: the len is {} but the index is {}",
                 store_.norms.size(), c.final_norm_id);
    if (store_.norms[c.final_norm_id].size() < c.hidden_size)
        return value_error(fmt::format("final norm (norm {}) holds {} values, hidden_size is {}", c.final_norm_id,
                                       store_.norms[c.final_norm_id].size(), c.hidden_size));
    const TransposedWeight& head = weight(c.lm_head_wid);
    if (head.rows != c.vocab_size || head.cols != c.hidden_size)
        return value_error(fmt::format("lm_head (weight {}) is {} x {}, expected {} x {}", c.lm_head_wid, head.rows,
                                       head.cols, c.vocab_size, c.hidden_size));
    // lm_head's columns are hidden_size, so they join max_k like every other projection.
    max_k_ = std::max(max_k_, head.cols);

    DecodeScratch s = graph_.scratch;  // configure's arrays, kept
    const std::size_t gs = graph_.group_size;
    s.act_int16.assign(max_k_, 0);
    // One scale per group of gs activations; for example, max_k 4096 with gs 128 gives 32 scales.
    s.act_scales.assign(max_k_ / gs, 0.0f);
    // Each buffer holds at least one value, so a model without a given layer kind still gets
    // non-empty arrays.
    s.la_qkvz.assign(std::max<std::size_t>(la_qkvz_, 1), 0.0f);
    s.la_ba.assign(std::max<std::size_t>(la_ba_, 1), 0.0f);
    for (auto* v : {&s.la_q, &s.la_k}) v->assign(std::max<std::size_t>(la_qk_, 1), 0.0f);
    for (auto* v : {&s.la_v, &s.la_z, &s.la_out, &s.la_gated}) v->assign(std::max<std::size_t>(la_vz_, 1), 0.0f);
    for (auto* v : {&s.la_g, &s.la_beta}) v->assign(std::max<std::size_t>(la_heads_, 1), 0.0f);
    for (auto* v : {&s.la_conv_a, &s.la_conv_b}) v->assign(std::max<std::size_t>(la_conv_, 1), 0.0f);
    s.gqa_q.assign(std::max<std::size_t>(gqa_q_, 1), 0.0f);
    for (auto* v : {&s.gqa_k, &s.gqa_v}) v->assign(std::max<std::size_t>(gqa_kv_, 1), 0.0f);
    // Sized for a fused projection's output of q rows plus k and v rows.
    s.gqa_qkv.assign(std::max<std::size_t>(gqa_q_, 1) + 2 * std::max<std::size_t>(gqa_kv_, 1), 0.0f);
    s.attn_out.assign(std::max<std::size_t>(attn_out_, 1), 0.0f);
    // Both score buffers are emptied. set_decode_state is what sizes them, from kv_max_seq and the
    // head count.
    s.attn_scores.clear();
    s.mla_scores.clear();
    if (has_mla_) {
        s.mla_kv_a.assign(mla_kv_a_, 0.0f);
        s.mla_ckv.assign(mla_ckv_, 0.0f);
        s.mla_q.assign(mla_q_, 0.0f);
        s.mla_q_a.assign(mla_q_a_, 0.0f);
        s.mla_q_latent.assign(mla_latent_, 0.0f);
        s.mla_attn_latent.assign(mla_latent_, 0.0f);
        s.mla_v_out.assign(std::max<std::size_t>(mla_v_out_, 1), 0.0f);
    }
    s.mlp_gate_up.assign(std::max<std::size_t>(2 * intermediate_, 1), 0.0f);
    s.mlp_act.assign(std::max<std::size_t>(intermediate_, 1), 0.0f);
    for (auto* v : {&s.route_logits, &s.route_scores, &s.route_biased})
        v->assign(std::max<std::size_t>(experts_, 1), 0.0f);
    max_k_out = max_k_;
    return s;
}

}  // namespace

// The graph changes only when every check passes: the scratch, max_k and the finalized flag are
// then set together.
CallResult<void> finalize_decode(CpuDecodeStore& store) {
    auto graph = graph_of(store);
    if (!graph) return std::unexpected(graph.error());
    DecodeGraph& g = **graph;
    std::size_t max_k = 0;
    CallResult<DecodeScratch> scratch = Finalizer(store, g).run(max_k);
    if (!scratch) return std::unexpected(scratch.error());
    g.scratch = std::move(*scratch);
    g.max_k = max_k;
    g.finalized = true;
    log::decode().info("DecodeGraph finalized: {} layers, max_k={}, scratch allocated", g.layers.size(), max_k);
    return {};
}

// Checks the expert store's hidden_size against the graph, then attaches the store with its
// scratch. Nothing here checks moe_intermediate_size against the graph.
CallResult<void> set_moe_store(CpuDecodeStore& store, std::shared_ptr<weights::WeightStore> experts,
                               bool engine_parallel) {
    if (!experts) return runtime_error("Engine has no weight store");
    auto graph = graph_of(store);
    if (!graph) return std::unexpected(graph.error());
    DecodeGraph& g = **graph;
    const std::size_t hidden = experts->config.hidden_size;
    const std::size_t inter = experts->config.moe_intermediate_size;
    if (hidden != g.config.hidden_size)
        return value_error(fmt::format("The expert store's hidden_size {} differs from the graph's {}", hidden,
                                       g.config.hidden_size));
    // The experts' scratch follows the experts' own group size (the token is quantized for them with it),
    // which may differ from the group size of the store's dense weights. Everything is made before the graph
    // changes.
    const std::size_t gs = experts->group_size;
    // One main scratch plus one per top-k slot, all built from the experts' hidden size,
    // intermediate size and group size.
    moe::ExpertScratch main = moe::ExpertScratch::create(hidden, inter, gs);
    std::vector<moe::ExpertScratch> pool;
    pool.reserve(g.config.topk);
    for (std::size_t i = 0; i < g.config.topk; ++i) pool.push_back(moe::ExpertScratch::create(hidden, inter, gs));
    // The engine's parallel setting replaces the default that configure_decode set.
    g.expert_parallel = engine_parallel;
    g.expert_scratch = std::move(main);
    g.expert_scratch_pool = std::move(pool);
    g.moe_store = std::move(experts);
    log::decode().info("DecodeGraph MoE store set: hidden={}, intermediate={}, topk={}", hidden, inter, g.config.topk);
    return {};
}

CallResult<void> set_decode_state(CpuDecodeStore& store, DecodeState state) {
    auto graph = graph_of(store);
    if (!graph) return std::unexpected(graph.error());
    DecodeGraph& g = **graph;
    // The score buffers must fit the widest GQA or MLA layer. Linear-attention layers do not add
    // to this count.
    std::size_t heads = 0;
    for (const DecodeLayer& l : g.layers) {
        if (const auto* a = std::get_if<GqaAttention>(&l.attention)) heads = std::max(heads, a->num_heads);
        if (const auto* a = std::get_if<MlaAttention>(&l.attention)) heads = std::max(heads, a->num_heads);
    }
    // For example, 32 heads with kv_max_seq 4096 need 131072 floats in each score buffer.
    const auto scores = checked_mul(heads, state.kv_max_seq);
    if (!scores)
        return value_error(fmt::format("kv_max_seq {} × {} heads of attention scores is too large to exist",
                                       state.kv_max_seq, heads));
    // Grow first: a failed allocation leaves the state as it was.
    if (g.scratch.attn_scores.size() < *scores) g.scratch.attn_scores.resize(*scores, 0.0f);
    if (g.scratch.mla_scores.size() < *scores) g.scratch.mla_scores.resize(*scores, 0.0f);
    // Every pointer table is replaced wholesale by the caller's vector, whatever its length. The
    // MLA tables keep their previous contents when the state omits them.
    g.seq_len = state.seq_len;
    g.kv_max_seq = state.kv_max_seq;
    g.kv_k_ptrs = std::move(state.kv_k_ptrs);
    g.kv_v_ptrs = std::move(state.kv_v_ptrs);
    g.conv_state_ptrs = std::move(state.conv_state_ptrs);
    g.recur_state_ptrs = std::move(state.recur_state_ptrs);
    if (state.mla_ckv_ptrs) g.mla_ckv_ptrs = std::move(*state.mla_ckv_ptrs);
    if (state.mla_kpe_ptrs) g.mla_kpe_ptrs = std::move(*state.mla_kpe_ptrs);
    return {};
}

}  // namespace orvane::decode
