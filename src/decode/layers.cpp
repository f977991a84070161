/*
 * Runs the three attention kinds of one decode step on the graph's preallocated scratch. Each
 * layer quantizes its input once with quantize_for_products, then calls product for every weight
 * that reads that input. A product always uses whatever activation was quantized most recently, so
 * re-quantizing another vector (the attention output, the MLA low-rank query) must come only after
 * every product of the earlier input. GQA and MLA write the current token into row p of host
 * caches, which host_rows reaches by address, before attending over rows 0 … p. Gated DeltaNet
 * takes no position and instead updates its convolution and recurrent states in place. Each layer
 * ends by projecting back into hidden, overwriting its input, and laps the step clock after each
 * stage.
 */
#include "decode/layers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "decode/gqa.hpp"
#include "decode/linear_attention.hpp"
#include "decode/mla.hpp"
#include "decode/norms.hpp"
#include "kernel/avx2/activation.hpp"

namespace orvane::decode {

namespace {

// The host buffer of layer `layer_idx` in a per-layer address list, as `count` floats.
std::span<float> host_rows(const std::vector<std::uint64_t>& ptrs, std::size_t layer_idx, std::size_t count,
                           const char* what) {
    // Both checks run before the address becomes a float pointer, so a missing or zero address for
    // a layer fails without touching memory.
    ORVANE_CHECK(layer_idx < ptrs.size(), "{} addresses: {} given, layer {} has none", what, ptrs.size(), layer_idx);
    ORVANE_CHECK(ptrs[layer_idx] != 0, "{} address of layer {} is 0", what, layer_idx);
    return {reinterpret_cast<float*>(static_cast<std::uintptr_t>(ptrs[layer_idx])), count};
}

// In-place RMSNorm with a sequential sum: x[j] = x[j] × (inv × w[j]).
void rmsnorm_sequential(std::span<float> x, std::span<const float> w, float eps) {
    ORVANE_CHECK(w.size() >= x.size(), "norm weight of {} values for {} values", w.size(), x.size());
    // The sum runs in index order in one float accumulator, so the same input always gives the
    // same result.
    float sumsq = 0.0f;
    for (float v : x) sumsq += v * v;
    // Example: x = {3, 4} with eps = 0 gives a mean square of 12.5 and inv ≈ 0.2828. The weight is
    // multiplied by inv before it scales x[j].
    const float inv = 1.0f / std::sqrt(sumsq / static_cast<float>(x.size()) + eps);
    for (std::size_t j = 0; j < x.size(); ++j) x[j] = x[j] * (inv * w[j]);
}

std::span<float> first(std::vector<float>& v, std::size_t n) {
    // finalize_decode sets these vector lengths, and set_decode_state sets them for the score
    // arrays. This check catches any request larger than that.
    ORVANE_CHECK(n <= v.size(), "scratch of {} values for {} (finalize_decode sizes it)", v.size(), n);
    return {v.data(), n};
}

}  // namespace

void quantize_for_products(DecodeGraph& graph, std::span<const float> input, std::size_t k) {
    const std::size_t gs = graph.group_size;
    // Only one scale is kept per group of gs values, so gs must divide k. For example, k = 4096
    // with a group size of 128 fills 32 entries of act_scales.
    ORVANE_CHECK(gs != 0 && k % gs == 0, "activation of {} values with group size {}", k, gs);
    ORVANE_CHECK(k <= input.size() && k <= graph.scratch.act_int16.size(),
                 "activation of {} values: input {}, scratch {} (finalize_decode sizes it)", k, input.size(),
                 graph.scratch.act_int16.size());
    // This overwrites the shared activation scratch, so every product of an earlier input must
    // already have run.
    kernel::avx2::quantize_activation_int16_f32(input.first(k), gs, std::span(graph.scratch.act_int16).first(k),
                                                std::span(graph.scratch.act_scales).first(k / gs));
}

void product(const CpuDecodeStore& store, DecodeGraph& graph, std::size_t weight_id, std::size_t k,
             std::span<float> output) {
    const TransposedWeight& w = store.weight(weight_id);
    // The scratch keeps no record of which vector it holds. The only guard is that the weight's
    // cols match the length quantized last, so each product must follow the quantize of its own
    // input.
    ORVANE_CHECK(w.cols == k, "weight {} has {} cols, the activation {} values", weight_id, w.cols, k);
    ORVANE_CHECK(output.size() >= w.rows, "output of {} values for weight {} of {} rows", output.size(), weight_id,
                 w.rows);
    // Only the first rows values of output are written, and any further values of a larger span
    // are left as they were.
    dispatch_matmul_free(w, std::span<const std::int16_t>(graph.scratch.act_int16).first(k),
                         std::span<const float>(graph.scratch.act_scales).first(k / graph.group_size),
                         output.first(w.rows), graph.parallel);
}

// ---- grouped-query attention ----------------------------------------------------------------------------

void gqa_layer(const CpuDecodeStore& store, DecodeGraph& g, std::size_t layer_idx, const GqaAttention& a,
               std::size_t p, StepClock& clock) {
    DecodeScratch& s = g.scratch;
    const std::size_t hd = a.head_dim;
    const std::size_t q_values = a.num_heads * hd;
    // A gated query projection has two rows per query value (per head, hd query values then hd
    // gate values), so q holds twice q_values.
    const std::size_t q_rows = q_values * (a.gated ? 2 : 1);
    const std::size_t kv_values = a.num_kv_heads * hd;
    // seq counts the cached rows attended to, including the one written at position p. For
    // example, p = 0 gives seq 1.
    const std::size_t seq = p + 1;
    ORVANE_CHECK(p < g.kv_max_seq, "position {} beyond the KV caches of {} rows", p, g.kv_max_seq);
    ORVANE_CHECK(g.rope_cos != nullptr && p < g.rope_max_seq, "position {} beyond the RoPE table of {} rows", p,
                 g.rope_max_seq);
    // Each cache covers kv_max_seq rows of kv_values floats, which is the layer's whole host
    // buffer.
    const std::size_t cache_values = size_mul(g.kv_max_seq, kv_values);
    const std::span<float> k_cache = host_rows(g.kv_k_ptrs, layer_idx, cache_values, "K cache");
    const std::span<float> v_cache = host_rows(g.kv_v_ptrs, layer_idx, cache_values, "V cache");
    // Scores need one value per head per attended row. set_decode_state grows attn_scores to the
    // largest head count × kv_max_seq.
    const std::span<float> scores = first(s.attn_scores, size_mul(a.num_heads, seq));

    // Projections from one quantized input.
    const std::span<float> q = first(s.gqa_q, q_rows);
    const std::span<float> k = first(s.gqa_k, kv_values);
    const std::span<float> v = first(s.gqa_v, kv_values);
    const std::size_t hidden = g.config.hidden_size;
    quantize_for_products(g, s.hidden, hidden);
    // A fused weight yields q_rows values, then kv_values of k, then kv_values of v. The copies
    // split these into the same arrays that the unfused products fill directly.
    if (a.fused_qkv_wid) {
        const std::span<float> qkv = first(s.gqa_qkv, q_rows + 2 * kv_values);
        product(store, g, *a.fused_qkv_wid, hidden, qkv);
        std::copy_n(qkv.begin(), q_rows, q.begin());
        std::copy_n(qkv.begin() + q_rows, kv_values, k.begin());
        std::copy_n(qkv.begin() + q_rows + kv_values, kv_values, v.begin());
    } else {
        // All three products reuse the one quantized hidden state.
        product(store, g, a.q_proj_wid, hidden, q);
        product(store, g, a.k_proj_wid, hidden, k);
        product(store, g, a.v_proj_wid, hidden, v);
    }
    clock.lap(Bucket::GqaProj);

    // Gate split, q/k norms, RoPE.
    const std::span<float> out = first(s.attn_out, q_values);
    // The split runs before the norms and RoPE, which from here read only the first q_values of q.
    // out is passed again to the attention together with the gated flag.
    if (a.gated) gqa_split_gate(q, out, a.num_heads, hd);
    const std::span<float> queries = q.first(q_values);
    if (a.q_norm) gqa_head_rmsnorm(queries, a.num_heads, hd, *a.q_norm, g.config.eps);
    if (a.k_norm) gqa_head_rmsnorm(k, a.num_kv_heads, hd, *a.k_norm, g.config.eps);
    const std::size_t half = g.rope_half_dim;
    // This is row p of the graph's shared RoPE table. The check above keeps p below rope_max_seq,
    // so the row lies inside the table.
    const std::span<const float> cos_row(g.rope_cos + p * half, half);
    const std::span<const float> sin_row(g.rope_sin + p * half, half);
    rope_rotate_half(queries, a.num_heads, hd, cos_row, sin_row, half);
    rope_rotate_half(k, a.num_kv_heads, hd, cos_row, sin_row, half);
    clock.lap(Bucket::GqaRope);

    // Row p of the caches, then attention over rows 0 … p.
    std::copy(k.begin(), k.end(), k_cache.begin() + p * kv_values);
    std::copy(v.begin(), v.end(), v_cache.begin() + p * kv_values);
    gqa_attention_compute_avx2(queries, k_cache.first(seq * kv_values), v_cache.first(seq * kv_values), scores, out,
                               a.sm_scale, a.num_heads, a.num_kv_heads, hd, seq, a.gated);
    clock.lap(Bucket::GqaAttn);

    // The attention output is quantized only after all products of hidden are done. It is then
    // projected back into hidden, overwriting this sub-layer's input.
    quantize_for_products(g, out, q_values);
    product(store, g, a.o_proj_wid, q_values, first(s.hidden, hidden));
    clock.lap(Bucket::GqaOProj);
}

// ---- multi-head latent attention ------------------------------------------------------------------------

void mla_layer(const CpuDecodeStore& store, DecodeGraph& g, std::size_t layer_idx, const MlaAttention& a,
               std::size_t p, StepClock& clock) {
    DecodeScratch& s = g.scratch;
    const std::size_t heads = a.num_heads, r = a.kv_lora_rank, dn = a.qk_nope_dim, dr = a.qk_rope_dim;
    const std::size_t half = dr / 2;
    // Each head's query holds dn non-positional values followed by dr positional ones. For
    // example, dn = 128 and dr = 64 give head_q = 192, with head h's positional part at h × 192 +
    // 128.
    const std::size_t head_q = dn + dr;
    const std::size_t seq = p + 1;
    const std::size_t hidden = g.config.hidden_size;
    ORVANE_CHECK(p < g.kv_max_seq, "position {} beyond the latent caches of {} rows", p, g.kv_max_seq);
    ORVANE_CHECK(p < a.rope_max_seq, "position {} beyond the layer's RoPE table of {} rows", p, a.rope_max_seq);
    const std::span<float> ckv_cache = host_rows(g.mla_ckv_ptrs, layer_idx, size_mul(g.kv_max_seq, r), "latent cache");
    const std::span<float> kpe_cache =
        host_rows(g.mla_kpe_ptrs, layer_idx, size_mul(g.kv_max_seq, dr), "positional-key cache");

    // The latent and the positional key, then the query.
    const std::span<float> kv_a = first(s.mla_kv_a, r + dr);
    const std::span<float> ckv = first(s.mla_ckv, r);
    quantize_for_products(g, s.hidden, hidden);
    // kv_a holds r latent values, then dr positional-key values. Only the copy of the latent in
    // ckv is normalized; the positional key stays in kv_a and is rotated there.
    product(store, g, a.kv_a_proj_wid, hidden, kv_a);
    std::copy_n(kv_a.begin(), r, ckv.begin());
    rmsnorm_sequential(ckv, a.kv_a_norm, g.config.eps);
    const std::span<float> q = first(s.mla_q, heads * head_q);
    if (a.q_a_proj_wid) {
        const TransposedWeight& qa = store.weight(*a.q_a_proj_wid);
        const std::span<float> q_a = first(s.mla_q_a, qa.rows);
        product(store, g, *a.q_a_proj_wid, hidden, q_a);  // the same quantized hidden state
        if (a.q_a_norm) rmsnorm_sequential(q_a, *a.q_a_norm, g.config.eps);
        // Re-quantizing q_a replaces the hidden state in the activation scratch, so it must follow
        // every product of hidden in this layer.
        quantize_for_products(g, q_a, qa.rows);
        product(store, g, *a.q_b_proj_wid, qa.rows, q);
    } else {
        product(store, g, *a.q_proj_wid, hidden, q);
    }
    clock.lap(Bucket::MlaProj);

    // Positional parts rearranged and rotated with the layer's table row p; the absorbed query.
    const std::span<const float> cos_row(a.rope_cos.data() + p * half, half);
    const std::span<const float> sin_row(a.rope_sin.data() + p * half, half);
    const std::span<float> k_pe = kv_a.subspan(r, dr);
    mla_rope_rearrange_rotate(k_pe, 1, dr, dr, cos_row, sin_row);
    // The positional parts are rotated in place inside q: each starts at offset dn of its head,
    // and the parts lie head_q values apart.
    mla_rope_rearrange_rotate(q.subspan(dn), heads, head_q, dr, cos_row, sin_row);
    const std::span<float> q_latent = first(s.mla_q_latent, heads * r);
    // w_kc carries each head's non-positional query into the latent space, giving heads × r values
    // that score directly against the cached latent rows.
    mla_absorb_wkc_avx2(q, head_q, a.w_kc, q_latent, heads, dn, r);
    clock.lap(Bucket::MlaRope);

    // Row p of both caches, then attention over rows 0 … p.
    std::copy(ckv.begin(), ckv.end(), ckv_cache.begin() + p * r);
    std::copy(k_pe.begin(), k_pe.end(), kpe_cache.begin() + p * dr);
    const std::span<float> latent = first(s.mla_attn_latent, heads * r);
    mla_attention_core_avx2(q_latent, q.subspan(dn), head_q, ckv_cache.first(seq * r), kpe_cache.first(seq * dr),
                            first(s.mla_scores, size_mul(heads, seq)), latent, a.sm_scale, heads, r, dr, seq);
    clock.lap(Bucket::MlaAttn);

    const std::span<float> v_out = first(s.mla_v_out, heads * a.v_head_dim);
    // w_vc turns the attended latents back into values, v_head_dim per head. The output
    // projection's cols must therefore equal heads × v_head_dim.
    mla_project_wvc_avx2(a.w_vc, latent, v_out, heads, a.v_head_dim, r);
    quantize_for_products(g, v_out, v_out.size());
    product(store, g, a.o_proj_wid, v_out.size(), first(s.hidden, hidden));
    clock.lap(Bucket::MlaOProj);
}

// ---- Gated DeltaNet ----------------------------------------------------------------------------------------

void linear_attention_layer(const CpuDecodeStore& store, DecodeGraph& g, std::size_t layer_idx,
                            const LinearAttention& a, StepClock& clock) {
    DecodeScratch& s = g.scratch;
    const LinearAttentionShape shape{a.nk, a.nv, a.dk, a.dv, a.hr, a.kernel_dim};
    // No position is taken: the convolution window and the recurrent state in host memory carry
    // the earlier tokens, and this step updates both in place.
    const LinearAttentionSizes sizes = linear_attention_sizes(shape);
    const std::size_t hidden = g.config.hidden_size;
    const std::span<float> conv_state = host_rows(g.conv_state_ptrs, layer_idx, sizes.conv_state, "convolution state");
    const std::span<float> state = host_rows(g.recur_state_ptrs, layer_idx, sizes.state, "recurrent state");

    // Both input projections from one quantized input.
    const std::span<float> qkvz = first(s.la_qkvz, sizes.qkvz);
    const std::span<float> ba = first(s.la_ba, sizes.ba);
    quantize_for_products(g, s.hidden, hidden);
    // Both input projections reuse the one quantized hidden state.
    product(store, g, a.in_proj_qkvz_wid, hidden, qkvz);
    product(store, g, a.in_proj_ba_wid, hidden, ba);
    clock.lap(Bucket::LaProj);

    // Convolution over the state window, SiLU, normalized queries and keys, gates.
    const std::span<float> mixed = first(s.la_conv_a, sizes.conv_dim);
    const std::span<float> y = first(s.la_conv_b, sizes.conv_dim);
    const std::span<float> z = first(s.la_z, sizes.vz);
    // The projection interleaves q, k, v and z per key head. This regroups q, k and v into
    // contiguous blocks for the convolution and sets z aside for the output gate.
    la_uninterleave(qkvz, mixed, z, shape);
    la_conv_update(mixed, conv_state, a.conv_weight, y, sizes.conv_dim, a.kernel_dim);
    // SiLU applies to all conv_dim outputs, q, k and v alike, before the normalization.
    fast_silu_avx2(y);
    const std::span<float> q = first(s.la_q, sizes.qk), k = first(s.la_k, sizes.qk), v = first(s.la_v, sizes.vz);
    const std::span<float> gates = first(s.la_g, a.nv), beta = first(s.la_beta, a.nv);
    la_qkv_normalize(y, q, k, v, a.scale, shape);
    la_gates(ba, a.a_log, a.dt_bias, gates, beta, shape);
    clock.lap(Bucket::LaConv);

    const std::span<float> out = first(s.la_out, sizes.vz);
    la_recurrent_update_avx2(state, q, k, v, gates, beta, out, a.nv, a.dk, a.dv);
    clock.lap(Bucket::LaRecur);

    const std::span<float> gated = first(s.la_gated, sizes.vz);
    // z, split off before the convolution, gates each value head's normalized output.
    gated_rmsnorm_silu_avx2(out, z, a.norm_weight, g.config.eps, gated, a.nv, a.dv);
    clock.lap(Bucket::LaGateNorm);

    quantize_for_products(g, gated, sizes.vz);
    product(store, g, a.out_proj_wid, sizes.vz, first(s.hidden, hidden));
    clock.lap(Bucket::LaOutProj);
}

}  // namespace orvane::decode
