/*
 * Loads a window of layers from a cache file. The file is mapped read-only, and its header is
 * compared field by field with the request and the configuration. Its length must equal the size
 * computed from the record-size callback before any record is read. Each layer's records are then
 * copied out in parallel by the reader callback, with the layer's pages populated before the copy
 * and dropped after it; the window's shared records follow. The width-less load_cache adapts its
 * callbacks to the width-aware one, which turns an InternalError into an error message.
 */
#include "weights/cache_reader.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "core/checked.hpp"
#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/thread_pool.hpp"
#include "weights/safetensors_io.hpp"

namespace orvane::weights {

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using files::os_error_text;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
}  // namespace

namespace {

#ifdef MADV_POPULATE_READ
constexpr int kPopulateRead = MADV_POPULATE_READ;
#else
constexpr int kPopulateRead = 22;  // Linux 5.14+; older kernels answer EINVAL
#endif

// A read-only shared mapping of a whole file; on destruction its pages are dropped, then it is unmapped and
// the file closed.
class MappedCacheFile {
public:
    MappedCacheFile() = default;
    MappedCacheFile(const MappedCacheFile&) = delete;
    MappedCacheFile& operator=(const MappedCacheFile&) = delete;
    // Dropping the pages before unmapping lets the kernel reclaim them at once. This runs on every
    // return path of the loader, including its error returns.
    ~MappedCacheFile() {
        if (base_ != nullptr) {
            (void)::madvise(base_, size_, MADV_DONTNEED);
            ::munmap(base_, size_);
        }
        if (fd_ >= 0) ::close(fd_);
    }

    // Errors: (true, text) for open, (false, text) for mapping.
    Result<void> open(const fs::path& path, CacheKind kind) {
        // Non-blocking: a FIFO in place of the cache must not stop the reader (it is refused below as not a
        // regular file); for a regular file the flag changes nothing.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd_ < 0)
            return std::unexpected(fmt::format("Failed to open {} cache: {}", cache_texts(kind).name, os_error_text(errno)));
        struct stat st {};
        // A failing fstat is reported with the mmap wording, like every failure after a successful
        // open.
        if (::fstat(fd_, &st) != 0)
            return std::unexpected(fmt::format("Failed to mmap {} cache: {}", cache_texts(kind).name, os_error_text(errno)));
        if (!S_ISREG(st.st_mode))
            return std::unexpected(
                fmt::format("Failed to mmap {} cache: {}", cache_texts(kind).name, "not a regular file"));
        size_ = static_cast<std::size_t>(st.st_size);
        // mmap refuses a length of zero, so an empty file keeps base_ null and bytes() empty, and
        // the loader's "too small for header" check rejects it.
        if (size_ == 0) return {};  // nothing to map; the size check refuses it
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
        if (p == MAP_FAILED) {
            // Resetting the size keeps the object in the unmapped state: base_ stays null and
            // bytes() yields an empty span.
            size_ = 0;
            return std::unexpected(fmt::format("Failed to mmap {} cache: {}", cache_texts(kind).name, os_error_text(errno)));
        }
        base_ = p;
        (void)::madvise(base_, size_, MADV_SEQUENTIAL);
        return {};
    }

    std::span<const std::uint8_t> bytes() const {
        // Returns an empty span while nothing is mapped, whatever size_ holds.
        return {static_cast<const std::uint8_t*>(base_), base_ == nullptr ? 0 : size_};
    }

    // Maps the pages of [begin, end) in one call ahead of the copy, instead of one fault per page (kernels
    // without MADV_POPULATE_READ ignore the advice).
    void populate(std::size_t begin, std::size_t end) const {
        const std::size_t page = safetensors_io::page_size();
        // madvise needs a page-aligned start, so begin is rounded down. With 4096-byte pages,
        // begin = 5000 starts at 4096, and the length is clamped to the end of the file.
        const std::size_t first = begin / page * page;
        if (base_ != nullptr && end > first)
            (void)::madvise(static_cast<std::uint8_t*>(base_) + first, std::min(end, size_) - first, kPopulateRead);
    }

    // Drops the pages of [begin, end) that lie wholly inside it (they fault in again if read).
    void release(std::size_t begin, std::size_t end) const {
        const std::size_t page = safetensors_io::page_size();
        // Rounds begin up and end down, so a page shared with a neighbouring region is kept. With
        // 4096-byte pages, [5000, 13000) drops only the page at 8192.
        const std::size_t first = (begin + page - 1) / page * page;
        const std::size_t last = end / page * page;
        if (base_ != nullptr && last > first)
            (void)::madvise(static_cast<std::uint8_t*>(base_) + first, last - first, MADV_DONTNEED);
    }

private:
    int fd_ = -1;
    void* base_ = nullptr;
    std::size_t size_ = 0;
};

Result<CacheContents> load_cache_checked(const CacheReadRequest& req, const WidthRecordBytesFn& record_bytes_of,
                                         const WidthRecordReader& read_record_of) {
    const auto start_time = Clock::now();
    const CacheKind kind = req.kind;
    const bool cpu = kind == CacheKind::Cpu;
    const CacheTexts& texts = cache_texts(kind);
    const char* name = texts.name;
    const ModelConfig& config = req.config;

    MappedCacheFile file;
    if (auto ok = file.open(req.path, kind); !ok) return std::unexpected(std::move(ok.error()));
    const std::span<const std::uint8_t> bytes = file.bytes();

    // Checked before decoding because decode_cache_header requires 64 bytes and raises
    // InternalError otherwise.
    if (bytes.size() < kCacheHeaderBytes) return std::unexpected(fmt::format("{} cache too small for header", name));
    if (!has_cache_magic(bytes)) return std::unexpected(fmt::format("Bad magic in {} cache", name));
    const CacheHeader h = decode_cache_header(kind, bytes);
    const std::uint32_t version = texts.version;
    // The expected version comes from the kind's text table: 4 for CPU, 3 for Marlin and 5 for the
    // GGUF-derived file.
    if (h.version != version)
        return std::unexpected(fmt::format("Cache version {}, expected {} ({})", h.version, version, name));
    if (h.hidden != config.hidden_size || h.intermediate != config.moe_intermediate_size ||
        h.experts != config.n_routed_experts || h.layers != req.num_layers || h.group_size != req.group_size)
        return std::unexpected(fmt::format(
            "{} cache header mismatch: file has {}h/{}m/{}e/{}L/g{}, expected {}h/{}m/{}e/{}L/g{}", name, h.hidden,
            h.intermediate, h.experts, h.layers, h.group_size, config.hidden_size, config.moe_intermediate_size,
            config.n_routed_experts, req.num_layers, req.group_size));
    if (h.fingerprint != req.fingerprint) return std::unexpected(fmt::format("Config hash mismatch in {} cache", name));
    if (h.shared != config.n_shared_experts)
        return std::unexpected(
            fmt::format("Shared expert count mismatch: cache={}, config={}", h.shared, config.n_shared_experts));
    // Only the CPU header stores a width to compare with the request. A Marlin file has none, and
    // the GGUF-derived widths are checked just below.
    if (cpu && h.width != req.width)
        return std::unexpected(
            fmt::format("CPU cache num_bits mismatch: cache=INT{}, expected INT{}", h.width, req.width));
    // CPU and Marlin records use the requested width for both halves. A GGUF-derived file instead
    // supplies its own w13 and w2 widths, each of which must be 4 or 8.
    RecordWidths widths{req.width, req.width};
    if (kind == CacheKind::Gguf) {
        if (h.width != 4 && h.width != 8) return std::unexpected(fmt::format("Invalid w13_bits in cache: {}", h.width));
        if (h.w2_width != 4 && h.w2_width != 8)
            return std::unexpected(fmt::format("Invalid w2_bits in cache: {}", h.w2_width));
        widths = RecordWidths{h.width, h.w2_width};
    }
    // These adapters bind the settled widths, so the size arithmetic and the copies below use the
    // same record layout.
    const auto record_bytes = [&](std::uint64_t group_size, bool shared) {
        return record_bytes_of(group_size, shared, widths);
    };
    const auto read_record = [&](std::span<const std::uint8_t> b, std::size_t& at, bool shared) {
        return read_record_of(b, at, shared, widths);
    };
    const std::uint64_t layers = req.num_layers;
    // The range test is written as count > layers − start so that it cannot overflow. For example,
    // start = 3, count = 2 and layers = 4 fail because 2 > 1, giving "Range [3, 5)".
    if (req.start > layers || req.count > layers - req.start) {
        // The end shown in the message saturates at the largest u64 when start + count overflows.
        const std::uint64_t end = checked_add(req.start, req.count).value_or(std::numeric_limits<std::uint64_t>::max());
        return std::unexpected(fmt::format("Range [{}, {}) exceeds total MoE layers {}", req.start, end, layers));
    }

    const std::uint64_t experts = config.n_routed_experts;
    const bool has_shared = config.n_shared_experts > 0;
    std::uint64_t record = 0;
    std::uint64_t shared_record = 0;
    std::optional<std::uint64_t> expected;
    // Both the record-size callback and cache_file_size may raise InternalError on overflow. That
    // is reported as an unknown expected size, not as an unreadable cache.
    try {
        record = record_bytes(req.group_size, false);
        shared_record = has_shared ? record_bytes(req.group_size, true) : 0;
        expected = cache_file_size(layers, experts, record, config.n_shared_experts, shared_record);
    } catch (const InternalError& e) {
        return std::unexpected(fmt::format("{} cache size mismatch: expected size unknown ({}), got {}", name,
                                           e.what(), bytes.size()));
    }
    // Every record must occupy bytes of the file: empty records would let a header claim any number of layers
    // and experts in a file of 64 bytes, and the copies below allocate one entry per record.
    if (experts == 0 && !has_shared) return std::unexpected(fmt::format("{} cache holds no experts", name));
    if ((record == 0 && experts > 0) || (has_shared && shared_record == 0))
        return std::unexpected(fmt::format("{} cache records of {}h/{}m/g{} hold no bytes", name, config.hidden_size,
                                           config.moe_intermediate_size, req.group_size));
    // The size must match exactly, so trailing or missing bytes are refused. This also bounds
    // every offset computed below.
    if (bytes.size() != *expected)
        return std::unexpected(
            fmt::format("{} cache size mismatch: expected {} bytes, got {}", name, *expected, bytes.size()));

    const std::string label = fmt::format(fmt::runtime(texts.load_label), req.width);
    if (kind == CacheKind::Gguf)
        log::weights().info("Loading GGUF→AVX2 CPU cache: w13=INT{}, w2=INT{}, {} layers ({})", widths.w13, widths.w2,
                            req.count, req.path.string());
    else if (req.start > 0 || req.count < layers)
        log::weights().info("Loading {} cache (partial): layers [{}-{}), {} of {} ({})", label, req.start,
                            req.start + req.count, req.count, layers, req.path.string());
    else
        log::weights().info("Loading {} cache: {} (all {} layers)", label, req.path.string(), layers);

    // Every offset below lies inside the file, whose size was checked against the same arithmetic.
    CacheContents out;
    out.w13_bits = widths.w13;
    out.w2_bits = widths.w2;
    out.layers.reserve(req.count);
    std::uint64_t copied = 0;
    // The window's first routed record follows the header and the skipped layers: start = 2, E = 8
    // and P = 1000 give 64 + 16000 = 16064.
    std::size_t offset = kCacheHeaderBytes + req.start * experts * record;
    for (std::uint64_t k = 0; k < req.count; ++k) {
        const std::size_t layer_begin = offset;
        // Pre-faults the whole layer so that the parallel copies do not each take page faults.
        file.populate(layer_begin, layer_begin + experts * record);
        std::vector<UnifiedExpertWeights> layer(experts);
        // Each task writes only its own slot of `layer`, so no lock is needed. Each record's start
        // is computed from e × record, not from how far the reader advanced `at`.
        pool::parallel_for_each(experts, [&](std::size_t e) {
            std::size_t at = layer_begin + e * record;
            layer[e] = read_record(bytes, at, false);
        });
        offset = layer_begin + experts * record;
        copied += experts * record;
        // The records are copies by now, so the mapped pages of this layer can be dropped to bound
        // resident memory.
        file.release(layer_begin, offset);
        out.layers.push_back(std::move(layer));
        const std::uint64_t done = k + 1;
        // Logs every tenth layer and the last one. The GB figure is the file offset reached, so it
        // includes the header and any skipped layers.
        if (done % 10 == 0 || done == req.count)
            log::weights().info("  {} cache loaded: {}/{} layers ({:.1f} GB)", name, done, req.count,
                                static_cast<double>(offset) / 1e9);
    }
    if (has_shared) {
        // Shared records follow all L × E routed records whatever the window, one per layer, so
        // the window's shared records begin at index start.
        const std::size_t shared_begin = kCacheHeaderBytes + layers * experts * record + req.start * shared_record;
        const std::size_t shared_end = shared_begin + req.count * shared_record;
        file.populate(shared_begin, shared_end);
        // Sized to the window so that each parallel task fills its own index k.
        out.shared.resize(req.count);
        pool::parallel_for_each(req.count, [&](std::size_t k) {
            std::size_t at = shared_begin + k * shared_record;
            out.shared[k] = read_record(bytes, at, true);
        });
        file.release(shared_begin, shared_end);
        copied += req.count * shared_record;
        // The width argument is the requested width even for the GGUF-derived kind, whose text
        // does not use it.
        log::weights().info(fmt::runtime(texts.shared_loaded), req.count, req.width);
    }
    log::weights().info("{} cache loaded in {:.1f}s: {} layers × {} experts (+ {} shared), {:.1f} GB", label,
                        seconds_since(start_time), req.count, experts, out.shared.size(),
                        static_cast<double>(copied) / 1e9);
    return out;
}

}  // namespace

Result<CacheContents> load_cache(const CacheReadRequest& request, const RecordBytesFn& record_bytes,
                                 const RecordReader& read_record) {
    // Forwards to the width-aware overload with adapters that ignore the widths, so CPU and Marlin
    // readers need not take them.
    return load_cache(
        request, [&](std::uint64_t gs, bool shared, RecordWidths) { return record_bytes(gs, shared); },
        [&](std::span<const std::uint8_t> bytes, std::size_t& offset, bool shared, RecordWidths) {
            return read_record(bytes, offset, shared);
        });
}

Result<CacheContents> load_cache(const CacheReadRequest& request, const WidthRecordBytesFn& record_bytes,
                                 const WidthRecordReader& read_record) {
    try {
        return load_cache_checked(request, record_bytes, read_record);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const InternalError& e) {
        return std::unexpected(fmt::format("{} cache unreadable: {}", cache_texts(request.kind).name, e.what()));
    }
}

}  // namespace orvane::weights
