// The synthetic decode benchmark on a DeepSeek-V3-like (MLA) and a Qwen3-Next-80B-like (hybrid linear
// attention) configuration with their real widths, reduced in layers and allocated experts to fit the machine:
// tokens per second next to the bound, the read bandwidth of the same run divided by the weight bytes one step
// streams. Each round builds the model, runs its steps between two read-bandwidth probes and is divided by
// the larger; the table gives the median round with the probes' range, then the step's timing buckets of the
// middle round.
//
// Usage: bench_decode_synthetic [--quick] [--layers-mla N] [--layers-qcn N] [--experts N] [--rounds N]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "common/bandwidth.hpp"
#include "core/thread_pool.hpp"
#include "decode/synthetic_bench.hpp"

using namespace orvane;

namespace {

// Builds the JSON config for the MLA model. The doubled braces are fmt escapes for literal braces,
// and the single {} takes the layer count, so num_hidden_layers is the only field that varies
// between calls.
std::string deepseek_v3(int layers) {
    return fmt::format(R"({{"model_type": "deepseek_v3", "hidden_size": 7168, "num_hidden_layers": {},
  "vocab_size": 129280, "num_attention_heads": 128, "kv_lora_rank": 512, "q_lora_rank": 1536,
  "qk_nope_head_dim": 128, "qk_rope_head_dim": 64, "v_head_dim": 128, "first_k_dense_replace": 3,
  "intermediate_size": 18432, "moe_intermediate_size": 2048, "n_routed_experts": 256, "num_experts_per_tok": 8,
  "n_shared_experts": 1, "scoring_func": "sigmoid", "norm_topk_prob": true, "rms_norm_eps": 1e-6}})",
                       layers);
}

// Same scheme for the hybrid model: every width is fixed, and only the layer count is substituted.
std::string qwen3_next_80b(int layers) {
    return fmt::format(R"({{"model_type": "qwen3_next", "hidden_size": 2048, "num_hidden_layers": {},
  "vocab_size": 151936, "full_attention_interval": 4, "linear_num_key_heads": 16, "linear_num_value_heads": 32,
  "linear_key_head_dim": 128, "linear_value_head_dim": 128, "linear_conv_kernel_dim": 4,
  "num_attention_heads": 16, "num_key_value_heads": 2, "head_dim": 256, "partial_rotary_factor": 0.25,
  "num_experts": 512, "num_experts_per_tok": 10, "moe_intermediate_size": 512,
  "shared_expert_intermediate_size": 512, "norm_topk_prob": true, "rms_norm_eps": 1e-6}})",
                       layers);
}

// One round's figures. tok_s comes from the benchmark, and lo/hi are the smaller and larger of the
// two probes that bracket the run. ratio is tok_s over the bound hi / GB per token. The full
// result is kept so the median round's byte counts can be printed.
struct Round {
    double tok_s = 0.0, ratio = 0.0, lo = 0.0, hi = 0.0;
    decode::SyntheticBenchResult result;
};

}  // namespace

int main(int argc, char** argv) {
    // Defaults are 5 MLA layers, 48 hybrid layers, 3 rounds of 30 steps and 32 experts allocated
    // per MoE layer. --quick reduces this to one round of 10 steps.
    int layers_mla = 5, layers_qcn = 48, rounds = 3;
    std::uint64_t experts = 32, steps = 30;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the following argument as an integer. A flag at the end of argv gives 0, and so
        // does non-numeric text through atoi. For example, a trailing "--rounds" gives zero
        // rounds, so every width hits the empty check below and prints no row.
        auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
        if (a == "--quick") rounds = 1, steps = 10;
        else if (a == "--layers-mla") layers_mla = next();
        else if (a == "--layers-qcn") layers_qcn = next();
        else if (a == "--experts") experts = static_cast<std::uint64_t>(next());
        else if (a == "--rounds") rounds = next();
    }
    const std::size_t threads = pool::num_threads();
    const bench::BandwidthProbe probe;
    // The pid in the name keeps concurrent runs apart. The directory holds the config and every
    // round's log, and all of it is removed at the end.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("orvane_synth_{}", getpid());
    std::filesystem::create_directories(dir);

    fmt::print("# Synthetic decode against the read bandwidth\n\n");
    fmt::print("threads: {}, last-level cache: {} MiB, {} rounds of {} steps (5 warm-up), experts allocated per MoE "
               "layer: {}\n\n",
               threads, bench::llc_bytes() >> 20, rounds, steps, experts);
    fmt::print("| model | bits | layers | weights GB | GB / token | tok/s | bound tok/s | read GB/s (range) | ratio |\n");
    fmt::print("|---|---|---|---|---|---|---|---|---|\n");
    struct Model {
        const char* name;
        std::string config;
        int layers;
    };
    const Model models[] = {{"DeepSeek-V3-like (MLA)", deepseek_v3(layers_mla), layers_mla},
                            {"Qwen3-Next-80B-like (QCN)", qwen3_next_80b(layers_qcn), layers_qcn}};
    std::vector<std::string> timing_tables;
    for (const Model& m : models) {
        // Both models write the same config.json path, so each model's rounds must finish before
        // the next model's config overwrites it. The ofstream is a temporary, so it is flushed and
        // closed at the end of the statement, before the benchmark reads the file.
        const std::filesystem::path path = dir / "config.json";
        std::ofstream(path) << m.config;
        for (std::uint8_t bits : {std::uint8_t{4}, std::uint8_t{8}}) {
            std::vector<Round> all;
            for (int r = 0; r < rounds; ++r) {
                decode::SyntheticBenchOptions o;
                o.config_path = path.string();
                o.num_steps = steps;
                o.warmup = 5;
                o.timing = true;
                o.num_bits = bits;
                o.max_experts = experts;
                o.num_threads = threads;
                o.tiled = true;
                // The benchmark's own lines (and the timing table) of every round go to a log file.
                const std::filesystem::path log = dir / fmt::format("{}_int{}_{}.txt", m.layers, bits, r);
                std::FILE* out = std::fopen(log.c_str(), "w");
                // The probes run directly before and after the steps so they see the same machine
                // state; each takes three passes.
                const double before = probe.read_gbps(3);
                auto res = decode::bench_decode_synthetic(o, out);
                const double after = probe.read_gbps(3);
                std::fclose(out);
                // A failed round prints a failure row and abandons the remaining rounds for this
                // width. Rounds that already succeeded still produce the usual row below.
                if (!res) {
                    fmt::print("| {} | INT{} | {} | failed: {} |\n", m.name, bits, m.layers, res.error().message);
                    break;
                }
                Round round;
                round.result = *res;
                round.tok_s = res->tokens_per_second;
                round.lo = std::min(before, after);
                round.hi = std::max(before, after);
                const double gb_token = static_cast<double>(res->weight_bytes_per_token) / 1e9;
                // Example: with a larger probe of 40 GB/s and 2 GB per token, the bound is 20
                // tok/s, so 15 tok/s gives a ratio of 0.75. Dividing by the larger probe yields
                // the lower of the two possible ratios.
                round.ratio = round.tok_s / (round.hi / gb_token);
                all.push_back(round);
                // Only the middle round (index 1 of 3) has its timing table kept. Everything from
                // the first line starting with "Per-component" to the end of the log is copied.
                if (r == rounds / 2) {
                    std::ifstream in(log);
                    std::string line, table;
                    bool on = false;
                    while (std::getline(in, line)) {
                        if (line.starts_with("Per-component")) on = true;
                        if (on) table += line + "\n";
                    }
                    timing_tables.push_back(fmt::format("{} INT{}:\n{}", m.name, bits, table));
                }
            }
            if (all.empty()) continue;
            // Sorting by ratio and taking index size/2 gives the median; with an even count it is
            // the upper of the two middle rounds. The probe range printed next to it spans every
            // round, not only the median one.
            std::sort(all.begin(), all.end(), [](const Round& a, const Round& b) { return a.ratio < b.ratio; });
            const Round& med = all[all.size() / 2];
            double lo = 1e30, hi = 0;
            for (const Round& r : all) lo = std::min(lo, r.lo), hi = std::max(hi, r.hi);
            const double gb_token = static_cast<double>(med.result.weight_bytes_per_token) / 1e9;
            // The bound column uses the median round's own larger probe, so bound × ratio
            // reproduces that round's tok/s.
            fmt::print("| {} | INT{} | {} | {:.2f} | {:.3f} | {:.2f} | {:.2f} | {:.1f}-{:.1f} | {:.2f} |\n", m.name,
                       bits, m.layers, static_cast<double>(med.result.total_weight_bytes) / 1e9, gb_token, med.tok_s,
                       med.hi / gb_token, lo, hi, med.ratio);
            std::fflush(stdout);
        }
    }
    fmt::print("\nbound = larger probe of the round / weight bytes one step streams (dense and attention weights, "
               "f32 router gates, BF16 latent-attention matrices, shared experts, top-k routed experts per MoE layer)."
               "\n\n## Timing buckets of the middle round (ms per token)\n\n");
    for (const std::string& t : timing_tables) fmt::print("{}\n", t);
    std::filesystem::remove_all(dir);
    return 0;
}
