// GGUF-native expert compute: the Q4_0, Q8_0 and Q4_K integer kernels bit for bit against a scalar
// reference of their arithmetic written here, the f32 path against the dequantizers, both against a
// float64 product on the dequantized weights, the block-32 activation quantizer, the choice of path in
// expert_forward_gguf and its failures.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/bf16.hpp"
#include "core/cpu_features.hpp"
#include "gguf/compute.hpp"
#include "gguf/dequant.hpp"
#include "gguf/ggml_type.hpp"
#include "gguf_kernels/matvec.hpp"
#include "support.hpp"

namespace {

namespace gg = orvane::gguf;
using gg::GgmlType;
using orvane::test_support::error_of;

// ---- inputs ------------------------------------------------------------------------------------------------

std::uint16_t half_bits(float v) {
    // Finite f16 of a small float, by round-to-nearest through the F16C-free path: build it from the f32 bits.
    const std::uint32_t b = std::bit_cast<std::uint32_t>(v);
    // Moves the f32 sign from bit 31 to the f16 sign bit 15.
    const std::uint32_t sign = (b >> 16) & 0x8000u;
    // Re-biases the exponent from the f32 bias 127 to the f16 bias 15. For example, 1.0f has
    // stored exponent 127, which becomes 15, and the result is 0x3C00. No upper bound is applied,
    // so inputs must stay well inside the f16 range; the normal(0, 0.02) scales used here do.
    const int exp = static_cast<int>((b >> 23) & 0xFF) - 127 + 15;
    // An exponent of zero or below would need an f16 subnormal, so only the signed zero is
    // returned.
    if (exp <= 0) return static_cast<std::uint16_t>(sign);  // flush tiny values to zero
    // Keeps the top 10 of the 23 mantissa bits. The lower 13 bits are dropped.
    return static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exp) << 10) | ((b >> 13) & 0x3FF));
}

// Writes the two f16 bytes through memcpy, so the destination needs no alignment and gets host
// byte order.
void put_half(std::uint8_t* p, float v) {
    const std::uint16_t h = half_bits(v);
    std::memcpy(p, &h, 2);
}

// Random blocks of a type for rows × cols, every f16 field a finite value.
std::vector<std::uint8_t> random_matrix(GgmlType type, std::size_t rows, std::size_t cols, std::mt19937& rng) {
    // Elements per block for the type, such as 32 for Q8_0 or 256 for Q4_K.
    const std::size_t per = gg::ggml_block_elements(type);
    const std::size_t bytes = gg::ggml_block_bytes(type);
    // Only whole blocks are stored, so a trailing partial block in a row gets no bytes. For
    // example, Q8_0 with 4 × 100 gives 3 blocks per row and 12 blocks in all.
    const std::size_t blocks = rows * (cols / per);
    std::vector<std::uint8_t> out(blocks * bytes);
    std::uniform_int_distribution<int> byte(0, 255);
    std::normal_distribution<float> scale(0.0f, 0.02f);
    // Every byte starts random. The f16 fields are then overwritten below so no scale decodes to
    // infinity or NaN.
    for (auto& v : out) v = static_cast<std::uint8_t>(byte(rng));
    for (std::size_t b = 0; b < blocks; ++b) {
        std::uint8_t* p = out.data() + b * bytes;
        switch (type) {
            // These K types carry two f16 fields at bytes 0 and 2, read below as d and dmin for
            // Q4_K.
            case GgmlType::Q4_K:
            case GgmlType::Q5_K:
                put_half(p, scale(rng));
                put_half(p + 2, scale(rng));
                break;
            // The single f16 scale of Q6_K sits at byte 208, after the quant and scale bytes.
            case GgmlType::Q6_K: put_half(p + 208, scale(rng)); break;
            // All the other types start with one f16 scale at byte 0.
            default: put_half(p, scale(rng)); break;
        }
    }
    return out;
}

std::vector<float> random_vector(std::size_t n, std::mt19937& rng, float sigma = 1.0f) {
    std::normal_distribution<float> d(0.0f, sigma);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

// ---- scalar references -------------------------------------------------------------------------------------

struct Block32 {
    // One quantized level per input element. The tail beyond the last whole block stays 0.
    std::vector<std::int16_t> q;
    // One scale per block of 32: amax / 32767, or 1 for a block whose amax is 0.
    std::vector<float> scales;
    // The sum of the 32 levels of each block. The offset corrections in reference_int scale this
    // sum.
    std::vector<std::int32_t> sums;
};

// Block-32 quantization written out: scale amax / 32767, q = round-half-away(x · 32767 / amax), clamped.
Block32 reference_quantize(const std::vector<float>& x) {
    Block32 r;
    // A trailing partial block is not quantized.
    const std::size_t blocks = x.size() / 32;
    r.q.assign(x.size(), 0);
    r.scales.assign(blocks, 0.0f);
    r.sums.assign(blocks, 0);
    for (std::size_t b = 0; b < blocks; ++b) {
        float amax = 0.0f;
        // NaN is skipped so it cannot poison amax. An infinity makes amax infinite, which makes
        // inv 0 and every level of that block 0.
        for (std::size_t i = 0; i < 32; ++i)
            if (!std::isnan(x[32 * b + i])) amax = std::max(amax, std::fabs(x[32 * b + i]));
        // A zero block gets factor 0, so all its levels are 0 and its scale is 1 rather than 0.
        const float inv = amax > 0.0f ? 32767.0f / amax : 0.0f;
        r.scales[b] = amax > 0.0f ? amax / 32767.0f : 1.0f;
        for (std::size_t i = 0; i < 32; ++i) {
            // When the factor is 1 (amax 32767), t is the input itself, which the quantizer test
            // relies on.
            const float t = x[32 * b + i] * inv;
            // NaN inputs, and 0 times infinity, give NaN here and become level 0.
            float v = std::isnan(t) ? 0.0f : std::trunc(t);
            // Rounds half away from zero by truncating and then stepping one unit outward when the
            // dropped part is at least 0.5. For example, 2.5 gives 3, -2.5 gives -3, and
            // 0.49999997 gives 0.
            if (!std::isnan(t) && std::fabs(t - v) >= 0.5f) v += std::copysign(1.0f, t);
            // Keeps the value inside the int16 range before the cast, since an out-of-range
            // float-to-int conversion is undefined.
            v = std::min(std::max(v, -32768.0f), 32767.0f);
            r.q[32 * b + i] = static_cast<std::int16_t>(v);
            // Accumulates the level sums in int32, with at most 32 × 32768 in magnitude per block.
            r.sums[b] += r.q[32 * b + i];
        }
    }
    return r;
}

// Decodes with the library's software f16 conversion, so the reference needs no F16C.
float ref_half(const std::uint8_t* p) {
    std::uint16_t h;
    std::memcpy(&h, p, 2);
    return gg::f16_to_f32_software(h);
}

// Reduces the eight lanes in one fixed pairing. Float addition is not associative, so any other
// order could change the low bits that the tests compare exactly.
float ref_hsum(const float a[8]) { return ((a[0] + a[4]) + (a[2] + a[6])) + ((a[1] + a[5]) + (a[3] + a[7])); }

// Lane l of one block: the products of elements 2l, 2l+1, 16+2l, 17+2l.
void ref_lanes(const int w[32], const std::int16_t* q, std::int32_t lanes[8]) {
    // Each lane is an exact integer sum. For example, lane 0 takes elements 0, 1, 16 and 17, and
    // lane 7 takes 14, 15, 30 and 31. Four products of at most 128 × 32768 fit in int32.
    for (int l = 0; l < 8; ++l)
        lanes[l] = w[2 * l] * q[2 * l] + w[2 * l + 1] * q[2 * l + 1] + w[16 + 2 * l] * q[16 + 2 * l] +
                   w[17 + 2 * l] * q[17 + 2 * l];
}

std::vector<float> reference_int(GgmlType type, const std::vector<std::uint8_t>& m, const Block32& x,
                                 std::size_t rows, std::size_t cols) {
    // A row with no whole block keeps 0.
    std::vector<float> out(rows, 0.0f);
    const std::size_t bytes = gg::ggml_block_bytes(type);
    const std::size_t per = gg::ggml_block_elements(type);
    const std::size_t blocks = cols / per;
    for (std::size_t r = 0; r < rows; ++r) {
        // Eight float accumulators, one per lane, are reduced once at the end of the row by
        // ref_hsum.
        float acc[8] = {};
        // Offset correction accumulated across the row: the sum of scale × level-sum terms,
        // subtracted after the reduction.
        float corr = 0.0f;
        for (std::size_t b = 0; b < blocks; ++b) {
            // Blocks are stored row-major, with every row holding the same number of whole blocks.
            const std::uint8_t* blk = m.data() + (r * blocks + b) * bytes;
            int w[32];
            std::int32_t lanes[8];
            // Q8_0 and Q4_0 blocks each cover exactly one activation block of 32.
            if (type == GgmlType::Q8_0 || type == GgmlType::Q4_0) {
                for (int j = 0; j < 32; ++j)
                    w[j] = type == GgmlType::Q8_0 ? static_cast<std::int8_t>(blk[2 + j])
                                                  : (j < 16 ? blk[2 + j] & 15 : blk[2 + j - 16] >> 4);
                ref_lanes(w, x.q.data() + 32 * b, lanes);
                // The weight scale times the activation scale is applied once per lane sum, in
                // f32.
                const float f = ref_half(blk) * x.scales[b];
                for (int l = 0; l < 8; ++l) acc[l] = std::fma(static_cast<float>(lanes[l]), f, acc[l]);
                // Collects f × Σq, so that Σ(w−8)·q·f can be formed as Σ w·q·f − 8·corr at the end
                // of the row.
                corr = std::fma(f, static_cast<float>(x.sums[b]), corr);
            } else {  // Q4_K
                // Q4_K blocks hold a scale d and a minimum scale dmin as f16 at bytes 0 and 2.
                const float d = ref_half(blk);
                const float dmin = ref_half(blk + 2);
                // A Q4_K block of 256 splits into 8 sub-blocks of 32, each with its own 6-bit
                // scale and min decoded from the 12 bytes at offset 4.
                for (int j = 0; j < 8; ++j) {
                    const gg::KScaleMin sm = gg::k_scale_min(blk + 4, j);
                    // Sub-blocks 2k and 2k+1 share the same 32 bytes starting at byte 16. The even
                    // one takes the low nibbles and the odd one the high nibbles.
                    const std::uint8_t* qs = blk + 16 + 32 * (j / 2);
                    for (int i = 0; i < 32; ++i) w[i] = j % 2 == 0 ? qs[i] & 15 : qs[i] >> 4;
                    // The activation block index: Q4_K block b covers activation blocks 8b to
                    // 8b+7.
                    const std::size_t ab = 8 * b + static_cast<std::size_t>(j);
                    ref_lanes(w, x.q.data() + 32 * ab, lanes);
                    // The parentheses fix the order (d·scale)·x-scale, which must hold for
                    // bit-exact agreement.
                    const float f = (d * static_cast<float>(sm.scale)) * x.scales[ab];
                    for (int l = 0; l < 8; ++l) acc[l] = std::fma(static_cast<float>(lanes[l]), f, acc[l]);
                    // A weight decodes as d·scale·q − dmin·min. The min term, times the activation
                    // scale and level sum, goes into corr and is subtracted once per row.
                    corr = std::fma((dmin * static_cast<float>(sm.min)) * x.scales[ab],
                                    static_cast<float>(x.sums[ab]), corr);
                }
            }
        }
        // Q8_0 has no offset, so its corr is not used. Q4_0 subtracts its offset of 8, and Q4_K
        // subtracts its min terms.
        if (type == GgmlType::Q8_0) out[r] = ref_hsum(acc);
        else if (type == GgmlType::Q4_0) out[r] = ref_hsum(acc) - 8.0f * corr;
        else out[r] = ref_hsum(acc) - corr;
    }
    return out;
}

// The f32 path: each row dequantized by the library's dequantizer, then one f32 sum in column order.
std::vector<float> reference_f32(GgmlType type, const std::vector<std::uint8_t>& m, const std::vector<float>& x,
                                 std::size_t rows, std::size_t cols) {
    const std::size_t per = gg::ggml_block_elements(type);
    // Only whole blocks are dequantized and summed. Columns past them add nothing; for example,
    // 100 Q8_0 columns use 96.
    const std::size_t used = cols / per * per;
    const std::size_t row_bytes = cols / per * gg::ggml_block_bytes(type);
    std::vector<float> out(rows, 0.0f);
    for (std::size_t r = 0; r < rows; ++r) {
        auto w = gg::dequantize_raw_data(type, std::span(m).subspan(r * row_bytes, row_bytes), used);
        // EXPECT rather than ASSERT, because gtest's fatal assertions need a void function.
        EXPECT_TRUE(w.has_value());
        float s = 0.0f;
        // A strictly left-to-right sum in column order, which the f32 kernel must reproduce bit
        // for bit.
        for (std::size_t k = 0; k < used; ++k) s = s + (*w)[k] * x[k];
        out[r] = s;
    }
    return out;
}

// float64 product of the dequantized matrix with a vector.
// `magnitude` receives Σ |w·x| per row, which bounds the rounding error of an f32 accumulation.
std::vector<double> product64(GgmlType type, const std::vector<std::uint8_t>& m, const std::vector<double>& x,
                              std::size_t rows, std::size_t cols, std::vector<double>& magnitude) {
    const std::size_t per = gg::ggml_block_elements(type);
    // Same whole-block rule as reference_f32, so all three results cover the same columns.
    const std::size_t used = cols / per * per;
    const std::size_t row_bytes = cols / per * gg::ggml_block_bytes(type);
    std::vector<double> out(rows, 0.0);
    magnitude.assign(rows, 0.0);
    for (std::size_t r = 0; r < rows; ++r) {
        auto w = gg::dequantize_raw_data(type, std::span(m).subspan(r * row_bytes, row_bytes), used);
        for (std::size_t k = 0; k < used; ++k) {
            out[r] += static_cast<double>((*w)[k]) * x[k];
            // Σ|w·x| is the scale against which the f32 rounding tolerance is set.
            magnitude[r] += std::fabs(static_cast<double>((*w)[k]) * x[k]);
        }
    }
    return out;
}

// Whether the integer kernels can run: they need AVX2, FMA and F16C. Each test chooses its
// expected reference from this.
bool have_integer() {
    const auto& f = orvane::cpu_features();
    return f.avx2 && f.fma && f.f16c;
}

// Comparing bit patterns tells apart −0 and +0 and makes NaN comparable, so the check is truly bit
// for bit.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// ---- block-32 quantization ---------------------------------------------------------------------------------

TEST(GgufBlockQuantize, MatchesReferenceIncludingZeroNanAndSaturation) {
    // A fixed seed makes the random blocks repeatable.
    std::mt19937 rng(1);
    // Eight blocks of 32 with sigma 3. Blocks 1 to 7 are then shaped by hand below, and block 0
    // stays random.
    std::vector<float> x = random_vector(32 * 8, rng, 3.0f);
    for (int i = 0; i < 32; ++i) x[32 + i] = 0.0f;                  // an all-zero block
    x[64] = std::nanf("");                                           // NaN ignored by amax, becomes 0
    // Block 3: one huge value takes the level 32767 and squeezes the rest of the block toward 0.
    x[96] = 1e30f;                                                   // one huge value
    // Block 4: two values of equal magnitude and opposite sign.
    x[128] = -x[129];                                                // a tie of opposite signs
    // Block 6: amax 32767 makes the factor exactly 1, so the values are the levels before rounding: halves of
    // both signs go away from zero, the largest float below a half goes to zero.
    const float levels[] = {32767.0f, 2.5f, -2.5f, 0.5f, -0.5f, 1.5f, -1.5f, 0.49999997f, -0.49999997f,
                            32766.5f, -32766.5f, -0.0f, 3.0f, -7.25f, 7.75f};
    // Only the first 15 elements are set. The rest stay random with sigma 3, far below 32767, so
    // the factor stays exactly 1.
    for (std::size_t i = 0; i < std::size(levels); ++i) x[6 * 32 + i] = levels[i];
    x[7 * 32 + 3] = -std::numeric_limits<float>::infinity();  // block 7: an infinity (factor 0: every level 0)
    std::vector<std::int16_t> q(x.size());
    std::vector<float> s(8);
    std::vector<std::int32_t> sums(8);
    const Block32 ref = reference_quantize(x);
    // The portable form, then the eight-lane form the expert forward uses.
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "AVX2" : "portable");
        // Prefilling with −1 makes any element left unwritten show up as a mismatch.
        std::fill(q.begin(), q.end(), std::int16_t{-1});
        if (wide) {
            // The eight-lane form is skipped on processors without the integer instructions.
            if (!have_integer()) continue;
            gg::quantize_block32_avx2(x.data(), 8, q.data(), s.data(), sums.data());
        } else {
            gg::quantize_block32(x, q, s, sums);
        }
        EXPECT_EQ(q, ref.q);
        for (std::size_t b = 0; b < 8; ++b) {
            // Block 7's scale is infinite (amax is infinity), so the comparison is on bits.
            EXPECT_EQ(bits(s[b]), bits(ref.scales[b])) << b;
            EXPECT_EQ(sums[b], ref.sums[b]) << b;
        }
        // The zero block in block 1 gets scale 1 and sum 0.
        EXPECT_EQ(s[1], 1.0f);
        EXPECT_EQ(sums[1], 0);
        EXPECT_EQ(q[64], 0);
        EXPECT_EQ(q[96], 32767);
        // The expected levels for block 6: halves go away from zero (32766.5 gives 32767, −2.5
        // gives −3), and −0.0 gives 0.
        const std::vector<std::int16_t> rounded = {32767, 3, -3, 1, -1, 2, -2, 0, 0, 32767, -32767, 0, 3, -7, 8};
        EXPECT_EQ(std::vector<std::int16_t>(q.begin() + 6 * 32, q.begin() + 6 * 32 + 15), rounded);
        // Every level of the infinity block is 0.
        EXPECT_EQ(std::vector<std::int16_t>(q.begin() + 7 * 32, q.end()), std::vector<std::int16_t>(32, 0));
    }
}

TEST(GgufBlockQuantize, RefusesLengthsThatAreNotBlocks) {
    // 40 values are one whole block plus 8 left over, so the quantizer refuses the length rather
    // than dropping the tail.
    std::vector<float> x(40);
    std::vector<std::int16_t> q(40);
    std::vector<float> s(2);
    std::vector<std::int32_t> sums(2);
    EXPECT_EQ(error_of([&] { gg::quantize_block32(x, q, s, sums); }),
              "block-32 quantization of 40 values (not a multiple of 32)");
}

// ---- the integer kernels -----------------------------------------------------------------------------------

struct MatvecCase {
    // The weight type and matrix shape for one parameterized run.
    GgmlType type;
    std::size_t rows;
    std::size_t cols;
};

class GgufMatvecInt : public ::testing::TestWithParam<MatvecCase> {};

TEST_P(GgufMatvecInt, EqualsScalarReferenceBitForBitAndFloat64WithinTolerance) {
    const MatvecCase c = GetParam();
    // The seed is derived from the shape and type, so each case gets different but repeatable
    // data.
    std::mt19937 rng(static_cast<unsigned>(c.rows * 131 + c.cols + static_cast<unsigned>(c.type)));
    const auto m = random_matrix(c.type, c.rows, c.cols, rng);
    // The activation is padded to whole blocks of 32; for example, 100 columns give 128 and 16
    // give 32.
    const std::size_t padded = (c.cols + 31) / 32 * 32;
    std::vector<float> xf = random_vector(padded, rng);
    const Block32 x = reference_quantize(xf);
    std::vector<float> out(c.rows, -1.0f);
    std::vector<float> ref;
    if (have_integer()) {
        // With the integer instructions, the kernel must match the scalar integer reference
        // exactly.
        ref = reference_int(c.type, m, x, c.rows, c.cols);
    } else {
        // Without the integer instructions the product is the f32 one on the vector rebuilt from its blocks.
        std::vector<float> rebuilt(c.cols, 0.0f);
        // Only whole 32-blocks are rebuilt as level × scale. The remaining columns stay 0.
        for (std::size_t k = 0; k < c.cols / 32 * 32; ++k) rebuilt[k] = static_cast<float>(x.q[k]) * x.scales[k / 32];
        ref.assign(c.rows, 0.0f);
        gg::gguf_matvec_f32(c.type, m, rebuilt, c.rows, c.cols, ref);
    }
    // Both instruction-set forms where the processor has the wider one (rows in groups of four, two to a
    // register, the last rows mod 4 alone).
    for (const bool wide : orvane::test_support::avx512_choices()) {
        const orvane::test_support::Avx512Choice choice(wide);
        // Reset before each form, so a row the kernel does not write cannot pass.
        std::fill(out.begin(), out.end(), -1.0f);
        gg::gguf_matvec_int(c.type, m, x.q, x.scales, x.sums, c.rows, c.cols, out);
        // ASSERT stops the test at the first row that differs.
        for (std::size_t r = 0; r < c.rows; ++r) ASSERT_EQ(bits(out[r]), bits(ref[r])) << "row " << r << " wide " << wide;
    }

    // Against float64 on the dequantized matrix and the dequantized activation: the kernel's f32 rounding.
    std::vector<double> xd(padded);
    // The activation as the kernel sees it: levels times block scales, widened to double.
    for (std::size_t k = 0; k < padded; ++k) xd[k] = static_cast<double>(x.q[k]) * x.scales[k / 32];
    std::vector<double> magnitude;
    const std::vector<double> exact = product64(c.type, m, xd, c.rows, c.cols, magnitude);
    // f32 accumulation over at most 32 blocks of f32 scale products: a few ulps of the magnitude.
    for (std::size_t r = 0; r < c.rows; ++r)
        EXPECT_NEAR(out[r], exact[r], 1e-6 + 2e-6 * magnitude[r]) << "row " << r;
}

// The shapes mix row counts that are not multiples of 4 (7, 33, 5, 3, 9, 17), columns with a
// partial last block (100 and 512+96), and 16 columns, which is less than one block.
INSTANTIATE_TEST_SUITE_P(
    Shapes, GgufMatvecInt,
    ::testing::Values(MatvecCase{GgmlType::Q8_0, 7, 32}, MatvecCase{GgmlType::Q8_0, 33, 256},
                      MatvecCase{GgmlType::Q8_0, 5, 96}, MatvecCase{GgmlType::Q8_0, 4, 100},
                      MatvecCase{GgmlType::Q8_0, 3, 16}, MatvecCase{GgmlType::Q4_0, 7, 32},
                      MatvecCase{GgmlType::Q4_0, 33, 256}, MatvecCase{GgmlType::Q4_0, 5, 96},
                      MatvecCase{GgmlType::Q4_0, 3, 16}, MatvecCase{GgmlType::Q4_K, 9, 256},
                      MatvecCase{GgmlType::Q4_K, 17, 1024}, MatvecCase{GgmlType::Q4_K, 4, 512 + 96},
                      MatvecCase{GgmlType::Q4_K, 3, 128}, MatvecCase{GgmlType::Q8_0, 12, 416},
                      MatvecCase{GgmlType::Q4_0, 9, 224}, MatvecCase{GgmlType::Q4_K, 8, 768}),
    [](const auto& info) {
        // Each case is named by its type, then rows x columns.
        return fmt::format("{}_{}x{}", gg::ggml_type_name(info.param.type), info.param.rows, info.param.cols);
    });

TEST(GgufMatvecIntEdges, FewerColumnsThanOneBlockGiveZeros) {
    // Both paths: the integer product (where the processor has it) and the f32 product it falls back to.
    const struct {
        GgmlType type;
        std::size_t cols;
    } cases[] = {{GgmlType::Q4_K, 255}, {GgmlType::Q4_K, 32}, {GgmlType::Q8_0, 31}, {GgmlType::Q4_0, 31}};
    for (const auto& c : cases) {
        // Zero whole blocks per row need zero bytes, so an empty matrix is the correct size.
        std::vector<std::uint8_t> m;  // no whole block in a row: no bytes at all
        // The activation arrays hold nonzero values, so any use of them would show in the output.
        std::vector<std::int16_t> q(256, 7);
        std::vector<float> s(8, 1.0f);
        std::vector<std::int32_t> sums(8, 224);
        // Output is prefilled with 5, so the all-zero result proves every row was written.
        std::vector<float> out(3, 5.0f);
        gg::gguf_matvec_int(c.type, m, q, s, sums, 3, c.cols, out);
        EXPECT_EQ(out, std::vector<float>(3, 0.0f)) << gg::ggml_type_name(c.type) << " " << c.cols;
        std::vector<float> xf(c.cols, 1.0f), out_f32(3, 5.0f);
        gg::gguf_matvec_f32(c.type, m, xf, 3, c.cols, out_f32);
        EXPECT_EQ(out_f32, std::vector<float>(3, 0.0f)) << gg::ggml_type_name(c.type) << " " << c.cols << " (f32)";
    }
}

TEST(GgufMatvecIntEdges, ShortDataIsRefusedBeforeAnyRead) {
    std::mt19937 rng(3);
    const auto m = random_matrix(GgmlType::Q4_K, 4, 256, rng);
    // The matrix is one byte short of the whole-block size.
    std::vector<std::uint8_t> short_m(m.begin(), m.end() - 1);
    std::vector<std::int16_t> q(256);
    std::vector<float> s(8, 1.0f);
    std::vector<std::int32_t> sums(8);
    std::vector<float> out(4);
    EXPECT_EQ(error_of([&] { gg::gguf_matvec_int(GgmlType::Q4_K, short_m, q, s, sums, 4, 256, out); }),
              "Q4_K matrix of 4 rows × 256 columns needs 576 bytes, got 575");
    EXPECT_EQ(error_of([&] {
                  std::vector<float> x(256);
                  gg::gguf_matvec_f32(GgmlType::Q4_K, short_m, x, 4, 256, out);
              }),
              "Q4_K matrix of 4 rows × 256 columns needs 576 bytes, got 575");
}

// ---- the f32 path ------------------------------------------------------------------------------------------

class GgufMatvecF32 : public ::testing::TestWithParam<MatvecCase> {};

TEST_P(GgufMatvecF32, EqualsDequantizedRowsSummedInColumnOrder) {
    const MatvecCase c = GetParam();
    // A seed separate from the integer test, derived from the shape.
    std::mt19937 rng(static_cast<unsigned>(c.rows * 7 + c.cols));
    const auto m = random_matrix(c.type, c.rows, c.cols, rng);
    // The activation has exactly cols values, not padded; columns past the last whole block are
    // never read by the reference.
    const std::vector<float> x = random_vector(c.cols, rng);
    std::vector<float> out(c.rows, -1.0f);
    gg::gguf_matvec_f32(c.type, m, x, c.rows, c.cols, out);
    const std::vector<float> ref = reference_f32(c.type, m, x, c.rows, c.cols);
    // Bit equality: the kernel must dequantize and sum in the same column order as reference_f32.
    for (std::size_t r = 0; r < c.rows; ++r) ASSERT_EQ(bits(out[r]), bits(ref[r])) << "row " << r;
}

// Q8_0 with 100 columns leaves a partial block. Q6_K with 200 columns has no whole 256-element
// block, so its rows must be 0.
INSTANTIATE_TEST_SUITE_P(
    Types, GgufMatvecF32,
    ::testing::Values(MatvecCase{GgmlType::Q4_0, 5, 64}, MatvecCase{GgmlType::Q5_0, 5, 64},
                      MatvecCase{GgmlType::Q8_0, 5, 100}, MatvecCase{GgmlType::Q4_K, 3, 512},
                      MatvecCase{GgmlType::Q6_K, 3, 512}, MatvecCase{GgmlType::Q6_K, 2, 200}),
    [](const auto& info) {
        return fmt::format("{}_{}x{}", gg::ggml_type_name(info.param.type), info.param.rows, info.param.cols);
    });

TEST(GgufMatvecF32Edges, TypesWithoutAPathAreRefusedByName) {
    const GgmlType types[] = {GgmlType::Q5_K, GgmlType::F16, GgmlType::F32, GgmlType::BF16, GgmlType::Q4_1,
                              GgmlType::Q8_K};
    // A buffer larger than one 256-column row needs, so the failure comes from the type rather
    // than the size.
    std::vector<std::uint8_t> m(4096);
    std::vector<float> x(256);
    std::vector<float> out(1);
    for (GgmlType t : types)
        EXPECT_EQ(error_of([&] { gg::gguf_matvec_f32(t, m, x, 1, 256, out); }),
                  fmt::format("GGUF matvec not implemented for {}", gg::ggml_type_name(t)));
}

// ---- the expert ----------------------------------------------------------------------------------------------

struct ExpertCase {
    const char* name;
    GgmlType gate_up;
    GgmlType down;
    std::size_t hidden;
    std::size_t inter;
    // Expected path of gate/up and of down when AVX2 is available. Without it, both use the f32
    // path.
    bool gate_up_integer;  // expected path of gate/up and of down (with AVX2)
    bool down_integer;
};

orvane::weights::GgufExpertWeights make_expert(const ExpertCase& c, std::mt19937& rng) {
    orvane::weights::GgufExpertWeights e;
    // Gate and up are intermediate × hidden. Down is hidden × intermediate, mapping the
    // intermediate vector back.
    e.gate = random_matrix(c.gate_up, c.inter, c.hidden, rng);
    e.up = random_matrix(c.gate_up, c.inter, c.hidden, rng);
    e.down = random_matrix(c.down, c.hidden, c.inter, rng);
    e.hidden_size = c.hidden;
    e.intermediate_size = c.inter;
    // The types are stored as raw uint32 numbers, which lets the failure test pass a number with
    // no name.
    e.gate_up_type = static_cast<std::uint32_t>(c.gate_up);
    e.down_type = static_cast<std::uint32_t>(c.down);
    return e;
}

class GgufExpertForward : public ::testing::TestWithParam<ExpertCase> {};

TEST_P(GgufExpertForward, FollowsThePathOfEachProjection) {
    const ExpertCase c = GetParam();
    const bool integer = have_integer();
    std::mt19937 rng(11);
    const auto e = make_expert(c, rng);
    // The activation comes in as bf16. Its exact f32 widening is what both reference paths use.
    std::vector<std::uint16_t> xb(c.hidden);
    for (auto& v : xb) v = orvane::f32_to_bf16(std::normal_distribution<float>(0.0f, 1.0f)(rng));
    std::vector<float> xf(c.hidden);
    for (std::size_t k = 0; k < c.hidden; ++k) xf[k] = orvane::bf16_to_f32(xb[k]);

    std::vector<float> gate, up;
    // The integer path quantizes the widened activation into blocks of 32 first, then uses the
    // integer reference.
    if (integer && c.gate_up_integer) {
        const Block32 q = reference_quantize(xf);
        gate = reference_int(c.gate_up, e.gate, q, c.inter, c.hidden);
        up = reference_int(c.gate_up, e.up, q, c.inter, c.hidden);
    } else {
        gate = reference_f32(c.gate_up, e.gate, xf, c.inter, c.hidden);
        up = reference_f32(c.gate_up, e.up, xf, c.inter, c.hidden);
    }
    std::vector<float> mid(c.inter);
    // SiLU of gate times up, written in this exact order of operations so the expected vector
    // matches bit for bit.
    for (std::size_t i = 0; i < c.inter; ++i) mid[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
    // The down projection quantizes mid when it takes the integer path. Otherwise it uses mid as
    // f32.
    const std::vector<float> expected = integer && c.down_integer
                                            ? reference_int(c.down, e.down, reference_quantize(mid), c.hidden, c.inter)
                                            : reference_f32(c.down, e.down, mid, c.hidden, c.inter);

    // The scratch is created smaller than the expert, so the forward call must grow it before use.
    gg::GgufScratch scratch = gg::GgufScratch::create(8, 8);  // smaller than the expert: grown by the call
    gg::expert_forward_gguf(e, xb, scratch);
    // The result lands in scratch.expert_out, with one value per hidden element.
    for (std::size_t j = 0; j < c.hidden; ++j) ASSERT_EQ(bits(scratch.expert_out[j]), bits(expected[j])) << j;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, GgufExpertForward,
    ::testing::Values(ExpertCase{"q4k_q4k", GgmlType::Q4_K, GgmlType::Q4_K, 256, 256, true, true},
                      ExpertCase{"q4_0_q8_0", GgmlType::Q4_0, GgmlType::Q8_0, 128, 96, true, true},
                      ExpertCase{"q8_0_q4_0", GgmlType::Q8_0, GgmlType::Q4_0, 64, 64, true, true},
                      ExpertCase{"q6k_q4k", GgmlType::Q6_K, GgmlType::Q4_K, 256, 256, false, true},
                      ExpertCase{"q4k_q6k", GgmlType::Q4_K, GgmlType::Q6_K, 256, 256, true, false},
                      ExpertCase{"q5_0_q5_0", GgmlType::Q5_0, GgmlType::Q5_0, 64, 32, false, false},
                      // H = 100: gate/up on the f32 path although Q4_0; down (I = 64) still integer.
                      ExpertCase{"h100_q4_0", GgmlType::Q4_0, GgmlType::Q4_0, 100, 64, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GgufExpertForwardEdges, TypesWithoutAPathFailByName) {
    const struct {
        std::uint32_t gate_up;
        std::uint32_t down;
        const char* message;
    } cases[] = {
        {static_cast<std::uint32_t>(GgmlType::Q5_K), static_cast<std::uint32_t>(GgmlType::Q4_K),
         "GGUF matvec not implemented for Q5_K"},
        {static_cast<std::uint32_t>(GgmlType::Q4_K), static_cast<std::uint32_t>(GgmlType::F16),
         "GGUF matvec not implemented for F16"},
        {4, static_cast<std::uint32_t>(GgmlType::Q4_K), "GGUF matvec not implemented for GGML type 4"},
    };
    for (const auto& c : cases) {
        orvane::weights::GgufExpertWeights e;
        e.hidden_size = 256;
        e.intermediate_size = 256;
        e.gate_up_type = c.gate_up;
        e.down_type = c.down;
        // All-zero bytes, more than any of these types need at 256 × 256, so only the type can
        // cause the failure.
        e.gate.assign(256 * 256 * 2, 0);
        e.up = e.gate;
        e.down = e.gate;
        // 0x3F80 is bf16 1.0.
        std::vector<std::uint16_t> x(256, 0x3F80);
        gg::GgufScratch s = gg::GgufScratch::create(256, 256);
        EXPECT_EQ(error_of([&] { gg::expert_forward_gguf(e, x, s); }), c.message);
    }
}

TEST(GgufExpertForwardEdges, ScratchOnlyGrowsAndStartsZeroed) {
    // Sizes follow from the arguments: 100 int16 levels, ceil(100/32) = 4 scales and sums, and
    // ceil(40/32) = 2 intermediate scales.
    gg::GgufScratch s = gg::GgufScratch::create(100, 40);
    EXPECT_EQ(s.act_int16.size(), 100u);
    EXPECT_EQ(s.act_scales.size(), 4u);
    EXPECT_EQ(s.act_sums.size(), 4u);
    EXPECT_EQ(s.hidden_scales.size(), 2u);
    EXPECT_EQ(s.expert_out, std::vector<float>(100, 0.0f));
    // Growing for 512 intermediate values gives 512 f32 slots and 512/32 = 16 sums. The 100 hidden
    // levels are kept, not shrunk to 64.
    s.reserve_for(64, 512);
    EXPECT_EQ(s.act_int16.size(), 100u);
    EXPECT_EQ(s.hidden_f32.size(), 512u);
    EXPECT_EQ(s.hidden_sums.size(), 16u);
}

TEST(GgufExpertForwardEdges, ActivationOfTheWrongLengthIsRefused) {
    orvane::weights::GgufExpertWeights e;
    e.hidden_size = 64;
    e.intermediate_size = 32;
    gg::GgufScratch s = gg::GgufScratch::create(64, 32);
    // One value short of the hidden size of 64, so the call must refuse before any projection
    // runs.
    std::vector<std::uint16_t> x(63);
    EXPECT_EQ(error_of([&] { gg::expert_forward_gguf(e, x, s); }),
              "GGUF expert of hidden size 64 given 63 activation values");
}

}  // namespace
