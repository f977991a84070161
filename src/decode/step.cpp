/*
 * Runs one decode step on the configured graph. The token's embedding row goes into the hidden
 * scratch. Each layer then applies a fused add-and-norm, its attention variant, a second norm, and
 * either a dense gated MLP or an MoE block. A last norm and the LM-head product write the caller's
 * logits. check_step validates the configuration, host extents, positions and cache addresses
 * before anything is written, so a rejected call changes nothing. All stages share the graph's
 * scratch and its quantized-activation buffer, so every product must follow a quantization of its
 * own input.
 */
#include "decode/step.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "core/checked.hpp"
#include "core/logging.hpp"
#include "core/thread_pool.hpp"
#include "decode/layers.hpp"
#include "decode/norms.hpp"
#include "decode/routing.hpp"
#include "moe/expert_forward.hpp"
#include "weights/store.hpp"

namespace orvane::decode {

namespace {

// The routed experts of one token: at most this many slots.
constexpr std::size_t kMaxSlots = 32;

// Everything the step reads from the host, checked before the first write.
CallResult<void> check_step(const DecodeGraph& g, std::size_t token_id, std::size_t position, const float* logits) {
    const DecodeConfig& c = g.config;
    if (!g.finalized) return runtime_error("Call finalize_decode first");
    if (token_id >= c.vocab_size)
        return value_error(fmt::format("token_id {} out of range (vocab_size {})", token_id, c.vocab_size));
    if (auto error = host_extent_error("embedding_ptr", c.embedding, {c.vocab_size, c.hidden_size, 4}))
        return value_error(*error);
    if (auto error = host_extent_error("output_ptr", logits, {c.vocab_size, 4})) return value_error(*error);
    // Layers are checked in order and the first failure is returned. Runtime errors mark a missing
    // setup call, value errors a bad argument, and the ORVANE_CHECKs a mismatch between the
    // configuration and the stores.
    for (std::size_t i = 0; i < g.layers.size(); ++i) {
        const DecodeLayer& l = g.layers[i];
        if (std::holds_alternative<std::monostate>(l.mlp))
            return runtime_error(fmt::format("Decode layer {} has no MLP (set_decode_layer_moe or set_decode_layer_dense)", i));
        if (const auto* m = std::get_if<MoeMlp>(&l.mlp)) {
            if (!g.moe_store)
                return runtime_error(fmt::format("Decode layer {} is a MoE layer and no expert store is set (set_moe_store)", i));
            ORVANE_CHECK(m->moe_layer_idx < g.moe_store->experts_cpu.size(),
                         "decode layer {}: MoE layer {} beyond the expert store's {} layers", i, m->moe_layer_idx,
                         g.moe_store->experts_cpu.size());
        }
        // Cache addresses are vectors indexed by decode layer, and each attention kind needs its
        // own pair. A missing or zero entry is an InternalError, not a returned error.
        auto address = [&](const std::vector<std::uint64_t>& ptrs, const char* what) {
            ORVANE_CHECK(i < ptrs.size() && ptrs[i] != 0, "decode layer {}: no {} address ({} given)", i, what,
                         ptrs.size());
        };
        if (const auto* a = std::get_if<GqaAttention>(&l.attention)) {
            (void)a;
            if (position >= g.kv_max_seq)
                return value_error(fmt::format("position {} beyond the caches of {} rows", position, g.kv_max_seq));
            // GQA layers share the graph's RoPE table, while MLA layers carry their own row count.
            // Linear-attention layers keep running state rather than a position-indexed cache, so
            // no position limit is checked for them.
            if (g.rope_cos == nullptr || position >= g.rope_max_seq)
                return value_error(fmt::format("position {} beyond the RoPE table of {} rows", position, g.rope_max_seq));
            address(g.kv_k_ptrs, "K cache");
            address(g.kv_v_ptrs, "V cache");
        } else if (const auto* m = std::get_if<MlaAttention>(&l.attention)) {
            if (position >= g.kv_max_seq)
                return value_error(fmt::format("position {} beyond the caches of {} rows", position, g.kv_max_seq));
            if (position >= m->rope_max_seq)
                return value_error(fmt::format("position {} beyond the RoPE table of {} rows of decode layer {}",
                                               position, m->rope_max_seq, i));
            address(g.mla_ckv_ptrs, "latent cache");
            address(g.mla_kpe_ptrs, "positional-key cache");
        } else {
            address(g.conv_state_ptrs, "convolution state");
            address(g.recur_state_ptrs, "recurrent state");
        }
    }
    // moe_mlp copies the chosen experts into fixed arrays of kMaxSlots entries, so topk must fit
    // them. This is checked even when no layer is MoE.
    ORVANE_CHECK(c.topk <= kMaxSlots, "topk {} exceeds the {} expert slots of a token", c.topk, kMaxSlots);
    return {};
}

void norm(const CpuDecodeStore& store, DecodeGraph& g, std::size_t norm_id, bool first) {
    const std::size_t h = g.config.hidden_size;
    ORVANE_CHECK(norm_id < store.norms.size(), "norm_id {} out of range ({})", norm_id, store.norms.size());
    // first is true only for the first norm of a step: layer 0's input norm, or the final norm
    // when there are no layers.
    fused_add_rmsnorm_avx2(std::span(g.scratch.hidden).first(h), std::span(g.scratch.residual).first(h),
                           store.norms[norm_id], g.config.eps, first, store.norm_bias_one);
}

// gate and up from one quantized `hidden`, SiLU(gate) × up, down into `out`.
void gated_mlp(const CpuDecodeStore& store, DecodeGraph& g, std::size_t gate_up_or_gate, std::optional<std::size_t> up,
               std::size_t down, std::span<float> out) {
    DecodeScratch& s = g.scratch;
    const std::size_t h = g.config.hidden_size;
    // One quantization of hidden serves both the gate and up products. The SiLU product is
    // quantized again before down, since it is the down product's input. Because hidden is
    // consumed here, the caller may pass s.hidden itself as out, as the dense layer does.
    quantize_for_products(g, s.hidden, h);
    std::size_t inter = 0;
    if (up) {  // separate gate and up matrices
        inter = store.weight(gate_up_or_gate).rows;
        product(store, g, gate_up_or_gate, h, std::span(s.mlp_gate_up).first(inter));
        product(store, g, *up, h, std::span(s.mlp_gate_up).subspan(inter, inter));
    } else {  // one matrix: gate rows, then up rows
        // Example: a combined matrix of 8 rows gives inter 4, with gate outputs in mlp_gate_up[0
        // .. 4) and up outputs in [4 .. 8). This is the same placement the separate-matrix branch
        // writes.
        inter = store.weight(gate_up_or_gate).rows / 2;
        product(store, g, gate_up_or_gate, h, std::span(s.mlp_gate_up).first(2 * inter));
    }
    const std::span<float> act = std::span(s.mlp_act).first(inter);
    fast_silu_mul_avx2(std::span(s.mlp_gate_up).first(inter), std::span(s.mlp_gate_up).subspan(inter, inter), act);
    quantize_for_products(g, act, inter);
    product(store, g, down, inter, out);
}

void moe_mlp(const CpuDecodeStore& store, DecodeGraph& g, const MoeMlp& m, StepClock& clock) {
    DecodeScratch& s = g.scratch;
    const DecodeConfig& c = g.config;
    const std::size_t h = c.hidden_size;
    ORVANE_CHECK(m.route_id < store.route_weights.size(), "route_id {} out of range ({})", m.route_id,
                 store.route_weights.size());
    const RouteWeight& gate = store.route_weights[m.route_id];
    auto routed = route_token(gate, std::span(s.hidden).first(h), s.route_logits, s.route_scores, s.route_biased,
                              c.topk, c.scoring_func, c.norm_topk_prob, std::span(s.topk_ids).first(c.topk),
                              std::span(s.topk_weights).first(c.topk));
    if (!routed) fail(routed.error());  // configure_decode admits only the known scoring codes
    clock.lap(Bucket::MoeRoute);

    // The token in BF16 for the expert routine, and the chosen experts (negative ids dropped).
    for (std::size_t i = 0; i < h; ++i) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(s.hidden[i]);
        // Round-to-nearest-even into the upper half. Example: 0x3F808000 is halfway and its upper
        // half 0x3F80 is even, so adding 0x7FFF keeps 0x3F80. For 0x3F818000 the odd bit adds one
        // more, giving 0x3F820000 and then 0x3F82.
        s.hidden_bf16[i] = static_cast<std::uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
    }
    std::array<std::size_t, kMaxSlots> ids{};
    std::array<float, kMaxSlots> weights{};
    std::size_t slots = 0;
    // Negative ids are skipped and the rest are packed to the front in routing order with their
    // weights, so slots can be fewer than topk.
    for (std::size_t i = 0; i < c.topk; ++i) {
        if (s.topk_ids[i] < 0) continue;
        ids[slots] = static_cast<std::size_t>(s.topk_ids[i]);
        weights[slots] = s.topk_weights[i];
        ++slots;
    }
    // The shared expert runs only when both its gate-up and down matrices are set; shared_gate_wid
    // adds an optional sigmoid gate on its output.
    const bool shared = m.shared_gate_up_wid && m.shared_down_wid;
    const std::span<float> moe_out = std::span(s.moe_out).first(h);
    const std::span<float> shared_out = std::span(s.shared_out).first(h);

    auto run_routed = [&] {
        // moe_out is zeroed first, so a token with no slots contributes exactly zero. The routed
        // scaling then applies to whatever the experts wrote.
        std::fill(moe_out.begin(), moe_out.end(), 0.0f);
        if (slots > 0) {
            moe::MoeLayerCall call;
            call.store = g.moe_store.get();
            call.layer = m.moe_layer_idx;
            call.activation = std::span<const std::uint16_t>(s.hidden_bf16).first(h);
            call.expert_ids = std::span<const std::size_t>(ids).first(slots);
            call.weights = std::span<const float>(weights).first(slots);
            call.output = moe_out;
            call.scratch = &*g.expert_scratch;
            call.scratch_pool = g.expert_scratch_pool;
            call.shared_scratch = nullptr;
            call.parallel = g.expert_parallel;
            moe::moe_forward_unified(call);
        }
        if (c.routed_scaling_factor != 1.0f)
            for (float& v : moe_out) v *= c.routed_scaling_factor;
    };
    auto run_shared = [&] {
        gated_mlp(store, g, *m.shared_gate_up_wid, std::nullopt, *m.shared_down_wid, shared_out);
        if (m.shared_gate_wid) {
            float gate_value = 0.0f;
            // gated_mlp left the activation buffer holding its SiLU product, so hidden is
            // quantized again before the one-row gate product. Example: a gate_value of 0 gives a
            // scale of 0.5.
            quantize_for_products(g, s.hidden, h);
            product(store, g, *m.shared_gate_wid, h, std::span(&gate_value, 1));
            const float scale = 1.0f / (1.0f + std::exp(-gate_value));
            for (float& v : shared_out) v *= scale;
        }
    };
    if (shared) {
        // The branches write separate buffers (moe_out, shared_out), and the routed one reads
        // hidden_bf16, which was prepared above. s.hidden is overwritten only after both finish.
        // Their combined time is lapped as MoeExperts.
        pool::join(run_routed, run_shared);
        for (std::size_t i = 0; i < h; ++i) s.hidden[i] = moe_out[i] + shared_out[i];
    } else {
        run_routed();
        std::copy(moe_out.begin(), moe_out.end(), s.hidden.begin());
    }
    clock.lap(Bucket::MoeExperts);
}

}  // namespace

CallResult<void> decode_step(CpuDecodeStore& store, std::size_t token_id, std::size_t position, float* logits) {
    if (!store.graph) return runtime_error("Call configure_decode first");
    DecodeGraph& g = *store.graph;
    if (auto ok = check_step(g, token_id, position, logits); !ok) return ok;
    const DecodeConfig& c = g.config;
    const std::size_t h = c.hidden_size;
    DecodeScratch& s = g.scratch;
    StepClock clock(g.timing);

    // The embedding is a row-major vocab_size × hidden_size f32 table, so row token_id starts at
    // token_id * h. check_step verified both the id and the table's extent.
    std::copy_n(c.embedding + token_id * h, h, s.hidden.begin());
    for (std::size_t i = 0; i < g.layers.size(); ++i) {
        const DecodeLayer& l = g.layers[i];
        norm(store, g, l.input_norm_id, i == 0);
        clock.lap(Bucket::Norm);
        if (const auto* a = std::get_if<GqaAttention>(&l.attention))
            gqa_layer(store, g, i, *a, position, clock);
        else if (const auto* m = std::get_if<MlaAttention>(&l.attention))
            mla_layer(store, g, i, *m, position, clock);
        else
            linear_attention_layer(store, g, i, std::get<LinearAttention>(l.attention), clock);
        norm(store, g, l.post_attn_norm_id, false);
        clock.lap(Bucket::Norm);
        if (const auto* d = std::get_if<DenseMlp>(&l.mlp)) {
            gated_mlp(store, g, d->gate_proj_wid, d->up_proj_wid, d->down_proj_wid, std::span(s.hidden).first(h));
            clock.lap(Bucket::DenseMlp);
        } else {
            moe_mlp(store, g, std::get<MoeMlp>(l.mlp), clock);
        }
    }
    norm(store, g, c.final_norm_id, g.layers.empty());
    clock.lap(Bucket::Norm);
    quantize_for_products(g, s.hidden, h);
    // The LM head writes vocab_size floats directly into the caller's buffer, whose extent
    // check_step verified.
    product(store, g, c.lm_head_wid, h, std::span(logits, c.vocab_size));
    clock.lap(Bucket::LmHead);
    clock.finish();

    // Example: with an interval of 100, a report is logged after steps 100, 200 and so on. Each
    // report averages the accumulated seconds over all steps so far.
    if (g.timing.enabled) {
        ++g.timing.steps;
        if (g.timing.steps % g.timing.interval == 0) log_timing_report(g.timing);
    }
    return {};
}

void log_timing_report(const DecodeTiming& t) {
    // There is one label per bucket except the last, which the loop below never reaches. The
    // labels are indexed by bucket number.
    static constexpr const char* kLabels[kTimingBuckets - 1] = {
        "  norm:         ", "  la_proj:      ", "  la_conv:      ", "  la_recur:     ", "  la_gate_norm: ",
        "  la_out_proj:  ", "  gqa_proj:     ", "  gqa_rope:     ", "  gqa_attn:     ", "  gqa_o_proj:   ",
        "  mla_proj:     ", "  mla_rope:     ", "  mla_attn:     ", "  mla_o_proj:   ", "  moe_route:    ",
        "  moe_experts:  ", "  moe_shared:   ", "  dense_mlp:    ", "  lm_head:      ",
    };
    spdlog::logger& log = log::decode();
    const double steps = static_cast<double>(t.steps);
    const double total = t.seconds[static_cast<std::size_t>(Bucket::Total)];
    // Example: 2.0 s over 100 steps gives an average of 20.0 ms/tok and 50.00 tok/s.
    const double avg = total / steps * 1000.0;
    log.info("=== CPU DECODE TIMING ({} steps, avg {:.1f} ms/tok, {:.2f} tok/s) ===", t.steps, avg, 1000.0 / avg);
    // The MLA rows are printed only when MLA projection time is nonzero. Their seconds still go
    // into buckets, so overhead stays total minus every labelled bucket.
    const bool mla = t.seconds[static_cast<std::size_t>(Bucket::MlaProj)] > 0.0;
    double buckets = 0.0;
    for (std::size_t b = 0; b + 1 < kTimingBuckets; ++b) {
        buckets += t.seconds[b];
        if (!mla && b >= static_cast<std::size_t>(Bucket::MlaProj) && b <= static_cast<std::size_t>(Bucket::MlaOProj))
            continue;
        log.info("{}{:6.1f} ms ({:4.1f}%)", kLabels[b], t.seconds[b] / steps * 1000.0, t.seconds[b] / total * 100.0);
    }
    const double overhead = total - buckets;
    log.info("  overhead:     {:6.1f} ms ({:4.1f}%)", overhead / steps * 1000.0, overhead / total * 100.0);
}

}  // namespace orvane::decode
