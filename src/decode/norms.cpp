/*
 * Computes RMSNorm, its residual-fused and SiLU-gated forms, SiLU-and-multiply and the
 * shared-expert MLP in single precision. The AVX2 + FMA helpers in the anonymous namespace do the
 * arithmetic on raw pointers. The exported `*_avx2` routines check the processor and the span
 * lengths, then hand the raw data to those helpers. The host operations first validate each
 * pointer as a host extent, then either run sequential scalar loops with the standard exponential
 * or, for the fused residual norm, call the vectorized routine. `fused_shared_expert` chains two
 * quantized multiplies through the store's shared INT16 activation scratch, with SiLU-times-up
 * between them.
 */
#include "decode/norms.hpp"

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <vector>

#include "core/checked.hpp"
#include "core/cpu_features.hpp"
#include "decode/registry.hpp"
#include "kernel/avx2/activation.hpp"

// This unit is compiled for baseline x86-64; the vectorized routines alone are compiled for AVX2 + FMA and
// run only after the processor check.
#define ORVANE_AVX2 __attribute__((target("avx2,fma")))

namespace orvane::decode {

namespace {

// Reinterprets a 32-bit pattern as a float at compile time, so each constant below is an exact,
// fixed value and the vectorized results stay bit for bit reproducible.
constexpr float f32_bits(uint32_t b) { return std::bit_cast<float>(b); }

// kLog2e scales the negated, clamped input in fast_silu8. kP5 to kP1 are the Horner coefficients
// from highest degree down to the linear term; the constant term 1.0f is added in the final fused
// step.
constexpr float kLog2e = f32_bits(0x3FB8AA3Bu);
constexpr float kP5 = f32_bits(0x3AAEC3FFu);
constexpr float kP4 = f32_bits(0x3C1D955Bu);
constexpr float kP3 = f32_bits(0x3D635844u);
constexpr float kP2 = f32_bits(0x3E75FDF0u);
constexpr float kP1 = f32_bits(0x3F317218u);

// SiLU of the elements beyond the last block of eight.
inline float tail_silu(float x) { return x / (std::exp(-x) + 1.0f); }

// Builds exp(-x) as 2^c with c = -x * log2e, split into an integer n = floor(c) and a fraction f
// in [0, 1). The polynomial approximates 2^f, and 2^n is formed directly in the exponent bits.
// Clamping to [-20, 20] keeps n near ±29, well inside the float exponent range, so the integer add
// at the end never reaches the sign bit. For x above 20, e is tiny, u is close to 1 and the result
// is close to x.
ORVANE_AVX2 inline __m256 fast_silu8(__m256 x) {
    // XOR with the sign bit negates every lane, giving t = -x without a subtraction.
    const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u)));
    __m256 t = _mm256_xor_ps(x, sign);
    t = _mm256_min_ps(t, _mm256_set1_ps(20.0f));
    t = _mm256_max_ps(t, _mm256_set1_ps(-20.0f));
    const __m256 c = _mm256_mul_ps(t, _mm256_set1_ps(kLog2e));
    const __m256 fl = _mm256_floor_ps(c);
    const __m256 f = _mm256_sub_ps(c, fl);
    __m256 p = _mm256_set1_ps(kP5);
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(kP4));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(kP3));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(kP2));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(kP1));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.0f));
    // fl already holds whole numbers, so the conversion is exact. 0x3F800000 is the IEEE bit
    // pattern of 1.0f. Adding n << 23 raises its exponent by n: for n = 3 the lane becomes 8.0f,
    // and for n = -2 it becomes 0.25f.
    const __m256i pow2 =
        _mm256_add_epi32(_mm256_slli_epi32(_mm256_cvtps_epi32(fl), 23), _mm256_set1_epi32(0x3F800000));
    const __m256 e = _mm256_mul_ps(p, _mm256_castsi256_ps(pow2));
    const __m256 d = _mm256_add_ps(e, _mm256_set1_ps(1.0f));
    // _mm256_rcp_ps gives only an approximate reciprocal. One Newton step u * (2 - d * u) roughly
    // doubles its correct bits, and then x * u is the SiLU x / (1 + exp(-x)).
    __m256 u = _mm256_rcp_ps(d);
    u = _mm256_mul_ps(u, _mm256_sub_ps(_mm256_set1_ps(2.0f), _mm256_mul_ps(d, u)));
    return _mm256_mul_ps(x, u);
}

// ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)).
ORVANE_AVX2 inline float reduce_lanes(__m256 v) {
    const __m128 a = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));  // a_j = l_j + l_{j+4}
    const __m128 pairs = _mm_add_ps(a, _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1)));  // a0 + a1, _, a2 + a3, _
    // movehl brings lane 2 of pairs (a2 + a3) into lane 0, so the scalar result is (a0 + a1) + (a2
    // + a3), the grouping stated above.
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs)));
}

// Eight-lane sum of squares of n values.
ORVANE_AVX2 inline float sum_squares8(const float* v, std::size_t n) {
    // The largest multiple of 8 not above n. For n = 20 it is 16: lanes cover elements 0 to 15,
    // and elements 16 to 19 go through the scalar loop.
    const std::size_t blocks = n / 8 * 8;
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t i = 0; i < blocks; i += 8) {
        const __m256 x = _mm256_loadu_ps(v + i);
        acc = _mm256_fmadd_ps(x, x, acc);
    }
    float sum = reduce_lanes(acc);
    // The tail uses a separate multiply and add after the lane reduction, the order fixed in the
    // header.
    for (std::size_t i = blocks; i < n; ++i) sum = sum + v[i] * v[i];
    return sum;
}

// Example: sumsq = 16, n = 4, eps = 0 gives 1 / sqrt(4) = 0.5. The header-level callers return
// before n = 0 reaches this function.
inline float inverse_rms(float sumsq, std::size_t n, float eps) {
    return 1.0f / std::sqrt(sumsq / static_cast<float>(n) + eps);
}

// Two passes are needed because inv depends on the whole new residual. The first pass stores each
// residual block and accumulates its squares at once. The second pass reads the stored residual
// back and overwrites hidden. With first set, the old residual contents are never read, only
// replaced by a copy of hidden.
ORVANE_AVX2 float fused_add_rmsnorm_impl(float* hidden, float* residual, const float* weight, std::size_t n, float eps,
                                         bool first, bool norm_bias_one) {
    const std::size_t blocks = n / 8 * 8;
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t i = 0; i < blocks; i += 8) {
        const __m256 h = _mm256_loadu_ps(hidden + i);
        const __m256 r = first ? h : _mm256_add_ps(_mm256_loadu_ps(residual + i), h);
        _mm256_storeu_ps(residual + i, r);
        acc = _mm256_fmadd_ps(r, r, acc);
    }
    float sumsq = reduce_lanes(acc);
    for (std::size_t i = blocks; i < n; ++i) {
        const float r = first ? hidden[i] : residual[i] + hidden[i];
        residual[i] = r;
        sumsq = sumsq + r * r;
    }
    const float inv = inverse_rms(sumsq, n, eps);
    const __m256 vinv = _mm256_set1_ps(inv);
    const __m256 one = _mm256_set1_ps(1.0f);
    for (std::size_t i = 0; i < blocks; i += 8) {
        __m256 w = _mm256_loadu_ps(weight + i);
        // With norm_bias_one the stored weight is an offset from one: a stored 0.0 scales by
        // exactly 1.
        if (norm_bias_one) w = _mm256_add_ps(one, w);
        _mm256_storeu_ps(hidden + i, _mm256_mul_ps(_mm256_mul_ps(vinv, _mm256_loadu_ps(residual + i)), w));
    }
    for (std::size_t i = blocks; i < n; ++i) {
        const float w = norm_bias_one ? 1.0f + weight[i] : weight[i];
        // The tail keeps the lanes' association, (inv * residual) * w, so every element rounds the
        // same way.
        hidden[i] = (inv * residual[i]) * w;
    }
    return inv;
}

// Handles one head of dv elements: inv comes from the eight-lane sum of squares of x. Both paths
// compute SiLU(z) * ((x * inv) * w) in that order; only the SiLU differs, fast in full blocks and
// standard exponential in the tail.
ORVANE_AVX2 void gated_head(const float* x, const float* z, const float* w, float eps, float* out, std::size_t dv) {
    const float inv = inverse_rms(sum_squares8(x, dv), dv, eps);
    const std::size_t blocks = dv / 8 * 8;
    const __m256 vinv = _mm256_set1_ps(inv);
    for (std::size_t j = 0; j < blocks; j += 8) {
        const __m256 normed = _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(x + j), vinv), _mm256_loadu_ps(w + j));
        _mm256_storeu_ps(out + j, _mm256_mul_ps(fast_silu8(_mm256_loadu_ps(z + j)), normed));
    }
    for (std::size_t j = blocks; j < dv; ++j) out[j] = tail_silu(z[j]) * ((x[j] * inv) * w[j]);
}

// A null up yields plain SiLU. Each block is loaded before its store, so out may be the same
// buffer as gate, which fast_silu_avx2 relies on for its in-place call.
ORVANE_AVX2 void silu_mul_impl(const float* gate, const float* up, float* out, std::size_t n) {
    const std::size_t blocks = n / 8 * 8;
    for (std::size_t i = 0; i < blocks; i += 8) {
        const __m256 s = fast_silu8(_mm256_loadu_ps(gate + i));
        _mm256_storeu_ps(out + i, up ? _mm256_mul_ps(s, _mm256_loadu_ps(up + i)) : s);
    }
    for (std::size_t i = blocks; i < n; ++i) out[i] = up ? tail_silu(gate[i]) * up[i] : tail_silu(gate[i]);
}

// The host extent of `count` floats at `address`, as the method's error text.
#define ORVANE_HOST_F32(name, address, ...)                                                        \
    do {                                                                                           \
        if (auto error = host_extent_error(name, address, {__VA_ARGS__, 4})) return std::unexpected(*error); \
    } while (0)

}  // namespace

// residual must match hidden exactly. weight may be longer, and only its first n values are read.
float fused_add_rmsnorm_avx2(std::span<float> hidden, std::span<float> residual, std::span<const float> weight,
                             float eps, bool first, bool norm_bias_one) {
    require_avx2_fma();
    ORVANE_ASSERT_EQ(residual.size(), hidden.size());
    ORVANE_CHECK(weight.size() >= hidden.size(), "norm weight of {} values for a vector of {}", weight.size(),
                 hidden.size());
    return fused_add_rmsnorm_impl(hidden.data(), residual.data(), weight.data(), hidden.size(), eps, first,
                                  norm_bias_one);
}

// Heads run one after another on the calling thread, each on its own slice at offset h * dv.
void gated_rmsnorm_silu_avx2(std::span<const float> x, std::span<const float> z, std::span<const float> weight,
                             float eps, std::span<float> out, std::size_t nv, std::size_t dv) {
    require_avx2_fma();
    const std::size_t n = size_mul(nv, dv);
    ORVANE_ASSERT_EQ(x.size(), n);
    ORVANE_ASSERT_EQ(z.size(), n);
    ORVANE_ASSERT_EQ(weight.size(), n);
    ORVANE_ASSERT_EQ(out.size(), n);
    for (std::size_t h = 0; h < nv; ++h) {
        const std::size_t o = h * dv;
        gated_head(x.data() + o, z.data() + o, weight.data() + o, eps, out.data() + o, dv);
    }
}

// Passing nullptr as up selects plain SiLU, with values serving as both input and output.
void fast_silu_avx2(std::span<float> values) {
    require_avx2_fma();
    silu_mul_impl(values.data(), nullptr, values.data(), values.size());
}

void fast_silu_mul_avx2(std::span<const float> gate, std::span<const float> up, std::span<float> out) {
    require_avx2_fma();
    ORVANE_ASSERT_EQ(up.size(), gate.size());
    ORVANE_ASSERT_EQ(out.size(), gate.size());
    silu_mul_impl(gate.data(), up.data(), out.data(), gate.size());
}

// Float addition is commutative, so this gives the same value as tail_silu's exp(-x) + 1.
float silu(float x) { return x / (1.0f + std::exp(-x)); }

// Extent checks come before the size-zero return. The two branches use different association, (w +
// 1) * (x * inv) versus (x * inv) * w, as the header formulas specify.
Result<void> rmsnorm(const CpuDecodeStore& store, const float* input, const float* weight, float eps, float* output,
                     std::size_t size) {
    ORVANE_HOST_F32("input_ptr", input, size);
    ORVANE_HOST_F32("weight_ptr", weight, size);
    ORVANE_HOST_F32("output_ptr", output, size);
    if (size == 0) return {};
    float sumsq = 0.0f;
    for (std::size_t i = 0; i < size; ++i) sumsq = sumsq + input[i] * input[i];
    const float inv = inverse_rms(sumsq, size, eps);
    if (store.norm_bias_one) {
        for (std::size_t i = 0; i < size; ++i) output[i] = (weight[i] + 1.0f) * (input[i] * inv);
    } else {
        for (std::size_t i = 0; i < size; ++i) output[i] = input[i] * inv * weight[i];
    }
    return {};
}

// Returning at size zero keeps the processor check and inverse_rms from ever seeing an empty
// vector.
Result<void> fused_add_rmsnorm(const CpuDecodeStore& store, float* hidden, float* residual, const float* weight,
                               float eps, std::size_t size, bool first_call) {
    ORVANE_HOST_F32("hidden_ptr", hidden, size);
    ORVANE_HOST_F32("residual_ptr", residual, size);
    ORVANE_HOST_F32("weight_ptr", weight, size);
    if (size == 0) return {};
    fused_add_rmsnorm_avx2(std::span<float>(hidden, size), std::span<float>(residual, size),
                           std::span<const float>(weight, size), eps, first_call, store.norm_bias_one);
    return {};
}

// An out-of-range id is returned as an error value, while a too-short norm throws. A registered
// norm longer than size is used only over its first size values.
Result<void> fused_add_rmsnorm_id(const CpuDecodeStore& store, float* hidden, float* residual, std::size_t norm_id,
                                  float eps, std::size_t size, bool first_call) {
    if (norm_id >= store.norms.size())
        return std::unexpected(fmt::format("norm_id {} out of range ({})", norm_id, store.norms.size()));
    const std::vector<float>& w = store.norms[norm_id];
    ORVANE_CHECK(w.size() >= size, "norm {} holds {} values, fewer than size {}", norm_id, w.size(), size);
    ORVANE_HOST_F32("hidden_ptr", hidden, size);
    ORVANE_HOST_F32("residual_ptr", residual, size);
    if (size == 0) return {};
    fused_add_rmsnorm_avx2(std::span<float>(hidden, size), std::span<float>(residual, size),
                           std::span<const float>(w.data(), size), eps, first_call, store.norm_bias_one);
    return {};
}

// There is no size-zero branch; the loop simply runs zero times.
Result<void> silu_mul(const float* gate, const float* up, float* output, std::size_t size) {
    ORVANE_HOST_F32("gate_ptr", gate, size);
    ORVANE_HOST_F32("up_ptr", up, size);
    ORVANE_HOST_F32("output_ptr", output, size);
    for (std::size_t i = 0; i < size; ++i) output[i] = silu(gate[i]) * up[i];
    return {};
}

// Mirrors gated_head per head but uses a sequential sum and the standard exponential for every
// element, so results can differ in the last bits from gated_rmsnorm_silu_avx2.
Result<void> gated_rmsnorm_silu(const float* x, const float* z, const float* norm_weight, float* output, float eps,
                                std::size_t nv, std::size_t dv) {
    ORVANE_HOST_F32("x_ptr", x, nv, dv);
    ORVANE_HOST_F32("z_ptr", z, nv, dv);
    ORVANE_HOST_F32("norm_weight_ptr", norm_weight, nv, dv);
    ORVANE_HOST_F32("output_ptr", output, nv, dv);
    if (nv == 0 || dv == 0) return {};
    for (std::size_t h = 0; h < nv; ++h) {
        const std::size_t o = h * dv;
        float sumsq = 0.0f;
        for (std::size_t j = 0; j < dv; ++j) sumsq = sumsq + x[o + j] * x[o + j];
        const float inv = inverse_rms(sumsq, dv, eps);
        for (std::size_t j = 0; j < dv; ++j)
            output[o + j] = silu(z[o + j]) * ((x[o + j] * inv) * norm_weight[o + j]);
    }
    return {};
}

Result<void> fused_shared_expert(CpuDecodeStore& store, std::size_t gate_up_wid, std::size_t down_wid,
                                 const float* input, float* output) {
    const TransposedWeight& gate_up = store.weight(gate_up_wid);
    const TransposedWeight& down = store.weight(down_wid);
    // gate_up stacks the gate rows before the up rows. For 2048 rows, inter = 1024: tmp[0, 1024)
    // holds g and tmp[1024, 2048) holds u.
    const std::size_t inter = gate_up.rows / 2;
    ORVANE_CHECK(down.cols == inter, "down weight has {} cols, the gate_up weight {} rows (expected cols = {})",
                 down.cols, gate_up.rows, inter);
    ORVANE_HOST_F32("input_ptr", input, gate_up.cols);
    ORVANE_HOST_F32("output_ptr", output, down.rows);

    // Registration sizes the scratch for every registered weight; grow it should a weight be wider.
    const auto ensure_scratch = [&store](const TransposedWeight& w) {
        // The scratch only grows. Raising max_k too keeps later registrations from shrinking it
        // below this width.
        ORVANE_CHECK(w.group_size != 0, "assertion failed: group_size != 0");
        if (w.cols > store.act_int16.size()) store.act_int16.resize(w.cols, 0);
        if (w.cols / w.group_size > store.act_scales.size()) store.act_scales.resize(w.cols / w.group_size, 0.0f);
        if (w.cols > store.max_k) store.max_k = w.cols;
    };
    // Both lambdas use the single shared scratch, so each quantize must be followed by its
    // multiply before the next quantize overwrites the activations.
    const auto quantize = [&store](const TransposedWeight& w, const float* x) {
        kernel::avx2::quantize_activation_int16_f32(std::span<const float>(x, w.cols), w.group_size,
                                                    std::span<int16_t>(store.act_int16.data(), w.cols),
                                                    std::span<float>(store.act_scales.data(), w.cols / w.group_size));
    };
    const auto multiply = [&store](const TransposedWeight& w, float* out) {
        dispatch_matmul_free(w, std::span<const int16_t>(store.act_int16.data(), w.cols),
                             std::span<const float>(store.act_scales.data(), w.cols / w.group_size),
                             std::span<float>(out, w.rows), store.parallel);
    };

    ensure_scratch(gate_up);
    quantize(gate_up, input);
    std::vector<float> tmp(gate_up.rows);
    multiply(gate_up, tmp.data());
    // SiLU(g) * u overwrites the gate half in place. The down step then quantizes only these first
    // inter values, which is why down.cols == inter is checked.
    for (std::size_t i = 0; i < inter; ++i) tmp[i] = silu(tmp[i]) * tmp[inter + i];

    // down's width can differ from gate_up's, so the scratch size is checked again.
    ensure_scratch(down);
    // This overwrites the input's activations, which the gate_up multiply has already consumed.
    quantize(down, tmp.data());
    multiply(down, output);
    return {};
}

}  // namespace orvane::decode
