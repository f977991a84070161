/*
 * Runs the mixture-of-experts feed-forward on the CPU for three weight families: unified
 * transposed experts, row-major INT4/INT8 experts and GGUF experts. A single-token layer call
 * quantizes the token once, runs each routed expert (gate/up product, SiLU or clamped SwiGLU,
 * INT16 requantization, down product), sums the outputs scaled by their routing weights, then
 * mixes in the layer's shared expert. The batch call orders all slots of many tokens by expert so
 * that each expert's weights are streamed once for all its rows, as flat task lists over column
 * ranges. Scratch buffers belong to the caller and must be sized to the model, and the parallel
 * schedules need one scratch per slot. A separate one-time pass repacks the unified experts into
 * the tiled layout, and the transposed products read that layout through each expert's tiled flag.
 */
#include "moe/expert_forward.hpp"

#include <xmmintrin.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <variant>

#include <numa.h>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/thread_pool.hpp"
#include "kernel/avx2/activation.hpp"
#include "kernel/avx2/rowmajor.hpp"
#include "kernel/avx2/transposed.hpp"
#include "numa/topology.hpp"

namespace orvane::moe {

namespace k = orvane::kernel::avx2;
using weights::ExpertWeights;
using weights::QuantWeight;
using weights::UnifiedExpertWeights;
using weights::WeightStore;

// ---------------------------------------------------------------------------------------------------------
// Scratch.

ExpertScratch ExpertScratch::create(std::size_t hidden, std::size_t inter, std::size_t group_size) {
    // The group size divides the hidden and intermediate lengths below, so zero is refused before
    // any buffer is sized.
    ORVANE_CHECK(group_size != 0, "ExpertScratch: group_size must be non-zero");
    ExpertScratch s;
    s.gate.assign(inter, 0.0f);
    s.up.assign(inter, 0.0f);
    s.output.assign(hidden, 0.0f);
    s.act_int16.assign(hidden, 0);
    // Scale arrays have one entry per group, by integer division: hidden 2048 with group size 128
    // gives 16 scales.
    s.act_scales.assign(hidden / group_size, 0.0f);
    s.mid_int16.assign(inter, 0);
    s.mid_scales.assign(inter / group_size, 0.0f);
    // gate_up holds the fused W13 output of a unified expert: the first inter values are the gate
    // half and the next inter values the up half, the order expert_activation reads them in.
    s.gate_up.assign(2 * inter, 0.0f);
    // The group size is stored so that each expert routine can refuse an expert quantized with a
    // different one.
    s.group_size = group_size;
    return s;
}

// ---------------------------------------------------------------------------------------------------------
// Activation.

namespace {

// e^z in single precision: clamp to [−20, 20], split z · log2 e into integer and fraction, degree-5
// polynomial in the fraction (Horner, separate multiplies and adds), times 2^k built in the exponent field.
inline float exp_poly(float z) {
    // Clamping keeps the exponent field in range: z = −20 gives t ≈ −28.85 and k = −29, z = 20
    // gives k = 28, so k + 127 stays between 98 and 155 and 2^k is always a normal float.
    if (z < -20.0f) z = -20.0f;
    if (z > 20.0f) z = 20.0f;
    // e^z = 2^(z · log2 e), so t is a base-2 exponent; its floor becomes the power of two and its
    // fraction f in [0, 1) goes to the polynomial, which therefore stands for 2^f.
    const float t = z * 1.442695f;
    const float fl = std::floor(t);
    // floor(t) to an integer with saturation, NaN giving 0; |t| < 29 for every clamped argument.
    std::int32_t kk = 0;
    if (fl == fl) kk = fl >= 2147483647.0f ? std::numeric_limits<std::int32_t>::max()
                      : fl <= -2147483648.0f ? std::numeric_limits<std::int32_t>::min()
                                            : static_cast<std::int32_t>(fl);
    const float f = t - fl;
    float p = 0.0013333558f * f;
    p = p + 0.009618129f;
    p = p * f;
    p = p + 0.0555041f;
    p = p * f;
    p = p + 0.2402265f;
    p = p * f;
    p = p + 0.6931472f;
    p = p * f;
    p = p + 1.0f;
    // The biased exponent shifted into bits 23–30 with a zero mantissa is exactly 2^k. Worked: z =
    // 1 gives t ≈ 1.4427, k = 1, f ≈ 0.4427, 2^k = 2 and p ≈ 1.359, so the result is ≈ 2.718.
    const std::uint32_t bits = static_cast<std::uint32_t>(kk + 127) << 23;
    return p * std::bit_cast<float>(bits);
}

// Logistic function through exp_poly; because its argument is clamped to ±20, a large |x| gives a
// value near 0 or 1 instead of overflowing.
inline float sigmoid(float x) { return 1.0f / (exp_poly(-x) + 1.0f); }

}  // namespace

// The gate is capped only from above, up is clamped to [−limit, limit], alpha sharpens the sigmoid
// and up is offset by one. Worked with limit 7 and alpha 1.702: gate 10 and up −9 give g = 7 and u
// = −7, sigmoid(11.9) ≈ 1, so the result is ≈ 7 · (−6) = −42.
float clamped_swiglu(float gate, float up, float limit, float alpha) {
    const float g = std::min(gate, limit);
    const float u = std::min(std::max(up, -limit), limit);
    const float s = sigmoid(alpha * g);
    return (s * g) * (u + 1.0f);
}

namespace {

// SiLU(gate) · up into gate, then its INT16 quantization: the fused pass when the length and the group size
// are multiples of 8, else the scalar form.
void silu_mul_quantize(float* gate, const float* up, std::span<std::int16_t> mid, std::span<float> mid_scales,
                       std::size_t inter, std::size_t group_size) {
    ORVANE_ASSERT_EQ(mid.size(), inter);
    ORVANE_ASSERT_EQ(mid_scales.size(), inter / group_size);
    // Each group of the result gets one scale, so inter must split into whole groups.
    ORVANE_CHECK(inter % group_size == 0, "assertion failed: k % group_size == 0");
    // The vector kernel is taken only when both lengths are multiples of 8: inter 1408 with group
    // 128 takes it, while inter 1400 with group 100 passes the check above but goes to the scalar
    // form.
    if (inter % 8 == 0 && group_size % 8 == 0) {
        k::silu_quantize_int16_avx2(gate, up, mid.data(), mid_scales.data(), inter, group_size);
    } else {
        k::silu_mul_quantize_int16_scalar(gate, up, mid.data(), mid_scales.data(), inter, group_size);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Transposed products.

// One transposed product of the expert's layout (the product checks its arrays against the layout).
void transposed_product(std::span<const std::uint32_t> packed, std::span<const std::uint16_t> scales,
                        std::uint8_t bits, bool tiled, bool parallel, std::span<const std::int16_t> act,
                        std::span<const float> act_scales, std::span<float> out, std::size_t kk, std::size_t n,
                        std::size_t group_size) {
    // kk is the length of act and n the length of out. The layout, made of these two with the
    // group size, the bit width and the tiled flag, tells the kernel how packed and scales are
    // ordered.
    k::matmul_transposed(k::TransposedLayout{kk, n, group_size, bits, tiled}, parallel, packed, scales, act, act_scales,
                         out);
}

// Adds a bias in place. An absent bias is a no-op, and a present one of the wrong length fails
// before any value changes; the error names the projection by `what`.
void add_bias(std::span<float> values, const std::optional<std::vector<float>>& bias, const char* what) {
    if (!bias) return;
    ORVANE_CHECK(bias->size() == values.size(), "{} bias length mismatch: expected {}, got {}", what,
                 values.size(), bias->size());
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = values[i] + (*bias)[i];
}

// The middle of a unified expert: gate/up biases, the activation into the gate half of gate_up, and its INT16
// quantization into mid / mid_scales.
void expert_activation(const UnifiedExpertWeights& expert, std::span<float> gate_up, std::span<std::int16_t> mid,
                       std::span<float> mid_scales, float swiglu_limit, float swiglu_alpha) {
    const std::size_t inter = expert.intermediate_size;
    const std::size_t gs = expert.group_size;
    // Biases go in before the activation because gate and up are its inputs; the two subspans cut
    // gate_up into its gate and up halves.
    add_bias(gate_up.first(inter), expert.gate_bias, "gate");
    add_bias(gate_up.subspan(inter, inter), expert.up_bias, "up");
    float* gate = gate_up.data();
    const float* up = gate_up.data() + inter;
    // A positive limit selects the clamped SwiGLU, computed element by element into the gate half
    // and then quantized. Zero or a negative limit keeps plain SiLU with the fused quantizing
    // kernel.
    if (swiglu_limit > 0.0f) {
        for (std::size_t i = 0; i < inter; ++i) gate[i] = clamped_swiglu(gate[i], up[i], swiglu_limit, swiglu_alpha);
        // The quantizer reads only the gate half, which now holds the activation; the up half is
        // not read again.
        k::quantize_activation_int16_f32(std::span<const float>(gate, inter), gs, mid, mid_scales);
    } else {
        silu_mul_quantize(gate, up, mid, mid_scales, inter, gs);
    }
}

}  // namespace

// One unified expert on one quantized token. W13 turns hidden inputs into 2·inter gate/up values
// in scratch.gate_up, the activation requantizes them into mid_int16, and W2 turns those inter
// values back into hidden outputs in scratch.output, which holds the result on return.
void expert_forward_unified(const UnifiedExpertWeights& expert, std::span<const std::int16_t> act,
                            std::span<const float> act_scales, ExpertScratch& scratch, float swiglu_limit,
                            float swiglu_alpha, bool parallel) {
    const std::size_t hidden = expert.hidden_size;
    const std::size_t inter = expert.intermediate_size;
    const std::size_t gs = expert.group_size;
    // All checks run before the first product writes into the scratch, so a mismatched expert
    // fails with the scratch untouched.
    ORVANE_CHECK(gs != 0 && gs == scratch.group_size,
                 "expert group size {} does not match the scratch's {}", gs, scratch.group_size);
    ORVANE_CHECK(scratch.hidden() == hidden && scratch.inter() == inter && scratch.gate_up.size() == 2 * inter &&
                     scratch.mid_scales.size() == inter / gs,
                 "scratch sized for hidden {} / intermediate {} used for an expert of {} / {}", scratch.hidden(),
                 scratch.inter(), hidden, inter);
    ORVANE_CHECK(act.size() == hidden && act_scales.size() == hidden / gs,
                 "activation of {} values / {} scales given to an expert of hidden size {} (group size {})",
                 act.size(), act_scales.size(), hidden, gs);
    // The same flag selects the layout of both products, so W13 and W2 of one expert must be tiled
    // or plain together.
    const bool tiled = expert.tiled != 0;

    std::span<float> gate_up(scratch.gate_up);
    // W13 reads hidden inputs with hidden / gs scales and writes 2·inter outputs, gate then up.
    transposed_product(expert.w13_packed, expert.w13_scales, expert.w13_bits, tiled, parallel, act, act_scales,
                       gate_up, hidden, 2 * inter, gs);
    expert_activation(expert, gate_up, scratch.mid_int16, scratch.mid_scales, swiglu_limit, swiglu_alpha);
    // W2 reads the requantized intermediate, so it must follow the activation step; its input
    // length is inter and its output length is hidden.
    transposed_product(expert.w2_packed, expert.w2_scales, expert.w2_bits, tiled, parallel, scratch.mid_int16,
                       scratch.mid_scales, scratch.output, inter, hidden, gs);
    // The down bias is added to the final output, after W2.
    add_bias(scratch.output, expert.down_bias, "down");
}

// ---------------------------------------------------------------------------------------------------------
// Row-major products.

namespace {

// rows × cols product of a row-major matrix, serial or row-parallel; the arrays are checked against the
// shape so that the raw kernel never reads past them.
void matmul_integer(const QuantWeight& w, std::span<const std::int16_t> act, std::span<const float> act_scales,
                    std::span<float> out, bool parallel) {
    // Dispatches on the weight's alternative. The INT4 form packs eight values per 32-bit word in
    // `packed`, and any other alternative is read as INT8 bytes from `data`.
    std::visit(
        [&](const auto& q) {
            using Q = std::decay_t<decltype(q)>;
            // The parallel kernels take the spans as they are. Only the serial path below checks
            // lengths in this function, because it passes raw pointers on.
            if (parallel) {
                if constexpr (std::is_same_v<Q, weights::marlin::QuantizedInt4>) {
                    k::matmul_int4_integer_parallel(q, act, act_scales, out);
                } else {
                    k::matmul_int8_integer_parallel(q, act, act_scales, out);
                }
                return;
            }
            k::check_rowmajor_args(act.size(), act_scales.size(), out.size(), q.cols, q.rows, q.group_size);
            // Scales have one entry per group of each row: 1408 rows of 2048 columns with group
            // 128 give 16 groups and 22528 scales.
            const std::size_t groups = q.cols / q.group_size;
            ORVANE_CHECK(q.scales.size() == q.rows * groups, "scales length mismatch: expected {}, got {}",
                         q.rows * groups, q.scales.size());
            if constexpr (std::is_same_v<Q, weights::marlin::QuantizedInt4>) {
                // With eight INT4 values per word, cols must be a multiple of 8 and each row holds
                // cols / 8 words, so 2048 columns give 256 words per row.
                ORVANE_CHECK(q.cols % 8 == 0 && q.packed.size() == q.rows * (q.cols / 8),
                             "packed length mismatch: expected {}, got {}", q.rows * (q.cols / 8), q.packed.size());
                k::expert_matmul_int4_integer(q.packed.data(), q.scales.data(), act.data(), act_scales.data(),
                                              out.data(), q.cols, q.rows, q.group_size);
            } else {
                ORVANE_CHECK(q.data.size() == q.rows * q.cols, "data length mismatch: expected {}, got {}",
                             q.rows * q.cols, q.data.size());
                k::expert_matmul_int8_integer(q.data.data(), q.scales.data(), act.data(), act_scales.data(),
                                              out.data(), q.cols, q.rows, q.group_size);
            }
        },
        w);
}

}  // namespace

// The row-major family keeps gate, up and down as separate matrices. Gate and up map hidden to
// inter and down maps inter back to hidden; the shapes are read from gate, and up and down must
// agree with them.
void expert_forward_integer(const ExpertWeights& expert, std::span<const std::int16_t> act,
                            std::span<const float> act_scales, ExpertScratch& scratch, bool parallel) {
    const std::size_t inter = weights::quant_rows(expert.gate);
    const std::size_t hidden = weights::quant_cols(expert.gate);
    // The group size comes from the scratch, and each of the three weights must use it, because
    // the activation scales passed in were built with it.
    const std::size_t gs = scratch.group_size;
    ORVANE_CHECK(weights::quant_rows(expert.up) == inter && weights::quant_cols(expert.up) == hidden &&
                     weights::quant_rows(expert.down) == hidden && weights::quant_cols(expert.down) == inter,
                 "expert projections disagree: gate [{}, {}], up [{}, {}], down [{}, {}]", inter, hidden,
                 weights::quant_rows(expert.up), weights::quant_cols(expert.up), weights::quant_rows(expert.down),
                 weights::quant_cols(expert.down));
    for (const QuantWeight* w : {&expert.gate, &expert.up, &expert.down})
        ORVANE_CHECK(weights::quant_group_size(*w) == gs, "expert group size {} does not match the scratch's {}",
                     weights::quant_group_size(*w), gs);
    ORVANE_CHECK(scratch.hidden() == hidden && scratch.inter() == inter && scratch.gate.size() == inter &&
                     scratch.up.size() == inter,
                 "scratch sized for hidden {} / intermediate {} used for an expert of {} / {}", scratch.hidden(),
                 scratch.inter(), hidden, inter);

    // Gate and up read the same activation into separate scratch buffers, which the fused
    // activation then combines into mid_int16.
    matmul_integer(expert.gate, act, act_scales, scratch.gate, parallel);
    matmul_integer(expert.up, act, act_scales, scratch.up, parallel);
    silu_mul_quantize(scratch.gate.data(), scratch.up.data(), scratch.mid_int16, scratch.mid_scales, inter, gs);
    // Down reads the requantized intermediate, inter values with inter / gs scales, and writes the
    // hidden-length result into scratch.output; this routine adds no biases.
    matmul_integer(expert.down, scratch.mid_int16, scratch.mid_scales, scratch.output, parallel);
}

// ---------------------------------------------------------------------------------------------------------
// Layer routine.

namespace {

bool numa_usable() {
    // The function-local static asks libnuma once, on first use, and every later call returns the
    // cached answer.
    static const bool usable = ::numa_available() >= 0;
    return usable;
}

int numa_highest_node() {
    // This is −1 when libnuma is unusable and otherwise the highest node id, fixed for the
    // process.
    static const int highest = numa_usable() ? ::numa_max_node() : -1;
    return highest;
}

// Moves the calling thread onto a NUMA node for its lifetime and gives it back its previous CPU set after.
// A node the machine lacks or the kernel refuses (numa_run_on_node fails) leaves the thread where it is:
// the work runs all the same.
class RunOnNode {
public:
    // Nothing is saved or moved unless the node exists and libnuma works; moved_ then stays false
    // and the destructor does nothing.
    explicit RunOnNode(unsigned node) {
        // A node the machine does not have is not tried (libnuma would only warn and fail).
        if (!numa_usable() || node > static_cast<unsigned>(std::max(numa_highest_node(), 0))) return;
        CPU_ZERO(&saved_);
        // The current CPU set is saved before moving so that the destructor can restore exactly
        // that set.
        saved_ok_ = ::sched_getaffinity(0, sizeof(saved_), &saved_) == 0;
        moved_ = ::numa_run_on_node(static_cast<int>(node)) == 0;
    }
    ~RunOnNode() {
        if (!moved_) return;
        // Restoring the saved set comes first. If the set was not saved or cannot be set,
        // numa_run_on_node(-1) lets the thread run on all nodes again.
        if (!saved_ok_ || ::sched_setaffinity(0, sizeof(saved_), &saved_) != 0) (void)::numa_run_on_node(-1);
    }
    // Copies would restore the same affinity twice, so copying is forbidden.
    RunOnNode(const RunOnNode&) = delete;
    RunOnNode& operator=(const RunOnNode&) = delete;

private:
    cpu_set_t saved_{};
    bool saved_ok_ = false;
    bool moved_ = false;
};

// Non-temporal prefetch of a buffer, one every 512 bytes.
template <class T>
void prefetch_nta(std::span<const T> buffer) {
    const char* p = reinterpret_cast<const char*>(buffer.data());
    const std::size_t bytes = buffer.size_bytes();
    // Hints go at offsets 0, 512, 1024, … below the byte size: a 1500-byte buffer gets three and
    // an empty one none. NTA asks the CPU to keep the streamed weights from displacing other
    // cached data.
    for (std::size_t off = 0; off < bytes; off += 512) _mm_prefetch(p + off, _MM_HINT_NTA);
}

// Hints the four arrays of the next unified expert so that their loads start while the current one
// computes; the results do not change.
void prefetch_expert(const UnifiedExpertWeights& e) {
    prefetch_nta(std::span<const std::uint32_t>(e.w13_packed));
    prefetch_nta(std::span<const std::uint16_t>(e.w13_scales));
    prefetch_nta(std::span<const std::uint32_t>(e.w2_packed));
    prefetch_nta(std::span<const std::uint16_t>(e.w2_scales));
}

void prefetch_expert(const ExpertWeights& e) {
    // Each of the three projections prefetches its payload (INT4 words or INT8 bytes) and then its
    // scales.
    for (const QuantWeight* w : {&e.gate, &e.up, &e.down}) {
        std::visit(
            [](const auto& q) {
                using Q = std::decay_t<decltype(q)>;
                if constexpr (std::is_same_v<Q, weights::marlin::QuantizedInt4>) {
                    prefetch_nta(std::span<const std::uint32_t>(q.packed));
                } else {
                    prefetch_nta(std::span<const std::int8_t>(q.data));
                }
                prefetch_nta(std::span<const std::uint16_t>(q.scales));
            },
            *w);
    }
}

// Runs slot_task(i) for the n slots on the pool; with experts placed on two or more nodes, node by node (node
// ids ascending, slots in their order within a node), each task moved onto its expert's node.
template <class Task>
void for_each_slot(const numa::NumaExpertMap* map, std::size_t layer, std::span<const std::size_t> ids,
                   std::size_t n, const Task& slot_task) {
    // NUMA grouping applies only with a map that covers this layer and spans at least two nodes;
    // otherwise all n slots go to the pool at once.
    if (map != nullptr && map->num_nodes >= 2 && layer < map->node_of_expert.size()) {
        const auto groups = map->group_by_node(layer, ids, n);
        // Nodes run one after another, and the slots of one node run in parallel; slots[j].first
        // is the slot index handed to slot_task.
        for (const auto& [node, slots] : groups) {
            pool::parallel_for_each(slots.size(), [&](std::size_t j) {
                // The binding lasts for this one task and is undone when on_node leaves scope, so
                // the pool thread returns to its previous CPU set for later work.
                const RunOnNode on_node(node);
                slot_task(slots[j].first);
            });
        }
    } else {
        pool::parallel_for_each(n, slot_task);
    }
}

// The layer routine shared by both weight families: the layer's experts, its shared expert (or null) and
// the expert routine `run(expert, act, act_scales, scratch, parallel)`.
template <class Expert, class Run>
void run_layer(const MoeLayerCall& call, std::span<const Expert> experts, const Expert* shared, Run&& run) {
    // The store and the scratch were checked non-null by check_call before either dereference.
    const WeightStore& store = *call.store;
    ExpertScratch& scratch = *call.scratch;
    const std::size_t n = call.expert_ids.size();
    const std::size_t hidden = store.config.hidden_size;

    // Preconditions, all before anything is written.
    ORVANE_ASSERT_EQ(n, call.weights.size());
    ORVANE_ASSERT_EQ(call.activation.size(), hidden);
    ORVANE_ASSERT_EQ(call.output.size(), hidden);
    ORVANE_CHECK(scratch.hidden() == hidden && scratch.act_int16.size() == hidden,
                 "main scratch sized for hidden {} used with hidden {}", scratch.hidden(), hidden);
    // Every expert id is checked before the token is quantized or the output is cleared.
    for (std::size_t i = 0; i < n; ++i)
        ORVANE_CHECK(call.expert_ids[i] < experts.size(),
                     "index out of bounds: the len is {} but the index is {} (layer {}, slot {})", experts.size(),
                     call.expert_ids[i], call.layer, i);

    // Step 2: quantize the token once; the buffers are read by every expert below.
    kernel::avx2::quantize_activation_int16(call.activation, scratch.group_size, scratch.act_int16,
                                            scratch.act_scales);
    // act and act_scales view the main scratch. The expert routines write its gate_up, gate, up,
    // mid and output buffers but not these, so the views stay valid for every expert and for the
    // shared copy below.
    const std::span<const std::int16_t> act(scratch.act_int16);
    const std::span<const float> act_scales(scratch.act_scales);

    float* out = call.output.data();
    // The output is zeroed because both schedules add into it.
    std::fill(call.output.begin(), call.output.end(), 0.0f);

    // The parallel schedule needs one scratch per slot, since experts running at once cannot share
    // buffers. With a single slot or too small a pool, the serial loop runs instead.
    const bool parallel_schedule = n > 1 && call.parallel && call.scratch_pool.size() >= n;
    if (parallel_schedule) {
        const auto slot_task = [&](std::size_t i) {
            // Slot i always uses scratch_pool[i] and runs its products with parallel = true, so
            // each expert's own kernels may also spread over the pool.
            run(experts[call.expert_ids[i]], act, act_scales, call.scratch_pool[i], true);
        };
        for_each_slot(call.numa_map, call.layer, call.expert_ids, n, slot_task);
        // The weighted outputs are added after all slots finish and in slot order, so the sum does
        // not depend on which task finished first.
        for (std::size_t i = 0; i < n; ++i) {
            const float w = call.weights[i];
            const float* o = call.scratch_pool[i].output.data();
            for (std::size_t j = 0; j < hidden; ++j) out[j] = o[j] * w + out[j];
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            // The serial loop reuses one scratch, so each output is folded into out before the
            // next expert overwrites it. The next expert's weights are prefetched before the
            // current one runs.
            if (i + 1 < n) prefetch_expert(experts[call.expert_ids[i + 1]]);
            run(experts[call.expert_ids[i]], act, act_scales, scratch, false);
            const float w = call.weights[i];
            const float* o = scratch.output.data();
            for (std::size_t j = 0; j < hidden; ++j) out[j] = out[j] + o[j] * w;
        }
    }

    // Shared expert: out = routed · routed_scaling_factor + shared.
    if (shared != nullptr && call.shared_scratch != nullptr) {
        ExpertScratch& s = *call.shared_scratch;
        ORVANE_CHECK(s.act_int16.size() == hidden && s.act_scales.size() == act_scales.size() &&
                         s.group_size == scratch.group_size,
                     "shared scratch sized for hidden {} (group size {}) used with hidden {} (group size {})",
                     s.act_int16.size(), s.group_size, hidden, scratch.group_size);
        // The quantized token is copied into the shared scratch so that the shared expert reads
        // only its own buffers.
        std::copy(act.begin(), act.end(), s.act_int16.begin());
        std::copy(act_scales.begin(), act_scales.end(), s.act_scales.begin());
        run(*shared, std::span<const std::int16_t>(s.act_int16), std::span<const float>(s.act_scales), s,
            call.parallel);
        // Worked: factor 2.5, a routed sum of 0.4 and a shared output of 0.1 give 0.4 · 2.5 + 0.1
        // = 1.1. With no slots (n = 0) the routed sum is 0 and out is the shared output alone.
        const float factor = store.config.routed_scaling_factor;
        const float* o = s.output.data();
        for (std::size_t j = 0; j < hidden; ++j) out[j] = out[j] * factor + o[j];
    }
}

void check_call(const MoeLayerCall& call) {
    // The layer routines dereference both pointers without further tests, so both are checked
    // first.
    ORVANE_CHECK(call.store != nullptr, "MoE layer call without a weight store");
    ORVANE_CHECK(call.scratch != nullptr, "MoE layer call without a scratch");
}

}  // namespace

void moe_forward_unified(const MoeLayerCall& call) {
    check_call(call);
    const WeightStore& store = *call.store;
    // Only the CPU layout is computable by the transposed kernels; the Marlin arrays have the same word
    // counts in another order and would give wrong results silently.
    ORVANE_CHECK(!store.experts_cpu.empty(),
                 "No CPU-layout experts loaded: the Marlin-layout GPU experts cannot be computed on the CPU");
    ORVANE_CHECK(call.layer < store.experts_cpu.size(),
                 "index out of bounds: the len is {} but the index is {} (MoE layer)", store.experts_cpu.size(),
                 call.layer);
    const auto& experts = store.experts_cpu[call.layer];
    // A layer beyond the end of the shared-expert list has no shared expert.
    const UnifiedExpertWeights* shared =
        call.layer < store.shared_experts_cpu.size() ? &store.shared_experts_cpu[call.layer] : nullptr;
    const float limit = store.config.swiglu_limit;
    const float alpha = store.config.swiglu_alpha;
    // limit and alpha are read from the config once and captured by value, so every expert of the
    // call uses the same pair.
    run_layer<UnifiedExpertWeights>(
        call, experts, shared,
        [limit, alpha](const UnifiedExpertWeights& e, std::span<const std::int16_t> act,
                       std::span<const float> scales, ExpertScratch& s, bool parallel) {
            expert_forward_unified(e, act, scales, s, limit, alpha, parallel);
        });
}

namespace {

template <class T>
std::span<T> grown(std::vector<T>& v, std::size_t count) {
    if (v.size() < count) v.resize(count);
    return std::span<T>(v.data(), count);
}

// Runs task(run, range) for every column range of every run's matrix (`layout_of(run)`): one flat list of
// tasks on the pool when `parallel` (each streams one range of one expert for all its rows), else in order.
template <class LayoutOf, class Task>
void for_each_range(std::span<const ExpertRun> runs, std::vector<std::size_t>& first_task, bool parallel,
                    const LayoutOf& layout_of, const Task& task) {
    // first_task holds prefix sums of each run's tile count: runs of 3, 5 and 2 tiles give {0, 3,
    // 8, 10}, ten tasks in all.
    first_task.assign(1, 0);
    for (const ExpertRun& r : runs) first_task.push_back(first_task.back() + layout_of(r).tiles());
    const auto run_task = [&](std::size_t t) {
        // upper_bound finds the run that holds task t: t = 4 falls before 8, so run 1, range 4 − 3
        // = 1. A run with zero tiles adds a repeated entry and is never picked.
        const std::size_t r = static_cast<std::size_t>(
            std::upper_bound(first_task.begin(), first_task.end(), t) - first_task.begin() - 1);
        task(runs[r], t - first_task[r]);
    };
    if (parallel) {
        // parallel_for hands out [begin, end) chunks of the flat list, so ranges of different
        // experts can run side by side.
        pool::parallel_for(first_task.back(), [&](std::size_t begin, std::size_t end) {
            for (std::size_t t = begin; t < end; ++t) run_task(t);
        });
    } else {
        for (std::size_t t = 0; t < first_task.back(); ++t) run_task(t);
    }
}

// The experts of a batch, all rows of each: W13 for every row (one flat task list over every expert's column
// ranges), the activation of every row, W2 for every row (a second flat task list), the down biases. Every
// array is checked before the first product.
// Adds the seconds since the last lap to a phase of `times` (when set) and starts the next.
class PhaseClock {
public:
    // With no times target the clock never reads the time, so untimed calls pay nothing for it.
    explicit PhaseClock(BatchPhaseTimes* times) : times_(times) {
        if (times_ != nullptr) last_ = std::chrono::steady_clock::now();
    }
    // phase is a member pointer into BatchPhaseTimes. Elapsed seconds are added, so a target
    // reused across calls accumulates them.
    void lap(double BatchPhaseTimes::*phase) {
        if (times_ == nullptr) return;
        const auto now = std::chrono::steady_clock::now();
        times_->*phase += std::chrono::duration<double>(now - last_).count();
        last_ = now;
    }

private:
    BatchPhaseTimes* times_;
    std::chrono::steady_clock::time_point last_{};
};

// Each run's vectors serve two roles. For W13 each entry holds one row's act and act_scales, plus
// the output set below. After the activation, the same entry is rewritten to the row's mid,
// mid_scales and hidden-length output for W2.
void expert_forward_runs(std::span<ExpertRun> runs, std::vector<std::size_t>& first_task, float limit, float alpha,
                         bool parallel, PhaseClock& clock) {
    for (ExpertRun& r : runs) {
        const std::size_t inter = r.expert->intermediate_size;
        // Row i's W13 output is slice i of the run's gate_up, 2·inter long: with inter 1408, row 2
        // starts at 5632.
        for (std::size_t i = 0; i < r.vectors.size(); ++i) r.vectors[i].output = r.gate_up.subspan(i * 2 * inter, 2 * inter);
        // Every run is checked against its W13 layout before the first W13 task starts.
        k::check_transposed_multi(r.w13(), r.expert->w13_packed, r.expert->w13_scales, r.vectors);
    }
    for_each_range(runs, first_task, parallel, [](const ExpertRun& r) { return r.w13(); },
                   [](const ExpertRun& r, std::size_t c) {
                       k::matmul_transposed_multi_range(r.w13(), r.expert->w13_packed, r.expert->w13_scales,
                                                        r.vectors, c);
                   });
    clock.lap(&BatchPhaseTimes::gate_up);
    // The activation of every row: rows are independent, so they are split over the pool when `parallel` (a
    // batch of 64 tokens has 512 of them).
    const auto activate = [&](std::size_t r) {
        // Each task takes one run and walks all its rows. Row i's mid and scales are slices
        // i·inter and i·groups of the run's buffers.
        ExpertRun& run = runs[r];
        const std::size_t hidden = run.expert->hidden_size, inter = run.expert->intermediate_size;
        const std::size_t groups = inter / run.expert->group_size;
        for (std::size_t i = 0; i < run.vectors.size(); ++i) {
            const auto mid = run.mid.subspan(i * inter, inter);
            const auto mid_scales = run.mid_scales.subspan(i * groups, groups);
            expert_activation(*run.expert, run.gate_up.subspan(i * 2 * inter, 2 * inter), mid, mid_scales, limit,
                              alpha);
            // The entry is rewritten only after its gate_up slice has been consumed, since W13 has
            // already finished.
            run.vectors[i] = {mid, mid_scales, run.output.subspan(i * hidden, hidden)};
        }
    };
    if (parallel) {
        pool::parallel_for_each(runs.size(), activate);
    } else {
        for (std::size_t r = 0; r < runs.size(); ++r) activate(r);
    }
    // The W2 checks can only run now, once the activation has set the vectors, and they run before
    // any W2 task.
    for (ExpertRun& r : runs) k::check_transposed_multi(r.w2(), r.expert->w2_packed, r.expert->w2_scales, r.vectors);
    clock.lap(&BatchPhaseTimes::activation);
    for_each_range(runs, first_task, parallel, [](const ExpertRun& r) { return r.w2(); },
                   [](const ExpertRun& r, std::size_t c) {
                       k::matmul_transposed_multi_range(r.w2(), r.expert->w2_packed, r.expert->w2_scales, r.vectors,
                                                        c);
                   });
    // Down biases are added row by row once every W2 range has finished.
    for (ExpertRun& r : runs)
        for (std::size_t i = 0; i < r.vectors.size(); ++i)
            add_bias(r.output.subspan(i * r.expert->hidden_size, r.expert->hidden_size), r.expert->down_bias, "down");
    clock.lap(&BatchPhaseTimes::down);
}

}  // namespace

// slot_start gives each token's slots as [slot_start[t], slot_start[t + 1]): with 2 tokens and
// slot_start {0, 2, 3}, token 0 has slots 0 and 1 and token 1 has slot 2. Every check runs before
// any buffer is written.
void moe_forward_unified_batch(const MoeBatchCall& call) {
    ORVANE_CHECK(call.store != nullptr && call.scratch != nullptr, "MoE batch call without a weight store or scratch");
    const WeightStore& store = *call.store;
    BatchScratch& bs = *call.scratch;
    ORVANE_CHECK(!store.experts_cpu.empty(),
                 "No CPU-layout experts loaded: the Marlin-layout GPU experts cannot be computed on the CPU");
    ORVANE_CHECK(call.layer < store.experts_cpu.size(),
                 "index out of bounds: the len is {} but the index is {} (MoE layer)", store.experts_cpu.size(),
                 call.layer);
    const std::span<const UnifiedExpertWeights> experts(store.experts_cpu[call.layer]);
    const std::size_t hidden = store.config.hidden_size;
    const std::size_t gs = store.group_size;
    const std::size_t tokens = call.tokens;
    ORVANE_CHECK(gs != 0, "MoE batch call with a zero group size");
    ORVANE_ASSERT_EQ(call.slot_start.size(), tokens + 1);
    ORVANE_ASSERT_EQ(call.activation.size(), size_mul(tokens, hidden));
    ORVANE_ASSERT_EQ(call.output.size(), size_mul(tokens, hidden));
    // The last slot start is the total slot count, which the ids and weights must match.
    const std::size_t slots = call.slot_start[tokens];
    ORVANE_ASSERT_EQ(call.expert_ids.size(), slots);
    ORVANE_ASSERT_EQ(call.weights.size(), slots);
    // Starting at zero and never decreasing keeps each token's range valid; equal neighbours mark
    // a token with no slots.
    ORVANE_CHECK(call.slot_start[0] == 0 && std::is_sorted(call.slot_start.begin(), call.slot_start.end()),
                 "MoE batch call with unordered slot starts");
    const std::size_t inter = store.config.moe_intermediate_size;
    for (std::size_t t = 0; t < tokens; ++t)
        for (std::size_t s = call.slot_start[t]; s < call.slot_start[t + 1]; ++s)
            ORVANE_CHECK(call.expert_ids[s] < experts.size(),
                         "index out of bounds: the len is {} but the index is {} (layer {}, slot {})", experts.size(),
                         call.expert_ids[s], call.layer, s - call.slot_start[t]);
    // Every selected expert must match the model shape, because the batch buffers below are sized
    // from the config rather than from each expert.
    for (std::size_t s = 0; s < slots; ++s) {
        const UnifiedExpertWeights& e = experts[call.expert_ids[s]];
        ORVANE_CHECK(e.hidden_size == hidden && e.intermediate_size == inter && e.group_size == gs,
                     "scratch sized for hidden {} / intermediate {} used for an expert of {} / {}", hidden, inter,
                     e.hidden_size, e.intermediate_size);
    }
    const UnifiedExpertWeights* shared = call.shared && call.layer < store.shared_experts_cpu.size()
                                             ? &store.shared_experts_cpu[call.layer]
                                             : nullptr;
    // The shared expert's intermediate length is n_shared_experts times the routed one.
    const std::size_t shared_inter = store.config.n_shared_experts * inter;
    if (shared != nullptr)
        ORVANE_CHECK(shared->hidden_size == hidden && shared->intermediate_size == shared_inter &&
                         shared->group_size == gs,
                     "scratch sized for hidden {} / intermediate {} used for an expert of {} / {}", hidden,
                     shared_inter, shared->hidden_size, shared->intermediate_size);

    PhaseClock clock(call.times);

    // Every token quantized once.
    const std::size_t hgroups = hidden / gs;
    // The batch buffers live in BatchScratch across calls and only grow, so a batch no larger than
    // an earlier one allocates nothing.
    const auto act = grown(bs.act_int16, size_mul(tokens, hidden));
    const auto act_scales = grown(bs.act_scales, size_mul(tokens, hgroups));
    // Each token quantizes into its own row of act and act_scales, so tokens can be quantized in
    // parallel.
    const auto quantize = [&](std::size_t t) {
        k::quantize_activation_int16(call.activation.subspan(t * hidden, hidden), gs, act.subspan(t * hidden, hidden),
                                     act_scales.subspan(t * hgroups, hgroups));
    };
    if (call.parallel) {
        pool::parallel_for_each(tokens, quantize);
    } else {
        for (std::size_t t = 0; t < tokens; ++t) quantize(t);
    }

    // The slots ordered by expert, slot order kept within an expert: one run per distinct expert.
    const auto token_of = grown(bs.token_of, slots);
    const auto order = grown(bs.order, slots);
    // token_of maps each slot back to its token.
    for (std::size_t t = 0; t < tokens; ++t)
        for (std::size_t s = call.slot_start[t]; s < call.slot_start[t + 1]; ++s) token_of[s] = static_cast<uint32_t>(t);
    for (std::size_t s = 0; s < slots; ++s) order[s] = static_cast<uint32_t>(s);
    // The stable sort by expert id keeps slot order within each expert. Worked: ids {5, 2, 5} give
    // order {1, 0, 2}.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return call.expert_ids[a] < call.expert_ids[b]; });
    bs.runs.clear();
    // runs records each position where the expert id changes, plus an end mark. For order {1, 0,
    // 2} it becomes {0, 1, 3}: rows [0, 1) for expert 2 and rows [1, 3) for expert 5.
    for (std::size_t i = 0; i < slots; ++i)
        if (i == 0 || call.expert_ids[order[i]] != call.expert_ids[order[i - 1]]) bs.runs.push_back(i);
    bs.runs.push_back(slots);

    // Rows of a run are the run's positions in `order`: row i of the batch buffers belongs to slot order[i]. The
    // shared expert, when computed, is one more run over the tokens that have slots, with its own buffers.
    const std::size_t igroups = inter / gs;
    const std::size_t distinct = bs.runs.size() - 1;
    // vectors has room for every slot row plus one shared row per token. gate_up, mid, mid_scales
    // and slot_output have one row per slot, indexed by position in order.
    const auto vectors = grown(bs.vectors, slots + tokens);
    const auto gate_up = grown(bs.gate_up, size_mul(slots, 2 * inter));
    const auto mid = grown(bs.mid_int16, size_mul(slots, inter));
    const auto mid_scales = grown(bs.mid_scales, size_mul(slots, igroups));
    const auto slot_output = grown(bs.slot_output, size_mul(slots, hidden));
    // One extra entry is kept for the shared run even when the layer has none.
    const auto runs = grown(bs.expert_runs, distinct + 1);
    for (std::size_t r = 0; r < distinct; ++r) {
        const std::size_t begin = bs.runs[r], count = bs.runs[r + 1] - begin;
        for (std::size_t i = begin; i < begin + count; ++i) {
            // Each row points at its token's quantized activation; its outputs are set later by
            // expert_forward_runs.
            const std::size_t t = token_of[order[i]];
            vectors[i].act = act.subspan(t * hidden, hidden);
            vectors[i].act_scales = act_scales.subspan(t * hgroups, hgroups);
        }
        // The run's expert is that of its first row, since all rows of a run share it; its buffers
        // are the contiguous rows begin to begin + count.
        runs[r] = {&experts[call.expert_ids[order[begin]]], vectors.subspan(begin, count),
                   gate_up.subspan(begin * 2 * inter, count * 2 * inter), mid.subspan(begin * inter, count * inter),
                   mid_scales.subspan(begin * igroups, count * igroups),
                   slot_output.subspan(begin * hidden, count * hidden)};
    }
    // shared_rows counts the tokens with at least one slot, and only those get a shared row.
    std::size_t shared_rows = 0;
    if (shared != nullptr) {
        for (std::size_t t = 0; t < tokens; ++t) {
            if (call.slot_start[t + 1] == call.slot_start[t]) continue;
            vectors[slots + shared_rows].act = act.subspan(t * hidden, hidden);
            vectors[slots + shared_rows].act_scales = act_scales.subspan(t * hgroups, hgroups);
            ++shared_rows;
        }
        const std::size_t sgroups = shared_inter / gs;
        // The shared run has its own buffers, sized for shared_inter, apart from the routed rows.
        runs[distinct] = {shared, vectors.subspan(slots, shared_rows),
                          grown(bs.shared_gate_up, size_mul(shared_rows, 2 * shared_inter)),
                          grown(bs.shared_mid, size_mul(shared_rows, shared_inter)),
                          grown(bs.shared_mid_scales, size_mul(shared_rows, sgroups)),
                          grown(bs.shared_output, size_mul(shared_rows, hidden))};
    }
    clock.lap(&BatchPhaseTimes::prepare);
    // The entry after the routed runs is passed only when the shared run exists.
    expert_forward_runs(runs.first(distinct + (shared != nullptr ? 1 : 0)), bs.first_task, store.config.swiglu_limit,
                        store.config.swiglu_alpha, call.parallel, clock);

    // Each token's weighted sum in slot order (row of slot s: its position in `order`), then the shared expert.
    std::fill(call.output.begin(), call.output.end(), 0.0f);
    // Asking for the same count never resizes, so row_of overwrites token_of in place and the
    // other spans stay valid.
    const auto row_of = grown(bs.token_of, slots);  // reused: token_of is no longer needed
    // row_of inverts order: for order {1, 0, 2}, slot 1 reads row 0, slot 0 row 1 and slot 2 row
    // 2.
    for (std::size_t i = 0; i < slots; ++i) row_of[order[i]] = static_cast<uint32_t>(i);
    const float factor = store.config.routed_scaling_factor;
    // The shared expert's row of token t: the tokens with slots before it.
    const auto shared_row_of = grown(bs.shared_row_of, tokens);
    // Worked: slot_start {0, 2, 2, 3} gives shared rows {0, 1, 1}. Token 1 has no slots, and
    // combine never reads its entry.
    for (std::size_t t = 0, row = 0; t < tokens; ++t) {
        shared_row_of[t] = static_cast<uint32_t>(row);
        if (call.slot_start[t + 1] != call.slot_start[t]) ++row;
    }
    // Each task writes only its own token's output row, so tokens combine in parallel; a token's
    // slots are summed in slot order, as in the single-token routine.
    const auto combine = [&](std::size_t t) {
        // A token with no slots keeps a zero output and gets no shared-expert term either.
        if (call.slot_start[t + 1] == call.slot_start[t]) return;
        float* out = call.output.data() + t * hidden;
        for (std::size_t s = call.slot_start[t]; s < call.slot_start[t + 1]; ++s) {
            const float w = call.weights[s];
            const float* o = slot_output.data() + row_of[s] * hidden;
            for (std::size_t j = 0; j < hidden; ++j) out[j] = o[j] * w + out[j];
        }
        // The shared output row is mixed in only after all routed slots of the token, since the
        // factor scales their sum.
        if (shared == nullptr) return;
        const float* o = runs[distinct].output.data() + shared_row_of[t] * hidden;
        for (std::size_t j = 0; j < hidden; ++j) out[j] = out[j] * factor + o[j];
    };
    if (call.parallel) {
        pool::parallel_for_each(tokens, combine);
    } else {
        for (std::size_t t = 0; t < tokens; ++t) combine(t);
    }
    clock.lap(&BatchPhaseTimes::combine);
}

void moe_forward(const MoeLayerCall& call) {
    check_call(call);
    const WeightStore& store = *call.store;
    ORVANE_CHECK(call.layer < store.experts.size(),
                 "index out of bounds: the len is {} but the index is {} (MoE layer)", store.experts.size(),
                 call.layer);
    // The row-major family reads store.experts and has no CPU-layout check; otherwise it uses the
    // same layer routine with expert_forward_integer.
    const auto& experts = store.experts[call.layer];
    const ExpertWeights* shared =
        call.layer < store.shared_experts.size() ? &store.shared_experts[call.layer] : nullptr;
    run_layer<ExpertWeights>(call, experts, shared,
                             [](const ExpertWeights& e, std::span<const std::int16_t> act,
                                std::span<const float> scales, ExpertScratch& s, bool parallel) {
                                 expert_forward_integer(e, act, scales, s, parallel);
                             });
}

// ---------------------------------------------------------------------------------------------------------
// GGUF-native layer routine.

namespace {

void prefetch_expert(const weights::GgufExpertWeights& e) {
    // Hints the raw bytes of the next expert's three matrices for the serial loop.
    prefetch_nta(std::span<const std::uint8_t>(e.gate));
    prefetch_nta(std::span<const std::uint8_t>(e.up));
    prefetch_nta(std::span<const std::uint8_t>(e.down));
}

}  // namespace

// The GGUF family takes the token as 16-bit values and hands them unchanged to each expert, with
// no INT16 quantize step here. The schedule, the slot-order combine and the shared term follow
// run_layer.
void moe_forward_gguf(const MoeGgufLayerCall& call) {
    ORVANE_CHECK(call.store != nullptr, "MoE layer call without a weight store");
    ORVANE_CHECK(call.scratch != nullptr, "MoE layer call without a scratch");
    const WeightStore& store = *call.store;
    ORVANE_CHECK(call.layer < store.experts_gguf.size(),
                 "index out of bounds: the len is {} but the index is {} (MoE layer)", store.experts_gguf.size(),
                 call.layer);
    const auto& experts = store.experts_gguf[call.layer];
    const weights::GgufExpertWeights* shared =
        call.layer < store.shared_experts_gguf.size() ? &store.shared_experts_gguf[call.layer] : nullptr;
    const std::size_t n = call.expert_ids.size();
    const std::size_t hidden = store.config.hidden_size;

    // Preconditions, all before anything is written.
    ORVANE_ASSERT_EQ(n, call.weights.size());
    ORVANE_ASSERT_EQ(call.activation.size(), hidden);
    ORVANE_ASSERT_EQ(call.output.size(), hidden);
    for (std::size_t i = 0; i < n; ++i) {
        ORVANE_CHECK(call.expert_ids[i] < experts.size(),
                     "index out of bounds: the len is {} but the index is {} (layer {}, slot {})", experts.size(),
                     call.expert_ids[i], call.layer, i);
        // Each selected expert's hidden size must equal the model's, since its output is summed
        // into a hidden-length buffer.
        ORVANE_CHECK(experts[call.expert_ids[i]].hidden_size == hidden,
                     "GGUF expert {} of layer {} has hidden size {}, the model {}", call.expert_ids[i], call.layer,
                     experts[call.expert_ids[i]].hidden_size, hidden);
    }
    if (shared != nullptr)
        ORVANE_CHECK(shared->hidden_size == hidden, "GGUF shared expert of layer {} has hidden size {}, the model {}",
                     call.layer, shared->hidden_size, hidden);

    float* out = call.output.data();
    std::fill(call.output.begin(), call.output.end(), 0.0f);
    const std::span<const std::uint16_t> x = call.activation;

    // As in run_layer, the parallel schedule needs one scratch per slot and at least two slots.
    const bool parallel_schedule = n > 1 && call.parallel && call.scratch_pool.size() >= n;
    if (parallel_schedule) {
        const auto slot_task = [&](std::size_t i) {
            gguf::expert_forward_gguf(experts[call.expert_ids[i]], x, call.scratch_pool[i]);
        };
        for_each_slot(call.numa_map, call.layer, call.expert_ids, n, slot_task);
        for (std::size_t i = 0; i < n; ++i) {
            const float w = call.weights[i];
            // A GGUF expert leaves its result in expert_out, which the loop reads in slot order
            // after all tasks finish.
            const float* o = call.scratch_pool[i].expert_out.data();
            for (std::size_t j = 0; j < hidden; ++j) out[j] = o[j] * w + out[j];
        }
    } else {
        gguf::GgufScratch& scratch = *call.scratch;
        for (std::size_t i = 0; i < n; ++i) {
            // In the serial loop one scratch is reused, so each result is folded in before the
            // next expert runs.
            if (i + 1 < n) prefetch_expert(experts[call.expert_ids[i + 1]]);
            gguf::expert_forward_gguf(experts[call.expert_ids[i]], x, scratch);
            const float w = call.weights[i];
            const float* o = scratch.expert_out.data();
            for (std::size_t j = 0; j < hidden; ++j) out[j] = out[j] + o[j] * w;
        }
    }

    if (shared != nullptr && call.shared_scratch != nullptr) {
        gguf::GgufScratch& s = *call.shared_scratch;
        // The shared expert reads the same x through its own scratch, and no copy is needed
        // because x is never written.
        gguf::expert_forward_gguf(*shared, x, s);
        const float factor = store.config.routed_scaling_factor;
        const float* o = s.expert_out.data();
        for (std::size_t j = 0; j < hidden; ++j) out[j] = out[j] * factor + o[j];
    }
}

// ---------------------------------------------------------------------------------------------------------
// Tiled repack.

namespace {

// The tiled form of a plain matrix, written straight into its final array.
HugeVector<std::uint32_t> tile_packed(const HugeVector<std::uint32_t>& packed, const k::TransposedLayout& plain) {
    // Only 4- and 8-bit weights have a tiled form here.
    ORVANE_CHECK(plain.bits == 4 || plain.bits == 8, "Unsupported expert weight width: {} bits (4 or 8)", plain.bits);
    ORVANE_CHECK(packed.size() == plain.packed_words(), "tiled repack: packed length mismatch: expected {}, got {}",
                 plain.packed_words(), packed.size());
    // The output is sized from the tiled layout of the same shape rather than from the plain
    // array.
    HugeVector<std::uint32_t> out(k::TransposedLayout{plain.k, plain.n, plain.group_size, plain.bits, true}.packed_words());
    k::repack_tiled_packed_into(packed, plain, out);
    return out;
}

HugeVector<std::uint16_t> tile_scales(const HugeVector<std::uint16_t>& scales, const k::TransposedLayout& plain) {
    ORVANE_CHECK(scales.size() == plain.scale_count(), "tiled repack: scales length mismatch: expected {}, got {}",
                 plain.scale_count(), scales.size());
    HugeVector<std::uint16_t> out(k::TransposedLayout{plain.k, plain.n, plain.group_size, plain.bits, true}.scale_count());
    k::repack_tiled_scales_into(scales, plain, out);
    return out;
}

// W13 maps hidden to 2·inter and W2 maps inter to hidden, so their plain layouts are {hidden,
// 2·inter} and {inter, hidden}. The expert is taken as plain, which its caller ensures by skipping
// tiled ones.
void tile_expert(UnifiedExpertWeights& e) {
    const std::size_t hidden = e.hidden_size;
    const std::size_t inter = e.intermediate_size;
    const std::size_t gs = e.group_size;
    ORVANE_CHECK(gs != 0, "tiled repack: expert group size is zero");
    // Build all four first, so that a failure leaves the expert untouched.
    const k::TransposedLayout w13_layout{hidden, 2 * inter, gs, e.w13_bits, false};
    const k::TransposedLayout w2_layout{inter, hidden, gs, e.w2_bits, false};
    HugeVector<std::uint32_t> w13 = tile_packed(e.w13_packed, w13_layout);
    HugeVector<std::uint16_t> w13s = tile_scales(e.w13_scales, w13_layout);
    HugeVector<std::uint32_t> w2 = tile_packed(e.w2_packed, w2_layout);
    HugeVector<std::uint16_t> w2s = tile_scales(e.w2_scales, w2_layout);
    // The arrays are replaced only after all four repacks succeed, and tiled is set last so that
    // the flag matches the arrays.
    e.w13_packed = std::move(w13);
    e.w13_scales = std::move(w13s);
    e.w2_packed = std::move(w2);
    e.w2_scales = std::move(w2s);
    e.tiled = 1;
}

}  // namespace

// Layers go one after another and the experts of a layer in parallel, each task changing only its
// own expert. Tiled experts are skipped, so a second call converts nothing and returns 0.
std::size_t repack_experts_to_tiled(WeightStore& store) {
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<std::size_t> converted{0};
    for (auto& layer : store.experts_cpu) {
        pool::parallel_for_each(layer.size(), [&](std::size_t e) {
            UnifiedExpertWeights& expert = layer[e];
            if (expert.tiled != 0) return;
            tile_expert(expert);
            // Relaxed ordering is enough because the counter carries no other data; only its total
            // is read.
            converted.fetch_add(1, std::memory_order_relaxed);
        });
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::size_t count = converted.load();
    // The logged and returned count covers only experts converted by this call.
    log::moe().info("Repacked {} experts to tiled layout in {:.1f}s", count, seconds);
    return count;
}

}  // namespace orvane::moe
