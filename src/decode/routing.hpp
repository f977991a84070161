#pragma once
// Decode routing: the experts of one token in an MoE layer and their mixing weights, from an f32 gate
// (RouteWeight) and the token's hidden vector. The same routine serves the host method `moe_route` (store
// scratch, host buffers) and the decode step (graph scratch and configuration).
//
// Arithmetic (fixed bit for bit, single precision):
//   logit[e] = gate row e · hidden: two eight-lane fused multiply-add accumulators over blocks of 16 values
//   (a final block of 8 into the first), the two added, the lanes reduced as
//   ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)); then the hidden_dim mod 8 remaining products are added
//   one by one in index order with fused multiply-add. Rows are computed as tasks of the worker pool.
//   logit[e] += bias[e] when the gate has a bias.
//   scoring 2 (swiglu): ids = topk_indices(logits); w_i = exp(logit[id_i] - m), m the largest chosen logit
//     (NaN skipped); weight_i = w_i * (1 / Σ w_i). Correction and norm_topk_prob unused.
//   scoring 1 (softmax): score = exp(logit - max logit (NaN skipped)), times 1 / their sum in index order.
//   scoring 0 (sigmoid): score = 1 / (1 + exp(-logit)).
//   (0, 1) the choice runs on score + correction when the gate has a correction, else on score;
//   weight_i = score[id_i]; with norm_topk_prob the weights are divided by their sum (from -0.0, in order)
//   when that sum is positive.
//   The exponential is the standard single-precision one.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/errors.hpp"

namespace orvane::decode {

class CpuDecodeStore;
struct RouteWeight;

// Indices of the k largest of `values`, largest first, written to out[0 .. k). A k-entry min-heap: the
// first k (value, index) pairs sorted ascending (stable); each later index j replaces the minimum only when
// strictly greater, then sifts down (a child replaces its parent only when strictly smaller; the left child
// is tried first); finally the heap sorted descending (stable, equal values keep their heap order).
// InternalError "assertion failed: k <= n" for k beyond the values, when `out` holds fewer than k entries,
// and when a NaN is among the values the sorts compare.
void topk_indices(std::span<const float> values, std::size_t k, std::span<int32_t> out);

// Whether `scoring_func` is one of 0 (sigmoid), 1 (softmax), 2 (swiglu).
constexpr bool known_scoring_func(uint8_t scoring_func) { return scoring_func <= 2; }

// logits[e] = gate row e · hidden (+ bias[e]) for e < num_experts, rows in parallel on the worker pool.
// hidden must hold hidden_dim values and logits at least num_experts; a bias shorter than num_experts is an
// InternalError.
void route_logits(const RouteWeight& gate, std::span<const float> hidden, std::span<float> logits);

// The scoring, the choice and the weights from logits already computed: ValueError text
// "Unknown scoring_func: {}" for a code other than 0, 1, 2 (nothing written then). scores and biased are
// scratch of at least num_experts values; topk_ids and topk_weights receive topk entries. topk beyond
// num_experts, outputs shorter than topk, or a correction shorter than num_experts are InternalErrors.
Result<void> route_select(const RouteWeight& gate, std::span<const float> logits, std::span<float> scores,
                          std::span<float> biased, std::size_t topk, uint8_t scoring_func, bool norm_topk_prob,
                          std::span<int32_t> topk_ids, std::span<float> topk_weights);

// Both steps for one token: route_logits into `logits`, then route_select.
Result<void> route_token(const RouteWeight& gate, std::span<const float> hidden, std::span<float> logits,
                         std::span<float> scores, std::span<float> biased, std::size_t topk, uint8_t scoring_func,
                         bool norm_topk_prob, std::span<int32_t> topk_ids, std::span<float> topk_weights);

// The host method: ValueError "route_id {} out of range ({})"; the hidden buffer (hidden_dim f32) checked as
// a host extent; the logits into the store's routing scratch; ValueError "Unknown scoring_func: {}";
// InternalError "assertion failed: k <= n" for topk beyond num_experts; the two outputs (topk i32 and topk
// f32) checked as host extents; then the choice into them.
Result<void> moe_route(CpuDecodeStore& store, std::size_t route_id, const float* hidden, int32_t* topk_ids_out,
                       float* topk_weights_out, std::size_t topk, uint8_t scoring_func, bool norm_topk_prob);

}  // namespace orvane::decode
