/*
 * Measures memory read and copy bandwidth and streams byte ranges for the benchmarks. LargeBuffer
 * maps anonymous memory starting on a 2 MiB boundary and asks for huge pages. BandwidthProbe fills
 * one such buffer, then times reading it with several prefetch distances and keeps the best rate.
 * read_through and read_parts sum bytes so that the loads cannot be dropped. measure_rounds times
 * a call in rounds, each bracketed by probe reads, and reports the median round.
 */
#include "common/bandwidth.hpp"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/huge_alloc.hpp"
#include "core/thread_pool.hpp"

namespace orvane::bench {

namespace {

// 2 MiB, the huge page size LargeBuffer aligns to and rounds up to.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Sums [p, p + bytes) as 64-bit lanes with four independent accumulators; p is aligned to 32 bytes and bytes is a
// multiple of 256. With a prefetch distance, each 256-byte step also prefetches the four lines that far ahead.
template <std::size_t kAhead>
__attribute__((target("avx2"))) uint64_t sum_stream(const std::byte* p, std::size_t bytes) {
    // Four accumulators give four independent add chains, so the loop is not held up by one
    // register's add latency; the sums wrap modulo 2^64 and only serve to consume the loads.
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    const auto end = reinterpret_cast<std::uintptr_t>(p + bytes);
    for (std::size_t off = 0; off < bytes; off += 256) {
        if constexpr (kAhead != 0) {
            const auto ahead = reinterpret_cast<std::uintptr_t>(p + off) + kAhead;
            // The prefetch target is skipped once it lies at or past the range end; with kAhead =
            // 4096, for example, the last 16 steps of a range prefetch nothing.
            if (ahead < end) {
                const char* q = reinterpret_cast<const char*>(ahead);
                _mm_prefetch(q, _MM_HINT_T0);
                _mm_prefetch(q + 64, _MM_HINT_T0);
                _mm_prefetch(q + 128, _MM_HINT_T0);
                _mm_prefetch(q + 192, _MM_HINT_T0);
            }
        }
        // Each step does eight aligned 32-byte loads (256 bytes), so p must be 32-byte aligned
        // here.
        const auto* v = reinterpret_cast<const __m256i*>(p + off);
        a0 = _mm256_add_epi64(a0, _mm256_add_epi64(_mm256_load_si256(v + 0), _mm256_load_si256(v + 1)));
        a1 = _mm256_add_epi64(a1, _mm256_add_epi64(_mm256_load_si256(v + 2), _mm256_load_si256(v + 3)));
        a2 = _mm256_add_epi64(a2, _mm256_add_epi64(_mm256_load_si256(v + 4), _mm256_load_si256(v + 5)));
        a3 = _mm256_add_epi64(a3, _mm256_add_epi64(_mm256_load_si256(v + 6), _mm256_load_si256(v + 7)));
    }
    const __m256i s = _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3));
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), s);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// Sums [p, p + bytes) as 64-bit words, the last bytes % 8 bytes one by one, at any alignment: the few bytes
// before and after a range's whole aligned blocks.
uint64_t sum_words(const std::byte* p, std::size_t bytes) {
    uint64_t sum = 0;
    std::size_t off = 0;
    for (; off + 8 <= bytes; off += 8) {
        uint64_t word;
        std::memcpy(&word, p + off, 8);
        sum += word;
    }
    // Tail bytes are added as their unsigned values.
    for (; off < bytes; ++off) sum += static_cast<uint64_t>(p[off]);
    return sum;
}

using StreamFn = uint64_t (*)(const std::byte*, std::size_t);
// The variant without prefetch is read_through itself (the probe's parts are whole 256-byte blocks).
const StreamFn kStreams[] = {read_through, sum_stream<1024>, sum_stream<4096>, sum_stream<16384>};

// Storing sums into this volatile keeps the compiler from discarding them, and with them the timed
// reads.
volatile uint64_t g_sink;

// Splits [0, bytes) into `parts` pieces aligned to 256 bytes.
std::pair<std::size_t, std::size_t> part(std::size_t bytes, std::size_t parts, std::size_t i) {
    // Whole blocks are shared out and bytes past the last whole block go to no piece. Example:
    // bytes = 1000, parts = 2 gives blocks = 3, so the pieces are [0, 256) and [256, 768).
    const std::size_t blocks = bytes / 256;
    return {blocks * i / parts * 256, blocks * (i + 1) / parts * 256};
}

}  // namespace

std::uint64_t read_through(const std::byte* p, std::size_t bytes) {
    // Up to the first 32-byte boundary, whole 256-byte blocks from there, the rest.
    const std::size_t head = std::min(bytes, (32 - reinterpret_cast<std::uintptr_t>(p) % 32) % 32);
    // Continuing the example with bytes = 600: body = 576 / 256 * 256 = 512, leaving a 64-byte
    // tail for sum_words.
    const std::size_t body = (bytes - head) / 256 * 256;
    return sum_words(p, head) + sum_stream<0>(p + head, body) + sum_words(p + head + body, bytes - head - body);
}

std::uint64_t read_parts(std::initializer_list<std::span<const std::byte>> arrays, std::size_t parts) {
    std::atomic<std::uint64_t> total{0};
    pool::parallel_for(parts, [&](std::size_t begin, std::size_t end) {
        std::uint64_t sum = 0;
        for (std::size_t i = begin; i < end; ++i)
            for (const std::span<const std::byte> a : arrays) {
                // Slice i of every array is read in turn, in the order the arrays are listed;
                // consecutive slices meet and the last ends at a.size(), so each array is read
                // exactly once.
                const std::size_t b = a.size() * i / parts, e = a.size() * (i + 1) / parts;
                sum += read_through(a.data() + b, e - b);
            }
        // Each chunk adds its partial sum once, rather than once per byte range.
        total.fetch_add(sum, std::memory_order_relaxed);
    });
    return total.load(std::memory_order_relaxed);
}

std::size_t llc_bytes() {
    std::size_t best = 0;
    // Scans cache indexes 0 to 7 of cpu0 and keeps the largest size, read with an optional K or M
    // suffix. Entries that are missing or cannot be parsed are skipped, and with none readable the
    // result is 32 MiB.
    for (int index = 0; index < 8; ++index) {
        std::ifstream f("/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/size");
        std::string s;
        if (!(f >> s) || s.empty()) continue;
        std::size_t mult = 1;
        if (s.back() == 'K') mult = std::size_t{1} << 10;
        if (s.back() == 'M') mult = std::size_t{1} << 20;
        if (mult != 1) s.pop_back();
        try {
            best = std::max(best, static_cast<std::size_t>(std::stoull(s)) * mult);
        } catch (...) {
        }
    }
    return best != 0 ? best : std::size_t{32} << 20;
}

bool transparent_hugepages_available() {
    std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string s;
    std::getline(f, s);
    // These are the two modes in which an MADV_HUGEPAGE request can get huge pages.
    return s.find("[always]") != std::string::npos || s.find("[madvise]") != std::string::npos;
}

LargeBuffer::LargeBuffer(std::size_t bytes) : size_(bytes) {
    if (bytes == 0) return;
    // One extra huge page is mapped so that data_ can move up to the next 2 MiB boundary and still
    // have rounded bytes after it. Example: 3 MiB rounds to 4 MiB and maps 6 MiB.
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    mapped_ = rounded + kHugePage;
    mapping_ = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping_ == MAP_FAILED) {
        mapping_ = nullptr;
        throw std::bad_alloc();
    }
    const auto addr = reinterpret_cast<std::uintptr_t>(mapping_);
    data_ = static_cast<std::byte*>(mapping_) + (kHugePage - addr % kHugePage) % kHugePage;
    // The return value is not checked; without huge pages the buffer still works with ordinary
    // pages.
    madvise(data_, rounded, MADV_HUGEPAGE);
}

LargeBuffer::~LargeBuffer() {
    if (mapping_ != nullptr) munmap(mapping_, mapped_);
}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
    if (this != &other) {
        // The object's own mapping is released first, and other is left empty so its destructor
        // unmaps nothing.
        if (mapping_ != nullptr) munmap(mapping_, mapped_);
        mapping_ = std::exchange(other.mapping_, nullptr);
        mapped_ = std::exchange(other.mapped_, 0);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

BandwidthProbe::BandwidthProbe(std::size_t bytes) {
    // The default is at least 1 GiB and 8x the last-level cache, so reads come from DRAM.
    if (bytes == 0) bytes = std::max(std::size_t{1} << 30, 8 * llc_bytes());
    // A multiple of 512 makes the half used by the copy probes whole 256-byte blocks.
    bytes = bytes / 512 * 512;
    buffer_ = LargeBuffer(bytes);
    // Fault every page in with distinct contents, in parallel.
    const std::size_t parts = pool::num_threads() * 4;
    pool::parallel_for_each(parts, [&](std::size_t i) {
        const auto [b, e] = part(bytes, parts, i);
        auto* words = reinterpret_cast<uint64_t*>(buffer_.data() + b);
        for (std::size_t w = 0; w < (e - b) / 8; ++w) words[w] = (b / 8 + w) * 0x9E3779B97F4A7C15ull;
    });
}

double BandwidthProbe::read_gbps(int passes) const {
    // Sixteen pieces per thread balance uneven threads; the rate is the best over passes and
    // stream variants, and the timing includes dispatch to the pool.
    const std::size_t parts = pool::num_threads() * 16;
    double best = 0.0;
    for (int pass = 0; pass < passes; ++pass)
    for (const StreamFn sum_stream : kStreams) {
        uint64_t total = 0;
        std::vector<uint64_t> sums(parts);
        const auto t0 = std::chrono::steady_clock::now();
        pool::parallel_for_each(parts, [&](std::size_t i) {
            const auto [b, e] = part(buffer_.size(), parts, i);
            sums[i] = sum_stream(buffer_.data() + b, e - b);
        });
        const double s = seconds_since(t0);
        for (uint64_t v : sums) total += v;
        g_sink = total;
        best = std::max(best, static_cast<double>(buffer_.size()) / s / 1e9);
    }
    return best;
}

double BandwidthProbe::read_gbps_single(int passes) const {
    double best = 0.0;
    for (int pass = 0; pass < passes; ++pass)
    for (const StreamFn sum_stream : kStreams) {
        const auto t0 = std::chrono::steady_clock::now();
        g_sink = sum_stream(buffer_.data(), buffer_.size());
        best = std::max(best, static_cast<double>(buffer_.size()) / seconds_since(t0) / 1e9);
    }
    return best;
}

double BandwidthProbe::memcpy_gbps(int passes) const {
    // Copies the first half onto the second half; the rate counts the bytes copied once, not read
    // plus written.
    const std::size_t half = buffer_.size() / 2 / 256 * 256;
    const std::size_t parts = pool::num_threads() * 16;
    double best = 0.0;
    for (int pass = 0; pass < passes; ++pass) {
        const auto t0 = std::chrono::steady_clock::now();
        pool::parallel_for_each(parts, [&](std::size_t i) {
            const auto [b, e] = part(half, parts, i);
            std::memcpy(buffer_.data() + half + b, buffer_.data() + b, e - b);
        });
        best = std::max(best, static_cast<double>(half) / seconds_since(t0) / 1e9);
    }
    return best;
}

double BandwidthProbe::fresh_memcpy_gbps(int passes) const {
    const std::size_t half = buffer_.size() / 2 / 256 * 256;
    const std::size_t parts = pool::num_threads() * 16;
    double best = 0.0;
    for (int pass = 0; pass < passes; ++pass) {
        const auto t0 = std::chrono::steady_clock::now();
        // The allocation is inside the timed region, so faulting in the fresh destination counts
        // toward the rate.
        auto* dst = static_cast<std::uint8_t*>(huge_page_allocate(half));
        pool::parallel_for_each(parts, [&](std::size_t i) {
            const auto [b, e] = part(half, parts, i);
            std::memcpy(dst + b, buffer_.data() + b, e - b);
        });
        best = std::max(best, static_cast<double>(half) / seconds_since(t0) / 1e9);
        huge_page_deallocate(dst, half);
    }
    return best;
}

RoundsResult measure_rounds(const BandwidthProbe& probe, bool all_threads, int rounds, double seconds,
                            double bytes_per_call, const std::function<void(std::size_t)>& call) {
    const auto read = [&] { return all_threads ? probe.read_gbps(1) : probe.read_gbps_single(1); };
    struct Round {
        double t, ratio;
    };
    std::vector<Round> results;
    // The probe closing each round is also the opening probe of the next, so rounds + 1 probes are
    // kept.
    std::vector<double> probes{read()};
    std::size_t i = 0;
    for (int r = 0; r < std::max(rounds, 1); ++r) {
        call(i++);  // warm-up: the call's first touches (scratch growth, page faults) stay out of the timing
        std::size_t calls = 0;
        const auto t0 = std::chrono::steady_clock::now();
        do {
            call(i++);
            ++calls;
        } while (seconds_since(t0) < seconds || calls < 2);
        const double t = seconds_since(t0) / static_cast<double>(calls);
        probes.push_back(read());
        // The ratio uses the larger of the probes before and after the round.
        const double ref = std::max(probes[probes.size() - 2], probes.back());
        results.push_back({t, bytes_per_call / t / 1e9 / ref});
    }
    // The median is taken by ratio (index 2 of 5 rounds); time and GB/s come from that same round.
    std::sort(results.begin(), results.end(), [](const Round& a, const Round& b) { return a.ratio < b.ratio; });
    const Round& med = results[results.size() / 2];
    const auto [lo, hi] = std::minmax_element(probes.begin(), probes.end());
    return {med.t, bytes_per_call / med.t / 1e9, med.ratio, *lo, *hi};
}

}  // namespace orvane::bench
