#pragma once
// The decode graph: one decoder-only MoE model described for single-sequence decoding on the CPU. Global
// settings, one layer record per transformer layer (its attention kind and its MLP kind, naming weights of
// the store by id), the RoPE table and request state the host owns (by address), and every scratch array a
// step needs, sized once at finalize so that a step allocates nothing proportional to the model.
//
// The host builds it in a fixed order: configure_decode → one add_decode_*_layer per layer (each optionally
// followed by set_decode_layer_moe / set_decode_layer_dense) → set_decode_rope → finalize_decode →
// set_decode_state per request.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "moe/expert_forward.hpp"

namespace orvane::decode {

class CpuDecodeStore;

// ---- layers --------------------------------------------------------------------------------------------

struct GqaAttention {
    std::size_t q_proj_wid = 0;
    std::size_t k_proj_wid = 0;
    std::size_t v_proj_wid = 0;
    std::size_t o_proj_wid = 0;
    std::optional<std::size_t> fused_qkv_wid;  // q (or q + gate), k and v rows stacked in one matrix
    std::optional<std::vector<float>> q_norm;  // head_dim values shared by all heads, or one block per head
    std::optional<std::vector<float>> k_norm;
    std::size_t num_heads = 0;
    std::size_t num_kv_heads = 0;
    std::size_t head_dim = 0;
    float sm_scale = 0.0f;
    bool gated = false;  // the q projection carries an output gate: per head hd query values, then hd gate values
};

struct MlaAttention {
    std::optional<std::size_t> q_proj_wid;  // direct query projection, or
    std::optional<std::size_t> q_a_proj_wid;  // the low-rank pair
    std::optional<std::size_t> q_b_proj_wid;
    std::size_t kv_a_proj_wid = 0;  // kv_lora_rank + qk_rope_dim rows: the latent, then the positional key
    std::size_t o_proj_wid = 0;
    // BF16 bits as the host gave them, widened to f32 (exactly) as the products read them: half the bytes of
    // an f32 copy, the same values.
    std::vector<std::uint16_t> w_kc;  // [num_heads][qk_nope_dim][kv_lora_rank]
    std::vector<std::uint16_t> w_vc;  // [num_heads][v_head_dim][kv_lora_rank]
    std::vector<float> kv_a_norm;   // the latent's RMSNorm weight
    std::optional<std::vector<float>> q_a_norm;
    std::vector<float> rope_cos;    // [rope_max_seq][qk_rope_dim / 2], the layer's own copy
    std::vector<float> rope_sin;
    std::size_t rope_max_seq = 0;
    std::size_t num_heads = 0;
    std::size_t kv_lora_rank = 0;
    std::size_t qk_nope_dim = 0;
    std::size_t qk_rope_dim = 0;
    std::size_t v_head_dim = 0;
    float sm_scale = 0.0f;
};

// Gated DeltaNet.
struct LinearAttention {
    std::size_t in_proj_qkvz_wid = 0;
    std::size_t in_proj_ba_wid = 0;
    std::size_t out_proj_wid = 0;
    std::vector<float> conv_weight;  // [conv_dim][kernel_dim]
    std::vector<float> a_log;        // [nv]
    std::vector<float> dt_bias;      // [nv]
    std::vector<float> norm_weight;  // [nv × dv]
    std::size_t nk = 0;
    std::size_t nv = 0;
    std::size_t dk = 0;
    std::size_t dv = 0;
    std::size_t hr = 0;  // value heads per key head
    std::size_t kernel_dim = 0;
    std::size_t conv_dim = 0;  // 2 × nk × dk + nv × dv
    float scale = 0.0f;
};

struct DenseMlp {
    std::size_t gate_proj_wid = 0;
    std::size_t up_proj_wid = 0;
    std::size_t down_proj_wid = 0;
};

struct MoeMlp {
    std::size_t route_id = 0;
    std::size_t moe_layer_idx = 0;  // the layer inside the engine's expert store
    std::optional<std::size_t> shared_gate_up_wid;
    std::optional<std::size_t> shared_down_wid;
    std::optional<std::size_t> shared_gate_wid;
};

using Attention = std::variant<GqaAttention, MlaAttention, LinearAttention>;
using Mlp = std::variant<std::monostate, DenseMlp, MoeMlp>;

struct DecodeLayer {
    std::size_t input_norm_id = 0;
    std::size_t post_attn_norm_id = 0;
    Attention attention;
    Mlp mlp;
};

// ---- timing --------------------------------------------------------------------------------------------

inline constexpr std::size_t kTimingBuckets = 20;

// The step's timing buckets, in report order.
enum class Bucket : std::size_t {
    Norm, LaProj, LaConv, LaRecur, LaGateNorm, LaOutProj, GqaProj, GqaRope, GqaAttn, GqaOProj,
    MlaProj, MlaRope, MlaAttn, MlaOProj, MoeRoute, MoeExperts, MoeShared, DenseMlp, LmHead, Total,
};

struct DecodeTiming {
    bool enabled = false;
    std::uint64_t interval = 20;
    std::uint64_t steps = 0;
    std::array<double, kTimingBuckets> seconds{};
};

// The clock of one step: each lap adds the time since the previous lap (or the step start) to a bucket. When
// timing is off a lap costs one flag test.
class StepClock {
public:
    explicit StepClock(DecodeTiming& timing);
    void lap(Bucket bucket);
    // Adds the whole step's time to the total bucket.
    void finish();

private:
    DecodeTiming& timing_;
    std::chrono::steady_clock::time_point start_, last_;
};

// ORVANE_TIMING_INTERVAL as the report interval: an unsigned decimal number with an optional leading "+";
// anything else (absent, empty, a sign alone, a "-", another character, a value beyond 64 bits, or 0) gives 20.
std::uint64_t parse_timing_interval(const char* text);
// The timing settings of the environment: on exactly when ORVANE_CPU_DECODE_TIMING is "1".
DecodeTiming timing_from_environment();

// ---- the graph -----------------------------------------------------------------------------------------

// Every scratch array of a step (f32 unless stated).
struct DecodeScratch {
    std::vector<float> hidden, residual, moe_out, shared_out;
    std::vector<std::uint16_t> hidden_bf16;
    std::vector<std::int32_t> topk_ids;
    std::vector<float> topk_weights;
    std::vector<std::int16_t> act_int16;
    std::vector<float> act_scales;
    std::vector<float> la_qkvz, la_ba, la_q, la_k, la_v, la_z, la_out, la_gated, la_g, la_beta, la_conv_a,
        la_conv_b;
    std::vector<float> gqa_q, gqa_k, gqa_v, gqa_qkv;
    std::vector<float> attn_out, attn_scores, mla_scores;
    std::vector<float> mla_kv_a, mla_ckv, mla_q, mla_q_a, mla_q_latent, mla_attn_latent, mla_v_out;
    std::vector<float> mlp_gate_up, mlp_act;
    std::vector<float> route_logits, route_scores, route_biased;
};

struct DecodeConfig {
    std::size_t hidden_size = 0;
    std::size_t num_layers = 0;
    float eps = 0.0f;
    std::size_t final_norm_id = 0;
    std::size_t lm_head_wid = 0;
    std::size_t vocab_size = 0;
    std::size_t topk = 0;
    std::uint8_t scoring_func = 0;  // 0 sigmoid, 1 softmax, 2 top-k over the logits, then softmax
    bool norm_topk_prob = false;
    float routed_scaling_factor = 1.0f;
    const float* embedding = nullptr;  // host [vocab_size][hidden_size]
};

struct DecodeGraph {
    DecodeConfig config;
    std::size_t group_size = 0;  // the store's
    bool parallel = true;        // the store's
    bool expert_parallel = true;

    std::vector<DecodeLayer> layers;

    // The GQA RoPE table (host [rope_max_seq][rope_half_dim] each).
    const float* rope_cos = nullptr;
    const float* rope_sin = nullptr;
    std::size_t rope_half_dim = 0;
    std::size_t rope_max_seq = 0;

    // Request state: addresses of host buffers, one per layer index.
    std::size_t seq_len = 0;
    std::size_t kv_max_seq = 0;
    std::vector<std::uint64_t> kv_k_ptrs, kv_v_ptrs, conv_state_ptrs, recur_state_ptrs, mla_ckv_ptrs,
        mla_kpe_ptrs;

    // The engine's expert store, lent by set_moe_store, with the scratch of its layer routine: the main one and
    // one per routed slot (topk).
    std::shared_ptr<weights::WeightStore> moe_store;
    std::optional<moe::ExpertScratch> expert_scratch;
    std::vector<moe::ExpertScratch> expert_scratch_pool;

    DecodeTiming timing;
    bool finalized = false;
    std::size_t max_k = 0;
    DecodeScratch scratch;
};

// ---- the host's calls ----------------------------------------------------------------------------------

// Replaces the store's graph by a new one ("DecodeGraph configured: …"). A scoring function above 2 is a
// ValueError "Unknown scoring_func: {}" and leaves the old graph in place.
CallResult<void> configure_decode(CpuDecodeStore& store, const DecodeConfig& config);

// The arguments of add_decode_mla_layer that are host arrays (BF16 w_kc and w_vc, f32 norms and RoPE tables).
struct MlaLayerArrays {
    const std::uint16_t* w_kc = nullptr;
    std::size_t w_kc_len = 0;
    const std::uint16_t* w_vc = nullptr;
    std::size_t w_vc_len = 0;
    const float* kv_a_norm = nullptr;
    std::size_t kv_a_norm_len = 0;
    const float* q_a_norm = nullptr;
    std::size_t q_a_norm_len = 0;
    const float* rope_cos = nullptr;
    const float* rope_sin = nullptr;
};

struct LinearLayerArrays {
    const float* conv_weight = nullptr;
    const float* a_log = nullptr;
    const float* dt_bias = nullptr;
    const float* norm_weight = nullptr;
};

// Append a layer with no MLP. Arrays are copied out of host memory (an extent that cannot be host memory is a
// ValueError); shapes are checked by finalize_decode. Without a graph: RuntimeError "Call configure_decode first".
CallResult<void> add_decode_gqa_layer(CpuDecodeStore& store, std::size_t input_norm_id, std::size_t post_attn_norm_id,
                                      GqaAttention attention, const float* q_norm, std::size_t q_norm_len,
                                      const float* k_norm, std::size_t k_norm_len);
CallResult<void> add_decode_mla_layer(CpuDecodeStore& store, std::size_t input_norm_id, std::size_t post_attn_norm_id,
                                      MlaAttention attention, const MlaLayerArrays& arrays);
CallResult<void> add_decode_la_layer(CpuDecodeStore& store, std::size_t input_norm_id, std::size_t post_attn_norm_id,
                                     LinearAttention attention, const LinearLayerArrays& arrays);

// Set layer `layer_idx`'s MLP (an index beyond the layers added is an InternalError).
CallResult<void> set_decode_layer_moe(CpuDecodeStore& store, std::size_t layer_idx, MoeMlp mlp);
CallResult<void> set_decode_layer_dense(CpuDecodeStore& store, std::size_t layer_idx, DenseMlp mlp);
CallResult<void> set_decode_rope(CpuDecodeStore& store, const float* cos, const float* sin, std::size_t half_dim,
                                 std::size_t max_seq);

// Checks every layer against the registered weights and sizes the scratch ("DecodeGraph finalized: …"). A
// weight, norm or route id that does not exist is an InternalError; a shape the kernels cannot compute or
// that disagrees with the weights is a ValueError naming the layer and the value. On failure the graph keeps
// its earlier state.
CallResult<void> finalize_decode(CpuDecodeStore& store);

struct DecodeState {
    std::size_t seq_len = 0;
    std::size_t kv_max_seq = 0;
    std::vector<std::uint64_t> kv_k_ptrs, kv_v_ptrs, conv_state_ptrs, recur_state_ptrs;
    std::optional<std::vector<std::uint64_t>> mla_ckv_ptrs, mla_kpe_ptrs;
};

// Lends an engine's expert store (null: RuntimeError "Engine has no weight store", checked first) to the graph
// with fresh scratch for its experts, and takes the engine's parallel flag for the expert computation.
CallResult<void> set_moe_store(CpuDecodeStore& store, std::shared_ptr<weights::WeightStore> experts,
                               bool engine_parallel);

// Installs the request state and grows the score arrays to (largest head count) × kv_max_seq.
CallResult<void> set_decode_state(CpuDecodeStore& store, DecodeState state);

}  // namespace orvane::decode
