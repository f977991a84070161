/*
 * Reads safetensors files by memory-mapping each file whole. open() decodes the 8-byte
 * little-endian header length and the JSON header into a TensorMap. tensor_data and typed_range
 * then hand out spans into the mapping, checked against the file size and the tensor's shape.
 * MmapSafetensors owns the mapping until release(), and a move passes it on, leaving the source
 * empty. The file also parses the model's index JSON, rejecting shard names that could lead
 * outside the model directory.
 */
#include "weights/safetensors_io.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/checked.hpp"
#include "core/files.hpp"
#include "core/logging.hpp"
#include "weights/config.hpp"

namespace orvane::weights::safetensors_io {

namespace {

using nlohmann::json;

// One dtype: the string used in file headers, the name used in messages, and the byte size of one
// element.
struct DtypeRow {
    Dtype dtype;
    std::string_view header;
    std::string_view name;
    std::size_t width;
};

// row() indexes this table by the numeric value of a Dtype, so the rows must follow Dtype's
// enumerator order; parse_dtype instead scans it by header string.
constexpr std::array<DtypeRow, 12> kDtypes{{
    {Dtype::Bool, "BOOL", "Bool", 1},
    {Dtype::U8, "U8", "U8", 1},
    {Dtype::I8, "I8", "I8", 1},
    {Dtype::I16, "I16", "I16", 2},
    {Dtype::I32, "I32", "I32", 4},
    {Dtype::I64, "I64", "I64", 8},
    {Dtype::F16, "F16", "F16", 2},
    {Dtype::Bf16, "BF16", "Bf16", 2},
    {Dtype::F32, "F32", "F32", 4},
    {Dtype::F64, "F64", "F64", 8},
    {Dtype::F8E4M3, "F8_E4M3", "F8E4M3", 1},
    {Dtype::F8E5M2, "F8_E5M2", "F8E5M2", 1},
}};

const DtypeRow& row(Dtype dtype) {
    const auto index = static_cast<std::size_t>(dtype);
    // An out-of-range enum value throws instead of indexing past the table.
    ORVANE_CHECK(index < kDtypes.size(), "invalid Dtype value {}", index);
    return kDtypes[index];
}

spdlog::logger& logger() {
    // Function-local static, so the logger is looked up once, on first use.
    static spdlog::logger& l = log::target("orvane::weights::safetensors_io");
    return l;
}

using files::os_error_text;

// Converts one header entry. Errors name the tensor and what is wrong with it.
Result<TensorInfo> convert_entry(const std::string& name, const json& entry) {
    const json* dtype = nullptr;
    const json* shape = nullptr;
    const json* offsets = nullptr;
    // Two shapes of entry are accepted: an object with named fields, or an array [dtype, shape,
    // data_offsets]; anything else is rejected with the tensor's name.
    if (entry.is_object()) {
        auto find = [&](const char* key) -> const json* {
            auto it = entry.find(key);
            return it == entry.end() ? nullptr : &*it;
        };
        dtype = find("dtype");
        shape = find("shape");
        offsets = find("data_offsets");
        if (dtype == nullptr) return std::unexpected(fmt::format("missing field `dtype` for tensor {}", name));
        if (shape == nullptr) return std::unexpected(fmt::format("missing field `shape` for tensor {}", name));
        if (offsets == nullptr)
            return std::unexpected(fmt::format("missing field `data_offsets` for tensor {}", name));
    } else if (entry.is_array() && entry.size() == 3) {
        dtype = &entry[0];
        shape = &entry[1];
        offsets = &entry[2];
    } else {
        return std::unexpected(fmt::format(
            "invalid entry for tensor {}: expected an object or an array of 3 elements", name));
    }

    TensorInfo info;
    if (!dtype->is_string())
        return std::unexpected(fmt::format("invalid dtype for tensor {}: expected a string", name));
    std::optional<Dtype> parsed = parse_dtype(dtype->get_ref<const std::string&>());
    if (!parsed)
        return std::unexpected(
            fmt::format("unknown dtype \"{}\" for tensor {}", dtype->get_ref<const std::string&>(), name));
    info.dtype = *parsed;

    if (!shape->is_array())
        return std::unexpected(fmt::format("invalid shape for tensor {}: expected an array", name));
    info.shape.reserve(shape->size());
    for (const json& dim : *shape) {
        // Negative, fractional or non-numeric dimensions are rejected; a shape of [] is accepted
        // and counts as one element.
        if (!dim.is_number_unsigned())
            return std::unexpected(
                fmt::format("invalid shape for tensor {}: dimensions must be non-negative integers", name));
        info.shape.push_back(dim.get<std::uint64_t>());
    }

    if (!offsets->is_array() || offsets->size() != 2 || !(*offsets)[0].is_number_unsigned() ||
        !(*offsets)[1].is_number_unsigned())
        return std::unexpected(fmt::format(
            "invalid data_offsets for tensor {}: expected two non-negative integers", name));
    // The two offsets are not checked against each other or the file here; tensor_data does that
    // on each access.
    info.data_offsets = {(*offsets)[0].get<std::uint64_t>(), (*offsets)[1].get<std::uint64_t>()};
    return info;
}

Result<TensorMap> parse_header(const char* begin, const char* end) {
    json header;
    try {
        // JSON parse exceptions become error text, so a bad header makes open() return a
        // HeaderParse error instead of throwing.
        header = json::parse(begin, end);
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!header.is_object()) return std::unexpected(std::string("the header is not a JSON object"));
    TensorMap tensors;
    tensors.reserve(header.size());
    for (const auto& [name, entry] : header.items()) {
        // The free-form metadata entry is not a tensor and is skipped.
        if (name == "__metadata__") continue;
        Result<TensorInfo> info = convert_entry(name, entry);
        if (!info) return std::unexpected(std::move(info.error()));
        tensors.insert_or_assign(name, std::move(*info));
    }
    return tensors;
}

// Whether a shard name stays inside the model directory once joined to it. A NUL byte would cut the name
// short when it reaches the system, so that another file than the one named would be opened.
bool stays_inside(const std::string& shard) {
    // Examples: "model-00001.safetensors" and "sub/shard.safetensors" pass; "", "/x", "../x" and
    // "a/../b" fail, the last because any ".." component is refused.
    if (shard.empty() || shard.find('\0') != std::string::npos) return false;
    std::filesystem::path p(shard);
    if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
    for (const auto& component : p)
        if (component == "..") return false;
    return true;
}

// A name as it appears in a message: control characters (a NUL above all, which would end the text where it
// is handed on as a C string) written as \xNN.
std::string printable(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // Example: "a\nb" becomes "a\x0ab"; DEL becomes \x7f, and bytes from 0x80 up pass through
        // unchanged.
        if (byte < 0x20 || byte == 0x7f)
            out += fmt::format("\\x{:02x}", byte);
        else
            out += c;
    }
    return out;
}

}  // namespace

std::size_t dtype_width(Dtype dtype) { return row(dtype).width; }
std::string_view dtype_name(Dtype dtype) { return row(dtype).name; }
std::string_view dtype_header_string(Dtype dtype) { return row(dtype).header; }

std::optional<Dtype> parse_dtype(std::string_view text) {
    // Exact, case-sensitive match on the header string: "BF16" gives Bf16, "bf16" gives nullopt.
    for (const DtypeRow& r : kDtypes)
        if (r.header == text) return r.dtype;
    return std::nullopt;
}

std::optional<std::uint64_t> TensorInfo::element_count() const {
    // Starts at 1, so an empty shape counts one element; a product that overflows 64 bits gives
    // nullopt. Example: shape {2, 3} gives 6.
    std::optional<std::uint64_t> count = 1;
    for (std::uint64_t dim : shape)
        if (!(count = checked_mul(*count, dim))) return std::nullopt;
    return count;
}

std::string SafetensorsError::message() const {
    switch (kind_) {
        case Kind::Io: return fmt::format("IO error: {}", detail_);
        case Kind::HeaderTooSmall: return "File too small to contain header";
        case Kind::HeaderParse: return fmt::format("Header parse error: {}", detail_);
        case Kind::TensorNotFound: return fmt::format("Tensor not found: {}", detail_);
        case Kind::OutOfBounds: return fmt::format("Data offset out of bounds for tensor {}", detail_);
    }
    unreachable();
}

std::size_t page_size() {
    static const std::size_t size = [] {
        long value = ::sysconf(_SC_PAGESIZE);
        // Falls back to 4096 bytes if sysconf fails or returns a non-positive value; the value is
        // computed once.
        return value > 0 ? static_cast<std::size_t>(value) : std::size_t{4096};
    }();
    return size;
}

StResult<MmapSafetensors> MmapSafetensors::open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(SafetensorsError::io(os_error_text(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(SafetensorsError::io(os_error_text(err)));
    }
    // The size must fit a signed pointer difference, so that later byte counts and offsets within
    // the mapping stay representable.
    if (st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
        ::close(fd);
        return std::unexpected(SafetensorsError::io("memory map length overflows isize"));
    }
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    // An empty file is mapped with length 1 because mmap rejects length 0; the size check below
    // then rejects it as too small for a header.
    const std::size_t map_length = file_size == 0 ? 1 : static_cast<std::size_t>(file_size);
    void* mapping = ::mmap(nullptr, map_length, PROT_READ, MAP_SHARED, fd, 0);
    // errno is saved before close(), which could overwrite it.
    const int map_errno = errno;
    ::close(fd);  // the mapping keeps the file alive
    if (mapping == MAP_FAILED) return std::unexpected(SafetensorsError::io(os_error_text(map_errno)));

    MmapSafetensors out;  // owns the mapping from here: every early return unmaps it
    out.base_ = static_cast<const std::uint8_t*>(mapping);
    out.map_length_ = map_length;
    out.file_size_ = file_size;

    if (file_size < 8) return std::unexpected(SafetensorsError::header_too_small());
    std::uint64_t header_length = 0;
    // The first 8 bytes are the header length, little-endian: bytes 10 00 00 00 00 00 00 00 give
    // 16.
    for (int i = 7; i >= 0; --i) header_length = (header_length << 8) | out.base_[i];
    // Compared against file_size - 8 rather than adding 8 to header_length, so a huge length
    // cannot wrap.
    if (header_length > file_size - 8) return std::unexpected(SafetensorsError::header_too_small());

    const char* header = reinterpret_cast<const char*>(out.base_ + 8);
    Result<TensorMap> tensors = parse_header(header, header + header_length);
    if (!tensors) return std::unexpected(SafetensorsError::header_parse(std::move(tensors.error())));
    out.tensors_ = std::move(*tensors);
    // Tensor offsets in the header are relative to this position, just past the header.
    out.data_start_ = 8 + header_length;

    (void)::madvise(mapping, map_length, MADV_SEQUENTIAL);  // advice only; a failure changes nothing

    logger().info("Opened {} — {} tensors, {:.1f} MB data", path.string(), out.tensors_.size(),
                  static_cast<double>(file_size - out.data_start_) / 1048576.0);
    return out;
}

// The source's pointer is nulled, so its destructor does not unmap the memory now owned here.
MmapSafetensors::MmapSafetensors(MmapSafetensors&& other) noexcept
    : tensors_(std::move(other.tensors_)),
      base_(std::exchange(other.base_, nullptr)),
      map_length_(std::exchange(other.map_length_, 0)),
      file_size_(std::exchange(other.file_size_, 0)),
      data_start_(std::exchange(other.data_start_, 0)) {
    // A moved-from map's contents are unspecified; clearing it leaves the source with no tensors
    // that would point at memory it no longer owns.
    other.tensors_.clear();
}

MmapSafetensors& MmapSafetensors::operator=(MmapSafetensors&& other) noexcept {
    if (this != &other) {
        // Unmaps this object's current mapping before taking the other's; the self-check keeps
        // self-assignment from unmapping the only copy.
        release();
        tensors_ = std::move(other.tensors_);
        other.tensors_.clear();
        base_ = std::exchange(other.base_, nullptr);
        map_length_ = std::exchange(other.map_length_, 0);
        file_size_ = std::exchange(other.file_size_, 0);
        data_start_ = std::exchange(other.data_start_, 0);
    }
    return *this;
}

MmapSafetensors::~MmapSafetensors() { release(); }

void MmapSafetensors::release() noexcept {
    // Resets base_ and map_length_, so a second release() or the destructor after it does nothing.
    if (base_ != nullptr) ::munmap(const_cast<std::uint8_t*>(base_), map_length_);
    base_ = nullptr;
    map_length_ = 0;
}

StResult<std::span<const std::uint8_t>> MmapSafetensors::tensor_data(std::string_view name) const {
    auto it = tensors_.find(name);
    if (it == tensors_.end()) return std::unexpected(SafetensorsError::tensor_not_found(std::string(name)));
    const auto [begin, end] = it->second.data_offsets;
    // data_start_ <= file_size_ holds since open; compare against what is left so nothing can wrap.
    if (begin > end || end > file_size_ - data_start_)
        return std::unexpected(SafetensorsError::out_of_bounds(std::string(name)));
    return std::span<const std::uint8_t>(base_ + data_start_ + begin, static_cast<std::size_t>(end - begin));
}

StResult<std::span<const std::uint8_t>> MmapSafetensors::typed_range(std::string_view name,
                                                                     std::size_t width) const {
    auto bytes = tensor_data(name);
    if (!bytes) return bytes;
    // Cannot miss: tensor_data just found the name.
    const TensorInfo& info = tensors_.find(name)->second;
    const std::size_t dtype_bytes = dtype_width(info.dtype);
    // A width that differs from the dtype's throws, while a shape/range disagreement returns an
    // error. Example: shape {4, 8} in BF16 needs a range of exactly 64 bytes.
    ORVANE_CHECK(dtype_bytes == width, "Type size mismatch: requested {} bytes, tensor dtype is {} ({} bytes)",
                 width, dtype_name(info.dtype), dtype_bytes);
    // The count comes from the shape; a shape that disagrees with the byte range would read past it.
    std::optional<std::uint64_t> count = info.element_count();
    const std::optional<std::uint64_t> expected_bytes = count ? checked_mul(*count, width) : std::nullopt;
    if (!expected_bytes || *expected_bytes != bytes->size())
        return std::unexpected(SafetensorsError::out_of_bounds(std::string(name)));
    return bytes;
}

void MmapSafetensors::prefetch_tensor(std::string_view name) const {
    auto bytes = tensor_data(name);
    if (!bytes) return;  // unknown, or a range outside the mapping: nothing to read ahead
    const std::size_t page = page_size();
    const auto start = reinterpret_cast<std::uintptr_t>(bytes->data());
    // madvise needs a page-aligned start; with 4096-byte pages a start of 10000 rounds down to
    // 8192 and the length grows by 1808.
    const std::uintptr_t aligned = start - start % page;
    const std::size_t length = bytes->size() + static_cast<std::size_t>(start - aligned);
    (void)::madvise(reinterpret_cast<void*>(aligned), length, MADV_WILLNEED);
}

void MmapSafetensors::evict_page_cache() const {
    // Does nothing once the mapping has been released or moved away.
    if (base_ == nullptr) return;
    const std::size_t page = page_size();
    const auto start = reinterpret_cast<std::uintptr_t>(base_);
    // Same rounding as prefetch_tensor, over the whole mapping.
    const std::uintptr_t aligned = start - start % page;
    const std::size_t length = map_length_ + static_cast<std::size_t>(start - aligned);
    (void)::madvise(reinterpret_cast<void*>(aligned), length, MADV_DONTNEED);
}

// Any shard entry that is not a string, or whose name fails stays_inside, rejects the whole index.
// Names are made printable in the message.
Result<SafetensorsIndex> parse_safetensors_index(std::string_view text) {
    json document;
    try {
        document = json::parse(text);
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!document.is_object()) return std::unexpected(std::string("the index is not a JSON object"));
    auto map = document.find("weight_map");
    if (map == document.end()) return std::unexpected(std::string("missing field `weight_map`"));
    if (!map->is_object()) return std::unexpected(std::string("`weight_map` is not an object"));
    SafetensorsIndex index;
    index.weight_map.reserve(map->size());
    for (const auto& [name, shard] : map->items()) {
        if (!shard.is_string())
            return std::unexpected(fmt::format("shard of tensor {} is not a string", name));
        const std::string& file = shard.get_ref<const std::string&>();
        if (!stays_inside(file))
            return std::unexpected(
                fmt::format("shard \"{}\" of tensor {} is not a file name inside the model directory",
                            printable(file), printable(name)));
        index.weight_map.emplace(name, file);
    }
    return index;
}

// Produces the same error prefixes as ModelSource::index(), but stores nothing and rereads the
// file on every call.
Result<SafetensorsIndex> read_safetensors_index(const std::filesystem::path& model_dir) {
    Result<std::string> text = read_text_file(model_dir / kIndexFileName);
    if (!text) return std::unexpected(fmt::format("Failed to read safetensors index: {}", text.error()));
    Result<SafetensorsIndex> index = parse_safetensors_index(*text);
    if (!index) return std::unexpected(fmt::format("Failed to parse safetensors index: {}", index.error()));
    return index;
}

}  // namespace orvane::weights::safetensors_io
