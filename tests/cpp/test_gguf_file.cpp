// The GGUF container: files written by the gguf library read back as the library reads them (versions 2
// and 3, a custom alignment), the GGML type table against the library's block geometry, every refusal of a
// malformed file with its message (built byte by byte here), the bounds of tensor data, the kept and skipped
// metadata, the shared-expert names, the log lines, and ownership of the mapping.
//
// Library files come from tests/fixtures/make_gguf.py, found under $ORVANE_TEST_FIXTURES/gguf.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "gguf/ggml_type.hpp"
#include "gguf/gguf_file.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvane::gguf::GgmlType;
using orvane::gguf::GgufFile;
using orvane::gguf::GgufMetaValue;
using orvane::gguf::GgufTensorInfo;
using orvane::gguf::Reader;
using orvane::test_support::descriptors_of;
using orvane::test_support::LogCapture;
using orvane::test_support::mappings_of;
using orvane::test_support::TempDir;

// Used wherever a count or length must be one no file can satisfy. With a metadata count of
// 2^64-1, for example, one entry is read and parsing fails when the second key's length is
// missing.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Little-endian bytes of a GGUF file, appended field by field.
struct Bytes {
    // The file image built so far. Tests read it directly and sometimes overwrite bytes in place,
    // such as the magic.
    std::string s;

    template <class T>
    Bytes& le(T v) {
        char raw[sizeof(T)];
        // Copies the host's in-memory representation of v. This gives GGUF's little-endian layout
        // only when the host is little-endian.
        std::memcpy(raw, &v, sizeof(T));
        s.append(raw, sizeof(T));
        return *this;
    }
    // The parameter type fixes the width written, so u16(32) writes exactly two bytes. The
    // malformed cases rely on this to cut a field short on purpose.
    Bytes& u8(std::uint8_t v) { return le(v); }
    Bytes& u16(std::uint16_t v) { return le(v); }
    Bytes& u32(std::uint32_t v) { return le(v); }
    Bytes& i32(std::int32_t v) { return le(v); }
    Bytes& u64(std::uint64_t v) { return le(v); }
    Bytes& f32(float v) { return le(v); }
    // GGUF string layout: a u64 byte count, then the bytes with no terminator. The count is bytes,
    // not characters, so the emoji test string has length 4.
    Bytes& str(std::string_view text) {
        u64(text.size());
        s.append(text);
        return *this;
    }
    // Appends with no length prefix. Used for the magic and for payloads shorter than a length
    // declared just before them.
    Bytes& raw(std::string_view text) {
        s.append(text);
        return *this;
    }
    // A metadata key and its value type.
    Bytes& key(std::string_view name, std::uint32_t type) { return str(name).u32(type); }
    // A directory entry.
    Bytes& tensor(std::string_view name, const std::vector<std::uint64_t>& dims, std::uint32_t type,
                  std::uint64_t offset) {
        // Directory entry layout: name, u32 dimension count, one u64 per dimension, u32 GGML type
        // id, then a u64 offset. The bounds tests add that offset to the data section start.
        str(name).u32(static_cast<std::uint32_t>(dims.size()));
        for (std::uint64_t d : dims) u64(d);
        return u32(type).u64(offset);
    }
    // Appends zeros up to the next multiple. For example, size 70 padded to 32 adds (32 − 6) % 32
    // = 26 bytes and ends at 96. The outer modulo makes an already aligned size add nothing, and a
    // multiple of 1 never adds anything.
    Bytes& pad_to(std::size_t multiple) {
        s.append((multiple - s.size() % multiple) % multiple, '\0');
        return *this;
    }
    // Callers record this before padding to learn where the directory ends, then predict the data
    // offset from it.
    std::size_t size() const { return s.size(); }
};

// The 24-byte header: magic, u32 version, u64 tensor count, u64 metadata count. The counts are
// only declared; the caller appends whatever entries the case needs, or fewer.
Bytes header(std::uint32_t version, std::uint64_t tensors, std::uint64_t metadata) {
    Bytes b;
    // raw() returns an lvalue reference, so without the move the string would be copied out of the
    // local.
    return std::move(b.raw("GGUF").u32(version).u64(tensors).u64(metadata));
}

// GGUF value-type ids.
enum : std::uint32_t { kU8, kI8, kU16, kI16, kU32, kI32, kF32, kBool, kString, kArray, kU64, kI64, kF64 };
// The on-disk u32 id of a type, as directory entries and fixture JSON store it.
constexpr std::uint32_t id(GgmlType t) { return static_cast<std::uint32_t>(t); }

// Each test gets a fresh temporary directory, and its files live as long as the fixture.
class GgufFiles : public ::testing::Test {
protected:
    // By default every call writes the same name, so successive cases in one test replace
    // model.gguf. Returns the full path.
    fs::path write(const std::string& content, const std::string& name = "model.gguf") {
        dir_.write(name, content);
        return dir_.path() / name;
    }
    orvane::Result<GgufFile> open(const std::string& content) { return GgufFile::open(write(content)); }
    // Turns a failed open into an exception carrying the message, so the test stops with the
    // reason instead of dereferencing an empty result.
    GgufFile open_ok(const std::string& content) {
        auto file = open(content);
        if (!file) throw std::runtime_error(file.error());
        return std::move(*file);
    }

    TempDir dir_{"orvane-gguf"};
};

// Collapses a span result into text so one EXPECT_EQ compares messages. An unexpected success
// shows up as "<ok>" in the failure output.
std::string error_text(const orvane::Result<std::span<const std::uint8_t>>& r) { return r ? "<ok>" : r.error(); }

// --- the library's files ---------------------------------------------------------------------------------

fs::path fixtures() { return orvane::test_support::fixture_dir("gguf"); }

// The fixture description is parsed once per process. If the file is missing it becomes an empty
// object, so the tests that use it fail on sizes and counts instead of throwing during parsing.
const json& expected() {
    static const json doc = [] {
        std::ifstream in(fixtures() / "expected.json");
        return in ? json::parse(in) : json::object();
    }();
    return doc;
}

}  // namespace

// Checks each GGML type named in the fixture: its id, its name, its formatter output, and its
// block geometry (elements per block and bytes per block).
TEST(GgufTypes, TableMatchesTheLibrary) {
    const json& types = expected()["types"];
    // The table holds exactly fifteen types. A type added or dropped on either side fails here
    // first.
    ASSERT_EQ(types.size(), 15u);
    for (const auto& [name, want] : types.items()) {
        SCOPED_TRACE(name);
        auto type = orvane::gguf::ggml_type_from_u32(want["id"].get<std::uint32_t>());
        ASSERT_TRUE(type) << type.error();
        EXPECT_EQ(orvane::gguf::ggml_type_name(*type), name);
        EXPECT_EQ(fmt::format("{}", *type), name);
        EXPECT_EQ(orvane::gguf::ggml_block_elements(*type), want["block"].get<std::uint64_t>());
        EXPECT_EQ(orvane::gguf::ggml_block_bytes(*type), want["bytes"].get<std::uint64_t>());
    }
    // These ids are absent from the table, both gaps inside the numbered range and values past it.
    // Each must be refused and its number echoed in the message.
    for (std::uint32_t unknown : {4u, 5u, 16u, 20u, 29u, 31u, 39u, 0xFFFFFFFFu}) {
        auto type = orvane::gguf::ggml_type_from_u32(unknown);
        ASSERT_FALSE(type) << unknown;
        EXPECT_EQ(type.error(), fmt::format("Unknown GGML type: {}", unknown));
    }
    // Sizes of whole tensors: ceil(n / block) × bytes, without wrapping.
    EXPECT_EQ(orvane::gguf::ggml_data_size(GgmlType::Q4_K, 4096ull * 14336), 33'030'144u);
    // Q4_0 stores 32 elements in 18 bytes, so 40 elements round up to 2 blocks, which is 36 bytes.
    // Likewise 4096 × 14336 Q4_K elements are 229,376 blocks of 144 bytes.
    EXPECT_EQ(orvane::gguf::ggml_data_size(GgmlType::Q4_0, 40), 36u);
    // Zero elements need zero blocks and no bytes.
    EXPECT_EQ(orvane::gguf::ggml_data_size(GgmlType::Q4_K, 0), 0u);
    // 2^62 floats of 4 bytes each are exactly 2^64 bytes, one more than a u64 holds. The size is
    // reported as absent rather than wrapped to 0.
    EXPECT_EQ(orvane::gguf::ggml_data_size(GgmlType::F32, 1ull << 62), std::nullopt);
    // Rounding 2^64-1 elements up to 32-element blocks gives 2^59 blocks. At 34 bytes each that is
    // 17 × 2^60, past 64 bits.
    EXPECT_EQ(orvane::gguf::ggml_data_size(GgmlType::Q8_0, kMax64), std::nullopt);
}

// For each of the three library files, compares the header fields, the kept metadata and every
// directory entry with what the gguf library reported. The tensor bytes are checked against the
// file read independently.
TEST(GgufFileLibrary, DirectoryAndMetadataAsTheLibraryReadsThem) {
    const json& files = expected()["files"];
    ASSERT_EQ(files.size(), 3u);
    for (const auto& [file_name, want] : files.items()) {
        SCOPED_TRACE(file_name);
        const fs::path path = fixtures() / file_name;
        auto opened = GgufFile::open(path);
        ASSERT_TRUE(opened) << opened.error();
        const GgufFile& file = *opened;
        EXPECT_EQ(file.version(), want["version"].get<std::uint32_t>());
        EXPECT_EQ(file.alignment(), want["alignment"].get<std::uint64_t>());
        EXPECT_EQ(file.data_offset(), want["data_offset"].get<std::uint64_t>());
        EXPECT_EQ(file.file_size(), want["file_size"].get<std::uint64_t>());

        // The kept metadata: the four keys with their value types.
        EXPECT_EQ(file.metadata().size(), want["metadata"].size());
        // Each expected entry is a pair of GGUF value-type id and value. Only string and uint32
        // pairs are handled; any other id fails the test so it cannot pass unchecked.
        for (const auto& [key, typed] : want["metadata"].items()) {
            SCOPED_TRACE(key);
            ASSERT_TRUE(file.metadata().contains(key));
            const GgufMetaValue& value = file.metadata().find(key)->second;
            switch (typed[0].get<int>()) {
                case kString: EXPECT_EQ(std::get<std::string>(value), typed[1].get<std::string>()); break;
                case kU32: EXPECT_EQ(std::get<std::uint32_t>(value), typed[1].get<std::uint32_t>()); break;
                default: ADD_FAILURE() << "value type " << typed[0];
            }
        }

        const json& tensors = want["tensors"];
        // tensor_names() keeps one name per directory entry in file order, while tensors() is the
        // lookup table. Both match the fixture here because these files have no duplicate names.
        ASSERT_EQ(file.tensor_names().size(), tensors.size());
        ASSERT_EQ(file.tensors().size(), tensors.size());
        for (std::size_t i = 0; i < tensors.size(); ++i) {
            const json& t = tensors[i];
            SCOPED_TRACE(t["name"].get<std::string>());
            EXPECT_EQ(file.tensor_names()[i], t["name"].get<std::string>());
            const GgufTensorInfo* info = file.find_tensor(t["name"].get<std::string>());
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(info->name, t["name"].get<std::string>());
            EXPECT_EQ(id(info->ggml_type), t["type"].get<std::uint32_t>());
            EXPECT_EQ(orvane::gguf::ggml_type_name(info->ggml_type), t["type_name"].get<std::string>());
            EXPECT_EQ(info->dims, t["dims"].get<std::vector<std::uint64_t>>());
            EXPECT_EQ(info->offset, t["offset"].get<std::uint64_t>());
            EXPECT_EQ(info->n_elements, t["n_elements"].get<std::uint64_t>());
            // The bytes are the library's range, borrowed from the mapping.
            auto bytes = file.tensor_data(*info);
            ASSERT_TRUE(bytes) << bytes.error();
            EXPECT_EQ(bytes->size(), t["n_bytes"].get<std::size_t>());
            // Rereads the range from disk at data_offset + offset. This proves the span handed out
            // starts at the right byte and does not just have the right length.
            std::ifstream in(path, std::ios::binary);
            std::string on_disk(bytes->size(), '\0');
            in.seekg(static_cast<std::streamoff>(file.data_offset() + info->offset));
            in.read(on_disk.data(), static_cast<std::streamsize>(on_disk.size()));
            EXPECT_TRUE(std::memcmp(on_disk.data(), bytes->data(), bytes->size()) == 0);
        }
    }
    // The same file as version 2 and 3 reads the same.
    auto v2 = GgufFile::open(fixtures() / "v2.gguf");
    auto v3 = GgufFile::open(fixtures() / "quants.gguf");
    ASSERT_TRUE(v2 && v3);
    EXPECT_EQ(v2->version(), 2u);
    EXPECT_EQ(v2->tensor_names(), v3->tensor_names());
    EXPECT_EQ(v2->data_offset(), v3->data_offset());
    // The custom-alignment file must put its data section on a 64-byte boundary.
    EXPECT_EQ(expected()["files"]["align64.gguf"]["data_offset"].get<std::uint64_t>() % 64, 0u);
}

// quants.gguf holds shared-expert tensors for layer 3 only, so layers 2 and 30 report nothing.
TEST(GgufFileLibrary, SharedExpertNames) {
    auto file = GgufFile::open(fixtures() / "quants.gguf");
    ASSERT_TRUE(file) << file.error();
    auto names = file->find_shared_expert_tensors(3);
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(names->gate, "blk.3.ffn_gate_shexp.weight");
    EXPECT_EQ(names->up, "blk.3.ffn_up_shexp.weight");
    EXPECT_EQ(names->down, "blk.3.ffn_down_shexp.weight");
    EXPECT_FALSE(file->find_shared_expert_tensors(2).has_value());
    EXPECT_FALSE(file->find_shared_expert_tensors(30).has_value());
}

// --- malformed containers ---------------------------------------------------------------------------------

TEST_F(GgufFiles, MalformedContainersAreRefusedWithTheirMessages) {
    // Messages shared by many cases below. A string read that fails at its length prefix reports
    // the u64 message, not a string one.
    const std::string eof_u8 = "Unexpected EOF reading u8", eof_u32 = "Unexpected EOF reading u32",
                      eof_i32 = "Unexpected EOF reading i32", eof_f32 = "Unexpected EOF reading f32",
                      eof_u64 = "Unexpected EOF reading u64",
                      eof_skip = "Unexpected EOF while skipping metadata value";
    // A nest of arrays, each holding one array, `depth` arrays deep, the innermost empty.
    auto nested = [](int depth) {
        // Trace for depth 2: key "deep" of type array, then one element type kArray with count 1,
        // then an innermost u8 array of count 0. Each loop pass adds one more level, so the
        // argument equals the number of arrays.
        Bytes b = header(3, 0, 1).key("deep", kArray);
        for (int i = 1; i < depth; ++i) b.u32(kArray).u64(1);
        return b.u32(kU8).u64(0).s;
    };
    // The same 24-byte header with only the magic replaced. The bad-magic message shows the four
    // bytes read as a little-endian u32.
    Bytes ggml = header(3, 0, 0);
    ggml.s.replace(0, 4, "GGML");
    Bytes zero_magic = header(3, 0, 0);
    zero_magic.s.replace(0, 4, std::string(4, '\0'));

    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    };
    // Notable cases: the u32 array with 2^62 elements needs 2^64 bytes, which wraps to 0, yet it
    // ends in the skip EOF message. The 2^64-1 string array reads one string and fails at the next
    // length. 2^32 × 2^32 and 2^40 × 1 × 2^24 both reach 2^64 elements.
    const std::vector<Case> cases = {
        // Header.
        {"empty file", "", "GGUF file too small for header"},
        {"23 bytes", header(3, 0, 0).s.substr(0, 23), "GGUF file too small for header"},
        {"GGML magic", ggml.s, "Bad GGUF magic: 0x4c4d4747 (expected 0x46554747)"},
        {"zero magic", zero_magic.s, "Bad GGUF magic: 0x00000000 (expected 0x46554747)"},
        {"version 1", header(1, 0, 0).s, "Unsupported GGUF version: 1 (supported: 2-3)"},
        {"version 4", header(4, 0, 0).s, "Unsupported GGUF version: 4 (supported: 2-3)"},
        {"version 2^32-1", header(0xFFFFFFFF, 0, 0).s, "Unsupported GGUF version: 4294967295 (supported: 2-3)"},
        // Metadata keys.
        {"metadata missing", header(3, 0, 1).s, eof_u64},
        {"metadata count 2^64-1", header(3, 0, kMax64).key("a", kU8).u8(1).s, eof_u64},
        {"key past the end", header(3, 0, 1).u64(1000).raw("abc").s,
         "Unexpected EOF reading string of length 1000"},
        {"key length 2^64-1", header(3, 0, 1).u64(kMax64).raw("abc").s,
         "Unexpected EOF reading string of length 18446744073709551615"},
        {"key not UTF-8", header(3, 0, 1).str("ab\xff").u32(kU8).u8(0).s,
         "Invalid UTF-8 in string: invalid utf-8 sequence of 1 bytes from index 2"},
        {"value type missing", header(3, 0, 1).str("a").raw("\x01\x02").s, eof_u32},
        // Kept keys read their values.
        {"kept u32 short", header(3, 0, 1).key("general.file_type", kU32).raw("\x01\x02").s, eof_u32},
        {"kept i32 short", header(3, 0, 1).key("general.file_type", kI32).s, eof_i32},
        {"kept f32 short", header(3, 0, 1).key("general.file_type", kF32).raw("\x01").s, eof_f32},
        {"kept bool missing", header(3, 0, 1).key("general.architecture", kBool).s, eof_u8},
        {"kept u64 short", header(3, 0, 1).key("general.quantization_version", kU64).u32(1).s, eof_u64},
        {"kept string short", header(3, 0, 1).key("general.name", kString).u64(50).raw("ab").s,
         "Unexpected EOF reading string of length 50"},
        {"kept string not UTF-8", header(3, 0, 1).key("general.name", kString).str("\xed\xa0\x80").s,
         "Invalid UTF-8 in string: invalid utf-8 sequence of 1 bytes from index 0"},
        // Skipped values.
        {"unknown value type", header(3, 0, 1).key("x", 13).u64(0).s, "Unknown metadata value type: 13"},
        {"unknown value type 2^32-1", header(3, 0, 1).key("general.name", 0xFFFFFFFF).s,
         "Unknown metadata value type: 4294967295"},
        {"i64 short", header(3, 0, 1).key("x", kI64).raw("1234567").s, eof_skip},
        {"u16 missing", header(3, 0, 1).key("x", kU16).u8(1).s, eof_skip},
        {"skipped string short", header(3, 0, 1).key("x", kString).u64(9).raw("abc").s,
         "Unexpected EOF reading string of length 9"},
        {"array without element type", header(3, 0, 1).key("x", kArray).u16(0).s, eof_u32},
        {"array without count", header(3, 0, 1).key("x", kArray).u32(kU8).u32(1).s, eof_u64},
        {"array of u32 whose size wraps", header(3, 0, 1).key("x", kArray).u32(kU32).u64(1ull << 62).u32(7).s,
         eof_skip},
        {"array of u64 past the end", header(3, 0, 1).key("x", kArray).u32(kU64).u64(3).u64(1).u64(2).s, eof_skip},
        {"array of 2^64-1 strings", header(3, 0, 1).key("x", kArray).u32(kString).u64(kMax64).str("a").s, eof_u64},
        {"array string not UTF-8", header(3, 0, 1).key("x", kArray).u32(kString).u64(2).str("ok").str("\xc3(").s,
         "Invalid UTF-8 in string: invalid utf-8 sequence of 1 bytes from index 0"},
        {"array of an unknown type", header(3, 0, 1).key("x", kArray).u32(13).u64(1).u8(0).s,
         "Unknown metadata value type: 13"},
        {"arrays nested 65 deep", nested(65), "Metadata arrays nested more than 64 deep"},
        // Alignment.
        {"alignment 0", header(3, 0, 1).key("general.alignment", kU32).u32(0).s,
         "Invalid GGUF alignment: 0 (must be a power of two)"},
        {"alignment 48", header(3, 0, 1).key("general.alignment", kU32).u32(48).s,
         "Invalid GGUF alignment: 48 (must be a power of two)"},
        {"alignment as a string", header(3, 0, 1).key("general.alignment", kString).str("32").s,
         "Invalid GGUF alignment: general.alignment has value type 8 (expected uint32)"},
        {"alignment as a u64", header(3, 0, 1).key("general.alignment", kU64).u64(32).s,
         "Invalid GGUF alignment: general.alignment has value type 10 (expected uint32)"},
        {"alignment short", header(3, 0, 1).key("general.alignment", kU32).u16(32).s, eof_u32},
        // Tensor directory.
        {"directory missing", header(3, 1, 0).s, eof_u64},
        {"tensor count 2^64-1", header(3, kMax64, 0).tensor("a", {4}, 0, 0).s, eof_u64},
        {"name past the end", header(3, 1, 0).u64(64).raw("blk").s, "Unexpected EOF reading string of length 64"},
        {"name not UTF-8", header(3, 1, 0).str("\xf4\x90\x80\x80").u32(0).s,
         "Invalid UTF-8 in string: invalid utf-8 sequence of 1 bytes from index 0"},
        {"name cut in a sequence", header(3, 1, 0).str("ab\xe2\x82").u32(0).s,
         "Invalid UTF-8 in string: incomplete utf-8 byte sequence from index 2"},
        {"n_dims missing", header(3, 1, 0).str("a").s, eof_u32},
        {"n_dims 2^32-1", header(3, 1, 0).str("a").u32(0xFFFFFFFF).u64(1).u64(2).s, eof_u64},
        {"a dimension missing", header(3, 1, 0).str("a").u32(2).u64(4).s, eof_u64},
        {"type missing", header(3, 1, 0).str("a").u32(1).u64(4).u16(0).s, eof_u32},
        {"type 4", header(3, 1, 0).tensor("a", {32}, 4, 0).s, "Unknown GGML type: 4"},
        {"type 5", header(3, 1, 0).tensor("a", {32}, 5, 0).s, "Unknown GGML type: 5"},
        {"type 16", header(3, 1, 0).tensor("a", {32}, 16, 0).s, "Unknown GGML type: 16"},
        {"type 31", header(3, 1, 0).tensor("a", {32}, 31, 0).s, "Unknown GGML type: 31"},
        {"type 2^32-1", header(3, 1, 0).tensor("a", {32}, 0xFFFFFFFF, 0).s, "Unknown GGML type: 4294967295"},
        {"offset missing", header(3, 1, 0).str("a").u32(1).u64(4).u32(0).s, eof_u64},
        {"offset short", header(3, 1, 0).str("a").u32(1).u64(4).u32(0).u32(0).s, eof_u64},
        {"second entry cut", header(3, 2, 0).tensor("a", {4}, 0, 0).str("b").u32(1).s, eof_u64},
        {"element count wraps", header(3, 1, 0).tensor("big", {1ull << 32, 1ull << 32}, 0, 0).s,
         "Tensor 'big': element count overflows 64 bits (dims [4294967296, 4294967296])"},
        {"element count wraps in three dims", header(3, 1, 0).tensor("w", {1ull << 40, 1, 1ull << 24}, 0, 0).s,
         "Tensor 'w': element count overflows 64 bits (dims [1099511627776, 1, 16777216])"},
    };
    // Every case overwrites model.gguf, and each must fail with exactly its own message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = write(c.bytes);
        auto file = GgufFile::open(path);
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error(), c.message);
        // Nothing of the failed open is left behind.
        EXPECT_EQ(mappings_of(path), 0);
        EXPECT_EQ(descriptors_of(path), 0);
    }
    // 64 levels of arrays are still read.
    auto deep = open(nested(64));
    EXPECT_TRUE(deep) << deep.error();
}

// A missing path fails at open with the OS text and error number. A directory gets past open but
// fails at mapping, and only that prefix is compared because the OS wording varies.
TEST_F(GgufFiles, SystemErrors) {
    auto missing = GgufFile::open(dir_.path() / "absent.gguf");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to open GGUF file: No such file or directory (os error 2)");
    auto directory = GgufFile::open(dir_.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().rfind("Failed to mmap GGUF file: ", 0), 0u) << directory.error();
}

// --- accepted containers ------------------------------------------------------------------------------

TEST_F(GgufFiles, BareHeaderOpensWithDataAtThirtyTwo) {
    // A bare 24-byte header opens for both versions. With no alignment key the data offset is 24
    // rounded up to 32.
    for (std::uint32_t version : {2u, 3u}) {
        GgufFile file = open_ok(header(version, 0, 0).s);
        EXPECT_EQ(file.version(), version);
        EXPECT_EQ(file.data_offset(), 32u);
        EXPECT_EQ(file.file_size(), 24u);
        EXPECT_TRUE(file.tensors().empty());
        EXPECT_TRUE(file.tensor_names().empty());
        EXPECT_TRUE(file.metadata().empty());
    }
}

// The 22 declared entries are exactly those written below. Only four keys are kept, and only when
// their value type is one that is kept.
TEST_F(GgufFiles, KeptAndSkippedMetadata) {
    Bytes b = header(3, 1, 22);
    b.key("general.name", kString).str("first name");
    b.key("general.architecture", kU16).u16(7);           // a kept key of a type that is not kept: skipped
    b.key("general.file_type", kI32).i32(-3);
    b.key("general.quantization_version", kF32).f32(2.5f);
    // The unkept keys cover every scalar type. A bool byte of 2 and an i8 byte of 0xFF are skipped
    // by width and never interpreted.
    b.key("x.u8", kU8).u8(1).key("x.i8", kI8).u8(0xFF).key("x.u16", kU16).u16(2).key("x.i16", kI16).u16(3);
    b.key("x.u32", kU32).u32(4).key("x.i32", kI32).i32(-5).key("x.f32", kF32).f32(6.0f).key("x.bool", kBool).u8(2);
    b.key("x.string", kString).str("Grüße").key("x.u64", kU64).u64(8).key("x.i64", kI64).u64(9);
    b.key("x.f64", kF64).u64(0);
    b.key("x.strings", kArray).u32(kString).u64(3).str("a").str("").str("🙂");
    b.key("x.nested", kArray).u32(kArray).u64(2).u32(kI16).u64(2).u16(1).u16(2).u32(kString).u64(1).str("z");
    // An empty array of unknown element type 200 is accepted, since opening succeeds, while a
    // non-empty one is refused in the malformed cases.
    b.key("x.empty of unknown", kArray).u32(200).u64(0);
    b.key("x.empty arrays", kArray).u32(kArray).u64(0);
    b.key("general.name", kString).str("second name");  // a later value replaces the earlier one
    // general.architecture was skipped earlier as a u16. This bool entry is kept, which is why it
    // ends up false.
    b.key("general.architecture", kBool).u8(0);
    b.tensor("t", {3}, id(GgmlType::F32), 0);
    // Recorded before padding. The data section must start at this size rounded up to the default
    // 32.
    const std::size_t directory_end = b.size();
    b.pad_to(32).f32(1.0f).f32(2.0f).f32(3.0f);

    GgufFile file = open_ok(b.s);
    // Only the four general.* keys survive. None of the x.* keys are kept.
    EXPECT_EQ(file.metadata().size(), 4u);
    EXPECT_EQ(std::get<std::string>(file.metadata().at("general.name")), "second name");
    EXPECT_EQ(std::get<bool>(file.metadata().at("general.architecture")), false);
    EXPECT_EQ(std::get<std::int32_t>(file.metadata().at("general.file_type")), -3);
    EXPECT_EQ(std::get<float>(file.metadata().at("general.quantization_version")), 2.5f);
    EXPECT_EQ(file.data_offset(), (directory_end + 31) / 32 * 32);
    auto values = file.dequantize_tensor(*file.find_tensor("t"));
    ASSERT_TRUE(values) << values.error();
    EXPECT_EQ(*values, (std::vector<float>{1.0f, 2.0f, 3.0f}));

    // The remaining kept types: uint32, uint64 and a bool read as any non-zero byte.
    Bytes c = header(2, 0, 3);
    // A version 2 file carrying the kept types not used above, u32 and u64.
    c.key("general.file_type", kU32).u32(15).key("general.quantization_version", kU64).u64(1ull << 40);
    // A byte of 0x80 reads as true, so any non-zero byte counts, not just 1.
    c.key("general.name", kBool).u8(0x80);
    GgufFile other = open_ok(c.s);
    EXPECT_EQ(std::get<std::uint32_t>(other.metadata().at("general.file_type")), 15u);
    EXPECT_EQ(std::get<std::uint64_t>(other.metadata().at("general.quantization_version")), 1ull << 40);
    EXPECT_EQ(std::get<bool>(other.metadata().at("general.name")), true);
}

// The alignment key moves the data section to its own multiple. With alignment 1 the data starts
// right at the directory end.
TEST_F(GgufFiles, AlignmentKeySetsTheDataSection) {
    for (std::uint32_t alignment : {1u, 8u, 32u, 64u, 4096u}) {
        SCOPED_TRACE(alignment);
        Bytes b = header(3, 1, 1).key("general.alignment", kU32).u32(alignment).tensor("t", {1}, 0, 0);
        const std::size_t directory_end = b.size();
        b.pad_to(alignment).f32(-7.5f);
        GgufFile file = open_ok(b.s);
        EXPECT_EQ(file.alignment(), alignment);
        EXPECT_EQ(file.data_offset(), (directory_end + alignment - 1) / alignment * alignment);
        // general.alignment is consumed to place the data section but does not appear among the
        // kept metadata.
        EXPECT_TRUE(file.metadata().empty());
        auto values = file.dequantize_tensor(*file.find_tensor("t"));
        ASSERT_TRUE(values) << values.error();
        EXPECT_EQ(*values, std::vector<float>{-7.5f});
    }
}

// Ten entries against a 16-byte data section. Ranges running past the end, or whose sums pass
// 2^64, are refused with the exact range; zero-element and dimensionless entries are accepted.
TEST_F(GgufFiles, TensorDataBounds) {
    Bytes b = header(3, 10, 0);
    b.tensor("a", {2, 2}, id(GgmlType::F32), 0);
    // No dimensions means one element. At offset 4 it is the second float, 2.0.
    b.tensor("dimensionless", {}, id(GgmlType::F32), 4);
    b.tensor("past", {4}, id(GgmlType::F32), 8);
    b.tensor("at end", {1}, id(GgmlType::F32), 16);
    // Zero elements at offset 16, which is exactly the data length: an empty span at the very end
    // is accepted.
    b.tensor("empty at end", {0, 5}, id(GgmlType::Q4_K), 16);
    b.tensor("far", {1}, id(GgmlType::F32), kMax64);
    b.tensor("huge", {1ull << 62}, id(GgmlType::F32), 0);
    b.tensor("q4k", {4096, 14336}, id(GgmlType::Q4_K), 0);
    b.tensor("q4_0 partial", {40}, id(GgmlType::Q4_0), 0);
    b.tensor("zero beside huge", {kMax64, 2, 0}, id(GgmlType::Q8_0), 0);  // 0 elements: no overflow
    b.pad_to(32);
    // The data section starts here and holds four floats, so the file ends at d + 16.
    const std::uint64_t d = b.size();
    b.f32(1.0f).f32(2.0f).f32(3.0f).f32(4.0f);
    const std::uint64_t end = b.size();

    const fs::path path = write(b.s);
    auto opened = GgufFile::open(path);
    ASSERT_TRUE(opened) << opened.error();
    const GgufFile& file = *opened;
    ASSERT_EQ(file.data_offset(), d);
    auto info = [&](const char* name) -> const GgufTensorInfo& { return *file.find_tensor(name); };

    auto a = file.tensor_data(info("a"));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->size(), 16u);
    auto dimensionless = file.tensor_data(info("dimensionless"));
    ASSERT_TRUE(dimensionless);
    EXPECT_EQ(info("dimensionless").n_elements, 1u);
    EXPECT_TRUE(info("dimensionless").dims.empty());
    EXPECT_EQ(dimensionless->data(), a->data() + 4);
    EXPECT_EQ(*file.dequantize_tensor(info("dimensionless")), std::vector<float>{2.0f});
    auto empty = file.tensor_data(info("empty at end"));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(info("empty at end").n_elements, 0u);
    EXPECT_TRUE(file.dequantize_tensor(info("empty at end"))->empty());
    EXPECT_EQ(info("zero beside huge").n_elements, 0u);
    EXPECT_TRUE(file.dequantize_tensor(info("zero beside huge"))->empty());

    // 2^64 + k written out in decimal: sums past 64 bits are reported, not wrapped.
    auto two_64_plus = [](std::uint64_t k) {
        // Built in 128 bits because the value is at least 2^64. The loop always runs because v
        // starts nonzero. For example, "far" starts at d + 2^64 − 1, printed as two_64_plus(d −
        // 1).
        unsigned __int128 v = (static_cast<unsigned __int128>(1) << 64) + k;
        std::string s;
        for (; v != 0; v /= 10) s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        return s;
    };
    struct Case {
        const char* name;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"past", fmt::format("Tensor 'past' data [{}..{}) exceeds file size {}", d + 8, d + 24, end)},
        {"at end", fmt::format("Tensor 'at end' data [{}..{}) exceeds file size {}", d + 16, d + 20, end)},
        {"far", fmt::format("Tensor 'far' data [{}..{}) exceeds file size {}", two_64_plus(d - 1), two_64_plus(d + 3),
                            end)},
        {"huge", fmt::format("Tensor 'huge' data [{}..{}) exceeds file size {}", d, two_64_plus(d), end)},
        {"q4k", fmt::format("Tensor 'q4k' data [{}..{}) exceeds file size {}", d, d + 33'030'144, end)},
        {"q4_0 partial", fmt::format("Tensor 'q4_0 partial' data [{}..{}) exceeds file size {}", d, d + 36, end)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& message = c.message;
        // tensor_data and dequantize_tensor must both refuse with the identical message. For
        // "past", offset 8 plus 16 bytes ends at d + 24, beyond d + 16.
        EXPECT_EQ(error_text(file.tensor_data(info(c.name))), message);
        auto values = file.dequantize_tensor(info(c.name));
        ASSERT_FALSE(values);
        EXPECT_EQ(values.error(), message);
    }
}

// Two entries named w, at offsets 0 and 8. The names list keeps all three in file order, while
// lookup keeps the later entry, whose data is 3.0.
TEST_F(GgufFiles, DuplicateNamesKeepFileOrderAndTheLaterEntry) {
    Bytes b = header(3, 3, 0);
    b.tensor("w", {1}, id(GgmlType::F32), 0).tensor("v", {1}, id(GgmlType::F32), 4);
    b.tensor("w", {1}, id(GgmlType::F32), 8).pad_to(32).f32(1.0f).f32(2.0f).f32(3.0f);
    GgufFile file = open_ok(b.s);
    EXPECT_EQ(file.tensor_names(), (std::vector<std::string>{"w", "v", "w"}));
    ASSERT_EQ(file.tensors().size(), 2u);
    EXPECT_EQ(file.find_tensor("w")->offset, 8u);
    EXPECT_EQ(*file.dequantize_tensor(*file.find_tensor("w")), std::vector<float>{3.0f});
    EXPECT_EQ(file.find_tensor("absent"), nullptr);
}

// Layer 3 has only a gate, yet all three names come back, so up and down are not required to be in
// the file. Layer 4 has up and down but no gate, and gets nothing.
TEST_F(GgufFiles, SharedExpertNamesNeedOnlyTheGate) {
    Bytes b = header(3, 3, 0);
    b.tensor("blk.3.ffn_gate_shexp.weight", {32}, id(GgmlType::Q8_0), 0);
    b.tensor("blk.4.ffn_up_shexp.weight", {32}, id(GgmlType::Q8_0), 0);
    b.tensor("blk.4.ffn_down_shexp.weight", {32}, id(GgmlType::Q8_0), 0);
    GgufFile file = open_ok(b.s);
    auto three = file.find_shared_expert_tensors(3);
    ASSERT_TRUE(three.has_value());
    EXPECT_EQ(three->gate, "blk.3.ffn_gate_shexp.weight");
    EXPECT_EQ(three->up, "blk.3.ffn_up_shexp.weight");
    EXPECT_EQ(three->down, "blk.3.ffn_down_shexp.weight");
    EXPECT_FALSE(file.find_shared_expert_tensors(4).has_value());
    EXPECT_FALSE(file.find_shared_expert_tensors(33).has_value());
}

// 250 keys produce progress lines at 100 and 200. The directory's tensors point at data the file
// lacks, and the open still succeeds.
TEST_F(GgufFiles, LogLines) {
    Bytes b = header(3, 4, 250);
    for (int i = 0; i < 250; ++i) b.key(fmt::format("k{}", i), kU8).u8(0);
    b.tensor("a", {32}, id(GgmlType::Q8_0), 0).tensor("b", {4}, id(GgmlType::F32), 0);
    b.tensor("c", {32}, id(GgmlType::Q8_0), 0).tensor("d", {32}, id(GgmlType::Q8_0), 0);
    // The data section starts at the directory end rounded up to the default 32; the message
    // reports this offset.
    const std::uint64_t data = (b.size() + 31) / 32 * 32;
    // Captures the gguf target at debug level so the progress lines are included.
    LogCapture capture(orvane::log::target("orvane::gguf"), spdlog::level::debug);
    GgufFile file = open_ok(b.s);
    EXPECT_EQ(capture.text(),
              fmt::format("info|GGUF v3: 4 tensors, 250 metadata KV pairs, 0.0 GB\n"
                          "debug|Parsed 100/250 metadata entries\n"
                          "debug|Parsed 200/250 metadata entries\n"
                          "info|GGUF parsed: 4 tensors, data starts at offset {} (0.0 MB header+metadata)\n"
                          "info|GGUF tensor types: Q8_0=3, F32=1\n",
                          data));
}

// An open file holds one mapping and no descriptor. Moving it must not create or drop a mapping,
// and destroying the holder must release it.
TEST_F(GgufFiles, MappingIsOwnedAndReleased) {
    Bytes b = header(3, 1, 0).tensor("t", {2}, id(GgmlType::F32), 0);
    b.pad_to(32).f32(0.5f).f32(0.25f);
    const fs::path path = write(b.s);
    {
        auto opened = GgufFile::open(path);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(mappings_of(path), 1);
        // The descriptor is already closed while the mapping stays alive.
        EXPECT_EQ(descriptors_of(path), 0);  // closed once mapped
        // After the move the data must still be readable through the moved-to object: the first
        // float is 0.5.
        GgufFile moved = std::move(*opened);
        EXPECT_EQ(mappings_of(path), 1);
        auto bytes = moved.tensor_data(*moved.find_tensor("t"));
        ASSERT_TRUE(bytes);
        float first;
        std::memcpy(&first, bytes->data(), 4);
        EXPECT_EQ(first, 0.5f);
        GgufFile other = open_ok(header(3, 0, 0).s);
        // Move assignment into a file that already holds a mapping; afterwards other serves the
        // moved directory.
        other = std::move(moved);
        EXPECT_EQ(other.tensor_names(), std::vector<std::string>{"t"});
        EXPECT_EQ(mappings_of(path), 1);
    }
    // Both objects are gone at the end of the scope, and no mapping of the path remains.
    EXPECT_EQ(mappings_of(path), 0);
}

// --- the cursor -------------------------------------------------------------------------------------------

TEST(GgufReader, ReadsAndTheirEndOfData) {
    Bytes b;
    b.u8(0xAB).u32(0xDEADBEEF).i32(-2).f32(1.5f).u64(0x0102030405060708ull).str("héllo");
    // Reads the fields in the order written. "héllo" is 6 bytes behind its length, so exactly
    // nothing remains afterwards.
    Reader r(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.s.data()), b.s.size()));
    EXPECT_EQ(*r.read_u8(), 0xAB);
    EXPECT_EQ(*r.read_u32(), 0xDEADBEEFu);
    EXPECT_EQ(*r.read_i32(), -2);
    EXPECT_EQ(*r.read_f32(), 1.5f);
    EXPECT_EQ(*r.read_u64(), 0x0102030405060708ull);
    EXPECT_EQ(*r.read_string(), "héllo");
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(r.read_u8().error(), "Unexpected EOF reading u8");
    EXPECT_EQ(r.read_u32().error(), "Unexpected EOF reading u32");
    EXPECT_EQ(r.read_i32().error(), "Unexpected EOF reading i32");
    EXPECT_EQ(r.read_f32().error(), "Unexpected EOF reading f32");
    EXPECT_EQ(r.read_u64().error(), "Unexpected EOF reading u64");
    // read_string fails at its length prefix, so its message names u64.
    EXPECT_EQ(r.read_string().error(), "Unexpected EOF reading u64");
    EXPECT_EQ(r.position(), b.size());  // failed reads do not move

    // Three bytes left: every wider read fails without moving.
    const std::uint8_t three[] = {1, 2, 3};
    // With three bytes available, wider reads fail and the position stays at 0.
    Reader s{std::span<const std::uint8_t>(three)};
    EXPECT_FALSE(s.read_u32());
    EXPECT_FALSE(s.read_u64());
    EXPECT_EQ(s.position(), 0u);
}

TEST(GgufReader, SkipsEveryValueType) {
    struct Case {
        std::uint32_t type;
        std::string bytes;
        std::size_t consumed;
    };
    // consumed counts header plus payload. The string case is 8 + 5 = 13. The f64 array is 4 + 8 +
    // 16 = 28. The string array is 12 + 9 + 10 = 31. The nested array is 12 + 13 + 12 = 37.
    const std::vector<Case> cases = {
        {kU8, "\x01", 1},      {kI8, "\x01", 1},        {kBool, "\x07", 1},   {kU16, "ab", 2},
        {kI16, "ab", 2},       {kU32, "abcd", 4},       {kI32, "abcd", 4},    {kF32, "abcd", 4},
        {kU64, "abcdefgh", 8}, {kI64, "abcdefgh", 8},   {kF64, "abcdefgh", 8},
        {kString, Bytes().str("tëxt").s, 13},
        {kArray, Bytes().u32(kF64).u64(2).u64(1).u64(2).s, 28},
        {kArray, Bytes().u32(kString).u64(2).str("a").str("bc").s, 31},
        {kArray, Bytes().u32(kArray).u64(2).u32(kU8).u64(1).u8(9).u32(kBool).u64(0).s, 37},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // The trailing text must stay unread, which proves a skip stops at the value's own end.
        const std::string bytes = c.bytes + "trailing";
        Reader r(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        auto skipped = r.skip_value(c.type);
        ASSERT_TRUE(skipped) << skipped.error();
        EXPECT_EQ(r.position(), c.consumed);
    }
}

TEST(GgufReader, Utf8Errors) {
    struct Case {
        std::string_view text;
        const char* error;  // nullptr: valid
    };
    // A sequence cut off by the end of the text is "incomplete". A bad byte inside the text is
    // "invalid", with the count of sequence bytes read before it. For "ab\xe2\x82(" that is two
    // bytes starting at index 2.
    const Case cases[] = {
        {"", nullptr},
        {"plain ASCII", nullptr},
        {"\xc3\xa9\xe4\xb8\x96\xf0\x9f\x99\x82\xf4\x8f\xbf\xbf", nullptr},  // é 世 🙂 U+10FFFF
        {"a\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},       // overlong NUL
        {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // overlong
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // surrogate
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        {"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 2"},
        {"\xf0\x9f\x99(", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xe2\x82", "incomplete utf-8 byte sequence from index 0"},
        {"xyz\xf0\x9f\x99", "incomplete utf-8 byte sequence from index 3"},
        {std::string_view("a\0b", 3), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        // nullopt for valid text, otherwise the message without the "Invalid UTF-8 in string"
        // prefix. The string_view keeps the embedded NUL, which is valid.
        const auto error = orvane::gguf::utf8_error(c.text);
        if (c.error == nullptr)
            EXPECT_EQ(error, std::nullopt);
        else
            EXPECT_EQ(error, std::optional<std::string>(c.error));
    }
}
