/*
 * Converts one expert's row-major quantized gate, up and down matrices into a fused w13 array
 * (gate and up as the two halves of 2I outputs) and a w2 array, either in the CPU transposed
 * layout or through the Marlin repackers, and reads such CPU records back from cache bytes. Every
 * conversion first runs check_expert, so the transposes that follow can index their sources
 * without further checks. All CPU transposes go through transpose_blocked, which writes each
 * source column as an output row whose width (stride) is the output count N. Byte and element
 * counts come from kernel::avx2::TransposedLayout. The readers take four arrays in the fixed order
 * w13 packed, w13 scales, w2 packed, w2 scales, and advance the caller's offset only after all
 * four are read.
 */
#include "weights/unified.hpp"

#include <algorithm>

#include <cstring>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/checked.hpp"
#include "kernel/avx2/layout.hpp"
#include "kernel/avx2/transposed.hpp"
#include "core/errors.hpp"

namespace orvane::weights {

namespace {

using marlin::QuantizedInt4;
using marlin::QuantizedInt8;

// Byte counts of one matrix of N outputs and K inputs in the CPU layout (plain, as cached).
std::pair<std::uint64_t, std::uint64_t> matrix_bytes(std::uint64_t n, std::uint64_t k, std::uint64_t group_size,
                                                     std::uint8_t bits) {
    // K is passed before N, so the inputs k come ahead of the outputs n; false selects the untiled
    // form that the cache stores. The pair is {packed bytes, scale bytes}.
    const kernel::avx2::TransposedLayout layout{k, n, group_size, bits, false};
    return {layout.packed_bytes(), layout.scale_bytes()};
}

// The shape every conversion relies on: gate and up [I, H], down [H, I], one group size, H and I multiples
// of it (and of 8 when any matrix is INT4), arrays as long as their shapes say. Gate and up share a width;
// down may have another.
template <class Q>
std::uint64_t stored_values(const Q& q) {
    // INT4 stores eight nibbles in each packed element, so the value count is elements × 8; e.g. a
    // [4, 16] matrix holds 8 words and 64 values. INT8 stores one level per element.
    if constexpr (std::is_same_v<Q, QuantizedInt4>)
        return q.packed.size() * 8;
    else
        return q.data.size();
}

template <class G, class D>
void check_expert(const G& gate, const G& up, const D& down) {
    // Gate's shape sets the expected I, H and gs, and up and down are compared against it.
    const std::uint64_t inter = gate.rows;
    const std::uint64_t hidden = gate.cols;
    const std::uint64_t gs = gate.group_size;
    // Down must have the swapped shape [H, I], because it maps the intermediate back to the hidden
    // size.
    ORVANE_CHECK(up.rows == inter && up.cols == hidden && down.rows == hidden && down.cols == inter,
                 "expert shapes disagree: gate [{}, {}], up [{}, {}], down [{}, {}]", gate.rows, gate.cols, up.rows,
                 up.cols, down.rows, down.cols);
    // gs is tested for zero here, before the modulo checks below divide by it.
    ORVANE_CHECK(gs != 0 && up.group_size == gs && down.group_size == gs,
                 "expert group sizes disagree or are zero: gate {}, up {}, down {}", gs, up.group_size,
                 down.group_size);
    ORVANE_CHECK(hidden % gs == 0 && inter % gs == 0, "hidden ({}) and intermediate ({}) must be divisible by {}",
                 hidden, inter, gs);
    // This runs only when some matrix is INT4, because INT4 rows are counted in eight-value words
    // (H/8 and I/8).
    if (std::is_same_v<G, QuantizedInt4> || std::is_same_v<D, QuantizedInt4>)
        ORVANE_CHECK(hidden % 8 == 0 && inter % 8 == 0, "hidden ({}) and intermediate ({}) must be divisible by 8",
                     hidden, inter);
    const std::uint64_t matrix = size_mul(inter, hidden);
    const std::uint64_t groups = matrix / gs;
    // Each group of gs consecutive values along a row has one scale, so the scale count must equal
    // matrix / gs.
    auto check = [&](std::uint64_t values, std::uint64_t scales, std::uint64_t rows, std::uint64_t cols) {
        ORVANE_CHECK(values == matrix && scales == groups,
                     "expert matrix [{}, {}] holds {} values and {} scales, expected {} and {}", rows, cols, values,
                     scales, matrix, groups);
    };
    check(stored_values(gate), gate.scales.size(), gate.rows, gate.cols);
    check(stored_values(up), up.scales.size(), up.rows, up.cols);
    check(stored_values(down), down.scales.size(), down.rows, down.cols);
}

// The transposes below walk the source in blocks of kBlockRows rows by kBlockCols columns, so that both the
// rows read and the rows written stay in cache while a block is moved.
constexpr std::uint64_t kBlockRows = 64;
constexpr std::uint64_t kBlockCols = 64;

// out[c·stride + offset + j] = in[j·cols + c] for a [rows][cols] source.
template <class T, class U>
void transpose_blocked(const T* in, std::uint64_t rows, std::uint64_t cols, U* out, std::uint64_t stride,
                       std::uint64_t offset) {
    // The outer loops step through blocks, and min clips the last partial block; e.g. rows = 100
    // gives row blocks [0, 64) and [64, 100).
    for (std::uint64_t j0 = 0; j0 < rows; j0 += kBlockRows) {
        const std::uint64_t j1 = std::min(rows, j0 + kBlockRows);
        for (std::uint64_t c0 = 0; c0 < cols; c0 += kBlockCols) {
            const std::uint64_t c1 = std::min(cols, c0 + kBlockCols);
            for (std::uint64_t c = c0; c < c1; ++c) {
                // dst is the start of output row c plus the column offset. This lets gate (offset
                // 0) and up (offset I) fill the two halves of one output row of width stride = 2I.
                U* dst = out + c * stride + offset;
                // static_cast lets the source and destination element types differ;
                // transpose_levels, for example, reads and writes bytes.
                for (std::uint64_t j = j0; j < j1; ++j) dst[j] = static_cast<U>(in[j * cols + c]);
            }
        }
    }
}

// out[g·stride + offset + j] = in[j·G + g]: a [rows][G] scale matrix transposed into columns
// offset … offset + rows − 1 of a [G][stride] one.
void transpose_scales(const std::vector<std::uint16_t>& in, std::uint64_t rows, std::uint64_t groups,
                      std::span<std::uint16_t> out, std::uint64_t stride, std::uint64_t offset) {
    // The scale of source row j and group g moves to output row g. With stride 2I this produces
    // the [H/gs][2I] scale matrix.
    transpose_blocked(in.data(), rows, groups, out.data(), stride, offset);
}

// Word w of row r (r < rows/8 words per row of K = cols) moved to out[r·stride + offset + j].
void transpose_words(const std::vector<std::uint32_t>& in, std::uint64_t rows, std::uint64_t words_per_row,
                     std::span<std::uint32_t> out, std::uint64_t stride, std::uint64_t offset) {
    // Each 32-bit word moves whole, so the nibbles inside a word keep their order and only the
    // word grid is transposed: [rows][words_per_row] becomes [words_per_row][stride].
    transpose_blocked(in.data(), rows, words_per_row, out.data(), stride, offset);
}

// Level (j, k) of a [rows][cols] INT8 matrix to byte k·stride + offset + j of `out` (the words' bytes in
// memory order, i.e. little-endian within each word).
void transpose_levels(const std::vector<std::int8_t>& in, std::uint64_t rows, std::uint64_t cols,
                      std::uint8_t* out, std::uint64_t stride, std::uint64_t offset) {
    // The source is reinterpreted as unsigned bytes so each level's bit pattern is copied as is.
    // Because out is a word array seen as bytes, four consecutive levels share one word.
    transpose_blocked(reinterpret_cast<const std::uint8_t*>(in.data()), rows, cols, out, stride, offset);
}

// The word array must already have its final size, because transpose_levels writes through this
// raw pointer.
std::uint8_t* bytes_of(HugeVector<std::uint32_t>& words) { return reinterpret_cast<std::uint8_t*>(words.data()); }

// A variant holding INT8 makes this fail with a fixed message. The returned reference points into
// the variant and lives as long as the expert.
const QuantizedInt4& expect_int4(const QuantWeight& w) {
    const auto* q = std::get_if<QuantizedInt4>(&w);
    if (q == nullptr) fail("Expected INT4 weight, got INT8");
    return *q;
}

// This is the same as expect_int4, but the caller supplies the message so each projection can be
// named in the error.
const QuantizedInt8& expect_int8(const QuantWeight& w, const char* message) {
    const auto* q = std::get_if<QuantizedInt8>(&w);
    if (q == nullptr) fail(message);
    return *q;
}

// Copies down and appends kMarlinDownPadRows zero output rows. For INT4 that is cols/8 words per
// row; for INT8 it is cols levels per row.
template <class Q>
Q padded_down(const Q& down) {
    Q padded;
    padded.rows = down.rows + kMarlinDownPadRows;
    padded.cols = down.cols;
    padded.group_size = down.group_size;
    if constexpr (std::is_same_v<Q, QuantizedInt4>) {
        padded.packed = down.packed;
        padded.packed.resize(down.packed.size() + kMarlinDownPadRows * (down.cols / 8), 0);
    } else {
        padded.data = down.data;
        padded.data.resize(down.data.size() + kMarlinDownPadRows * down.cols, 0);
    }
    padded.scales = down.scales;
    // Each added row also needs cols/gs zero scales. Example: cols = I = 2048 and gs = 128 adds 64
    // × 16 = 1024 scales.
    padded.scales.resize(down.scales.size() + kMarlinDownPadRows * (down.cols / down.group_size), 0);
    return padded;
}

// Called with an empty out, so the result is a followed by b. Reserving a + b up front avoids a
// second reallocation.
template <class T>
void append(std::vector<T>& out, const std::vector<T>& a, const std::vector<T>& b) {
    out.reserve(a.size() + b.size());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
}

// `count_bytes` bytes at `offset` as an owned array (one copy when aligned, memcpy otherwise).
template <class T>
HugeVector<T> copy_array(std::span<const std::uint8_t> bytes, std::size_t offset, std::uint64_t count_bytes) {
    // A byte count that does not divide evenly into elements would leave a partial element, so it
    // is rejected before any allocation.
    ORVANE_CHECK(count_bytes % sizeof(T) == 0, "array of {} bytes is not a whole number of {}-byte elements",
                 count_bytes, sizeof(T));
    const std::uint8_t* src = bytes.data() + offset;
    const std::size_t count = count_bytes / sizeof(T);
    HugeVector<T> out(count);
    // memcpy makes no alignment assumption about src, since offset need not be a multiple of
    // sizeof(T). The copy is skipped for empty arrays, whose data() may be null.
    if (count_bytes != 0) std::memcpy(out.data(), src, count_bytes);
    return out;
}

}  // namespace

CpuExpertByteSizes cpu_expert_byte_sizes(std::uint64_t hidden, std::uint64_t intermediate, std::uint64_t group_size,
                                         std::uint8_t bits) {
    // w13 and w2 use the same width.
    return cpu_expert_byte_sizes_mixed(hidden, intermediate, group_size, bits, bits);
}

CpuExpertByteSizes cpu_expert_byte_sizes_mixed(std::uint64_t hidden, std::uint64_t intermediate,
                                               std::uint64_t group_size, std::uint8_t w13_bits,
                                               std::uint8_t w2_bits) {
    // w13 is a single [2I, H] matrix, so its sizes use N = 2I and K = H; w2 uses N = H and K = I.
    const auto [w13_packed, w13_scales] = matrix_bytes(size_mul(2, intermediate), hidden, group_size, w13_bits);
    const auto [w2_packed, w2_scales] = matrix_bytes(hidden, intermediate, group_size, w2_bits);
    CpuExpertByteSizes sizes{w13_packed, w13_scales, w2_packed, w2_scales};
    // Each of the four counts fits in 64 bits; this check confirms that their sum, which total()
    // adds unchecked, fits as well.
    ORVANE_CHECK(checked_add(w13_packed, w13_scales, w2_packed, w2_scales).has_value(),
                 "expert byte size overflows 64 bits");
    return sizes;
}

UnifiedExpertWeights UnifiedExpertWeights::from_expert_weights(const ExpertWeights& expert) {
    const QuantizedInt4& gate = expect_int4(expert.gate);
    const QuantizedInt4& up = expect_int4(expert.up);
    const QuantizedInt4& down = expect_int4(expert.down);
    // All three widths are checked above before the shapes, so a wrong width is reported ahead of
    // any shape mismatch.
    check_expert(gate, up, down);
    const std::uint64_t inter = gate.rows;
    const std::uint64_t hidden = gate.cols;
    const std::uint64_t gs = gate.group_size;

    UnifiedExpertWeights w;
    // The layouts only size the zero-filled destination arrays; the transposes then fill them.
    const kernel::avx2::TransposedLayout w13{hidden, 2 * inter, gs, 4, false};
    const kernel::avx2::TransposedLayout w2{inter, hidden, gs, 4, false};
    w.w13_packed.assign(w13.packed_words(), 0);
    // Gate fills columns 0…I−1 and up fills I…2I−1 of each of the H/8 word rows. Example: H = 64
    // and I = 128 give 8 word rows of 256 words.
    transpose_words(gate.packed, inter, hidden / 8, w.w13_packed, 2 * inter, 0);
    transpose_words(up.packed, inter, hidden / 8, w.w13_packed, 2 * inter, inter);
    w.w13_scales.assign(w13.scale_count(), 0);
    transpose_scales(gate.scales, inter, hidden / gs, w.w13_scales, 2 * inter, 0);
    transpose_scales(up.scales, inter, hidden / gs, w.w13_scales, 2 * inter, inter);
    w.w2_packed.assign(w2.packed_words(), 0);
    // Down [H, I] becomes I/8 word rows of H words. The stride is H and the offset 0, because w2
    // holds only one matrix.
    transpose_words(down.packed, hidden, inter / 8, w.w2_packed, hidden, 0);
    w.w2_scales.assign(w2.scale_count(), 0);
    transpose_scales(down.scales, hidden, inter / gs, w.w2_scales, hidden, 0);
    // The biases stay empty and tiled stays 0 in every conversion here.
    w.hidden_size = hidden;
    w.intermediate_size = inter;
    w.group_size = gs;
    w.w13_bits = 4;
    w.w2_bits = 4;
    return w;
}

UnifiedExpertWeights UnifiedExpertWeights::from_expert_weights_int8(const ExpertWeights& expert) {
    const QuantizedInt8& gate = expect_int8(expert.gate, "Expected INT8 gate weight");
    const QuantizedInt8& up = expect_int8(expert.up, "Expected INT8 up weight");
    const QuantizedInt8& down = expect_int8(expert.down, "Expected INT8 down weight");
    check_expert(gate, up, down);
    const std::uint64_t inter = gate.rows;
    const std::uint64_t hidden = gate.cols;
    const std::uint64_t gs = gate.group_size;

    UnifiedExpertWeights w;
    // Each level becomes one byte of the [H][2I] matrix. The zero fill keeps the unused bytes of a
    // final partial word at zero.
    const kernel::avx2::TransposedLayout w13{hidden, 2 * inter, gs, 8, false};  // [H][2I] bytes
    const kernel::avx2::TransposedLayout w2{inter, hidden, gs, 8, false};       // [I][H] bytes
    w.w13_packed.assign(w13.packed_words(), 0);
    // Stride and offset count bytes here, not words. Gate level (j, k) lands at byte k·2I + j, and
    // the up levels are shifted by I.
    transpose_levels(gate.data, inter, hidden, bytes_of(w.w13_packed), 2 * inter, 0);
    transpose_levels(up.data, inter, hidden, bytes_of(w.w13_packed), 2 * inter, inter);
    w.w13_scales.assign(w13.scale_count(), 0);
    transpose_scales(gate.scales, inter, hidden / gs, w.w13_scales, 2 * inter, 0);
    transpose_scales(up.scales, inter, hidden / gs, w.w13_scales, 2 * inter, inter);
    w.w2_packed.assign(w2.packed_words(), 0);
    // Down level (j, k) lands at byte k·H + j of the [I][H] byte matrix.
    transpose_levels(down.data, hidden, inter, bytes_of(w.w2_packed), hidden, 0);
    w.w2_scales.assign(w2.scale_count(), 0);
    transpose_scales(down.scales, hidden, inter / gs, w.w2_scales, hidden, 0);
    w.hidden_size = hidden;
    w.intermediate_size = inter;
    w.group_size = gs;
    w.w13_bits = 8;
    w.w2_bits = 8;
    return w;
}

namespace {

// The w13 arrays of gate and up (both INT4 or both INT8) into `w`.
template <class Q>
void fill_w13(UnifiedExpertWeights& w, const Q& gate, const Q& up) {
    const std::uint64_t inter = gate.rows;
    const std::uint64_t hidden = gate.cols;
    const std::uint64_t gs = gate.group_size;
    // int4 picks, at compile time, both the width given to the layout and whether packed or data
    // is read; each type has only one of these arrays.
    constexpr bool int4 = std::is_same_v<Q, QuantizedInt4>;
    const kernel::avx2::TransposedLayout w13{hidden, 2 * inter, gs, int4 ? std::uint8_t{4} : std::uint8_t{8}, false};
    w.w13_packed.assign(w13.packed_words(), 0);
    if constexpr (int4) {
        transpose_words(gate.packed, inter, hidden / 8, w.w13_packed, 2 * inter, 0);
        transpose_words(up.packed, inter, hidden / 8, w.w13_packed, 2 * inter, inter);
    } else {
        transpose_levels(gate.data, inter, hidden, bytes_of(w.w13_packed), 2 * inter, 0);
        transpose_levels(up.data, inter, hidden, bytes_of(w.w13_packed), 2 * inter, inter);
    }
    w.w13_scales.assign(w13.scale_count(), 0);
    transpose_scales(gate.scales, inter, hidden / gs, w.w13_scales, 2 * inter, 0);
    transpose_scales(up.scales, inter, hidden / gs, w.w13_scales, 2 * inter, inter);
    // The width is taken from the layout so that it matches the sizing just used.
    w.w13_bits = w13.bits;
}

// The w2 arrays of down into `w`.
template <class Q>
void fill_w2(UnifiedExpertWeights& w, const Q& down) {
    // Down is [H, I], so its rows give H and its columns give I, the reverse of gate.
    const std::uint64_t hidden = down.rows;
    const std::uint64_t inter = down.cols;
    const std::uint64_t gs = down.group_size;
    constexpr bool int4 = std::is_same_v<Q, QuantizedInt4>;
    const kernel::avx2::TransposedLayout w2{inter, hidden, gs, int4 ? std::uint8_t{4} : std::uint8_t{8}, false};
    w.w2_packed.assign(w2.packed_words(), 0);
    if constexpr (int4)
        transpose_words(down.packed, hidden, inter / 8, w.w2_packed, hidden, 0);
    else
        transpose_levels(down.data, hidden, inter, bytes_of(w.w2_packed), hidden, 0);
    w.w2_scales.assign(w2.scale_count(), 0);
    transpose_scales(down.scales, hidden, inter / gs, w.w2_scales, hidden, 0);
    w.w2_bits = w2.bits;
}

}  // namespace

UnifiedExpertWeights UnifiedExpertWeights::from_expert_weights_mixed(const ExpertWeights& expert) {
    const bool gate4 = std::holds_alternative<QuantizedInt4>(expert.gate);
    // Gate and up must share one width because they fill the one w13 array.
    if (std::holds_alternative<QuantizedInt4>(expert.up) != gate4) fail("Expected gate and up of one width");
    const bool down4 = std::holds_alternative<QuantizedInt4>(expert.down);
    // Uniform widths go to the single-width builders, which check the widths again with their own
    // messages.
    if (gate4 == down4) return gate4 ? from_expert_weights(expert) : from_expert_weights_int8(expert);
    UnifiedExpertWeights w;
    std::uint64_t hidden = 0, inter = 0, gs = 0;
    // A generic lambda, instantiated once per width combination. The shape values are captured out
    // because fill_w13 and fill_w2 fill w piece by piece.
    auto build = [&](const auto& gate, const auto& up, const auto& down) {
        check_expert(gate, up, down);
        fill_w13(w, gate, up);
        fill_w2(w, down);
        hidden = gate.cols;
        inter = gate.rows;
        gs = gate.group_size;
    };
    // Only two cases reach here: INT4 gate and up with INT8 down, or the reverse. Every std::get
    // matches an alternative already tested above.
    if (gate4)
        build(std::get<QuantizedInt4>(expert.gate), std::get<QuantizedInt4>(expert.up),
              std::get<QuantizedInt8>(expert.down));
    else
        build(std::get<QuantizedInt8>(expert.gate), std::get<QuantizedInt8>(expert.up),
              std::get<QuantizedInt4>(expert.down));
    w.hidden_size = hidden;
    w.intermediate_size = inter;
    w.group_size = gs;
    return w;
}

UnifiedExpertWeights UnifiedExpertWeights::from_expert_weights_marlin(const ExpertWeights& expert,
                                                                      std::uint8_t num_bits,
                                                                      MarlinDownPadding padding) {
    // The width is checked first, so a bad num_bits fails before any projection is inspected.
    ORVANE_CHECK(num_bits == 4 || num_bits == 8, "Marlin width must be 4 or 8 bits, got {}", num_bits);
    UnifiedExpertWeights w;
    marlin::MarlinRepacked w13;
    marlin::MarlinRepacked w2;
    std::uint64_t hidden = 0;
    std::uint64_t inter = 0;
    std::uint64_t gs = 0;

    // Shared by both widths. repack maps one QuantizedInt4 or QuantizedInt8 matrix to a
    // MarlinRepacked, and the results land in w13 and w2, which are captured by reference.
    auto convert = [&](const auto& gate, const auto& up, const auto& down, auto repack) {
        using Q = std::decay_t<decltype(gate)>;
        check_expert(gate, up, down);
        inter = gate.rows;
        hidden = gate.cols;
        gs = gate.group_size;
        {
            // Gate rows first, then up rows: a [2I, H] matrix.
            Q fused;
            // Both arrays are row-major, so joining them stacks up's rows under gate's to form the
            // [2I, H] matrix. The scales concatenate the same way.
            if constexpr (std::is_same_v<Q, QuantizedInt4>)
                append(fused.packed, gate.packed, up.packed);
            else
                append(fused.data, gate.data, up.data);
            append(fused.scales, gate.scales, up.scales);
            fused.rows = 2 * inter;
            fused.cols = hidden;
            fused.group_size = gs;
            w13 = repack(fused);
        }
        if (padding == MarlinDownPadding::ByShape && marlin_down_padded(hidden, inter))
            w2 = repack(padded_down(down));
        else
            w2 = repack(down);
    };

    // The width checks run in order gate, up, down (not in argument-evaluation order).
    if (num_bits == 4) {
        const QuantizedInt4& gate = expect_int4(expert.gate);
        const QuantizedInt4& up = expect_int4(expert.up);
        const QuantizedInt4& down = expect_int4(expert.down);
        convert(gate, up, down, [](const QuantizedInt4& q) { return marlin::marlin_repack(q); });
    } else {
        const QuantizedInt8& gate = expect_int8(expert.gate, "Expected INT8 gate for Marlin INT8");
        const QuantizedInt8& up = expect_int8(expert.up, "Expected INT8 up for Marlin INT8");
        const QuantizedInt8& down = expect_int8(expert.down, "Expected INT8 down for Marlin INT8");
        convert(gate, up, down, [](const QuantizedInt8& q) { return marlin::marlin_repack_int8(q); });
    }
    // Copies the repacked arrays into HugeVector storage; tiled stays 0 for Marlin records.
    w.w13_packed.assign(w13.packed.begin(), w13.packed.end());
    w.w13_scales.assign(w13.scales.begin(), w13.scales.end());
    w.w2_packed.assign(w2.packed.begin(), w2.packed.end());
    w.w2_scales.assign(w2.scales.begin(), w2.scales.end());
    w.hidden_size = hidden;
    w.intermediate_size = inter;
    w.group_size = gs;
    w.w13_bits = num_bits;
    w.w2_bits = num_bits;
    return w;
}

UnifiedExpertWeights read_unified_expert_cpu(std::span<const std::uint8_t> bytes, std::size_t& offset,
                                             std::uint64_t hidden, std::uint64_t intermediate,
                                             std::uint64_t group_size, std::uint8_t bits, RecordLayout layout) {
    // Same width for w13 and w2.
    return read_unified_expert_cpu_mixed(bytes, offset, hidden, intermediate, group_size, bits, bits, layout);
}

UnifiedExpertWeights read_unified_expert_cpu_mixed(std::span<const std::uint8_t> bytes, std::size_t& offset,
                                                   std::uint64_t hidden, std::uint64_t intermediate,
                                                   std::uint64_t group_size, std::uint8_t w13_bits,
                                                   std::uint8_t w2_bits, RecordLayout layout) {
    // The sizes are those of the untiled cached form; Tiled reads the same bytes and changes only
    // the destination layout.
    const ExpertByteSizes sizes = cpu_expert_byte_sizes_mixed(hidden, intermediate, group_size, w13_bits, w2_bits);
    if (layout == RecordLayout::Plain)
        return read_expert_record(bytes, offset, sizes, hidden, intermediate, group_size, w13_bits, w2_bits);

    // Tiled: each array goes from the cache bytes straight into its final, tiled array.
    const std::uint64_t total = sizes.total();
    // offset ≤ size is checked first, so size − offset cannot wrap, and comparing total against
    // that difference cannot overflow.
    ORVANE_CHECK(offset <= bytes.size() && total <= bytes.size() - offset,
                 "expert record of {} bytes at offset {} runs past the end of {} bytes", total, offset,
                 bytes.size());
    namespace k = kernel::avx2;
    // true sizes the destinations in the tiled form, while take() slices the source by the untiled
    // byte counts.
    const k::TransposedLayout w13{hidden, 2 * intermediate, group_size, w13_bits, true};
    const k::TransposedLayout w2{intermediate, hidden, group_size, w2_bits, true};
    UnifiedExpertWeights w;
    // at covers exactly this record, so take() cannot reach past it. Each call cuts the next array
    // off the front, in file order.
    std::span<const std::uint8_t> at = bytes.subspan(offset, total);
    auto take = [&](std::uint64_t n) {
        std::span<const std::uint8_t> part = at.first(n);
        at = at.subspan(n);
        return part;
    };
    w.w13_packed = HugeVector<std::uint32_t>(w13.packed_words());
    k::repack_tiled_packed_into(take(sizes.w13_packed), w13, w.w13_packed);
    w.w13_scales = HugeVector<std::uint16_t>(w13.scale_count());
    k::repack_tiled_scales_into(take(sizes.w13_scales), w13, w.w13_scales);
    w.w2_packed = HugeVector<std::uint32_t>(w2.packed_words());
    k::repack_tiled_packed_into(take(sizes.w2_packed), w2, w.w2_packed);
    w.w2_scales = HugeVector<std::uint16_t>(w2.scale_count());
    k::repack_tiled_scales_into(take(sizes.w2_scales), w2, w.w2_scales);
    w.hidden_size = hidden;
    w.intermediate_size = intermediate;
    w.group_size = group_size;
    w.tiled = 1;
    w.w13_bits = w13_bits;
    w.w2_bits = w2_bits;
    // offset advances only here, so a failed check or a throwing repack leaves it unchanged.
    offset += total;
    return w;
}

UnifiedExpertWeights read_expert_record(std::span<const std::uint8_t> bytes, std::size_t& offset,
                                        const ExpertByteSizes& sizes, std::uint64_t hidden,
                                        std::uint64_t intermediate, std::uint64_t group_size, std::uint8_t w13_bits,
                                        std::uint8_t w2_bits) {
    const std::uint64_t total = sizes.total();
    ORVANE_CHECK(offset <= bytes.size() && total <= bytes.size() - offset,
                 "expert record of {} bytes at offset {} runs past the end of {} bytes", total, offset,
                 bytes.size());
    UnifiedExpertWeights w;
    // A local cursor, copied back to offset only after all four copies succeed, so a throw from
    // copy_array leaves the caller's offset as it was.
    std::size_t at = offset;
    // Example: sizes {2048, 1024, 2048, 512} place the four arrays at +0, +2048, +3072 and +5120,
    // and the record ends at +5632.
    w.w13_packed = copy_array<std::uint32_t>(bytes, at, sizes.w13_packed);
    at += sizes.w13_packed;
    w.w13_scales = copy_array<std::uint16_t>(bytes, at, sizes.w13_scales);
    at += sizes.w13_scales;
    w.w2_packed = copy_array<std::uint32_t>(bytes, at, sizes.w2_packed);
    at += sizes.w2_packed;
    w.w2_scales = copy_array<std::uint16_t>(bytes, at, sizes.w2_scales);
    at += sizes.w2_scales;
    w.hidden_size = hidden;
    w.intermediate_size = intermediate;
    w.group_size = group_size;
    w.tiled = 0;
    w.w13_bits = w13_bits;
    w.w2_bits = w2_bits;
    offset = at;
    return w;
}

}  // namespace orvane::weights
