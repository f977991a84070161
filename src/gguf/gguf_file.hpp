#pragma once
// Read-only access to a GGUF model file (container versions 2 and 3).
//
// GgufFile::open maps the whole file, checks the header, keeps the few metadata values the loaders use,
// skips (and validates) the rest, and reads the tensor directory, all in one forward pass that reads no
// tensor data. Tensor bytes are handed out as views borrowed from the mapping; no view may outlive the
// GgufFile. An open file is immutable; any number of threads may read from it at once.
//
// Every count, length and offset read from the file is checked against the bytes that remain before it is
// used: a malformed file ends the open with an error text, never with a read outside the mapping, a wrapped
// size or an allocation sized by a count alone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "gguf/ggml_type.hpp"

namespace orvane::gguf {

inline constexpr std::uint32_t kGgufMagic = 0x46554747;  // the bytes "GGUF"
inline constexpr std::uint64_t kDefaultAlignment = 32;

// GGUF metadata value-type ids.
enum class GgufValueType : std::uint32_t {
    U8 = 0,
    I8 = 1,
    U16 = 2,
    I16 = 3,
    U32 = 4,
    I32 = 5,
    F32 = 6,
    Bool = 7,
    String = 8,
    Array = 9,
    U64 = 10,
    I64 = 11,
    F64 = 12,
};

// One entry of the tensor directory.
struct GgufTensorInfo {
    std::string name;
    std::vector<std::uint64_t> dims;  // in file order
    std::uint64_t offset = 0;         // relative to the start of the data section
    std::uint64_t n_elements = 1;     // product of dims (1 for no dimensions)
    GgmlType ggml_type = GgmlType::F32;
};

// A kept metadata value: uint32, uint64, int32, float32, bool or string.
using GgufMetaValue = std::variant<std::uint32_t, std::uint64_t, std::int32_t, float, bool, std::string>;

// Hash and equality that let the maps be searched with a string_view.
struct GgufStringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using GgufTensorMap = std::unordered_map<std::string, GgufTensorInfo, GgufStringHash, std::equal_to<>>;
using GgufMetadataMap = std::unordered_map<std::string, GgufMetaValue, GgufStringHash, std::equal_to<>>;

// The metadata keys whose values are kept (with value type uint32, int32, float32, bool, string or uint64).
inline constexpr std::array<std::string_view, 4> kKeptMetadataKeys{
    "general.name", "general.architecture", "general.file_type", "general.quantization_version"};

// The key that sets the data section's alignment (a uint32 power of two; 32 when absent).
inline constexpr std::string_view kAlignmentKey = "general.alignment";

// Array values may hold arrays; nesting deeper than this is refused.
inline constexpr std::size_t kMaxArrayNesting = 64;

// A cursor over bytes; multi-byte values are little-endian. Never reads outside its bytes.
class Reader {
public:
    // A cursor at `position` (at most the end of the bytes).
    explicit Reader(std::span<const std::uint8_t> bytes, std::size_t position = 0)
        : bytes_(bytes), position_(position < bytes.size() ? position : bytes.size()) {}

    // The value, advancing 1, 4, 4, 4 or 8 bytes; or "Unexpected EOF reading u8" (u32, i32, f32, u64).
    Result<std::uint8_t> read_u8();
    Result<std::uint32_t> read_u32();
    Result<std::int32_t> read_i32();
    Result<float> read_f32();
    Result<std::uint64_t> read_u64();

    // A u64 length and that many bytes of valid UTF-8: "Unexpected EOF reading string of length {}",
    // "Invalid UTF-8 in string: {}".
    Result<std::string> read_string();
    // The same checks, the bytes returned as a view of the input instead of a copy.
    Result<std::string_view> read_string_view();

    // Advances past one value of the given GGUF value type. Strings (also inside arrays) are validated as
    // read_string does. Errors: "Unknown metadata value type: {}", "Unexpected EOF while skipping metadata
    // value", the read errors of the element type, count and strings, and "Metadata arrays nested more than
    // 64 deep".
    Result<void> skip_value(std::uint32_t type);

    std::size_t position() const { return position_; }
    std::size_t remaining() const { return bytes_.size() - position_; }

private:
    template <class T>
    Result<T> read_le(const char* what);

    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// Checks that bytes are valid UTF-8; on failure the decoder's text, e.g. "invalid utf-8 sequence of 1 bytes
// from index 3" or "incomplete utf-8 byte sequence from index 5".
std::optional<std::string> utf8_error(std::string_view bytes);

// Names of a layer's shared-expert tensors.
struct SharedExpertTensorNames {
    std::string gate;
    std::string up;
    std::string down;
};

// One GGUF file, mapped read-only and shared. Move-only; unmapped on destruction.
class GgufFile {
public:
    // Maps the file and reads its header, metadata and tensor directory. Errors: "Failed to open GGUF file:
    // {}", "Failed to mmap GGUF file: {}", "GGUF file too small for header", "Bad GGUF magic: 0x{:08x}
    // (expected 0x46554747)", "Unsupported GGUF version: {} (supported: 2-3)", the Reader's errors, "Unknown
    // GGML type: {}", "Invalid GGUF alignment: …" and "Tensor '{}': element count overflows 64 bits (dims
    // [...])". Nothing stays open or mapped after a failure. A tensor whose data runs past the end of the
    // file is accepted here and refused by tensor_data.
    static Result<GgufFile> open(const std::filesystem::path& path);

    GgufFile(GgufFile&& other) noexcept;
    GgufFile& operator=(GgufFile&& other) noexcept;
    GgufFile(const GgufFile&) = delete;
    GgufFile& operator=(const GgufFile&) = delete;
    ~GgufFile();

    std::uint32_t version() const { return version_; }
    // Every tensor name in file order, duplicates kept.
    const std::vector<std::string>& tensor_names() const { return tensor_names_; }
    // The directory by name; a later duplicate replaced the earlier entry.
    const GgufTensorMap& tensors() const { return tensors_; }
    // The kept metadata values (see kKeptMetadataKeys).
    const GgufMetadataMap& metadata() const { return metadata_; }
    // Absolute file offset of the data section: the end of the directory rounded up to the alignment.
    std::uint64_t data_offset() const { return data_offset_; }
    std::uint64_t alignment() const { return alignment_; }
    std::uint64_t file_size() const { return file_size_; }

    // The directory entry of a name, or null.
    const GgufTensorInfo* find_tensor(std::string_view name) const;

    // The tensor's encoded bytes (ceil(n_elements / block) × block bytes from data_offset + offset),
    // borrowed from the mapping; "Tensor '{}' data [{}..{}) exceeds file size {}" when they run past the end.
    Result<std::span<const std::uint8_t>> tensor_data(const GgufTensorInfo& info) const;

    // The tensor's n_elements values as f32 (see dequant.hpp); the errors of tensor_data, or
    // "Dequantization not implemented for {}".
    Result<std::vector<float>> dequantize_tensor(const GgufTensorInfo& info) const;

    // "blk.{layer}.ffn_gate_shexp.weight" and its up and down names when the gate tensor exists (the other
    // two are not looked up); nothing otherwise.
    std::optional<SharedExpertTensorNames> find_shared_expert_tensors(std::uint64_t layer) const;

private:
    GgufFile() = default;
    void release() noexcept;

    std::uint32_t version_ = 0;
    std::vector<std::string> tensor_names_;
    GgufTensorMap tensors_;
    GgufMetadataMap metadata_;
    const std::uint8_t* base_ = nullptr;
    std::size_t map_length_ = 0;
    std::uint64_t file_size_ = 0;
    std::uint64_t data_offset_ = 0;
    std::uint64_t alignment_ = kDefaultAlignment;
};

}  // namespace orvane::gguf
