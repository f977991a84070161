// Safetensors access: shards written by the safetensors library read back byte for byte through the
// mapping, header failures, access bounds, typed views (widths, shape/length agreement, unaligned data),
// ownership of the mapping, page-cache hints, and the checkpoint index.
//
// Files come from tests/fixtures/make_safetensors.py, found under $ORVANE_TEST_FIXTURES/safetensors.

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "weights/config.hpp"
#include "weights/safetensors_io.hpp"
#include "support.hpp"

namespace {

using orvane::test_support::descriptors_of;
using orvane::test_support::LogCapture;
using orvane::test_support::mappings_of;

namespace st = orvane::weights::safetensors_io;
using nlohmann::json;
using st::Dtype;
using st::MmapSafetensors;
using st::SafetensorsError;
using Kind = SafetensorsError::Kind;
namespace fs = std::filesystem;
// Fixture paths in the tests below are joined onto this directory.
fs::path fixtures() { return orvane::test_support::fixture_dir("safetensors"); }


// Loads expected.json on the first call and returns the same parsed document afterwards; the
// lambda-initialised static runs that load exactly once, even if tests run on several threads. A
// file that cannot be opened yields an empty object rather than an error, which is why
// LibraryFilesReadBackByteForByte asserts that its file list is not empty. A readable but
// malformed file makes json::parse throw from the first caller.
const json& expected() {
    static const json doc = [] {
        std::ifstream in(fixtures() / "expected.json");
        return in ? json::parse(in) : json::object();
    }();
    return doc;
}

// Hashes the raw tensor bytes with config_fingerprint. The caller prints the result as 16
// zero-padded hex digits and compares it with the generator's "fnv1a" field, so the two hashes
// must agree for every fixture tensor.
std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
    return orvane::weights::config_fingerprint(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Opens a file that must open; otherwise the test ends with the reason (GoogleTest reports the exception).
MmapSafetensors open_ok(const fs::path& path) {
    auto file = MmapSafetensors::open(path);
    // The exception carries the path and the library's message. GoogleTest reports it as an
    // uncaught exception and ends only the current test.
    if (!file) throw std::runtime_error(fmt::format("{}: {}", path.string(), file.error().message()));
    // The result is moved out, so every test relies on MmapSafetensors keeping its mapping across
    // a move, which SafetensorsLifetime checks.
    return std::move(*file);
}

// Turns a result of any value type into either no error or the error itself. This lets
// BoundsAndLookupFailures compare raw and typed lookups, whose value types differ, in one loop.
template <class T>
std::optional<SafetensorsError> error_of(const st::StResult<T>& result) {
    if (result) return std::nullopt;
    return result.error();
}

// Compares one tensor of an open file with what the library wrote.
void expect_matches_library(const MmapSafetensors& file, const std::string& name, const json& want) {
    SCOPED_TRACE(name);
    auto it = file.tensors().find(name);
    // An ASSERT that fails here returns only from this helper; the calling test goes on with its
    // next tensor or file.
    ASSERT_NE(it, file.tensors().end());
    const st::TensorInfo& info = it->second;
    // The fixture stores the dtype as spelled in the header (for example "BF16"), so the header
    // string is compared, not dtype_name.
    EXPECT_EQ(st::dtype_header_string(info.dtype), want["dtype"].get<std::string>());
    EXPECT_EQ(info.shape, want["shape"].get<std::vector<std::uint64_t>>());
    // Offsets are relative to the start of the data section, as the safetensors format defines
    // them, not to the start of the file.
    EXPECT_EQ(info.data_offsets[0], want["data_offsets"][0].get<std::uint64_t>());
    EXPECT_EQ(info.data_offsets[1], want["data_offsets"][1].get<std::uint64_t>());

    auto bytes = file.tensor_data(name);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(bytes->size(), want["nbytes"].get<std::size_t>());
    // Uses the same width and zero padding as the fixture's string: a hash of 0xab prints as
    // "00000000000000ab".
    EXPECT_EQ(fmt::format("{:016x}", fnv1a(*bytes)), want["fnv1a"].get<std::string>());

    // The first elements, through the typed view of the dtype's width (raw little-endian words).
    const auto words = want["first_words"].get<std::vector<std::uint64_t>>();
    // The typed views must report this many elements, the product of the shape (1 for a scalar).
    const std::size_t count = *info.element_count();
    // Widths 2 and 4 go through the typed views, which also shows that they borrow the mapped
    // bytes. Other widths have no view here and are rebuilt from the raw span.
    switch (st::dtype_width(info.dtype)) {
        case 2: {
            auto view = file.tensor_as_u16(name);
            ASSERT_TRUE(view) << view.error().message();
            ASSERT_EQ(view->size(), count);
            // at() is the checked accessor, so a fixture listing more words than the tensor holds
            // would throw here rather than read past the data.
            for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(view->at(i), words[i]) << i;
            EXPECT_EQ(view->bytes().data(), bytes->data());  // borrowed, not copied
            break;
        }
        case 4: {
            auto view = file.tensor_as_slice<std::uint32_t>(name);
            ASSERT_TRUE(view) << view.error().message();
            ASSERT_EQ(view->size(), count);
            for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(view->at(i), words[i]) << i;
            EXPECT_EQ(view->bytes().data(), bytes->data());
            break;
        }
        default: {
            const std::size_t width = st::dtype_width(info.dtype);
            for (std::size_t i = 0; i < words.size(); ++i) {
                std::uint64_t w = 0;
                // Reassembles each element little-endian: for width 8, bytes b0..b7 give b0 |
                // b1<<8 | ... | b7<<56. The cast to 64 bits comes before the shift, so shifts of
                // up to 56 do not overflow an int.
                for (std::size_t b = 0; b < width; ++b)
                    w |= static_cast<std::uint64_t>((*bytes)[i * width + b]) << (8 * b);
                EXPECT_EQ(w, words[i]) << i;
            }
        }
    }
}

}  // namespace

// The rows are listed in enum order. Header strings and display names differ only for BOOL/Bool,
// BF16/Bf16 and the two FP8 types, whose header names have an underscore.
TEST(SafetensorsDtype, HeaderStringsNamesAndWidths) {
    struct Row {
        Dtype dtype;
        const char* header;
        const char* name;
        std::size_t width;
    };
    const Row rows[] = {
        {Dtype::Bool, "BOOL", "Bool", 1}, {Dtype::U8, "U8", "U8", 1},     {Dtype::I8, "I8", "I8", 1},
        {Dtype::I16, "I16", "I16", 2},    {Dtype::I32, "I32", "I32", 4},  {Dtype::I64, "I64", "I64", 8},
        {Dtype::F16, "F16", "F16", 2},    {Dtype::Bf16, "BF16", "Bf16", 2}, {Dtype::F32, "F32", "F32", 4},
        {Dtype::F64, "F64", "F64", 8},    {Dtype::F8E4M3, "F8_E4M3", "F8E4M3", 1},
        {Dtype::F8E5M2, "F8_E5M2", "F8E5M2", 1},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.header);
        // Pins the enumerator values to 0..11 in this order, so inserting or reordering a dtype
        // breaks the test even if every mapping stays right.
        EXPECT_EQ(static_cast<std::size_t>(r.dtype), i);
        EXPECT_EQ(st::parse_dtype(r.header), r.dtype);
        EXPECT_EQ(st::dtype_header_string(r.dtype), r.header);
        EXPECT_EQ(st::dtype_name(r.dtype), r.name);
        EXPECT_EQ(st::dtype_width(r.dtype), r.width);
    }
    // Parsing is exact and case-sensitive. A lowercase or space-padded spelling, the display name
    // "Bf16", an empty string and header names outside the table all give nullopt.
    for (const char* other : {"F8_E4M3FN", "U32", "U16", "U64", "C64", "bf16", "Bf16", "BF16 ", ""})
        EXPECT_EQ(st::parse_dtype(other), std::nullopt) << other;
    // Dtype must stay one byte wide.
    static_assert(sizeof(Dtype) == 1);
}

// Each factory puts a fixed phrase before its detail. io passes the system text through unchanged,
// and the fmt formatter at the end prints the same text as message().
TEST(SafetensorsError, DisplayTexts) {
    EXPECT_EQ(SafetensorsError::io("Permission denied (os error 13)").message(),
              "IO error: Permission denied (os error 13)");
    EXPECT_EQ(SafetensorsError::header_too_small().message(), "File too small to contain header");
    EXPECT_EQ(SafetensorsError::header_parse("bad").message(), "Header parse error: bad");
    EXPECT_EQ(SafetensorsError::tensor_not_found("a.b").message(), "Tensor not found: a.b");
    EXPECT_EQ(SafetensorsError::out_of_bounds("a.b").message(), "Data offset out of bounds for tensor a.b");
    EXPECT_EQ(fmt::format("{}", SafetensorsError::tensor_not_found("x")), "Tensor not found: x");
}

// Opens each library-written file listed in expected.json. Each of its tensors is compared with
// the recorded header fields, byte count, hash and leading elements.
TEST(SafetensorsOpen, LibraryFilesReadBackByteForByte) {
    const fs::path dir = fixtures();
    const json& files = expected()["files"];
    ASSERT_FALSE(files.empty());
    for (const auto& [file_name, tensors] : files.items()) {
        // This file still opens, but one tensor's bytes lie past its end;
        // TruncatedShardKeepsItsOtherTensors covers it.
        if (file_name == "truncated.safetensors") continue;  // cut after the library wrote it
        SCOPED_TRACE(file_name);
        MmapSafetensors file = open_ok(dir / file_name);
        // Equal counts, together with a successful lookup of every recorded name, mean the header
        // holds no tensor the library did not write.
        EXPECT_EQ(file.tensors().size(), tensors.size());
        for (const auto& [name, want] : tensors.items()) expect_matches_library(file, name, want);
    }
}

// A scalar has an empty shape and one element. An empty tensor is still found, and it gives empty
// views and an empty byte span rather than an error.
TEST(SafetensorsOpen, ScalarEmptyAndMetadataOnly) {
    const fs::path dir = fixtures();
    MmapSafetensors file = open_ok(dir / "dtypes.safetensors");

    auto scalar = file.tensor_as_f32("scalar_f32");
    ASSERT_TRUE(scalar) << scalar.error().message();
    EXPECT_EQ(file.tensors().at("scalar_f32").shape.size(), 0u);
    ASSERT_EQ(scalar->size(), 1u);
    // The comparison is exact because the bytes are the float's own bits, read with no conversion.
    EXPECT_EQ((*scalar)[0], 3.5f);

    auto empty = file.tensor_as_u16("empty_bf16");
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(empty->size(), 0u);
    EXPECT_TRUE(empty->empty());
    auto empty_bytes = file.tensor_data("empty_bf16");
    ASSERT_TRUE(empty_bytes);
    EXPECT_TRUE(empty_bytes->empty());

    MmapSafetensors meta = open_ok(dir / "metadata_only.safetensors");
    EXPECT_EQ(meta.tensors().size(), 0u);
    // A file with a header and no tensors has a zero-length data section, so the data section
    // starts exactly at the end of the file.
    EXPECT_EQ(meta.data_start(), meta.file_size());
}

// Every fixture here fails to open. The test checks both the error kind and the message text.
TEST(SafetensorsOpen, HeaderFailures) {
    const fs::path dir = fixtures();
    struct Case {
        const char* file;
        Kind kind;
        const char* text;  // whole message, or its start for parse errors
    };
    // The four size-related fixtures share one kind and one identical message, so a caller cannot
    // tell them apart from the text. The dtype "U32" is refused even in a file the library wrote.
    const std::vector<Case> cases = {
        {"hand/seven_bytes.safetensors", Kind::HeaderTooSmall, "File too small to contain header"},
        {"hand/empty.safetensors", Kind::HeaderTooSmall, "File too small to contain header"},
        {"hand/header_past_end.safetensors", Kind::HeaderTooSmall, "File too small to contain header"},
        {"hand/huge_header_length.safetensors", Kind::HeaderTooSmall, "File too small to contain header"},
        {"hand/malformed_json.safetensors", Kind::HeaderParse, "Header parse error: [json.exception.parse_error"},
        {"hand/not_an_object.safetensors", Kind::HeaderParse, "Header parse error: "},
        {"hand/missing_shape.safetensors", Kind::HeaderParse, "Header parse error: missing field `shape`"},
        {"hand/bad_dtype_string.safetensors", Kind::HeaderParse, "Header parse error: unknown dtype \"f32\""},
        {"hand/negative_dim.safetensors", Kind::HeaderParse, "Header parse error: invalid shape"},
        {"hand/one_offset.safetensors", Kind::HeaderParse, "Header parse error: invalid data_offsets"},
        {"hand/two_element_array.safetensors", Kind::HeaderParse, "Header parse error: invalid entry"},
        {"u32.safetensors", Kind::HeaderParse, "Header parse error: unknown dtype \"U32\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path path = dir / c.file;
        ASSERT_TRUE(fs::exists(path));
        auto file = MmapSafetensors::open(path);
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().kind(), c.kind);
        const std::string message = file.error().message();
        // This is a prefix match. When the message is shorter than the expected text, the
        // substring is the whole message, which still differs, so the check fails.
        EXPECT_EQ(message.substr(0, std::strlen(c.text)), c.text) << message;
        // Nothing of the failed open is left behind.
        EXPECT_EQ(mappings_of(path), 0);
        EXPECT_EQ(descriptors_of(path), 0);
    }
}

// System call failures become Io errors whose text is the system description followed by "(os
// error N)".
TEST(SafetensorsOpen, SystemErrorsAreIoKind) {
    const fs::path dir = fixtures();
    struct Case {
        fs::path path;
        const char* message;
    };
    // Error 19 (ENODEV) is what mmap gives for a directory, which a read-only open accepts, so
    // this failure comes from the mapping step.
    const std::vector<Case> cases = {
        {dir / "no_such_file.safetensors", "IO error: No such file or directory (os error 2)"},
        {dir / "model", "IO error: No such device (os error 19)"},  // a directory cannot be mapped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto file = MmapSafetensors::open(c.path);
        ASSERT_FALSE(file);
        // Both failures are Io errors, never HeaderTooSmall or HeaderParse, because the header is
        // never reached.
        EXPECT_EQ(file.error().kind(), Kind::Io);
        EXPECT_EQ(file.error().message(), c.message);
    }
}

// w's values come from the 12-byte range its entry declares: 3 floats of 4 bytes at offset 0, read
// back exactly.
TEST(SafetensorsOpen, AcceptsArrayEntriesUnknownKeysAndAnyMetadata) {
    MmapSafetensors file = open_ok(fixtures() / "hand/array_entry.safetensors");
    ASSERT_EQ(file.tensors().size(), 2u);
    const st::TensorInfo& w = file.tensors().at("w");
    EXPECT_EQ(w.dtype, Dtype::F32);
    EXPECT_EQ(w.shape, std::vector<std::uint64_t>{3});
    EXPECT_EQ(w.data_offsets[0], 0u);
    EXPECT_EQ(w.data_offsets[1], 12u);
    auto values = file.tensor_as_f32("w");
    ASSERT_TRUE(values);
    EXPECT_EQ(values->at(0), 1.5f);
    EXPECT_EQ(values->at(1), -2.25f);
    EXPECT_EQ(values->at(2), 1e-3f);
    EXPECT_EQ(file.tensors().at("v").dtype, Dtype::I32);
}

// An FP8 tensor written by torch through the safetensors library opens with its element type and one byte per value.
TEST(SafetensorsOpen, ReadsFloat8Tensors) {
    MmapSafetensors file = open_ok(fixtures() / "f8_e4m3.safetensors");
    const st::TensorInfo& w = file.tensors().at("w");
    EXPECT_EQ(w.dtype, Dtype::F8E4M3);
    EXPECT_EQ(w.shape, std::vector<std::uint64_t>{4});
    // Four one-byte elements take exactly 4 bytes of the data section.
    EXPECT_EQ(w.data_offsets[1] - w.data_offsets[0], 4u);
}

// Builds a file with an empty JSON header and a large zero-filled data section, then checks the
// single info line that opening it logs.
TEST(SafetensorsOpen, LogsOneInfoLine) {
    // A 1.5 MiB data section (sparse) behind an empty header.
    const fs::path path = fs::path(::testing::TempDir()) / fmt::format("orvane_st_log_{}.safetensors", ::getpid());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // An 8-byte little-endian header length of 2, followed by the two header bytes "{}", so
        // the data section starts at offset 10.
        const char header[] = {2, 0, 0, 0, 0, 0, 0, 0, '{', '}'};
        out.write(header, sizeof header);
    }
    // Extending the file adds 1536 x 1024 = 1,572,864 zero bytes. The log prints them as 1.5 MB,
    // so its unit is 1024 x 1024 bytes.
    fs::resize_file(path, 10 + 1536 * 1024);
    // Captures that logger's messages at info level and above as "name|level|text" lines.
    LogCapture capture(orvane::log::target("orvane::weights::safetensors_io"), spdlog::level::info, "%n|%l|%v");
    {
        // Opening and closing both happen inside this scope, so the single captured line also
        // shows that closing logs nothing at info level or above.
        MmapSafetensors file = open_ok(path);
        EXPECT_EQ(file.tensors().size(), 0u);
        EXPECT_EQ(file.data_start(), 10u);
    }
    EXPECT_EQ(capture.text(), fmt::format("orvane::weights::safetensors_io|info|Opened {} — 0 tensors, 1.5 MB data\n",
                                          path.string()));
    fs::remove(path);
}

// Opens a hand-made file whose entries break the offset rules one by one, then checks which
// accessor reports each failure.
TEST(SafetensorsAccess, BoundsAndLookupFailures) {
    const fs::path dir = fixtures();
    MmapSafetensors file = open_ok(dir / "hand/offsets.safetensors");
    struct Case {
        const char* name;
        std::optional<Kind> raw;    // tensor_data
        std::optional<Kind> typed;  // tensor_as_slice of the dtype's width
    };
    // A raw read checks only that the offsets are ordered and lie inside the file. A typed view
    // also needs shape x width to equal the byte count, which is why the shape cases pass the
    // first check and fail the second.
    const std::vector<Case> cases = {
        {"ok", std::nullopt, std::nullopt},
        {"begin_after_end", Kind::OutOfBounds, Kind::OutOfBounds},
        {"past_end", Kind::OutOfBounds, Kind::OutOfBounds},
        {"huge_end", Kind::OutOfBounds, Kind::OutOfBounds},
        // The bytes are in the file, but the shape asks for more (or fewer) elements than they hold.
        {"shape_too_big", std::nullopt, Kind::OutOfBounds},
        {"shape_too_small", std::nullopt, Kind::OutOfBounds},
        {"shape_overflow", std::nullopt, Kind::OutOfBounds},
        {"nope", Kind::TensorNotFound, Kind::TensorNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<SafetensorsError> raw = error_of(file.tensor_data(c.name));
        // huge_end is read through a one-byte view, and every other case through the f32 view. A
        // width that did not match the dtype would throw InternalError instead of returning the
        // expected OutOfBounds error.
        const std::optional<SafetensorsError> typed = std::string(c.name) == "huge_end"
                                                          ? error_of(file.tensor_as_slice<std::uint8_t>(c.name))
                                                          : error_of(file.tensor_as_f32(c.name));
        // Each pair holds the actual error and the expected kind; an expected nullopt means the
        // call must succeed.
        for (const auto& [error, want] : {std::pair{raw, c.raw}, std::pair{typed, c.typed}}) {
            if (!want) {
                EXPECT_FALSE(error) << error->message();
                continue;
            }
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), *want);
            // The error's detail is the tensor name, and the message embeds it.
            EXPECT_EQ(error->detail(), c.name);
            EXPECT_EQ(error->message(), *want == Kind::OutOfBounds
                                            ? fmt::format("Data offset out of bounds for tensor {}", c.name)
                                            : fmt::format("Tensor not found: {}", c.name));
        }
        // A failed lookup leaves the file usable.
        auto ok = file.tensor_as_f32("ok");
        // This runs after every case, so no failed lookup may change what a later lookup returns.
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->at(0), 0.5f);
        EXPECT_EQ(ok->at(1), 4.0f);
    }
}

// The truncated shard still opens, because opening does not compare offsets with the file size.
// Only the tensor whose bytes run past the end fails.
TEST(SafetensorsAccess, TruncatedShardKeepsItsOtherTensors) {
    const fs::path dir = fixtures();
    MmapSafetensors file = open_ok(dir / "truncated.safetensors");
    const json& want = expected()["files"]["truncated.safetensors"];
    expect_matches_library(file, "a_head", want["a_head"]);
    auto tail = file.tensor_data("z_tail");
    ASSERT_FALSE(tail);
    EXPECT_EQ(tail.error().message(), "Data offset out of bounds for tensor z_tail");
    file.prefetch_tensor("z_tail");  // a range outside the file is not advised
    // Reading again after the hint shows the call left the mapping intact.
    expect_matches_library(file, "a_head", want["a_head"]);
}

// Asking for a view whose element width differs from the dtype's throws InternalError rather than
// returning an error result. The message names the requested size, the dtype's display name and
// its width.
TEST(SafetensorsAccess, TypeSizeMismatchIsACallerError) {
    MmapSafetensors file = open_ok(fixtures() / "dtypes.safetensors");
    struct Case {
        const char* tensor;
        int request;
        const char* message;
    };
    // The "(1 bytes)" wording shows that the message does not switch to singular.
    const std::vector<Case> cases = {
        {"f32", 2, "Type size mismatch: requested 2 bytes, tensor dtype is F32 (4 bytes)"},
        {"bf16", 4, "Type size mismatch: requested 4 bytes, tensor dtype is Bf16 (2 bytes)"},
        {"i64", 4, "Type size mismatch: requested 4 bytes, tensor dtype is I64 (8 bytes)"},
        {"u8", 2, "Type size mismatch: requested 2 bytes, tensor dtype is U8 (1 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tensor);
        // tensor_as_u16 requests 2 bytes and tensor_as_f32 requests 4. The result is discarded
        // because only the throw matters.
        try {
            if (c.request == 2)
                (void)file.tensor_as_u16(c.tensor);
            else
                (void)file.tensor_as_f32(c.tensor);
            // Reached only when no exception was thrown.
            ADD_FAILURE() << "no error";
        } catch (const orvane::InternalError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Equal widths pass whatever the type: 2 bytes for I16/F16/BF16, 4 bytes for I32/F32.
    for (const char* name : {"i16", "f16", "bf16"}) EXPECT_TRUE(file.tensor_as_u16(name)) << name;
    // Passing needs only the width check, so F32 data can be viewed as i32 and I32 data as f32.
    for (const char* name : {"i32", "f32"}) {
        EXPECT_TRUE(file.tensor_as_f32(name)) << name;
        EXPECT_TRUE(file.tensor_as_i32(name)) << name;
    }
    auto i32 = file.tensor_as_i32("i32");
    ASSERT_TRUE(i32);
    EXPECT_EQ(i32->at(0), INT32_MIN);
    EXPECT_EQ(i32->at(1), -7);
    EXPECT_EQ(i32->at(4), 42);
    // Index 5 comes after the last element read above (index 4); at() throws InternalError rather
    // than reading past the data.
    EXPECT_THROW((void)i32->at(5), orvane::InternalError);
}

// The hand-made file starts its data at an odd offset, so no typed pointer can be formed and the
// views must read the bytes another way.
TEST(SafetensorsAccess, UnalignedDataIsReadWithoutMisalignedLoads) {
    MmapSafetensors file = open_ok(fixtures() / "hand/unaligned.safetensors");
    ASSERT_EQ(file.data_start() % 2, 1u);  // the fixture's point: the data section starts at an odd offset

    // The mapping's base is page-aligned, so an odd data_start puts each 4-byte float at an odd
    // address.
    auto w = file.tensor_as_f32("w");
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_FALSE(w->is_aligned());
    // With no aligned typed span, a caller that needs contiguous floats uses copy_to instead.
    EXPECT_EQ(w->aligned_span(), std::nullopt);
    const std::vector<float> want = {1.5f, -2.25f, 1e-3f};
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*w)[i], want[i]);
    std::vector<float> copy(3);
    w->copy_to(copy);
    EXPECT_EQ(copy, want);
    // copy_to needs a destination that holds exactly the element count, so 2 slots for 3 floats
    // throws.
    std::vector<float> wrong(2);
    EXPECT_THROW(w->copy_to(wrong), orvane::InternalError);

    // The 2-byte view is unaligned too, and it still returns the raw stored values.
    auto h = file.tensor_as_u16("h");
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->is_aligned());
    EXPECT_EQ(h->at(0), 0x3F80);
    EXPECT_EQ(h->at(1), 0xC040);

    // Library files are aligned, so the typed span is available and views the same memory.
    MmapSafetensors aligned = open_ok(fixtures() / "dtypes.safetensors");
    // The span has 12 floats and starts at the same address as the raw bytes, so no copy is made
    // when alignment allows it.
    auto f32 = aligned.tensor_as_f32("f32");
    ASSERT_TRUE(f32);
    auto span = f32->aligned_span();
    ASSERT_TRUE(span);
    EXPECT_EQ(span->size(), 12u);
    EXPECT_EQ(static_cast<const void*>(span->data()), static_cast<const void*>(f32->bytes().data()));
    EXPECT_EQ((*span)[11], (*f32)[11]);
}

// All spans point into one mapping. Repeated lookups return the same address, and the distance
// between two tensors equals the distance between their offsets.
TEST(SafetensorsAccess, SlicesBorrowFromOneMapping) {
    MmapSafetensors file = open_ok(fixtures() / "dtypes.safetensors");
    auto a = file.tensor_data("bf16");
    auto b = file.tensor_data("f32");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(file.tensor_data("bf16")->data(), a->data());
    const auto& ia = file.tensors().at("bf16");
    const auto& ib = file.tensors().at("f32");
    EXPECT_EQ(b->data() - a->data(),
              static_cast<std::ptrdiff_t>(ib.data_offsets[0]) - static_cast<std::ptrdiff_t>(ia.data_offsets[0]));
}

// Follows the mapping counts of each file through move construction, move assignment and the end
// of the scope.
TEST(SafetensorsLifetime, MoveKeepsOneMappingAndDestructionUnmaps) {
    const fs::path dir = fixtures();
    const fs::path first = dir / "dtypes.safetensors";
    const fs::path second = dir / "model/model-00001-of-00002.safetensors";
    {
        MmapSafetensors a = open_ok(first);
        EXPECT_EQ(mappings_of(first), 1);
        EXPECT_EQ(descriptors_of(first), 0);  // closed once mapped
        const std::uint8_t* data = a.tensor_data("f32")->data();

        // The move hands the mapping over: the count stays at 1 and the tensor bytes keep their
        // address.
        MmapSafetensors b(std::move(a));
        EXPECT_EQ(mappings_of(first), 1);
        EXPECT_EQ(b.tensor_data("f32")->data(), data);
        EXPECT_TRUE(a.tensors().empty());  // NOLINT(bugprone-use-after-move): moved-from state is defined
        EXPECT_FALSE(a.tensor_data("f32"));

        MmapSafetensors c = open_ok(second);
        EXPECT_EQ(mappings_of(second), 1);
        c = std::move(b);  // releases the second file's mapping
        EXPECT_EQ(mappings_of(second), 0);
        EXPECT_EQ(mappings_of(first), 1);
        // c now serves the first file's bytes from the address they had in a.
        EXPECT_EQ(c.tensor_data("f32")->data(), data);
    }
    // At the end of the scope only c held a mapping, since a and b were moved from, so the first
    // file is unmapped once.
    EXPECT_EQ(mappings_of(first), 0);
    EXPECT_EQ(mappings_of(second), 0);
}

// Hints never invalidate the mapping: after prefetching and evicting, every tensor still reads
// back byte for byte.
TEST(SafetensorsLifetime, PageCacheHintsKeepTheDataReadable) {
    const fs::path dir = fixtures();
    const json& want = expected()["files"]["dtypes.safetensors"];
    MmapSafetensors file = open_ok(dir / "dtypes.safetensors");
    // An unknown name is ignored. There is no result to check, and the call only has to not throw.
    file.prefetch_tensor("no_such_tensor");
    for (const auto& [name, entry] : want.items()) file.prefetch_tensor(name);
    file.evict_page_cache();
    // Dropped pages fault in again from the file.
    for (const auto& [name, entry] : want.items()) expect_matches_library(file, name, entry);
    EXPECT_GT(st::page_size(), 0u);
    // page_size() agrees with the system's page size.
    EXPECT_EQ(st::page_size(), static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
}

// Reads the index of a two-shard model, compares its weight map with the recorded one, and checks
// each tensor in the shard the index names.
TEST(SafetensorsIndex, ReadsTheCheckpointIndex) {
    const fs::path model = fixtures() / "model";
    auto index = st::read_safetensors_index(model);
    ASSERT_TRUE(index) << index.error();
    const auto want = expected()["weight_map"].get<std::map<std::string, std::string>>();
    // Copied into an ordered map, so the comparison does not depend on the container type or the
    // iteration order of weight_map.
    const std::map<std::string, std::string> got(index->weight_map.begin(), index->weight_map.end());
    EXPECT_EQ(got, want);
    // Every tensor is where the index says, with the bytes the library wrote.
    std::map<std::string, MmapSafetensors> shards;
    for (const auto& [name, shard] : index->weight_map) {
        // Each shard is opened once. std::map keeps each stored element in place, so the reference
        // from at() stays valid while other shards are added.
        if (!shards.contains(shard)) shards.emplace(shard, open_ok(model / shard));
        // Expected entries are keyed by their path under the fixture directory, hence the "model/"
        // prefix.
        expect_matches_library(shards.at(shard), name, expected()["files"]["model/" + shard][name]);
    }
    EXPECT_EQ(shards.size(), 2u);
}

// Parses index text directly. Extra keys are ignored and shard paths may name subfolders, but
// absolute paths, paths through "..", empty names and names containing NUL are refused. Control
// bytes in shard and tensor names are shown as \xNN escapes in the message.
TEST(SafetensorsIndex, ParseRules) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;  // nullptr: parses
    };
    const std::vector<Case> cases = {
        {"extra keys ignored", R"({"metadata": {"total_size": 1}, "weight_map": {"a": "s1"}, "x": [1]})", nullptr},
        {"empty map", R"({"weight_map": {}})", nullptr},
        {"shard in a subfolder", R"({"weight_map": {"a": "shards/s1.safetensors"}})", nullptr},
        {"no weight_map", R"({"metadata": {}})", "missing field `weight_map`"},
        {"weight_map not an object", R"({"weight_map": ["a"]})", "`weight_map` is not an object"},
        {"shard not a string", R"({"weight_map": {"a": 1}})", "shard of tensor a is not a string"},
        {"top level an array", R"([])", "the index is not a JSON object"},
        {"absolute shard path", R"({"weight_map": {"a": "/etc/passwd"}})",
         "shard \"/etc/passwd\" of tensor a is not a file name inside the model directory"},
        {"shard escaping the folder", R"({"weight_map": {"a": "../other/s.safetensors"}})",
         "shard \"../other/s.safetensors\" of tensor a is not a file name inside the model directory"},
        {"empty shard name", R"({"weight_map": {"a": ""}})",
         "shard \"\" of tensor a is not a file name inside the model directory"},
        // The system would see the name cut at the NUL ("s.safetensors"): another file than the one named.
        {"NUL inside the shard name", R"({"weight_map": {"a\u0001": "s.safetensors\u0000../x"}})",
         "shard \"s.safetensors\\x00../x\" of tensor a\\x01 is not a file name inside the model directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto index = st::parse_safetensors_index(c.text);
        if (c.error == nullptr) {
            EXPECT_TRUE(index) << index.error();
        } else {
            ASSERT_FALSE(index);
            EXPECT_EQ(index.error(), c.error);
        }
    }
    // Truncated JSON gives the JSON parser's own exception text, so only its start is checked.
    auto malformed = st::parse_safetensors_index("{\"weight_map\": ");
    ASSERT_FALSE(malformed);
    // rfind from position 0 returns 0 only when the error starts with the prefix.
    EXPECT_EQ(malformed.error().rfind("[json.exception.parse_error", 0), 0u) << malformed.error();
}

// read_safetensors_index prefixes each failure with its stage: "Failed to read" for the file and
// "Failed to parse" for its content.
TEST(SafetensorsIndex, ReaderWrapsItsFailures) {
    const fs::path dir = fixtures();
    // The hand directory has no index file, so the read stage fails with the system's text.
    auto missing = st::read_safetensors_index(dir / "hand");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to read safetensors index: No such file or directory (os error 2)");

    // The process id keeps concurrent test runs from sharing the directory.
    const fs::path tmp = fs::path(::testing::TempDir()) / fmt::format("orvane_st_index_{}", ::getpid());
    fs::create_directories(tmp);
    // The temporary ofstream closes at the end of this statement, so the text is on disk before
    // the index is read.
    std::ofstream(tmp / "model.safetensors.index.json") << R"({"metadata": {}})";
    auto bad = st::read_safetensors_index(tmp);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Failed to parse safetensors index: missing field `weight_map`");
    fs::remove_all(tmp);
}
