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
        ORVANE_BIND(C, store_norm_weight), ORVANE_BIND(C, store_route_weight), ORVANE_BIND(C, num_weights),
        ORVANE_BIND(C, total_bytes), ORVANE_BIND(C, weight_bytes), ORVANE_BIND(C, num_route_weights));
    return make_class<C, construct, Native>(methods);
}

}  // namespace orvane::py
