#include "decode/linear_attention.hpp"
#include "decode/registry.hpp"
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

PyObject* store_norm_weight(Native& store, uint64_t data_ptr, uint64_t size) {
    return to_py(
        static_cast<uint64_t>(unwrap(store.store_norm_weight(ptr_arg<const float>(data_ptr), size), PyExc_ValueError)));
}

PyObject* linear_attention_recurrent(Native&, uint64_t state_ptr, uint64_t q_ptr, uint64_t k_ptr, uint64_t v_ptr,
                                     uint64_t g_ptr, uint64_t beta_ptr, uint64_t output_ptr, uint64_t nv,
                                     uint64_t dk, uint64_t dv) {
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
    return to_py(static_cast<uint64_t>(
        unwrap(store.store_route_weight(ptr_arg<const float>(data_ptr), num_experts, hidden_dim,
                                        bias_ptr ? ptr_arg<const float>(*bias_ptr) : nullptr, bias_len,
                                        e_score_corr_ptr ? ptr_arg<const float>(*e_score_corr_ptr) : nullptr,
                                        e_score_corr_len),
               PyExc_ValueError)));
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
        ORVANE_BIND(C, store_norm_weight), ORVANE_BIND(C, linear_attention_recurrent),
        ORVANE_BIND(C, linear_attention_conv), ORVANE_BIND(C, store_route_weight), ORVANE_BIND(C, num_weights),
        ORVANE_BIND(C, total_bytes), ORVANE_BIND(C, weight_bytes), ORVANE_BIND(C, num_route_weights));
    return make_class<C, construct, Native>(methods);
}

}  // namespace orvane::py
