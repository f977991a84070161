// The GGUF-derived CPU cache: GGUF files written here (a small writer of the container: header, tensor
// directory, 32-byte aligned data) in both tensor-name forms with mixed block types; the width table; the
// build read back against converting the dequantized experts directly; every header fault with its message;
// the build's refusals; and the native loader's copies of the raw blocks.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/bf16.hpp"
#include "core/logging.hpp"
#include "gguf/dequant.hpp"
#include "gguf/gguf_file.hpp"
#include "weights/cache_format.hpp"
#include "weights/gguf_cache.hpp"
#include "weights/unified.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace gg = orvane::gguf;
namespace w = orvane::weights;
using gg::GgmlType;
using orvane::test_support::LogCapture;
using orvane::test_support::TempDir;

// ---- a GGUF writer ---------------------------------------------------------------------------------------------

struct Tensor {
    // The name the GGUF directory stores, which the cache builder and find look the tensor up by.
    std::string name;
    // For example, a routed gate of {h, i, e} is e matrices of i rows, each row h values long.
    std::vector<std::uint64_t> dims;  // file order: row length first
    GgmlType type;
    // The raw block bytes. Their length is count × rows × cols / block elements × block bytes, as
    // random_blocks makes them.
    std::vector<std::uint8_t> data;
};

// Appends the object bytes of v in host byte order, so the fields land little-endian only on a
// little-endian host.
template <class T>
void put(std::vector<std::uint8_t>& out, T v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out.insert(out.end(), p, p + sizeof v);
}

// Writes a minimal GGUF container. The header comes first, then one directory entry per tensor
// (name, dims, type, data offset), then zero padding to 32 bytes, then each tensor's blocks at its
// offset from the start of the data section.
void write_gguf(const fs::path& path, const std::vector<Tensor>& tensors) {
    std::vector<std::uint8_t> out;
    // The magic, then version 3, the tensor count and a key-value count of zero, so the tensor
    // directory follows the header at once.
    put<std::uint32_t>(out, 0x46554747);
    put<std::uint32_t>(out, 3);
    put<std::uint64_t>(out, tensors.size());
    put<std::uint64_t>(out, 0);
    // Offsets are relative to the data section and rounded up to 32. For example, a first tensor
    // of 36864 bytes puts the next at 36864, but one of 50 bytes would put it at 64.
    std::uint64_t offset = 0;
    std::vector<std::uint64_t> offsets;
    for (const Tensor& t : tensors) {
        put<std::uint64_t>(out, t.name.size());
        out.insert(out.end(), t.name.begin(), t.name.end());
        put<std::uint32_t>(out, static_cast<std::uint32_t>(t.dims.size()));
        for (auto d : t.dims) put<std::uint64_t>(out, d);
        put<std::uint32_t>(out, static_cast<std::uint32_t>(t.type));
        put<std::uint64_t>(out, offset);
        offsets.push_back(offset);
        offset = (offset + t.data.size() + 31) / 32 * 32;
    }
    // Pads the header and directory to a multiple of 32, so the data section's base is aligned
    // too.
    out.resize((out.size() + 31) / 32 * 32, 0);
    const std::size_t base = out.size();
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        // Offsets only grow, so this resize only zero-fills the gap between the previous tensor's
        // end and this tensor's offset.
        out.resize(base + offsets[i], 0);
        out.insert(out.end(), tensors[i].data.begin(), tensors[i].data.end());
    }
    // The temporary stream writes the whole buffer and closes at the end of the statement, before
    // any reader opens the path.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                static_cast<std::streamsize>(out.size()));
}

// Turns a float into IEEE half bits by rebiasing the exponent and truncating the mantissa to its
// top 10 bits. Any value whose half exponent would be zero or below (below 2^-14 in magnitude)
// becomes +0. The small scales drawn here stay in range.
void put_half(std::uint8_t* p, float v) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(v);
    // From f32's exponent bias of 127 to half's 15. For example, 0.01f has an exponent field of
    // 120, which gives 120 − 127 + 15 = 8.
    const int exp = static_cast<int>((b >> 23) & 0xFF) - 127 + 15;
    const std::uint16_t h = exp <= 0 ? 0
                                     : static_cast<std::uint16_t>(((b >> 16) & 0x8000u) |
                                                                  (static_cast<std::uint32_t>(exp) << 10) |
                                                                  ((b >> 13) & 0x3FF));
    // memcpy, because p points into a byte buffer at an arbitrary block offset.
    std::memcpy(p, &h, 2);
}

// `count` matrices of rows × cols in random valid blocks of the type.
std::vector<std::uint8_t> random_blocks(GgmlType type, std::uint64_t count, std::uint64_t rows, std::uint64_t cols,
                                        std::mt19937& rng) {
    // Elements and bytes per block of the type. count × rows × cols must divide evenly. For one
    // 256 × 256 Q4_K matrix that is 65536 / 256 = 256 blocks.
    const std::uint64_t per = gg::ggml_block_elements(type);
    const std::uint64_t bytes = gg::ggml_block_bytes(type);
    const std::uint64_t blocks = count * rows * cols / per;
    std::vector<std::uint8_t> out(blocks * bytes);
    std::uniform_int_distribution<int> byte(0, 255);
    std::normal_distribution<float> scale(0.0f, 0.01f);
    // Every byte starts random, then each block's half scale fields are overwritten. Random bits
    // there could form a NaN, an infinity or a huge scale.
    for (auto& v : out) v = static_cast<std::uint8_t>(byte(rng));
    for (std::uint64_t b = 0; b < blocks; ++b) {
        std::uint8_t* p = out.data() + b * bytes;
        // Two half fields at the block's start for these two types.
        if (type == GgmlType::Q4_K || type == GgmlType::Q5_K) {
            put_half(p, scale(rng));
            put_half(p + 2, scale(rng));
        } else if (type == GgmlType::Q6_K) {
            // The half scale sits in the last two bytes of a 210-byte Q6_K block.
            put_half(p + 208, scale(rng));
        } else {
            // The other types used here (Q4_0, Q8_0) keep one half scale at the block's start.
            put_half(p, scale(rng));
        }
    }
    return out;
}

// The model: H = I = 256 (row lengths fit every block size), 2 routed experts, 2 MoE layers after one dense
// layer, one shared expert.
w::ModelConfig model_config() {
    w::ModelConfig c;
    c.hidden_size = 256;
    c.moe_intermediate_size = 256;
    c.n_routed_experts = 2;
    c.num_experts_per_tok = 1;
    // Three layers with the first one dense leaves layers 1 and 2 as MoE. model_tensors loops over
    // exactly those, and the header messages read "2L".
    c.num_hidden_layers = 3;
    c.first_k_dense_replace = 1;
    c.n_shared_experts = 1;
    c.routed_scaling_factor = 1.0f;
    return c;
}
// An arbitrary value. The loader compares it with header bytes 48 … 55 and refuses a mismatch (the
// "fingerprint" case below).
constexpr std::uint64_t kFingerprint = 0x1234'5678'9abc'def0ull;
constexpr std::uint64_t kGroupSize = 64;

// One test model: its expert tensor naming form, its block types, and the INT widths the width
// table should pick for gate/up (w13) and down (w2).
struct GgufModel {
    w::GgufExpertForm form;
    GgmlType gate_up;
    GgmlType down;
    std::uint8_t w13;
    std::uint8_t w2;
};

// Builds the expert tensors of MoE layers 1 and 2, routed and shared. They are drawn from rng in a
// fixed order, so the same seed reproduces the same bytes; direct and the tests rely on that.
std::vector<Tensor> model_tensors(const GgufModel& m, std::mt19937& rng) {
    const w::ModelConfig c = model_config();
    const std::uint64_t h = c.hidden_size, i = c.moe_intermediate_size, e = c.n_routed_experts;
    std::vector<Tensor> t;
    for (std::uint64_t layer = 1; layer <= 2; ++layer) {
        if (m.form == w::GgufExpertForm::Merged) {
            // Merged form: one tensor per role holds all e experts, experts last in dims, so their
            // blocks sit back to back.
            t.push_back({fmt::format("blk.{}.ffn_gate_exps.weight", layer), {h, i, e}, m.gate_up, random_blocks(m.gate_up, e, i, h, rng)});
            t.push_back({fmt::format("blk.{}.ffn_up_exps.weight", layer), {h, i, e}, m.gate_up, random_blocks(m.gate_up, e, i, h, rng)});
            // Down is the transpose: h rows of i values each, so its block count is computed as
            // rows h, cols i.
            t.push_back({fmt::format("blk.{}.ffn_down_exps.weight", layer), {i, h, e}, m.down, random_blocks(m.down, e, h, i, rng)});
        } else {
            for (std::uint64_t x = 0; x < e; ++x) {
                t.push_back({fmt::format("blk.{}.ffn_gate.{}.weight", layer, x), {h, i}, m.gate_up, random_blocks(m.gate_up, 1, i, h, rng)});
                t.push_back({fmt::format("blk.{}.ffn_up.{}.weight", layer, x), {h, i}, m.gate_up, random_blocks(m.gate_up, 1, i, h, rng)});
                t.push_back({fmt::format("blk.{}.ffn_down.{}.weight", layer, x), {i, h}, m.down, random_blocks(m.down, 1, h, i, rng)});
            }
        }
        // The shared expert always gets its own tensors, in both forms.
        t.push_back({fmt::format("blk.{}.ffn_gate_shexp.weight", layer), {h, i}, m.gate_up, random_blocks(m.gate_up, 1, i, h, rng)});
        t.push_back({fmt::format("blk.{}.ffn_up_shexp.weight", layer), {h, i}, m.gate_up, random_blocks(m.gate_up, 1, i, h, rng)});
        t.push_back({fmt::format("blk.{}.ffn_down_shexp.weight", layer), {i, h}, m.down, random_blocks(m.down, 1, h, i, rng)});
    }
    return t;
}

const Tensor& find(const std::vector<Tensor>& ts, const std::string& name) {
    for (const auto& t : ts)
        if (t.name == name) return t;
    // A missing name is a bug in the test itself, so it throws rather than returning an error
    // value.
    throw std::runtime_error("no tensor " + name);
}

// The expert converted directly: its blocks dequantized by the dequantizers, then gguf_expert_from_f32.
w::UnifiedExpertWeights direct(const std::vector<Tensor>& ts, const GgufModel& m, std::uint64_t layer, std::uint64_t e,
                               bool shared) {
    // Elements in one expert matrix, since H = I = 256 here.
    const std::uint64_t n = 256 * 256;
    auto slice = [&](const std::string& name) {
        const Tensor& t = find(ts, name);
        // A merged routed tensor holds both experts' blocks in equal halves, and expert e starts
        // at e × each. Shared and per-expert tensors hold one matrix, so they are taken whole from
        // offset 0.
        const std::size_t each = t.data.size() / (m.form == w::GgufExpertForm::Merged && !shared ? 2 : 1);
        const std::size_t at = m.form == w::GgufExpertForm::Merged && !shared ? e * each : 0;
        // Dereferences the result without checking it. All three types used in kModels are
        // expected to dequantize.
        return *gg::dequantize_raw_data(t.type, std::span(t.data).subspan(at, each), n);
    };
    std::string g, u, d;
    if (shared) {
        g = fmt::format("blk.{}.ffn_gate_shexp.weight", layer);
        u = fmt::format("blk.{}.ffn_up_shexp.weight", layer);
        d = fmt::format("blk.{}.ffn_down_shexp.weight", layer);
    } else {
        // Takes the names from the library for the form, so this reference reads the same tensors
        // the builder does.
        const auto names = w::gguf_expert_tensor_names(m.form, layer, e);
        g = names.gate, u = names.up, d = names.down;
    }
    // The arguments are gate, up, down, then intermediate and hidden sizes, group size and the two
    // widths.
    return w::gguf_expert_from_f32(slice(g), slice(u), slice(d), 256, 256, kGroupSize, m.w13, m.w2);
}

// Covers both naming forms, mixed widths in both directions, an all-INT4 pair, and a Q6_K down,
// which is the only one that triggers the rounding warning.
const GgufModel kModels[] = {
    {w::GgufExpertForm::Merged, GgmlType::Q4_K, GgmlType::Q6_K, 4, 8},
    {w::GgufExpertForm::PerExpert, GgmlType::Q8_0, GgmlType::Q4_0, 8, 4},
    {w::GgufExpertForm::PerExpert, GgmlType::Q4_0, GgmlType::Q4_K, 4, 4},
};

// ---- the width table ----------------------------------------------------------------------------------------------

TEST(GgufCache, WidthOfEveryType) {
    // Expected width per type. exact is true only for types whose values fit the chosen INT width
    // without rounding, per this table. Float types go to 8 bits, inexact.
    const struct {
        GgmlType type;
        std::uint8_t bits;
        bool exact;
    } cases[] = {{GgmlType::F32, 8, false},  {GgmlType::F16, 8, false},  {GgmlType::BF16, 8, false},
                 {GgmlType::Q4_0, 4, true},  {GgmlType::Q4_1, 4, true},  {GgmlType::Q5_0, 4, false},
                 {GgmlType::Q5_1, 4, false}, {GgmlType::Q8_0, 8, true},  {GgmlType::Q8_1, 8, true},
                 {GgmlType::Q2_K, 4, false}, {GgmlType::Q3_K, 4, false}, {GgmlType::Q4_K, 4, true},
                 {GgmlType::Q5_K, 4, false}, {GgmlType::Q6_K, 8, false}, {GgmlType::Q8_K, 8, true}};
    // Every type listed must have a width at all, not just the right one.
    for (const auto& c : cases) {
        const auto width = w::gguf_type_width(c.type);
        ASSERT_TRUE(width.has_value()) << gg::ggml_type_name(c.type);
        EXPECT_EQ(width->bits, c.bits) << gg::ggml_type_name(c.type);
        EXPECT_EQ(width->exact, c.exact) << gg::ggml_type_name(c.type);
    }
}

TEST(GgufCache, FileNameAndSize) {
    // The cache sits in a hidden folder under the model directory, with the group size in its file
    // name.
    EXPECT_EQ(w::cache_path_gguf_avx2("/m", 128), fs::path("/m/.orvane_cache/experts_gguf_avx2_g128.bin"));
    // All Q4_K: records the size of the CPU cache's INT4 records.
    const w::ModelConfig c = model_config();
    // One expert's record size at H = I = 256, group 64, all 4-bit.
    const std::uint64_t p4 = w::cpu_expert_byte_sizes(256, 256, 64, 4).total();
    // A 64-byte header, plus 2 MoE layers × 2 routed experts, plus one shared record per layer.
    EXPECT_EQ(w::expected_gguf_cpu_cache_size(c, 64, 2, 4, 4), 64 + 2 * 2 * p4 + 2 * p4);
    // The same sum with gate/up at 4 bits and down at 8.
    const std::uint64_t mixed = w::cpu_expert_byte_sizes_mixed(256, 256, 64, 4, 8).total();
    EXPECT_EQ(w::expected_gguf_cpu_cache_size(c, 64, 2, 4, 8), 64 + 2 * 2 * mixed + 2 * mixed);
    // S = 2: shared records of intermediate size 512.
    w::ModelConfig two = c;
    // Two shared experts form one record per layer with intermediate size 512 (2 × 256), not two
    // records.
    two.n_shared_experts = 2;
    EXPECT_EQ(w::expected_gguf_cpu_cache_size(two, 64, 2, 4, 8),
              64 + 2 * 2 * mixed + 2 * w::cpu_expert_byte_sizes_mixed(256, 512, 64, 4, 8).total());
}

// ---- build and read back ----------------------------------------------------------------------------------------

class GgufCacheBuild : public ::testing::TestWithParam<GgufModel> {};

// Builds the cache from a generated GGUF, then checks the log, the header widths, the file size,
// and every loaded expert against the direct conversion.
TEST_P(GgufCacheBuild, ReadsBackAsTheDirectConversionOfTheDequantizedExperts) {
    const GgufModel m = GetParam();
    TempDir dir("gguf-cache");
    std::mt19937 rng(5);
    const std::vector<Tensor> ts = model_tensors(m, rng);
    const fs::path gguf_path = dir.path() / "model.gguf";
    write_gguf(gguf_path, ts);
    auto file = gg::GgufFile::open(gguf_path);
    ASSERT_TRUE(file.has_value()) << file.error();
    // The form is detected from the tensor names alone.
    EXPECT_EQ(w::detect_gguf_expert_form(*file), m.form);

    const w::ModelConfig c = model_config();
    const fs::path path = w::cache_path_gguf_avx2(dir.path(), kGroupSize);
    std::string log_text;
    {
        // Scoped so that only the build's log lines are captured. The text is copied out before
        // the capture ends.
        LogCapture logs(orvane::log::weights());
        auto built = w::build_gguf_cpu_cache_locked(dir.path(), gguf_path, m.form, c, kGroupSize, kFingerprint, 2);
        ASSERT_TRUE(built.has_value()) << built.error();
        // A successful build returns the group size it used.
        EXPECT_EQ(*built, kGroupSize);
        log_text = logs.text();
    }
    // The expected summary line. The "(mixed precision)" suffix appears only when the two widths
    // differ.
    const std::string summary =
        fmt::format("GGUF types: gate/up=[{}] → INT{}, down=[{}] → INT{}{}", gg::ggml_type_name(m.gate_up), m.w13,
                    gg::ggml_type_name(m.down), m.w2, m.w13 != m.w2 ? " (mixed precision)" : "");
    EXPECT_NE(log_text.find(summary), std::string::npos) << log_text;
    const bool q6 = m.down == GgmlType::Q6_K;
    // The Q6_K warning must appear if and only if down is Q6_K.
    EXPECT_EQ(log_text.find("GGUF down type Q6_K will be rounded to INT8 (not an exact match)") != std::string::npos, q6)
        << log_text;
    // After a successful build, neither the temporary file nor the lock file remains.
    EXPECT_FALSE(fs::exists(w::temp_path_for(path)));
    EXPECT_FALSE(fs::exists(w::lock_path_for(path)));

    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> head(64);
    in.read(reinterpret_cast<char*>(head.data()), 64);
    // Header bytes 62 and 63 hold the w13 and w2 widths.
    EXPECT_EQ(head[62], m.w13);
    EXPECT_EQ(head[63], m.w2);
    EXPECT_EQ(fs::file_size(path), w::expected_gguf_cpu_cache_size(c, kGroupSize, 2, m.w13, m.w2));

    // Two windows: all MoE layers, then only the second. start counts MoE layers, so window {1, 1}
    // is file layer 2, hence layer = 1 + start + k.
    for (const auto& [start, count] : {std::pair<std::uint64_t, std::uint64_t>{0, 2}, {1, 1}}) {
        auto loaded = w::load_gguf_cpu_cache(path, c, kGroupSize, 2, kFingerprint, start, count);
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        EXPECT_EQ(loaded->w13_bits, m.w13);
        EXPECT_EQ(loaded->w2_bits, m.w2);
        ASSERT_EQ(loaded->layers.size(), count);
        ASSERT_EQ(loaded->shared.size(), count);
        for (std::uint64_t k = 0; k < count; ++k) {
            const std::uint64_t layer = 1 + start + k;
            for (std::uint64_t e = 0; e < 2; ++e)
                EXPECT_TRUE(loaded->layers[k][e] == direct(ts, m, layer, e, false)) << layer << "/" << e;
            // direct ignores the expert index for shared tensors, so 0 is just a placeholder.
            EXPECT_TRUE(loaded->shared[k] == direct(ts, m, layer, 0, true)) << layer;
            EXPECT_EQ(loaded->layers[k][0].w13_bits, m.w13);
            EXPECT_EQ(loaded->layers[k][0].w2_bits, m.w2);
        }
    }
}

// Names the instances, for example merged_Q4_K_Q6_K, to tell them apart in test output.
INSTANTIATE_TEST_SUITE_P(Forms, GgufCacheBuild, ::testing::ValuesIn(kModels), [](const auto& info) {
    return fmt::format("{}_{}_{}", info.param.form == w::GgufExpertForm::Merged ? "merged" : "per_expert",
                       gg::ggml_type_name(info.param.gate_up), gg::ggml_type_name(info.param.down));
});

// The conversion itself against the f32 input: every dequantized weight within half a step of its group, plus
// the BF16 narrowing of the input and of the scale (2^-8 relative each).
TEST(GgufCache, ConversionKeepsEveryWeightWithinHalfAStep) {
    std::mt19937 rng(2);
    std::normal_distribution<float> d(0.0f, 0.05f);
    // The group of 32 divides both sizes. Gate and up are inter rows of hidden values; down is
    // hidden rows of inter values.
    const std::uint64_t inter = 64, hidden = 128, gs = 32;
    std::vector<float> gate(inter * hidden), up(inter * hidden), down(inter * hidden);
    for (auto* v : {&gate, &up, &down})
        for (auto& x : *v) x = d(rng);
    const w::UnifiedExpertWeights r = w::gguf_expert_from_f32(gate, up, down, inter, hidden, gs, 4, 8);
    EXPECT_EQ(r.w13_bits, 4);
    EXPECT_EQ(r.w2_bits, 8);
    // The packed vectors hold 32-bit words, so ×4 gives bytes to compare with the record layout.
    EXPECT_EQ(r.w13_packed.size() * 4, w::cpu_expert_byte_sizes_mixed(hidden, inter, gs, 4, 8).w13_packed);
    EXPECT_EQ(r.w2_packed.size() * 4, w::cpu_expert_byte_sizes_mixed(hidden, inter, gs, 4, 8).w2_packed);
    // w2 (INT8): byte k·H + j is down level (j, k); scales [I/gs][H].
    const auto* bytes = reinterpret_cast<const std::int8_t*>(r.w2_packed.data());
    for (std::uint64_t j = 0; j < hidden; ++j)
        for (std::uint64_t k = 0; k < inter; ++k) {
            const float s = orvane::bf16_to_f32(r.w2_scales[(k / gs) * hidden + j]);
            // The tolerance is half a step (widened by 1.004 for the scale's BF16 narrowing) plus
            // |x| / 256 for the input's. For example, s = 0.001 and x = 0.1 allow 0.000502 +
            // 0.00039.
            EXPECT_NEAR(bytes[k * hidden + j] * s, down[j * inter + k], 0.5f * s * 1.004f + std::fabs(down[j * inter + k]) / 256) << j << "," << k;
        }
    // w13 (INT4): word r·2I + j holds gate row j's inputs 8r … 8r+7 (nibble = level + 8).
    for (std::uint64_t j = 0; j < inter; ++j)
        for (std::uint64_t k = 0; k < hidden; ++k) {
            const std::uint32_t word = r.w13_packed[(k / 8) * 2 * inter + j];
            // Nibbles store level + 8, so levels run from −8 to 7.
            const int level = static_cast<int>((word >> (4 * (k % 8))) & 15) - 8;
            // Scales share the same 2I stride, indexed by group k / gs.
            const float s = orvane::bf16_to_f32(r.w13_scales[(k / gs) * 2 * inter + j]);
            EXPECT_NEAR(level * s, gate[j * hidden + k], 0.5f * s * 1.004f + std::fabs(gate[j * hidden + k]) / 256) << j << "," << k;
        }
}

// ---- the reader's checks ------------------------------------------------------------------------------------------

TEST(GgufCache, EveryHeaderFaultIsRefusedWithItsMessage) {
    // Widths 4 and 8. That is why the "w2 width changed" case expects the size computed for 4 and
    // 4.
    const GgufModel m = kModels[0];
    TempDir dir("gguf-cache");
    std::mt19937 rng(8);
    const std::vector<Tensor> ts = model_tensors(m, rng);
    write_gguf(dir.path() / "model.gguf", ts);
    const w::ModelConfig c = model_config();
    const fs::path path = w::cache_path_gguf_avx2(dir.path(), kGroupSize);
    // The cache is built straight through the streaming builder, without the lock wrapper. Each
    // case then mutates a copy of these good bytes.
    ASSERT_TRUE(w::streaming_build_cpu_cache_from_gguf(dir.path() / "model.gguf", m.form, path, c, kGroupSize, 2,
                                                       kFingerprint));
    std::vector<std::uint8_t> good(fs::file_size(path));
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(good.data()), static_cast<std::streamsize>(good.size()));
    const std::uint64_t n = good.size();
    // Returns a mutator that writes the low width bytes of value at offset, on a little-endian
    // host. The header layout it tests: magic 0, version 4, H 8, I 16, experts 24, layers 32,
    // group 40, fingerprint 48, shared count 56 (2 bytes), reserved 58 … 61, widths 62 and 63.
    auto field = [](std::size_t offset, std::size_t width, std::uint64_t value) {
        return [=](std::vector<std::uint8_t>& b) { std::memcpy(b.data() + offset, &value, width); };
    };
    const std::string hm = "GGUF CPU cache header mismatch: file has ";
    const std::string want = ", expected 256h/256m/2e/2L/g64";
    // An empty error string means the file must still load. The last three cases pin the check
    // order: shared count before widths, w13 before w2, widths before size.
    const struct {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> mutate;
        std::uint64_t start;
        std::uint64_t count;
        std::string error;
    } cases[] = {
        {"no header", [](auto& b) { b.resize(63); }, 0, 2, "GGUF CPU cache too small for header"},
        {"magic", [](auto& b) { b[0] = 'X'; }, 0, 2, "Bad magic in GGUF CPU cache"},
        {"version", field(4, 4, 4), 0, 2, "Cache version 4, expected 5 (GGUF CPU)"},
        {"hidden", field(8, 8, 128), 0, 2, hm + "128h/256m/2e/2L/g64" + want},
        {"intermediate", field(16, 8, 512), 0, 2, hm + "256h/512m/2e/2L/g64" + want},
        {"experts", field(24, 8, 3), 0, 2, hm + "256h/256m/3e/2L/g64" + want},
        {"layers", field(32, 8, 1), 0, 2, hm + "256h/256m/2e/1L/g64" + want},
        {"group size", field(40, 8, 32), 0, 2, hm + "256h/256m/2e/2L/g32" + want},
        {"fingerprint", field(48, 8, kFingerprint ^ 1), 0, 2, "Config hash mismatch in GGUF CPU cache"},
        {"shared count", field(56, 2, 2), 0, 2, "Shared expert count mismatch: cache=2, config=1"},
        // Bytes 58 … 61 are reserved: not part of the count.
        {"reserved bytes", field(58, 4, 0xFFFFFFFF), 0, 2, ""},
        {"w13 width", field(62, 1, 5), 0, 2, "Invalid w13_bits in cache: 5"},
        {"w2 width", field(63, 1, 5), 0, 2, "Invalid w2_bits in cache: 5"},
        {"w2 width zero", field(63, 1, 0), 0, 2, "Invalid w2_bits in cache: 0"},
        // A valid width other than the file's: the records' sizes no longer add up.
        {"w2 width changed", field(63, 1, 4), 0, 2,
         fmt::format("GGUF CPU cache size mismatch: expected {} bytes, got {}",
                     w::expected_gguf_cpu_cache_size(model_config(), 64, 2, 4, 4), n)},
        {"one byte short", [](auto& b) { b.pop_back(); }, 0, 2,
         fmt::format("GGUF CPU cache size mismatch: expected {} bytes, got {}", n, n - 1)},
        {"one byte extra", [](auto& b) { b.push_back(0); }, 0, 2,
         fmt::format("GGUF CPU cache size mismatch: expected {} bytes, got {}", n, n + 1)},
        {"window past the end", [](auto&) {}, 2, 1, "Range [2, 3) exceeds total MoE layers 2"},
        {"shared before widths", [](auto& b) { b[56] = 3; b[62] = 7; }, 0, 2,
         "Shared expert count mismatch: cache=3, config=1"},
        {"w13 before w2", [](auto& b) { b[62] = 7; b[63] = 7; }, 0, 2, "Invalid w13_bits in cache: 7"},
        {"widths before the size", [](auto& b) { b[63] = 7; b.pop_back(); }, 0, 2, "Invalid w2_bits in cache: 7"},
    };
    const fs::path bad = dir.path() / "bad.bin";
    for (const auto& k : cases) {
        std::vector<std::uint8_t> bytes = good;
        k.mutate(bytes);
        // trunc, so a shorter case doesn't keep the previous case's tail bytes.
        std::ofstream(bad, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        auto r = w::load_gguf_cpu_cache(bad, c, kGroupSize, 2, kFingerprint, k.start, k.count);
        if (k.error.empty()) {
            EXPECT_TRUE(r.has_value()) << k.what << ": " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r.has_value()) << k.what;
            EXPECT_EQ(r.error(), k.error) << k.what;
        }
    }
    // The error carries the OS message and code of the failed open.
    EXPECT_EQ(w::load_gguf_cpu_cache(dir.path() / "absent.bin", c, kGroupSize, 2, kFingerprint, 0, 2).error(),
              "Failed to open GGUF CPU cache: No such file or directory (os error 2)");
    // A directory opens but is refused at the mmap step.
    EXPECT_EQ(w::load_gguf_cpu_cache(dir.path(), c, kGroupSize, 2, kFingerprint, 0, 2).error(),
              "Failed to mmap GGUF CPU cache: not a regular file");
}

// ---- the build's refusals ----------------------------------------------------------------------------------------

TEST(GgufCache, FailedBuildsLeaveNoFileBehind) {
    // A per-expert model with Q8_0 and Q4_0, whose tensor names carry the expert index.
    const GgufModel m = kModels[1];  // per-expert
    std::mt19937 rng(4);
    const std::vector<Tensor> ts = model_tensors(m, rng);
    // A copy of the tensors without the named one.
    auto without = [&](const std::string& name) {
        std::vector<Tensor> out;
        for (const auto& t : ts)
            if (t.name != name) out.push_back(t);
        return out;
    };
    // Changes only the dims of the named tensor. Its data stays the same size.
    auto retyped = [&](const std::string& name, std::vector<std::uint64_t> dims) {
        std::vector<Tensor> out = ts;
        for (auto& t : out)
            if (t.name == name) t.dims = dims;
        return out;
    };
    // Swaps one routed up tensor to another block type, with fresh blocks of that type. Q2_K has a
    // width in the table, but the build is expected to fail to dequantize it.
    auto as_type = [&](GgmlType type) {
        std::vector<Tensor> out = ts;
        for (auto& t : out)
            if (t.name == "blk.2.ffn_up.1.weight") {
                t.type = type;
                t.data = random_blocks(type, 1, 256, 256, rng);
            }
        return out;
    };
    const struct {
        const char* what;
        std::vector<Tensor> tensors;
        std::uint64_t group_size;
        std::string error;
    } cases[] = {
        {"missing up", without("blk.2.ffn_up.1.weight"), 64, "Missing tensor: blk.2.ffn_up.1.weight"},
        {"missing shared gate", without("blk.1.ffn_gate_shexp.weight"), 64, "Missing shared expert tensors for layer 1"},
        {"missing shared down", without("blk.2.ffn_down_shexp.weight"), 64,
         "Missing shared tensor: blk.2.ffn_down_shexp.weight"},
        {"transposed gate", retyped("blk.1.ffn_gate.0.weight", {128, 512}), 64,
         "GGUF tensor blk.1.ffn_gate.0.weight has dims [128, 512] (Q8_0), expected 1 × 256 rows of 256 values in "
         "whole blocks"},
        {"no dequantizer", as_type(GgmlType::Q2_K), 64, "Failed to dequant up"},
        {"group size", ts, 96,
         "GGUF CPU cache: group size 96 must divide hidden_size 256 and moe_intermediate_size 256 (both multiples "
         "of 8)"},
    };
    for (const auto& k : cases) {
        // A fresh directory per case, so no file from an earlier case can hide a leftover.
        TempDir dir("gguf-cache");
        write_gguf(dir.path() / "model.gguf", k.tensors);
        const fs::path path = w::cache_path_gguf_avx2(dir.path(), k.group_size);
        auto r = w::build_gguf_cpu_cache_locked(dir.path(), dir.path() / "model.gguf", m.form, model_config(),
                                                k.group_size, kFingerprint, 2);
        ASSERT_FALSE(r.has_value()) << k.what;
        EXPECT_EQ(r.error(), k.error) << k.what;
        // Each refusal must leave no cache, no temporary file and no lock behind.
        EXPECT_FALSE(fs::exists(path)) << k.what;
        EXPECT_FALSE(fs::exists(w::temp_path_for(path))) << k.what;
        EXPECT_FALSE(fs::exists(w::lock_path_for(path))) << k.what;
    }
    TempDir dir("gguf-cache");
    // The missing GGUF is reported with the OS message, as with the cache file.
    auto r = w::build_gguf_cpu_cache_locked(dir.path(), dir.path() / "absent.gguf", m.form, model_config(), 64,
                                            kFingerprint, 2);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Failed to open GGUF file: No such file or directory (os error 2)");
}

// ---- the native loader's slices ----------------------------------------------------------------------------------

TEST(GgufCache, MergedSlicesAreTheExpertsEqualShares) {
    const GgufModel m = kModels[0];
    TempDir dir("gguf-cache");
    std::mt19937 rng(6);
    const std::vector<Tensor> ts = model_tensors(m, rng);
    write_gguf(dir.path() / "model.gguf", ts);
    auto file = gg::GgufFile::open(dir.path() / "model.gguf");
    ASSERT_TRUE(file.has_value());
    // 65536 / 256 = 256 Q4_K blocks × 144 bytes = 36864 bytes.
    const std::uint64_t b = 256 * 256 / 256 * 144;  // one expert's Q4_K gate
    for (std::uint64_t e = 0; e < 2; ++e) {
        auto x = w::gguf_routed_expert(*file, m.form, model_config(), 2, e);
        ASSERT_TRUE(x.has_value()) << x.error();
        const Tensor& gate = find(ts, "blk.2.ffn_gate_exps.weight");
        ASSERT_EQ(x->gate.bytes.size(), b);
        // Expert e's gate must be the e-th equal share of the merged tensor's bytes.
        EXPECT_TRUE(std::equal(x->gate.bytes.begin(), x->gate.bytes.end(), gate.data.begin() + e * b));
        EXPECT_EQ(x->down.type, GgmlType::Q6_K);
        // 256 Q6_K blocks × 210 bytes.
        EXPECT_EQ(x->down.bytes.size(), 256u * 210u);
    }
    // Asking for the per-expert form on a merged file fails on the first name it looks for.
    auto missing = w::gguf_routed_expert(*file, w::GgufExpertForm::PerExpert, model_config(), 2, 0);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Missing tensor: blk.2.ffn_gate.0.weight");
}

}  // namespace
