/*
 * Writes cache files through an in-memory buffer sized to kCacheWriteBufferBytes. The calls must
 * come in order: create opens or truncates the file and sizes the buffer, write copies bytes in
 * and drains each time the buffer fills, and finish drains the rest, syncs and closes. After
 * finish, fd_ is -1, so any later write fails with the EBADF text. The header, array and record
 * helpers all append through write and put their own prefix on its error.
 */
#include "weights/cache_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/files.hpp"

namespace orvane::weights {

namespace {
namespace fs = std::filesystem;
using files::os_error_text;
}  // namespace

Result<CacheFileWriter> CacheFileWriter::create(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    CacheFileWriter w;
    w.fd_ = fd;
    w.buffer_.resize(kCacheWriteBufferBytes);
    return w;
}

// Delegates to move assignment, where fd_ already holds its default -1, so the close there is
// skipped.
CacheFileWriter::CacheFileWriter(CacheFileWriter&& other) noexcept { *this = std::move(other); }

CacheFileWriter& CacheFileWriter::operator=(CacheFileWriter&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        // Leaving -1 in the source keeps its destructor from closing the descriptor that moved
        // here.
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        used_ = std::exchange(other.used_, 0);
        written_ = std::exchange(other.written_, 0);
    }
    return *this;
}

CacheFileWriter::~CacheFileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> CacheFileWriter::drain() {
    std::size_t done = 0;
    // A single write may store only part of the bytes, so this loops. EINTR retries, and a
    // zero-byte result becomes EIO rather than an endless loop.
    while (done < used_) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, used_ - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0) return std::unexpected(os_error_text(EIO));
        done += static_cast<std::size_t>(n);
    }
    // used_ is cleared only after every byte is out, so a failed drain leaves the unwritten data
    // counted in the buffer.
    used_ = 0;
    return {};
}

Result<void> CacheFileWriter::write(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) return std::unexpected(os_error_text(EBADF));
    while (!bytes.empty()) {
        // This takes only what still fits. For example, with a 4 MiB buffer holding 3 MiB, a 2 MiB
        // span copies 1 MiB, drains, then copies the last 1 MiB.
        const std::size_t n = std::min(bytes.size(), buffer_.size() - used_);
        std::memcpy(buffer_.data() + used_, bytes.data(), n);
        used_ += n;
        // This counts bytes accepted, including bytes still buffered and not yet on disk.
        written_ += n;
        bytes = bytes.subspan(n);
        if (used_ == buffer_.size()) {
            if (auto ok = drain(); !ok) return ok;
        }
    }
    return {};
}

Result<void> CacheFileWriter::finish() {
    if (fd_ < 0) return std::unexpected(fmt::format("Flush error: {}", os_error_text(EBADF)));
    auto ok = drain();
    // The file is published by rename right after: its data must be on the disk first, or a crash could
    // leave a complete-looking name with missing contents.
    if (ok && ::fdatasync(fd_) != 0) ok = std::unexpected(os_error_text(errno));
    // fd_ is cleared before close, so neither a retry nor the destructor closes the descriptor a
    // second time.
    const int fd = std::exchange(fd_, -1);
    // A close failure is reported only when drain and sync succeeded, so the first error is the
    // one returned.
    if (::close(fd) != 0 && ok) ok = std::unexpected(os_error_text(errno));
    if (!ok) return std::unexpected(fmt::format("Flush error: {}", ok.error()));
    return {};
}

Result<void> write_cache_header(CacheFileWriter& out, CacheKind kind, const CacheHeader& header) {
    const auto bytes = encode_cache_header(kind, header);
    if (auto ok = out.write(bytes); !ok) return std::unexpected(fmt::format("Write error: {}", ok.error()));
    return {};
}

namespace {

// The memory of an array of words: on x86-64 (little-endian) exactly their file form.
template <class T>
std::span<const std::uint8_t> raw_bytes(std::span<const T> values) {
    return {reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()};
}

}  // namespace

Result<void> write_vec_u32(CacheFileWriter& out, std::span<const std::uint32_t> values) {
    if (auto ok = out.write(raw_bytes(values)); !ok)
        return std::unexpected(fmt::format("Write u32 error: {}", ok.error()));
    return {};
}

Result<void> write_vec_u16(CacheFileWriter& out, std::span<const std::uint16_t> values) {
    if (auto ok = out.write(raw_bytes(values)); !ok)
        return std::unexpected(fmt::format("Write u16 error: {}", ok.error()));
    return {};
}

Result<void> write_expert_record(CacheFileWriter& out, const UnifiedExpertWeights& record) {
    // Returns at the first failing array, which can leave a partial record in the file.
    if (auto ok = write_vec_u32(out, record.w13_packed); !ok) return ok;
    if (auto ok = write_vec_u16(out, record.w13_scales); !ok) return ok;
    if (auto ok = write_vec_u32(out, record.w2_packed); !ok) return ok;
    return write_vec_u16(out, record.w2_scales);
}

}  // namespace orvane::weights
