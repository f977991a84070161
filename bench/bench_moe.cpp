// MoE layer benchmark: one token through moe_forward_unified with DRAM-resident INT4 experts (fresh random
// choice of experts per token over a set far larger than the last-level cache), for the sequential and the
// parallel schedules on plain and tiled weights. Reported as time per token-layer and as the ratio of the
// chosen experts' weight bytes per second to the read bandwidth measured in the same run, next to a bare read of
// the same experts' tiled bytes in the parallel schedule (one task per expert, each projection split by tiles
// over the pool): what the machine streams of those bytes in that schedule. Then the same
// experts every call (cache-resident, compute-bound), and batches of 1, 4, 16 and 64 tokens through one layer,
// token by token and expert-major, in tokens per second against the batch's bound (read bandwidth over the
// distinct experts' bytes per token), with the time the expert-major batches spend in each phase.
//
// Shapes: a 128-expert top-8 model with H = 2048, I = 768 (enough layers of random experts to exceed 4x the
// last-level cache) and the DeepSeek-V3 expert shape H = 7168, I = 2048 (distinct experts beyond 4x the last-level
// cache, at least 32, 8 chosen per token). Group size 128. `--quick` shortens every measurement.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/bandwidth.hpp"
#include "common/timing.hpp"
#include "core/bf16.hpp"
#include "core/thread_pool.hpp"
#include "kernel/avx2/transposed.hpp"
#include "moe/expert_forward.hpp"
#include "weights/store.hpp"
#include "weights/unified.hpp"

using namespace orvane;
using bench::Clock;

namespace {

using bench::seconds_since;

constexpr int kRounds = 5;

// Cheap deterministic random words (xorshift64*).
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545F4914F6CDD1DULL;
    }
};

template <class V>
void fill_words(V& v, Rng& rng) {
    for (auto& w : v) w = static_cast<typename V::value_type>(rng.next());
}

template <class V>
void fill_scales(V& v, Rng& rng) {
    for (auto& s : v) s = f32_to_bf16(0.002f + 0.004f * static_cast<float>(rng.next() >> 40) / 16777216.0f);
}

// A random INT4 expert in the CPU (transposed) layout.
weights::UnifiedExpertWeights random_expert(std::size_t h, std::size_t i, std::size_t gs, Rng& rng) {
    weights::UnifiedExpertWeights e;
    e.hidden_size = h;
    e.intermediate_size = i;
    e.group_size = gs;
    e.w13_packed.resize((h / 8) * 2 * i);
    e.w13_scales.resize((h / gs) * 2 * i);
    e.w2_packed.resize((i / 8) * h);
    e.w2_scales.resize((i / gs) * h);
    fill_words(e.w13_packed, rng);
    fill_scales(e.w13_scales, rng);
    fill_words(e.w2_packed, rng);
    fill_scales(e.w2_scales, rng);
    return e;
}

struct Shape {
    const char* name;
    std::size_t hidden, inter, experts_per_layer, layers, top_k;
};

void run_shape(const Shape& shape, const bench::BandwidthProbe& probe, double min_seconds, bool batches) {
    constexpr std::size_t gs = 128;
    weights::WeightStore store;
    store.config.hidden_size = shape.hidden;
    store.config.moe_intermediate_size = shape.inter;
    store.group_size = gs;
    Rng rng{0x9E3779B97F4A7C15ULL ^ shape.hidden};
    const auto t_build = Clock::now();
    for (std::size_t l = 0; l < shape.layers; ++l) {
        store.experts_cpu.emplace_back();
        for (std::size_t e = 0; e < shape.experts_per_layer; ++e)
            store.experts_cpu.back().push_back(random_expert(shape.hidden, shape.inter, gs, rng));
    }
    const std::uint64_t expert_bytes = weights::cpu_expert_byte_sizes(shape.hidden, shape.inter, gs, 4).total();
    const std::size_t total_experts = shape.layers * shape.experts_per_layer;
    fmt::print("\n## {}: H = {}, I = {}, top-{} of {} experts per layer, {} layer{} resident\n\n", shape.name,
               shape.hidden, shape.inter, shape.top_k, shape.experts_per_layer, shape.layers,
               shape.layers == 1 ? "" : "s");
    fmt::print("expert: {:.2f} MB, resident set: {:.0f} MB ({:.1f}x last-level cache), built in {:.1f}s; "
               "{:.1f} MB of chosen experts per token\n\n",
               static_cast<double>(expert_bytes) / 1e6, static_cast<double>(expert_bytes * total_experts) / 1e6,
               static_cast<double>(expert_bytes * total_experts) / static_cast<double>(bench::llc_bytes()),
               seconds_since(t_build), static_cast<double>(expert_bytes * shape.top_k) / 1e6);

    moe::ExpertScratch scratch = moe::ExpertScratch::create(shape.hidden, shape.inter, gs);
    std::vector<moe::ExpertScratch> pool;
    for (std::size_t i = 0; i < shape.top_k; ++i)
        pool.push_back(moe::ExpertScratch::create(shape.hidden, shape.inter, gs));
    std::vector<std::uint16_t> act(shape.hidden);
    for (auto& a : act) a = f32_to_bf16(static_cast<float>(static_cast<std::int64_t>(rng.next() % 2001) - 1000) / 500.0f);
    std::vector<float> out(shape.hidden);
    std::vector<std::size_t> ids(shape.top_k);
    std::vector<float> weights(shape.top_k, 1.0f / static_cast<float>(shape.top_k));
    std::vector<std::size_t> all(shape.experts_per_layer);
    std::mt19937_64 pick(1234);

    const auto pick_experts = [&](std::size_t* out_ids) {
        std::iota(all.begin(), all.end(), std::size_t{0});
        for (std::size_t i = 0; i < shape.top_k; ++i) {
            std::swap(all[i], all[i + pick() % (all.size() - i)]);
            out_ids[i] = all[i];
        }
    };
    const auto layer_call = [&](std::size_t layer, bool parallel) {
        moe::moe_forward_unified({.store = &store,
                                  .layer = layer,
                                  .activation = act,
                                  .expert_ids = ids,
                                  .weights = weights,
                                  .output = out,
                                  .scratch = &scratch,
                                  .scratch_pool = pool,
                                  .shared_scratch = nullptr,
                                  .parallel = parallel,
                                  .numa_map = nullptr});
    };
    const double chosen_bytes = static_cast<double>(expert_bytes * shape.top_k);

    fmt::print("| schedule | layout | ms / token-layer | chosen-expert GB/s | read GB/s (probes) | ratio |\n");
    fmt::print("|---|---|---|---|---|---|\n");
    for (const bool tiled : {false, true}) {
        if (tiled) {
            const auto t0 = Clock::now();
            const std::size_t n = moe::repack_experts_to_tiled(store);
            fmt::print("| (tiled repack of {} experts: {:.1f}s) | | | | | |\n", n, seconds_since(t0));
        }
        for (const bool parallel : {false, true}) {
            const auto r = bench::measure_rounds(probe, true, kRounds, min_seconds, chosen_bytes, [&](std::size_t) {
                pick_experts(ids.data());
                layer_call(pick() % shape.layers, parallel);
            });
            fmt::print("| {} | {} | {:.2f} | {:.1f} | {:.1f}-{:.1f} | {:.2f} |\n", parallel ? "parallel" : "sequential",
                       tiled ? "tiled" : "plain", r.seconds_per_call * 1e3, r.gbps, r.probe_lo, r.probe_hi, r.ratio);
            std::fflush(stdout);
        }
    }
    {
        // The chosen experts' bytes only read, as the parallel tiled layer reads them: one pool task per expert,
        // in it a pool::parallel_for over the tiles of w13 (a tile's packed words, then its scales), then of w2.
        const auto as_bytes = [](const auto& v) { return std::as_bytes(std::span(v)); };
        using kernel::avx2::TransposedLayout;
        const std::size_t w13_tiles = TransposedLayout{shape.hidden, 2 * shape.inter, gs, 4, true}.tiles();
        const std::size_t w2_tiles = TransposedLayout{shape.inter, shape.hidden, gs, 4, true}.tiles();
        const weights::UnifiedExpertWeights& any = store.experts_cpu[0][0];
        const std::size_t one = as_bytes(any.w13_packed).size() + as_bytes(any.w13_scales).size() +
                                as_bytes(any.w2_packed).size() + as_bytes(any.w2_scales).size();
        const double read_bytes = static_cast<double>(one * shape.top_k);
        std::vector<std::uint64_t> sums(shape.top_k);
        const auto r = bench::measure_rounds(probe, true, kRounds, min_seconds, read_bytes, [&](std::size_t) {
            pick_experts(ids.data());
            const auto& experts = store.experts_cpu[pick() % shape.layers];
            orvane::pool::parallel_for_each(shape.top_k, [&](std::size_t i) {
                const weights::UnifiedExpertWeights& e = experts[ids[i]];
                sums[i] = bench::read_parts({as_bytes(e.w13_packed), as_bytes(e.w13_scales)}, w13_tiles) +
                          bench::read_parts({as_bytes(e.w2_packed), as_bytes(e.w2_scales)}, w2_tiles);
            });
        });
        fmt::print("| read only (parallel schedule) | tiled | {:.2f} | {:.1f} | {:.1f}-{:.1f} | {:.2f} |\n",
                   r.seconds_per_call * 1e3, r.gbps, r.probe_lo, r.probe_hi, r.ratio);
        std::fflush(stdout);
    }

    // The same experts every call: they stay in the cache and the layer is compute-bound.
    pick_experts(ids.data());
    const double resident = bench::measure_rounds(probe, true, kRounds, min_seconds, chosen_bytes, [&](std::size_t) {
                                layer_call(0, true);
                            }).seconds_per_call;
    moe::BatchScratch resident_scratch;
    const std::size_t resident_starts[2] = {0, shape.top_k};
    const double resident_flat = bench::measure_rounds(probe, true, kRounds, min_seconds, chosen_bytes, [&](std::size_t) {
                                     moe::moe_forward_unified_batch({.store = &store,
                                                                     .layer = 0,
                                                                     .tokens = 1,
                                                                     .activation = act,
                                                                     .slot_start = resident_starts,
                                                                     .expert_ids = ids,
                                                                     .weights = weights,
                                                                     .output = out,
                                                                     .scratch = &resident_scratch,
                                                                     .shared = false,
                                                                     .parallel = true});
                                 }).seconds_per_call;
    fmt::print("\nthe same {} experts every call (cache-resident, compute-bound), parallel, tiled: {:.0f} us per "
               "token-layer (one task per expert), {:.0f} us (expert-major: one flat task list)\n",
               shape.top_k, resident * 1e6, resident_flat * 1e6);
    if (!batches) return;

    // Batches through one layer: each token its own random experts. The per-token path runs the layer routine
    // token after token; the expert-major path streams each distinct expert once for the batch. The bound is
    // the read bandwidth over the distinct experts' bytes per token.
    fmt::print("\n### Batches (tiled, parallel): tokens per second\n\n");
    fmt::print("| batch | distinct experts (mean) | per-token path tok/s | ratio | expert-major tok/s | ratio | "
               "read GB/s (probes) |\n|---|---|---|---|---|---|---|\n");
    moe::BatchScratch batch_scratch;
    std::vector<std::pair<std::size_t, moe::BatchPhaseTimes>> phases;  // per batch size: ms per batch
    for (const std::size_t tokens : {std::size_t{1}, std::size_t{4}, std::size_t{16}, std::size_t{64}}) {
        // 16 prepared batches, cycled: their layers, ids and mean count of distinct experts.
        constexpr std::size_t kBatches = 16;
        std::vector<std::size_t> layers(kBatches), batch_ids(kBatches * tokens * shape.top_k), starts(tokens + 1);
        double distinct = 0.0;
        for (std::size_t b = 0; b < kBatches; ++b) {
            layers[b] = pick() % shape.layers;
            std::vector<bool> seen(shape.experts_per_layer);
            for (std::size_t t = 0; t < tokens; ++t) {
                std::size_t* slot = batch_ids.data() + (b * tokens + t) * shape.top_k;
                pick_experts(slot);
                for (std::size_t i = 0; i < shape.top_k; ++i) seen[slot[i]] = true;
            }
            distinct += static_cast<double>(std::count(seen.begin(), seen.end(), true)) / kBatches;
        }
        for (std::size_t t = 0; t <= tokens; ++t) starts[t] = t * shape.top_k;
        std::vector<std::uint16_t> acts(tokens * shape.hidden);
        for (std::size_t t = 0; t < tokens; ++t) std::copy(act.begin(), act.end(), acts.begin() + t * shape.hidden);
        std::vector<float> batch_weights(tokens * shape.top_k, 1.0f / static_cast<float>(shape.top_k));
        std::vector<float> batch_out(tokens * shape.hidden);
        const double bytes_per_batch = distinct * static_cast<double>(expert_bytes);
        const auto per_token = bench::measure_rounds(probe, true, kRounds, min_seconds, bytes_per_batch,
                                                     [&](std::size_t i) {
            const std::size_t b = i % kBatches;
            for (std::size_t t = 0; t < tokens; ++t) {
                std::copy_n(batch_ids.data() + (b * tokens + t) * shape.top_k, shape.top_k, ids.data());
                layer_call(layers[b], true);
            }
        });
        moe::BatchPhaseTimes times;
        std::size_t calls = 0;
        const auto major = bench::measure_rounds(probe, true, kRounds, min_seconds, bytes_per_batch,
                                                 [&](std::size_t i) {
            const std::size_t b = i % kBatches;
            ++calls;
            moe::moe_forward_unified_batch(
                {.store = &store,
                 .layer = layers[b],
                 .tokens = tokens,
                 .activation = acts,
                 .slot_start = starts,
                 .expert_ids = std::span<const std::size_t>(batch_ids).subspan(b * tokens * shape.top_k,
                                                                              tokens * shape.top_k),
                 .weights = batch_weights,
                 .output = batch_out,
                 .scratch = &batch_scratch,
                 .shared = false,
                 .parallel = true,
                 .times = &times});
        });
        const double per_call = 1e3 / static_cast<double>(std::max<std::size_t>(calls, 1));
        phases.emplace_back(tokens, moe::BatchPhaseTimes{times.prepare * per_call, times.gate_up * per_call,
                                                         times.activation * per_call, times.down * per_call,
                                                         times.combine * per_call});
        const double n = static_cast<double>(tokens);
        fmt::print("| {} | {:.1f} | {:.0f} | {:.2f} | {:.0f} | {:.2f} | {:.1f}-{:.1f} |\n", tokens, distinct,
                   n / per_token.seconds_per_call, per_token.ratio, n / major.seconds_per_call, major.ratio,
                   std::min(per_token.probe_lo, major.probe_lo), std::max(per_token.probe_hi, major.probe_hi));
        std::fflush(stdout);
    }
    fmt::print("\nPhases of the expert-major batches, ms per batch (every call of the rows above): quantizing the "
               "tokens and ordering the slots, gate/up products, activations, down products, per-token sums.\n\n"
               "| batch | prepare | gate/up | activation | down | sums |\n|---|---|---|---|---|---|\n");
    for (const auto& [tokens, t] : phases)
        fmt::print("| {} | {:.3f} | {:.3f} | {:.3f} | {:.3f} | {:.3f} |\n", tokens, t.prepare, t.gate_up, t.activation,
                   t.down, t.combine);
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    const double min_seconds = quick ? 0.1 : 0.4;  // per round
    const std::size_t threads = pool::num_threads();
    const std::size_t llc = bench::llc_bytes();
    const bench::BandwidthProbe probe;
    const double read_all = probe.read_gbps(5);
    const double read_one = probe.read_gbps_single(3);

    fmt::print("# MoE layer (moe_forward_unified), INT4 experts, group size 128\n\n");
    fmt::print("threads: {}, last-level cache: {} MiB, INT4 sums: {}{}\n\n", threads, llc >> 20,
               kernel::avx2::avx512_in_use() ? "AVX-512 VNNI form" : "AVX2 form",
               kernel::avx2::amx_in_use() ? " (an expert's rows of a batch on the AMX tile unit from three on)" : "");
    fmt::print("read bandwidth: {:.1f} GB/s ({} threads), {:.1f} GB/s (1 thread)\n\n", read_all, threads, read_one);
    fmt::print("Each token takes a random layer and {} distinct random experts of it. Each row runs {} rounds, each "
               "timed between two read-bandwidth probes (all threads); a round's ratio is the weight bytes per second "
               "over the larger probe, and the row gives the median round with the range of the probes.\n",
               8, kRounds);

    // 128-expert top-8 model: as many layers as needed for more than 4x the last-level cache.
    const std::uint64_t small_expert = weights::cpu_expert_byte_sizes(2048, 768, 128, 4).total();
    const std::size_t layers = std::max<std::size_t>(1, (4 * llc) / (128 * small_expert) + 1);
    run_shape({"128 experts, top-8", 2048, 768, 128, layers, 8}, probe, min_seconds, true);
    // DeepSeek-V3 expert shape: as many distinct experts (at least 32) as exceed 4x the last-level cache stand in
    // for the 256 of a layer.
    const std::uint64_t large_expert = weights::cpu_expert_byte_sizes(7168, 2048, 128, 4).total();
    const std::size_t large_count = std::max<std::size_t>(32, (4 * llc) / large_expert + 1);
    run_shape({"DeepSeek-V3 expert shape", 7168, 2048, large_count, 1, 8}, probe, min_seconds, false);
    return 0;
}
