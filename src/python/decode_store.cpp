#include "decode/norms.hpp"
#include "decode/registry.hpp"
#include "decode/routing.hpp"
#include "python/bind.hpp"
#include "python/classes.hpp"

namespace orvane::py {

namespace {

using Native = decode::CpuDecodeStore;

Native* construct(uint64_t group_size, bool parallel, bool norm_bias_one) {
    return new Native(group_size, parallel, norm_bias_one);
}

PyObject* store_weight_f32(Native& store, uint64_t data_ptr, uint64_t rows, uint64_t cols, uint8_t num_bits) {
    return to_py(static_cast<uint64_t>(
        unwrap(store.store_weight_f32(ptr_arg<const float>(data_ptr), rows, cols, num_bits), PyExc_ValueError)));
}

PyObject* matmul(Native& store, uint64_t weight_id, uint64_t input_ptr, uint64_t output_ptr) {
    unwrap(store.matmul(weight_id, ptr_arg<const float>(input_ptr), ptr_arg<float>(output_ptr)), PyExc_ValueError);
    return none();
}

PyObject* matmul_batch(Native& store, std::vector<uint64_t> weight_ids, uint64_t input_ptr,
                       std::vector<uint64_t> output_ptrs) {
    std::vector<std::size_t> ids(weight_ids.begin(), weight_ids.end());
    std::vector<float*> outputs;
    outputs.reserve(output_ptrs.size());
    for (uint64_t address : output_ptrs) outputs.push_back(ptr_arg<float>(address));
    unwrap(store.matmul_batch(ids, ptr_arg<const float>(input_ptr), outputs), PyExc_ValueError);
    return none();
}

PyObject* fused_add_rmsnorm(Native& store, uint64_t hidden_ptr, uint64_t residual_ptr, uint64_t weight_ptr, float eps,
                            uint64_t size, bool first_call) {
    unwrap(decode::fused_add_rmsnorm(store, ptr_arg<float>(hidden_ptr), ptr_arg<float>(residual_ptr),
                                     ptr_arg<const float>(weight_ptr), eps, size, first_call),
           PyExc_ValueError);
    return none();
}

PyObject* fused_add_rmsnorm_id(Native& store, uint64_t hidden_ptr, uint64_t residual_ptr, uint64_t norm_id, float eps,
                               uint64_t size, bool first_call) {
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

PyObject* gated_rmsnorm_silu(Native&, uint64_t x_ptr, uint64_t z_ptr, uint64_t norm_weight_ptr, uint64_t output_ptr,
                             float eps, uint64_t nv, uint64_t dv) {
    unwrap(decode::gated_rmsnorm_silu(ptr_arg<const float>(x_ptr), ptr_arg<const float>(z_ptr),
                                      ptr_arg<const float>(norm_weight_ptr), ptr_arg<float>(output_ptr), eps, nv, dv),
           PyExc_ValueError);
    return none();
}

PyObject* store_norm_weight(Native& store, uint64_t data_ptr, uint64_t size) {
    return to_py(
        static_cast<uint64_t>(unwrap(store.store_norm_weight(ptr_arg<const float>(data_ptr), size), PyExc_ValueError)));
}

PyObject* store_route_weight(Native& store, uint64_t data_ptr, uint64_t num_experts, uint64_t hidden_dim,
                             std::optional<uint64_t> bias_ptr, uint64_t bias_len,
                             std::optional<uint64_t> e_score_corr_ptr, uint64_t e_score_corr_len) {
    return to_py(static_cast<uint64_t>(
        unwrap(store.store_route_weight(ptr_arg<const float>(data_ptr), num_experts, hidden_dim,
                                        bias_ptr ? ptr_arg<const float>(*bias_ptr) : nullptr, bias_len,
                                        e_score_corr_ptr ? ptr_arg<const float>(*e_score_corr_ptr) : nullptr,
                                        e_score_corr_len),
               PyExc_ValueError)));
}

PyObject* moe_route(Native& store, uint64_t route_id, uint64_t hidden_ptr, uint64_t topk_ids_out_ptr,
                    uint64_t topk_weights_out_ptr, uint64_t topk, uint8_t scoring_func, bool norm_topk_prob) {
    unwrap(decode::moe_route(store, route_id, ptr_arg<const float>(hidden_ptr), ptr_arg<int32_t>(topk_ids_out_ptr),
                             ptr_arg<float>(topk_weights_out_ptr), topk, scoring_func, norm_topk_prob),
           PyExc_ValueError);
    return none();
}

PyObject* num_weights(Native& store) { return to_py(static_cast<uint64_t>(store.num_weights())); }
PyObject* total_bytes(Native& store) { return to_py(static_cast<uint64_t>(store.total_bytes())); }
PyObject* weight_bytes(Native& store, uint64_t weight_id) {
    return to_py(static_cast<uint64_t>(store.weight_bytes(weight_id)));
}
PyObject* num_route_weights(Native& store) { return to_py(static_cast<uint64_t>(store.num_route_weights())); }

}  // namespace

PyObject* create_cpu_decode_store_type() {
    constexpr const surface::Class& C = surface::kCpuDecodeStore;
    PyMethodDef* methods = method_table<C>(
        ORVANE_BIND(C, store_weight_f32), ORVANE_BIND(C, matmul), ORVANE_BIND(C, matmul_batch),
        ORVANE_BIND(C, fused_add_rmsnorm), ORVANE_BIND(C, store_norm_weight), ORVANE_BIND(C, fused_add_rmsnorm_id),
        ORVANE_BIND(C, rmsnorm), ORVANE_BIND(C, silu_mul), ORVANE_BIND(C, fused_shared_expert),
        ORVANE_BIND(C, gated_rmsnorm_silu), ORVANE_BIND(C, store_route_weight), ORVANE_BIND(C, moe_route),
        ORVANE_BIND(C, num_weights), ORVANE_BIND(C, total_bytes), ORVANE_BIND(C, weight_bytes),
        ORVANE_BIND(C, num_route_weights));
    return make_class<C, construct, Native>(methods);
}

}  // namespace orvane::py
