#include "gguf/dequant.hpp"

#include <immintrin.h>

#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

#include "core/cpu_features.hpp"

namespace orvane::gguf {

static_assert(std::endian::native == std::endian::little, "GGUF data is read in place as little-endian");

namespace {

std::uint16_t load_u16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint32_t load_u32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// This translation unit is compiled for baseline x86-64; only these functions use F16C (and the AVX
// register width F16C comes with), and only after the run-time check.
__attribute__((target("f16c"))) float f16c_one(std::uint16_t h) { return _cvtsh_ss(h); }

__attribute__((target("avx,f16c"))) void f16c_row(const std::uint8_t* src, float* dst, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(halves));
    }
    for (; i < n; ++i) dst[i] = _cvtsh_ss(load_u16(src + 2 * i));
}

bool have_f16c() { return cpu_features().f16c; }

float half(const std::uint8_t* p) { return f16_to_f32(load_u16(p)); }

// Zero-filled output of n floats; an error text when that much memory cannot be had.
Result<std::vector<float>> zeros(std::uint64_t n) {
    try {
        if (n > std::vector<float>().max_size()) throw std::length_error("too many elements");
        return std::vector<float>(static_cast<std::size_t>(n), 0.0f);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return std::unexpected(fmt::format("Cannot allocate {} f32 values", n));
}

// The length check shared by all formats: `units` × `unit_bytes` bytes are needed (computed in 128 bits,
// where the product cannot wrap).
std::optional<std::string> too_short(std::string_view type_name, std::size_t actual, std::uint64_t units,
                                     std::uint64_t unit_bytes) {
    const unsigned __int128 required = static_cast<unsigned __int128>(units) * unit_bytes;
    if (actual >= required) return std::nullopt;
    return fmt::format("{} data too short: {} < {}", type_name, actual, required);
}

// Whole blocks decoded into out (n = out.size() elements); the elements of a partial final block set to zero.
template <std::size_t BlockElements, std::size_t BlockBytes>
std::optional<std::string> blocks_into(std::string_view type_name, std::span<const std::uint8_t> data,
                                       std::span<float> out, void (*decode)(const std::uint8_t*, float*)) {
    const std::uint64_t blocks = out.size() / BlockElements;
    if (auto error = too_short(type_name, data.size(), blocks, BlockBytes)) return error;
    const std::uint8_t* src = data.data();
    float* dst = out.data();
    for (std::uint64_t b = 0; b < blocks; ++b) decode(src + b * BlockBytes, dst + b * BlockElements);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(blocks * BlockElements), out.end(), 0.0f);
    return std::nullopt;
}

// The whole-tensor decoders into a caller's array: the length message, or nothing when out is filled.
std::optional<std::string> decode_into(GgmlType type, std::span<const std::uint8_t> data, std::span<float> out);

// A fresh array of n values decoded by decode_into: the input's length is checked before the allocation.
Result<std::vector<float>> dequantized(GgmlType type, std::span<const std::uint8_t> data, std::uint64_t n) {
    // decode_into on an empty array checks nothing but the type; the length check needs n.
    const std::uint64_t per = ggml_block_elements(type);
    const std::uint64_t units = per == 1 ? n : n / per;
    if (auto error = too_short(ggml_type_name(type), data.size(), units, ggml_block_bytes(type)))
        return std::unexpected(*error);
    Result<std::vector<float>> out = zeros(n);
    if (!out) return out;
    if (auto error = decode_into(type, data, *out)) return std::unexpected(*error);
    return out;
}

}  // namespace

float f16_to_f32_software(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1Fu;
    const std::uint32_t mantissa = h & 0x3FFu;
    std::uint32_t bits;
    if (exponent == 0x1F) {
        // Infinity, or a NaN made quiet with its payload moved to the top of the f32 mantissa.
        bits = sign | 0x7F800000u | (mantissa != 0 ? 0x00400000u | (mantissa << 13) : 0u);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // Subnormal: mantissa × 2^-24 with its leading one at bit p becomes 1.f × 2^(p - 24).
        const int p = 31 - std::countl_zero(mantissa);
        bits = sign | (static_cast<std::uint32_t>(p + 103) << 23) | ((mantissa << (23 - p)) & 0x007FFFFFu);
    }
    return std::bit_cast<float>(bits);
}

bool f16_hardware_available() { return have_f16c(); }

float f16_to_f32_hardware(std::uint16_t h) {
    ORVANE_CHECK(have_f16c(), "F16C required");
    return f16c_one(h);
}

float f16_to_f32(std::uint16_t h) { return have_f16c() ? f16c_one(h) : f16_to_f32_software(h); }

KScaleMin k_scale_min(const std::uint8_t* s, int i) {
    if (i < 4) return {static_cast<std::uint8_t>(s[i] & 63), static_cast<std::uint8_t>(s[i + 4] & 63)};
    return {static_cast<std::uint8_t>((s[i + 4] & 15) | ((s[i - 4] >> 6) << 4)),
            static_cast<std::uint8_t>((s[i + 4] >> 4) | ((s[i] >> 6) << 4))};
}

// Q4_0: f16 d, 16 bytes of nibbles. Element j < 16 is the low nibble of byte j, element j + 16 its high
// nibble; value (q − 8) × d.
void dequant_block_q4_0(const std::uint8_t* block, float* out) {
    const float d = half(block);
    const std::uint8_t* qs = block + 2;
    for (int j = 0; j < 16; ++j) {
        out[j] = static_cast<float>((qs[j] & 0x0F) - 8) * d;
        out[j + 16] = static_cast<float>((qs[j] >> 4) - 8) * d;
    }
}

// Q5_0: f16 d, 32-bit mask of fifth bits (bit j for element j), 16 nibble bytes as Q4_0; value (q − 16) × d.
void dequant_block_q5_0(const std::uint8_t* block, float* out) {
    const float d = half(block);
    const std::uint32_t qh = load_u32(block + 2);
    const std::uint8_t* qs = block + 6;
    for (int j = 0; j < 16; ++j) {
        const int low = (qs[j] & 0x0F) | static_cast<int>(((qh >> j) & 1u) << 4);
        const int high = (qs[j] >> 4) | static_cast<int>(((qh >> (j + 16)) & 1u) << 4);
        out[j] = static_cast<float>(low - 16) * d;
        out[j + 16] = static_cast<float>(high - 16) * d;
    }
}

// Q8_0: f16 d, 32 signed bytes; value q × d.
void dequant_block_q8_0(const std::uint8_t* block, float* out) {
    const float d = half(block);
    const std::uint8_t* qs = block + 2;
    for (int j = 0; j < 32; ++j) out[j] = static_cast<float>(static_cast<std::int8_t>(qs[j])) * d;
}

// Q4_K: f16 d, f16 dmin, 12 scale bytes, 128 nibble bytes. Each 64 elements take 32 bytes: the first 32
// elements their low nibbles (sub-block 2p), the next 32 their high nibbles (sub-block 2p + 1).
void dequant_block_q4_k(const std::uint8_t* block, float* out) {
    const float d = half(block);
    const float dmin = half(block + 2);
    const std::uint8_t* scales = block + 4;
    const std::uint8_t* qs = block + 16;
    for (int pair = 0; pair < 4; ++pair) {
        const KScaleMin lo = k_scale_min(scales, 2 * pair);
        const KScaleMin hi = k_scale_min(scales, 2 * pair + 1);
        const float d1 = d * static_cast<float>(lo.scale);
        const float m1 = dmin * static_cast<float>(lo.min);
        const float d2 = d * static_cast<float>(hi.scale);
        const float m2 = dmin * static_cast<float>(hi.min);
        const std::uint8_t* q = qs + 32 * pair;
        float* y = out + 64 * pair;
        for (int l = 0; l < 32; ++l) y[l] = d1 * static_cast<float>(q[l] & 0x0F) - m1;
        for (int l = 0; l < 32; ++l) y[l + 32] = d2 * static_cast<float>(q[l] >> 4) - m2;
    }
}

// Q5_K: f16 d, f16 dmin, 12 scale bytes, 32 bytes of fifth bits, 128 nibble bytes. Pair p's low-nibble
// elements take their fifth bit from bit 2p of the high-bit byte of the same index, the high-nibble
// elements from bit 2p + 1.
void dequant_block_q5_k(const std::uint8_t* block, float* out) {
    const float d = half(block);
    const float dmin = half(block + 2);
    const std::uint8_t* scales = block + 4;
    const std::uint8_t* qh = block + 16;
    const std::uint8_t* qs = block + 48;
    for (int pair = 0; pair < 4; ++pair) {
        const KScaleMin lo = k_scale_min(scales, 2 * pair);
        const KScaleMin hi = k_scale_min(scales, 2 * pair + 1);
        const float d1 = d * static_cast<float>(lo.scale);
        const float m1 = dmin * static_cast<float>(lo.min);
        const float d2 = d * static_cast<float>(hi.scale);
        const float m2 = dmin * static_cast<float>(hi.min);
        const std::uint8_t bit_lo = static_cast<std::uint8_t>(1u << (2 * pair));
        const std::uint8_t bit_hi = static_cast<std::uint8_t>(2u << (2 * pair));
        const std::uint8_t* q = qs + 32 * pair;
        float* y = out + 64 * pair;
        for (int l = 0; l < 32; ++l)
            y[l] = d1 * static_cast<float>((q[l] & 0x0F) + ((qh[l] & bit_lo) != 0 ? 16 : 0)) - m1;
        for (int l = 0; l < 32; ++l)
            y[l + 32] = d2 * static_cast<float>((q[l] >> 4) + ((qh[l] & bit_hi) != 0 ? 16 : 0)) - m2;
    }
}

// Q6_K: 128 low-nibble bytes, 64 bytes of 2-bit high pairs, 16 signed scales, f16 d at the end. Each half
// of 128 elements takes 64 low bytes and 32 high bytes; element l + 32k (k = 0…3, l < 32) takes the
// low or high nibble of low byte l or l + 32 and bits 2k…2k+1 of high byte l; each 16 elements have
// their own scale. Value d × scale × (q − 32).
void dequant_block_q6_k(const std::uint8_t* block, float* out) {
    const std::uint8_t* ql = block;
    const std::uint8_t* qh = block + 128;
    const std::int8_t* sc = reinterpret_cast<const std::int8_t*>(block + 192);
    const float d = half(block + 208);
    for (int half_index = 0; half_index < 2; ++half_index) {
        float* y = out + 128 * half_index;
        const std::uint8_t* l_bytes = ql + 64 * half_index;
        const std::uint8_t* h_bytes = qh + 32 * half_index;
        const std::int8_t* s = sc + 8 * half_index;
        for (int l = 0; l < 32; ++l) {
            const int is = l / 16;
            const int q1 = ((l_bytes[l] & 0x0F) | (((h_bytes[l] >> 0) & 3) << 4)) - 32;
            const int q2 = ((l_bytes[l + 32] & 0x0F) | (((h_bytes[l] >> 2) & 3) << 4)) - 32;
            const int q3 = ((l_bytes[l] >> 4) | (((h_bytes[l] >> 4) & 3) << 4)) - 32;
            const int q4 = ((l_bytes[l + 32] >> 4) | (((h_bytes[l] >> 6) & 3) << 4)) - 32;
            y[l] = d * static_cast<float>(s[is]) * static_cast<float>(q1);
            y[l + 32] = d * static_cast<float>(s[is + 2]) * static_cast<float>(q2);
            y[l + 64] = d * static_cast<float>(s[is + 4]) * static_cast<float>(q3);
            y[l + 96] = d * static_cast<float>(s[is + 6]) * static_cast<float>(q4);
        }
    }
}

namespace {

std::optional<std::string> decode_into(GgmlType type, std::span<const std::uint8_t> data, std::span<float> out) {
    const std::size_t count = out.size();
    switch (type) {
        case GgmlType::F32:
            if (auto error = too_short("F32", data.size(), count, 4)) return error;
            if (count != 0) std::memcpy(out.data(), data.data(), count * 4);
            return std::nullopt;
        case GgmlType::F16:
            if (auto error = too_short("F16", data.size(), count, 2)) return error;
            if (have_f16c()) {
                f16c_row(data.data(), out.data(), count);
            } else {
                for (std::size_t i = 0; i < count; ++i) out[i] = f16_to_f32_software(load_u16(data.data() + 2 * i));
            }
            return std::nullopt;
        case GgmlType::BF16:
            if (auto error = too_short("BF16", data.size(), count, 2)) return error;
            for (std::size_t i = 0; i < count; ++i)
                out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(load_u16(data.data() + 2 * i)) << 16);
            return std::nullopt;
        case GgmlType::Q4_0: return blocks_into<32, 18>("Q4_0", data, out, dequant_block_q4_0);
        case GgmlType::Q5_0: return blocks_into<32, 22>("Q5_0", data, out, dequant_block_q5_0);
        case GgmlType::Q8_0: return blocks_into<32, 34>("Q8_0", data, out, dequant_block_q8_0);
        case GgmlType::Q4_K: return blocks_into<256, 144>("Q4_K", data, out, dequant_block_q4_k);
        case GgmlType::Q5_K: return blocks_into<256, 176>("Q5_K", data, out, dequant_block_q5_k);
        case GgmlType::Q6_K: return blocks_into<256, 210>("Q6_K", data, out, dequant_block_q6_k);
        default: return fmt::format("Dequantization not implemented for {}", ggml_type_name(type));
    }
}

}  // namespace

Result<std::vector<float>> dequant_f32(std::span<const std::uint8_t> data, std::uint64_t n) {
    return dequantized(GgmlType::F32, data, n);
}
Result<std::vector<float>> dequant_f16(std::span<const std::uint8_t> data, std::uint64_t n) {
    return dequantized(GgmlType::F16, data, n);
}
Result<std::vector<float>> dequant_bf16(std::span<const std::uint8_t> data, std::uint64_t n) {
    return dequantized(GgmlType::BF16, data, n);
}
Result<std::vector<float>> dequant_q4_0(std::span<const std::uint8_t> data, std::uint64_t n) {
    return dequantized(GgmlType::Q4_0, data, n);
}
Result<std::vector<float>> dequant_q5_0(std::span<const std::uint8_t> data, std::uint64_t n) {
    return dequantized(GgmlType::Q5_0, data, n);
}
Result<std::vector<float>> dequant_q8_0(std::span<const std::uint8_t> data, std::uint64_t n) {
    return dequantized(GgmlType::Q8_0, data, n);
}
Result<std::vector<float>> dequant_q4_k(std::span<const std::uint8_t> data, std::uint64_t n) {
    return dequantized(GgmlType::Q4_K, data, n);
}
Result<std::vector<float>> dequant_q5_k(std::span<const std::uint8_t> data, std::uint64_t n) {
    return dequantized(GgmlType::Q5_K, data, n);
}
Result<std::vector<float>> dequant_q6_k(std::span<const std::uint8_t> data, std::uint64_t n) {
    return dequantized(GgmlType::Q6_K, data, n);
}

Result<std::vector<float>> dequantize_raw_data(GgmlType type, std::span<const std::uint8_t> data, std::uint64_t n) {
    switch (type) {
        case GgmlType::F32:
        case GgmlType::F16:
        case GgmlType::BF16:
        case GgmlType::Q4_0:
        case GgmlType::Q5_0:
        case GgmlType::Q8_0:
        case GgmlType::Q4_K:
        case GgmlType::Q5_K:
        case GgmlType::Q6_K: return dequantized(type, data, n);
        default: return std::unexpected(fmt::format("Dequantization not implemented for {}", ggml_type_name(type)));
    }
}

Result<void> dequantize_into(GgmlType type, std::span<const std::uint8_t> data, std::span<float> out) {
    if (auto error = decode_into(type, data, out)) return std::unexpected(*error);
    return {};
}

}  // namespace orvane::gguf
