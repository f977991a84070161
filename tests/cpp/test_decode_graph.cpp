// The decode graph: configuration, layers, the scratch table of finalize, the request state, the shape checks,
// and the timing interval setting.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "decode/graph.hpp"
#include "decode/registry.hpp"

namespace {

using namespace orvane::decode;
using orvane::CallError;

constexpr std::size_t kHidden = 64;

// A store with a weight registry and a graph helper that registers random weights by shape.
struct Model {
    // The three constructor arguments are passed unnamed and have no visible effect in these
    // tests; each test builds its own store, so registrations never leak between tests.
    CpuDecodeStore store{8, false, false};
    // A fixed seed keeps the random weights, and so any failure, the same from run to run.
    std::mt19937 rng{7};

    // Registers a rows × cols f32 weight filled with standard normal values and returns its id.
    // The value check only matters for the shape checks in finalize, so random contents are
    // enough.
    std::size_t weight(std::size_t rows, std::size_t cols) {
        std::normal_distribution<float> d;
        std::vector<float> w(rows * cols);
        for (float& x : w) x = d(rng);
        auto id = store.store_weight_f32(w.data(), rows, cols, 8);
        EXPECT_TRUE(id) << id.error();
        return *id;
    }
    // A norm weight of ones with n entries, so normalisation leaves the scale unchanged.
    std::size_t norm(std::size_t n) {
        std::vector<float> w(n, 1.0f);
        return *store.store_norm_weight(w.data(), n);
    }
    // A router of experts × dim, every entry 0.5; both optional arrays are passed as null with
    // length zero.
    std::size_t route(std::size_t experts, std::size_t dim) {
        std::vector<float> w(experts * dim, 0.5f);
        return *store.store_route_weight(w.data(), experts, dim, nullptr, 0, nullptr, 0);
    }
    // Registers a vocab × kHidden LM head and a final norm before configuring, so configure_decode
    // only sees ids that already exist. topk defaults to 2, which the topk-above-experts case
    // relies on.
    void configure(std::size_t layers, std::size_t topk = 2, std::size_t vocab = 100) {
        const std::size_t head = weight(vocab, kHidden);
        const std::size_t final_norm = norm(kHidden);
        ASSERT_TRUE(configure_decode(store, DecodeConfig{kHidden, layers, 1e-6f, final_norm, head, vocab, topk, 0,
                                                         true, 1.0f, nullptr}));
    }
    // Builds the weight shapes a GQA layer expects: q has heads × hd rows, doubled when gated (4
    // heads, hd 16, gated gives 128). k and v have kv_heads × hd rows. o_proj maps heads × hd back
    // to kHidden.
    GqaAttention gqa(std::size_t heads, std::size_t kv_heads, std::size_t hd, bool gated) {
        GqaAttention a;
        a.q_proj_wid = weight(heads * hd * (gated ? 2 : 1), kHidden);
        a.k_proj_wid = weight(kv_heads * hd, kHidden);
        a.v_proj_wid = weight(kv_heads * hd, kHidden);
        a.o_proj_wid = weight(kHidden, heads * hd);
        a.num_heads = heads;
        a.num_kv_heads = kv_heads;
        a.head_dim = hd;
        a.gated = gated;
        return a;
    }
    // The same norm id is passed for both norm slots of the layer.
    void add_gqa(GqaAttention a) {
        const std::size_t n = norm(kHidden);
        ASSERT_TRUE(add_decode_gqa_layer(store, n, n, a, nullptr, 0, nullptr, 0));
    }
    // An MLA layer with H heads, R, Dn, Dr, Dv and the low-rank query of rank 32.
    void add_mla(std::size_t h, std::size_t r, std::size_t dn, std::size_t dr, std::size_t dv, std::size_t max_seq) {
        // kv_a produces the latent of rank r plus the dr rope part (16 + 4 = 20 in the sizing
        // test). The query goes through a low-rank step: 32 rows, then h × (dn + dr) rows.
        MlaAttention a;
        a.kv_a_proj_wid = weight(r + dr, kHidden);
        a.o_proj_wid = weight(kHidden, h * dv);
        a.q_a_proj_wid = weight(32, kHidden);
        a.q_b_proj_wid = weight(h * (dn + dr), 32);
        a.num_heads = h;
        a.kv_lora_rank = r;
        a.qk_nope_dim = dn;
        a.qk_rope_dim = dr;
        a.v_head_dim = dv;
        a.rope_max_seq = max_seq;
        // Each of the two arrays gets its own constant fill, so the layer test can see that each
        // is stored as given rather than converted.
        std::vector<std::uint16_t> w_kc(h * dn * r, 0x3F80), w_vc(h * dv * r, 0x4000);
        // The table holds max_seq × dr / 2 entries and is passed as both rope arrays; with max_seq
        // 10 and dr 4 that is 20, as rope_cos is checked to hold.
        std::vector<float> kv_norm(r, 1.0f), table(max_seq * dr / 2, 0.5f);
        const std::size_t n = norm(kHidden);
        ASSERT_TRUE(add_decode_mla_layer(store, n, n, a,
                                         MlaLayerArrays{w_kc.data(), w_kc.size(), w_vc.data(), w_vc.size(),
                                                        kv_norm.data(), kv_norm.size(), nullptr, 0, table.data(),
                                                        table.data()}));
    }
    // nv = nk × hr value heads. qkvz has nk × (2dk + 2hr·dv) rows, for example nk 2, hr 2, dk 8,
    // dv 16 gives 2 × (16 + 64) = 160. ba has nk × 2hr rows.
    void add_la(std::size_t nk, std::size_t hr, std::size_t dk, std::size_t dv, std::size_t kernel) {
        LinearAttention a;
        const std::size_t nv = nk * hr;
        a.in_proj_qkvz_wid = weight(nk * (2 * dk + 2 * hr * dv), kHidden);
        a.in_proj_ba_wid = weight(nk * 2 * hr, kHidden);
        a.out_proj_wid = weight(kHidden, nv * dv);
        a.nk = nk;
        a.nv = nv;
        a.dk = dk;
        a.dv = dv;
        a.hr = hr;
        a.kernel_dim = kernel;
        // Convolution width: q and k of nk × dk each plus v of nv × dv; with the numbers above, 32
        // + 64 = 96.
        const std::size_t conv_dim = 2 * nk * dk + nv * dv;
        // per_head is reused for two per-head arrays; norm_w has one entry per value element, nv ×
        // dv.
        std::vector<float> conv(conv_dim * kernel, 0.25f), per_head(nv, 1.0f), norm_w(nv * dv, 1.0f);
        const std::size_t n = norm(kHidden);
        ASSERT_TRUE(add_decode_la_layer(store, n, n, a,
                                        LinearLayerArrays{conv.data(), per_head.data(), per_head.data(), norm_w.data()}));
    }
};

TEST(DecodeGraph, FinalizeSizesEveryScratchArrayFromTheLayers) {
    Model m;
    // Four layers are added below, one of each attention kind plus a second GQA. topk 3 sizes
    // topk_ids and topk_weights.
    m.configure(4, /*topk=*/3);
    m.add_gqa(m.gqa(4, 2, 16, /*gated=*/true));   // q 128 rows, kv 32
    // h 2, r 16, dn 8, dr 4, dv 8, max_seq 10: kv_a is 20, q is 2 × 12 = 24, and the latent
    // scratch is 2 × 16 = 32.
    m.add_mla(2, 16, 8, 4, 8, 10);                   // q 2 × 12, latent 2 × 16
    m.add_la(2, 2, 8, 16, 4);                        // nv 4, conv_dim 2·2·8 + 4·16 = 96
    m.add_gqa(m.gqa(2, 2, 24, false));
    // MLPs: dense of 40, MoE with 6 experts and a shared expert of 48.
    ASSERT_TRUE(set_decode_layer_dense(m.store, 0, DenseMlp{m.weight(40, kHidden), m.weight(40, kHidden),
                                                            m.weight(kHidden, 40)}));
    // The gate-up height 96 is twice the down width 48. That is why mlp_gate_up expects 96 and
    // mlp_act 48, exceeding the dense MLP's 40. The last weight is a 1 × kHidden shared gate.
    ASSERT_TRUE(set_decode_layer_moe(m.store, 2, MoeMlp{m.route(6, kHidden), 0, m.weight(96, kHidden),
                                                        m.weight(kHidden, 48), m.weight(1, kHidden)}));
    ASSERT_TRUE(finalize_decode(m.store));

    const DecodeGraph& g = *m.store.graph;
    const DecodeScratch& s = g.scratch;
    struct Size {
        const char* name;
        std::size_t got, want;
    };
    // Each array size is the maximum over all layers. The two score arrays are still empty because
    // their size depends on kv_max_seq, which only set_decode_state supplies.
    const Size sizes[] = {
        {"hidden", s.hidden.size(), kHidden},
        {"residual", s.residual.size(), kHidden},
        {"moe_out", s.moe_out.size(), kHidden},
        {"shared_out", s.shared_out.size(), kHidden},
        {"hidden_bf16", s.hidden_bf16.size(), kHidden},
        {"topk_ids", s.topk_ids.size(), 3},
        {"topk_weights", s.topk_weights.size(), 3},
        {"act_int16", s.act_int16.size(), 64},  // the widest cols: hidden (o_proj of the first layer is 64 too)
        {"act_scales", s.act_scales.size(), 8},
        {"la_qkvz", s.la_qkvz.size(), 2 * (16 + 2 * 2 * 16)},
        {"la_ba", s.la_ba.size(), 8},
        {"la_q", s.la_q.size(), 4 * 8},
        {"la_k", s.la_k.size(), 4 * 8},
        {"la_v", s.la_v.size(), 64},
        {"la_z", s.la_z.size(), 64},
        {"la_out", s.la_out.size(), 64},
        {"la_gated", s.la_gated.size(), 64},
        {"la_g", s.la_g.size(), 4},
        {"la_beta", s.la_beta.size(), 4},
        {"la_conv_a", s.la_conv_a.size(), 96},
        {"la_conv_b", s.la_conv_b.size(), 96},
        {"gqa_q", s.gqa_q.size(), 128},
        {"gqa_k", s.gqa_k.size(), 48},  // max(2 × 16, 2 × 24)
        {"gqa_v", s.gqa_v.size(), 48},
        {"gqa_qkv", s.gqa_qkv.size(), 128 + 2 * 48},
        {"attn_out", s.attn_out.size(), 64},  // max(4 × 16, 2 × 8, 2 × 24)
        {"attn_scores", s.attn_scores.size(), 0},
        {"mla_scores", s.mla_scores.size(), 0},
        {"mla_kv_a", s.mla_kv_a.size(), 20},
        {"mla_ckv", s.mla_ckv.size(), 16},
        {"mla_q", s.mla_q.size(), 24},
        {"mla_q_a", s.mla_q_a.size(), 32},
        {"mla_q_latent", s.mla_q_latent.size(), 32},
        {"mla_attn_latent", s.mla_attn_latent.size(), 32},
        {"mla_v_out", s.mla_v_out.size(), 16},
        {"mlp_gate_up", s.mlp_gate_up.size(), 96},
        {"mlp_act", s.mlp_act.size(), 48},
        {"route_logits", s.route_logits.size(), 6},
        {"route_scores", s.route_scores.size(), 6},
        {"route_biased", s.route_biased.size(), 6},
    };
    // The name is streamed so a mismatch reports which array it was.
    for (const Size& z : sizes) EXPECT_EQ(z.got, z.want) << z.name;
    EXPECT_EQ(g.max_k, 64u);

    // The request state: the score arrays grow to (largest head count) × kv_max_seq and never shrink.
    ASSERT_TRUE(set_decode_state(m.store, DecodeState{0, 50, {1, 2}, {3}, {}, {}, std::nullopt, std::nullopt}));
    EXPECT_EQ(g.scratch.attn_scores.size(), 4u * 50);
    EXPECT_EQ(g.scratch.mla_scores.size(), 4u * 50);
    EXPECT_EQ(g.kv_k_ptrs, (std::vector<std::uint64_t>{1, 2}));  // stored as given
    EXPECT_EQ(g.mla_ckv_ptrs, std::vector<std::uint64_t>(4, 0));  // kept when not given
    // A smaller kv_max_seq updates the field, but the score arrays keep their 200 entries. A given
    // MLA pointer list replaces the old one.
    ASSERT_TRUE(set_decode_state(m.store, DecodeState{0, 10, {}, {}, {}, {}, std::vector<std::uint64_t>{9}, std::nullopt}));
    EXPECT_EQ(g.scratch.attn_scores.size(), 4u * 50);
    EXPECT_EQ(g.kv_max_seq, 10u);
    EXPECT_EQ(g.mla_ckv_ptrs, std::vector<std::uint64_t>{9});
}

TEST(DecodeGraph, LayersCopyTheirArraysAndConfigureStartsAfresh) {
    Model m;
    m.configure(2);
    // conv_dim = 2·2·128 + 4·128 = 1024, and the conv weight is that times kernel 4. The norm
    // weight holds nv × dv = 512 entries.
    m.add_la(2, 2, 128, 128, 4);  // nk 2, dk 128, nv 4, dv 128
    const auto& la = std::get<LinearAttention>(m.store.graph->layers[0].attention);
    EXPECT_EQ(la.conv_dim, 1024u);
    EXPECT_EQ(la.conv_weight.size(), 1024u * 4);
    EXPECT_EQ(la.norm_weight.size(), 4u * 128);
    m.add_mla(2, 16, 8, 4, 8, 10);
    const auto& mla = std::get<MlaAttention>(m.store.graph->layers[1].attention);
    // No q_a norm was passed (null, 0), so the optional stays empty.
    EXPECT_FALSE(mla.q_a_norm.has_value());
    EXPECT_EQ(mla.w_kc.front(), 0x3F80);  // BF16 1.0, kept as given
    EXPECT_EQ(mla.w_vc.front(), 0x4000);  // BF16 2.0
    EXPECT_EQ(mla.rope_cos.size(), 10u * 2);

    // A graph without MLA layers keeps the MLA scratch empty; configuring again drops the layers.
    m.configure(1);
    // A second configure discards all layers added before it.
    EXPECT_TRUE(m.store.graph->layers.empty());
    m.add_gqa(m.gqa(2, 1, 8, false));
    ASSERT_TRUE(finalize_decode(m.store));
    EXPECT_TRUE(m.store.graph->scratch.mla_kv_a.empty());
    EXPECT_TRUE(m.store.graph->scratch.mla_q_latent.empty());
    // No MoE layer was set, so no MoE store is created; the timing counter starts at zero after
    // the fresh configure.
    EXPECT_FALSE(m.store.graph->moe_store);
    EXPECT_EQ(m.store.graph->timing.steps, 0u);
}

TEST(DecodeGraph, FinalizeRefusesShapesTheStepCannotCompute) {
    struct Case {
        const char* name;
        std::function<void(Model&)> build;
        std::string message;  // the ValueError text
    };
    // Each case needs only a substring of the message to match, so some entries give just the
    // distinctive part.
    const Case cases[] = {
        {"head_dim not a multiple of 8",
         [](Model& m) { m.add_gqa(m.gqa(2, 1, 12, false)); }, "decode layer 0: head_dim 12 is not a positive multiple of 8"},
        {"heads not a multiple of kv heads",
         [](Model& m) { m.add_gqa(m.gqa(3, 2, 8, false)); },
         "decode layer 0: num_heads 3 is not a positive multiple of num_kv_heads 2"},
        {"q projection of the wrong height",
         [](Model& m) {
             // The gated build gives q 2 × 8 × 2 = 32 rows. Clearing gated afterwards makes
             // finalize expect 16 rows.
             GqaAttention a = m.gqa(2, 1, 8, true);
             a.gated = false;  // its q weight has the gated height 32
             m.add_gqa(a);
         },
         "is 32 x 64, expected 16 x 64"},
        {"kv_lora_rank not a multiple of 8", [](Model& m) { m.add_mla(2, 12, 8, 4, 8, 4); },
         "decode layer 0: kv_lora_rank 12 is not a positive multiple of 8"},
        {"qk_rope_dim above 256", [](Model& m) { m.add_mla(1, 8, 8, 258, 8, 1); },
         "decode layer 0: qk_rope_dim 258 is not an even number up to 256"},
        {"dv not a multiple of 8", [](Model& m) { m.add_la(1, 2, 8, 12, 4); },
         "decode layer 0: dv 12 is not a positive multiple of 8"},
        {"route hidden_dim differs",
         [](Model& m) {
             // A layer must exist before its MLP can be set; the route's dim 32 differs from
             // hidden 64.
             m.add_gqa(m.gqa(2, 1, 8, false));
             ASSERT_TRUE(set_decode_layer_moe(m.store, 0, MoeMlp{m.route(4, 32), 0, {}, {}, {}}));
         },
         "decode layer 0: route weight 0 has hidden_dim 32, expected hidden_size 64 (a multiple of 8)"},
        {"topk above the experts",
         [](Model& m) {
             m.add_gqa(m.gqa(2, 1, 8, false));
             // One expert against the topk of 2 that configure used by default.
             ASSERT_TRUE(set_decode_layer_moe(m.store, 0, MoeMlp{m.route(1, kHidden), 0, {}, {}, {}}));
         },
         "decode layer 0: topk 2 exceeds the 1 experts of route weight 0"},
        {"dense down of the wrong width",
         [](Model& m) {
             m.add_gqa(m.gqa(2, 1, 8, false));
             // The down projection is 48 wide while gate and up have 40 rows.
             ASSERT_TRUE(set_decode_layer_dense(
                 m.store, 0, DenseMlp{m.weight(40, kHidden), m.weight(40, kHidden), m.weight(kHidden, 48)}));
         },
         "down projection"},
    };
    // Each case gets a fresh model, so a failed finalize in one cannot affect the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model m;
        m.configure(1);
        c.build(m);
        const auto r = finalize_decode(m.store);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CallError::Kind::Value);
        EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
        EXPECT_FALSE(m.store.graph->finalized);
        // A refused finalize keeps no partly sized scratch and leaves the graph unfinalized.
        EXPECT_TRUE(m.store.graph->scratch.act_int16.empty());  // nothing of the failed pass kept
    }
}

TEST(DecodeGraph, UnknownIdsAreInternalFailuresUntilRegistered) {
    Model m;
    m.configure(1);
    GqaAttention a = m.gqa(2, 1, 8, false);
    // num_weights() is the id the next registration will receive, so this id is unknown for now.
    a.o_proj_wid = m.store.num_weights();  // not registered yet
    m.add_gqa(a);
    // An unregistered id throws InternalError instead of returning a ValueError result.
    EXPECT_THROW((void)finalize_decode(m.store), orvane::InternalError);
    // Ids are handed out in order, so registering one more weight makes the layer's id valid and
    // finalize then succeeds.
    EXPECT_EQ(m.weight(kHidden, 16), a.o_proj_wid);
    EXPECT_TRUE(finalize_decode(m.store));
    // Layer 1 does not exist in a one-layer graph, which also throws rather than returning an
    // error.
    EXPECT_THROW((void)set_decode_layer_dense(m.store, 1, DenseMlp{}), orvane::InternalError);
}

TEST(DecodeGraph, EveryCallBeforeConfigureIsARuntimeError) {
    CpuDecodeStore store(32, false, false);
    // Every call is made before any configure, and each must return the same Runtime error.
    const std::vector<std::pair<const char*, orvane::CallResult<void>>> calls = {
        {"gqa", add_decode_gqa_layer(store, 0, 0, {}, nullptr, 0, nullptr, 0)},
        {"mla", add_decode_mla_layer(store, 0, 0, {}, {})},
        {"la", add_decode_la_layer(store, 0, 0, {}, {})},
        {"moe", set_decode_layer_moe(store, 0, {})},
        {"dense", set_decode_layer_dense(store, 0, {})},
        {"rope", set_decode_rope(store, nullptr, nullptr, 0, 0)},
        {"finalize", finalize_decode(store)},
        {"state", set_decode_state(store, {})},
    };
    for (const auto& [name, r] : calls) {
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), (CallError{CallError::Kind::Runtime, "Call configure_decode first"})) << name;
    }
    // Scoring function 3 is refused as a Value error; the valid configs elsewhere use 0 and 1.
    const auto bad = configure_decode(store, DecodeConfig{kHidden, 1, 1e-6f, 0, 0, 1, 1, 3, false, 1.0f, nullptr});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), (CallError{CallError::Kind::Value, "Unknown scoring_func: 3"}));
    // A refused configure leaves no graph behind.
    EXPECT_FALSE(store.graph);
}

TEST(DecodeGraph, TimingIntervalSetting) {
    // Unset, empty, sign-only, negative, trailing or leading junk, zero, and one past the 64-bit
    // maximum all fall back to 20. The 64-bit maximum itself and a leading plus are accepted.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {nullptr, 20}, {"", 20}, {"+", 20}, {"-", 20}, {"-5", 20}, {"5x", 20}, {" 5", 20}, {"0", 20},
        {"18446744073709551616", 20}, {"18446744073709551615", 18446744073709551615ull}, {"+7", 7}, {"100", 100},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_timing_interval(text), want) << (text ? text : "(unset)");
}

}  // namespace
