// The unified expert record: the CPU transposed layout built from row-major experts (word and byte
// placement on shapes where every position is checked, and products through the transposed kernels), the
// Marlin conversion with its down-matrix padding (unpacked back through the inverse permutations), the
// byte arithmetic and cache reads of the CPU layout, the weight store's defaults and NUMA page migration.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <span>
#include <vector>

#include <numa.h>
#include <spdlog/sinks/ostream_sink.h>

#include "core/bf16.hpp"
#include "core/errors.hpp"
#include "core/logging.hpp"
#include "kernel/avx2/transposed.hpp"
#include "numa/numa.hpp"
#include "weights/experts.hpp"
#include "weights/marlin.hpp"
#include "weights/store.hpp"
#include "weights/unified.hpp"
#include "support.hpp"

namespace {

using orvane::HugeVector;
using orvane::test_support::LogCapture;

using namespace orvane::weights;
using marlin::QuantizedInt4;
using marlin::QuantizedInt8;
using orvane::InternalError;


// The message of the InternalError that `f` throws ("" when it throws none).
std::string internal_error(const std::function<void()>& f) {
    // Only InternalError is caught; any other exception propagates to the test and fails it there,
    // so an empty result always means nothing was thrown.
    try {
        f();
    } catch (const InternalError& e) {
        return e.what();
    }
    return "";
}

// Levels in [lo, hi] and BF16 scales that are powers of two (2^-3 … 2^1), so that every product below is
// exact in f32 whatever the summation order.
struct Matrix {
    // Row-major: level (n, k) sits at n·cols + k, and the scale of that level at n·(cols/gs) +
    // k/gs.
    std::vector<int> levels;  // [rows][cols]
    std::vector<std::uint16_t> scales;
    std::uint64_t rows, cols, gs;
};

// The scale array holds rows·(cols/gs) entries, so callers pass a cols that gs divides; integer
// division would otherwise drop the trailing partial group.
Matrix random_matrix(std::uint64_t rows, std::uint64_t cols, std::uint64_t gs, int lo, int hi, std::mt19937& rng) {
    Matrix m{std::vector<int>(rows * cols), std::vector<std::uint16_t>(rows * (cols / gs)), rows, cols, gs};
    std::uniform_int_distribution<int> level(lo, hi);
    std::uniform_int_distribution<int> exponent(-3, 1);
    for (int& v : m.levels) v = level(rng);
    // BF16 with zero sign and mantissa and only the exponent field set at bit 7, so the value is
    // exactly 2^e; for example e = -3 gives 124 << 7 = 0x3E00, which is 0.125.
    for (auto& s : m.scales) s = static_cast<std::uint16_t>((127 + exponent(rng)) << 7);
    return m;
}

QuantizedInt4 to_int4(const Matrix& m) {
    // Eight nibbles per word, with each row starting on a fresh word, so cols must be a multiple
    // of 8. Levels are offset by 8 into codes 0..15 (-8 gives 0, 7 gives 15), and level k goes to
    // bits 4·(k % 8) of word k/8 of its row.
    QuantizedInt4 q{std::vector<std::uint32_t>(m.rows * m.cols / 8, 0), m.scales, m.rows, m.cols, m.gs};
    for (std::uint64_t n = 0; n < m.rows; ++n)
        for (std::uint64_t k = 0; k < m.cols; ++k)
            q.packed[n * (m.cols / 8) + k / 8] |= static_cast<std::uint32_t>(m.levels[n * m.cols + k] + 8)
                                                  << (4 * (k % 8));
    return q;
}

QuantizedInt8 to_int8(const Matrix& m) {
    // INT8 keeps the signed levels as bytes with no offset; levels in [-128, 127] fit exactly.
    QuantizedInt8 q{std::vector<std::int8_t>(m.levels.begin(), m.levels.end()), m.scales, m.rows, m.cols, m.gs};
    return q;
}

// The expert kept as plain levels and scales, so the same draw can be turned into either width.
// int4() expects levels within [-8, 7].
struct RandomExpert {
    Matrix gate, up, down;
    ExpertWeights int4() const { return {to_int4(gate), to_int4(up), to_int4(down)}; }
    ExpertWeights int8() const { return {to_int8(gate), to_int8(up), to_int8(down)}; }
};

// Gate and up are inter × hidden and down is hidden × inter. All three are drawn in that order
// from one generator, so the seed fixes the whole expert.
RandomExpert random_expert(std::uint64_t hidden, std::uint64_t inter, std::uint64_t gs, bool int4,
                           std::uint32_t seed) {
    std::mt19937 rng(seed);
    const int lo = int4 ? -8 : -128;
    const int hi = int4 ? 7 : 127;
    Matrix gate = random_matrix(inter, hidden, gs, lo, hi, rng);
    Matrix up = random_matrix(inter, hidden, gs, lo, hi, rng);
    Matrix down = random_matrix(hidden, inter, gs, lo, hi, rng);
    return {std::move(gate), std::move(up), std::move(down)};
}

float bf16(std::uint16_t w) { return orvane::bf16_to_f32(w); }

// y[n] = Σ_k level(n, k) · scale(n, k / gs) · act[k]: the product the transposed layout must reproduce.
std::vector<float> reference_product(const std::vector<const Matrix*>& stacked, const std::vector<std::int16_t>& act) {
    std::vector<float> out;
    for (const Matrix* m : stacked)
        for (std::uint64_t n = 0; n < m->rows; ++n) {
            double sum = 0;
            for (std::uint64_t k = 0; k < m->cols; ++k)
                sum += double(m->levels[n * m->cols + k]) * bf16(m->scales[n * (m->cols / m->gs) + k / m->gs]) *
                       act[k];
            out.push_back(static_cast<float>(sum));
        }
    return out;
}

// Small integer activations keep every term a small multiple of a power of two, which is what lets
// the exact float comparisons below hold.
std::vector<std::int16_t> random_activation(std::size_t k, std::mt19937& rng) {
    std::uniform_int_distribution<int> v(-20, 20);
    std::vector<std::int16_t> act(k);
    for (auto& a : act) a = static_cast<std::int16_t>(v(rng));
    return act;
}

// --- CPU layout -----------------------------------------------------------------------------------------

TEST(UnifiedCpuLayout, Int4WholeWordsMoveToTheirColumns) {
    // H = I = gs = 8: every row of gate, up and down is one word, so every word's destination is visible.
    const std::uint64_t H = 8, I = 8;
    // The high nibble tags the matrix (1 gate, 2 up, 3 down) and the low bits tag the row, so a
    // misplaced word shows which source it came from.
    QuantizedInt4 gate{{}, {}, I, H, 8}, up{{}, {}, I, H, 8}, down{{}, {}, H, I, 8};
    for (std::uint32_t j = 0; j < 8; ++j) {
        gate.packed.push_back(0x10000000u + j);
        up.packed.push_back(0x20000000u + j);
        down.packed.push_back(0x30000000u + j);
        gate.scales.push_back(static_cast<std::uint16_t>(0x100 + j));
        up.scales.push_back(static_cast<std::uint16_t>(0x200 + j));
        down.scales.push_back(static_cast<std::uint16_t>(0x300 + j));
    }
    // With K/8 = 1 the transposed word array has a single word row of N columns, so each source
    // row's word should land at its column index unchanged.
    const UnifiedExpertWeights w = UnifiedExpertWeights::from_expert_weights({gate, up, down});
    // w13 has 2I columns (gate then up) and w2 has H columns, each with one word and one scale
    // here.
    ASSERT_EQ(w.w13_packed.size(), 16u);
    ASSERT_EQ(w.w13_scales.size(), 16u);
    ASSERT_EQ(w.w2_packed.size(), 8u);
    ASSERT_EQ(w.w2_scales.size(), 8u);
    for (std::uint32_t j = 0; j < 8; ++j) {
        EXPECT_EQ(w.w13_packed[j], 0x10000000u + j) << "gate row " << j;
        EXPECT_EQ(w.w13_packed[8 + j], 0x20000000u + j) << "up row " << j;
        EXPECT_EQ(w.w2_packed[j], 0x30000000u + j) << "down row " << j;
        EXPECT_EQ(w.w13_scales[j], 0x100 + j);
        EXPECT_EQ(w.w13_scales[8 + j], 0x200 + j);
        EXPECT_EQ(w.w2_scales[j], 0x300 + j);
    }
    EXPECT_EQ(w.hidden_size, H);
    EXPECT_EQ(w.intermediate_size, I);
    EXPECT_EQ(w.group_size, 8u);
    EXPECT_EQ(w.tiled, 0);
    EXPECT_EQ(w.w13_bits, 4);
    EXPECT_EQ(w.w2_bits, 4);
    EXPECT_FALSE(w.gate_bias || w.up_bias || w.down_bias);
}

// Level (n, k) of a transposed INT4 matrix of N columns ((K/8) × N words).
int transposed_int4_level(std::span<const std::uint32_t> packed, std::uint64_t n_cols, std::uint64_t n,
                          std::uint64_t k) {
    // Word row k/8, column n, nibble k % 8, minus the offset of 8. For example, with 16 columns, n
    // = 3 and k = 10 read word 1·16 + 3 = 19, shifted by 8.
    return static_cast<int>((packed[(k / 8) * n_cols + n] >> (4 * (k % 8))) & 0xF) - 8;
}

// Level (n, k) of a transposed INT8 matrix of N columns (the [K][N] bytes).
int transposed_int8_level(std::span<const std::uint32_t> packed, std::uint64_t n_cols, std::uint64_t n,
                          std::uint64_t k) {
    // The word array is read as bytes laid out [K][N]; memcpy into an int8_t gives the byte its
    // sign, so 0xFE reads as -2.
    std::int8_t v;
    std::memcpy(&v, reinterpret_cast<const std::uint8_t*>(packed.data()) + k * n_cols + n, 1);
    return v;
}

// Checks every level and scale of w13 (gate columns, then up columns) and w2 against the source matrices.
void expect_transposed(const UnifiedExpertWeights& w, const RandomExpert& e, bool int4) {
    // Columns 0..I-1 of w13 come from gate rows and columns I..2I-1 from up rows. Scales are laid
    // out [group][column], hence g·2I + n.
    const std::uint64_t H = w.hidden_size, I = w.intermediate_size, gs = w.group_size;
    // Both readers share one signature, so a single pointer serves either width.
    auto level = int4 ? transposed_int4_level : transposed_int8_level;
    for (std::uint64_t n = 0; n < 2 * I; ++n) {
        const Matrix& src = n < I ? e.gate : e.up;
        const std::uint64_t row = n % I;
        for (std::uint64_t k = 0; k < H; ++k)
            ASSERT_EQ(level(w.w13_packed, 2 * I, n, k), src.levels[row * H + k]) << "w13 " << n << "," << k;
        for (std::uint64_t g = 0; g < H / gs; ++g)
            ASSERT_EQ(w.w13_scales[g * 2 * I + n], src.scales[row * (H / gs) + g]) << "w13 scale " << n << "," << g;
    }
    for (std::uint64_t n = 0; n < H; ++n) {
        for (std::uint64_t k = 0; k < I; ++k)
            ASSERT_EQ(level(w.w2_packed, H, n, k), e.down.levels[n * I + k]) << "w2 " << n << "," << k;
        for (std::uint64_t g = 0; g < I / gs; ++g)
            ASSERT_EQ(w.w2_scales[g * H + n], e.down.scales[n * (I / gs) + g]) << "w2 scale " << n << "," << g;
    }
    // Array lengths times element size must match the byte sizes the layout table gives for this
    // shape and width.
    const CpuExpertByteSizes sizes = cpu_expert_byte_sizes(H, I, gs, int4 ? 4 : 8);
    EXPECT_EQ(w.w13_packed.size() * 4, sizes.w13_packed);
    EXPECT_EQ(w.w13_scales.size() * 2, sizes.w13_scales);
    EXPECT_EQ(w.w2_packed.size() * 4, sizes.w2_packed);
    EXPECT_EQ(w.w2_scales.size() * 2, sizes.w2_scales);
}

TEST(UnifiedCpuLayout, EveryLevelAndScaleLandsInItsColumn) {
    struct Shape {
        std::uint64_t H, I, gs;
        bool int4;
    };
    // The INT8 shapes include byte counts that are not multiples of 4 (for H = 6, I = 1, w2 has 6
    // bytes; for H = 2, 2 bytes), so the final word of such an array is only partly used.
    const Shape shapes[] = {{8, 8, 8, true},   {16, 24, 8, true}, {32, 16, 16, true}, {64, 8, 8, true},
                            {8, 1, 1, false},  {6, 1, 1, false},  {2, 1, 1, false},   {16, 8, 2, false},
                            {12, 6, 3, false}, {32, 16, 16, false}};
    // Each shape gets its own seed, so no two shapes share data.
    std::uint32_t seed = 1;
    for (const Shape& s : shapes) {
        SCOPED_TRACE(::testing::Message() << "H=" << s.H << " I=" << s.I << " gs=" << s.gs << " int4=" << s.int4);
        const RandomExpert e = random_expert(s.H, s.I, s.gs, s.int4, seed++);
        const UnifiedExpertWeights w = s.int4 ? UnifiedExpertWeights::from_expert_weights(e.int4())
                                              : UnifiedExpertWeights::from_expert_weights_int8(e.int8());
        EXPECT_EQ(w.w13_bits, s.int4 ? 4 : 8);
        EXPECT_EQ(w.w2_bits, s.int4 ? 4 : 8);
        expect_transposed(w, e, s.int4);
        if (!s.int4) {
            // Bytes past 2I·H (and H·I) fill the last word with zeros.
            const auto* b13 = reinterpret_cast<const std::uint8_t*>(w.w13_packed.data());
            // Padding bytes of the last word must be zero, not left over from allocation.
            for (std::size_t i = 2 * s.I * s.H; i < w.w13_packed.size() * 4; ++i) EXPECT_EQ(b13[i], 0) << i;
            const auto* b2 = reinterpret_cast<const std::uint8_t*>(w.w2_packed.data());
            for (std::size_t i = s.H * s.I; i < w.w2_packed.size() * 4; ++i) EXPECT_EQ(b2[i], 0) << i;
        }
    }
}

TEST(UnifiedCpuLayout, Int8OneIntermediateRowIsSixteenBytesInFourWords) {
    // H = 8, I = 1: w13 bytes alternate gate(0, k), up(0, k); w2 holds the eight down levels.
    QuantizedInt8 gate{{1, 2, 3, 4, 5, 6, 7, 8}, std::vector<std::uint16_t>(8, 0x3F80), 1, 8, 1};
    QuantizedInt8 up{{-1, -2, -3, -4, -5, -6, -7, -8}, std::vector<std::uint16_t>(8, 0x3F80), 1, 8, 1};
    QuantizedInt8 down{{10, 11, 12, 13, 14, 15, 16, -128}, std::vector<std::uint16_t>(8, 0x4000), 8, 1, 1};
    const UnifiedExpertWeights w = UnifiedExpertWeights::from_expert_weights_int8({gate, up, down});
    // w13 has 2I = 2 columns, so byte 2k holds gate level k and byte 2k + 1 holds up level k. The
    // words are read little-endian: bytes 01, FF (-1), 02, FE (-2) form 0xFE02FF01.
    EXPECT_EQ(std::vector<std::uint32_t>(w.w13_packed.begin(), w.w13_packed.end()), (std::vector<std::uint32_t>{0xFE02FF01u, 0xFC04FD03u, 0xFA06FB05u, 0xF808F907u}));
    // w2 has N = H = 8 columns and K = I = 1 row, so its bytes are the eight down levels in order;
    // -128 is byte 0x80, the top byte of the second word.
    EXPECT_EQ(std::vector<std::uint32_t>(w.w2_packed.begin(), w.w2_packed.end()), (std::vector<std::uint32_t>{0x0D0C0B0Au, 0x80100F0Eu}));
}

// The kernels run on the converted arrays, and their outputs must equal the row-major reference
// exactly, which the power-of-two scales and small integers make possible.
TEST(UnifiedCpuLayout, TransposedKernelsReproduceTheRowMajorProducts) {
    struct Shape {
        std::uint64_t H, I, gs;
        bool int4;
    };
    const Shape shapes[] = {{64, 32, 16, true}, {128, 96, 32, true}, {32, 24, 8, false}, {48, 10, 2, false}};
    std::mt19937 rng(99);
    for (const Shape& s : shapes) {
        SCOPED_TRACE(::testing::Message() << "H=" << s.H << " I=" << s.I << " gs=" << s.gs << " int4=" << s.int4);
        // The H values in the shapes differ, so each shape gets a distinct seed.
        const RandomExpert e = random_expert(s.H, s.I, s.gs, s.int4, 1000 + static_cast<std::uint32_t>(s.H));
        const UnifiedExpertWeights w = s.int4 ? UnifiedExpertWeights::from_expert_weights(e.int4())
                                              : UnifiedExpertWeights::from_expert_weights_int8(e.int8());
        // The integer kernels of both widths take the same arguments, so one call site serves
        // both.
        auto matmul = s.int4 ? orvane::kernel::avx2::matmul_int4_transposed_integer
                             : orvane::kernel::avx2::matmul_int8_transposed_integer;

        const std::vector<std::int16_t> x = random_activation(s.H, rng);
        // A factor of 1.0 for each of the H/gs groups, so the expected output is the plain
        // level·scale·activation sum.
        const std::vector<float> ones_h(s.H / s.gs, 1.0f);
        std::vector<float> y13(2 * s.I);
        // w13 is used as K = H inputs by N = 2I outputs, gate outputs first.
        matmul(w.w13_packed, w.w13_scales, x, ones_h, y13, s.H, 2 * s.I, s.gs);
        EXPECT_EQ(y13, reference_product({&e.gate, &e.up}, x));

        const std::vector<std::int16_t> h = random_activation(s.I, rng);
        const std::vector<float> ones_i(s.I / s.gs, 1.0f);
        std::vector<float> y2(s.H);
        matmul(w.w2_packed, w.w2_scales, h, ones_i, y2, s.I, s.H, s.gs);
        EXPECT_EQ(y2, reference_product({&e.down}, h));
    }
}

TEST(UnifiedCpuLayout, WidthMismatchAbortsWithItsMessage) {
    const RandomExpert e = random_expert(16, 16, 16, true, 5);
    const ExpertWeights i4 = e.int4();
    // A second expert of the same shape at INT8, so each matrix can be swapped between widths
    // independently.
    const ExpertWeights i8 = random_expert(16, 16, 16, false, 6).int8();
    // True takes that matrix from the INT8 expert and false from the INT4 one.
    auto mix = [&](bool g8, bool u8, bool d8) {
        return ExpertWeights{g8 ? i8.gate : i4.gate, u8 ? i8.up : i4.up, d8 ? i8.down : i4.down};
    };
    using U = UnifiedExpertWeights;
    struct Case {
        ExpertWeights expert;
        std::function<void(const ExpertWeights&)> convert;
        std::string want;
    };
    auto cpu4 = [](const ExpertWeights& x) { U::from_expert_weights(x); };
    auto cpu8 = [](const ExpertWeights& x) { U::from_expert_weights_int8(x); };
    auto gpu4 = [](const ExpertWeights& x) { U::from_expert_weights_marlin(x, 4); };
    auto gpu8 = [](const ExpertWeights& x) { U::from_expert_weights_marlin(x, 8); };
    // The CPU INT4 path reports any INT8 matrix with one generic message. The INT8 paths name the
    // first non-INT8 matrix, checked gate, then up, then down; for example, an INT8 gate with INT4
    // up and down names up. Width 5 is rejected before any matrix is looked at.
    const Case cases[] = {
        {mix(true, true, true), cpu4, "Expected INT4 weight, got INT8"},
        {mix(false, false, true), cpu4, "Expected INT4 weight, got INT8"},
        {mix(false, false, false), cpu8, "Expected INT8 gate weight"},
        {mix(true, false, false), cpu8, "Expected INT8 up weight"},
        {mix(true, true, false), cpu8, "Expected INT8 down weight"},
        {mix(false, true, true), gpu4, "Expected INT4 weight, got INT8"},
        {mix(false, false, false), gpu8, "Expected INT8 gate for Marlin INT8"},
        {mix(true, false, true), gpu8, "Expected INT8 up for Marlin INT8"},
        {mix(true, true, false), gpu8, "Expected INT8 down for Marlin INT8"},
        {mix(false, false, false), [](const ExpertWeights& x) { U::from_expert_weights_marlin(x, 5); },
         "Marlin width must be 4 or 8 bits, got 5"},
    };
    // The case index goes into the failure output, since every case runs in one test.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(internal_error([&] { cases[i].convert(cases[i].expert); }), cases[i].want) << "case " << i;
}

TEST(UnifiedCpuLayout, InconsistentExpertsAbortInsteadOfReadingPastArrays) {
    // H = 16, I = 8, gs = 8, so every matrix starts out consistent and each case changes one
    // aspect.
    const RandomExpert e = random_expert(16, 8, 8, true, 7);
    std::vector<std::pair<std::string, ExpertWeights>> cases;
    {
        ExpertWeights x = e.int4();
        // The gate now holds one word fewer than rows·cols/8.
        std::get<QuantizedInt4>(x.gate).packed.pop_back();
        cases.emplace_back("gate words short", std::move(x));
    }
    {
        ExpertWeights x = e.int4();
        std::get<QuantizedInt4>(x.down).scales.pop_back();
        cases.emplace_back("down scales short", std::move(x));
    }
    {
        ExpertWeights x = e.int4();
        // Up claims 16 rows while gate keeps I = 8.
        std::get<QuantizedInt4>(x.up).rows = 16;
        cases.emplace_back("up rows differ", std::move(x));
    }
    {
        ExpertWeights x = e.int4();
        // Zero is set on all three matrices, so the group size agrees across them and only its
        // value is wrong.
        for (QuantWeight* q : {&x.gate, &x.up, &x.down}) std::get<QuantizedInt4>(*q).group_size = 0;
        cases.emplace_back("zero group size", std::move(x));
    }
    {
        ExpertWeights x = e.int4();
        // 16 divides H = 16 but not I = 8, which is the column count of down.
        for (QuantWeight* q : {&x.gate, &x.up, &x.down}) std::get<QuantizedInt4>(*q).group_size = 16;
        cases.emplace_back("I not a multiple of gs", std::move(x));
    }
    for (const auto& [what, x] : cases) {
        // A non-empty message means an InternalError was thrown; both the CPU and the Marlin INT4
        // paths must refuse every case.
        EXPECT_NE(internal_error([&] { UnifiedExpertWeights::from_expert_weights(x); }), "") << what;
        EXPECT_NE(internal_error([&] { UnifiedExpertWeights::from_expert_weights_marlin(x, 4); }), "") << what;
    }
    ExpertWeights x8 = random_expert(16, 8, 8, false, 8).int8();
    // INT8 down data is one byte short of H·I.
    std::get<QuantizedInt8>(x8.down).data.pop_back();
    EXPECT_NE(internal_error([&] { UnifiedExpertWeights::from_expert_weights_int8(x8); }), "");
    EXPECT_NE(internal_error([&] { UnifiedExpertWeights::from_expert_weights_marlin(x8, 8); }), "");
}

// --- Marlin layout --------------------------------------------------------------------------------------

// The Marlin form read back into [n][k] unsigned codes (nibble or byte) and [n][G] scales, through the
// inverse of the tile transpose, the chunk permutation and the scale permutation.
struct Unpacked {
    // codes are [n][k] unsigned values (nibble or byte, still offset), and scales are [n][k/gs].
    std::vector<int> codes;
    std::vector<std::uint16_t> scales;
};

// This walks the steps back one k-tile of 16 rows at a time: split words into codes, undo the
// 1024-entry chunk permutation, then undo the 16 × 16 tile transpose. It assumes k is a multiple
// of 16 and n a multiple of 64.
Unpacked unpack_marlin(std::span<const std::uint32_t> packed, std::span<const std::uint16_t> scales,
                       std::uint64_t n, std::uint64_t k, std::uint64_t gs, bool int4) {
    const auto& perm = int4 ? marlin::perm4() : marlin::perm8();
    // One k-tile holds 16·n codes. At 8 codes per INT4 word that is 2n words, and at 4 per INT8
    // word it is 4n.
    const std::uint64_t row_bytes = 16 * n;
    const std::uint64_t words_per_row = int4 ? 2 * n : 4 * n;
    // The packed array must hold exactly k/16 such tiles.
    EXPECT_EQ(packed.size(), (k / 16) * words_per_row);
    Unpacked u{std::vector<int>(n * k), std::vector<std::uint16_t>(n * (k / gs))};
    std::vector<int> p(row_bytes), t(row_bytes);
    for (std::uint64_t kt = 0; kt < k / 16; ++kt) {
        for (std::uint64_t w = 0; w < words_per_row; ++w) {
            const std::uint32_t word = packed[kt * words_per_row + w];
            if (int4)
                for (int i = 0; i < 8; ++i) p[8 * w + i] = (word >> (4 * i)) & 0xF;
            else
                for (int i = 0; i < 4; ++i) p[4 * w + i] = (word >> (8 * i)) & 0xFF;
        }
        // Each chunk of 1024 codes covers 64 columns by 16 k; entry l of the stored chunk belongs
        // at position perm[l].
        for (std::uint64_t c = 0; c < n / 64; ++c)
            for (std::size_t l = 0; l < 1024; ++l) t[1024 * c + perm[l]] = p[1024 * c + l];
        // Within a k-tile, block nt holds 256 codes ordered by ki then nj, so t[256·nt + 16·ki +
        // nj] is the code at row 16·nt + nj, column 16·kt + ki.
        for (std::uint64_t nt = 0; nt < n / 16; ++nt)
            for (std::uint64_t ki = 0; ki < 16; ++ki)
                for (std::uint64_t nj = 0; nj < 16; ++nj)
                    u.codes[(16 * nt + nj) * k + 16 * kt + ki] = t[256 * nt + 16 * ki + nj];
    }
    const std::uint64_t groups = k / gs;
    EXPECT_EQ(scales.size(), groups * n);
    std::vector<std::uint16_t> st(scales.size());
    // With more than one group per row the 64-entry scale permutation applies; with a single group
    // (gs equal to k) the 32-entry one does. The scale count must therefore be a multiple of 64 or
    // 32 respectively.
    if (gs < k) {
        for (std::size_t c = 0; c < st.size() / 64; ++c)
            for (std::size_t j = 0; j < 64; ++j) st[64 * c + marlin::scale_perm()[j]] = scales[64 * c + j];
    } else {
        for (std::size_t c = 0; c < st.size() / 32; ++c)
            for (std::size_t j = 0; j < 32; ++j) st[32 * c + marlin::scale_perm_single()[j]] = scales[32 * c + j];
    }
    // The permuted scales come back as [group][n] and are transposed here to [n][group]; for
    // example, n = 128, k = 64, gs = 32 gives 2 groups, 256 scales, 4 chunks of 64.
    for (std::uint64_t g = 0; g < groups; ++g)
        for (std::uint64_t r = 0; r < n; ++r) u.scales[r * groups + g] = st[g * n + r];
    return u;
}

TEST(UnifiedMarlin, GateThenUpAndDownPaddedOnlyWhenSquareAndUnaligned) {
    struct Case {
        std::uint64_t H, I, gs;
        std::uint8_t bits;
        MarlinDownPadding padding;
        std::uint64_t down_rows;  // rows of the repacked down matrix
    };
    const Case cases[] = {
        {64, 64, 32, 4, MarlinDownPadding::ByShape, 128},   // I = H, 64 % 256 != 0: padded
        {64, 64, 32, 4, MarlinDownPadding::None, 64},       // a shared expert is never padded
        {256, 256, 128, 4, MarlinDownPadding::ByShape, 256},  // multiple of 256: unpadded
        {128, 64, 64, 4, MarlinDownPadding::ByShape, 128},  // I != H: unpadded
        {64, 64, 64, 8, MarlinDownPadding::ByShape, 128},   // INT8, one group per row
        {64, 64, 16, 8, MarlinDownPadding::None, 64},
        {64, 128, 32, 8, MarlinDownPadding::ByShape, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "H=" << c.H << " I=" << c.I << " gs=" << c.gs << " bits=" << int(c.bits)
                                          << " padding=" << int(c.padding));
        const bool int4 = c.bits == 4;
        // The seed depends only on the shape, so cases of equal shape share their data and differ
        // only in width, group size or padding.
        const RandomExpert e = random_expert(c.H, c.I, c.gs, int4, static_cast<std::uint32_t>(c.H * 7 + c.I));
        const UnifiedExpertWeights w =
            UnifiedExpertWeights::from_expert_weights_marlin(int4 ? e.int4() : e.int8(), c.bits, c.padding);
        EXPECT_EQ(w.hidden_size, c.H);
        EXPECT_EQ(w.intermediate_size, c.I);
        EXPECT_EQ(w.group_size, c.gs);
        EXPECT_EQ(w.w13_bits, c.bits);
        EXPECT_EQ(w.w2_bits, c.bits);
        EXPECT_EQ(w.tiled, 0);
        const int bias = int4 ? 8 : 128;  // stored code of a level

        // The w13 matrix has 2I rows of H codes, gate rows first, then up.
        const Unpacked w13 = unpack_marlin(w.w13_packed, w.w13_scales, 2 * c.I, c.H, c.gs, int4);
        for (std::uint64_t n = 0; n < 2 * c.I; ++n) {
            const Matrix& src = n < c.I ? e.gate : e.up;
            const std::uint64_t row = n % c.I;
            for (std::uint64_t k = 0; k < c.H; ++k)
                ASSERT_EQ(w13.codes[n * c.H + k] - bias, src.levels[row * c.H + k]) << "w13 " << n << "," << k;
            for (std::uint64_t g = 0; g < c.H / c.gs; ++g)
                ASSERT_EQ(w13.scales[n * (c.H / c.gs) + g], src.scales[row * (c.H / c.gs) + g]);
        }

        // Unpacked at down_rows rows, so for padded cases rows H..down_rows-1 are read as well and
        // must be filler.
        const Unpacked w2 = unpack_marlin(w.w2_packed, w.w2_scales, c.down_rows, c.I, c.gs, int4);
        for (std::uint64_t n = 0; n < c.down_rows; ++n) {
            for (std::uint64_t k = 0; k < c.I; ++k) {
                // Padding rows hold zero words (INT4 code 0) or zero levels (INT8 code 128), with zero scales.
                const int want = n < c.H ? e.down.levels[n * c.I + k] + bias : (int4 ? 0 : 128);
                ASSERT_EQ(w2.codes[n * c.I + k], want) << "w2 " << n << "," << k;
            }
            for (std::uint64_t g = 0; g < c.I / c.gs; ++g)
                ASSERT_EQ(w2.scales[n * (c.I / c.gs) + g], n < c.H ? e.down.scales[n * (c.I / c.gs) + g] : 0);
        }
    }
}

TEST(UnifiedMarlin, PaddingRuleFollowsTheShape) {
    // Each entry pairs the two sizes given to marlin_down_padded with the expected answer: equal
    // sizes are padded unless they are a multiple of 256.
    const std::pair<std::pair<std::uint64_t, std::uint64_t>, bool> cases[] = {
        {{2880, 2880}, true}, {{4096, 4096}, false}, {{2880, 1440}, false}, {{64, 64}, true}, {{256, 256}, false}};
    for (const auto& [shape, padded] : cases)
        EXPECT_EQ(marlin_down_padded(shape.first, shape.second), padded) << shape.first << "x" << shape.second;
}

// --- byte sizes and cache reads -------------------------------------------------------------------------

TEST(UnifiedByteSizes, FollowTheLayoutTable) {
    struct Case {
        std::uint64_t H, I, gs;
        std::uint8_t w13_bits, w2_bits;
        CpuExpertByteSizes want;
    };
    const Case cases[] = {
        {4096, 1536, 128, 4, 4, {6291456, 196608, 3145728, 98304}},
        {4096, 1536, 128, 8, 8, {12582912, 196608, 6291456, 98304}},
        {4096, 1536, 128, 4, 8, {6291456, 196608, 6291456, 98304}},
        {4096, 1536, 128, 8, 4, {12582912, 196608, 3145728, 98304}},
        {8, 1, 1, 8, 8, {16, 32, 8, 16}},
        {6, 1, 1, 8, 8, {12, 24, 8, 12}},  // H·I = 6 rounds up to 8
        {3, 1, 1, 8, 8, {8, 12, 4, 6}},    // 2I·H = 6 rounds up to 8
        {8, 8, 8, 4, 4, {64, 32, 32, 16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.H << "," << c.I << "," << c.gs << "," << int(c.w13_bits) << "/"
                                          << int(c.w2_bits));
        EXPECT_EQ(cpu_expert_byte_sizes_mixed(c.H, c.I, c.gs, c.w13_bits, c.w2_bits), c.want);
        // Same-width cases must also agree with the single-width function.
        if (c.w13_bits == c.w2_bits) {
            EXPECT_EQ(cpu_expert_byte_sizes(c.H, c.I, c.gs, c.w13_bits), c.want);
        }
    }
    EXPECT_EQ(cpu_expert_byte_sizes(4096, 1536, 128, 4).total(), 6291456u + 196608u + 3145728u + 98304u);
    // A width other than 4 or 8, a zero group size, and sizes whose product 2^80 cannot be held in
    // 64 bits are each refused with an InternalError.
    EXPECT_NE(internal_error([] { cpu_expert_byte_sizes(64, 64, 32, 5); }), "");
    EXPECT_NE(internal_error([] { cpu_expert_byte_sizes(64, 64, 0, 4); }), "");
    EXPECT_NE(internal_error([] { cpu_expert_byte_sizes(1ull << 40, 1ull << 40, 32, 8); }), "");
}

template <class T>
void append_bytes(std::vector<std::uint8_t>& out, std::span<const T> v, std::size_t bytes) {
    // Copies the first `bytes` bytes of the span's storage; `bytes` must not exceed
    // v.size()·sizeof(T).
    const auto* p = reinterpret_cast<const std::uint8_t*>(v.data());
    out.insert(out.end(), p, p + bytes);
}

TEST(UnifiedReadCpu, RoundTripsEveryWidthAndRefusesShortBytes) {
    struct Case {
        std::uint64_t H, I, gs;
        std::uint8_t w13_bits, w2_bits;
    };
    // Equal and mixed widths, plus INT8 shapes whose packed arrays end in a part-filled word.
    const Case cases[] = {{16, 8, 8, 4, 4}, {6, 1, 1, 8, 8}, {16, 8, 8, 4, 8}, {16, 8, 8, 8, 4}, {3, 1, 1, 8, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.H << "," << c.I << "," << c.gs << "," << int(c.w13_bits) << "/"
                                          << int(c.w2_bits));
        // The record as the conversions build it: w13 from one width, w2 from the other.
        auto convert = [&](std::uint8_t bits, std::uint32_t seed) {
            const RandomExpert e = random_expert(c.H, c.I, c.gs, bits == 4, seed);
            return bits == 4 ? UnifiedExpertWeights::from_expert_weights(e.int4())
                             : UnifiedExpertWeights::from_expert_weights_int8(e.int8());
        };
        const UnifiedExpertWeights a = convert(c.w13_bits, 11);
        const UnifiedExpertWeights b = convert(c.w2_bits, 12);
        UnifiedExpertWeights want = a;
        want.w2_packed = b.w2_packed;
        want.w2_scales = b.w2_scales;
        want.w2_bits = c.w2_bits;

        const CpuExpertByteSizes sizes = cpu_expert_byte_sizes_mixed(c.H, c.I, c.gs, c.w13_bits, c.w2_bits);
        // Three leading bytes place the record off word alignment, so the reader has to copy bytes
        // rather than rely on the start being aligned.
        std::vector<std::uint8_t> bytes = {0xAA, 0xBB, 0xCC};  // an odd start
        // The record order is w13 words, w13 scales, w2 words, w2 scales, each at exactly its
        // table size.
        append_bytes<std::uint32_t>(bytes, want.w13_packed, sizes.w13_packed);
        append_bytes<std::uint16_t>(bytes, want.w13_scales, sizes.w13_scales);
        append_bytes<std::uint32_t>(bytes, want.w2_packed, sizes.w2_packed);
        append_bytes<std::uint16_t>(bytes, want.w2_scales, sizes.w2_scales);
        const std::size_t end = bytes.size();
        // Trailing bytes after the record must stay unread, which the offset check below shows.
        bytes.insert(bytes.end(), {1, 2, 3, 4, 5});
        ASSERT_EQ(end - 3, sizes.total());

        std::size_t offset = 3;
        // Equal widths go through the single-width reader, so both entry points are exercised.
        const UnifiedExpertWeights got = c.w13_bits == c.w2_bits
                                             ? read_unified_expert_cpu(bytes, offset, c.H, c.I, c.gs, c.w13_bits)
                                             : read_unified_expert_cpu_mixed(bytes, offset, c.H, c.I, c.gs,
                                                                             c.w13_bits, c.w2_bits);
        EXPECT_EQ(got, want);
        // The offset advances exactly to the end of the record.
        EXPECT_EQ(offset, end);

        // One byte short of the record, or an offset past the end: refused, offset unchanged.
        const std::span<const std::uint8_t> short_bytes(bytes.data(), end - 1);
        offset = 3;
        EXPECT_NE(internal_error([&] {
                      read_unified_expert_cpu_mixed(short_bytes, offset, c.H, c.I, c.gs, c.w13_bits, c.w2_bits);
                  }),
                  "");
        EXPECT_EQ(offset, 3u);
        // An offset past the end of the span must also throw.
        offset = bytes.size() + 1;
        EXPECT_NE(internal_error([&] {
                      read_unified_expert_cpu_mixed(bytes, offset, c.H, c.I, c.gs, c.w13_bits, c.w2_bits);
                  }),
                  "");
    }
}

// The tiled form written out entry by entry: rows of `n` entries cut into tiles of 256 columns, tile after tile,
// the last one padded with zeros.
template <class T>
std::vector<T> tiled_reference(const T* plain, std::size_t rows, std::size_t n) {
    // The output is [tile][row][256]. For example, n = 264 gives 2 tiles, and the second tile's
    // rows hold columns 256..263 followed by 248 zeros.
    const std::size_t tiles = (n + 255) / 256;
    std::vector<T> out(tiles * rows * 256, T{0});
    for (std::size_t t = 0; t < tiles; ++t)
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < 256 && t * 256 + c < n; ++c)
                out[(t * rows + r) * 256 + c] = plain[r * n + t * 256 + c];
    return out;
}

TEST(UnifiedReadCpu, TiledReadsWriteEveryEntryOfTheTiledArrays) {
    struct Case {
        std::uint64_t H, I, gs;
        std::uint8_t w13_bits, w2_bits;
    };
    // Column counts below, at and across a tile (2I = 16, 272, 512; H = 264 with a partial second tile).
    const Case cases[] = {{16, 8, 8, 4, 4}, {264, 136, 8, 4, 4}, {264, 136, 8, 8, 8}, {264, 256, 8, 8, 4},
                          {24, 136, 8, 4, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.H << "," << c.I << "," << c.gs << "," << int(c.w13_bits) << "/"
                                          << int(c.w2_bits));
        // The seed depends on the shape, so each case has its own random bytes.
        std::mt19937 rng(static_cast<std::uint32_t>(c.H * 31 + c.I));
        const CpuExpertByteSizes sizes = cpu_expert_byte_sizes_mixed(c.H, c.I, c.gs, c.w13_bits, c.w2_bits);
        // A single leading byte puts the record off word alignment.
        std::vector<std::uint8_t> bytes = {0xAA};  // records need not start on a word boundary
        for (std::uint64_t i = 0; i < sizes.total(); ++i) bytes.push_back(static_cast<std::uint8_t>(rng()));
        // Garbage-filled arrays freed just before, so that fresh arrays are likely to reuse dirty memory.
        { std::vector<HugeVector<std::uint32_t>> dirty(4, HugeVector<std::uint32_t>(sizes.total(), 0xFFFFFFFFu)); }

        // The offset starts past the leading byte and must end at the very end of the buffer,
        // since nothing follows the record.
        std::size_t offset = 1;
        const UnifiedExpertWeights got = read_unified_expert_cpu_mixed(bytes, offset, c.H, c.I, c.gs, c.w13_bits,
                                                                       c.w2_bits, RecordLayout::Tiled);
        EXPECT_EQ(offset, bytes.size());
        // Reads with RecordLayout::Tiled mark the result tiled = 1, unlike the conversions, which
        // leave 0.
        EXPECT_EQ(got.tiled, 1);
        EXPECT_EQ(got.w13_bits, c.w13_bits);
        EXPECT_EQ(got.w2_bits, c.w2_bits);

        // Each plain array is a [rows][n] matrix of entries: INT4 words (K/8 rows), INT8 bytes (K rows), scales.
        const std::uint8_t* at = bytes.data() + 1;
        auto check_packed = [&](const HugeVector<std::uint32_t>& words, std::uint64_t k, std::uint64_t n,
                                std::uint8_t bits, std::uint64_t byte_count) {
            // Byte view of the tiled words, compared only on the INT8 path.
            std::vector<std::uint8_t> got_bytes(words.size() * 4);
            std::memcpy(got_bytes.data(), words.data(), got_bytes.size());
            if (bits == 4) {
                // At INT4 the plain array is (K/8)·n words, which is exactly byte_count/4.
                std::vector<std::uint32_t> plain(byte_count / 4);
                std::memcpy(plain.data(), at, byte_count);
                const std::vector<std::uint32_t> want = tiled_reference(plain.data(), k / 8, n);
                // std::equal with both ranges also fails when the lengths differ, so a tiled array
                // that is too short or too long is caught.
                EXPECT_TRUE(std::equal(want.begin(), want.end(), words.begin(), words.end()));
            } else {
                // At INT8 the tiles are built from the K·n bytes directly; any rounding bytes past
                // them are not part of the reference.
                const std::vector<std::uint8_t> want = tiled_reference(at, k, n);
                EXPECT_EQ(got_bytes, want);
            }
            at += byte_count;
        };
        auto check_scales = [&](const HugeVector<std::uint16_t>& scales, std::uint64_t k, std::uint64_t n,
                                std::uint64_t byte_count) {
            std::vector<std::uint16_t> plain(byte_count / 2);
            std::memcpy(plain.data(), at, byte_count);
            // Scales form a [K/gs][n] matrix tiled the same way as the packed entries.
            const std::vector<std::uint16_t> want = tiled_reference(plain.data(), k / c.gs, n);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), scales.begin(), scales.end()));
            at += byte_count;
        };
        check_packed(got.w13_packed, c.H, 2 * c.I, c.w13_bits, sizes.w13_packed);
        check_scales(got.w13_scales, c.H, 2 * c.I, sizes.w13_scales);
        check_packed(got.w2_packed, c.I, c.H, c.w2_bits, sizes.w2_packed);
        check_scales(got.w2_scales, c.I, c.H, sizes.w2_scales);

        // The same record read as stored and tiled by the engine's pass gives the same arrays.
        offset = 1;
        const UnifiedExpertWeights plain =
            read_unified_expert_cpu_mixed(bytes, offset, c.H, c.I, c.gs, c.w13_bits, c.w2_bits);
        namespace k = orvane::kernel::avx2;
        const k::TransposedLayout w13{c.H, 2 * c.I, c.gs, c.w13_bits, true};
        // Pre-filled with all-ones words, so any entry the repacker leaves unwritten stands out
        // against the reader's array.
        HugeVector<std::uint32_t> w13_tiled(w13.packed_words(), 0xFFFFFFFFu);
        k::repack_tiled_packed_into(std::span<const std::uint32_t>(plain.w13_packed), w13, w13_tiled);
        EXPECT_EQ(w13_tiled, got.w13_packed);

        // One byte short: refused, offset unchanged.
        offset = 1;
        // The tiled read must also refuse a record one byte short and leave the offset where it
        // was.
        const std::span<const std::uint8_t> short_bytes(bytes.data(), bytes.size() - 1);
        EXPECT_NE(internal_error([&] {
                      read_unified_expert_cpu_mixed(short_bytes, offset, c.H, c.I, c.gs, c.w13_bits, c.w2_bits,
                                                    RecordLayout::Tiled);
                  }),
                  "");
        EXPECT_EQ(offset, 1u);
    }
}

// --- the store ------------------------------------------------------------------------------------------

TEST(StoreDefaults, EmptyStoreHoldsNothingAndTheDefaultSettings) {
    // A default-constructed store has every expert container empty. All config counts and sizes
    // are zero, with routed_scaling_factor at 1.0, group size 128, and 4 bits on both sides.
    const WeightStore s;
    EXPECT_TRUE(s.experts.empty() && s.shared_experts.empty() && s.experts_cpu.empty() &&
                s.shared_experts_cpu.empty() && s.experts_gpu.empty() && s.shared_experts_gpu.empty() &&
                s.experts_gguf.empty() && s.shared_experts_gguf.empty());
    EXPECT_EQ(s.config.hidden_size, 0u);
    EXPECT_EQ(s.config.moe_intermediate_size, 0u);
    EXPECT_EQ(s.config.n_routed_experts, 0u);
    EXPECT_EQ(s.config.num_experts_per_tok, 0u);
    EXPECT_EQ(s.config.num_hidden_layers, 0u);
    EXPECT_EQ(s.config.first_k_dense_replace, 0u);
    EXPECT_EQ(s.config.n_shared_experts, 0u);
    EXPECT_EQ(s.config.routed_scaling_factor, 1.0f);
    EXPECT_EQ(s.config.swiglu_limit, 0.0f);
    EXPECT_EQ(s.config.swiglu_alpha, 0.0f);
    EXPECT_EQ(s.group_size, 128u);
    EXPECT_EQ(s.cpu_num_bits, 4);
    EXPECT_EQ(s.gpu_num_bits, 4);
}

// Whether this process may bind memory to `node` (libnuma usable and the node among the allowed ones).
bool can_bind_to(unsigned node) {
    // A negative numa_available means libnuma cannot be used, so no node is bindable.
    if (numa_available() < 0) return false;
    // The allowed-node mask is allocated by libnuma and released with numa_bitmask_free on every
    // path where it was obtained.
    bitmask* allowed = numa_get_mems_allowed();
    const bool ok = allowed != nullptr && numa_bitmask_isbitset(allowed, node);
    if (allowed != nullptr) numa_bitmask_free(allowed);
    return ok;
}

TEST(StoreNuma, MigrateToNodeRefusesImpossibleNodesAndBindsAllowedOnes) {
    // Three pages plus 100 bytes filled with 7, so the 5000 bytes starting at offset 1234 stay
    // inside the buffer.
    std::vector<std::uint8_t> buffer(3 * 4096 + 100, 7);
    void* inside = buffer.data() + 1234;  // not page-aligned: the range is widened down to its page
    // Nodes 64 and 1000 must be refused on any machine, whatever libnuma reports.
    EXPECT_FALSE(orvane::numa::migrate_to_node(inside, 5000, 64));
    EXPECT_FALSE(orvane::numa::migrate_to_node(inside, 5000, 1000));
    // Node 0 succeeds exactly when this process may bind to it.
    EXPECT_EQ(orvane::numa::migrate_to_node(inside, 5000, 0), can_bind_to(0));
    // Only when libnuma works and node 63 is not allowed is the bind attempted and expected to
    // fail, with its debug line naming the node.
    if (numa_available() >= 0 && !can_bind_to(63)) {
        LogCapture log(orvane::log::numa(), spdlog::level::debug);
        EXPECT_FALSE(orvane::numa::migrate_to_node(inside, 5000, 63));
        EXPECT_NE(log.text().find("debug|mbind to node 63 failed: "), std::string::npos) << log.text();
    }
    // Migration must leave every byte of the buffer, inside the range or not, unchanged.
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 7), static_cast<std::ptrdiff_t>(buffer.size()));
}

// Whether `text` holds a line `head` followed by seconds with one decimal ("0.0s").
bool has_seconds_line(const std::string& text, const std::string& head) {
    // One or more digits must follow the head, then '.', one digit, and "s\n". For example, "in
    // 12.3s\n" matches, while "in 12s\n" and "in 1.23s\n" do not.
    std::size_t at = text.find(head);
    if (at == std::string::npos) return false;
    at += head.size();
    const std::size_t start = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    // The size check guarantees that the four characters read from `at` onward exist before they
    // are indexed.
    return at > start && text.size() >= at + 4 && text[at] == '.' &&
           std::isdigit(static_cast<unsigned char>(text[at + 1])) && text.compare(at + 2, 2, "s\n") == 0;
}

TEST(StoreNuma, MigrateCountsWholeExpertsAndKeepsContents) {
    // Layer 0: two INT4 experts; layer 1: none (skipped, needs no table entry); layer 2: one INT8 expert.
    std::vector<std::vector<ExpertWeights>> experts(3);
    experts[0].push_back(random_expert(64, 32, 32, true, 21).int4());
    experts[0].push_back(random_expert(64, 32, 32, true, 22).int4());
    experts[2].push_back(random_expert(64, 32, 32, false, 23).int8());
    // A snapshot taken before any migration, compared after every case to show the data survived.
    const auto before = experts;
    // Compares the alternative held and its packed data and scales; the shape fields are not
    // compared.
    auto equal = [](const QuantWeight& a, const QuantWeight& b) {
        if (a.index() != b.index()) return false;
        if (const auto* x = std::get_if<QuantizedInt4>(&a)) {
            const auto& y = std::get<QuantizedInt4>(b);
            return x->packed == y.packed && x->scales == y.scales;
        }
        const auto& x = std::get<QuantizedInt8>(a);
        const auto& y = std::get<QuantizedInt8>(b);
        return x.data == y.data && x.scales == y.scales;
    };
    auto same = [&] {
        for (std::size_t i = 0; i < experts.size(); ++i)
            for (std::size_t j = 0; j < experts[i].size(); ++j)
                for (auto part : {&ExpertWeights::gate, &ExpertWeights::up, &ExpertWeights::down})
                    if (!equal(experts[i][j].*part, before[i][j].*part)) return false;
        return true;
    };

    struct Case {
        std::vector<std::vector<unsigned>> table;
        std::size_t migrated;
        std::size_t failed;
    };
    // Whether node 0 can be used here, as 1 or 0, so the expected counts hold on any machine.
    const std::size_t ok0 = can_bind_to(0) ? 1 : 0;
    // Tables are [layer][expert] node numbers. All three experts to node 0 migrate exactly when
    // node 0 is allowed; node 64 always fails. The counts are per expert, so an expert with three
    // matrices counts once.
    const Case cases[] = {
        {{{0, 0}, {}, {0}}, 3 * ok0, 3 - 3 * ok0},
        {{{0, 64}, {}, {64}}, ok0, 3 - ok0},  // node 64 is refused without a system call
        {{{64, 64, 0}, {}, {64, 5}}, 0, 3},           // extra table entries are ignored
    };
    for (const Case& c : cases) {
        // Captures the weights log at info level to check the summary line for each case.
        LogCapture log(orvane::log::weights(), spdlog::level::info);
        EXPECT_EQ(WeightStore::migrate_numa(experts, c.table), c.migrated);
        // The summary gives the migrated and failed counts, then the elapsed seconds, which
        // has_seconds_line checks without fixing their value.
        const std::string head = "info|NUMA migration (CPU experts): " + std::to_string(c.migrated) +
                                 " experts migrated, " + std::to_string(c.failed) + " failed, in ";
        EXPECT_TRUE(has_seconds_line(log.text(), head)) << log.text();
        EXPECT_TRUE(same());
    }

    // A table shorter than the layers or the experts is the caller's fault.
    const std::vector<std::vector<unsigned>> no_layer2 = {{0, 0}, {}};
    const std::vector<std::vector<unsigned>> one_expert = {{0}, {}, {0}};
    EXPECT_NE(internal_error([&] { WeightStore::migrate_numa(experts, no_layer2); }), "");
    EXPECT_NE(internal_error([&] { WeightStore::migrate_numa(experts, one_expert); }), "");
    std::vector<std::vector<ExpertWeights>> none;
    // With no layers and an empty table nothing is migrated and nothing throws.
    EXPECT_EQ(WeightStore::migrate_numa(none, {}), 0u);
}

}  // namespace
