// Preparing a decode store for decoding: the tiled layout of its weights and of the lent expert store's
// routed experts (only when the store alone holds them), consolidation into two huge-page mappings, and what
// both leave unchanged: every product and every logit of a step, bit for bit.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "core/errors.hpp"
#include "core/huge_alloc.hpp"
#include "core/logging.hpp"
#include "decode/graph.hpp"
#include "decode/registry.hpp"
#include "decode/step.hpp"
#include "decode/tiling.hpp"
#include "kernel/avx2/layout.hpp"
#include "support.hpp"
#include "weights/store.hpp"

namespace {

using namespace orvane;
using namespace orvane::decode;
using orvane::test_support::LogCapture;

// Draws n values from a normal distribution with mean 0 and standard deviation `scale`; a fixed
// seed gives the same weights on every run, so products computed before and after a layout change
// come from the same matrix.
std::vector<float> randoms(std::size_t n, unsigned seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, scale);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// Compares sizes first, so memcmp never reads past the shorter array, then compares bytes: unlike
// ==, this tells -0 from +0 and counts equal NaN patterns as equal, which is what "bit for bit"
// means here.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// ---- the tiled form of one weight -------------------------------------------------------------------------

TEST(DecodeTiling, Int8WeightBecomesWholeTilesOfTheByteMatrix) {
    // N = 300 outputs, K = 4 inputs: 2 tiles of 4 × 256 bytes; tile 1 holds outputs 256 … 299, then zeros.
    CpuDecodeStore store(4, false, false);
    // 300 is not a multiple of 256, so the second tile holds only outputs 256 … 299 (44 columns)
    // and its columns 44 … 255 must be zero padding.
    const std::size_t n = 300, k = 4;
    const std::vector<float> w = randoms(n * k, 3);
    ASSERT_TRUE(store.store_weight_f32(w.data(), n, k, 8));
    // The plain words are copied before repacking because repack_to_tiled changes
    // store.weights[0].packed; at 8 bits the plain array is read as one byte per weight, K rows of
    // N bytes, so input kk and output col sit at byte kk·n + col.
    const std::vector<std::uint32_t> plain(store.weights[0].packed.begin(), store.weights[0].packed.end());
    const auto* plain_bytes = reinterpret_cast<const std::uint8_t*>(plain.data());
    auto counts = repack_to_tiled(store);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->weights, 1u);
    const TransposedWeight& t = store.weights[0];
    EXPECT_TRUE(t.tiled);
    // Two tiles of k × 256 bytes make 2 · 4 · 256 = 2048 bytes, that is 512 words; a length check
    // first keeps the byte loop below inside the array.
    ASSERT_EQ(t.packed.size() * 4, 2 * k * 256);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(t.packed.data());
    for (std::size_t tile = 0; tile < 2; ++tile)
        for (std::size_t kk = 0; kk < k; ++kk)
            for (std::size_t j = 0; j < 256; ++j) {
                // Byte (tile·k + kk)·256 + j of the tiled array holds output tile·256 + j of input
                // kk: for tile 1, kk 2, j 10 that is byte 1546, which must equal plain byte 2·300
                // + 266 = 866; outputs at or past n must read 0.
                const std::size_t col = tile * 256 + j;
                const std::uint8_t want = col < n ? plain_bytes[kk * n + col] : 0;
                ASSERT_EQ(bytes[(tile * k + kk) * 256 + j], want) << tile << " " << kk << " " << j;
            }
}

// One matrix is multiplied by one vector three times: plain, after tiling, after consolidation.
// Tiling comes before consolidation because tiling afterwards is refused.
TEST(DecodeTiling, ProductsAreBitIdenticalAfterTilingAndConsolidation) {
    struct Case {
        std::size_t rows, cols;
        std::uint8_t bits;
        bool parallel;
    };
    // Row counts of 300, 257 and 1 leave a partly filled last tile, 64 and 512 fill whole ones;
    // the cases also cover both bit widths and both values of the store's parallel flag.
    const Case cases[] = {
        {300, 128, 4, true}, {300, 128, 8, true}, {64, 256, 4, false}, {512, 64, 8, false}, {1, 128, 4, true},
        {257, 192, 4, false},
    };
    for (const Case& c : cases) {
        CpuDecodeStore store(64, c.parallel, false);
        const std::vector<float> w = randoms(c.rows * c.cols, 5);
        const std::vector<float> x = randoms(c.cols, 6);
        ASSERT_TRUE(store.store_weight_f32(w.data(), c.rows, c.cols, c.bits));
        std::vector<float> plain(c.rows), tiled(c.rows), consolidated(c.rows);
        // The plain product is taken first, from the untouched layout, as the reference for the
        // two later ones.
        ASSERT_TRUE(store.matmul(0, x.data(), plain.data()));
        ASSERT_TRUE(repack_to_tiled(store));
        ASSERT_TRUE(store.matmul(0, x.data(), tiled.data()));
        ASSERT_TRUE(consolidate_weights_mmap(store));
        ASSERT_TRUE(store.matmul(0, x.data(), consolidated.data()));
        EXPECT_TRUE(same_bits(plain, tiled)) << c.rows << "x" << c.cols << " INT" << int(c.bits);
        EXPECT_TRUE(same_bits(plain, consolidated)) << c.rows << "x" << c.cols << " INT" << int(c.bits);
    }
}

// After a first repack every weight is already tiled, so the second call converts nothing but
// still succeeds and logs its totals.
TEST(DecodeTiling, SecondRepackConvertsNothing) {
    CpuDecodeStore store(32, false, false);
    const std::vector<float> w = randoms(64 * 64, 1);
    // i % 2 alternates the widths 4, 8, 4, so both tiled forms are present.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.store_weight_f32(w.data(), 64, 64, i % 2 ? 8 : 4));
    // The capture spans both calls; only the second one can log "0 weights + 0 experts", so
    // finding that text shows the second call ran and reported its counts.
    LogCapture log(log::decode());
    auto first = repack_to_tiled(store);
    auto second = repack_to_tiled(store);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->weights, 3u);
    EXPECT_EQ(second->weights, 0u);
    EXPECT_EQ(second->experts, 0u);
    EXPECT_NE(log.text().find("info|Repacked to tiled layout: 0 weights + 0 experts in "), std::string::npos)
        << log.text();
}

// ---- consolidation ------------------------------------------------------------------------------------------

TEST(DecodeTiling, ConsolidationPlacesEveryWeightBackToBackInTwoRegions) {
    // Weights of several shapes and both widths, including row counts that are not tile multiples,
    // are consolidated and then located inside the two mappings.
    CpuDecodeStore store(32, true, false);
    struct Shape {
        std::size_t rows, cols;
        std::uint8_t bits;
    };
    const Shape shapes[] = {{96, 64, 4}, {33, 32, 8}, {300, 128, 4}, {5, 96, 8}};
    // Running byte totals: 4 bytes per packed word and 2 per scale; the regions must have exactly
    // these sizes.
    std::uint64_t packed = 0, scales = 0;
    std::vector<std::vector<std::uint32_t>> words;
    std::vector<std::vector<std::uint16_t>> scale_values;
    for (const Shape& s : shapes) {
        const std::vector<float> w = randoms(s.rows * s.cols, static_cast<unsigned>(s.rows));
        auto id = store.store_weight_f32(w.data(), s.rows, s.cols, s.bits);
        ASSERT_TRUE(id);
        const TransposedWeight& t = store.weights[*id];
        packed += 4 * t.packed.size();
        scales += 2 * t.scales.size();
        // The contents are copied now so that, after they move into the mappings, equality proves
        // the move changed no word or scale.
        words.emplace_back(t.packed.begin(), t.packed.end());
        scale_values.emplace_back(t.scales.begin(), t.scales.end());
    }
    LogCapture log(log::decode());
    ASSERT_TRUE(consolidate_weights_mmap(store));
    // Region 0 takes every packed array and region 1 every scale array; sizes equal to the totals
    // leave no room for padding between weights.
    ASSERT_EQ(store.mmap_regions.size(), 2u);
    EXPECT_EQ(store.mmap_regions[0].second, packed);
    EXPECT_EQ(store.mmap_regions[1].second, scales);
    // p and s walk the regions in registration order; each weight must start exactly where the
    // previous one ended.
    auto* p = static_cast<std::uint8_t*>(store.mmap_regions[0].first);
    auto* s = static_cast<std::uint8_t*>(store.mmap_regions[1].first);
    for (std::size_t i = 0; i < store.weights.size(); ++i) {
        const TransposedWeight& t = store.weights[i];
        EXPECT_EQ(reinterpret_cast<std::uint8_t*>(const_cast<std::uint32_t*>(t.packed.data())), p) << i;
        EXPECT_EQ(reinterpret_cast<std::uint8_t*>(const_cast<std::uint16_t*>(t.scales.data())), s) << i;
        EXPECT_TRUE(std::equal(t.packed.begin(), t.packed.end(), words[i].begin(), words[i].end())) << i;
        EXPECT_TRUE(std::equal(t.scales.begin(), t.scales.end(), scale_values[i].begin(), scale_values[i].end())) << i;
        p += 4 * t.packed.size();
        s += 2 * t.scales.size();
    }
    const std::string text = log.text();
    // Sizes are logged in megabytes as bytes / 1e6 with one decimal, both computed from the same
    // totals checked above.
    EXPECT_NE(text.find(fmt::format("info|Consolidating 4 weights into contiguous mmap: {:.1f} MB packed + {:.1f} MB "
                                    "scales",
                                    packed / 1e6, scales / 1e6)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("info|Consolidated weights into mmap with MADV_HUGEPAGE in "), std::string::npos) << text;

    // One-shot; tiling afterwards is refused; a weight registered afterwards lives in an ordinary array.
    EXPECT_EQ(consolidate_weights_mmap(store).error(),
              (CallError{CallError::Kind::Runtime, "Weights already consolidated into mmap"}));
    // Tiling after consolidation is refused, and the failed call leaves weight 0 untiled.
    EXPECT_EQ(repack_to_tiled(store).error(),
              (CallError{CallError::Kind::Runtime, "Cannot repack to the tiled layout after consolidate_weights_mmap"}));
    EXPECT_FALSE(store.weights[0].tiled);
    const std::vector<float> w = randoms(8 * 32, 9);
    // A weight stored after consolidation is not placed in the existing packed region.
    auto late = store.store_weight_f32(w.data(), 8, 32, 4);
    ASSERT_TRUE(late);
    EXPECT_FALSE(store.mapped_regions[0]->contains(store.weights[*late].packed.data()));
}

// Neither an empty store nor one whose only weight has zero rows (null data accepted with 0 rows)
// has bytes to map, so both calls succeed and create no region.
TEST(DecodeTiling, NothingToConsolidateLeavesNoRegions) {
    CpuDecodeStore empty(32, false, false);
    EXPECT_TRUE(consolidate_weights_mmap(empty));
    EXPECT_TRUE(empty.mmap_regions.empty());
    CpuDecodeStore zero_rows(32, false, false);
    ASSERT_TRUE(zero_rows.store_weight_f32(nullptr, 0, 64, 4));
    EXPECT_TRUE(consolidate_weights_mmap(zero_rows));
    EXPECT_TRUE(zero_rows.mmap_regions.empty());
}

// weak_ptr observers show each region lives as long as some array in it: moving weight 1's packed
// array out keeps the packed region alive after the store is gone, while the scales region, held
// by nothing, expires with the store.
TEST(DecodeTiling, RegionsLiveAsLongAsTheStoreAndAnyWeightInThem) {
    std::weak_ptr<MappedRegion> packed, scales;
    HugeVector<std::uint32_t> kept;
    {
        CpuDecodeStore store(32, false, false);
        const std::vector<float> w = randoms(64 * 64, 2);
        ASSERT_TRUE(store.store_weight_f32(w.data(), 64, 64, 4));
        ASSERT_TRUE(store.store_weight_f32(w.data(), 64, 64, 8));
        ASSERT_TRUE(consolidate_weights_mmap(store));
        packed = store.mapped_regions[0];
        scales = store.mapped_regions[1];
        // Moving the HugeVector transfers its hold on the packed region to `kept`.
        kept = std::move(store.weights[1].packed);  // an array that outlives its store keeps its region
    }
    EXPECT_TRUE(scales.expired());
    ASSERT_FALSE(packed.expired());
    EXPECT_TRUE(packed.lock()->contains(kept.data()));
    // Assigning an empty HugeVector drops the last hold, so the packed region expires.
    kept = HugeVector<std::uint32_t>();
    EXPECT_TRUE(packed.expired());
}

// ---- the routed experts of the lent expert store ------------------------------------------------------------

constexpr std::size_t kH = 128, kI = 64, kExperts = 4, kVocab = 40, kGs = 32;

// A plain CPU-layout expert with random levels and scales of about 0.02.
weights::UnifiedExpertWeights random_expert(std::mt19937& rng, std::uint8_t bits) {
    // The sizes and bit widths match those given to the expert store in MoeModel, so the experts
    // fit the model's layer.
    weights::UnifiedExpertWeights e;
    e.hidden_size = kH;
    e.intermediate_size = kI;
    e.group_size = kGs;
    e.w13_bits = e.w2_bits = bits;
    // w13's layout has 2·kI outputs over kH inputs and w2's kH outputs over kI inputs;
    // packed_words and scale_count of these layouts set each array's length.
    const kernel::avx2::TransposedLayout w13{kH, 2 * kI, kGs, bits, false}, w2{kI, kH, kGs, bits, false};
    std::uniform_int_distribution<std::uint32_t> word;
    std::uniform_real_distribution<float> scale(0.01f, 0.03f);
    // Resizes any vector to n and fills it from the given generator, so the same helper serves
    // word and scale arrays.
    auto fill = [&](auto& v, std::size_t n, auto make) {
        v.resize(n);
        for (auto& x : v) x = make();
    };
    fill(e.w13_packed, w13.packed_words(), [&] { return word(rng); });
    fill(e.w2_packed, w2.packed_words(), [&] { return word(rng); });
    // Random words give arbitrary levels; each scale is the upper 16 bits of a float in [0.01,
    // 0.03), that is its BF16 truncation.
    fill(e.w13_scales, w13.scale_count(), [&] { return static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(scale(rng)) >> 16); });
    fill(e.w2_scales, w2.scale_count(), [&] { return static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(scale(rng)) >> 16); });
    return e;
}

// One Gated DeltaNet layer with a MoE MLP (routed experts of a lent store and a shared expert) over kH.
struct MoeModel {
    // Group size kGs with the parallel flag set, so the decode step runs the store's parallel
    // path.
    CpuDecodeStore store{kGs, true, false};
    // MoeModel keeps one owner of the expert store and set_moe_store gives the graph another;
    // whether repack_to_tiled tiles the routed experts depends on that owner count.
    std::shared_ptr<weights::WeightStore> experts = std::make_shared<weights::WeightStore>();
    std::vector<float> embedding = randoms(kVocab * kH, 4);
    std::vector<float> conv_state, recur_state;
    std::mt19937 rng{11};

    // Each weight has standard deviation 0.1 and a seed drawn from the model's generator, so
    // weights differ from one another while the whole model is the same every time; the result is
    // dereferenced without a check.
    std::size_t weight(std::size_t rows, std::size_t cols, std::uint8_t bits) {
        const std::vector<float> w = randoms(rows * cols, static_cast<unsigned>(rng()), 0.1f);
        return *store.store_weight_f32(w.data(), rows, cols, bits);
    }
    // A norm of all ones, of length kH.
    std::size_t norm() {
        const std::vector<float> w(kH, 1.0f);
        return *store.store_norm_weight(w.data(), kH);
    }

    // The expert store's config mirrors kH, kI, kGs and the bit width, and it holds kExperts
    // experts in one layer; the decode calls then run in order: configure, add the layer, store
    // the router, attach the MoE MLP and the expert store, finalize.
    explicit MoeModel(std::uint8_t bits) {
        experts->config.hidden_size = kH;
        experts->config.moe_intermediate_size = kI;
        experts->group_size = kGs;
        experts->cpu_num_bits = bits;
        experts->experts_cpu.resize(1);
        for (std::size_t e = 0; e < kExperts; ++e) experts->experts_cpu[0].push_back(random_expert(rng, bits));

        // The output head maps kH inputs to kVocab logits.
        const std::size_t head = weight(kVocab, kH, bits);
        EXPECT_TRUE(configure_decode(store, DecodeConfig{kH, 1, 1e-6f, norm(), head, kVocab, 2, 1, true, 1.5f,
                                                         embedding.data()}));
        // With these sizes nv = 2, the qkvz projection has 2·(32 + 32) = 128 rows, the ba
        // projection 4 and conv_dim = 64 + 32 = 96.
        const std::size_t nk = 2, hr = 1, dk = 16, dv = 16, kernel = 4, nv = nk * hr;
        LinearAttention a;
        a.in_proj_qkvz_wid = weight(nk * (2 * dk + 2 * hr * dv), kH, bits);
        a.in_proj_ba_wid = weight(nk * 2 * hr, kH, bits);
        a.out_proj_wid = weight(kH, nv * dv, bits);
        a.nk = nk, a.nv = nv, a.dk = dk, a.dv = dv, a.hr = hr, a.kernel_dim = kernel, a.scale = 0.25f;
        const std::size_t conv_dim = 2 * nk * dk + nv * dv;
        // Random convolution weights of 96 × 4; zeros of length nv and ones of length nv·dv fill
        // the other arrays of LinearLayerArrays.
        const std::vector<float> conv = randoms(conv_dim * kernel, 8, 0.3f), zeros(nv, 0.0f), ones(nv * dv, 1.0f);
        EXPECT_TRUE(add_decode_la_layer(store, norm(), norm(), a,
                                        LinearLayerArrays{conv.data(), zeros.data(), zeros.data(), ones.data()}));
        // Conv state of 96·4 = 384 floats and recurrent state of 2·16·16 = 512 floats; the decode
        // state is given their addresses.
        conv_state.assign(conv_dim * kernel, 0.0f);
        recur_state.assign(nv * dk * dv, 0.0f);
        const std::vector<float> gate = randoms(kExperts * kH, 12, 0.2f);
        // The router is a kExperts × kH weight.
        const std::size_t route = *store.store_route_weight(gate.data(), kExperts, kH, nullptr, 0, nullptr, 0);
        // Layer 0's MoE MLP takes the router and two store weights of 2·kI × kH and kH × kI.
        EXPECT_TRUE(set_decode_layer_moe(store, 0, MoeMlp{route, 0, weight(2 * kI, kH, bits), weight(kH, kI, bits), {}}));
        EXPECT_TRUE(set_moe_store(store, experts, true));
        EXPECT_TRUE(finalize_decode(store));
    }

    // Logits of tokens 3, 7, 1 at positions 0, 1, 2 from fresh states.
    std::vector<float> run() {
        // States are zeroed first because decode steps carry them forward; without this a second
        // run would start from the first run's end and its logits would differ.
        std::fill(conv_state.begin(), conv_state.end(), 0.0f);
        std::fill(recur_state.begin(), recur_state.end(), 0.0f);
        // The state arrays are passed as raw addresses, so they must stay allocated for every
        // later step.
        EXPECT_TRUE(set_decode_state(store, DecodeState{0, 4, {0}, {0}, {reinterpret_cast<std::uint64_t>(conv_state.data())},
                                                        {reinterpret_cast<std::uint64_t>(recur_state.data())}, {}, {}}));
        std::vector<float> all;
        const std::size_t tokens[] = {3, 7, 1};
        // Positions 0, 1, 2 are decoded in order and their logits concatenated: 3 · 40 = 120
        // floats per run.
        for (std::size_t p = 0; p < 3; ++p) {
            std::vector<float> logits(kVocab);
            EXPECT_TRUE(decode_step(store, tokens[p], p, logits.data()));
            all.insert(all.end(), logits.begin(), logits.end());
        }
        return all;
    }
};

// For both widths the logits before tiling, after tiling and after consolidation must match bit
// for bit.
TEST(DecodeTiling, ExpertsOfAStoreHeldAloneAreTiledAndEveryLogitStays) {
    for (std::uint8_t bits : {std::uint8_t{4}, std::uint8_t{8}}) {
        MoeModel model(bits);
        const std::vector<float> before = model.run();
        // Dropping the test's pointer leaves the graph as the only owner, which lets
        // repack_to_tiled rewrite the experts.
        model.experts.reset();  // the graph holds the expert store alone
        auto counts = repack_to_tiled(model.store);
        ASSERT_TRUE(counts);
        EXPECT_EQ(counts->experts, kExperts);
        // None of the store's own weights was tiled before, so every one is counted.
        EXPECT_EQ(counts->weights, model.store.weights.size());
        for (const auto& e : model.store.graph->moe_store->experts_cpu[0]) EXPECT_EQ(e.tiled, 1);
        const std::vector<float> tiled = model.run();
        ASSERT_TRUE(consolidate_weights_mmap(model.store));
        const std::vector<float> consolidated = model.run();
        EXPECT_TRUE(same_bits(before, tiled)) << int(bits);
        EXPECT_TRUE(same_bits(before, consolidated)) << int(bits);
    }
}

// With the test still owning the expert store, the owner count is 2: the experts are left as they
// are, a warning names the count, and the store's own weights are still tiled.
TEST(DecodeTiling, ExpertsOfAStoreWithAnotherOwnerAreLeftAloneWithAWarning) {
    MoeModel model(4);
    const std::vector<float> before = model.run();
    // Expert 0's words are copied to prove afterwards that not one of them changed.
    const std::vector<std::uint32_t> w13(model.experts->experts_cpu[0][0].w13_packed.begin(),
                                         model.experts->experts_cpu[0][0].w13_packed.end());
    LogCapture log(log::decode());
    auto counts = repack_to_tiled(model.store);  // `model.experts` still holds the store, like an engine does
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->experts, 0u);
    EXPECT_EQ(counts->weights, model.store.weights.size());
    for (const auto& e : model.experts->experts_cpu[0]) EXPECT_EQ(e.tiled, 0);
    EXPECT_TRUE(std::equal(w13.begin(), w13.end(), model.experts->experts_cpu[0][0].w13_packed.begin()));
    EXPECT_NE(log.text().find("warning|Cannot repack the routed experts to the tiled layout: the expert store has 2 "
                              "owners"),
              std::string::npos)
        << log.text();
    // Only the store's weights changed layout, and the logits still match.
    EXPECT_TRUE(same_bits(before, model.run()));
}

// ---- in-place tiling of arrays placed in a mapping ----------------------------------------------------------

TEST(DecodeTiling, PlacedWeightsAreTiledWhereTheyAreWhenTheLengthStays) {
    // tile_weight on a weight already placed in a mapping: 512 rows are two whole tiles and the
    // array stays where it is, while 300 rows give a different length and the array moves.
    struct Case {
        std::size_t rows;
        bool stays;
    };
    for (const Case c : {Case{512, true}, Case{300, false}}) {
        CpuDecodeStore store(32, false, false);
        const std::vector<float> w = randoms(c.rows * 64, 3);
        ASSERT_TRUE(store.store_weight_f32(w.data(), c.rows, 64, 4));
        // The reference tiled form is made before consolidation, from the plain array.
        const TransposedWeight want = tiled_copy(store.weights[0]);
        ASSERT_TRUE(consolidate_weights_mmap(store));
        TransposedWeight& t = store.weights[0];
        // The address before tiling shows whether tile_weight rewrote in place or gave the weight
        // a new array.
        const std::uint32_t* before = t.packed.data();
        tile_weight(t);
        EXPECT_TRUE(t.tiled);
        EXPECT_EQ(t.packed.data() == before, c.stays) << c.rows;
        EXPECT_TRUE(std::equal(t.packed.begin(), t.packed.end(), want.packed.begin(), want.packed.end())) << c.rows;
        EXPECT_TRUE(std::equal(t.scales.begin(), t.scales.end(), want.scales.begin(), want.scales.end())) << c.rows;
    }
}

}  // namespace
