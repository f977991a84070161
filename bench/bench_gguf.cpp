// GGUF-native products and MoE layers on DRAM-resident weights, as ratios to the read bandwidth of the same run.
//
// Arguments: the parts to run, "products", "moe" and/or "cache" (all by default).
//
// 1. Matrix-vector products: distinct 14336 × 4096 matrices (Q4_K, Q4_0, Q8_0), one vector each, each product a
//    pool task: 16 matrices, or more where 16 would not fill twice the last-level cache (so that every product
//    streams from DRAM). Figure: weight bytes streamed per second / read bandwidth. After each type a "read" row:
//    the same matrices only read (the probe's streaming loop), one task per matrix, in as many rounds: what the
//    machine streams of those bytes in that schedule, against which the product's ratio reads.
// 2. One MoE layer per token (128 experts, top-8, H = 2048, I = 768, Q4_K blocks; 4 layers cycled so every
//    token reads experts not read by the token before): GGUF-native experts against the same experts
//    converted to the CPU INT4 layout (group size 128, tiled), the layout the safetensors load also builds.
// 3. The GGUF-to-CPU cache build: a GGUF file written here (128 experts per layer, H = 2048, I = 768, merged expert
//    tensors, random valid blocks) converted to the CPU cache (group size 128) by the streaming builder, for all
//    experts in Q4_K and for Q4_K gate/up with a Q6_K down projection (an INT8 down in the cache). Figure: GGUF
//    expert bytes converted per second, in total and per thread of the pool (the file is in the page cache).
// Each round is bracketed by two probes; the round's ratio is against the larger; the median of the rounds is
// reported with the range of the probes.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/bandwidth.hpp"
#include "common/timing.hpp"
#include "core/bf16.hpp"
#include "core/thread_pool.hpp"
#include "gguf/compute.hpp"
#include "gguf/dequant.hpp"
#include "moe/expert_forward.hpp"
#include "weights/gguf_cache.hpp"

namespace {

using namespace orvane;
using gguf::GgmlType;

void fill_blocks(std::uint8_t* p, std::size_t bytes, GgmlType type, std::mt19937& rng) {
    std::uniform_int_distribution<int> b(0, 255);
    for (std::size_t i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(b(rng));
    const std::size_t bb = gguf::ggml_block_bytes(type);
    const std::uint16_t small = 0x1C00;  // 2^-8
    for (std::size_t at = 0; at + bb <= bytes; at += bb) {
        if (type == GgmlType::Q6_K) {
            std::memcpy(p + at + 208, &small, 2);
            continue;
        }
        std::memcpy(p + at, &small, 2);
        if (type == GgmlType::Q4_K) std::memcpy(p + at + 2, &small, 2);
    }
}

struct Rounds {
    std::vector<double> ratios;
    double probe_min = 1e30;
    double probe_max = 0;
    std::vector<double> seconds;
};

template <class F>
Rounds measure(const bench::BandwidthProbe& probe, double bytes, int rounds, F&& work) {
    Rounds r;
    work();  // warm-up
    for (int i = 0; i < rounds; ++i) {
        const double before = probe.read_gbps(2);
        const auto t0 = bench::Clock::now();
        work();
        const double s = bench::seconds_since(t0);
        const double after = probe.read_gbps(2);
        r.probe_min = std::min({r.probe_min, before, after});
        r.probe_max = std::max({r.probe_max, before, after});
        r.ratios.push_back(bytes / s / 1e9 / std::max(before, after));
        r.seconds.push_back(s);
    }
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void run_products(const bench::BandwidthProbe& probe, std::mt19937& rng) {
    constexpr std::size_t kRows = 14336, kCols = 4096;
    const std::size_t llc = bench::llc_bytes();
    std::printf("last-level cache %zu MiB\n", llc >> 20);
    std::vector<float> xf(kCols);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (auto& v : xf) v = nd(rng);
    std::vector<std::int16_t> q(kCols);
    std::vector<float> scales(kCols / 32);
    std::vector<std::int32_t> sums(kCols / 32);
    gguf::quantize_block32(xf, q, scales, sums);
    std::printf("\n%-10s %9s %10s %12s %14s %16s\n", "type", "matrices", "ms/product", "GB/s", "ratio (median)",
                "probe GB/s");
    for (GgmlType type : {GgmlType::Q4_K, GgmlType::Q4_0, GgmlType::Q8_0}) {
        const std::size_t bytes = kRows * (kCols / gguf::ggml_block_elements(type)) * gguf::ggml_block_bytes(type);
        const std::size_t kMatrices = std::max<std::size_t>(16, (2 * llc + bytes - 1) / bytes);
        std::vector<bench::LargeBuffer> m;
        for (std::size_t i = 0; i < kMatrices; ++i) {
            m.emplace_back(bytes);
            fill_blocks(m.back().as<std::uint8_t>(), bytes, type, rng);
        }
        std::vector<std::vector<float>> out(kMatrices, std::vector<float>(kRows));
        const auto row = [&](const std::string& label, const Rounds& r) {
            const double s = median(r.seconds);
            std::printf("%-10s %9zu %10.2f %12.1f %14.2f %8.1f-%-7.1f\n", label.c_str(), kMatrices,
                        s / kMatrices * 1e3 * pool::num_threads() /
                            std::min<std::size_t>(kMatrices, pool::num_threads()),
                        double(bytes) * kMatrices / s / 1e9, median(r.ratios), r.probe_min, r.probe_max);
            std::fflush(stdout);
        };
        const std::string name(gguf::ggml_type_name(type));
        const Rounds r = measure(probe, double(bytes) * kMatrices, 7, [&] {
            pool::parallel_for_each(kMatrices, [&](std::size_t i) {
                gguf::gguf_matvec_int(type, std::span(m[i].as<const std::uint8_t>(), bytes), q, scales, sums, kRows,
                                      kCols, out[i]);
            });
        });
        row(name, r);
        std::vector<std::uint64_t> read_sums(kMatrices);
        const Rounds rr = measure(probe, double(bytes) * kMatrices, 7, [&] {
            pool::parallel_for_each(kMatrices,
                                    [&](std::size_t i) { read_sums[i] = bench::read_through(m[i].data(), bytes); });
        });
        row(name + " read", rr);
    }

}

void run_moe(const bench::BandwidthProbe& probe, std::mt19937& rng) {
    constexpr std::size_t H = 2048, I = 768, E = 128, K = 8, L = 4;
    weights::WeightStore native;
    weights::WeightStore converted;
    native.config.hidden_size = converted.config.hidden_size = H;
    native.config.moe_intermediate_size = converted.config.moe_intermediate_size = I;
    native.config.n_routed_experts = converted.config.n_routed_experts = E;
    native.config.num_experts_per_tok = converted.config.num_experts_per_tok = K;
    converted.group_size = 128;
    double native_bytes = 0, converted_bytes = 0;
    for (std::size_t l = 0; l < L; ++l) {
        native.experts_gguf.emplace_back(E);
        converted.experts_cpu.emplace_back(E);
        pool::parallel_for_each(E, [&](std::size_t e) {
            std::mt19937 r(static_cast<unsigned>(l * E + e));
            weights::GgufExpertWeights& x = native.experts_gguf[l][e];
            x.hidden_size = H;
            x.intermediate_size = I;
            x.gate_up_type = x.down_type = static_cast<std::uint32_t>(GgmlType::Q4_K);
            for (auto* v : {&x.gate, &x.up, &x.down}) {
                v->resize(H * I / 256 * 144);
                fill_blocks(v->data(), v->size(), GgmlType::Q4_K, r);
            }
            auto g = *gguf::dequant_q4_k(x.gate, H * I);
            auto u = *gguf::dequant_q4_k(x.up, H * I);
            auto d = *gguf::dequant_q4_k(x.down, H * I);
            converted.experts_cpu[l][e] = weights::gguf_expert_from_f32(g, u, d, I, H, 128, 4, 4);
        });
        for (const auto& x : native.experts_gguf[l]) native_bytes += double(x.gate.size() + x.up.size() + x.down.size());
        for (const auto& x : converted.experts_cpu[l])
            converted_bytes += double(x.w13_packed.size() * 4 + x.w13_scales.size() * 2 + x.w2_packed.size() * 4 +
                                      x.w2_scales.size() * 2);
    }
    moe::repack_experts_to_tiled(converted);
    const double native_per_expert = native_bytes / (L * E), converted_per_expert = converted_bytes / (L * E);

    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<std::uint16_t> act(H);
    for (auto& v : act) v = f32_to_bf16(nd(rng));
    std::vector<float> out(H);
    constexpr std::size_t kTokens = 64;  // 64 × 8 experts: every layer's 128 experts once per 16 tokens
    std::vector<std::size_t> ids(K);
    std::vector<float> wts(K, 0.125f);
    auto token_ids = [&](std::size_t t) {
        for (std::size_t k = 0; k < K; ++k) ids[k] = (t / L * K + k) % E;
    };
    std::vector<gguf::GgufScratch> gpool;
    for (std::size_t i = 0; i < K; ++i) gpool.push_back(gguf::GgufScratch::create(H, I));
    gguf::GgufScratch gmain = gguf::GgufScratch::create(H, I);
    const Rounds rn = measure(probe, native_per_expert * K * kTokens, 5, [&] {
        for (std::size_t t = 0; t < kTokens; ++t) {
            token_ids(t);
            moe::MoeGgufLayerCall c;
            c.store = &native;
            c.layer = t % L;
            c.activation = act;
            c.expert_ids = ids;
            c.weights = wts;
            c.output = out;
            c.scratch = &gmain;
            c.scratch_pool = gpool;
            moe::moe_forward_gguf(c);
        }
    });
    std::vector<moe::ExpertScratch> spool;
    for (std::size_t i = 0; i < K; ++i) spool.push_back(moe::ExpertScratch::create(H, I, 128));
    moe::ExpertScratch smain = moe::ExpertScratch::create(H, I, 128);
    const Rounds rc = measure(probe, converted_per_expert * K * kTokens, 5, [&] {
        for (std::size_t t = 0; t < kTokens; ++t) {
            token_ids(t);
            moe::MoeLayerCall c;
            c.store = &converted;
            c.layer = t % L;
            c.activation = act;
            c.expert_ids = ids;
            c.weights = wts;
            c.output = out;
            c.scratch = &smain;
            c.scratch_pool = spool;
            moe::moe_forward_unified(c);
        }
    });
    std::printf("\nMoE layer (E=%zu, top-%zu, H=%zu, I=%zu, fresh experts per token)\n", E, K, H, I);
    std::printf("%-34s %10s %12s %14s %16s\n", "mode", "ms/layer", "MB/expert", "ratio (median)", "probe GB/s");
    std::printf("%-34s %10.3f %12.2f %14.2f %8.1f-%-7.1f\n", "GGUF-native Q4_K", median(rn.seconds) / kTokens * 1e3,
                native_per_expert / 1e6, median(rn.ratios), rn.probe_min, rn.probe_max);
    std::printf("%-34s %10.3f %12.2f %14.2f %8.1f-%-7.1f\n", "converted INT4 g128 (= safetensors)",
                median(rc.seconds) / kTokens * 1e3, converted_per_expert / 1e6, median(rc.ratios), rc.probe_min,
                rc.probe_max);
}

// A GGUF file of `layers` MoE layers (model layers 1 …) with merged expert tensors of random valid blocks, written
// expert by expert. Returns the expert bytes.
std::uint64_t write_moe_gguf(const std::filesystem::path& path, std::size_t layers, std::size_t hidden,
                             std::size_t inter, std::size_t experts, GgmlType gate_up, GgmlType down) {
    struct Info {
        std::string name;
        std::uint64_t dims[3];
        GgmlType type;
        std::uint64_t bytes;
    };
    const auto matrix_bytes = [](GgmlType t, std::size_t rows, std::size_t cols) {
        return rows * (cols / gguf::ggml_block_elements(t)) * gguf::ggml_block_bytes(t);
    };
    std::vector<Info> infos;
    for (std::size_t l = 1; l <= layers; ++l) {
        infos.push_back({fmt::format("blk.{}.ffn_gate_exps.weight", l), {hidden, inter, experts}, gate_up,
                         experts * matrix_bytes(gate_up, inter, hidden)});
        infos.push_back({fmt::format("blk.{}.ffn_up_exps.weight", l), {hidden, inter, experts}, gate_up,
                         experts * matrix_bytes(gate_up, inter, hidden)});
        infos.push_back({fmt::format("blk.{}.ffn_down_exps.weight", l), {inter, hidden, experts}, down,
                         experts * matrix_bytes(down, hidden, inter)});
    }
    std::vector<std::uint8_t> head;
    const auto put = [&](auto v) {
        const std::size_t at = head.size();
        head.resize(at + sizeof v);
        std::memcpy(head.data() + at, &v, sizeof v);
    };
    put(std::uint32_t{0x46554747});
    put(std::uint32_t{3});
    put(std::uint64_t{infos.size()});
    put(std::uint64_t{0});
    std::uint64_t offset = 0, total = 0;
    for (const Info& t : infos) {
        put(std::uint64_t{t.name.size()});
        const std::size_t at = head.size();
        head.resize(at + t.name.size());
        std::memcpy(head.data() + at, t.name.data(), t.name.size());
        put(std::uint32_t{3});
        for (std::uint64_t d : t.dims) put(d);
        put(static_cast<std::uint32_t>(t.type));
        put(offset);
        offset += (t.bytes + 31) / 32 * 32;
        total += t.bytes;
    }
    head.resize((head.size() + 31) / 32 * 32, 0);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    std::mt19937 rng(7);
    std::vector<std::uint8_t> block;
    for (const Info& t : infos) {
        // Expert by expert (every matrix size is a multiple of 32 bytes at these shapes).
        const std::uint64_t per_expert = t.bytes / experts;
        block.resize(per_expert);
        for (std::size_t e = 0; e < experts; ++e) {
            fill_blocks(block.data(), block.size(), t.type, rng);
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
        }
        const std::uint64_t pad = (t.bytes + 31) / 32 * 32 - t.bytes;
        for (std::uint64_t i = 0; i < pad; ++i) out.put(0);
    }
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return total;
}

void run_cache(std::mt19937&) {
    constexpr std::size_t H = 2048, I = 768, E = 128, L = 2, kGroup = 128;
    std::string dir_template = (std::filesystem::temp_directory_path() / "orvane-bench-gguf-XXXXXX").string();
    if (mkdtemp(dir_template.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
    const std::filesystem::path dir(dir_template);
    weights::ModelConfig config;
    config.hidden_size = H;
    config.moe_intermediate_size = I;
    config.n_routed_experts = E;
    config.num_experts_per_tok = 8;
    config.num_hidden_layers = L + 1;
    config.first_k_dense_replace = 1;
    std::printf("\nGGUF -> CPU cache build (E=%zu, H=%zu, I=%zu, %zu MoE layers, group size %zu, %zu threads)\n", E,
                H, I, L, kGroup, pool::num_threads());
    std::printf("%-26s %10s %10s %10s %16s\n", "experts", "GGUF MB", "seconds", "GB/s", "GB/s per thread");
    for (const auto& [gate_up, down] : {std::pair{GgmlType::Q4_K, GgmlType::Q4_K}, std::pair{GgmlType::Q4_K, GgmlType::Q6_K}}) {
        const std::filesystem::path file = dir / "model.gguf", cache = dir / "cache.bin";
        const std::uint64_t bytes = write_moe_gguf(file, L, H, I, E, gate_up, down);
        const auto t0 = bench::Clock::now();
        const auto built = weights::streaming_build_cpu_cache_from_gguf(file, weights::GgufExpertForm::Merged, cache,
                                                                        config, kGroup, L, 1);
        const double s = bench::seconds_since(t0);
        if (!built) {
            std::filesystem::remove_all(dir);
            throw std::runtime_error("GGUF cache build failed: " + built.error());
        }
        const std::string label = fmt::format("{} gate/up, {} down", gguf::ggml_type_name(gate_up), gguf::ggml_type_name(down));
        std::printf("%-26s %10.1f %10.2f %10.2f %16.2f\n", label.c_str(), double(bytes) / 1e6, s, double(bytes) / s / 1e9,
                    double(bytes) / s / 1e9 / double(pool::num_threads()));
        std::filesystem::remove(file);
        std::filesystem::remove(cache);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    const auto wanted = [&](const char* part) {
        if (argc < 2) return true;
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], part) == 0) return true;
        return false;
    };
    if (!pool::initialized()) pool::init(pool::available_cpus());
    const bench::BandwidthProbe probe;
    std::printf("threads %zu, probe buffer %.2f GB\n", pool::num_threads(), probe.bytes() / 1e9);
    std::mt19937 rng(1);

    if (wanted("products")) run_products(probe, rng);
    if (wanted("moe")) run_moe(probe, rng);
    if (wanted("cache")) run_cache(rng);
    return 0;
}
