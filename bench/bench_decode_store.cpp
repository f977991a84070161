// Decode weight registry benchmark: matrix-vector products through CpuDecodeStore (activation quantization
// included) on DRAM-resident weights in the plain, tiled and consolidated layouts, as a ratio to the read
// bandwidth measured around each round, next to a bare read of the tiled weights in the product's split (one
// pool index per tile); cache-resident expert-sized products serial vs parallel; the pool's fork-join overhead.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/bandwidth.hpp"
#include "common/timing.hpp"
#include "core/thread_pool.hpp"
#include "decode/registry.hpp"
#include "decode/tiling.hpp"
#include "kernel/avx2/transposed.hpp"

using namespace orvane;

namespace {

using bench::mean_call_seconds;

// Each DRAM-resident row is timed in this many rounds; with 5, the median is the third of the
// sorted values.
constexpr int kRounds = 5;

// Normal(0, 1) values from a fixed seed, so equal seeds give equal data; every cycled copy below
// is built from the same `w`.
std::vector<float> random_matrix(std::size_t count, unsigned seed) {
    std::vector<float> v(count);
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    for (float& x : v) x = dist(rng);
    return v;
}

// The median of `v`.
double median(std::vector<double> v) {
    // Sorts its own copy and takes index size / 2: the middle of 5 values, the upper of the two
    // middles for an even count. An empty vector gives 0.
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Only the first argument is inspected; anything other than --quick there, or any later
    // argument, is ignored.
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    const double min_seconds = quick ? 0.2 : 0.6;
    const std::size_t threads = pool::num_threads();
    const std::size_t llc = bench::llc_bytes();
    const bench::BandwidthProbe probe;
    // These two figures only fill the header line; every table ratio uses the probes taken around
    // its own round.
    const double read_all = probe.read_gbps(5);
    const double read_one = probe.read_gbps_single(3);

    fmt::print("# CpuDecodeStore matmul\n\n");
    fmt::print("threads: {}, last-level cache: {} MiB, group size 128, INT4 sums: {}\n\n", threads, llc >> 20,
               kernel::avx2::avx512_in_use() ? "AVX-512 VNNI form" : "AVX2 form");
    fmt::print("read bandwidth: {:.1f} GB/s ({} threads), {:.1f} GB/s (1 thread)\n\n", read_all, threads, read_one);

    fmt::print("## DRAM-resident products through the store (weights cycled over > 4x LLC)\n\n");
    fmt::print("Layouts as the decode store prepares them: registered (plain), after repack_to_tiled, then after\n"
               "consolidate_weights_mmap. Each round is timed between two read-bandwidth probes (all threads) and\n"
               "divided by the larger; the table gives the median of {} rounds and the probes' range. The\n"
               "\"read only\" rows read the tiled weights with the probe's streaming loop, split over the pool as the\n"
               "tiled product splits them (a pool::parallel_for over the tiles, a tile's packed words then its\n"
               "scales): what the machine streams of those bytes in that schedule.\n\n", kRounds);
    fmt::print("| width | N x K | layout | copies | ms / matmul | weight GB/s | read GB/s (range) | ratio |\n");
    fmt::print("|---|---|---|---|---|---|---|---|\n");
    struct Shape {
        std::size_t n, k;
    };
    for (const Shape s : {Shape{14336, 4096}, Shape{4096, 14336}}) {
        const std::vector<float> w = random_matrix(s.n * s.k, 7);
        const std::vector<float> x = random_matrix(s.k, 11);
        std::vector<float> y(s.n);
        for (uint8_t bits : {uint8_t{4}, uint8_t{8}}) {
            // The second argument is the switch the cache-resident section toggles as `parallel`;
            // here it is on for the DRAM rows.
            decode::CpuDecodeStore store(128, true, false);
            const std::size_t first = *store.store_weight_f32(w.data(), s.n, s.k, bits);
            const std::size_t bytes = store.weight_bytes(first);
            // Ceiling of 4 x LLC over one weight's bytes, plus one, and never below 2. For
            // example, a 128 MiB 4 x LLC and a 30 MiB weight give 5 + 1 = 6 copies, so the cycled
            // set exceeds 4 x LLC and each product reads its weight from DRAM.
            const std::size_t copies = std::max<std::size_t>(2, (4 * llc + bytes - 1) / bytes + 1);
            // Starts at 1 because the first copy is already stored; the products below address
            // weights as `i % copies`, that is, ids 0 to copies - 1.
            for (std::size_t c = 1; c < copies; ++c) (void)*store.store_weight_f32(w.data(), s.n, s.k, bits);
            // One row: `call(i)` (weight i % copies) in rounds, each between two probes.
            const auto row = [&](const char* layout, std::size_t row_bytes, const auto& call) {
                std::vector<double> ratios, times;
                double lo = 1e30, hi = 0.0;
                for (int round = 0; round < kRounds; ++round) {
                    const double before = probe.read_gbps(2);
                    const double t = mean_call_seconds(call, copies, min_seconds);
                    const double after = probe.read_gbps(2);
                    lo = std::min({lo, before, after});
                    hi = std::max({hi, before, after});
                    times.push_back(t);
                    ratios.push_back(static_cast<double>(row_bytes) / t / 1e9 / std::max(before, after));
                }
                const double t = median(times);
                fmt::print("| INT{} | {} x {} | {} | {} | {:.3f} | {:.1f} | {:.1f}-{:.1f} | {:.2f} |\n", bits, s.n,
                           s.k, layout, copies, t * 1e3, static_cast<double>(row_bytes) / t / 1e9, lo, hi,
                           median(ratios));
                std::fflush(stdout);
            };
            const auto product = [&](std::size_t i) { (void)store.matmul(i % copies, x.data(), y.data()); };
            std::uint64_t read_sum = 0;
            // Streams the tiled weight's packed words, then its scales, split over the pool into
            // one part per tile, with no arithmetic. This gives the pure read cost of the tiled
            // product's schedule.
            const auto read_tiles = [&](std::size_t i) {
                const decode::TransposedWeight& tw = store.weight(i % copies);
                read_sum += bench::read_parts(
                    {std::as_bytes(std::span(tw.packed)), std::as_bytes(std::span(tw.scales))}, tw.layout().tiles());
            };
            // The layouts are applied cumulatively to the same store: "tiled" repacks the plain
            // weights, and "tiled + consolidated" consolidates the already tiled ones. Reordering
            // this list would change what each row measures.
            for (const char* layout : {"plain", "tiled", "tiled + consolidated"}) {
                if (std::string(layout) == "tiled") (void)decode::repack_to_tiled(store);
                if (std::string(layout) == "tiled + consolidated") (void)decode::consolidate_weights_mmap(store);
                // All three layouts are credited with `bytes`, the size measured when the first
                // copy was registered in the plain layout.
                row(layout, bytes, product);
                if (std::string(layout) == "tiled")
                    row("read only (tiled weights)", store.weight_bytes(first), read_tiles);
            }
        }
    }

    fmt::print("\n## Cache-resident expert-sized INT4 products through the store\n\n");
    fmt::print("| N x K | weight KiB | serial us | parallel us | parallel / serial time |\n|---|---|---|---|---|\n");
    for (const Shape s : {Shape{2 * 768, 2048}, Shape{2048, 768}}) {
        const std::vector<float> w = random_matrix(s.n * s.k, 3);
        const std::vector<float> x = random_matrix(s.k, 5);
        std::vector<float> y(s.n);
        // Indexed by the bool: t[0] holds the serial time and t[1] the parallel time.
        double t[2] = {};
        std::size_t bytes = 0;
        for (bool parallel : {false, true}) {
            // A fresh store per mode, holding a single weight that every call reuses, so after the
            // first calls the weight is cache-resident.
            decode::CpuDecodeStore store(128, parallel, false);
            const std::size_t id = *store.store_weight_f32(w.data(), s.n, s.k, 4);
            bytes = store.weight_bytes(id);
            t[parallel] = mean_call_seconds([&](std::size_t) { (void)store.matmul(id, x.data(), y.data()); }, 64,
                                       min_seconds / 2);
        }
        // A value below 1 means the parallel split beat the serial product at this size.
        fmt::print("| {} x {} | {} | {:.1f} | {:.1f} | {:.2f} |\n", s.n, s.k, bytes / 1024, t[0] * 1e6, t[1] * 1e6,
                   t[1] / t[0]);
    }

    fmt::print("\n## Pool fork-join overhead (empty bodies)\n\n| fork-join | us |\n|---|---|\n");
    // One chunk, two chunks, and four per thread. The "columns" figure printed is only chunks x
    // 256, a label; the empty bodies do no work.
    for (std::size_t chunks : {std::size_t{1}, std::size_t{2}, threads * 4}) {
        const double t = mean_call_seconds(
            [&](std::size_t) { pool::parallel_for(chunks, [](std::size_t, std::size_t) {}); }, 1000,
            min_seconds / 4);
        fmt::print("| {} chunk{} ({} columns) | {:.2f} |\n", chunks, chunks == 1 ? "" : "s", chunks * 256, t * 1e6);
    }
    // Returns 0 whatever the measurements show.
    return 0;
}
