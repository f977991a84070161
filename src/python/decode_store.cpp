/*
 * Exposes a native CPU decode store to Python as a class whose methods are thin adapters: each
 * turns integer addresses into typed pointers with ptr_arg, forwards to a decode:: function or a
 * store method, and turns a failure into a Python exception through check or unwrap. One instance
 * is built up across several calls: configure_decode, layer additions and per-layer MLP setters,
 * rope tables, a MoE store lent by an engine, repacking and finalize_decode, then
 * set_decode_state. Token steps in decode_step, generate_loop and generate_batch run with the
 * interpreter lock released, and Python objects are built once it is held again. The remaining
 * methods register weights and run single operators directly on caller-owned buffers.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "decode/generation.hpp"
#include "decode/graph.hpp"
#include "decode/linear_attention.hpp"
#include "decode/norms.hpp"
#include "decode/registry.hpp"
#include "decode/routing.hpp"
#include "decode/step.hpp"
#include "decode/tiling.hpp"
#include "python/bind.hpp"
#include "python/classes.hpp"
#include "python/tokenizer.hpp"

namespace orvane::py {

namespace {

using Native = decode::CpuDecodeStore;

// Constructor given to make_class as the class's factory; the native store is allocated with new
// and returned as a raw pointer.
Native* construct(uint64_t group_size, bool parallel, bool norm_bias_one) {
    return new Native(group_size, parallel, norm_bias_one);
}

// ---- the decode graph ----

PyObject* configure_decode(Native& store, uint64_t hidden_size, uint64_t num_layers, float eps, uint64_t final_norm_id,
                           uint64_t lm_head_wid, uint64_t vocab_size, uint64_t topk, uint8_t scoring_func,
                           bool norm_topk_prob, float routed_scaling_factor, uint64_t embedding_ptr) {
    // DecodeConfig is aggregate-initialized positionally, so the argument order here must match
    // its field order; the embedding table arrives as an integer address that ptr_arg turns into a
    // float pointer.
    check(decode::configure_decode(
        store, decode::DecodeConfig{hidden_size, num_layers, eps, final_norm_id, lm_head_wid, vocab_size, topk,
                                    scoring_func, norm_topk_prob, routed_scaling_factor,
                                    ptr_arg<const float>(embedding_ptr)}));
    return none();
}

PyObject* add_decode_la_layer(Native& store, uint64_t input_norm_id, uint64_t post_attn_norm_id,
                              uint64_t in_proj_qkvz_wid, uint64_t in_proj_ba_wid, uint64_t out_proj_wid,
                              uint64_t conv_weight_ptr, uint64_t a_log_ptr, uint64_t dt_bias_ptr,
                              uint64_t norm_weight_ptr, uint64_t nk, uint64_t nv, uint64_t dk, uint64_t dv, uint64_t hr,
                              uint64_t kernel_dim, float scale) {
    // Only weight ids and scalar shapes go into the LinearAttention description; the four
    // per-layer float arrays travel separately in LinearLayerArrays, in the order conv weight, A
    // log, dt bias, norm weight.
    decode::LinearAttention a;
    a.in_proj_qkvz_wid = in_proj_qkvz_wid;
    a.in_proj_ba_wid = in_proj_ba_wid;
    a.out_proj_wid = out_proj_wid;
    a.nk = nk;
    a.nv = nv;
    a.dk = dk;
    a.dv = dv;
    a.hr = hr;
    a.kernel_dim = kernel_dim;
    a.scale = scale;
    check(decode::add_decode_la_layer(
        store, input_norm_id, post_attn_norm_id, std::move(a),
        decode::LinearLayerArrays{ptr_arg<const float>(conv_weight_ptr), ptr_arg<const float>(a_log_ptr),
                                  ptr_arg<const float>(dt_bias_ptr), ptr_arg<const float>(norm_weight_ptr)}));
    return none();
}

// The q and k norm arrays are passed as separate pointer and length pairs rather than inside the
// GqaAttention description, which holds only projection ids, head counts, head_dim, sm_scale and
// the gated flag.
PyObject* add_decode_gqa_layer(Native& store, uint64_t input_norm_id, uint64_t post_attn_norm_id, uint64_t q_proj_wid,
                               uint64_t k_proj_wid, uint64_t v_proj_wid, uint64_t o_proj_wid, uint64_t q_norm_ptr,
                               uint64_t q_norm_len, uint64_t k_norm_ptr, uint64_t k_norm_len, bool gated,
                               uint64_t num_heads, uint64_t num_kv_heads, uint64_t head_dim, float sm_scale) {
    decode::GqaAttention a;
    a.q_proj_wid = q_proj_wid;
    a.k_proj_wid = k_proj_wid;
    a.v_proj_wid = v_proj_wid;
    a.o_proj_wid = o_proj_wid;
    a.num_heads = num_heads;
    a.num_kv_heads = num_kv_heads;
    a.head_dim = head_dim;
    a.sm_scale = sm_scale;
    a.gated = gated;
    check(decode::add_decode_gqa_layer(store, input_norm_id, post_attn_norm_id, std::move(a),
                                       ptr_arg<const float>(q_norm_ptr), q_norm_len, ptr_arg<const float>(k_norm_ptr),
                                       k_norm_len));
    return none();
}

// The three q projection ids are optional, so a Python None reaches the MlaAttention description
// as an empty optional rather than as an id.
PyObject* add_decode_mla_layer(Native& store, uint64_t input_norm_id, uint64_t post_attn_norm_id,
                               uint64_t kv_a_proj_wid, uint64_t o_proj_wid, std::optional<uint64_t> q_proj_wid,
                               std::optional<uint64_t> q_a_proj_wid, std::optional<uint64_t> q_b_proj_wid,
                               uint64_t w_kc_ptr, uint64_t w_kc_len, uint64_t w_vc_ptr, uint64_t w_vc_len,
                               uint64_t kv_a_norm_ptr, uint64_t kv_a_norm_len, uint64_t q_a_norm_ptr,
                               uint64_t q_a_norm_len, uint64_t rope_cos_ptr, uint64_t rope_sin_ptr,
                               uint64_t /*rope_len: the length follows from rope_max_seq and qk_rope_dim*/,
                               uint64_t rope_max_seq, uint64_t num_heads, uint64_t kv_lora_rank, uint64_t qk_nope_dim,
                               uint64_t qk_rope_dim, uint64_t v_head_dim, float sm_scale) {
    decode::MlaAttention a;
    a.q_proj_wid = q_proj_wid;
    a.q_a_proj_wid = q_a_proj_wid;
    a.q_b_proj_wid = q_b_proj_wid;
    a.kv_a_proj_wid = kv_a_proj_wid;
    a.o_proj_wid = o_proj_wid;
    a.rope_max_seq = rope_max_seq;
    a.num_heads = num_heads;
    a.kv_lora_rank = kv_lora_rank;
    a.qk_nope_dim = qk_nope_dim;
    a.qk_rope_dim = qk_rope_dim;
    a.v_head_dim = v_head_dim;
    a.sm_scale = sm_scale;
    // MlaLayerArrays is aggregate-initialized positionally: w_kc and w_vc are 16-bit element
    // arrays with their lengths, the two norms are float arrays with their lengths, and the rope
    // cos and sin tables carry no length of their own beside rope_max_seq and qk_rope_dim in the
    // description.
    const decode::MlaLayerArrays arrays{ptr_arg<const uint16_t>(w_kc_ptr),   w_kc_len,
                                        ptr_arg<const uint16_t>(w_vc_ptr),   w_vc_len,
                                        ptr_arg<const float>(kv_a_norm_ptr), kv_a_norm_len,
                                        ptr_arg<const float>(q_a_norm_ptr),  q_a_norm_len,
                                        ptr_arg<const float>(rope_cos_ptr),  ptr_arg<const float>(rope_sin_ptr)};
    check(decode::add_decode_mla_layer(store, input_norm_id, post_attn_norm_id, std::move(a), arrays));
    return none();
}

// Attaches a MoE MLP to layer layer_idx: route_id and moe_layer_idx go in as given, and each
// shared expert id may be None.
PyObject* set_decode_layer_moe(Native& store, uint64_t layer_idx, uint64_t route_id, uint64_t moe_layer_idx,
                               std::optional<uint64_t> shared_gate_up_wid, std::optional<uint64_t> shared_down_wid,
                               std::optional<uint64_t> shared_gate_wid) {
    check(decode::set_decode_layer_moe(
        store, layer_idx, decode::MoeMlp{route_id, moe_layer_idx, shared_gate_up_wid, shared_down_wid, shared_gate_wid}));
    return none();
}

// Attaches a dense MLP to layer layer_idx, given its gate, up and down weight ids.
PyObject* set_decode_layer_dense(Native& store, uint64_t layer_idx, uint64_t gate_proj_wid, uint64_t up_proj_wid,
                                 uint64_t down_proj_wid) {
    check(decode::set_decode_layer_dense(store, layer_idx, decode::DenseMlp{gate_proj_wid, up_proj_wid, down_proj_wid}));
    return none();
}

// Shared rope tables for the graph, given as float addresses plus half_dim and max_seq for their
// shape.
PyObject* set_decode_rope(Native& store, uint64_t cos_ptr, uint64_t sin_ptr, uint64_t half_dim, uint64_t max_seq) {
    check(decode::set_decode_rope(store, ptr_arg<const float>(cos_ptr), ptr_arg<const float>(sin_ptr), half_dim,
                                  max_seq));
    return none();
}

// engine_store raises TypeError for anything other than an OrvaneEngine and returns the engine's
// shared WeightStore pointer, which is moved in so the decode store shares ownership with the
// engine; the pointer is null if the engine has not been loaded yet.
PyObject* set_moe_store(Native& store, ObjectArg engine) {
    EngineStore lent = engine_store(engine.object, "engine");
    check(decode::set_moe_store(store, std::move(lent.store), lent.parallel));
    return none();
}

PyObject* repack_to_tiled(Native& store) {
    check(decode::repack_to_tiled(store));
    return none();
}

PyObject* consolidate_weights_mmap(Native& store) {
    check(decode::consolidate_weights_mmap(store));
    return none();
}

PyObject* finalize_decode(Native& store) {
    check(decode::finalize_decode(store));
    return none();
}

PyObject* set_decode_state(Native& store, uint64_t seq_len, uint64_t kv_max_seq, std::vector<uint64_t> kv_k_ptrs,
                           std::vector<uint64_t> kv_v_ptrs, std::vector<uint64_t> conv_state_ptrs,
                           std::vector<uint64_t> recur_state_ptrs, std::optional<std::vector<uint64_t>> mla_ckv_ptrs,
                           std::optional<std::vector<uint64_t>> mla_kpe_ptrs) {
    check(decode::set_decode_state(store, decode::DecodeState{seq_len, kv_max_seq, std::move(kv_k_ptrs),
                                                              std::move(kv_v_ptrs), std::move(conv_state_ptrs),
                                                              std::move(recur_state_ptrs), std::move(mla_ckv_ptrs),
                                                              std::move(mla_kpe_ptrs)}));
    return none();
}

PyObject* decode_step(Native& store, uint64_t token_id, uint64_t position, uint64_t output_ptr) {
    // The step runs with the interpreter lock released; check is applied to its result only after
    // without_gil returns, so any Python exception is raised with the lock held again.
    check(without_gil([&] { return decode::decode_step(store, token_id, position, ptr_arg<float>(output_ptr)); }));
    return none();
}

// ---- generation ----

// Owns a new reference; nullptr means the Python error is set.
struct Ref {
    PyObject* object;
    // Throwing from the constructor means a Ref never holds null unless its object is cleared by
    // hand, as generate_batch does when it hands its list to the caller.
    explicit Ref(PyObject* o) : object(o) {
        if (object == nullptr) throw ErrorAlreadySet{};
    }
    // Py_XDECREF accepts a cleared, null object, so a detached Ref is destroyed without effect.
    ~Ref() { Py_XDECREF(object); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
};

// Gives other Python threads' signal handlers (an interrupt) their chance between two tokens of a run.
void check_signals(const decode::Generation& run) {
    // Skipped once the run has finished, so a signal that arrives with the last token does not
    // throw away a completed result.
    if (!run.finished() && PyErr_CheckSignals() != 0) throw ErrorAlreadySet{};
}

PyObject* generate_loop(Native& store, uint64_t first_token, uint64_t start_position, uint64_t max_tokens,
                        float temperature, uint64_t top_k, float top_p, std::vector<uint64_t> stop_ids,
                        std::string tokenizer_path, CallableArg callback) {
    // Checked before the tokenizer is built or the run begins, so a store that has not been
    // configured fails with this RuntimeError and nothing else happens.
    if (!store.graph) raise(PyExc_RuntimeError, "Call configure_decode first");
    const Tokenizer tokenizer(tokenizer_path);
    // Generation::begin receives the sampling parameters positionally, with stop_ids moved in; a
    // failure is raised by check before any token is produced.
    decode::Generation run = check(decode::Generation::begin(
        store, {first_token, start_position, max_tokens, temperature, top_k, top_p, std::move(stop_ids)}));
    // IncrementalText decodes through the tokenizer's span-of-ids decode; each push returns the
    // text piece for that token, and its second argument is true when the token ends the run.
    decode::IncrementalText text([&tokenizer](std::span<const uint64_t> ids) { return tokenizer.decode(ids); });
    while (!run.finished()) {
        // The step runs without the interpreter lock; text and callback with it.
        const decode::GeneratedToken token = check(without_gil([&run] { return run.step(); }));
        // Only the step runs without the lock; text decoding and all Python object creation below
        // happen with it held.
        const std::string piece = text.push(token.id, token.finish != decode::FinishReason::None);
        Ref id(PyLong_FromUnsignedLongLong(token.id));
        // Strict UTF-8 decoding raises if a piece is not valid UTF-8, and that error ends the run
        // through Ref's constructor.
        Ref str(PyUnicode_DecodeUTF8(piece.data(), static_cast<Py_ssize_t>(piece.size()), "strict"));
        // The finish reason becomes "stop", "length" or None; Py_NewRef gives an owned reference
        // to None so that Ref's release stays balanced.
        Ref reason(token.finish == decode::FinishReason::Stop     ? PyUnicode_FromString("stop")
                   : token.finish == decode::FinishReason::Length ? PyUnicode_FromString("length")
                                                                  : Py_NewRef(Py_None));
        // PyTuple_Pack takes its own references to the three items, so the id, text and reason
        // Refs can still drop theirs when the iteration ends.
        Ref args(PyTuple_Pack(3, id.object, str.object, reason.object));
        Ref result(PyObject_Call(callback.object, args.object, nullptr));  // an exception ends the run
        // Runs after the callback, so an interrupt is seen between tokens rather than in the
        // middle of a step.
        check_signals(run);
    }
    run.log_summary("generate_loop");
    // The returned value is the run's full generated sequence, converted by to_py, not the pieces
    // already passed to the callback.
    return to_py(run.generated());
}

PyObject* generate_batch(Native& store, uint64_t first_token, uint64_t start_position, uint64_t max_tokens,
                         float temperature, uint64_t top_k, float top_p, std::vector<uint64_t> stop_ids) {
    // Same run as generate_loop but with no tokenizer or callback: only token ids are collected
    // and returned as a list at the end.
    decode::Generation run = check(decode::Generation::begin(
        store, {first_token, start_position, max_tokens, temperature, top_k, top_p, std::move(stop_ids)}));
    std::vector<uint64_t> ids;
    // The reservation is capped at 4096 so a huge max_tokens does not allocate up front; for
    // example max_tokens 100000 reserves 4096 entries and the vector grows beyond that only as
    // tokens arrive.
    ids.reserve(static_cast<std::size_t>(std::min<uint64_t>(max_tokens, 4096)));
    while (!run.finished()) {
        // Each step releases the interpreter lock, and only the id of the generated token is kept.
        ids.push_back(check(without_gil([&run] { return run.step(); })).id);
        check_signals(run);
    }
    run.log_summary("generate_batch");
    // Ref owns the new list, so if a PyLong conversion below fails, the thrown error drops the
    // partly filled list, whose unset slots are still null.
    Ref list(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        PyObject* id = PyLong_FromUnsignedLongLong(ids[i]);
        if (id == nullptr) throw ErrorAlreadySet{};
        // PyList_SET_ITEM takes over the reference to id, so no separate decref is needed.
        PyList_SET_ITEM(list.object, static_cast<Py_ssize_t>(i), id);
    }
    // The list is detached from its Ref before returning, so the caller receives the owned
    // reference and the Ref destructor sees null.
    PyObject* out = list.object;
    list.object = nullptr;
    return out;
}

// ---- weights and operators ----

PyObject* store_weight_f32(Native& store, uint64_t data_ptr, uint64_t rows, uint64_t cols, uint8_t num_bits) {
    // unwrap turns a failed store into ValueError; the returned weight id is widened to uint64_t
    // for to_py.
    return to_py(static_cast<uint64_t>(
        unwrap(store.store_weight_f32(ptr_arg<const float>(data_ptr), rows, cols, num_bits), PyExc_ValueError)));
}

PyObject* matmul(Native& store, uint64_t weight_id, uint64_t input_ptr, uint64_t output_ptr) {
    // Weight id and buffer addresses are forwarded unchecked here; a failure reported by the store
    // becomes ValueError.
    unwrap(store.matmul(weight_id, ptr_arg<const float>(input_ptr), ptr_arg<float>(output_ptr)), PyExc_ValueError);
    return none();
}

PyObject* matmul_batch(Native& store, std::vector<uint64_t> weight_ids, uint64_t input_ptr,
                       std::vector<uint64_t> output_ptrs) {
    // Weight ids are narrowed to size_t and each output address becomes its own float pointer, in
    // the same order as weight_ids.
    std::vector<std::size_t> ids(weight_ids.begin(), weight_ids.end());
    std::vector<float*> outputs;
    outputs.reserve(output_ptrs.size());
    for (uint64_t address : output_ptrs) outputs.push_back(ptr_arg<float>(address));
    unwrap(store.matmul_batch(ids, ptr_arg<const float>(input_ptr), outputs), PyExc_ValueError);
    return none();
}

PyObject* fused_add_rmsnorm(Native& store, uint64_t hidden_ptr, uint64_t residual_ptr, uint64_t weight_ptr, float eps,
                            uint64_t size, bool first_call) {
    // first_call is passed through unchanged to the fused add-and-norm routine.
    unwrap(decode::fused_add_rmsnorm(store, ptr_arg<float>(hidden_ptr), ptr_arg<float>(residual_ptr),
                                     ptr_arg<const float>(weight_ptr), eps, size, first_call),
           PyExc_ValueError);
    return none();
}

PyObject* fused_add_rmsnorm_id(Native& store, uint64_t hidden_ptr, uint64_t residual_ptr, uint64_t norm_id, float eps,
                               uint64_t size, bool first_call) {
    // Same as fused_add_rmsnorm, but the norm weight is named by an id returned from
    // store_norm_weight instead of by an address.
    unwrap(decode::fused_add_rmsnorm_id(store, ptr_arg<float>(hidden_ptr), ptr_arg<float>(residual_ptr), norm_id, eps,
                                        size, first_call),
           PyExc_ValueError);
    return none();
}

PyObject* rmsnorm(Native& store, uint64_t input_ptr, uint64_t weight_ptr, float eps, uint64_t output_ptr,
                  uint64_t size) {
    unwrap(decode::rmsnorm(store, ptr_arg<const float>(input_ptr), ptr_arg<const float>(weight_ptr), eps,
                           ptr_arg<float>(output_ptr), size),
           PyExc_ValueError);
    return none();
}

// The store argument is unused; the operator works only on the three given buffers of size
// elements.
PyObject* silu_mul(Native&, uint64_t gate_ptr, uint64_t up_ptr, uint64_t output_ptr, uint64_t size) {
    unwrap(decode::silu_mul(ptr_arg<const float>(gate_ptr), ptr_arg<const float>(up_ptr), ptr_arg<float>(output_ptr),
                            size),
           PyExc_ValueError);
    return none();
}

PyObject* fused_shared_expert(Native& store, uint64_t gate_up_wid, uint64_t down_wid, uint64_t input_ptr,
                              uint64_t output_ptr) {
    unwrap(decode::fused_shared_expert(store, gate_up_wid, down_wid, ptr_arg<const float>(input_ptr),
                                       ptr_arg<float>(output_ptr)),
           PyExc_ValueError);
    return none();
}

// The store argument is unused; nv and dv give the shape passed to the gated norm.
PyObject* gated_rmsnorm_silu(Native&, uint64_t x_ptr, uint64_t z_ptr, uint64_t norm_weight_ptr, uint64_t output_ptr,
                             float eps, uint64_t nv, uint64_t dv) {
    unwrap(decode::gated_rmsnorm_silu(ptr_arg<const float>(x_ptr), ptr_arg<const float>(z_ptr),
                                      ptr_arg<const float>(norm_weight_ptr), ptr_arg<float>(output_ptr), eps, nv, dv),
           PyExc_ValueError);
    return none();
}

PyObject* store_norm_weight(Native& store, uint64_t data_ptr, uint64_t size) {
    // Copies a norm weight of size floats into the store and returns its id, which
    // fused_add_rmsnorm_id accepts.
    return to_py(
        static_cast<uint64_t>(unwrap(store.store_norm_weight(ptr_arg<const float>(data_ptr), size), PyExc_ValueError)));
}

PyObject* linear_attention_recurrent(Native&, uint64_t state_ptr, uint64_t q_ptr, uint64_t k_ptr, uint64_t v_ptr,
                                     uint64_t g_ptr, uint64_t beta_ptr, uint64_t output_ptr, uint64_t nv,
                                     uint64_t dk, uint64_t dv) {
    // The store argument is unused; the recurrent update reads and writes the state buffer in
    // place, shaped by nv, dk and dv.
    decode::linear_attention_recurrent_host(ptr_arg<float>(state_ptr), ptr_arg<const float>(q_ptr),
                                            ptr_arg<const float>(k_ptr), ptr_arg<const float>(v_ptr),
                                            ptr_arg<const float>(g_ptr), ptr_arg<const float>(beta_ptr),
                                            ptr_arg<float>(output_ptr), nv, dk, dv);
    return none();
}

PyObject* linear_attention_conv(Native&, uint64_t qkvz_ptr, uint64_t ba_ptr, uint64_t conv_state_ptr,
                                uint64_t conv_weight_ptr, uint64_t a_log_ptr, uint64_t dt_bias_ptr, float scale,
                                uint64_t q_out_ptr, uint64_t k_out_ptr, uint64_t v_out_ptr, uint64_t z_out_ptr,
                                uint64_t g_out_ptr, uint64_t beta_out_ptr, uint64_t nk, uint64_t nv, uint64_t dk,
                                uint64_t dv, uint64_t hr, uint64_t kernel_dim) {
    // The shape is passed as a designated-initializer struct, so its fields are matched by name
    // rather than by position.
    decode::linear_attention_conv_host(
        ptr_arg<const float>(qkvz_ptr), ptr_arg<const float>(ba_ptr), ptr_arg<float>(conv_state_ptr),
        ptr_arg<const float>(conv_weight_ptr), ptr_arg<const float>(a_log_ptr), ptr_arg<const float>(dt_bias_ptr),
        scale, ptr_arg<float>(q_out_ptr), ptr_arg<float>(k_out_ptr), ptr_arg<float>(v_out_ptr),
        ptr_arg<float>(z_out_ptr), ptr_arg<float>(g_out_ptr), ptr_arg<float>(beta_out_ptr),
        {.nk = nk, .nv = nv, .dk = dk, .dv = dv, .hr = hr, .kernel_dim = kernel_dim});
    return none();
}

PyObject* store_route_weight(Native& store, uint64_t data_ptr, uint64_t num_experts, uint64_t hidden_dim,
                             std::optional<uint64_t> bias_ptr, uint64_t bias_len,
                             std::optional<uint64_t> e_score_corr_ptr, uint64_t e_score_corr_len) {
    // A None bias or correction address becomes nullptr, while its length is passed unchanged; the
    // returned route id is what set_decode_layer_moe and moe_route take.
    return to_py(static_cast<uint64_t>(
        unwrap(store.store_route_weight(ptr_arg<const float>(data_ptr), num_experts, hidden_dim,
                                        bias_ptr ? ptr_arg<const float>(*bias_ptr) : nullptr, bias_len,
                                        e_score_corr_ptr ? ptr_arg<const float>(*e_score_corr_ptr) : nullptr,
                                        e_score_corr_len),
               PyExc_ValueError)));
}

PyObject* moe_route(Native& store, uint64_t route_id, uint64_t hidden_ptr, uint64_t topk_ids_out_ptr,
                    uint64_t topk_weights_out_ptr, uint64_t topk, uint8_t scoring_func, bool norm_topk_prob) {
    // Chosen expert ids are written as int32 values and their weights as floats into the two
    // output buffers.
    unwrap(decode::moe_route(store, route_id, ptr_arg<const float>(hidden_ptr), ptr_arg<int32_t>(topk_ids_out_ptr),
                             ptr_arg<float>(topk_weights_out_ptr), topk, scoring_func, norm_topk_prob),
           PyExc_ValueError);
    return none();
}

// Store sizes and counts, each widened to uint64_t for to_py.
PyObject* num_weights(Native& store) { return to_py(static_cast<uint64_t>(store.num_weights())); }
PyObject* total_bytes(Native& store) { return to_py(static_cast<uint64_t>(store.total_bytes())); }
PyObject* weight_bytes(Native& store, uint64_t weight_id) {
    return to_py(static_cast<uint64_t>(store.weight_bytes(weight_id)));
}
PyObject* num_route_weights(Native& store) { return to_py(static_cast<uint64_t>(store.num_route_weights())); }

}  // namespace

// method_table builds the PyMethodDef array for class description C from one ORVANE_BIND entry per
// adapter above, and make_class builds the type with construct as its factory.
PyObject* create_cpu_decode_store_type() {
    constexpr const surface::Class& C = surface::kCpuDecodeStore;
    PyMethodDef* methods = method_table<C>(
        ORVANE_BIND(C, configure_decode), ORVANE_BIND(C, add_decode_la_layer), ORVANE_BIND(C, add_decode_gqa_layer),
        ORVANE_BIND(C, add_decode_mla_layer), ORVANE_BIND(C, set_decode_layer_moe),
        ORVANE_BIND(C, set_decode_layer_dense), ORVANE_BIND(C, set_decode_rope), ORVANE_BIND(C, set_moe_store),
        ORVANE_BIND(C, repack_to_tiled), ORVANE_BIND(C, consolidate_weights_mmap), ORVANE_BIND(C, finalize_decode),
        ORVANE_BIND(C, set_decode_state), ORVANE_BIND(C, decode_step), ORVANE_BIND(C, generate_loop),
        ORVANE_BIND(C, generate_batch),
        ORVANE_BIND(C, store_weight_f32),
        ORVANE_BIND(C, matmul), ORVANE_BIND(C, matmul_batch), ORVANE_BIND(C, fused_add_rmsnorm),
        ORVANE_BIND(C, store_norm_weight), ORVANE_BIND(C, fused_add_rmsnorm_id), ORVANE_BIND(C, rmsnorm),
        ORVANE_BIND(C, silu_mul), ORVANE_BIND(C, fused_shared_expert), ORVANE_BIND(C, linear_attention_recurrent),
        ORVANE_BIND(C, gated_rmsnorm_silu), ORVANE_BIND(C, linear_attention_conv), ORVANE_BIND(C, store_route_weight),
        ORVANE_BIND(C, moe_route), ORVANE_BIND(C, num_weights), ORVANE_BIND(C, total_bytes),
        ORVANE_BIND(C, weight_bytes), ORVANE_BIND(C, num_route_weights));
    return make_class<C, construct, Native>(methods);
}

}  // namespace orvane::py
