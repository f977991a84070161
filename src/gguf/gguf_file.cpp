/*
 * Parses a GGUF container from a read-only memory map in one forward pass: the 24-byte header,
 * then the metadata entries, then the tensor directory, and finally the aligned start of the data
 * section. The metadata and directory are read through Reader, a bounds-checked little-endian
 * cursor whose strings pass through utf8_error. Metadata values are sorted three ways:
 * general.alignment sets the alignment, the kept keys are stored, and skip_value passes over
 * everything else. GgufFile owns the mapping until release unmaps it; the move operations hand
 * that ownership over. tensor_data later bounds-checks a tensor's bytes in 128-bit arithmetic, and
 * dequantize_tensor passes those bytes to dequantize_raw_data.
 */
#include "gguf/gguf_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/checked.hpp"
#include "core/files.hpp"
#include "core/logging.hpp"
#include "gguf/dequant.hpp"

namespace orvane::gguf {

// read_le copies bytes in host order, so the host itself must be little-endian for the values to
// come out right.
static_assert(std::endian::native == std::endian::little, "GGUF values are read as little-endian");

namespace {

// The function-local static binds the logger target once, on the first call; C++ guarantees that
// this initialization happens only once even across threads.
spdlog::logger& logger() {
    static spdlog::logger& l = log::target("orvane::gguf");
    return l;
}

// Bytes of one value of a fixed-size value type; 0 for string, array and unknown types.
std::uint64_t fixed_size(std::uint32_t type) {
    // String (8), Array (9) and every id above F64 fall to the default case; skip_value handles
    // the first two itself.
    switch (static_cast<GgufValueType>(type)) {
        case GgufValueType::U8:
        case GgufValueType::I8:
        case GgufValueType::Bool: return 1;
        case GgufValueType::U16:
        case GgufValueType::I16: return 2;
        case GgufValueType::U32:
        case GgufValueType::I32:
        case GgufValueType::F32: return 4;
        case GgufValueType::U64:
        case GgufValueType::I64:
        case GgufValueType::F64: return 8;
        default: return 0;
    }
}

// F64 has the highest value-type id, so skip_value treats any larger id as unknown.
constexpr std::uint32_t kLastValueType = static_cast<std::uint32_t>(GgufValueType::F64);
// One message covers every way a skip can run past the end, including a byte count that overflows
// 64 bits.
constexpr const char* kSkipEof = "Unexpected EOF while skipping metadata value";

// A linear search over the four keys of kKeptMetadataKeys.
bool is_kept_key(std::string_view key) {
    return std::find(kKeptMetadataKeys.begin(), kKeptMetadataKeys.end(), key) != kKeptMetadataKeys.end();
}

// Reads a value of one of the kept types; nullopt for a type that is not kept (the caller skips it).
std::optional<Result<GgufMetaValue>> read_kept_value(Reader& reader, std::uint32_t type) {
    // Converts a Result of one concrete type into a Result of the variant and passes an error text
    // through unchanged.
    auto wrap = [](auto result) -> Result<GgufMetaValue> {
        if (!result) return std::unexpected(std::move(result.error()));
        return GgufMetaValue(std::move(*result));
    };
    switch (static_cast<GgufValueType>(type)) {
        case GgufValueType::U32: return wrap(reader.read_u32());
        case GgufValueType::I32: return wrap(reader.read_i32());
        case GgufValueType::F32: return wrap(reader.read_f32());
        case GgufValueType::U64: return wrap(reader.read_u64());
        case GgufValueType::String: return wrap(reader.read_string());
        // A bool occupies one byte on disk, and any nonzero byte reads as true.
        case GgufValueType::Bool: {
            Result<std::uint8_t> byte = reader.read_u8();
            if (!byte) return std::unexpected(std::move(byte.error()));
            return GgufMetaValue(*byte != 0);
        }
        // A kept key stored with any other type (U8, I64, F64, an array and so on) is skipped by
        // the caller, so that key does not appear in metadata.
        default: return std::nullopt;
    }
}

// The alignment a "general.alignment" value sets: a uint32 power of two.
Result<std::uint64_t> read_alignment(Reader& reader, std::uint32_t type) {
    // The type is checked before anything is read, so a wrong type fails without consuming the
    // value.
    if (type != static_cast<std::uint32_t>(GgufValueType::U32))
        return std::unexpected(fmt::format("Invalid GGUF alignment: {} has value type {} (expected uint32)",
                                           kAlignmentKey, type));
    Result<std::uint32_t> value = reader.read_u32();
    if (!value) return std::unexpected(std::move(value.error()));
    // has_single_bit rejects 0, so the round-up in open never divides by zero; 1 is accepted and
    // leaves the data offset unrounded.
    if (!std::has_single_bit(*value))
        return std::unexpected(fmt::format("Invalid GGUF alignment: {} (must be a power of two)", *value));
    return *value;
}

// std::to_string has no 128-bit overload, so larger values are built digit by digit, least
// significant first, and then reversed.
std::string format_u128(unsigned __int128 v) {
    if (v <= std::numeric_limits<std::uint64_t>::max()) return std::to_string(static_cast<std::uint64_t>(v));
    std::string digits;
    while (v != 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

}  // namespace

// --- UTF-8 -----------------------------------------------------------------------------------------------

std::optional<std::string> utf8_error(std::string_view text) {
    // Each lead byte is checked and then its continuation bytes; the walk stops at the first
    // error, and i, the start of the current sequence, is the index that messages report.
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    auto invalid = [&](std::size_t length) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", length, i);
    };
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t width = 0;
        // Only the second byte's range depends on the lead byte; every later continuation byte
        // must lie in 0x80–0xBF.
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        // 0xC0 and 0xC1 could only begin overlong forms, so lead bytes 0x80–0xC1 and 0xF5–0xFF
        // reach the final branch as 1-byte errors.
        if (b >= 0xC2 && b <= 0xDF) {
            width = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            width = 3;
            // For example, E0 80 80 fails because its second byte, 0x80, is below 0xA0.
            if (b == 0xE0) lo = 0xA0;  // no overlong forms
            if (b == 0xED) hi = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            width = 4;
            if (b == 0xF0) lo = 0x90;  // no overlong forms
            if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            return invalid(1);
        }
        for (std::size_t k = 1; k < width; ++k) {
            // The sequence is cut off by the end of the text; the bytes of it seen so far were
            // valid.
            if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            const unsigned char c = s[i + k];
            const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
            // k counts the bytes before the bad one: F0 90 41 gives "invalid utf-8 sequence of 2
            // bytes".
            if (!ok) return invalid(k);
        }
        i += width;
    }
    return std::nullopt;
}

// --- Reader ----------------------------------------------------------------------------------------------

template <class T>
Result<T> Reader::read_le(const char* what) {
    // On failure the position is left where it was.
    if (remaining() < sizeof(T)) return std::unexpected(fmt::format("Unexpected EOF reading {}", what));
    T value;
    // memcpy avoids an unaligned load from the mapping.
    std::memcpy(&value, bytes_.data() + position_, sizeof(T));
    position_ += sizeof(T);
    return value;
}

Result<std::uint8_t> Reader::read_u8() { return read_le<std::uint8_t>("u8"); }
Result<std::uint32_t> Reader::read_u32() { return read_le<std::uint32_t>("u32"); }
Result<std::int32_t> Reader::read_i32() { return read_le<std::int32_t>("i32"); }
Result<float> Reader::read_f32() { return read_le<float>("f32"); }
Result<std::uint64_t> Reader::read_u64() { return read_le<std::uint64_t>("u64"); }

Result<std::string_view> Reader::read_string_view() {
    Result<std::uint64_t> length = read_u64();
    if (!length) return std::unexpected(std::move(length.error()));
    // The length is compared with the remaining bytes before anything depends on it, so a huge
    // length fails without allocating, and the size_t cast below cannot truncate.
    if (*length > remaining())
        return std::unexpected(fmt::format("Unexpected EOF reading string of length {}", *length));
    const std::string_view text(reinterpret_cast<const char*>(bytes_.data() + position_),
                                static_cast<std::size_t>(*length));
    // The cursor moves past the text only after it validates; on failure it stays just past the
    // length field.
    if (auto error = utf8_error(text)) return std::unexpected(fmt::format("Invalid UTF-8 in string: {}", *error));
    position_ += text.size();
    return text;
}

Result<std::string> Reader::read_string() {
    Result<std::string_view> text = read_string_view();
    if (!text) return std::unexpected(std::move(text.error()));
    return std::string(*text);
}

// Arrays are walked with an explicit stack of the arrays still open, so that a deeply nested value cannot
// exhaust the call stack; arrays of fixed-size elements are passed over in one step.
Result<void> Reader::skip_value(std::uint32_t type) {
    // One entry per array whose elements must be walked one at a time: strings, nested arrays or
    // elements of an unknown type.
    struct OpenArray {
        std::uint32_t element_type;
        std::uint64_t left;  // elements still to skip
    };
    std::vector<OpenArray> open;
    std::uint32_t current = type;
    for (;;) {
        // This also catches unknown element types inside an array: their width is 0, so the array
        // was pushed and the first element lands here.
        if (current > kLastValueType) return std::unexpected(fmt::format("Unknown metadata value type: {}", current));
        if (current == static_cast<std::uint32_t>(GgufValueType::String)) {
            Result<std::string_view> text = read_string_view();
            if (!text) return std::unexpected(std::move(text.error()));
        } else if (current == static_cast<std::uint32_t>(GgufValueType::Array)) {
            // The arrays still open are exactly this one's ancestors.
            if (open.size() >= kMaxArrayNesting)
                return std::unexpected(fmt::format("Metadata arrays nested more than {} deep", kMaxArrayNesting));
            // An array header is a u32 element type followed by a u64 count.
            Result<std::uint32_t> element_type = read_u32();
            if (!element_type) return std::unexpected(std::move(element_type.error()));
            Result<std::uint64_t> count = read_u64();
            if (!count) return std::unexpected(std::move(count.error()));
            const std::uint64_t width = fixed_size(*element_type);
            // An array with count 0 pushes nothing and is passed over, whatever its element type.
            if (*count != 0 && width != 0) {
                // Element by element, the skip would fail at the first element past the end.
                const std::optional<std::uint64_t> bytes = checked_mul(*count, width);
                // An overflowing product is reported as the same EOF; for example, 2^62 elements
                // of u64.
                if (!bytes || *bytes > remaining()) return std::unexpected(std::string(kSkipEof));
                position_ += static_cast<std::size_t>(*bytes);
            } else if (*count != 0) {
                // Example: an array of 2 string arrays pushes {Array, 2}; each inner header then
                // pushes {String, 3}, which is popped once its strings are read.
                open.push_back({*element_type, *count});
            }
        } else {
            // A scalar; the width is nonzero here because every id up to F64 other than String and
            // Array has a size.
            const std::uint64_t width = fixed_size(current);
            if (width > remaining()) return std::unexpected(std::string(kSkipEof));
            position_ += static_cast<std::size_t>(width);
        }
        // The next element of the innermost array that still has one.
        while (!open.empty() && open.back().left == 0) open.pop_back();
        // This is reached at once for a top-level scalar or string, and after the last element for
        // an array.
        if (open.empty()) return {};
        --open.back().left;
        current = open.back().element_type;
    }
}

// --- GgufFile --------------------------------------------------------------------------------------------

Result<GgufFile> GgufFile::open(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor from leaking into child processes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("Failed to open GGUF file: {}", files::os_error_text(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(fmt::format("Failed to open GGUF file: {}", files::os_error_text(err)));
    }
    // A negative st_size is treated as an empty file.
    const auto file_size = static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size);
    if (file_size > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
        ::close(fd);
        return std::unexpected(std::string("Failed to mmap GGUF file: memory map length overflows isize"));
    }
    // mmap refuses a length of 0, so an empty file maps one byte; that byte is never read because
    // the header-size check below returns first.
    const std::size_t map_length = file_size == 0 ? 1 : static_cast<std::size_t>(file_size);
    void* mapping = ::mmap(nullptr, map_length, PROT_READ, MAP_SHARED, fd, 0);
    // errno is saved before close, which may overwrite it.
    const int map_errno = errno;
    ::close(fd);  // the mapping keeps the file alive
    if (mapping == MAP_FAILED)
        return std::unexpected(fmt::format("Failed to mmap GGUF file: {}", files::os_error_text(map_errno)));

    // Returning std::unexpected destroys out, and its destructor calls release.
    GgufFile out;  // owns the mapping from here: every early return unmaps it
    out.base_ = static_cast<const std::uint8_t*>(mapping);
    out.map_length_ = map_length;
    out.file_size_ = file_size;

    // The header is 4 + 4 + 8 + 8 bytes, so the four unchecked dereferences below cannot meet an
    // error.
    if (file_size < 24) return std::unexpected(std::string("GGUF file too small for header"));
    Reader reader(std::span<const std::uint8_t>(out.base_, static_cast<std::size_t>(file_size)));
    const std::uint32_t magic = *reader.read_u32();
    const std::uint32_t version = *reader.read_u32();
    const std::uint64_t tensor_count = *reader.read_u64();
    const std::uint64_t metadata_count = *reader.read_u64();
    if (magic != kGgufMagic)
        return std::unexpected(fmt::format("Bad GGUF magic: 0x{:08x} (expected 0x{:08x})", magic, kGgufMagic));
    // Both counts are used only as loop bounds, and every entry they govern is read with a bounds
    // check.
    if (version != 2 && version != 3)
        return std::unexpected(fmt::format("Unsupported GGUF version: {} (supported: 2-3)", version));
    out.version_ = version;
    logger().info("GGUF v{}: {} tensors, {} metadata KV pairs, {:.1f} GB", version, tensor_count, metadata_count,
                  static_cast<double>(file_size) / 1e9);

    // Metadata. Counts come from the file: nothing is reserved by them, every entry is read (and so
    // bounds-checked) before it is stored.
    for (std::uint64_t i = 1; i <= metadata_count; ++i) {
        Result<std::string> key = reader.read_string();
        if (!key) return std::unexpected(std::move(key.error()));
        Result<std::uint32_t> type = reader.read_u32();
        if (!type) return std::unexpected(std::move(type.error()));
        // The alignment is never stored in metadata; if the key repeats, the last value wins.
        if (*key == kAlignmentKey) {
            Result<std::uint64_t> alignment = read_alignment(reader, *type);
            if (!alignment) return std::unexpected(std::move(alignment.error()));
            out.alignment_ = *alignment;
        } else if (std::optional<Result<GgufMetaValue>> value =
                       is_kept_key(*key) ? read_kept_value(reader, *type) : std::nullopt) {
            // A value here means a kept key with a kept type; an error inside it means the read
            // itself failed.
            if (!*value) return std::unexpected(std::move(value->error()));
            // A repeated kept key keeps its last value.
            out.metadata_.insert_or_assign(std::move(*key), std::move(**value));
        } else {
            // Everything else is skipped, including kept keys stored with a type that is not kept.
            Result<void> skipped = reader.skip_value(*type);
            if (!skipped) return std::unexpected(std::move(skipped.error()));
        }
        // Progress is logged every 100 entries.
        if (i % 100 == 0) logger().debug("Parsed {}/{} metadata entries", i, metadata_count);
    }

    // Tensor directory.
    for (std::uint64_t i = 0; i < tensor_count; ++i) {
        GgufTensorInfo info;
        Result<std::string> name = reader.read_string();
        if (!name) return std::unexpected(std::move(name.error()));
        info.name = std::move(*name);
        Result<std::uint32_t> n_dims = reader.read_u32();
        if (!n_dims) return std::unexpected(std::move(n_dims.error()));
        // Reserve only what the remaining bytes can hold; a count beyond them fails as its first missing
        // dimension would.
        if (*n_dims > reader.remaining() / 8) return std::unexpected(std::string("Unexpected EOF reading u64"));
        info.dims.reserve(*n_dims);
        // The product of the dimensions; nullopt when it does not fit 64 bits (a zero dimension makes it 0
        // whatever the others are).
        std::optional<std::uint64_t> n_elements = 1;
        bool has_zero = false;
        for (std::uint32_t d = 0; d < *n_dims; ++d) {
            // The check above guarantees 8 × n_dims bytes remain, so this read cannot fail.
            const std::uint64_t dim = *reader.read_u64();
            info.dims.push_back(dim);
            has_zero = has_zero || dim == 0;
            // Once the product overflows it stays nullopt for the remaining dimensions.
            if (n_elements) n_elements = checked_mul(*n_elements, dim);
        }
        // For example, dims [2^40, 2^40, 0] overflow at the second dimension, yet the zero still
        // yields 0 elements.
        if (has_zero) n_elements = 0;
        Result<std::uint32_t> type_id = reader.read_u32();
        if (!type_id) return std::unexpected(std::move(type_id.error()));
        Result<GgmlType> type = ggml_type_from_u32(*type_id);
        if (!type) return std::unexpected(std::move(type.error()));
        info.ggml_type = *type;
        Result<std::uint64_t> offset = reader.read_u64();
        if (!offset) return std::unexpected(std::move(offset.error()));
        info.offset = *offset;
        // The overflow is reported only after the type and offset are read, so an unknown type id
        // is reported first.
        if (!n_elements)
            return std::unexpected(fmt::format("Tensor '{}': element count overflows 64 bits (dims [{}])",
                                               info.name, fmt::join(info.dims, ", ")));
        info.n_elements = *n_elements;
        // tensor_names_ keeps every name, duplicates included, while the map below lets a later
        // entry replace an earlier one.
        out.tensor_names_.push_back(info.name);
        // The name is copied because info is moved into the map in the same call.
        std::string key = info.name;
        out.tensors_.insert_or_assign(std::move(key), std::move(info));
    }

    // The position is at most the file size, so rounding up cannot wrap.
    const std::uint64_t end = reader.position();
    // Example: a directory ending at 1000 with alignment 32 gives (1000 + 31) / 32 × 32 = 1024.
    out.data_offset_ = (end + out.alignment_ - 1) / out.alignment_ * out.alignment_;
    logger().info("GGUF parsed: {} tensors, data starts at offset {} ({:.1f} MB header+metadata)",
                  out.tensors_.size(), out.data_offset_, static_cast<double>(out.data_offset_) / 1e6);

    // The per-type summary is built only when info-level logging is enabled.
    if (logger().should_log(spdlog::level::info)) {
        std::map<std::string_view, std::uint64_t> counts;
        // Counting over the map means a duplicated tensor name is counted only once.
        for (const auto& [tensor_name, info] : out.tensors_) ++counts[ggml_type_name(info.ggml_type)];
        std::vector<std::pair<std::string_view, std::uint64_t>> sorted(counts.begin(), counts.end());
        // Largest count first; equal counts by name, so the line is the same on every run.
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
            // Sorts by larger count first, then by name.
            return a.second != b.second ? a.second > b.second : a.first < b.first;
        });
        std::vector<std::string> parts;
        parts.reserve(sorted.size());
        for (const auto& [type_name, count] : sorted) parts.push_back(fmt::format("{}={}", type_name, count));
        logger().info("GGUF tensor types: {}", fmt::join(parts, ", "));
    }
    return out;
}

// base_ is swapped to null so that other's destructor unmaps nothing; version and alignment are
// simply copied.
GgufFile::GgufFile(GgufFile&& other) noexcept
    : version_(other.version_),
      tensor_names_(std::move(other.tensor_names_)),
      tensors_(std::move(other.tensors_)),
      metadata_(std::move(other.metadata_)),
      base_(std::exchange(other.base_, nullptr)),
      map_length_(std::exchange(other.map_length_, 0)),
      file_size_(std::exchange(other.file_size_, 0)),
      data_offset_(std::exchange(other.data_offset_, 0)),
      alignment_(other.alignment_) {
    // A moved-from container is valid but unspecified, so it is cleared to leave other visibly
    // empty.
    other.tensor_names_.clear();
    other.tensors_.clear();
    other.metadata_.clear();
}

GgufFile& GgufFile::operator=(GgufFile&& other) noexcept {
    // A self-move would otherwise unmap the mapping it is meant to keep.
    if (this != &other) {
        // The current mapping is unmapped before other's is taken over.
        release();
        version_ = other.version_;
        tensor_names_ = std::move(other.tensor_names_);
        tensors_ = std::move(other.tensors_);
        metadata_ = std::move(other.metadata_);
        other.tensor_names_.clear();
        other.tensors_.clear();
        other.metadata_.clear();
        base_ = std::exchange(other.base_, nullptr);
        map_length_ = std::exchange(other.map_length_, 0);
        file_size_ = std::exchange(other.file_size_, 0);
        data_offset_ = std::exchange(other.data_offset_, 0);
        alignment_ = other.alignment_;
    }
    return *this;
}

GgufFile::~GgufFile() { release(); }

void GgufFile::release() noexcept {
    // munmap takes a non-const pointer; the mapping itself was created PROT_READ.
    if (base_ != nullptr) ::munmap(const_cast<std::uint8_t*>(base_), map_length_);
    // Resetting base_ makes a second call unmap nothing.
    base_ = nullptr;
    map_length_ = 0;
}

const GgufTensorInfo* GgufFile::find_tensor(std::string_view name) const {
    // The transparent hash and equal_to<> let a string_view search the map without building a
    // std::string.
    auto it = tensors_.find(name);
    return it == tensors_.end() ? nullptr : &it->second;
}

Result<std::span<const std::uint8_t>> GgufFile::tensor_data(const GgufTensorInfo& info) const {
    // In 128 bits: offset and size come from the file and may be anything up to 2^64 − 1.
    const unsigned __int128 blocks =
        (static_cast<unsigned __int128>(info.n_elements) + ggml_block_elements(info.ggml_type) - 1) /
        ggml_block_elements(info.ggml_type);
    // blocks × bytes per block stays below 2^64 × 292, which fits in 128 bits; for example, Q4_0
    // with 100 elements gives (100 + 31) / 32 = 4 blocks and 72 bytes.
    const unsigned __int128 size = blocks * ggml_block_bytes(info.ggml_type);
    const unsigned __int128 start = static_cast<unsigned __int128>(data_offset_) + info.offset;
    const unsigned __int128 end = start + size;
    // end ≤ file_size also keeps start and size within size_t for the casts below; a tensor with 0
    // elements yields an empty span.
    if (end > file_size_)
        return std::unexpected(fmt::format("Tensor '{}' data [{}..{}) exceeds file size {}", info.name,
                                           format_u128(start), format_u128(end), file_size_));
    return std::span<const std::uint8_t>(base_ + static_cast<std::size_t>(start), static_cast<std::size_t>(size));
}

Result<std::vector<float>> GgufFile::dequantize_tensor(const GgufTensorInfo& info) const {
    Result<std::span<const std::uint8_t>> bytes = tensor_data(info);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The span covers the rounded-up block count, while dequantize_raw_data decodes whole blocks
    // only and leaves any partial last block at zero.
    return dequantize_raw_data(info.ggml_type, *bytes, info.n_elements);
}

std::optional<SharedExpertTensorNames> GgufFile::find_shared_expert_tensors(std::uint64_t layer) const {
    // Only the gate tensor is looked up; the up and down names are formatted without checking that
    // those tensors exist.
    std::string gate = fmt::format("blk.{}.ffn_gate_shexp.weight", layer);
    if (!tensors_.contains(gate)) return std::nullopt;
    return SharedExpertTensorNames{std::move(gate), fmt::format("blk.{}.ffn_up_shexp.weight", layer),
                                   fmt::format("blk.{}.ffn_down_shexp.weight", layer)};
}

}  // namespace orvane::gguf
