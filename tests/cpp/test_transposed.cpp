// Transposed INT4/INT8 products: every product and variant against a scalar reference of the documented
// arithmetic (exact integer group sums; per group, vector columns accumulate fma(s * w, float(sum), out) and
// the last n_count % 8 columns of a range out + (w * s) * float(sum)), bit for bit.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/bf16.hpp"
#include "core/errors.hpp"
#include "core/thread_pool.hpp"
#include "kernel/avx2/transposed.hpp"
#include "support.hpp"

namespace orvane::kernel::avx2 {
namespace {

using orvane::test_support::eq_text;
using orvane::test_support::Avx512Choice;
using orvane::test_support::avx512_choices;
using orvane::test_support::AmxChoice;
using orvane::test_support::amx_choices;
using orvane::test_support::error_of;

// ---------------------------------------------------------------------------------------------------------
// Fixture data and the scalar reference.

struct Problem {
    // k is the number of inputs (rows), n the number of output columns, and gs the number of
    // inputs per scale group.
    std::size_t k = 0, n = 0, gs = 0;
    bool int8 = false;
    // INT4 stores eight 4-bit levels per word, at word (kk / 8) * n + col. INT8 stores one signed
    // byte per level, row-major K x N bytes padded to whole words.
    std::vector<uint32_t> packed;
    // One bfloat16 weight scale per group and column, at g * n + col.
    std::vector<uint16_t> scales;
    std::vector<int16_t> act;
    // One float scale per activation group.
    std::vector<float> act_scales;

    // This is integer division, so gs must divide k and be non-zero; k = 0 gives zero groups.
    std::size_t groups() const { return k / gs; }

    // Signed level of W[col][kk] as stored.
    int level(std::size_t kk, std::size_t col) const {
        // INT8 levels are the stored bytes read as signed.
        if (int8) {
            const auto* bytes = reinterpret_cast<const int8_t*>(packed.data());
            return bytes[kk * n + col];
        }
        const uint32_t word = packed[(kk / 8) * n + col];
        // Takes nibble kk % 8 of the word, low nibble first, and subtracts 8: nibble 0 is -8, 8 is
        // 0 and 15 is +7. For word 0x88880FF0 and kk = 1, the nibble is 0xF, so the level is +7.
        return static_cast<int>((word >> (4 * (kk % 8))) & 0xF) - 8;
    }
};

// The result depends only on the seed, so every variant and instruction-set choice sees the same
// data.
Problem make_problem(std::size_t k, std::size_t n, std::size_t gs, bool int8, uint32_t seed) {
    std::mt19937 rng(seed);
    Problem p;
    p.k = k;
    p.n = n;
    p.gs = gs;
    p.int8 = int8;
    // INT8 rounds K x N bytes up to whole words (K = 6, N = 5: 30 bytes, 8 words). INT4 needs K to
    // be a multiple of 8.
    p.packed.resize(int8 ? (k * n + 3) / 4 : (k / 8) * n);
    for (auto& w : p.packed) w = static_cast<uint32_t>(rng());
    if (int8 && (k * n) % 4 != 0) {
        // Bytes beyond K x N in the last word are zero.
        auto* bytes = reinterpret_cast<uint8_t*>(p.packed.data());
        for (std::size_t b = k * n; b < p.packed.size() * 4; ++b) bytes[b] = 0;
    }
    std::uniform_real_distribution<float> scale_dist(-0.05f, 0.05f);
    p.scales.resize(p.groups() * n);
    for (auto& s : p.scales) s = f32_to_bf16(scale_dist(rng));
    // Full-range activations, with the extremes made common.
    std::uniform_int_distribution<int> act_dist(-32768, 32767);
    p.act.resize(k);
    for (auto& q : p.act) {
        const int r = act_dist(rng);
        // C++ remainders keep the dividend's sign, so r % 7 == 0 catches multiples of 7 of both
        // signs but r % 7 == 1 catches only positive r. As a result, -32768 turns up about twice
        // as often as 32767.
        q = static_cast<int16_t>(r % 7 == 0 ? -32768 : r % 7 == 1 ? 32767 : r);
    }
    // Activation scales are strictly positive and at most 1e-3.
    std::uniform_real_distribution<float> as_dist(1e-6f, 1e-3f);
    p.act_scales.resize(p.groups());
    for (auto& s : p.act_scales) s = as_dist(rng);
    return p;
}

// Reference of one column-range call: columns n_start .. n_start + n_count of `p` (n_count <= 256).
void reference_range(const Problem& p, std::size_t n_start, std::size_t n_count, float* out) {
    // Only j, the position within the range, decides the form. With n_count = 44, j = 0..39 take
    // the fused form and j = 40..43 the separate one, whatever n_start is.
    const std::size_t vector_cols = n_count / 8 * 8;
    for (std::size_t j = 0; j < n_count; ++j) {
        const std::size_t col = n_start + j;
        float acc = 0.0f;
        for (std::size_t g = 0; g < p.groups(); ++g) {
            // The exact group sum in 64 bits, independent of any kernel's order of accumulation.
            int64_t sum = 0;
            for (std::size_t kk = g * p.gs; kk < (g + 1) * p.gs; ++kk)
                sum += static_cast<int64_t>(p.level(kk, col)) * p.act[kk];
            // Narrowed to 32 bits before the conversion. The extreme-value tests keep every group
            // sum below 2^31, so for them this changes nothing.
            const float fsum = static_cast<float>(static_cast<int32_t>(sum));
            const float w = bf16_to_f32(p.scales[g * p.n + col]);
            const float s = p.act_scales[g];
            if (j < vector_cols) {
                // One rounding: the product with fsum is added to acc inside the fma.
                acc = std::fma(s * w, fsum, acc);
            } else {
                // Two roundings: the product is rounded before the add, so a kernel that fused
                // these tail columns would differ in the last bit.
                const float product = (w * s) * fsum;
                acc = acc + product;
            }
        }
        out[j] = acc;
    }
}

// Reference of a whole product: ranges of 256 columns (the parallel variants' single range for N <= 64 is the
// same split).
std::vector<float> reference_product(const Problem& p) {
    std::vector<float> out(p.n);
    // N = 300 gives the ranges [0, 256) and [256, 300); the second range has 40 fused columns and
    // 4 separate ones.
    for (std::size_t start = 0; start < p.n; start += 256)
        reference_range(p, start, std::min<std::size_t>(256, p.n - start), out.data() + start);
    return out;
}

::testing::AssertionResult bits_equal(std::span<const float> got, std::span<const float> want) {
    // Compares bit patterns, so +0.0 and -0.0 differ and any last-bit difference fails. The
    // message names the first column that differs.
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "size " << got.size() << " vs " << want.size();
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::bit_cast<uint32_t>(got[i]) != std::bit_cast<uint32_t>(want[i]))
            return ::testing::AssertionFailure() << "column " << i << ": " << got[i] << " vs " << want[i];
    }
    return ::testing::AssertionSuccess();
}

using Product = void (*)(std::span<const uint32_t>, std::span<const uint16_t>, std::span<const int16_t>,
                         std::span<const float>, std::span<float>, std::size_t, std::size_t, std::size_t);

// tiled tells run_variant to repack the weights and scales before the call.
struct Variant {
    const char* name;
    Product int4;
    Product int8;
    bool tiled;
};

// The order matters. Later tests take kVariants[0] as the base product and [2] and [3] as the
// parallel ones, and they identify the base by its INT4 function pointer.
const Variant kVariants[] = {
    {"base", matmul_int4_transposed_integer, matmul_int8_transposed_integer, false},
    {"tiled", matmul_int4_transposed_integer_tiled, matmul_int8_transposed_integer_tiled, true},
    {"parallel", matmul_int4_transposed_integer_parallel, matmul_int8_transposed_integer_parallel, false},
    {"parallel_tiled", matmul_int4_transposed_integer_parallel_tiled,
     matmul_int8_transposed_integer_parallel_tiled, true},
};

// Outputs start at this value, so untouched slots can be told apart from written ones.
constexpr float kSentinel = -12345.0f;
// The number of guard floats kept after the N outputs.
constexpr std::size_t kGuard = 16;

// Runs one variant; the output has a guard area after N columns that must stay untouched.
std::vector<float> run_variant(const Variant& v, const Problem& p) {
    // These are copies, so tiled variants can take repacked arrays while the Problem stays
    // unchanged for the reference.
    std::vector<uint32_t> packed = p.packed;
    std::vector<uint16_t> scales = p.scales;
    if (v.tiled) {
        packed = p.int8 ? repack_tiled_int8_packed(p.packed, p.k, p.n) : repack_tiled_int4_packed(p.packed, p.k, p.n);
        scales = repack_tiled_scales(p.scales, p.groups(), p.n);
    }
    // The kernel gets a span of exactly N floats over this buffer. Any write past it lands in the
    // guard and fails the check below.
    std::vector<float> out(p.n + kGuard, kSentinel);
    (p.int8 ? v.int8 : v.int4)(packed, scales, p.act, p.act_scales, std::span<float>(out.data(), p.n), p.k, p.n,
                               p.gs);
    for (std::size_t i = p.n; i < out.size(); ++i) EXPECT_EQ(out[i], kSentinel) << "written beyond N at " << i;
    out.resize(p.n);
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// All products and variants against the reference.

struct Shape {
    std::size_t k, n, gs;
};

// Shapes for both widths: chunk splits (256 + 44 = 40 vectorised + 4 one by one), the N <= 64 parallel
// boundary, all-tail ranges, odd rows per group, multi-chunk and zero sizes.
const Shape kInt4Shapes[] = {
    {128, 300, 128}, {64, 64, 32}, {64, 65, 32}, {32, 7, 8},  {192, 21, 24}, {256, 513, 64},
    {256, 1024, 128}, {8, 1, 8},   {0, 16, 128}, {128, 0, 128}, {2048, 40, 2048},
};
// INT8 group sizes only need to be even, so K can be small and not a multiple of 8 (K = 6, gs =
// 2). {510, 19, 510} is a single group of the longest exact length.
const Shape kInt8Shapes[] = {
    {128, 300, 128}, {64, 64, 32}, {64, 65, 2}, {6, 5, 2},    {6, 7, 6},   {256, 513, 64},
    {96, 1024, 96},  {2, 1, 2},   {0, 16, 128}, {128, 0, 128}, {510, 19, 510}, {32, 24, 32},
};

// Seeds start at 1 and restart for each choice, so both instruction-set choices see identical
// problems.
TEST(TransposedProduct, Int4AllVariantsMatchReference) {
    // For each value avx512_choices() yields, the choice object stays alive for every shape run in
    // the loop body.
    for (const bool avx512 : avx512_choices()) {
        const Avx512Choice choice(avx512);
        uint32_t seed = 1;
        for (const Shape& s : kInt4Shapes) {
            const Problem p = make_problem(s.k, s.n, s.gs, false, seed++);
            const std::vector<float> want = reference_product(p);
            for (const Variant& v : kVariants) {
                SCOPED_TRACE(testing::Message() << v.name << " avx512=" << avx512 << " K=" << s.k << " N=" << s.n
                                                << " gs=" << s.gs);
                EXPECT_TRUE(bits_equal(run_variant(v, p), want));
            }
        }
    }
}

// The largest partial sums the INT4 kernels form: every nibble 15 or 0 against activations whose low byte
// is 255 or whose high byte is -128 or 127, over long groups.
TEST(TransposedProduct, Int4ExtremeNibblesAndActivations) {
    const int16_t extremes[] = {-1, 32767, -32768, -129, 255, -256, 127};
    const uint32_t words[] = {0xFFFFFFFFu, 0x00000000u, 0xF0F0F0F0u, 0x0F0F0F0Fu, 0xFF00FF00u};
    for (const bool avx512 : avx512_choices()) {
        const Avx512Choice choice(avx512);
        for (std::size_t gs : {std::size_t{8}, std::size_t{24}, std::size_t{1024}}) {
            Problem p = make_problem(3072, 37, gs, false, 3);
            // Each block of eight inputs takes one extreme, except its first input, which takes
            // the next one: i = 0 gives 32767, i = 1..7 give -1, i = 8 gives -32768.
            for (std::size_t i = 0; i < p.act.size(); ++i) p.act[i] = extremes[(i / 8 + (i % 8 == 0)) % 7];
            // With N = 37, i / 37 is the row of eight inputs, so the word pattern shifts by row
            // and by column modulo 3.
            for (std::size_t i = 0; i < p.packed.size(); ++i) p.packed[i] = words[(i / 37 + i % 3) % 5];
            SCOPED_TRACE(testing::Message() << "avx512=" << avx512 << " gs=" << gs);
            EXPECT_TRUE(bits_equal(run_variant(kVariants[0], p), reference_product(p)));
            // All nibbles 15 (+7) are tried against -1 and then against -32768. The longest group,
            // 1024 inputs, sums to 1024 x 7 x -32768 = -234,881,024, which is inside int32.
            std::fill(p.act.begin(), p.act.end(), int16_t{-1});
            std::fill(p.packed.begin(), p.packed.end(), 0xFFFFFFFFu);
            EXPECT_TRUE(bits_equal(run_variant(kVariants[0], p), reference_product(p)));
            std::fill(p.act.begin(), p.act.end(), int16_t{-32768});
            EXPECT_TRUE(bits_equal(run_variant(kVariants[0], p), reference_product(p)));
        }
    }
}

// The largest INT8 group sums: levels -128 and 127 against activations -32768 and 32767 over the longest
// exact group (510 inputs: 510 x 128 x 32768 is just below 2^31), and mixed signs that cancel.
TEST(TransposedProduct, Int8ExtremeLevelsAndActivations) {
    for (const bool avx512 : avx512_choices()) {
        const Avx512Choice choice(avx512);
        for (std::size_t gs : {std::size_t{2}, std::size_t{510}}) {
            // K = 1020 holds either two groups of 510 or 510 groups of 2.
            Problem p = make_problem(1020, 45, gs, true, 5);
            auto* bytes = reinterpret_cast<uint8_t*>(p.packed.data());
            // Bytes alternate in runs of three between 0x80 (-128) and 0x7F (+127).
            for (std::size_t i = 0; i < p.k * p.n; ++i) bytes[i] = (i / 3) % 2 == 0 ? 0x80 : 0x7F;
            for (int16_t q : {int16_t{-32768}, int16_t{32767}}) {
                std::fill(p.act.begin(), p.act.end(), q);
                SCOPED_TRACE(testing::Message() << "avx512=" << avx512 << " gs=" << gs << " q=" << q);
                for (const Variant& v : kVariants) EXPECT_TRUE(bits_equal(run_variant(v, p), reference_product(p)));
            }
            // All levels are -128, against activations that alternate -32768 and 32767. Each pair
            // adds 4,194,304 - 4,194,176 = 128, so a 510-input group sums to 32,640 and a 2-input
            // group to 128.
            std::fill(bytes, bytes + p.k * p.n, uint8_t{0x80});
            for (std::size_t i = 0; i < p.act.size(); ++i) p.act[i] = i % 2 == 0 ? int16_t{-32768} : int16_t{32767};
            EXPECT_TRUE(bits_equal(run_variant(kVariants[0], p), reference_product(p)));
        }
    }
}

// Seeds start at 100, so the INT8 problems differ from the INT4 ones.
TEST(TransposedProduct, Int8AllVariantsMatchReference) {
    for (const bool avx512 : avx512_choices()) {
        const Avx512Choice choice(avx512);
        uint32_t seed = 100;
        for (const Shape& s : kInt8Shapes) {
            const Problem p = make_problem(s.k, s.n, s.gs, true, seed++);
            const std::vector<float> want = reference_product(p);
            for (const Variant& v : kVariants) {
                SCOPED_TRACE(testing::Message() << v.name << " avx512=" << avx512 << " K=" << s.k << " N=" << s.n
                                                << " gs=" << s.gs);
                EXPECT_TRUE(bits_equal(run_variant(v, p), want));
            }
        }
    }
}

// Several activation vectors against one matrix: each output is the bits of that vector's own product, for
// both widths, both layouts, serial and parallel, under each instruction-set form; a vector of the wrong length
// is refused before any output is written.
TEST(TransposedProduct, MultiVectorProductGivesEachVectorsOwnBits) {
    for (const bool avx512 : avx512_choices()) {
        const Avx512Choice choice(avx512);
        for (const bool int8 : {false, true}) {
            for (const Shape& s : {Shape{256, 513, 64}, Shape{64, 40, 32}, Shape{128, 300, 128}}) {
                Problem p = make_problem(s.k, s.n, s.gs, int8, 40 + static_cast<uint32_t>(s.n));
                std::vector<Problem> acts;
                // Each single-column problem supplies only its activations and activation scales;
                // the weights come from p.
                for (uint32_t i = 0; i < 7; ++i) acts.push_back(make_problem(s.k, 1, s.gs, int8, 90 + i));  // 4 + 2 + 1
                for (const bool tiled : {false, true}) {
                    // The layout gives K, N, the group size, the bits per level and the tiling,
                    // the same description the dispatch uses.
                    const TransposedLayout layout{s.k, s.n, s.gs, static_cast<uint8_t>(int8 ? 8 : 4), tiled};
                    std::vector<uint32_t> packed = p.packed;
                    std::vector<uint16_t> scales = p.scales;
                    if (tiled) {
                        packed = int8 ? repack_tiled_int8_packed(p.packed, p.k, p.n)
                                      : repack_tiled_int4_packed(p.packed, p.k, p.n);
                        scales = repack_tiled_scales(p.scales, p.groups(), p.n);
                    }
                    for (const bool parallel : {false, true}) {
                        SCOPED_TRACE(testing::Message() << "avx512=" << avx512 << " int8=" << int8 << " K=" << s.k
                                                        << " N=" << s.n << " tiled=" << tiled
                                                        << " parallel=" << parallel);
                        std::vector<std::vector<float>> outs(acts.size(), std::vector<float>(s.n, kSentinel));
                        std::vector<ProductVector> vectors;
                        for (std::size_t i = 0; i < acts.size(); ++i)
                            vectors.push_back({acts[i].act, acts[i].act_scales, outs[i]});
                        // One call covers all seven vectors. Each result is checked against a
                        // reference in which only the activations are replaced.
                        matmul_transposed_multi(layout, parallel, packed, scales, vectors);
                        for (std::size_t i = 0; i < acts.size(); ++i) {
                            Problem one = p;
                            one.act = acts[i].act;
                            one.act_scales = acts[i].act_scales;
                            EXPECT_TRUE(bits_equal(outs[i], reference_product(one))) << "vector " << i;
                        }
                        // One short activation among good ones: refused, nothing written.
                        std::vector<float> fresh(s.n, kSentinel);
                        // Eight inputs short while the scales keep their count, so only the length
                        // check can fail.
                        std::vector<int16_t> short_act(s.k - 8);
                        // The bad vector comes second. The first vector's output staying at the
                        // sentinel shows that every vector is checked before any is computed.
                        vectors = {{acts[0].act, acts[0].act_scales, fresh}, {short_act, acts[1].act_scales, outs[1]}};
                        EXPECT_THROW(matmul_transposed_multi(layout, parallel, packed, scales, vectors), InternalError);
                        EXPECT_TRUE(std::all_of(fresh.begin(), fresh.end(), [](float v) { return v == kSentinel; }));
                    }
                }
            }
        }
    }
}

// Many vectors against one INT4 or INT8 matrix on the tile unit and off it: every output has the bits of the
// vector's own product. Group sizes from one packed row to two tile products per group (and larger ones, which
// take the other form), column counts that end inside a 16-column block and inside a 32-column pass, one and two
// blocks over many groups (the float updates lag the products by three blocks, across groups), vector counts
// below the tile unit's threshold, at its seven per pass and beyond; one vector holds only the extreme
// activations and some matrices only extreme levels (nibbles 0 and 15, bytes -128 and 127), so ql = 255 and
// qh = -128 / 127 meet them.
TEST(TransposedProduct, ManyVectorsGiveEachVectorsOwnBits) {
    // vectors is how many activation vectors share one call; extreme_weights replaces the random
    // weights with the fixed word patterns below.
    struct Case {
        std::size_t k, n, gs, vectors;
        bool extreme_weights;
    };
    const Case cases[] = {
        {128, 300, 128, 19, false}, {256, 513, 64, 2, false},  {64, 40, 32, 16, false},  {192, 21, 24, 7, false},
        {512, 256, 256, 17, true},  {1024, 70, 512, 3, false}, {16, 17, 8, 33, false},   {2048, 40, 2048, 4, false},
        {256, 8, 128, 16, true},    {1024, 16, 64, 8, false},  {512, 20, 32, 3, false},
    };
    const int16_t extremes[] = {-1, 32767, -32768, -129, 255, -256, 127, 0};
    // The same words serve both widths: as INT4 they give nibbles 0, 15 and 8, and as INT8 they
    // give bytes 0x80 (-128), 0x7F (127), 0xFF and 0x00.
    const uint32_t words[] = {0xFFFFFFFFu, 0x00000000u, 0xF0F0F0F0u, 0x0F0F0F0Fu, 0x88888888u, 0x807F807Fu, 0x7F7F8080u};
    for (const bool amx : amx_choices()) {
        const AmxChoice choice(amx);
        uint32_t seed = 500;
        for (const bool int8 : {false, true}) {
            for (const Case& c : cases) {
                // One running seed covers all matrices and vectors, so each problem in the case
                // list differs.
                Problem p = make_problem(c.k, c.n, c.gs, int8, seed++);
                if (c.extreme_weights)
                    for (std::size_t i = 0; i < p.packed.size(); ++i) p.packed[i] = words[(i / 7 + i % 3) % 7];
                std::vector<Problem> acts;
                for (std::size_t i = 0; i < c.vectors; ++i) acts.push_back(make_problem(c.k, 1, c.gs, int8, seed++));
                // The middle vector cycles through all eight extremes, shifting by one per block
                // of eight inputs.
                for (std::size_t i = 0; i < c.k; ++i) acts[c.vectors / 2].act[i] = extremes[(i + i / 8) % 8];
                for (const bool tiled : {false, true}) {
                    const TransposedLayout layout{c.k, c.n, c.gs, static_cast<uint8_t>(int8 ? 8 : 4), tiled};
                    std::vector<uint32_t> packed = p.packed;
                    if (tiled)
                        packed = int8 ? repack_tiled_int8_packed(p.packed, p.k, p.n)
                                      : repack_tiled_int4_packed(p.packed, p.k, p.n);
                    const std::vector<uint16_t> scales =
                        tiled ? repack_tiled_scales(p.scales, p.groups(), p.n) : p.scales;
                    for (const bool parallel : {false, true}) {
                        SCOPED_TRACE(testing::Message() << "amx=" << amx << " int8=" << int8 << " K=" << c.k
                                                        << " N=" << c.n << " gs=" << c.gs << " vectors=" << c.vectors
                                                        << " tiled=" << tiled << " parallel=" << parallel);
                        // Each output gets its own guard area.
                        std::vector<std::vector<float>> outs(c.vectors, std::vector<float>(c.n + kGuard, kSentinel));
                        std::vector<ProductVector> vectors;
                        for (std::size_t i = 0; i < c.vectors; ++i)
                            vectors.push_back({acts[i].act, acts[i].act_scales, std::span<float>(outs[i]).first(c.n)});
                        matmul_transposed_multi(layout, parallel, packed, scales, vectors);
                        for (std::size_t i = 0; i < c.vectors; ++i) {
                            Problem one = p;
                            one.act = acts[i].act;
                            one.act_scales = acts[i].act_scales;
                            EXPECT_TRUE(
                                bits_equal(std::span<const float>(outs[i]).first(c.n), reference_product(one)))
                                << "vector " << i;
                            for (std::size_t j = c.n; j < outs[i].size(); ++j)
                                EXPECT_EQ(outs[i][j], kSentinel) << "vector " << i << " written beyond N at " << j;
                        }
                    }
                }
            }
        }
    }
}

// K = 0 with a non-zero group size gives zeros; N = 0 writes nothing (checked by the guard above).
TEST(TransposedProduct, EmptyInputGivesZeros) {
    for (bool int8 : {false, true}) {
        // K = 0 with gs = 8 gives zero groups, so every column keeps its starting zero.
        const Problem p = make_problem(0, 20, 8, int8, 7);
        for (const Variant& v : kVariants) {
            SCOPED_TRACE(v.name);
            const std::vector<float> out = run_variant(v, p);
            // The bit pattern must be 0, so -0.0 would fail.
            for (float f : out) EXPECT_EQ(std::bit_cast<uint32_t>(f), 0u);
        }
    }
}

// Values worked out by hand, independent of the reference: nibble 0 is -8 and 15 is +7, a word 0x88888888
// adds nothing, INT8 bytes are signed.
TEST(TransposedProduct, HandComputedLevels) {
    for (const bool avx512 : avx512_choices()) {
    const Avx512Choice choice(avx512);
    // One group of eight inputs with activation scale 1, so each output is the weight scale times
    // the exact integer sum.
    const std::vector<int16_t> act = {1, 1, -32768, 32767, 0, 0, 0, 0};
    const std::vector<float> act_scales = {1.0f};
    // Column 0: nibbles 0 (-8), 15 (+7), 15 (+7), 0 (-8), rest 8 -> -8 + 7 - 229376 - 262136.
    // Column 1: all nibbles 8 -> 0, with a non-zero scale.
    // Column 2: nibble 2 = 0 (-8) -> -8 * -32768 = 262144.
    const std::vector<uint32_t> packed = {0x88880FF0u, 0x88888888u, 0x88888088u};
    const std::vector<uint16_t> scales = {f32_to_bf16(1.0f), f32_to_bf16(3.0f), f32_to_bf16(0.5f)};
    std::vector<float> out(3, kSentinel);
    // N = 3 is below eight, so every column takes the separate multiply-then-add form.
    matmul_int4_transposed_integer(packed, scales, act, act_scales, out, 8, 3, 8);
    // -8 + 7 - 229,376 - 262,136 = -491,513, which is exact in float.
    EXPECT_EQ(out[0], static_cast<float>(-8 + 7 + 7 * -32768 + -8 * 32767));
    // Scale 3 times a zero sum must give +0.0.
    EXPECT_EQ(std::bit_cast<uint32_t>(out[1]), 0u);
    // 262,144 x 0.5 = 131,072.
    EXPECT_EQ(out[2], 131072.0f);

    // INT8, K = 2, N = 3: bytes row 0 = {-128, 127, 0}, row 1 = {1, -1, 5}.
    const std::vector<int16_t> act8 = {-32768, 3};
    // Row-major bytes, two rows of three, plus two zero bytes that fill the second word.
    const uint8_t bytes[8] = {0x80, 0x7F, 0x00, 0x01, 0xFF, 0x05, 0, 0};
    std::vector<uint32_t> packed8(2);
    std::memcpy(packed8.data(), bytes, 8);
    std::vector<float> out8(3, kSentinel);
    // K = 2 and gs = 2 make a single group.
    matmul_int8_transposed_integer(packed8, scales, act8, act_scales, out8, 2, 3, 2);
    // -128 x -32768 = 4,194,304, plus 1 x 3 gives 4,194,307.
    EXPECT_EQ(out8[0], 1.0f * static_cast<float>(-128 * -32768 + 3));
    // 127 x -32768 = -4,161,536, minus 3 gives -4,161,539, which is then scaled by 3.
    EXPECT_EQ(out8[1], 3.0f * static_cast<float>(127 * -32768 - 3));
    // 0 x -32768 + 5 x 3 = 15, scaled by 0.5.
    EXPECT_EQ(out8[2], 0.5f * 15.0f);
    }
}

// A zero activation group (scale 1.0 after quantization) adds exactly zero for that group.
TEST(TransposedProduct, ZeroActivationGroupAddsNothing) {
    for (bool int8 : {false, true}) {
        Problem p = make_problem(256, 40, 128, int8, 11);
        // Inputs 128..255, the whole second group, become zero with activation scale 1.
        std::fill(p.act.begin() + 128, p.act.end(), int16_t{0});
        p.act_scales[1] = 1.0f;
        // Both layouts store input rows in order, so the first group's weights are a prefix of
        // each array.
        Problem first = p;  // the same product over the first group only
        first.k = 128;
        first.act.resize(128);
        first.act_scales.resize(1);
        // 128 x 40 bytes = 1280 words for INT8, and 16 rows of eight inputs x 40 columns = 640
        // words for INT4.
        if (int8) {
            first.packed.resize(128 * 40 / 4);
        } else {
            first.packed.resize(16 * 40);
        }
        first.scales.resize(40);
        // The zero group must leave every column's bits exactly as the one-group product gives
        // them.
        EXPECT_TRUE(bits_equal(run_variant(kVariants[0], p), run_variant(kVariants[0], first)));
    }
}

// The column-range kernels on an interior range of a wider matrix (stride N, offset n_start).
TEST(TransposedProduct, ColumnRangeKernelsHonourStartAndStride) {
    struct Range {
        std::size_t n_start, n_count;
    };
    for (const bool avx512 : avx512_choices()) {
    const Avx512Choice choice(avx512);
    for (bool int8 : {false, true}) {
        const Problem p = make_problem(64, 300, 32, int8, 21);
        // {8, 13} is 8 fused columns plus 5 separate ones, {3, 256} a full range at an odd start,
        // {44, 0} an empty range, {299, 1} the last column alone, and {17, 200} an interior range.
        for (const Range r : {Range{8, 13}, Range{3, 256}, Range{44, 0}, Range{299, 1}, Range{17, 200}}) {
            SCOPED_TRACE(testing::Message() << "int8=" << int8 << " start=" << r.n_start << " count=" << r.n_count);
            std::vector<float> got(r.n_count + kGuard, kSentinel);
            std::vector<float> want(r.n_count);
            auto kernel = int8 ? expert_matmul_int8_transposed_integer : expert_matmul_int4_transposed_integer;
            // The kernel takes raw pointers. It reads column n_start + j with row stride N and
            // writes n_count results starting at got[0].
            kernel(p.packed.data(), p.scales.data(), p.act.data(), p.act_scales.data(), got.data(), p.k, p.n,
                   r.n_start, r.n_count, p.gs);
            reference_range(p, r.n_start, r.n_count, want.data());
            for (std::size_t i = r.n_count; i < got.size(); ++i) EXPECT_EQ(got[i], kSentinel);
            got.resize(r.n_count);
            EXPECT_TRUE(bits_equal(got, want));
        }
    }
    }
}

// Parallel variants called from inside pool tasks (the expert-task nesting) still equal the serial product.
TEST(TransposedProduct, NestedParallelCallsMatchSerial) {
    std::vector<Problem> problems;
    // N runs from 300 to 1580 in steps of 256, and odd i gives INT8.
    for (uint32_t i = 0; i < 6; ++i) problems.push_back(make_problem(256, 300 + 256 * i, 64, i % 2 == 1, 40 + i));
    std::vector<std::vector<float>> serial(problems.size()), nested(problems.size()), nested_tiled(problems.size());
    for (std::size_t i = 0; i < problems.size(); ++i) serial[i] = run_variant(kVariants[0], problems[i]);
    // Each task writes only its own slot of nested and nested_tiled, so the tasks share no output.
    pool::parallel_for_each(problems.size(), [&](std::size_t i) {
        nested[i] = run_variant(kVariants[2], problems[i]);
        nested_tiled[i] = run_variant(kVariants[3], problems[i]);
    });
    for (std::size_t i = 0; i < problems.size(); ++i) {
        EXPECT_TRUE(bits_equal(nested[i], serial[i])) << i;
        EXPECT_TRUE(bits_equal(nested_tiled[i], serial[i])) << i;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Preconditions: order and messages; a failing base product writes nothing.



struct Args {
    std::vector<uint32_t> packed;
    std::vector<uint16_t> scales;
    std::vector<int16_t> act;
    std::vector<float> act_scales;
    std::vector<float> out;
    std::size_t k, n, gs;
};

// A valid call (K = 32, N = 5, gs = 16) for either width, then one change.
Args valid_args(bool int8) {
    Args a;
    a.k = 32;
    a.n = 5;
    a.gs = 16;
    // INT8 needs (160 + 3) / 4 = 40 words and INT4 needs 4 rows x 5 = 20.
    a.packed.assign(int8 ? (32 * 5 + 3) / 4 : 4 * 5, 0x88888888u);
    // Two groups of 16 inputs times five columns.
    a.scales.assign(2 * 5, f32_to_bf16(1.0f));
    a.act.assign(32, 1);
    a.act_scales.assign(2, 1.0f);
    a.out.assign(5, kSentinel);
    return a;
}

struct BadCase {
    const char* name;
    // Each change breaks one rule on purpose and often a later one too, so the expected message
    // shows which check runs first.
    std::function<void(Args&)> change;
    std::string int4_message;
    std::string int8_message;
};

TEST(TransposedProduct, BasePreconditionsInOrder) {
    // The cases follow the order of the checks: activation length, zero group size, activation
    // scales, output length, packed length, scales length, then divisibility of K.
    const BadCase cases[] = {
        {"activation length", [](Args& a) { a.act.resize(31); a.gs = 0; }, eq_text(31, 32), eq_text(31, 32)},
        {"group size zero", [](Args& a) { a.gs = 0; a.out.resize(1); }, "assertion failed: group_size != 0",
         "assertion failed: group_size != 0"},
        {"activation scales", [](Args& a) { a.act_scales.resize(3); a.out.resize(1); }, eq_text(3, 2),
         eq_text(3, 2)},
        {"output length", [](Args& a) { a.out.resize(4); a.packed.clear(); }, eq_text(4, 5), eq_text(4, 5)},
        {"packed length", [](Args& a) { a.packed.pop_back(); a.scales.clear(); }, eq_text(19, 20),
         "data_u32 len mismatch: expected 40, got 39"},
        {"scales length", [](Args& a) { a.scales.push_back(0); a.gs = 12; a.act_scales.resize(2); },
         eq_text(11, 10), eq_text(11, 10)},
        // 12 breaks both group-size rules for INT4: the divisibility of K is checked first.
        {"k % group_size", [](Args& a) { a.gs = 12; }, "assertion failed: k % group_size == 0",
         "assertion failed: k % group_size == 0"},
    };
    for (bool int8 : {false, true}) {
        for (const BadCase& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " int8=" << int8);
            Args a = valid_args(int8);
            // In the scales case, gs = 12 makes 32 / 12 = 2 groups, so 2 x 5 = 10 scales are
            // expected and 11 are given. The INT8 packed case has its own wording: 39 of 40 words.
            c.change(a);
            const std::vector<float> before = a.out;
            // Captures the message of the thrown error.
            const std::string msg = error_of([&] {
                (int8 ? matmul_int8_transposed_integer : matmul_int4_transposed_integer)(
                    a.packed, a.scales, a.act, a.act_scales, a.out, a.k, a.n, a.gs);
            });
            EXPECT_EQ(msg, int8 ? c.int8_message : c.int4_message);
            // A failing call leaves the output as it was.
            EXPECT_EQ(a.out, before);
        }
    }
}

// Every variant checks its weight arrays against the layout before touching memory: one word or scale short
// or long is refused, the output untouched; the one dispatch reaches the same checks.
TEST(TransposedProduct, VariantsCheckTheirSpanLengths) {
    using Product = void (*)(std::span<const uint32_t>, std::span<const uint16_t>, std::span<const int16_t>,
                             std::span<const float>, std::span<float>, std::size_t, std::size_t, std::size_t);
    // The flags build the matching layout, so each product can also be reached through the
    // dispatch.
    struct Variant {
        const char* name;
        Product product;
        bool int8, tiled, parallel;
    };
    const Variant variants[] = {
        {"int4 tiled", matmul_int4_transposed_integer_tiled, false, true, false},
        {"int8 tiled", matmul_int8_transposed_integer_tiled, true, true, false},
        {"int4 parallel", matmul_int4_transposed_integer_parallel, false, false, true},
        {"int8 parallel", matmul_int8_transposed_integer_parallel, true, false, true},
        {"int4 parallel tiled", matmul_int4_transposed_integer_parallel_tiled, false, true, true},
        {"int8 parallel tiled", matmul_int8_transposed_integer_parallel_tiled, true, true, true},
    };
    // K = 32, N = 300 (two tiles, the second one partial), gs = 16.
    const std::size_t k = 32, n = 300, gs = 16;
    for (const Variant& v : variants) {
        const TransposedLayout layout{k, n, gs, static_cast<uint8_t>(v.int8 ? 8 : 4), v.tiled};
        // The layout supplies the expected lengths, which are first checked against counts worked
        // out by hand.
        const std::size_t words = layout.packed_words();
        const std::size_t scales = layout.scale_count();
        // Tiled arrays use two 256-column tiles, the second with 44 real columns: INT8 takes 32
        // rows x 64 words per tile, INT4 takes 4 rows of eight inputs x 512 columns. Untiled, INT8
        // takes (9600 + 3) / 4 = 2400 words and INT4 takes 4 x 300 = 1200.
        EXPECT_EQ(words, v.int8 ? (v.tiled ? 2 * 32 * 64 : (32 * 300 + 3) / 4) : (v.tiled ? 4 * 512 : 4 * 300)) << v.name;
        // 2 groups per column, over 512 padded columns when tiled.
        EXPECT_EQ(scales, 2 * (v.tiled ? 512 : 300)) << v.name;
        struct Change {
            std::ptrdiff_t words, scales;
            std::string message;
        };
        // One word or scale short or long must each fail. The last change keeps both lengths right
        // and must pass.
        const Change changes[] = {
            {-1, 0, fmt::format("packed length mismatch: expected {}, got {}", words, words - 1)},
            {+1, 0, fmt::format("packed length mismatch: expected {}, got {}", words, words + 1)},
            {0, -1, fmt::format("scales length mismatch: expected {}, got {}", scales, scales - 1)},
            {0, +1, fmt::format("scales length mismatch: expected {}, got {}", scales, scales + 1)},
            {0, 0, "<no error>"},
        };
        for (const Change& c : changes) {
            SCOPED_TRACE(testing::Message() << v.name << " words " << c.words << " scales " << c.scales);
            const std::vector<uint32_t> packed(words + c.words, 0x88888888u);
            const std::vector<uint16_t> sc(scales + c.scales, f32_to_bf16(1.0f));
            const std::vector<int16_t> act(k, 1);
            const std::vector<float> act_scales(k / gs, 1.0f);
            std::vector<float> out(n, kSentinel);
            const std::string direct = error_of([&] { v.product(packed, sc, act, act_scales, out, k, n, gs); });
            EXPECT_EQ(direct, c.message);
            // The output is checked only when an error is expected, since a passing call writes
            // real products.
            if (c.words != 0 || c.scales != 0) {
                EXPECT_EQ(out, std::vector<float>(n, kSentinel));
            }
            std::fill(out.begin(), out.end(), kSentinel);
            // matmul_transposed picks the product from the layout and the parallel flag, and it
            // must give the same text.
            const std::string dispatched =
                error_of([&] { matmul_transposed(layout, v.parallel, packed, sc, act, act_scales, out); });
            EXPECT_EQ(dispatched, c.message);
        }
    }
}

// The group-size rule, which differs in text between the base products and the variants.
TEST(TransposedProduct, GroupSizeRuleMessages) {
    struct Case {
        bool int8;
        std::size_t gs;
        std::size_t k;
        const char* base_message;
        const char* variant_message;
    };
    // K is a multiple of gs in each case, so only the group-size rule can fail. The INT8 base
    // product has its own wording.
    const Case cases[] = {
        {false, 4, 32, "assertion failed: group_size % 8 == 0", "assertion failed: group_size % 8 == 0"},
        {false, 12, 24, "assertion failed: group_size % 8 == 0", "assertion failed: group_size % 8 == 0"},
        {true, 3, 6, "Transposed INT8 kernel requires even group_size", "assertion failed: group_size % 2 == 0"},
        {true, 5, 5, "Transposed INT8 kernel requires even group_size", "assertion failed: group_size % 2 == 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "int8=" << c.int8 << " gs=" << c.gs);
        const std::size_t n = 3, groups = c.k / c.gs;
        // Sized as make_problem sizes them.
        std::vector<uint32_t> packed(c.int8 ? (c.k * n + 3) / 4 : (c.k / 8) * n, 0x88888888u);
        std::vector<uint16_t> scales(groups * n, 0);
        std::vector<int16_t> act(c.k, 0);
        std::vector<float> act_scales(groups, 1.0f), out(n, kSentinel);
        for (const Variant& v : kVariants) {
            SCOPED_TRACE(v.name);
            const std::string msg =
                error_of([&] { (c.int8 ? v.int8 : v.int4)(packed, scales, act, act_scales, out, c.k, n, c.gs); });
            // The base row is found by its INT4 pointer, which also marks it for the INT8 calls.
            EXPECT_EQ(msg, std::string(v.int4 == matmul_int4_transposed_integer ? c.base_message : c.variant_message));
            EXPECT_EQ(out, std::vector<float>(n, kSentinel));
        }
    }
}

// Variants check the activation, group size, scales and output, but not the packed or scales lengths.
TEST(TransposedProduct, VariantPreconditionsInOrder) {
    // The variants use the base order without the packed and scales steps. In the output case, gs
    // = 24 gives 32 / 24 = 1 group, which matches one activation scale, while 32 % 24 would fail
    // later: so output length is checked before divisibility.
    const BadCase cases[] = {
        {"activation length", [](Args& a) { a.act.resize(30); a.gs = 0; }, eq_text(30, 32), eq_text(30, 32)},
        {"group size zero", [](Args& a) { a.gs = 0; a.out.resize(1); }, "assertion failed: group_size != 0",
         "assertion failed: group_size != 0"},
        {"activation scales", [](Args& a) { a.act_scales.resize(1); a.out.resize(1); }, eq_text(1, 2),
         eq_text(1, 2)},
        {"output length", [](Args& a) { a.out.resize(6); a.gs = 24; a.act_scales.resize(1); }, eq_text(6, 5),
         eq_text(6, 5)},
        {"k % group_size", [](Args& a) { a.gs = 12; a.act_scales.resize(2); }, "assertion failed: k % group_size == 0",
         "assertion failed: k % group_size == 0"},
    };
    for (bool int8 : {false, true}) {
        for (const Variant& v : kVariants) {
            // The base product is skipped here; BasePreconditionsInOrder covers its order.
            if (v.int4 == matmul_int4_transposed_integer) continue;
            for (const BadCase& c : cases) {
                SCOPED_TRACE(testing::Message() << c.name << " " << v.name << " int8=" << int8);
                Args a = valid_args(int8);
                c.change(a);
                const std::string msg = error_of([&] {
                    (int8 ? v.int8 : v.int4)(a.packed, a.scales, a.act, a.act_scales, a.out, a.k, a.n, a.gs);
                });
                EXPECT_EQ(msg, int8 ? c.int8_message : c.int4_message);
            }
        }
    }
}

// The column-range kernels cap n_count at 256 and reject a group size of 0, with the same text for
// both widths.
TEST(TransposedProduct, ColumnRangeKernelChecks) {
    // The arrays are larger than either kernel needs, so only the argument under test can fail.
    std::vector<uint32_t> packed(8 * 300, 0x88888888u);
    std::vector<uint16_t> scales(300, 0);
    std::vector<int16_t> act(8, 0);
    std::vector<float> act_scales(1, 1.0f), out(300);
    for (auto kernel : {expert_matmul_int4_transposed_integer, expert_matmul_int8_transposed_integer}) {
        EXPECT_EQ(error_of([&] { kernel(packed.data(), scales.data(), act.data(), act_scales.data(), out.data(), 8,
                                        300, 0, 257, 8); }),
                  "assertion failed: n_count <= 256");
        EXPECT_EQ(error_of([&] { kernel(packed.data(), scales.data(), act.data(), act_scales.data(), out.data(), 8,
                                        300, 0, 8, 0); }),
                  "assertion failed: group_size != 0");
    }
}

// ---------------------------------------------------------------------------------------------------------
// Tiled repack.

TEST(TiledRepack, Int4PackedAndScalesLayout) {
    // K = 24 makes 3 rows of eight inputs, and N = 300 needs two 256-column tiles.
    const std::size_t k = 24, n = 300, rows = k / 8;
    std::vector<uint32_t> packed(rows * n);
    // The values i + 1 are never zero, so zero padding can be told apart from copied words.
    for (std::size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<uint32_t>(i + 1);
    const std::vector<uint32_t> tiled = repack_tiled_int4_packed(packed, k, n);
    // Tiles are stored one after another, each as rows x 256 words, row by row.
    ASSERT_EQ(tiled.size(), rows * 2 * 256);
    for (std::size_t t = 0; t < 2; ++t)
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t j = 0; j < 256; ++j) {
                const std::size_t col = 256 * t + j;
                const uint32_t want = col < n ? packed[r * n + col] : 0u;  // tile 1: 44 copied, 212 zero
                ASSERT_EQ(tiled[t * rows * 256 + r * 256 + j], want) << t << " " << r << " " << j;
            }

    const std::size_t groups = 3;
    std::vector<uint16_t> scales(groups * n);
    for (std::size_t i = 0; i < scales.size(); ++i) scales[i] = static_cast<uint16_t>(i + 1);
    const std::vector<uint16_t> tscales = repack_tiled_scales(scales, groups, n);
    // Scales are tiled the same way: per tile, groups x 256, with zeros past column N.
    ASSERT_EQ(tscales.size(), groups * 2 * 256);
    for (std::size_t t = 0; t < 2; ++t)
        for (std::size_t g = 0; g < groups; ++g)
            for (std::size_t j = 0; j < 256; ++j) {
                const std::size_t col = 256 * t + j;
                ASSERT_EQ(tscales[t * groups * 256 + g * 256 + j], col < n ? scales[g * n + col] : 0);
            }
}

TEST(TiledRepack, Int8ByteMatrixLayout) {
    const std::size_t k = 6, n = 261;  // K x N = 1566 bytes: not a multiple of 4
    std::vector<uint32_t> packed((k * n + 3) / 4);
    auto* bytes = reinterpret_cast<uint8_t*>(packed.data());
    // The bytes i x 7 + 1 wrap modulo 256.
    for (std::size_t i = 0; i < k * n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::vector<uint32_t> tiled = repack_tiled_int8_packed(packed, k, n);
    // Each tile row holds 256 bytes, which is 64 words: 2 tiles x 6 rows x 64.
    ASSERT_EQ(tiled.size(), 2 * k * 64);
    const auto* tb = reinterpret_cast<const uint8_t*>(tiled.data());
    for (std::size_t t = 0; t < 2; ++t)
        for (std::size_t kk = 0; kk < k; ++kk)
            for (std::size_t j = 0; j < 256; ++j) {
                const std::size_t col = 256 * t + j;
                // Columns at or past N become zero, so the source's padding bytes beyond K x N are
                // never copied.
                ASSERT_EQ(tb[t * k * 256 + kk * 256 + j], col < n ? bytes[kk * n + col] : 0);
            }
}

// A zero K or N gives an empty result, and a source shorter than K and N need throws.
TEST(TiledRepack, EmptyAndShortSources) {
    EXPECT_TRUE(repack_tiled_int4_packed({}, 64, 0).empty());
    EXPECT_TRUE(repack_tiled_int4_packed({}, 0, 300).empty());
    EXPECT_TRUE(repack_tiled_scales({}, 0, 300).empty());
    EXPECT_TRUE(repack_tiled_int8_packed({}, 0, 300).empty());
    const std::vector<uint32_t> words(10);
    const std::vector<uint16_t> halfs(10);
    // 16 x 6 INT4 needs 2 x 6 = 12 words, but only 10 are given.
    EXPECT_THROW(repack_tiled_int4_packed(words, 16, 6), InternalError);
    // 2 groups x 6 columns need 12 scales.
    EXPECT_THROW(repack_tiled_scales(halfs, 2, 6), InternalError);
    // 7 x 6 = 42 bytes need 11 words.
    EXPECT_THROW(repack_tiled_int8_packed(words, 7, 6), InternalError);
    // 8 x 5 = 40 bytes fit exactly in 10 words.
    EXPECT_NO_THROW(repack_tiled_int8_packed(words, 8, 5));
}

}  // namespace
}  // namespace orvane::kernel::avx2
