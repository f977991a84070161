/*
 * Quantizes row-major float matrices into a transposed, grouped INT4 or INT8 layout with a BF16
 * scale for each row and group. These are kept in a CpuDecodeStore alongside norm vectors and
 * routing weights. Registration grows the store's shared INT16 activation scratch to the widest
 * column count seen (max_k). A multiply quantizes the input into that scratch with the weight's
 * group size and passes it through dispatch_matmul_free to the AVX2 transposed kernel.
 * matmul_batch quantizes once for several weights of the same width. Because every multiply writes
 * the same scratch, two running at once on one store would overwrite each other's activations.
 */
#include "decode/registry.hpp"

#include <cmath>
#include <limits>

#include "core/checked.hpp"
#include "core/bf16.hpp"
#include "core/logging.hpp"
#include "core/thread_pool.hpp"
#include "kernel/avx2/activation.hpp"
#include "kernel/avx2/transposed.hpp"

namespace orvane::decode {

namespace {

// round(x * inv) with halves away from zero, converted with saturation (NaN -> 0), clamped to [lo, hi].
inline int32_t quantize_level(float x, float inv, int32_t lo, int32_t hi) {
    // std::round sends halves away from zero: 2.5 gives 3 and -2.5 gives -3.
    const float r = std::round(x * inv);
    int32_t q;
    // A float outside the int32 range cannot be converted directly, so it is saturated first.
    // 2147483648.0f is 2^31, the first float above the int32 maximum, while -2^31 itself converts
    // exactly. The final clamp then limits the level to [lo, hi]: an INT4 level of 9 becomes 7.
    if (std::isnan(r)) {
        q = 0;
    } else if (r >= 2147483648.0f) {
        q = std::numeric_limits<int32_t>::max();
    } else if (r < -2147483648.0f) {
        q = std::numeric_limits<int32_t>::min();
    } else {
        q = static_cast<int32_t>(r);
    }
    return q < lo ? lo : (q > hi ? hi : q);
}

// Largest exact group sum of the integer kernels: |level| * 32768 * group_size must fit in 32 bits.
constexpr std::size_t kMaxGroupInt4 = 8191;
// Worked bounds: INT4 gives 8 * 32768 * 8191 = 2147221504, below 2^31, while 8192 would reach
// exactly 2^31. INT8 gives 128 * 32768 * 511 = 2143289344, while 512 would reach 2^31.
constexpr std::size_t kMaxGroupInt8 = 511;

}  // namespace

// Counts four bytes per float element. bias and e_score_correction are added only when present.
std::size_t RouteWeight::bytes() const {
    std::size_t n = data.size();
    if (bias) n += bias->size();
    if (e_score_correction) n += e_score_correction->size();
    return 4 * n;
}

// Group sizes must divide the columns. INT4 also needs multiples of 8 so that a 32-bit word holds
// eight 4-bit levels, and INT8 needs even groups; those two group-size rules throw, while the
// others return an error value. Storage is transposed: scales[g * rows + n], INT4 words at (g *
// group_size / 8 + j) * rows + n and INT8 bytes at (g * group_size + i) * rows + n. With rows = 4
// and group_size = 16, row 2's second word of group 1 is (2 + 1) * 4 + 2 = 14.
Result<TransposedWeight> quantize_transposed(const float* data, std::size_t rows, std::size_t cols,
                                             uint8_t num_bits, std::size_t group_size) {
    if (num_bits != 4 && num_bits != 8) return std::unexpected(fmt::format("num_bits must be 4 or 8, got {}", num_bits));
    ORVANE_CHECK(group_size != 0, "assertion failed: group_size != 0");
    if (cols % group_size != 0)
        return std::unexpected(fmt::format("cols {} must be divisible by group_size {}", cols, group_size));
    if (num_bits == 4 && cols % 8 != 0)
        return std::unexpected(fmt::format("cols {} must be divisible by 8 for INT4", cols));
    if (num_bits == 4) {
        ORVANE_CHECK(group_size % 8 == 0, "assertion failed: group_size % 8 == 0");
    } else {
        ORVANE_CHECK(group_size % 2 == 0, "assertion failed: group_size % 2 == 0");
    }
    const std::size_t max_group = num_bits == 4 ? kMaxGroupInt4 : kMaxGroupInt8;
    if (group_size > max_group)
        return std::unexpected(fmt::format("group_size {} too large for INT{} (at most {})", group_size,
                                           num_bits, max_group));
    if (auto error = host_extent_error("data_ptr", data, {rows, cols, 4})) return std::unexpected(*error);

    const std::size_t groups = cols / group_size;
    TransposedWeight w;
    w.rows = rows;
    w.cols = cols;
    w.group_size = group_size;
    w.num_bits = num_bits;
    w.tiled = false;
    // Both arrays are sized by the layout and zero-filled before any row is written.
    w.scales.assign(w.layout().scale_count(), 0);
    w.packed.assign(w.layout().packed_words(), 0);

    const float qmax = num_bits == 4 ? 7.0f : 127.0f;
    const int32_t lo = num_bits == 4 ? -8 : -128;
    const int32_t hi = num_bits == 4 ? 7 : 127;
    uint32_t* packed = w.packed.data();
    uint8_t* bytes = reinterpret_cast<uint8_t*>(w.packed.data());
    uint16_t* scales = w.scales.data();

    // Every index written ends in + n, so rows split across threads never write the same entry.
    pool::parallel_for(rows, [&](std::size_t row_begin, std::size_t row_end) {
        for (std::size_t n = row_begin; n < row_end; ++n) {
            const float* row = data + n * cols;
            for (std::size_t g = 0; g < groups; ++g) {
                const float* x = row + g * group_size;
                float amax = 0.0f;
                for (std::size_t i = 0; i < group_size; ++i) {
                    const float a = std::fabs(x[i]);
                    if (a > amax) amax = a;  // NaN never compares greater
                }
                // An all-zero group gets scale 1 and inv 0, so all its levels are 0. NaN elements
                // never raise amax.
                const float scale = amax > 0.0f ? amax / qmax : 1.0f;
                const float inv = amax > 0.0f ? qmax / amax : 0.0f;
                scales[g * rows + n] = f32_to_bf16(scale);
                if (num_bits == 4) {
                    for (std::size_t j = 0; j < group_size / 8; ++j) {
                        uint32_t word = 0;
                        for (std::size_t i = 0; i < 8; ++i) {
                            const int32_t q = quantize_level(x[8 * j + i], inv, lo, hi);
                            // Adding 8 maps levels -8 to 7 onto 0 to 15, and element i takes bits
                            // 4i to 4i + 3. For example, q = -3 is stored as 5.
                            word |= static_cast<uint32_t>(q + 8) << (4 * i);
                        }
                        packed[(g * group_size / 8 + j) * rows + n] = word;
                    }
                } else {
                    for (std::size_t i = 0; i < group_size; ++i) {
                        const int32_t q = quantize_level(x[i], inv, lo, hi);
                        // The level is stored as its two's-complement byte: -1 becomes 0xFF. The
                        // packed words are addressed here as bytes.
                        bytes[(g * group_size + i) * rows + n] = static_cast<uint8_t>(static_cast<int8_t>(q));
                    }
                }
            }
        }
    });
    return w;
}

// group_size is fixed for the store's lifetime; every stored or adopted weight must use it.
CpuDecodeStore::CpuDecodeStore(std::size_t group_size_, bool parallel_, bool norm_bias_one_)
    : group_size(group_size_), parallel(parallel_), norm_bias_one(norm_bias_one_) {}

// The weight is quantized with the store's group size. The reservation and the new scratch vectors
// are allocated before any member changes, and swap and push_back cannot then fail, so a throw
// leaves the store as it was. Example: with max_k 2048 and cols 4096 at group 128, the scratch
// becomes 4096 levels and 32 scales, zeroed.
Result<std::size_t> CpuDecodeStore::store_weight_f32(const float* data, std::size_t rows, std::size_t cols,
                                                     uint8_t num_bits) {
    Result<TransposedWeight> w = quantize_transposed(data, rows, cols, num_bits, group_size);
    if (!w) return std::unexpected(std::move(w.error()));

    // Allocate everything that can fail before changing the store.
    weights.reserve(weights.size() + 1);
    if (cols > max_k) {
        std::vector<int16_t> act(cols, 0);
        std::vector<float> act_s(cols / group_size, 0.0f);
        act_int16.swap(act);
        act_scales.swap(act_s);
        max_k = cols;
    }
    const std::size_t id = weights.size();
    log::decode().debug("Stored weight {}: [{}x{}] INT{} transposed, {:.1f} KB", id, rows, cols, num_bits,
                        static_cast<double>(w->bytes()) / 1024.0);
    weights.push_back(std::move(*w));
    return id;
}

// Unlike store_weight_f32, a mismatch here throws rather than returning an error value. The layout
// sizes are checked so the kernel's expected array lengths hold.
std::size_t CpuDecodeStore::adopt_weight(TransposedWeight w) {
    ORVANE_CHECK(w.group_size == group_size, "adopted weight of group size {} in a store of group size {}",
                 w.group_size, group_size);
    ORVANE_CHECK(w.cols % group_size == 0 && (w.num_bits != 4 || w.cols % 8 == 0),
                 "adopted weight of {} columns does not fit group size {} and INT{}", w.cols, group_size, w.num_bits);
    ORVANE_CHECK(w.packed.size() == w.layout().packed_words() && w.scales.size() == w.layout().scale_count(),
                 "adopted weight arrays of {} words and {} scales, the layout needs {} and {}", w.packed.size(),
                 w.scales.size(), w.layout().packed_words(), w.layout().scale_count());
    weights.reserve(weights.size() + 1);
    if (w.cols > max_k) {
        std::vector<int16_t> act(w.cols, 0);
        std::vector<float> act_s(w.cols / group_size, 0.0f);
        act_int16.swap(act);
        act_scales.swap(act_s);
        max_k = w.cols;
    }
    weights.push_back(std::move(w));
    return weights.size() - 1;
}

// Writes act_int16[0, cols) and act_scales[0, cols / gs). Callers keep cols within the scratch,
// which registration sizes to max_k.
void CpuDecodeStore::quantize_input(const float* input, std::size_t cols, std::size_t gs) {
    ORVANE_CHECK(gs != 0, "assertion failed: group_size != 0");
    kernel::avx2::quantize_activation_int16_f32(std::span<const float>(input, cols), gs,
                                                std::span<int16_t>(act_int16.data(), cols),
                                                std::span<float>(act_scales.data(), cols / gs));
}

// The returned reference lives in a std::vector, so a later registration that reallocates weights
// invalidates it.
const TransposedWeight& CpuDecodeStore::weight(std::size_t weight_id) const {
    ORVANE_CHECK(weight_id < weights.size(), "index out of bounds: the len is {} but the index is {}",
                 weights.size(), weight_id);
    return weights[weight_id];
}

// Here an unknown id returns an error value instead of throwing as weight() does. output must hold
// w.rows values.
Result<void> CpuDecodeStore::matmul(std::size_t weight_id, const float* input, float* output) {
    if (weight_id >= weights.size())
        return std::unexpected(fmt::format("weight_id {} out of range ({})", weight_id, weights.size()));
    const TransposedWeight& w = weights[weight_id];
    quantize_input(input, w.cols, w.group_size);
    dispatch_matmul_free(w, std::span<const int16_t>(act_int16.data(), w.cols),
                         std::span<const float>(act_scales.data(), w.cols / w.group_size),
                         std::span<float>(output, w.rows), parallel);
    return {};
}

// K and the group size come from the first weight. The input is quantized once and reused, so
// every later weight must have the same cols; outputs[i] receives weight_ids[i]'s rows.
Result<void> CpuDecodeStore::matmul_batch(std::span<const std::size_t> weight_ids, const float* input,
                                          std::span<float* const> outputs) {
    if (weight_ids.size() != outputs.size())
        return std::unexpected(std::string("weight_ids and output_ptrs must have same length"));
    if (weight_ids.empty()) return {};
    const TransposedWeight& first = weight(weight_ids[0]);
    const std::size_t k = first.cols;
    const std::size_t gs = first.group_size;
    quantize_input(input, k, gs);
    const std::span<const int16_t> act(act_int16.data(), k);
    const std::span<const float> act_s(act_scales.data(), k / gs);
    for (std::size_t i = 0; i < weight_ids.size(); ++i) {
        const TransposedWeight& w = weight(weight_ids[i]);
        if (w.cols != k) fail("All weights in batch must have same K");
        dispatch_matmul_free(w, act, act_s, std::span<float>(outputs[i], w.rows), parallel);
    }
    return {};
}

// The values are copied, so the caller's buffer may be released afterwards. The returned id is the
// norm's index, as used by fused_add_rmsnorm_id.
Result<std::size_t> CpuDecodeStore::store_norm_weight(const float* data, std::size_t size) {
    if (auto error = host_extent_error("data_ptr", data, {size, 4})) return std::unexpected(*error);
    std::vector<float> v(data, data + size);
    norms.push_back(std::move(v));
    return norms.size() - 1;
}

// bias and correction are kept only when non-null and non-empty. The three routing scratch vectors
// grow to the largest expert count registered and never shrink.
Result<std::size_t> CpuDecodeStore::store_route_weight(const float* data, std::size_t num_experts,
                                                       std::size_t hidden_dim, const float* bias, std::size_t bias_len,
                                                       const float* e_score_corr, std::size_t e_score_corr_len) {
    if (auto error = host_extent_error("data_ptr", data, {num_experts, hidden_dim, 4})) return std::unexpected(*error);
    if (bias != nullptr)
        if (auto error = host_extent_error("bias_ptr", bias, {bias_len, 4})) return std::unexpected(*error);
    if (e_score_corr != nullptr)
        if (auto error = host_extent_error("e_score_corr_ptr", e_score_corr, {e_score_corr_len, 4}))
            return std::unexpected(*error);
    const std::size_t elements = num_experts * hidden_dim;
    RouteWeight r;
    r.num_experts = num_experts;
    r.hidden_dim = hidden_dim;
    r.data.assign(data, data + elements);
    if (bias != nullptr && bias_len > 0) r.bias.emplace(bias, bias + bias_len);
    if (e_score_corr != nullptr && e_score_corr_len > 0)
        r.e_score_correction.emplace(e_score_corr, e_score_corr + e_score_corr_len);

    route_weights.reserve(route_weights.size() + 1);
    if (route_logits.size() < num_experts) {
        route_logits.resize(num_experts, 0.0f);
        route_scores.resize(num_experts, 0.0f);
        route_biased.resize(num_experts, 0.0f);
    }
    const std::size_t id = route_weights.size();
    log::decode().debug("Stored route weight {}: [{}x{}] f32, {:.1f} KB", id, num_experts, hidden_dim,
                        static_cast<double>(r.bytes()) / 1024.0);
    route_weights.push_back(std::move(r));
    return id;
}

std::size_t CpuDecodeStore::weight_bytes(std::size_t weight_id) const { return weight(weight_id).bytes(); }

// Counts quantized and routing weights only; stored norms are not included.
std::size_t CpuDecodeStore::total_bytes() const {
    std::size_t total = 0;
    for (const TransposedWeight& w : weights) total += w.bytes();
    for (const RouteWeight& r : route_weights) total += r.bytes();
    return total;
}

// The kernel runs its parallel path only for more than 64 rows. At 64 rows or fewer it runs
// without it even when parallel is requested.
void dispatch_matmul_free(const TransposedWeight& w, std::span<const int16_t> act, std::span<const float> act_scales,
                          std::span<float> output, bool parallel) {
    ORVANE_CHECK(w.num_bits == 4 || w.num_bits == 8, "internal error: entered unreachable code");
    kernel::avx2::matmul_transposed(w.layout(), parallel && w.rows > 64, w.packed, w.scales, act, act_scales, output);
}

// Looks the weight up through weight(), so an unknown id throws, then uses the store's parallel
// flag.
void dispatch_matmul(const CpuDecodeStore& store, std::size_t weight_id, std::span<const int16_t> act,
                     std::span<const float> act_scales, std::span<float> output) {
    dispatch_matmul_free(store.weight(weight_id), act, act_scales, output, store.parallel);
}

}  // namespace orvane::decode
