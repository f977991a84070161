#include "decode/gqa.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/checked.hpp"
#include "core/cpu_features.hpp"
#include "core/errors.hpp"
#include "core/thread_pool.hpp"
#include "decode/attention_avx512.hpp"
#include "decode/attention_simd.hpp"

namespace orvane::decode {

namespace {

constexpr std::size_t kScoreRows = 256;  // positions per score task
constexpr std::size_t kAhead = 8;        // rows prefetched ahead of the score loop
constexpr std::size_t kTasksPerThread = 4;  // value tasks per pool thread at most, for balance on a busy machine
constexpr std::size_t kMinPartBlocks = 32;  // blocks of eight columns per value task at least (1 KiB of a row)

void check_len(std::size_t have, std::size_t need, const char* what) {
    ORVANE_CHECK(have >= need, "{} holds {} values, needs {}", what, have, need);
}

}  // namespace

void gqa_split_gate(std::span<float> q_proj, std::span<float> gate, std::size_t num_heads, std::size_t head_dim) {
    require_avx2_fma();
    const std::size_t n = size_mul(num_heads, head_dim);
    check_len(q_proj.size(), size_mul(n, 2), "gated query projection");
    check_len(gate.size(), n, "gate");
    for (std::size_t h = 0; h < num_heads; ++h)
        std::copy_n(q_proj.data() + (2 * h + 1) * head_dim, head_dim, gate.data() + h * head_dim);
    // Head h moves from 2h × hd down to h × hd; in increasing order the destination never covers a query that
    // has not moved yet (those start at 2(h + 1) × hd or later), and source and destination never overlap.
    for (std::size_t h = 1; h < num_heads; ++h)
        std::copy_n(q_proj.data() + 2 * h * head_dim, head_dim, q_proj.data() + h * head_dim);
}

void gqa_head_rmsnorm(std::span<float> x, std::size_t num_heads, std::size_t head_dim, std::span<const float> weight,
                      float eps) {
    require_avx2_fma();
    const std::size_t n = size_mul(num_heads, head_dim);
    check_len(x.size(), n, "head vector");
    const bool per_head = weight.size() == n && num_heads != 1;
    ORVANE_CHECK(weight.size() == head_dim || weight.size() == n,
                 "head norm weight holds {} values, expected {} (shared) or {} (per head)", weight.size(), head_dim,
                 n);
    const float count = static_cast<float>(head_dim);
    for (std::size_t h = 0; h < num_heads; ++h) {
        float* v = x.data() + h * head_dim;
        const float* w = weight.data() + (per_head ? h * head_dim : 0);
        float sumsq = 0.0f;
        for (std::size_t j = 0; j < head_dim; ++j) sumsq += v[j] * v[j];
        const float inv = 1.0f / std::sqrt(sumsq / count + eps);
        for (std::size_t j = 0; j < head_dim; ++j) v[j] = (inv * w[j]) * v[j];
    }
}

void rope_rotate_half(std::span<float> x, std::size_t num_heads, std::size_t head_dim, std::span<const float> cos_row,
                      std::span<const float> sin_row, std::size_t half) {
    require_avx2_fma();
    check_len(x.size(), size_mul(num_heads, head_dim), "head vector");
    ORVANE_CHECK(half <= head_dim / 2, "rotary half width {} exceeds half the head size {}", half, head_dim);
    check_len(cos_row.size(), half, "cos row");
    check_len(sin_row.size(), half, "sin row");
    for (std::size_t h = 0; h < num_heads; ++h) {
        float* v = x.data() + h * head_dim;
        for (std::size_t k = 0; k < half; ++k) {
            const float x1 = v[k];
            const float x2 = v[half + k];
            v[k] = x1 * cos_row[k] - x2 * sin_row[k];
            v[half + k] = x1 * sin_row[k] + x2 * cos_row[k];
        }
    }
}

void gqa_attention_compute_avx2(std::span<const float> q, std::span<const float> k_cache,
                                std::span<const float> v_cache, std::span<float> scores, std::span<float> out,
                                float sm_scale, std::size_t num_heads, std::size_t num_kv_heads, std::size_t head_dim,
                                std::size_t seq, bool gated) {
    ORVANE_CHECK(num_kv_heads != 0, "num_kv_heads must not be 0");
    ORVANE_CHECK(num_heads % num_kv_heads == 0, "num_heads {} is not a multiple of num_kv_heads {}", num_heads,
                 num_kv_heads);
    ORVANE_CHECK(head_dim % 8 == 0, "head_dim {} is not a multiple of 8", head_dim);
    const std::size_t n = size_mul(num_heads, head_dim);
    const std::size_t row = size_mul(num_kv_heads, head_dim);
    check_len(q.size(), n, "q");
    check_len(out.size(), n, "out");
    check_len(scores.size(), size_mul(num_heads, seq), "scores");
    check_len(k_cache.size(), size_mul(seq, row), "K cache");
    check_len(v_cache.size(), size_mul(seq, row), "V cache");
    require_avx2_fma();

    const std::size_t group = num_heads / num_kv_heads;
    std::vector<float> gate;
    if (gated) gate.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    if (seq == 0 || group == 0) {
        std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
        return;
    }

    const bool wide = avx512::in_use();
    if (wide) {
        // 1. Scores: one task per range of positions, every kv head; the group's queries packed in pairs that
        // share one 512-bit register against each key block.
        thread_local std::vector<float> pair_store;
        float* packed = avx512::aligned_floats(pair_store, avx512::gqa_pair_floats(num_kv_heads, group, head_dim));
        avx512::gqa_pack_pairs(q.data(), packed, num_kv_heads, group, head_dim);
        const std::size_t chunks = (seq + kScoreRows - 1) / kScoreRows;
        pool::parallel_for_each(chunks, [&](std::size_t task) {
            const std::size_t t0 = task * kScoreRows;
            avx512::gqa_scores(packed, k_cache.data(), scores.data(), sm_scale, num_kv_heads, group, head_dim, seq,
                               t0, std::min(seq, t0 + kScoreRows));
        });
    } else {
        // 1. Scores: one task per kv head and range of positions; each K row is loaded once for the whole group.
        const std::size_t score_chunks = (seq + kScoreRows - 1) / kScoreRows;
        pool::parallel_for_each(num_kv_heads * score_chunks, [&](std::size_t task) {
            const std::size_t kv = task / score_chunks;
            const std::size_t t0 = task % score_chunks * kScoreRows;
            const std::size_t t1 = std::min(seq, t0 + kScoreRows);
            const float* qs[8];
            float dots[8];
            for (std::size_t h0 = 0; h0 < group; h0 += 8) {
                const std::size_t nb = std::min<std::size_t>(8, group - h0);
                const std::size_t first = kv * group + h0;
                for (std::size_t i = 0; i < nb; ++i) qs[i] = q.data() + (first + i) * head_dim;
                for (std::size_t t = t0; t < t1; ++t) {
                    if (h0 == 0 && t + kAhead < seq)
                        simd::prefetch_rows(k_cache.data() + kv * head_dim, row, t + kAhead, t + kAhead + 1, 0,
                                            head_dim);
                    const float* k = k_cache.data() + t * row + kv * head_dim;
                    std::size_t i = 0;
                    for (; i + 4 <= nb; i += 4) simd::dot8_multi<4>(qs + i, k, head_dim, dots + i);
                    for (; i < nb; ++i) dots[i] = simd::dot8(qs[i], k, head_dim);
                    for (std::size_t j = 0; j < nb; ++j) scores[(first + j) * seq + t] = sm_scale * dots[j];
                }
            }
        });
    }

    // 2. Softmax per head.
    simd::softmax_heads(scores.data(), seq, num_heads);

    // 3. Values: one task per contiguous range of the cache row's columns (at least 1 KiB of each row, so that
    // each task streams its part of the rows; at most four tasks per thread); every output value accumulates in
    // t order.
    const std::size_t row_blocks = row / 8;
    const std::size_t parts =
        std::clamp<std::size_t>(row_blocks / kMinPartBlocks, 1, kTasksPerThread * pool::num_threads());
    pool::parallel_for_each(parts, [&](std::size_t part) {
        const std::size_t p0 = row_blocks * part / parts * 8;
        const std::size_t p1 = row_blocks * (part + 1) / parts * 8;
        // The kv heads the range covers, and each one's columns [c0, c1) inside it.
        const std::size_t kv0 = p0 / head_dim;
        const std::size_t kv1 = (p1 - 1) / head_dim + 1;
        auto columns = [&](std::size_t kv) {
            return std::pair{std::max(p0, kv * head_dim) - kv * head_dim,
                             std::min(p1, (kv + 1) * head_dim) - kv * head_dim};
        };
        for (std::size_t kv = kv0; kv < kv1; ++kv) {
            const auto [c0, c1] = columns(kv);
            for (std::size_t h = kv * group; h < (kv + 1) * group; ++h)
                std::fill(out.data() + h * head_dim + c0, out.data() + h * head_dim + c1, 0.0f);
        }
        if (wide) {
            // Each kv head's group over the whole context at once: the AVX-512 form blocks positions itself.
            for (std::size_t kv = kv0; kv < kv1; ++kv) {
                const auto [c0, c1] = columns(kv);
                avx512::weighted_rows(scores.data() + kv * group * seq, seq, group, v_cache.data() + kv * head_dim,
                                      row, 0, seq, c0, c1, out.data() + kv * group * head_dim, head_dim);
            }
        }
        const float* probs[8];
        float* outs[8];
        for (std::size_t t0 = 0; !wide && t0 < seq; t0 += simd::kWeightedRows) {
            const std::size_t t1 = std::min(seq, t0 + simd::kWeightedRows);
            simd::prefetch_rows(v_cache.data(), row, t1, std::min(seq, t1 + simd::kWeightedRows), p0, p1);
            for (std::size_t kv = kv0; kv < kv1; ++kv) {
                const auto [c0, c1] = columns(kv);
                const float* rows = v_cache.data() + kv * head_dim;
                for (std::size_t h0 = 0; h0 < group; h0 += 8) {
                    const std::size_t nb = std::min<std::size_t>(8, group - h0);
                    for (std::size_t i = 0; i < nb; ++i) {
                        probs[i] = scores.data() + (kv * group + h0 + i) * seq;
                        outs[i] = out.data() + (kv * group + h0 + i) * head_dim;
                    }
                    simd::weighted_rows(probs, nb, rows, row, t0, t1, c0, c1, outs);
                }
            }
        }
        if (gated) {
            for (std::size_t kv = kv0; kv < kv1; ++kv) {
                const auto [c0, c1] = columns(kv);
                for (std::size_t h = kv * group; h < (kv + 1) * group; ++h)
                    simd::gate_by_sigmoid(out.data() + h * head_dim + c0, gate.data() + h * head_dim + c0, c1 - c0);
            }
        }
    });
}

}  // namespace orvane::decode
