#pragma once
// Memory-bandwidth probe: the machine limit that weight-streaming benchmarks are reported against.
//
// The read figure is a streaming read (AVX2 loads, summed so that nothing can be dropped) over a buffer far
// larger than the last-level cache, by all threads of the process-wide pool at once, best of several passes
// and of a few software-prefetch distances (none, 1, 4 and 16 KiB ahead): hardware prefetch alone does not
// always reach the limit that a kernel with its own prefetch does.
// Bandwidths are in GB/s with GB = 1e9 bytes.

#include <cstddef>
#include <functional>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>

namespace orvane::bench {

// The probe's streaming read (its variant without software prefetch) over [p, p + bytes), on the calling
// thread, for any start and length: the bytes before the first 32-byte boundary and those after the last whole
// 256-byte block from there are read by word and byte. Returns the sum of what was read as 64-bit words, so that
// no read can be dropped. A benchmark's "read only" row runs it over the bytes its kernel rows stream, in their
// schedule: what the machine streams of those bytes, against which the kernels' ratios read.
std::uint64_t read_through(const std::byte* p, std::size_t bytes);

// Every array of `arrays` cut into `parts` contiguous parts of (near-)equal length, part i of each array read in
// that order by one index of a pool::parallel_for over [0, parts): the schedule of a kernel that hands each
// index one tile of matrices stored tile by tile (for example a tile's packed words, then its scales). Returns
// the sum of read_through over them all.
std::uint64_t read_parts(std::initializer_list<std::span<const std::byte>> arrays, std::size_t parts);

// Size of the last-level cache from sysfs (the largest cache of cpu0); 32 MiB when unreadable.
std::size_t llc_bytes();

// Whether transparent huge pages can be requested with madvise (the setting is "always" or "madvise").
bool transparent_hugepages_available();

// A zero-filled anonymous mapping aligned to 2 MiB with huge pages requested, for large benchmark arrays.
class LargeBuffer {
public:
    LargeBuffer() = default;
    explicit LargeBuffer(std::size_t bytes);
    ~LargeBuffer();
    LargeBuffer(LargeBuffer&& other) noexcept { *this = std::move(other); }
    LargeBuffer& operator=(LargeBuffer&& other) noexcept;
    LargeBuffer(const LargeBuffer&) = delete;
    LargeBuffer& operator=(const LargeBuffer&) = delete;

    std::byte* data() const { return data_; }
    std::size_t size() const { return size_; }
    template <class T>
    T* as() const {
        return reinterpret_cast<T*>(data_);
    }

private:
    void* mapping_ = nullptr;
    std::size_t mapped_ = 0;
    std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

class BandwidthProbe {
public:
    // bytes = 0: the larger of 1 GiB and 8 x the last-level cache. The buffer is written once (pages faulted
    // in) at construction.
    explicit BandwidthProbe(std::size_t bytes = 0);

    std::size_t bytes() const { return buffer_.size(); }

    // Streaming read by all pool threads; best of `passes`.
    double read_gbps(int passes = 5) const;
    // Streaming read by the calling thread alone; best of `passes`.
    double read_gbps_single(int passes = 3) const;
    // memcpy of half the buffer onto the other half by all pool threads: bytes copied per second (each copied
    // byte is read once and written once); best of `passes`.
    double memcpy_gbps(int passes = 3) const;
    // The same copy into memory allocated for it (as a load gets its arrays: huge_page_allocate, pages faulted
    // in by the copy itself) and freed afterwards; best of `passes`.
    double fresh_memcpy_gbps(int passes = 3) const;

private:
    LargeBuffer buffer_;
};

// One benchmark row against the read bandwidth, in rounds: each round times call(i) (i counting calls) for at
// least `seconds` between two probes (all threads, or the calling thread alone) and divides `bytes_per_call` per
// second by the larger probe. The row is the median round by ratio, with the range of every probe taken.
struct RoundsResult {
    double seconds_per_call = 0.0;  // of the median round
    double gbps = 0.0;              // bytes_per_call / seconds_per_call
    double ratio = 0.0;             // median of the rounds' ratios
    double probe_lo = 0.0, probe_hi = 0.0;
};
RoundsResult measure_rounds(const BandwidthProbe& probe, bool all_threads, int rounds, double seconds,
                            double bytes_per_call, const std::function<void(std::size_t)>& call);

}  // namespace orvane::bench
