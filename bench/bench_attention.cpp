// Attention-core benchmark: one layer's attention core per decode step for an MLA layer (DeepSeek-V3 shape),
// a gated GQA layer and a Gated DeltaNet layer (Qwen3-Next-like shapes), at several context lengths, with the
// bytes of cache (KV rows, latents, recurrent and convolution state) each step reads, as a ratio to the read
// bandwidth measured in the same process around every round.
//
// The caches of many layers are cycled so that the working set exceeds the last-level cache by a wide margin:
// every step finds its layer's cache in DRAM, as in a real decode where all other layers ran in between.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/bandwidth.hpp"
#include "common/timing.hpp"
#include "core/thread_pool.hpp"
#include "decode/gqa.hpp"
#include "decode/linear_attention.hpp"
#include "decode/mla.hpp"

using namespace orvane;

namespace {

using bench::mean_call_seconds;

std::vector<float> random_vec(std::size_t n, unsigned seed, float scale) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

// Fills n floats with values uniform in [-scale, scale), in parallel.
void fill_floats(float* p, std::size_t n, float scale) {
    const std::size_t parts = 64;
    pool::parallel_for_each(parts, [&](std::size_t i) {
        uint64_t x = 0x9E3779B97F4A7C15ull * (i + 1);
        for (std::size_t j = n * i / parts; j < n * (i + 1) / parts; ++j) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            p[j] = (static_cast<float>(x >> 40) / 8388608.0f - 1.0f) * scale;
        }
    });
}

struct Row {
    std::string layer;
    std::size_t context;
    std::size_t copies;
    double ms;
    std::size_t bytes;
    double gbps;
    double probe_lo, probe_hi;
    double ratio;
};

// Times step(i) (i cycles the layer copies) in `rounds` rounds with a probe before and after each; the row
// takes the median round by ratio.
Row measure(const bench::BandwidthProbe& probe, const std::string& layer, std::size_t context, std::size_t copies,
            std::size_t bytes, const std::function<void(std::size_t)>& step, int rounds, double min_seconds) {
    std::vector<double> probes{probe.read_gbps(1)};
    struct Round {
        double t, ratio, ref;
    };
    std::vector<Round> results;
    for (int r = 0; r < rounds; ++r) {
        const double t = mean_call_seconds([&](std::size_t i) { step(i % copies); }, std::min<std::size_t>(copies, 8),
                                           min_seconds);
        probes.push_back(probe.read_gbps(1));
        const double ref = std::max(probes[probes.size() - 2], probes.back());
        results.push_back({t, static_cast<double>(bytes) / t / 1e9 / ref, ref});
    }
    std::sort(results.begin(), results.end(), [](const Round& a, const Round& b) { return a.ratio < b.ratio; });
    const Round& med = results[results.size() / 2];
    const auto [lo, hi] = std::minmax_element(probes.begin(), probes.end());
    return {layer, context, copies, med.t * 1e3, bytes, static_cast<double>(bytes) / med.t / 1e9, *lo, *hi, med.ratio};
}

void print(const Row& r) {
    fmt::print("| {} | {} | {} | {:.3f} | {:.2f} | {:.1f} | {:.1f}–{:.1f} | {:.2f} |\n", r.layer,
               r.context == 0 ? std::string("any") : fmt::format("{}k", r.context / 1024), r.copies, r.ms,
               static_cast<double>(r.bytes) / 1e6, r.gbps, r.probe_lo, r.probe_hi, r.ratio);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Arguments: --quick, and optionally the layers to run (mla, gqa, deltanet; all by default).
    bool quick = false;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick")
            quick = true;
        else
            only.push_back(a);
    }
    auto wanted = [&](const char* layer) { return only.empty() || std::find(only.begin(), only.end(), layer) != only.end(); };
    const double min_seconds = quick ? 0.15 : 0.4;
    const int rounds = quick ? 1 : 3;
    const std::size_t threads = pool::num_threads();
    const std::size_t llc = bench::llc_bytes();
    const bench::BandwidthProbe probe;
    // The layers' caches together span at least this much, so that each step reads its layer from DRAM.
    const std::size_t working_set = std::max<std::size_t>(2 * llc, std::size_t{1} << 30);

    fmt::print("# Attention cores per decode step\n\n");
    fmt::print("threads: {}, last-level cache: {} MiB, probe buffer: {} MiB, cache working set: >= {} MiB\n\n",
               threads, llc >> 20, probe.bytes() >> 20, working_set >> 20);
    fmt::print("Bytes: the cache one step of one layer reads (MLA: latent + positional-key rows; GQA: K and V rows; "
               "Gated DeltaNet: recurrent state + convolution state and weights, independent of the context; it "
               "also writes the recurrent and convolution states back, nearly as many bytes again, which the "
               "ratio does not count). "
               "Ratio: GB/s over the larger read-bandwidth probe around the round (all threads); median of {} "
               "round(s).\n\n",
               rounds);
    fmt::print("| layer | context | layer copies | ms / step | MB read | GB/s | probe GB/s | ratio |\n");
    fmt::print("|---|---|---|---|---|---|---|---|\n");

    const std::size_t contexts[] = {1024, 4096, 16384};

    if (wanted("mla")) {  // DeepSeek-V3 MLA: 128 heads, R = 512, Dr = 64.
        const std::size_t H = 128, R = 512, Dr = 64, Dn = 128;
        const auto q_latent = random_vec(H * R, 1, 0.05f);
        const auto q = random_vec(H * (Dn + Dr), 2, 1.0f);
        std::vector<float> latent(H * R);
        for (std::size_t ctx : contexts) {
            const std::size_t per = ctx * (R + Dr);
            const std::size_t copies = std::max<std::size_t>(2, working_set / (per * 4) + 1);
            bench::LargeBuffer cache(copies * per * 4);
            fill_floats(cache.as<float>(), copies * per, 1.0f);
            std::vector<float> scores(H * ctx);
            const float scale = 1.0f / std::sqrt(192.0f);
            const Row row = measure(probe, "MLA 128 h, R 512, Dr 64", ctx, copies, per * 4, [&](std::size_t i) {
                const float* ckv = cache.as<float>() + i * per;
                decode::mla_attention_core_avx2(q_latent, std::span(q).subspan(Dn), Dn + Dr, {ckv, ctx * R},
                                                {ckv + ctx * R, ctx * Dr}, scores, latent, scale, H, R, Dr, ctx);
            }, rounds, min_seconds);
            print(row);
        }
    }

    if (wanted("gqa")) {  // Gated GQA: 16 query heads, 2 KV heads, head_dim 256.
        const std::size_t H = 16, KV = 2, hd = 256;
        const auto q = random_vec(H * hd, 3, 0.1f);
        const auto gate = random_vec(H * hd, 4, 1.0f);
        std::vector<float> out(H * hd);
        for (std::size_t ctx : contexts) {
            const std::size_t per_cache = ctx * KV * hd;
            const std::size_t per = 2 * per_cache;
            const std::size_t copies = std::max<std::size_t>(2, working_set / (per * 4) + 1);
            bench::LargeBuffer cache(copies * per * 4);
            fill_floats(cache.as<float>(), copies * per, 1.0f);
            std::vector<float> scores(H * ctx);
            const Row row = measure(probe, "GQA 16/2 h, hd 256, gated", ctx, copies, per * 4, [&](std::size_t i) {
                const float* k = cache.as<float>() + i * per;
                std::copy(gate.begin(), gate.end(), out.begin());
                decode::gqa_attention_compute_avx2(q, {k, per_cache}, {k + per_cache, per_cache}, scores, out,
                                                   0.0625f, H, KV, hd, ctx, true);
            }, rounds, min_seconds);
            print(row);
        }
    }

    if (wanted("deltanet")) {  // Gated DeltaNet: nk 16, nv 32, dk 128, dv 128, kernel 4 (steps after the projections, before the norm).
        const decode::LinearAttentionShape sh{.nk = 16, .nv = 32, .dk = 128, .dv = 128, .hr = 2, .kernel_dim = 4};
        const decode::LinearAttentionSizes n = decode::linear_attention_sizes(sh);
        const auto qkvz = random_vec(n.qkvz, 5, 1.0f);
        const auto ba = random_vec(n.ba, 6, 1.0f);
        const auto a_log = random_vec(sh.nv, 7, 0.5f);
        const auto dt_bias = random_vec(sh.nv, 8, 0.5f);
        std::vector<float> mixed(n.conv_dim), y(n.conv_dim), z(n.vz), qv(n.qk), kv(n.qk), vv(n.vz), g(sh.nv),
            beta(sh.nv), out(n.vz);
        // Per layer: recurrent state, convolution state, convolution weights.
        const std::size_t per = n.state + 2 * n.conv_state;
        const std::size_t copies = std::max<std::size_t>(2, working_set / (per * 4) + 1);
        bench::LargeBuffer cache(copies * per * 4);
        fill_floats(cache.as<float>(), copies * per, 0.1f);
        const Row row = measure(probe, "Gated DeltaNet 16/32 h, 128 x 128, L 4", 0, copies, per * 4,
                                [&](std::size_t i) {
            float* base = cache.as<float>() + i * per;
            float* conv_state = base + n.state;
            const float* conv_weight = conv_state + n.conv_state;
            decode::la_uninterleave(qkvz, mixed, z, sh);
            decode::la_conv_update(mixed, {conv_state, n.conv_state}, {conv_weight, n.conv_state}, y, n.conv_dim,
                                   sh.kernel_dim);
            decode::la_silu_standard(y);
            decode::la_qkv_normalize(y, qv, kv, vv, 0.088f, sh);
            decode::la_gates(ba, a_log, dt_bias, g, beta, sh);
            decode::la_recurrent_update_avx2({base, n.state}, qv, kv, vv, g, beta, out, sh.nv, sh.dk, sh.dv);
        }, rounds, min_seconds);
        print(row);
    }
    return 0;
}
