/*
 * Computes quantized matrix-vector products: weights stored transposed (input rows by n columns)
 * as INT4 nibbles or INT8 bytes with one bf16 scale per column per group of inputs, times int16
 * activations with one float scale per group, giving float outputs. Single-vector products all end
 * in int4_range or int8_range, which handle a window of at most 256 columns and choose the AVX-512
 * forms when allowed, else the AVX2 forms here. The base, tiled, parallel and multi-vector entry
 * points check arguments and cut the n columns into 256-column ranges, serially or on the thread
 * pool. Multi-vector products may route a range through the tile unit (AMX) or the AVX-512 INT4
 * multi kernel. The repack functions turn plain row-major weights and scales into the per-tile
 * blocks the tiled variants read.
 */
#include "kernel/avx2/transposed.hpp"

#include <cpuid.h>
#include <immintrin.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/bf16.hpp"
#include "core/cpu_features.hpp"
#include "core/errors.hpp"
#include "core/thread_pool.hpp"
#include "kernel/avx2/transposed_avx512.hpp"

namespace orvane::kernel::avx2 {

namespace {

// Accumulator capacity of one column-range call: 32 vectors of eight 32-bit sums.
constexpr std::size_t kMaxVectors = 32;
// 256 columns per call: out and acc in each range kernel are sized for this, so a column window
// must never exceed it; the static_assert keeps it equal to the tile width of the tiled layout.
constexpr std::size_t kMaxColumns = kMaxVectors * 8;
static_assert(kMaxColumns == TILE_N);

// Software prefetch distance, in packed rows (INT4) and input rows (INT8), ahead of the row being summed.
constexpr std::size_t kPrefetchRowsInt4 = 4;
// Four packed INT4 rows are 32 inputs ahead, so both kernels reach a few dozen inputs ahead of the
// arithmetic.
constexpr std::size_t kPrefetchRowsInt8 = 16;

inline void prefetch_range(const void* p, std::size_t bytes) {
    const char* c = static_cast<const char*>(p);
    // One prefetch per 64-byte step from p; e.g. 100 bytes issues prefetches at offsets 0 and 64.
    for (std::size_t off = 0; off < bytes; off += 64) _mm_prefetch(c + off, _MM_HINT_T0);
}

// Eight BF16 words widened to f32.
inline __m256 bf16x8(const uint16_t* p) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Each word is zero-extended to 32 bits and moved into the high half, since a bf16 value is
    // the top 16 bits of the matching float; e.g. 0x3F80 becomes 0x3F800000, which is 1.0f.
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}

// Lanes below `count` set.
inline __m256i lane_mask(std::size_t count) {
    const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    // Compares count against lane indices 0..7; e.g. count 3 sets lanes 0, 1 and 2 to all ones and
    // clears the rest, count 0 gives an all-zero mask.
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), idx);
}

// Adds one group's integer sums into the float outputs: vector columns with one FMA by the combined scale,
// the partial last vector's columns one by one with a separate multiply and add.
inline void apply_group(const __m256i* acc, __m256i correction, float act_scale, const uint16_t* scale_row,
                        std::size_t full_vectors, std::size_t tail, __m256* out, float* tail_out) {
    const __m256 s = _mm256_set1_ps(act_scale);
    for (std::size_t v = 0; v < full_vectors; ++v) {
        // The correction is taken off in integers, so the exact group sum is rounded to float only
        // once.
        const __m256i sum = _mm256_sub_epi32(acc[v], correction);
        // Per column: the bf16 weight scale of this group times the activation's group scale.
        const __m256 combined = _mm256_mul_ps(s, bf16x8(scale_row + 8 * v));
        // out[v] carries the running total across groups, so groups must be applied in any order
        // but each only once.
        out[v] = _mm256_fmadd_ps(combined, _mm256_cvtepi32_ps(sum), out[v]);
    }
    if (tail != 0) {
        alignas(32) int32_t sums[8];
        // The partial vector goes through memory so only its first tail lanes are read; the lanes
        // past tail are ignored.
        _mm256_store_si256(reinterpret_cast<__m256i*>(sums), _mm256_sub_epi32(acc[full_vectors], correction));
        for (std::size_t j = 0; j < tail; ++j) {
            const float w = bf16_to_f32(scale_row[8 * full_vectors + j]);
            // The tail multiplies in this order and adds separately, so its rounding can differ
            // slightly from the fused vector path.
            const float product = (w * act_scale) * static_cast<float>(sums[j]);
            tail_out[j] = tail_out[j] + product;
        }
    }
}

inline void store_output(const __m256* out, const float* tail_out, std::size_t full_vectors, std::size_t tail,
                         float* output) {
    // Unaligned stores, so output needs no particular alignment.
    for (std::size_t v = 0; v < full_vectors; ++v) _mm256_storeu_ps(output + 8 * v, out[v]);
    for (std::size_t j = 0; j < tail; ++j) output[8 * full_vectors + j] = tail_out[j];
}

// ---------------------------------------------------------------------------------------------------------
// INT4.
//
// A word holds the unsigned nibbles v_0 .. v_7 (v = level + 8) of inputs 8r .. 8r+7. The group sum
// sum((v - 8) q) is formed as sum(v q) - 8 sum(q): the vector adds wrap modulo 2^32 and the true group sum
// fits in 32 bits, so the result is exact. sum(v q) in turn is split along the bytes of the activation,
// q = 256 qh + ql with qh = q >> 8 in [-128, 127] and ql = q & 255 in [0, 255]:
//
//   sum(v q) = sum(v ql) + 256 sum(v qh).
//
// Masking a word with 0x0F0F0F0F gives the bytes (v0, v2, v4, v6), masking it shifted by 4 the bytes (v1, v3,
// v5, v7); the byte products are formed by the unsigned-by-signed byte multiplies: ql (unsigned) by v (as a
// signed byte, 0..15), and v (unsigned) by qh (signed). No intermediate saturates: a 16-bit pair sum of
// VPMADDUBSW is at most 2 * 255 * 15 = 7650 (low) or 2 * 128 * 15 = 3840 (high) in magnitude, and two rows of
// low (or high) sums stay below 32767 before they are widened to 32 bits.

// Shuffle of the 8 activations (16 bytes ql0 qh0 ql1 qh1 ...) into four 32-bit lanes:
// (ql0 ql2 ql4 ql6) (ql1 ql3 ql5 ql7) (qh0 qh2 qh4 qh6) (qh1 qh3 qh5 qh7).
inline __m128i int4_act_bytes(const int16_t* q) {
    // Little-endian int16 activations put low bytes at even offsets and high bytes at odd ones, so
    // indices 0, 4, 8, 12 pick ql0, ql2, ql4, ql6.
    const __m128i shuffle = _mm_setr_epi8(0, 4, 8, 12, 2, 6, 10, 14, 1, 5, 9, 13, 3, 7, 11, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), shuffle);
}

// Each member repeats one lane of the shuffled bytes in all eight lanes, so every column's word
// meets the same four activation bytes in matching byte positions: byte i of ql_even pairs with
// nibble 2i of the masked word.
struct Int4Acts {
    __m256i ql_even, ql_odd, qh_even, qh_odd;
};

inline Int4Acts int4_acts(const int16_t* q) {
    // Broadcast to both 128-bit halves first, because the 32-bit shuffle only moves lanes within a
    // half; 0x00, 0x55, 0xAA and 0xFF then replicate lanes 0, 1, 2 and 3.
    const __m256i b = _mm256_broadcastsi128_si256(int4_act_bytes(q));
    return {_mm256_shuffle_epi32(b, 0x00), _mm256_shuffle_epi32(b, 0x55), _mm256_shuffle_epi32(b, 0xAA),
            _mm256_shuffle_epi32(b, 0xFF)};
}

// sum(q) over a group, modulo 2^32, times 8: the correction for the unsigned nibbles.
inline __m256i int4_correction(const int16_t* q, std::size_t count) {
    uint32_t sum = 0;
    // Summed as uint32 so overflow wraps exactly like the vector adds it is subtracted from.
    for (std::size_t i = 0; i < count; ++i) sum += static_cast<uint32_t>(q[i]);
    // E.g. a group of 32 activations of 1000 each gives 32000 and a correction of 256000 in every
    // lane.
    return _mm256_set1_epi32(static_cast<int>(sum * 8u));
}

// sum(v q) of one row of eight columns: 16-bit partial sums of the low and high activation bytes, widened to
// 32 bits with VPMADDWD (by 1 and by 256).
inline __m256i int4_row_avx2(__m256i w, const Int4Acts& a, __m256i mask) {
    // Low nibbles of each byte: v0, v2, v4, v6 in bytes 0..3 of each column's word.
    const __m256i even = _mm256_and_si256(w, mask);
    // Shifting the whole word by 4 brings the high nibbles down; the mask drops the bits carried
    // in from the next byte.
    const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(w, 4), mask);
    // maddubs reads its first operand as unsigned and its second as signed: ql unsigned by v in
    // 0..15; after the add each 16-bit lane holds four products, at most 4 * 255 * 15 = 15300.
    const __m256i lo = _mm256_add_epi16(_mm256_maddubs_epi16(a.ql_even, even), _mm256_maddubs_epi16(a.ql_odd, odd));
    // Operands swapped so v is the unsigned side and qh the signed side; four products are at most
    // 4 * 128 * 15 = 7680 in magnitude.
    const __m256i hi = _mm256_add_epi16(_mm256_maddubs_epi16(even, a.qh_even), _mm256_maddubs_epi16(odd, a.qh_odd));
    // madd by 1 adds the two 16-bit halves of each 32-bit lane, completing the eight products of
    // the column; madd by 256 also scales the high-byte sums, at most 2 * 7680 * 256 in magnitude.
    return _mm256_add_epi32(_mm256_madd_epi16(lo, _mm256_set1_epi16(1)), _mm256_madd_epi16(hi, _mm256_set1_epi16(256)));
}

inline const __m256i* as_vec(const uint32_t* p) { return reinterpret_cast<const __m256i*>(p); }

// Lanes with a clear mask load zero without touching memory, so the tail never reads past its
// columns.
inline __m256i masked_load(const uint32_t* p, __m256i mask) {
    return _mm256_maskload_epi32(reinterpret_cast<const int*>(p), mask);
}

// Shape of one INT4 column-range call. Rows are walked one at a time, so that a tile is read as one
// sequential stream; the row kPrefetchRowsInt4 ahead is prefetched one cache line per two vectors, spread
// over the row's work.
struct Int4Range {
    // full whole 8-column vectors, tail columns left over (0..7), vectors including the partial
    // one, then groups and packed rows of eight inputs. E.g. k 4096, n_count 100, group_size 32:
    // full 12, tail 4, vectors 13, groups 128, rows_per_group 4, total_rows 512.
    std::size_t full, tail, vectors, groups, rows_per_group, total_rows;

    // group_size must be a multiple of 8 for rows_per_group packed rows to cover one group; k /
    // group_size rounds down.
    Int4Range(std::size_t k, std::size_t n_count, std::size_t group_size)
        : full(n_count / 8),
          tail(n_count % 8),
          vectors(full + (tail != 0 ? 1 : 0)),
          groups(k / group_size),
          rows_per_group(group_size / 8),
          total_rows(groups * rows_per_group) {}

    // Address of the row to prefetch while summing row r (row r itself, harmlessly, near the end).
    const char* prefetch_row(const uint32_t* base, std::size_t r, std::size_t n) const {
        // E.g. with total_rows 512, rows 508..511 prefetch themselves instead of a row past the
        // end.
        const std::size_t ahead = r + kPrefetchRowsInt4 < total_rows ? r + kPrefetchRowsInt4 : r;
        // base is already offset by n_start, so the same columns are fetched.
        return reinterpret_cast<const char*>(base + ahead * n);
    }
};

inline void prefetch_line(const char* row, std::size_t v) {
    // Vector v covers 8 words, 32 bytes, so each even v starts a 64-byte line: v 0 fetches bytes
    // 0..63, v 2 bytes 64..127.
    if ((v & 1) == 0) _mm_prefetch(row + 32 * v, _MM_HINT_T0);
}

// AVX2 sum over all k inputs for one window of at most 256 columns: per group, integer sums grow
// row by row in acc and apply_group scales them into out; output[0..n_count) is written only at
// the end. packed rows are n words apart, scales rows n entries apart.
void int4_range_avx2(const uint32_t* packed, const uint16_t* scales, const int16_t* act, const float* act_scales,
                     float* output, std::size_t k, std::size_t n, std::size_t n_start, std::size_t n_count,
                     std::size_t group_size) {
    const Int4Range shape(k, n_count, group_size);
    const std::size_t full = shape.full, tail = shape.tail;
    const __m256i mask = _mm256_set1_epi32(0x0F0F0F0F);
    // Mask for the partial vector's loads; unused when tail is 0.
    const __m256i tmask = lane_mask(tail);

    // Only the first full (out) or vectors (acc) entries are written and read.
    __m256 out[kMaxVectors];
    float tail_out[8] = {};
    __m256i acc[kMaxVectors];
    for (std::size_t v = 0; v < full; ++v) out[v] = _mm256_setzero_ps();

    // Column n_start of packed row 0; later rows are n words on.
    const uint32_t* base = packed + n_start;
    for (std::size_t g = 0; g < shape.groups; ++g) {
        // Reset per group, because each group has its own scales and its integer sums cannot be
        // mixed with another group's.
        for (std::size_t v = 0; v < shape.vectors; ++v) acc[v] = _mm256_setzero_si256();
        for (std::size_t r = g * shape.rows_per_group; r < (g + 1) * shape.rows_per_group; ++r) {
            // Packed row r holds inputs 8r .. 8r+7.
            const Int4Acts a = int4_acts(act + 8 * r);
            const uint32_t* row = base + r * n;
            const char* ahead = shape.prefetch_row(base, r, n);
            for (std::size_t v = 0; v < full; ++v) {
                prefetch_line(ahead, v);
                acc[v] = _mm256_add_epi32(acc[v], int4_row_avx2(_mm256_loadu_si256(as_vec(row + 8 * v)), a, mask));
            }
            if (tail != 0) {
                prefetch_line(ahead, full);
                // Masked load: lanes past tail read zero words.
                acc[full] = _mm256_add_epi32(acc[full], int4_row_avx2(masked_load(row + 8 * full, tmask), a, mask));
            }
        }
        // Group g's correction covers act[g * group_size ..] and its scale row starts at scales +
        // g * n + n_start.
        apply_group(acc, int4_correction(act + g * group_size, group_size), act_scales[g], scales + g * n + n_start,
                    full, tail, out, tail_out);
    }
    store_output(out, tail_out, full, tail, output);
}


// Process-wide switch that can keep AVX-512 off on a capable CPU; relaxed, since it is a lone flag
// read per call.
std::atomic<bool> g_allow_avx512{true};

bool vnni_supported() {
    // A function-local static, so the CPU is queried once; all four features must be present.
    static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
    return supported;
}

std::atomic<bool> g_allow_amx{true};

// The tile unit: the processor's AMX tile and INT8 features, the byte permutation the activation parts use, the
// tile state enabled by the operating system, and this process's permission to use the tile data (Linux asks
// for it once per process; it is refused, for example, when a thread's alternate signal stack is too small
// for the larger signal frame).
bool amx_supported() {
    // Evaluated once per process, so the permission request below is made at most once.
    static const bool supported = [] {
        // Requires the VNNI set and VBMI as well as the tile features.
        if (!vnni_supported() || !__builtin_cpu_supports("avx512vbmi")) return false;
        unsigned a = 0, b = 0, c = 0, d = 0;
        // CPUID leaf 7 subleaf 0; a zero return means the leaf is beyond what the processor
        // reports.
        if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
        constexpr unsigned kAmxTile = 1u << 24, kAmxInt8 = 1u << 25;
        if ((d & kAmxTile) == 0 || (d & kAmxInt8) == 0) return false;
        unsigned xcr0_lo = 0, xcr0_hi = 0;
        // XGETBV with ECX 0 reads XCR0, the state components the operating system has enabled.
        __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
        constexpr unsigned kTileState = (1u << 17) | (1u << 18);
        // Both tile state components must be enabled, not just one.
        if ((xcr0_lo & kTileState) != kTileState) return false;
#ifdef __linux__
        constexpr long kArchReqXcompPerm = 0x1023;
        constexpr long kXfeatureXtiledata = 18;
        // A nonzero return means the permission was refused or the request is unknown, and the
        // tile unit is reported unavailable.
        return syscall(SYS_arch_prctl, kArchReqXcompPerm, kXfeatureXtiledata) == 0;
#else
        // Other systems never use the tile unit.
        return false;
#endif
    }();
    return supported;
}

void int4_range(const uint32_t* packed, const uint16_t* scales, const int16_t* act, const float* act_scales,
                float* output, std::size_t k, std::size_t n, std::size_t n_start, std::size_t n_count,
                std::size_t group_size) {
    // Decided on each call, so set_avx512_allowed applies to the next window.
    if (avx512_in_use()) {
        detail::int4_range_avx512(packed, scales, act, act_scales, output, k, n, n_start, n_count, group_size);
    } else {
        int4_range_avx2(packed, scales, act, act_scales, output, k, n, n_start, n_count, group_size);
    }
}

// ---------------------------------------------------------------------------------------------------------
// INT8. Inputs k and k+1 of sixteen columns: their bytes interleaved and sign-extended to 16 bits give, per
// 32-bit lane, (W[n][k], W[n][k+1]); VPMADDWD against the broadcast pair (q[k], q[k+1]).

void int8_range_avx2(const uint32_t* packed, const uint16_t* scales, const int16_t* act, const float* act_scales,
                     float* output, std::size_t k, std::size_t n, std::size_t n_start, std::size_t n_count,
                     std::size_t group_size) {
    // Columns split as for INT4, but vectors come two at a time from 16 bytes, an odd last vector
    // (half) from 8 bytes, and the 0..7 tail in scalar code. E.g. n_count 200: full 25, pairs16 12
    // cover 24 vectors, half takes vector 24 (columns 192..199), tail 0.
    const std::size_t full = n_count / 8;
    const std::size_t tail = n_count % 8;
    const std::size_t pairs16 = n_count / 16;
    const bool half = (full % 2) != 0;
    const std::size_t groups = k / group_size;
    // One signed byte per column per input, rows n bytes apart, starting at column n_start.
    const int8_t* bytes = reinterpret_cast<const int8_t*>(packed) + n_start;

    __m256 out[kMaxVectors];
    float tail_out[8] = {};
    __m256i acc[kMaxVectors];
    for (std::size_t v = 0; v < full; ++v) out[v] = _mm256_setzero_ps();

    for (std::size_t g = 0; g < groups; ++g) {
        // Reset per group; tail_acc is uint32 so its adds wrap like the vector ones.
        for (std::size_t v = 0; v < full; ++v) acc[v] = _mm256_setzero_si256();
        uint32_t tail_acc[8] = {};
        const std::size_t k0 = g * group_size;
        // Inputs are taken two at a time, hence the even group size.
        for (std::size_t kk = k0; kk < k0 + group_size; kk += 2) {
            // Rows 16 and 17 ahead are fetched only while the second is still inside k; n_count
            // bytes cover the window's columns in each row.
            if (kk + kPrefetchRowsInt8 + 1 < k) {
                prefetch_range(bytes + (kk + kPrefetchRowsInt8) * n, n_count);
                prefetch_range(bytes + (kk + kPrefetchRowsInt8 + 1) * n, n_count);
            }
            // q[kk] in the low 16 bits and q[kk+1] in the high, matching the row0, row1 byte order
            // of the interleave, so each lane gives W[kk][c] q[kk] + W[kk+1][c] q[kk+1].
            const uint32_t pair = static_cast<uint32_t>(static_cast<uint16_t>(act[kk])) |
                                  (static_cast<uint32_t>(static_cast<uint16_t>(act[kk + 1])) << 16);
            const __m256i a = _mm256_set1_epi32(static_cast<int>(pair));
            const int8_t* row0 = bytes + kk * n;
            const int8_t* row1 = row0 + n;
            for (std::size_t b = 0; b < pairs16; ++b) {
                const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + 16 * b));
                const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + 16 * b));
                // unpacklo interleaves columns 16b .. 16b+7 of both rows, unpackhi columns 16b+8
                // .. 16b+15; sign extension keeps the weights signed.
                const __m256i lo = _mm256_cvtepi8_epi16(_mm_unpacklo_epi8(x0, x1));
                const __m256i hi = _mm256_cvtepi8_epi16(_mm_unpackhi_epi8(x0, x1));
                acc[2 * b] = _mm256_add_epi32(acc[2 * b], _mm256_madd_epi16(lo, a));
                acc[2 * b + 1] = _mm256_add_epi32(acc[2 * b + 1], _mm256_madd_epi16(hi, a));
            }
            if (half) {
                // Only 8 bytes per row are loaded for the odd vector, so the read stays within its
                // 8 columns.
                const __m128i x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row0 + 16 * pairs16));
                const __m128i x1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row1 + 16 * pairs16));
                const __m256i lo = _mm256_cvtepi8_epi16(_mm_unpacklo_epi8(x0, x1));
                acc[full - 1] = _mm256_add_epi32(acc[full - 1], _mm256_madd_epi16(lo, a));
            }
            for (std::size_t j = 0; j < tail; ++j) {
                const std::size_t c = 8 * full + j;
                // int8 times int16 promotes to int; the uint32 cast lets the running sum wrap
                // instead of overflowing a signed type.
                tail_acc[j] += static_cast<uint32_t>(row0[c] * act[kk] + row1[c] * act[kk + 1]);
            }
        }
        // Lanes past tail stay zero from the initialiser and are ignored by apply_group.
        if (tail != 0) acc[full] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tail_acc));
        // No correction: INT8 weights are signed, unlike the INT4 nibbles.
        apply_group(acc, _mm256_setzero_si256(), act_scales[g], scales + g * n + n_start, full, tail, out, tail_out);
    }
    store_output(out, tail_out, full, tail, output);
}

void int8_range(const uint32_t* packed, const uint16_t* scales, const int16_t* act, const float* act_scales,
                float* output, std::size_t k, std::size_t n, std::size_t n_start, std::size_t n_count,
                std::size_t group_size) {
    if (avx512_in_use()) {
        detail::int8_range_avx512(packed, scales, act, act_scales, output, k, n, n_start, n_count, group_size);
    } else {
        int8_range_avx2(packed, scales, act, act_scales, output, k, n, n_start, n_count, group_size);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Preconditions.

void check_base_common(std::size_t act_len, std::size_t act_scales_len, std::size_t output_len, std::size_t k,
                       std::size_t n, std::size_t group_size) {
    // One activation per input, one activation scale per group, one output per column.
    ORVANE_ASSERT_EQ(act_len, k);
    // Checked before group_size divides below.
    ORVANE_ASSERT(group_size != 0);
    ORVANE_ASSERT_EQ(act_scales_len, k / group_size);
    ORVANE_ASSERT_EQ(output_len, n);
}

// The variants' checks: the base products' argument checks, and the weight arrays against the layout.
void check_variant(std::span<const uint32_t> packed, std::span<const uint16_t> scales, std::size_t act_len,
                   std::size_t act_scales_len, std::size_t output_len, std::size_t k, std::size_t n,
                   std::size_t group_size, bool int8, bool tiled) {
    check_base_common(act_len, act_scales_len, output_len, k, n, group_size);
    // k must split into whole groups, so the group loops cover every input.
    ORVANE_CHECK(k % group_size == 0, "assertion failed: k % group_size == 0");
    // INT8 consumes inputs in pairs, INT4 in packed rows of eight.
    if (int8) {
        ORVANE_CHECK(group_size % 2 == 0, "assertion failed: group_size % 2 == 0");
    } else {
        ORVANE_CHECK(group_size % 8 == 0, "assertion failed: group_size % 8 == 0");
    }
    // The layout the weight arrays must match: 8 or 4 bits and the variant's tiled flag.
    const TransposedLayout layout{k, n, group_size, static_cast<uint8_t>(int8 ? 8 : 4), tiled};
    ORVANE_CHECK(packed.size() == layout.packed_words(), "packed length mismatch: expected {}, got {}",
                 layout.packed_words(), packed.size());
    ORVANE_CHECK(scales.size() == layout.scale_count(), "scales length mismatch: expected {}, got {}",
                 layout.scale_count(), scales.size());
    require_avx2_fma();
}

using RangeKernel = void (*)(const uint32_t*, const uint16_t*, const int16_t*, const float*, float*, std::size_t,
                             std::size_t, std::size_t, std::size_t, std::size_t);

// Tile count for n columns, asked of a tiled layout whose other fields do not enter the copy or
// kernel math here.
inline std::size_t num_tiles(std::size_t n) { return TransposedLayout{0, n, 1, 4, true}.tiles(); }

// Words of one tile of packed weights.
inline std::size_t tile_words(std::size_t k, bool int8) { return int8 ? k * (TILE_N / 4) : (k / 8) * TILE_N; }

// Plain layout: every call gets the whole matrix at stride n and a column window; e.g. n 600 gives
// windows 0..255, 256..511 and 512..599.
void run_chunks(RangeKernel kernel, const uint32_t* packed, const uint16_t* scales, const int16_t* act,
                const float* act_scales, float* output, std::size_t k, std::size_t n, std::size_t group_size) {
    for (std::size_t start = 0; start < n; start += TILE_N) {
        kernel(packed, scales, act, act_scales, output + start, k, n, start, std::min(TILE_N, n - start),
               group_size);
    }
}

// Tiled layout: tile t is its own 256-column matrix, so the kernel gets stride TILE_N and first
// column 0. E.g. n 600, t 2 starts at word 2 * tile_words and scale 2 * groups * 256, and computes
// 88 columns.
void run_tile(RangeKernel kernel, bool int8, const uint32_t* packed, const uint16_t* scales, const int16_t* act,
              const float* act_scales, float* output, std::size_t k, std::size_t n, std::size_t group_size,
              std::size_t t) {
    const std::size_t groups = k / group_size;
    kernel(packed + t * tile_words(k, int8), scales + t * groups * TILE_N, act, act_scales, output + t * TILE_N, k,
           TILE_N, 0, std::min(TILE_N, n - t * TILE_N), group_size);
}

void run_tiled(RangeKernel kernel, bool int8, const uint32_t* packed, const uint16_t* scales, const int16_t* act,
               const float* act_scales, float* output, std::size_t k, std::size_t n, std::size_t group_size) {
    // Serial over tiles.
    for (std::size_t t = 0; t < num_tiles(n); ++t)
        run_tile(kernel, int8, packed, scales, act, act_scales, output, k, n, group_size, t);
}

void run_parallel(RangeKernel kernel, const uint32_t* packed, const uint16_t* scales, const int16_t* act,
                  const float* act_scales, float* output, std::size_t k, std::size_t n, std::size_t group_size) {
    // Up to 64 columns run as one window on the calling thread.
    if (n <= 64) {
        kernel(packed, scales, act, act_scales, output, k, n, 0, n, group_size);
        return;
    }
    // Each index is one 256-column window; windows write disjoint slices of output and only read
    // the shared inputs.
    pool::parallel_for(num_tiles(n), [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
            const std::size_t start = c * TILE_N;
            kernel(packed, scales, act, act_scales, output + start, k, n, start, std::min(TILE_N, n - start),
                   group_size);
        }
    });
}

void run_parallel_tiled(RangeKernel kernel, bool int8, const uint32_t* packed, const uint16_t* scales,
                        const int16_t* act, const float* act_scales, float* output, std::size_t k, std::size_t n,
                        std::size_t group_size) {
    // Same small-matrix cut as run_parallel.
    if (n <= 64) {
        run_tiled(kernel, int8, packed, scales, act, act_scales, output, k, n, group_size);
        return;
    }
    pool::parallel_for(num_tiles(n), [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t)
            run_tile(kernel, int8, packed, scales, act, act_scales, output, k, n, group_size, t);
    });
}

// The column-range entry points take n_count directly, so the 256-column bound is enforced here.
void check_range_args(std::size_t n_count, std::size_t group_size) {
    ORVANE_ASSERT(group_size != 0);
    ORVANE_CHECK(n_count <= kMaxColumns, "assertion failed: n_count <= {}", kMaxColumns);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Instruction-set choice.

bool avx512_vnni_available() { return vnni_supported(); }

void set_avx512_allowed(bool allowed) { g_allow_avx512.store(allowed, std::memory_order_relaxed); }

// Both conditions are read at call time.
bool avx512_in_use() { return vnni_supported() && g_allow_avx512.load(std::memory_order_relaxed); }

bool amx_available() { return amx_supported(); }

void set_amx_allowed(bool allowed) { g_allow_amx.store(allowed, std::memory_order_relaxed); }

// Turning AVX-512 off also turns the tile unit off.
bool amx_in_use() { return avx512_in_use() && amx_supported() && g_allow_amx.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------------------------------------
// Column-range kernels.

void expert_matmul_int4_transposed_integer(const uint32_t* packed, const uint16_t* scales, const int16_t* act,
                                           const float* act_scales, float* output, std::size_t k, std::size_t n,
                                           std::size_t n_start, std::size_t n_count, std::size_t group_size) {
    // Only the window bound and group size are checked; the arrays must already be valid for the
    // window.
    check_range_args(n_count, group_size);
    int4_range(packed, scales, act, act_scales, output, k, n, n_start, n_count, group_size);
}

void expert_matmul_int8_transposed_integer(const uint32_t* packed, const uint16_t* scales, const int16_t* act,
                                           const float* act_scales, float* output, std::size_t k, std::size_t n,
                                           std::size_t n_start, std::size_t n_count, std::size_t group_size) {
    check_range_args(n_count, group_size);
    int8_range(packed, scales, act, act_scales, output, k, n, n_start, n_count, group_size);
}

// ---------------------------------------------------------------------------------------------------------
// Base products.

void matmul_int4_transposed_integer(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                    std::span<const int16_t> act, std::span<const float> act_scales,
                                    std::span<float> output, std::size_t k, std::size_t n, std::size_t group_size) {
    // Plain layout, serial, one 256-column window per kernel call.
    check_base_common(act.size(), act_scales.size(), output.size(), k, n, group_size);
    const TransposedLayout layout{k, n, group_size, 4, false};
    ORVANE_ASSERT_EQ(packed.size(), layout.packed_words());
    ORVANE_ASSERT_EQ(scales.size(), layout.scale_count());
    ORVANE_CHECK(k % group_size == 0, "assertion failed: k % group_size == 0");
    ORVANE_CHECK(group_size % 8 == 0, "assertion failed: group_size % 8 == 0");
    require_avx2_fma();
    // int4_range picks AVX-512 or AVX2 per window.
    run_chunks(int4_range, packed.data(), scales.data(), act.data(), act_scales.data(), output.data(), k, n,
               group_size);
}

void matmul_int8_transposed_integer(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                    std::span<const int16_t> act, std::span<const float> act_scales,
                                    std::span<float> output, std::size_t k, std::size_t n, std::size_t group_size) {
    // Same checks as the INT4 base product, with pairs of inputs instead of rows of eight.
    check_base_common(act.size(), act_scales.size(), output.size(), k, n, group_size);
    const TransposedLayout layout{k, n, group_size, 8, false};
    ORVANE_CHECK(packed.size() == layout.packed_words(), "data_u32 len mismatch: expected {}, got {}",
                 layout.packed_words(), packed.size());
    ORVANE_ASSERT_EQ(scales.size(), layout.scale_count());
    ORVANE_CHECK(k % group_size == 0, "assertion failed: k % group_size == 0");
    ORVANE_CHECK(group_size % 2 == 0, "Transposed INT8 kernel requires even group_size");
    require_avx2_fma();
    // Serial 256-column windows over the plain INT8 layout.
    run_chunks(int8_range, packed.data(), scales.data(), act.data(), act_scales.data(), output.data(), k, n,
               group_size);
}

// ---------------------------------------------------------------------------------------------------------
// Variants.

void matmul_int4_transposed_integer_tiled(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                          std::span<const int16_t> act, std::span<const float> act_scales,
                                          std::span<float> output, std::size_t k, std::size_t n,
                                          std::size_t group_size) {
    // Tiled INT4 weights, one tile per kernel call, serially.
    check_variant(packed, scales, act.size(), act_scales.size(), output.size(), k, n, group_size, false, true);
    run_tiled(int4_range, false, packed.data(), scales.data(), act.data(), act_scales.data(), output.data(), k, n,
              group_size);
}

void matmul_int8_transposed_integer_tiled(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                          std::span<const int16_t> act, std::span<const float> act_scales,
                                          std::span<float> output, std::size_t k, std::size_t n,
                                          std::size_t group_size) {
    // Tiled INT8 weights, serially.
    check_variant(packed, scales, act.size(), act_scales.size(), output.size(), k, n, group_size, true, true);
    run_tiled(int8_range, true, packed.data(), scales.data(), act.data(), act_scales.data(), output.data(), k, n,
              group_size);
}

void matmul_int4_transposed_integer_parallel(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                             std::span<const int16_t> act, std::span<const float> act_scales,
                                             std::span<float> output, std::size_t k, std::size_t n,
                                             std::size_t group_size) {
    check_variant(packed, scales, act.size(), act_scales.size(), output.size(), k, n, group_size, false, false);
    // Plain INT4 weights, windows spread over the pool above 64 columns.
    run_parallel(int4_range, packed.data(), scales.data(), act.data(), act_scales.data(), output.data(), k, n,
                 group_size);
}

void matmul_int8_transposed_integer_parallel(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                             std::span<const int16_t> act, std::span<const float> act_scales,
                                             std::span<float> output, std::size_t k, std::size_t n,
                                             std::size_t group_size) {
    check_variant(packed, scales, act.size(), act_scales.size(), output.size(), k, n, group_size, true, false);
    // Plain INT8 weights, windows spread over the pool above 64 columns.
    run_parallel(int8_range, packed.data(), scales.data(), act.data(), act_scales.data(), output.data(), k, n,
                 group_size);
}

void matmul_int4_transposed_integer_parallel_tiled(std::span<const uint32_t> packed,
                                                   std::span<const uint16_t> scales, std::span<const int16_t> act,
                                                   std::span<const float> act_scales, std::span<float> output,
                                                   std::size_t k, std::size_t n, std::size_t group_size) {
    check_variant(packed, scales, act.size(), act_scales.size(), output.size(), k, n, group_size, false, true);
    // Tiled INT4 weights, tiles spread over the pool above 64 columns.
    run_parallel_tiled(int4_range, false, packed.data(), scales.data(), act.data(), act_scales.data(),
                       output.data(), k, n, group_size);
}

void matmul_int8_transposed_integer_parallel_tiled(std::span<const uint32_t> packed,
                                                   std::span<const uint16_t> scales, std::span<const int16_t> act,
                                                   std::span<const float> act_scales, std::span<float> output,
                                                   std::size_t k, std::size_t n, std::size_t group_size) {
    check_variant(packed, scales, act.size(), act_scales.size(), output.size(), k, n, group_size, true, true);
    // Tiled INT8 weights, tiles spread over the pool above 64 columns.
    run_parallel_tiled(int8_range, true, packed.data(), scales.data(), act.data(), act_scales.data(),
                       output.data(), k, n, group_size);
}

void matmul_transposed(const TransposedLayout& layout, bool parallel, std::span<const uint32_t> packed,
                       std::span<const uint16_t> scales, std::span<const int16_t> act,
                       std::span<const float> act_scales, std::span<float> output) {
    using Product = void (*)(std::span<const uint32_t>, std::span<const uint16_t>, std::span<const int16_t>,
                             std::span<const float>, std::span<float>, std::size_t, std::size_t, std::size_t);
    // [width is 8][tiled][parallel]
    static constexpr Product kProducts[2][2][2] = {
        {{matmul_int4_transposed_integer, matmul_int4_transposed_integer_parallel},
         {matmul_int4_transposed_integer_tiled, matmul_int4_transposed_integer_parallel_tiled}},
        {{matmul_int8_transposed_integer, matmul_int8_transposed_integer_parallel},
         {matmul_int8_transposed_integer_tiled, matmul_int8_transposed_integer_parallel_tiled}},
    };
    // Checked before indexing, since bits chooses the first index; the bool indices become 0 or 1.
    // E.g. bits 8, tiled, serial runs matmul_int8_transposed_integer_tiled.
    ORVANE_CHECK(layout.bits == 4 || layout.bits == 8, "weight width must be 4 or 8 bits, got {}", layout.bits);
    kProducts[layout.bits == 8][layout.tiled][parallel](packed, scales, act, act_scales, output, layout.k, layout.n,
                                                        layout.group_size);
}

void check_transposed_multi(const TransposedLayout& layout, std::span<const uint32_t> packed,
                            std::span<const uint16_t> scales, std::span<const ProductVector> vectors) {
    ORVANE_CHECK(layout.bits == 4 || layout.bits == 8, "weight width must be 4 or 8 bits, got {}", layout.bits);
    // Each vector is checked in full against the shared weights; an empty list checks only the
    // width.
    for (const ProductVector& v : vectors)
        check_variant(packed, scales, v.act.size(), v.act_scales.size(), v.output.size(), layout.k, layout.n,
                      layout.group_size, layout.bits == 8, layout.tiled);
}

// The tile unit's products cost the same for one to seven vectors and its operands are prepared through memory:
// measured, it overtakes the VNNI forms from three vectors on, for both widths.
constexpr std::size_t kAmxMinVectors = 3;

// Computes columns c * 256 onward of every vector's output from window c of the weights, picking
// per batch of vectors: the tile unit for three or more, then the AVX-512 INT4 multi kernel, else
// one range kernel call per vector.
void matmul_transposed_multi_range(const TransposedLayout& layout, std::span<const uint32_t> packed,
                                   std::span<const uint16_t> scales, std::span<const ProductVector> vectors,
                                   std::size_t c) {
    const bool int8 = layout.bits == 8;
    const std::size_t k = layout.k, n = layout.n, group_size = layout.group_size;
    const std::size_t start = c * TILE_N;
    // E.g. n 600, c 2: start 512, count 88.
    const std::size_t count = std::min(TILE_N, n - start);
    // The range's weights: tile c at row stride 256, or columns start .. of the plain matrix at stride n.
    const uint32_t* p = layout.tiled ? packed.data() + c * tile_words(k, int8) : packed.data();
    const uint16_t* sc = layout.tiled ? scales.data() + c * (k / group_size) * TILE_N : scales.data();
    const std::size_t stride = layout.tiled ? TILE_N : n, first = layout.tiled ? 0 : start;
    // amx_shape_supported must also accept the group size, otherwise every vector takes the forms
    // below.
    if (vectors.size() >= kAmxMinVectors && amx_in_use() && detail::amx_shape_supported(group_size)) {
        // The tile unit takes up to seven vectors per pass over the weights; fewer than three left over take the
        // forms below.
        constexpr std::size_t kChunk = detail::kAmxMaxVectors;
        const int16_t* acts[kChunk];
        const float* act_scales[kChunk];
        float* outputs[kChunk];
        // Each pass takes min(kChunk, remaining) vectors; passes go on while three or more remain,
        // so at most two fall through.
        while (vectors.size() >= kAmxMinVectors) {
            const std::size_t m = std::min(kChunk, vectors.size());
            for (std::size_t j = 0; j < m; ++j) {
                acts[j] = vectors[j].act.data();
                act_scales[j] = vectors[j].act_scales.data();
                outputs[j] = vectors[j].output.data() + start;
            }
            (int8 ? detail::int8_range_multi_amx : detail::int4_range_multi_amx)(p, sc, acts, act_scales, outputs, m,
                                                                                k, stride, first, count, group_size);
            // Drops the finished vectors, so the code below sees only the leftovers, possibly
            // none.
            vectors = vectors.subspan(m);
        }
    }
    // Reached with all vectors when the tile unit was not used; INT8, a single vector or no
    // AVX-512 go to the per-vector loop.
    if (!int8 && vectors.size() > 1 && avx512_in_use()) {
        // The AVX-512 INT4 range reads the weights once for up to four vectors at a time.
        constexpr std::size_t kChunk = 16;
        const int16_t* acts[kChunk];
        const float* act_scales[kChunk];
        float* outputs[kChunk];
        // Batches of 16 pointers; e.g. 20 vectors become calls with 16 and 4.
        for (std::size_t i = 0; i < vectors.size(); i += kChunk) {
            const std::size_t m = std::min(kChunk, vectors.size() - i);
            for (std::size_t j = 0; j < m; ++j) {
                acts[j] = vectors[i + j].act.data();
                act_scales[j] = vectors[i + j].act_scales.data();
                outputs[j] = vectors[i + j].output.data() + start;
            }
            detail::int4_range_multi_avx512(p, sc, acts, act_scales, outputs, m, k, stride, first, count, group_size);
        }
        // Every vector is done; the per-vector loop must not run again.
        return;
    }
    const RangeKernel kernel = int8 ? int8_range : int4_range;
    for (const ProductVector& v : vectors)
        kernel(p, sc, v.act.data(), v.act_scales.data(), v.output.data() + start, k, stride, first, count, group_size);
}

void matmul_transposed_multi(const TransposedLayout& layout, bool parallel, std::span<const uint32_t> packed,
                             std::span<const uint16_t> scales, std::span<const ProductVector> vectors) {
    check_transposed_multi(layout, packed, scales, vectors);
    if (vectors.empty()) return;
    // Windows are 256 columns wide for both layouts.
    const std::size_t ranges = layout.tiles();
    // Same 64-column threshold as the single-vector parallel forms; windows write disjoint columns
    // of every output.
    if (parallel && layout.n > 64) {
        pool::parallel_for(ranges, [&](std::size_t begin, std::size_t end) {
            for (std::size_t c = begin; c < end; ++c) matmul_transposed_multi_range(layout, packed, scales, vectors, c);
        });
    } else {
        for (std::size_t c = 0; c < ranges; ++c) matmul_transposed_multi_range(layout, packed, scales, vectors, c);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Tiled repack.

namespace {

// Copies `rows` rows of `n` entries of `elem` bytes (row stride n entries) into tiles of TILE_N entries per row,
// writing the padding of the last tile as zeros; `dst` holds rows * ceil(n / TILE_N) * TILE_N entries. Rows are
// read in order, so the source streams once from the first byte to the last.
void tile_rows(std::uint8_t* dst, const std::uint8_t* src, std::size_t rows, std::size_t n, std::size_t elem) {
    const std::size_t tiles = num_tiles(n);
    const std::size_t tile_row = TILE_N * elem;
    // Columns in the last tile, 1..256; tile_rows needs n > 0, which both callers ensure by
    // returning on n == 0.
    const std::size_t last_cols = n - (tiles - 1) * TILE_N;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* row = src + r * n * elem;
        // Tile t is a block of rows * tile_row bytes, and row r sits r * tile_row into each tile.
        std::uint8_t* out = dst + r * tile_row;
        // E.g. n 300, elem 4: tiles 2, last_cols 44; each row copies 1024 bytes into tile 0, 176
        // into tile 1, and zeroes the remaining 848.
        for (std::size_t t = 0; t + 1 < tiles; ++t) std::memcpy(out + t * rows * tile_row, row + t * tile_row, tile_row);
        std::uint8_t* last = out + (tiles - 1) * rows * tile_row;
        std::memcpy(last, row + (tiles - 1) * tile_row, last_cols * elem);
        if (last_cols < TILE_N) std::memset(last + last_cols * elem, 0, (TILE_N - last_cols) * elem);
    }
}

}  // namespace

void repack_tiled_packed_into(std::span<const std::uint8_t> packed, const TransposedLayout& layout,
                              std::span<uint32_t> out) {
    const TransposedLayout plain{layout.k, layout.n, layout.group_size, layout.bits, false};
    const TransposedLayout tiled{layout.k, layout.n, layout.group_size, layout.bits, true};
    // The source may be longer than the plain layout needs and only its start is read; the
    // destination must match exactly.
    ORVANE_CHECK(packed.size() >= plain.packed_bytes(), "tiled repack: packed has {} bytes, the layout needs {}",
                 packed.size(), plain.packed_bytes());
    ORVANE_CHECK(out.size() == tiled.packed_words(), "tiled repack: destination has {} words, the layout needs {}",
                 out.size(), tiled.packed_words());
    // Nothing to copy; also keeps tile_rows from seeing n of zero.
    if (layout.n == 0 || out.empty()) return;
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
    // INT4 rows are packed rows of eight inputs, one 4-byte word per column; INT8 rows are single
    // inputs, one byte per column.
    if (layout.bits == 4)
        tile_rows(dst, packed.data(), layout.k / 8, layout.n, 4);
    else
        tile_rows(dst, packed.data(), layout.k, layout.n, 1);  // k * TILE_N bytes per tile
}

void repack_tiled_packed_into(std::span<const uint32_t> packed, const TransposedLayout& layout,
                              std::span<uint32_t> out) {
    // Byte view of the words, so every element width shares one copy path.
    repack_tiled_packed_into(std::span(reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size_bytes()),
                             layout, out);
}

void repack_tiled_scales_into(std::span<const std::uint8_t> scales, const TransposedLayout& layout,
                              std::span<uint16_t> out) {
    const TransposedLayout plain{layout.k, layout.n, layout.group_size, layout.bits, false};
    const TransposedLayout tiled{layout.k, layout.n, layout.group_size, layout.bits, true};
    // The message reports the source in 2-byte entries.
    ORVANE_CHECK(scales.size() >= plain.scale_bytes(), "tiled repack: scales has {} entries, {} rows of {} need {}",
                 scales.size() / 2, layout.groups(), layout.n, plain.scale_count());
    ORVANE_CHECK(out.size() == tiled.scale_count(), "tiled repack: destination has {} scales, the layout needs {}",
                 out.size(), tiled.scale_count());
    if (layout.n == 0 || out.empty()) return;
    // One row per group of bf16 entries, 2 bytes each.
    tile_rows(reinterpret_cast<std::uint8_t*>(out.data()), scales.data(), layout.groups(), layout.n, 2);
}

void repack_tiled_scales_into(std::span<const uint16_t> scales, const TransposedLayout& layout,
                              std::span<uint16_t> out) {
    repack_tiled_scales_into(std::span(reinterpret_cast<const std::uint8_t*>(scales.data()), scales.size_bytes()),
                             layout, out);
}

std::vector<uint32_t> repack_tiled_int4_packed(std::span<const uint32_t> packed, std::size_t k, std::size_t n) {
    // Group size 8 only builds the layout for the size checks; the rows copied depend on k, n and
    // the 4-bit width.
    const TransposedLayout layout{k, n, 8, 4, true};
    // Sized from the tiled layout, so the exact-size check in the copy holds.
    std::vector<uint32_t> out(layout.packed_words());
    repack_tiled_packed_into(packed, layout, out);
    return out;
}

std::vector<uint16_t> repack_tiled_scales(std::span<const uint16_t> scales, std::size_t groups, std::size_t n) {
    // With group size one, each row the copy walks is the scales of one group.
    const TransposedLayout layout{groups, n, 1, 4, true};  // one "input" per group
    std::vector<uint16_t> out(layout.scale_count());
    repack_tiled_scales_into(scales, layout, out);
    return out;
}

std::vector<uint32_t> repack_tiled_int8_packed(std::span<const uint32_t> packed, std::size_t k, std::size_t n) {
    // Group size 2 only builds the layout; the copy reads k rows of n bytes.
    const TransposedLayout layout{k, n, 2, 8, true};
    std::vector<uint32_t> out(layout.packed_words());
    repack_tiled_packed_into(packed, layout, out);
    return out;
}

}  // namespace orvane::kernel::avx2
