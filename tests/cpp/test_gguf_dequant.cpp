// GGML block dequantization: every covered type against gguf.quants.dequantize bit for bit (tensors written
// by the gguf library, Q4_0/Q5_0/Q8_0 quantized by it, K-quants from random blocks), partial final blocks,
// the length rules and their messages, the types without a decoder, and the half-precision conversion
// (hardware and software agree on all 65536 codes).
//
// Files come from tests/fixtures/make_gguf.py, found under $ORVANE_TEST_FIXTURES/gguf.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gguf/dequant.hpp"
#include "gguf/gguf_file.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace gg = orvane::gguf;
using gg::GgmlType;
using nlohmann::json;

fs::path fixtures() { return orvane::test_support::fixture_dir("gguf"); }

const json& expected() {
    static const json doc = [] {
        std::ifstream in(fixtures() / "expected.json");
        return in ? json::parse(in) : json::object();
    }();
    return doc;
}

std::vector<float> read_values(const std::string& name) {
    std::ifstream in(fixtures() / "values" / name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Equal bit for bit; a NaN of the reference only needs to be a NaN here (the reference library's NaN
// payloads are its own; the payload rule is tested on the conversion itself).
::testing::AssertionResult same_values(const std::vector<float>& got, const std::vector<float>& want,
                                       std::size_t count) {
    if (got.size() < count || want.size() < count)
        return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size() << " below " << count;
    std::size_t bad = 0;
    std::string first;
    for (std::size_t i = 0; i < count; ++i) {
        const bool ok = std::isnan(want[i]) ? std::isnan(got[i]) : bits(got[i]) == bits(want[i]);
        if (!ok && bad++ == 0)
            first = fmt::format("element {}: {} (0x{:08x}) vs {} (0x{:08x})", i, got[i], bits(got[i]), want[i],
                                bits(want[i]));
    }
    if (bad == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << bad << " of " << count << " differ, first " << first;
}

std::span<const std::uint8_t> as_bytes(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

struct LibraryTensor {
    std::string name;
    GgmlType type;
    std::vector<std::uint8_t> bytes;
    std::vector<float> values;
};

// The covered tensors of quants.gguf: their bytes as our reader hands them out and the library's values.
std::vector<LibraryTensor> library_tensors() {
    std::vector<LibraryTensor> out;
    auto file = gg::GgufFile::open(fixtures() / "quants.gguf");
    if (!file) {
        ADD_FAILURE() << file.error();
        return out;
    }
    for (const json& t : expected()["files"]["quants.gguf"]["tensors"]) {
        if (t["values"].is_null()) continue;
        const gg::GgufTensorInfo& info = *file->find_tensor(t["name"].get<std::string>());
        auto bytes = file->tensor_data(info);
        if (!bytes) {
            ADD_FAILURE() << bytes.error();
            continue;
        }
        out.push_back({info.name, info.ggml_type, std::vector<std::uint8_t>(bytes->begin(), bytes->end()),
                       read_values(t["values"].get<std::string>())});
    }
    return out;
}

}  // namespace

TEST(GgufDequant, EveryTensorMatchesTheLibrary) {
    std::size_t covered = 0;
    for (const auto& [file_name, want] : expected()["files"].items()) {
        auto file = gg::GgufFile::open(fixtures() / file_name);
        ASSERT_TRUE(file) << file.error();
        for (const json& t : want["tensors"]) {
            const std::string name = t["name"].get<std::string>();
            SCOPED_TRACE(file_name + ": " + name);
            auto values = file->dequantize_tensor(*file->find_tensor(name));
            if (t["values"].is_null()) {
                ASSERT_FALSE(values);
                EXPECT_EQ(values.error(), "Dequantization not implemented for " + t["type_name"].get<std::string>());
                continue;
            }
            ASSERT_TRUE(values) << values.error();
            const std::vector<float> reference = read_values(t["values"].get<std::string>());
            ASSERT_EQ(values->size(), t["n_elements"].get<std::size_t>());
            ASSERT_EQ(reference.size(), values->size());
            EXPECT_TRUE(same_values(*values, reference, reference.size()));
            ++covered;
        }
    }
    EXPECT_GE(covered, 9u * 2 + 3);  // all nine types in both versions, and the aligned file's three
}

TEST(GgufDequant, PartialFinalBlocksStayZero) {
    const std::vector<LibraryTensor> tensors = library_tensors();
    ASSERT_EQ(tensors.size(), 12u);  // F32, F16, BF16, six block types, three shared-expert Q8_0
    for (const LibraryTensor& t : tensors) {
        const std::uint64_t block = gg::ggml_block_elements(t.type);
        const std::uint64_t block_bytes = gg::ggml_block_bytes(t.type);
        if (block == 1) continue;
        SCOPED_TRACE(t.name);
        const std::uint64_t blocks = t.values.size() / block;
        ASSERT_GE(blocks, 3u);
        // n = k whole blocks and r more elements: k blocks decoded, the rest zero, only k blocks' bytes needed.
        for (std::uint64_t k : {std::uint64_t{0}, std::uint64_t{1}, blocks - 1}) {
            for (std::uint64_t r : {std::uint64_t{1}, block / 2, block - 1}) {
                const std::uint64_t n = k * block + r;
                SCOPED_TRACE(n);
                const std::span<const std::uint8_t> exact = as_bytes(t.bytes).first(k * block_bytes);
                auto values = gg::dequantize_raw_data(t.type, exact, n);
                ASSERT_TRUE(values) << values.error();
                ASSERT_EQ(values->size(), n);
                EXPECT_TRUE(same_values(*values, t.values, k * block));
                for (std::uint64_t i = k * block; i < n; ++i) EXPECT_EQ(bits((*values)[i]), 0u) << i;
                // Decoded into an array that held other values: the same bits, the partial block cleared.
                std::vector<float> reused(n, std::numeric_limits<float>::quiet_NaN());
                ASSERT_TRUE(gg::dequantize_into(t.type, exact, reused));
                for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(bits(reused[i]), bits((*values)[i])) << i;
                // One byte short of the whole blocks is refused.
                if (k > 0) {
                    auto short_by_one = gg::dequantize_raw_data(t.type, exact.first(exact.size() - 1), n);
                    ASSERT_FALSE(short_by_one);
                    EXPECT_EQ(short_by_one.error(), fmt::format("{} data too short: {} < {}", t.type,
                                                                exact.size() - 1, exact.size()));
                }
            }
        }
        // Longer input than needed is fine: only the whole blocks are read.
        auto values = gg::dequantize_raw_data(t.type, as_bytes(t.bytes), block * 2);
        ASSERT_TRUE(values) << values.error();
        EXPECT_TRUE(same_values(*values, t.values, block * 2));
    }
    // Q4_0 with 40 elements needs 18 bytes and leaves elements 32–39 at zero; Q4_K with 255 needs none.
    const LibraryTensor& library_q4_0 =
        *std::find_if(tensors.begin(), tensors.end(), [](const LibraryTensor& t) { return t.type == GgmlType::Q4_0; });
    auto q4_0 = gg::dequant_q4_0(std::span<const std::uint8_t>(library_q4_0.bytes.data(), 18), 40);
    ASSERT_TRUE(q4_0) << q4_0.error();
    EXPECT_TRUE(same_values(*q4_0, library_q4_0.values, 32));
    EXPECT_EQ(std::vector<float>(q4_0->begin() + 32, q4_0->end()), std::vector<float>(8, 0.0f));
    auto q4_k = gg::dequant_q4_k({}, 255);
    ASSERT_TRUE(q4_k) << q4_k.error();
    EXPECT_EQ(*q4_k, std::vector<float>(255, 0.0f));
}

TEST(GgufDequant, TooShortMessages) {
    struct Case {
        GgmlType type;
        std::size_t have;
        std::uint64_t n;
        std::string message;
    };
    const std::vector<std::uint8_t> zeros(1024, 0);
    const std::vector<Case> cases = {
        {GgmlType::F32, 7, 2, "F32 data too short: 7 < 8"},
        {GgmlType::F16, 3, 2, "F16 data too short: 3 < 4"},
        {GgmlType::BF16, 0, 1, "BF16 data too short: 0 < 2"},
        {GgmlType::Q4_0, 17, 32, "Q4_0 data too short: 17 < 18"},
        {GgmlType::Q5_0, 43, 95, "Q5_0 data too short: 43 < 44"},
        {GgmlType::Q8_0, 0, 32, "Q8_0 data too short: 0 < 34"},
        {GgmlType::Q4_K, 143, 256, "Q4_K data too short: 143 < 144"},
        {GgmlType::Q5_K, 351, 767, "Q5_K data too short: 351 < 352"},
        {GgmlType::Q6_K, 209, 300, "Q6_K data too short: 209 < 210"},
        // Requirements beyond 64 bits are stated, not wrapped.
        {GgmlType::F32, 16, std::uint64_t{1} << 63, "F32 data too short: 16 < 36893488147419103232"},
        {GgmlType::F16, 16, std::numeric_limits<std::uint64_t>::max(), "F16 data too short: 16 < 36893488147419103230"},
        {GgmlType::Q8_0, 16, std::numeric_limits<std::uint64_t>::max(),
         "Q8_0 data too short: 16 < 19599665578316398558"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto values = gg::dequantize_raw_data(c.type, std::span<const std::uint8_t>(zeros.data(), c.have), c.n);
        ASSERT_FALSE(values);
        EXPECT_EQ(values.error(), c.message);
        if (c.n <= 1024) {  // into an array of n values: the same message, nothing written
            std::vector<float> out(static_cast<std::size_t>(c.n), 2.0f);
            auto into = gg::dequantize_into(c.type, std::span<const std::uint8_t>(zeros.data(), c.have), out);
            ASSERT_FALSE(into);
            EXPECT_EQ(into.error(), c.message);
            EXPECT_EQ(out, std::vector<float>(static_cast<std::size_t>(c.n), 2.0f));
        }
    }
    // The named functions are the dispatch's targets.
    EXPECT_EQ(gg::dequant_f32(std::span<const std::uint8_t>(zeros.data(), 7), 2).error(), "F32 data too short: 7 < 8");
    EXPECT_EQ(gg::dequant_q6_k(std::span<const std::uint8_t>(zeros.data(), 209), 256).error(),
              "Q6_K data too short: 209 < 210");
}

TEST(GgufDequant, TypesWithoutDecoder) {
    const std::vector<std::uint8_t> bytes(4096, 0x11);
    for (GgmlType type : {GgmlType::Q4_1, GgmlType::Q5_1, GgmlType::Q8_1, GgmlType::Q2_K, GgmlType::Q3_K,
                          GgmlType::Q8_K}) {
        auto values = gg::dequantize_raw_data(type, as_bytes(bytes), 256);
        ASSERT_FALSE(values);
        EXPECT_EQ(values.error(), fmt::format("Dequantization not implemented for {}", gg::ggml_type_name(type)));
        std::vector<float> out(256);
        auto into = gg::dequantize_into(type, as_bytes(bytes), out);
        ASSERT_FALSE(into);
        EXPECT_EQ(into.error(), values.error());
    }
}

TEST(GgufDequant, Q8_0UnitScaleGivesItsIntegers) {
    std::vector<std::uint8_t> data;
    for (int b = 0; b < 8; ++b) {
        data.push_back(0x00);
        data.push_back(0x3C);  // d = 1.0
        for (int j = 0; j < 32; ++j) data.push_back(static_cast<std::uint8_t>(-128 + 32 * b + j));
    }
    auto values = gg::dequant_q8_0(as_bytes(data), 256);
    ASSERT_TRUE(values) << values.error();
    for (int i = 0; i < 256; ++i) EXPECT_EQ((*values)[i], static_cast<float>(i - 128)) << i;
}

TEST(GgufF16, SoftwareAndHardwareAgreeOnEveryCode) {
    // Without F16C the conversion is the software one, and asking for the instruction is an internal failure.
    const bool hardware = gg::f16_hardware_available();
    if (!hardware) {
        EXPECT_THROW(gg::f16_to_f32_hardware(0x3C00), orvane::InternalError);
    }
    for (std::uint32_t code = 0; code < 65536; ++code) {
        const auto h = static_cast<std::uint16_t>(code);
        const float software = gg::f16_to_f32_software(h);
        if (hardware) {
            ASSERT_EQ(bits(software), bits(gg::f16_to_f32_hardware(h))) << fmt::format("0x{:04x}", code);
        }
        ASSERT_EQ(bits(gg::f16_to_f32(h)), bits(software)) << fmt::format("0x{:04x}", code);
    }
}

TEST(GgufF16, ExactValues) {
    struct Case {
        std::uint16_t h;
        std::uint32_t f;
    };
    const Case cases[] = {
        {0x0000, 0x00000000}, {0x8000, 0x80000000},  // signed zeros
        {0x3C00, 0x3F800000}, {0xC000, 0xC0000000},  // 1, −2
        {0x7BFF, 0x477FE000},                        // 65504
        {0x0001, 0x33800000},                        // 2^−24, the smallest subnormal
        {0x03FF, 0x387FC000},                        // the largest subnormal
        {0x0400, 0x38800000},                        // 2^−14, the smallest normal
        {0x7C00, 0x7F800000}, {0xFC00, 0xFF800000},  // infinities
        {0x7E00, 0x7FC00000}, {0xFE00, 0xFFC00000},  // quiet NaNs
        {0x7C01, 0x7FC02000}, {0x7D55, 0x7FEAA000},  // signalling NaNs become quiet, payload shifted up
        {0xFFFF, 0xFFFFE000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bits(gg::f16_to_f32_software(c.h)), c.f) << fmt::format("0x{:04x}", c.h);
        EXPECT_EQ(bits(gg::f16_to_f32(c.h)), c.f) << fmt::format("0x{:04x}", c.h);
    }
    EXPECT_EQ(gg::f16_to_f32(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(gg::f16_to_f32(0x7C00), std::numeric_limits<float>::infinity());
    EXPECT_EQ(gg::f16_to_f32(0xFC00), -std::numeric_limits<float>::infinity());
}

TEST(GgufF16, WholeTensorsConvertEveryCodeAsOneValueAtATime) {
    // An odd count, so that the vector path's tail runs too.
    std::vector<std::uint8_t> data(2 * 65536);
    for (std::uint32_t code = 0; code < 65536; ++code) {
        data[2 * code] = static_cast<std::uint8_t>(code);
        data[2 * code + 1] = static_cast<std::uint8_t>(code >> 8);
    }
    for (std::uint64_t n : {std::uint64_t{65536}, std::uint64_t{65533}, std::uint64_t{5}}) {
        auto values = gg::dequant_f16(as_bytes(data), n);
        ASSERT_TRUE(values) << values.error();
        ASSERT_EQ(values->size(), n);
        for (std::uint32_t code = 0; code < n; ++code)
            ASSERT_EQ(bits((*values)[code]), bits(gg::f16_to_f32_software(static_cast<std::uint16_t>(code))))
                << fmt::format("0x{:04x}", code);
    }
    // BF16 widens by placing the code above 16 zero bits.
    auto bf16 = gg::dequant_bf16(as_bytes(data), 65536);
    ASSERT_TRUE(bf16) << bf16.error();
    for (std::uint32_t code = 0; code < 65536; ++code) ASSERT_EQ(bits((*bf16)[code]), code << 16) << code;
}
