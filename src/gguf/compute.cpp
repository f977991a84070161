/*
 * Evaluates one GGUF expert's feed-forward block on its raw quantized blocks, choosing per
 * projection between the integer kernels and an f32 decode-and-dot path. expert_forward_gguf grows
 * the caller's GgufScratch, widens the BF16 activation, quantizes it into block-32 INT16 when the
 * integer path applies, runs gate and up, combines them with SiLU, then quantizes that
 * intermediate in the same way for down. Every intermediate lives in the scratch arrays, so one
 * scratch serves experts of any size. The two matvec entry points validate sizes through
 * check_matrix before touching weight bytes.
 */
#include "gguf/compute.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/bf16.hpp"
#include "core/checked.hpp"
#include "core/cpu_features.hpp"
#include "core/errors.hpp"
#include "gguf/dequant.hpp"
#include "gguf_kernels/matvec.hpp"
#include "kernel/avx2/activation.hpp"

namespace orvane::gguf {

namespace {

constexpr std::size_t kBlock = 32;

// Ceiling division by 32: 100 values give 3 + 1 = 4 blocks, so scratch holds a scale and sum for a
// partial final block.
std::size_t blocks_of(std::size_t n) { return n / kBlock + (n % kBlock != 0 ? 1 : 0); }

template <class T>
void grow(std::vector<T>& v, std::size_t n) {
    // Only ever grows, so a scratch sized for a large expert keeps its capacity for a smaller one;
    // new entries are value-initialized, which is zero for these element types.
    if (v.size() < n) v.resize(n, T{});
}

// The integer path also requires F16C here, not just AVX2 and FMA.
bool integer_kernels_available() {
    const CpuFeatures& f = cpu_features();
    return f.avx2 && f.fma && f.f16c;
}

// round(v), halves away from zero, saturated to 32 bits (NaN → 0), clamped to 16 bits.
std::int16_t round_to_i16(float v) {
    const float r = std::round(v);
    // NaN is the only float unequal to itself, so this catches it before the comparisons, which
    // would both be false for NaN.
    if (r != r) return 0;
    if (r >= 32767.0f) return 32767;
    if (r <= -32768.0f) return -32768;
    return static_cast<std::int16_t>(static_cast<std::int32_t>(r));
}

std::string type_text(std::uint32_t id) {
    const Result<GgmlType> type = ggml_type_from_u32(id);
    // An id with no GgmlType still gets readable text, such as "GGML type 99", for the
    // not-implemented message.
    return type ? std::string(ggml_type_name(*type)) : fmt::format("GGML type {}", id);
}

[[noreturn]] void not_implemented(std::string_view name) {
    fail(fmt::format("GGUF matvec not implemented for {}", name));
}

// The bytes a rows × cols matrix of the type occupies: rows × (cols / block) blocks.
std::uint64_t matrix_bytes(GgmlType type, std::size_t rows, std::size_t cols) {
    // cols / block truncates, so columns past the last whole block take no bytes. Q4_0 (32
    // elements in 18 bytes) at 4096 × 4096 needs 4096 × 128 × 18 = 9437184 bytes.
    const std::optional<std::uint64_t> bytes =
        checked_mul(static_cast<std::uint64_t>(rows), cols / ggml_block_elements(type), ggml_block_bytes(type));
    ORVANE_CHECK(bytes.has_value(), "GGUF matrix of {} rows × {} columns of {} overflows 64 bits", rows, cols,
                 ggml_type_name(type));
    return *bytes;
}

void check_matrix(GgmlType type, std::span<const std::uint8_t> weights, std::size_t rows, std::size_t cols,
                  std::size_t x_len, std::size_t out_len) {
    const std::uint64_t need = matrix_bytes(type, rows, cols);
    // Weights may be longer than needed; only a shortfall fails.
    ORVANE_CHECK(weights.size() >= need, "{} matrix of {} rows × {} columns needs {} bytes, got {}",
                 ggml_type_name(type), rows, cols, need, weights.size());
    ORVANE_CHECK(x_len >= cols, "GGUF matvec: vector of {} values for {} columns", x_len, cols);
    ORVANE_CHECK(out_len >= rows, "GGUF matvec: output of {} values for {} rows", out_len, rows);
}

using BlockDecoder = void (*)(const std::uint8_t*, float*);

// Types without a block decoder return null, which callers turn into the not-implemented failure.
BlockDecoder f32_decoder(GgmlType type) {
    switch (type) {
        case GgmlType::Q4_0: return dequant_block_q4_0;
        case GgmlType::Q5_0: return dequant_block_q5_0;
        case GgmlType::Q8_0: return dequant_block_q8_0;
        case GgmlType::Q4_K: return dequant_block_q4_k;
        case GgmlType::Q6_K: return dequant_block_q6_k;
        default: return nullptr;
    }
}

}  // namespace

GgufScratch GgufScratch::create(std::size_t hidden, std::size_t intermediate) {
    GgufScratch s;
    s.reserve_for(hidden, intermediate);
    return s;
}

// Sizes follow the GgufScratch field comments: activation arrays by hidden, gate/up/intermediate
// arrays by intermediate, and per-block arrays by the rounded-up block count.
void GgufScratch::reserve_for(std::size_t hidden, std::size_t intermediate) {
    grow(act_int16, hidden);
    grow(act_scales, blocks_of(hidden));
    grow(act_sums, blocks_of(hidden));
    grow(act_f32, hidden);
    grow(gate_out, intermediate);
    grow(up_out, intermediate);
    grow(hidden_f32, intermediate);
    grow(hidden_int16, intermediate);
    grow(hidden_scales, blocks_of(intermediate));
    grow(hidden_sums, blocks_of(intermediate));
    grow(expert_out, hidden);
}

void quantize_block32(std::span<const float> x, std::span<std::int16_t> q, std::span<float> scales,
                      std::span<std::int32_t> sums) {
    const std::size_t n = x.size();
    ORVANE_CHECK(n % kBlock == 0, "block-32 quantization of {} values (not a multiple of 32)", n);
    const std::size_t blocks = n / kBlock;
    ORVANE_CHECK(q.size() >= n && scales.size() >= blocks && sums.size() >= blocks,
                 "block-32 quantization of {} values into {} values, {} scales, {} sums", n, q.size(),
                 scales.size(), sums.size());
    for (std::size_t b = 0; b < blocks; ++b) {
        const float* v = x.data() + b * kBlock;
        // amax starts at zero, so a block of zeros or NaNs yields amax 0 and the scale
        // int16_scaling gives for zero.
        float amax = 0.0f;
        for (std::size_t i = 0; i < kBlock; ++i) {
            const float a = std::fabs(v[i]);
            if (a > amax) amax = a;  // NaN never compares greater
        }
        const kernel::avx2::Int16Scaling scaling = kernel::avx2::int16_scaling(amax);
        scales[b] = scaling.scale;
        // At most 32 × 32768 in magnitude, well inside 32 bits.
        std::int32_t sum = 0;
        for (std::size_t i = 0; i < kBlock; ++i) {
            const std::int16_t level = round_to_i16(v[i] * scaling.inv);
            q[b * kBlock + i] = level;
            sum += level;
        }
        sums[b] = sum;
    }
}

bool has_integer_kernel(GgmlType type) {
    return type == GgmlType::Q4_0 || type == GgmlType::Q8_0 || type == GgmlType::Q4_K;
}

void gguf_matvec_f32(GgmlType type, std::span<const std::uint8_t> weights, std::span<const float> x,
                     std::size_t rows, std::size_t cols, std::span<float> out) {
    const BlockDecoder decode = f32_decoder(type);
    if (decode == nullptr) not_implemented(ggml_type_name(type));
    check_matrix(type, weights, rows, cols, x.size(), out.size());
    const std::size_t per_block = ggml_block_elements(type);
    const std::size_t block_bytes = ggml_block_bytes(type);
    const std::size_t blocks = cols / per_block;
    // 256 is the largest block among the decoders, the K types' element count, so one buffer
    // serves every type.
    float values[256];
    for (std::size_t r = 0; r < rows; ++r) {
        // Rows are packed back to back, each exactly blocks × block_bytes long; columns past the
        // last whole block are never read.
        const std::uint8_t* row = weights.data() + r * blocks * block_bytes;
        float sum = 0.0f;
        for (std::size_t b = 0; b < blocks; ++b) {
            decode(row + b * block_bytes, values);
            const float* xb = x.data() + b * per_block;
            // One running sum per row in strict column order, so the result depends on that order.
            for (std::size_t i = 0; i < per_block; ++i) sum = sum + values[i] * xb[i];
        }
        out[r] = sum;
    }
}

void gguf_matvec_int(GgmlType type, std::span<const std::uint8_t> weights, std::span<const std::int16_t> x,
                     std::span<const float> x_scales, std::span<const std::int32_t> x_sums, std::size_t rows,
                     std::size_t cols, std::span<float> out) {
    // Either condition sends the call to the f32 path, which validates the weights itself through
    // check_matrix.
    if (!has_integer_kernel(type) || !integer_kernels_available()) {
        // Rebuild the vector from its blocks and take the f32 path.
        if (f32_decoder(type) == nullptr) not_implemented(ggml_type_name(type));
        const std::size_t blocks = cols / kBlock;
        ORVANE_CHECK(x.size() >= cols && x_scales.size() >= blocks, "GGUF matvec: vector of {} values and {} "
                     "scales for {} columns", x.size(), x_scales.size(), cols);
        // Columns past the last whole block stay zero, matching the f32 path, which never reads
        // them.
        std::vector<float> xf(cols, 0.0f);
        for (std::size_t b = 0; b < blocks; ++b)
            for (std::size_t j = 0; j < kBlock; ++j)
                xf[kBlock * b + j] = static_cast<float>(x[kBlock * b + j]) * x_scales[b];
        gguf_matvec_f32(type, weights, xf, rows, cols, out);
        return;
    }
    check_matrix(type, weights, rows, cols, x.size(), out.size());
    const std::size_t blocks = cols / kBlock;
    ORVANE_CHECK(x_scales.size() >= blocks && x_sums.size() >= blocks,
                 "GGUF matvec: {} scales and {} sums for {} columns", x_scales.size(), x_sums.size(), cols);
    // Only the Q8_0 kernel is given no block sums.
    switch (type) {
        case GgmlType::Q8_0:
            matvec_q8_0_avx2(weights.data(), x.data(), x_scales.data(), rows, cols, out.data());
            return;
        case GgmlType::Q4_0:
            matvec_q4_0_avx2(weights.data(), x.data(), x_scales.data(), x_sums.data(), rows, cols, out.data());
            return;
        case GgmlType::Q4_K:
            matvec_q4_k_avx2(weights.data(), x.data(), x_scales.data(), x_sums.data(), rows, cols, out.data());
            return;
        default:
            // has_integer_kernel admitted only the three types handled above.
            unreachable();
    }
}

void expert_forward_gguf(const weights::GgufExpertWeights& expert, std::span<const std::uint16_t> x,
                         GgufScratch& scratch) {
    const std::size_t hidden = expert.hidden_size;
    const std::size_t inter = expert.intermediate_size;
    ORVANE_CHECK(x.size() == hidden, "GGUF expert of hidden size {} given {} activation values", hidden, x.size());
    // Must run before the spans below, which index scratch arrays up to hidden and inter entries.
    scratch.reserve_for(hidden, inter);
    const Result<GgmlType> gate_up_type = ggml_type_from_u32(expert.gate_up_type);
    // Both types are validated before any arithmetic, so an unknown type leaves scratch outputs
    // untouched.
    if (!gate_up_type) not_implemented(type_text(expert.gate_up_type));
    const Result<GgmlType> down_type = ggml_type_from_u32(expert.down_type);
    if (!down_type) not_implemented(type_text(expert.down_type));
    const bool integer = integer_kernels_available();

    const std::span<float> gate_out(scratch.gate_out.data(), inter);
    const std::span<float> up_out(scratch.up_out.data(), inter);
    // Gate and up share one quantization of the activation, since both read the same input and
    // types.
    if (integer && has_integer_kernel(*gate_up_type) && hidden % kBlock == 0) {
        std::span<float> widened(scratch.act_f32.data(), hidden);
        for (std::size_t k = 0; k < hidden; ++k) widened[k] = bf16_to_f32(x[k]);
        const std::size_t blocks = hidden / kBlock;
        const std::span<std::int16_t> q(scratch.act_int16.data(), hidden);
        const std::span<float> scales(scratch.act_scales.data(), blocks);
        const std::span<std::int32_t> sums(scratch.act_sums.data(), blocks);
        // The AVX2 quantizer fills the same q, scale and sum layout the integer kernels read.
        quantize_block32_avx2(widened.data(), blocks, q.data(), scales.data(), sums.data());
        gguf_matvec_int(*gate_up_type, expert.gate, q, scales, sums, inter, hidden, gate_out);
        gguf_matvec_int(*gate_up_type, expert.up, q, scales, sums, inter, hidden, up_out);
    } else {
        std::span<float> widened(scratch.act_f32.data(), hidden);
        for (std::size_t k = 0; k < hidden; ++k) widened[k] = bf16_to_f32(x[k]);
        gguf_matvec_f32(*gate_up_type, expert.gate, widened, inter, hidden, gate_out);
        gguf_matvec_f32(*gate_up_type, expert.up, widened, inter, hidden, up_out);
    }

    const std::span<float> mid(scratch.hidden_f32.data(), inter);
    for (std::size_t i = 0; i < inter; ++i) {
        const float g = gate_out[i];
        // SiLU(g) × up, written as g / (1 + e^−g): g = 2 gives 2 / 1.1353 ≈ 1.7616; a very
        // negative g sends exp to infinity and the product toward zero.
        mid[i] = g / (1.0f + std::exp(-g)) * up_out[i];
    }

    const std::span<float> out(scratch.expert_out.data(), hidden);
    // Down decides its path again from its own type and from inter, so the two halves of the
    // expert can take different paths.
    if (integer && has_integer_kernel(*down_type) && inter % kBlock == 0) {
        const std::size_t blocks = inter / kBlock;
        const std::span<std::int16_t> q(scratch.hidden_int16.data(), inter);
        const std::span<float> scales(scratch.hidden_scales.data(), blocks);
        const std::span<std::int32_t> sums(scratch.hidden_sums.data(), blocks);
        quantize_block32_avx2(mid.data(), blocks, q.data(), scales.data(), sums.data());
        // Output lands in scratch.expert_out; entries past hidden keep values from earlier, larger
        // experts.
        gguf_matvec_int(*down_type, expert.down, q, scales, sums, hidden, inter, out);
    } else {
        gguf_matvec_f32(*down_type, expert.down, mid, hidden, inter, out);
    }
}

}  // namespace orvane::gguf
