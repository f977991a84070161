#pragma once
// The buffered writer of the cache files and the encoding of headers and records into it.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/errors.hpp"
#include "weights/cache_format.hpp"
#include "weights/unified.hpp"

namespace orvane::weights {

// A file written through a 4 MiB buffer. Move-only; an open file is closed (not flushed) on destruction.
class CacheFileWriter {
public:
    // Creates or truncates the file (mode 0666 before the umask). The error is the system's text.
    static Result<CacheFileWriter> create(const std::filesystem::path& path);

    CacheFileWriter(CacheFileWriter&& other) noexcept;
    CacheFileWriter& operator=(CacheFileWriter&& other) noexcept;
    CacheFileWriter(const CacheFileWriter&) = delete;
    CacheFileWriter& operator=(const CacheFileWriter&) = delete;
    ~CacheFileWriter();

    // Appends bytes; the error is the system's text.
    Result<void> write(std::span<const std::uint8_t> bytes);
    // Writes out the buffer, syncs the data to the disk and closes the file: "Flush error: {}".
    Result<void> finish();
    // Bytes appended so far.
    std::uint64_t bytes_written() const { return written_; }

private:
    CacheFileWriter() = default;
    Result<void> drain();

    int fd_ = -1;
    std::vector<std::uint8_t> buffer_;
    std::size_t used_ = 0;
    std::uint64_t written_ = 0;
};

// Appends the header: "Write error: {}".
Result<void> write_cache_header(CacheFileWriter& out, CacheKind kind, const CacheHeader& header);
// Append an array's raw little-endian bytes: "Write u32 error: {}" / "Write u16 error: {}".
Result<void> write_vec_u32(CacheFileWriter& out, std::span<const std::uint32_t> values);
Result<void> write_vec_u16(CacheFileWriter& out, std::span<const std::uint16_t> values);
// The four arrays of a record in file order.
Result<void> write_expert_record(CacheFileWriter& out, const UnifiedExpertWeights& record);

}  // namespace orvane::weights
