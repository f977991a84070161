// The CPU expert cache and the Marlin cache on a synthetic BF16 checkpoint of several GB: build throughput
// (GB/s of BF16 expert input), the build's peak resident memory against one layer's working set, and the
// load from each cache (GB/s of records copied) against the machine's streaming-read and memcpy bandwidth.
//
// Usage: bench_caches [CHECKPOINT_DIR]
// Without an argument the checkpoint is build/bench_data/caches_model, written once by
// bench/make_bench_checkpoint.py (run with $ORVANE_PYTHON, default .venv/bin/python) when missing.
//
// Each build runs in a child process (this binary re-run with --child), so that its peak resident memory
// (VmHWM) is its own. The checkpoint is read through the page cache; the first build may include disk reads.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "common/bandwidth.hpp"
#include "core/thread_pool.hpp"
#include "moe/expert_forward.hpp"
#include "weights/config.hpp"
#include "weights/cpu_cache.hpp"
#include "weights/marlin_cache.hpp"
#include "weights/safetensors_io.hpp"
#include "weights/store.hpp"
#include "weights/unified.hpp"

using namespace orvane;
using namespace orvane::weights;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kGroupSize = 128;
constexpr std::uint8_t kWidth = 4;
constexpr int kLoadRounds = 5;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A "Vm…:" field of /proc/self/status in kB.
std::uint64_t status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
    return 0;
}

fs::path cache_path(bool cpu, const fs::path& dir) {
    return cpu ? cache_path_cpu(dir, kWidth, kGroupSize) : cache_path_marlin(dir, kGroupSize, kWidth);
}

// The child: one build, then "RESULT seconds group_size baseline_kb peak_kb" on stdout.
int run_child(const std::string& which, const fs::path& dir) {
    const bool cpu = which == "cpu";
    const std::uint64_t baseline = status_kb("VmRSS");
    auto cfg = load_model_config(dir);
    if (!cfg) return fmt::print(stderr, "{}\n", cfg.error()), 1;
    const std::uint64_t layers = cfg->config.total_moe_layers();
    const auto t0 = Clock::now();
    Result<std::uint64_t> built;
    if (cpu) {
        auto index = safetensors_io::read_safetensors_index(dir);
        if (!index) return fmt::print(stderr, "{}\n", index.error()), 1;
        built = streaming_build_cpu_cache(dir, *index, cfg->config, kGroupSize, kWidth, layers, cfg->fingerprint,
                                          cache_path(true, dir));
    } else {
        built = streaming_build_marlin_cache(dir, cfg->config, kGroupSize, layers, cache_path(false, dir),
                                             cfg->fingerprint, kWidth);
    }
    const double seconds = seconds_since(t0);
    if (!built) return fmt::print(stderr, "build failed: {}\n", built.error()), 1;
    fmt::print("RESULT {} {} {} {}\n", seconds, *built, baseline, status_kb("VmHWM"));
    return 0;
}

// The child of a load: "LOAD seconds baseline_kb peak_kb" on stdout, the load copying every record of the
// cache into memory of its own (its VmHWM is the load's peak resident memory).
int run_load_child(const std::string& which, const fs::path& dir) {
    const bool cpu = which != "marlin";
    // "cpu": the routed records tiled as the engine loads them; "cpu-plain": as stored; "cpu-plain-tiled": as
    // stored, then tiled in a second pass; "cpu-reload": tiled, timed on a second load right after a first one
    // was dropped (a host loading a model again: the memory has been the process's before).
    const RecordLayout layout = which == "cpu" || which == "cpu-reload" ? RecordLayout::Tiled : RecordLayout::Plain;
    auto cfg = load_model_config(dir);
    if (!cfg) return fmt::print(stderr, "{}\n", cfg.error()), 1;
    const std::uint64_t layers = cfg->config.total_moe_layers();
    const std::uint64_t baseline = status_kb("VmRSS");
    const fs::path path = cache_path(cpu, dir);
    if (which == "cpu-reload") {
        auto first = load_cpu_cache(path, cfg->config, kGroupSize, layers, cfg->fingerprint, 0, layers, kWidth, layout);
        if (!first) return fmt::print(stderr, "load failed: {}\n", first.error()), 1;
    }
    const auto t0 = Clock::now();
    auto loaded = cpu ? load_cpu_cache(path, cfg->config, kGroupSize, layers, cfg->fingerprint, 0, layers, kWidth,
                                     layout)
                      : load_marlin_cache(path, cfg->config, kGroupSize, layers, cfg->fingerprint, 0, layers, kWidth);
    if (!loaded) return fmt::print(stderr, "load failed: {}\n", loaded.error()), 1;
    WeightStore store;
    if (which == "cpu-plain-tiled") {
        store.experts_cpu = std::move(loaded->layers);
        moe::repack_experts_to_tiled(store);
    }
    const double seconds = seconds_since(t0);
    fmt::print("LOAD {} {} {}\n", seconds, baseline, status_kb("VmHWM"));
    return 0;
}

struct LoadFigures {
    double seconds = 0;
    std::uint64_t baseline_kb = 0;
    std::uint64_t peak_kb = 0;
};

std::optional<LoadFigures> run_load(const char* self, const char* which, const fs::path& dir) {
    const std::string command = fmt::format("'{}' --load {} '{}'", self, which, dir.string());
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::optional<LoadFigures> figures;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        LoadFigures f;
        if (std::sscanf(line, "LOAD %lf %lu %lu", &f.seconds, &f.baseline_kb, &f.peak_kb) == 3) figures = f;
    }
    if (::pclose(pipe) != 0) return std::nullopt;
    return figures;
}

struct BuildFigures {
    double seconds = 0;
    std::uint64_t baseline_kb = 0;
    std::uint64_t peak_kb = 0;
};

std::optional<BuildFigures> run_build(const char* self, bool cpu, const fs::path& dir) {
    std::error_code ec;
    fs::remove(cache_path(cpu, dir), ec);
    const std::string command = fmt::format("'{}' --child {} '{}'", self, cpu ? "cpu" : "marlin", dir.string());
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::optional<BuildFigures> figures;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        BuildFigures f;
        std::uint64_t gs = 0;
        if (std::sscanf(line, "RESULT %lf %lu %lu %lu", &f.seconds, &gs, &f.baseline_kb, &f.peak_kb) == 4)
            figures = f;
    }
    if (::pclose(pipe) != 0) return std::nullopt;
    return figures;
}

fs::path ensure_checkpoint(const char* argv0, int argc, char** argv, bool fp8 = false) {
    if (argc > 1 && !fp8) return argv[1];
    const fs::path dir = fp8 ? "build/bench_data/caches_model_fp8" : "build/bench_data/caches_model";
    if (fs::exists(dir / "model.safetensors.index.json")) return dir;
    const char* py = std::getenv("ORVANE_PYTHON");
    const std::string python = py != nullptr && *py != '\0' ? py : ".venv/bin/python";
    fs::path script = "bench/make_bench_checkpoint.py";
    if (!fs::exists(script)) script = fs::path(__FILE__).parent_path() / "make_bench_checkpoint.py";
    fmt::print("writing the benchmark checkpoint {} (once)...\n", dir.string());
    std::fflush(stdout);
    const std::string command =
        fmt::format("'{}' '{}' '{}'{}", python, script.string(), dir.string(), fp8 ? " 3.5 --fp8" : "");
    if (std::system(command.c_str()) != 0) {
        fmt::print(stderr, "{}: could not write the checkpoint with: {}\n", argv0, command);
        std::exit(1);
    }
    return dir;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--child") return run_child(argv[2], argv[3]);
    if (argc == 4 && std::string(argv[1]) == "--load") return run_load_child(argv[2], argv[3]);
    const fs::path dir = ensure_checkpoint(argv[0], argc, argv);
    auto cfg = load_model_config(dir);
    if (!cfg) return fmt::print(stderr, "{}\n", cfg.error()), 1;
    const ModelConfig& c = cfg->config;
    const std::uint64_t layers = c.total_moe_layers();
    const std::uint64_t H = c.hidden_size, I = c.moe_intermediate_size, E = c.n_routed_experts;
    const std::uint64_t shared_inter = c.n_shared_experts * I;
    const double bf16_layer = 3.0 * H * I * 2 * E;
    const double bf16_total = layers * (bf16_layer + (c.n_shared_experts > 0 ? 3.0 * H * shared_inter * 2 : 0.0));

    // The build's working set of one layer: the layer's BF16 pages, its quantized experts and their records.
    const double cpu_record = static_cast<double>(cpu_expert_byte_sizes(H, I, kGroupSize, kWidth).total());
    const double marlin_record = static_cast<double>(marlin_expert_byte_sizes(H, I, kGroupSize, kWidth).total());

    fmt::print("# Expert caches: build and load (H = {}, I = {}, E = {}, {} MoE layers, {} shared, INT{}, group size {})\n\n",
               H, I, E, layers, c.n_shared_experts, kWidth, kGroupSize);
    fmt::print("checkpoint: {} ({:.2f} GB of BF16 experts, {:.0f} MB per layer); pool threads: {}\n\n", dir.string(),
               bf16_total / 1e9, bf16_layer / 1e6, pool::available_cpus());

    struct Row {
        const char* cache;
        bool cpu;
        double record;
        const char* load;  // the load child's argument
    };
    const Row rows[] = {{"CPU INT4, loaded tiled (as the engine loads it)", true, cpu_record, "cpu"},
                        {"CPU INT4, loaded as stored", true, cpu_record, "cpu-plain"},
                        {"CPU INT4, loaded as stored, then tiled", true, cpu_record, "cpu-plain-tiled"},
                        {"CPU INT4, loaded tiled a second time in the process", true, cpu_record, "cpu-reload"},
                        {"Marlin INT4", false, marlin_record, "marlin"}};
    const std::optional<BuildFigures> cpu_build = run_build(argv[0], true, dir);
    const std::optional<BuildFigures> marlin_build = run_build(argv[0], false, dir);

    const bench::BandwidthProbe probe;
    const double read_gbps = probe.read_gbps();
    fmt::print("memory bandwidth: streaming read {:.1f} GB/s (all pool threads); memcpy probed around every load "
               "round\n\n", read_gbps);

    fmt::print("| cache | build s | build GB/s (BF16 in) | build peak RSS | one layer's working set | file GB | "
               "load s | load GB/s | load peak RSS | load / memcpy (median of {} rounds) | memcpy probes GB/s | "
               "load / memcpy into fresh memory | fresh memcpy probes GB/s |\n",
               kLoadRounds);
    fmt::print("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Row& r : rows) {
        const auto& b = r.cpu ? cpu_build : marlin_build;
        const fs::path path = cache_path(r.cpu, dir);
        if (!b || !fs::exists(path)) {
            fmt::print("| {} | build failed | | | | | | | | | | | |\n", r.cache);
            continue;
        }
        const double file_gb = static_cast<double>(fs::file_size(path)) / 1e9;
        const double working_set = bf16_layer + 2.0 * E * r.record;
        // Each round: a memcpy probe, the load in a child process, another probe; the round's ratio is taken
        // against the larger probe.
        // The fresh-memory probe pays what every load into new memory pays: the kernel faulting in (and
        // zeroing) the pages the copy writes.
        std::vector<double> ratios, fresh_ratios;
        std::vector<LoadFigures> loads;
        double probe_low = 1e30, probe_high = 0, fresh_low = 1e30, fresh_high = 0;
        for (int round = 0; round < kLoadRounds; ++round) {
            const double before = probe.memcpy_gbps();
            const double fresh_before = probe.fresh_memcpy_gbps(1);
            const auto load = run_load(argv[0], r.load, dir);
            const double after = probe.memcpy_gbps();
            const double fresh_after = probe.fresh_memcpy_gbps(1);
            if (!load) return fmt::print(stderr, "load of {} failed\n", r.cache), 1;
            probe_low = std::min({probe_low, before, after});
            probe_high = std::max({probe_high, before, after});
            fresh_low = std::min({fresh_low, fresh_before, fresh_after});
            fresh_high = std::max({fresh_high, fresh_before, fresh_after});
            ratios.push_back(file_gb / load->seconds / std::max(before, after));
            fresh_ratios.push_back(file_gb / load->seconds / std::max(fresh_before, fresh_after));
            loads.push_back(*load);
        }
        auto median_of = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        const double median = median_of(ratios);
        const double fresh_median = median_of(fresh_ratios);
        const auto best = std::min_element(loads.begin(), loads.end(),
                                           [](const LoadFigures& a, const LoadFigures& c) { return a.seconds < c.seconds; });
        fmt::print("| {} | {:.2f} | {:.2f} | {:.0f} MB (+{:.0f} MB over start) | {:.0f} MB | {:.2f} | {:.3f} | {:.2f} | "
                   "{:.0f} MB (+{:.0f} MB over start) | {:.2f} | {:.1f} – {:.1f} | {:.2f} | {:.1f} – {:.1f} |\n",
                   r.cache, b->seconds, bf16_total / 1e9 / b->seconds, b->peak_kb / 1e3,
                   (static_cast<double>(b->peak_kb) - static_cast<double>(b->baseline_kb)) / 1e3, working_set / 1e6,
                   file_gb, best->seconds, file_gb / best->seconds, best->peak_kb / 1e3,
                   (static_cast<double>(best->peak_kb) - static_cast<double>(best->baseline_kb)) / 1e3, median,
                   probe_low, probe_high, fresh_median, fresh_low, fresh_high);
    }
    fmt::print("\nBuild and load peak RSS are the child's VmHWM; the working set counts one layer's BF16 pages, its "
               "quantized experts and its records. Loads copy every record out of the page cache into fresh memory "
               "(load s: the fastest round); the two CPU rows load the same file.\n");

    // The same model published in FP8: the CPU cache built from it against the build from BF16 above. Both write
    // the same records, so their speeds per byte of output compare as their times.
    const fs::path fp8_dir = ensure_checkpoint(argv[0], 1, argv, /*fp8=*/true);
    const std::optional<BuildFigures> fp8_build = run_build(argv[0], true, fp8_dir);
    fmt::print("\n## CPU INT4 cache built from the FP8 checkpoint of the same shapes (float8 e4m3, 128 × 128 block "
               "scales)\n\n| input | build s | GB/s of input | GB/s of input per thread | build peak RSS | output "
               "per second against the BF16 build |\n|---|---|---|---|---|---|\n");
    const double threads = static_cast<double>(pool::available_cpus());
    const double fp8_total = bf16_total / 2.0 + bf16_total / 2.0 * 4.0 / (128.0 * 128.0);
    for (const auto& [name, b, input] : {std::tuple{"BF16", cpu_build, bf16_total},
                                         std::tuple{"FP8", fp8_build, fp8_total}}) {
        if (!b) {
            fmt::print("| {} | build failed | | | | |\n", name);
            continue;
        }
        fmt::print("| {} | {:.2f} | {:.2f} | {:.2f} | {:.0f} MB (+{:.0f} MB over start) | {:.2f} |\n", name, b->seconds,
                   input / 1e9 / b->seconds, input / 1e9 / b->seconds / threads, b->peak_kb / 1e3,
                   (static_cast<double>(b->peak_kb) - static_cast<double>(b->baseline_kb)) / 1e3,
                   cpu_build ? cpu_build->seconds / b->seconds : 0.0);
    }
    return 0;
}
