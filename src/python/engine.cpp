/*
 * Exposes moe::MoeEngine to Python as the OrvaneEngine class and lends its weight store to other
 * classes. After load, the accessors read configuration from the loaded store, the expert getters
 * copy packed weights and scales into new bytes objects, and the write_*_into methods build a
 * checked copy plan against caller buffers (bytearrays or raw pinned addresses) and run it with
 * the interpreter lock released. Forward passes come as moe_forward over Python lists, as
 * submit_forward with sync_forward, and as pointer-based direct and routed calls, with routing set
 * by set_routing_config and set_routing_weights. The created type is kept in g_engine_type so
 * engine_store can recognise instances and read their store under an exclusive borrow.
 */
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "core/checked.hpp"
#include "moe/engine.hpp"
#include "moe/export.hpp"
#include "moe/reduce.hpp"
#include "python/bind.hpp"
#include "python/classes.hpp"

namespace orvane::py {

namespace {

using Native = moe::MoeEngine;

// The class object, once created (the module keeps it alive).
PyObject* g_engine_type = nullptr;

// A view over the bytearray's own buffer, without copying.
std::span<std::byte> byte_span(const ByteArrayView& v) {
    return {reinterpret_cast<std::byte*>(v.data()), v.size()};
}

// The address and length come straight from Python; only the length is narrowed to size_t here,
// and checks are left to the plan builder.
std::span<std::byte> pinned_span(uint64_t address, uint64_t length) {
    return {ptr_arg<std::byte>(address), static_cast<std::size_t>(length)};
}

PyObject* bytes_of(const std::vector<uint8_t>& data) { return to_py_bytes(data.data(), data.size()); }

// A tuple of four new bytes objects (w13 packed, w13 scales, w2 packed, w2 scales).
PyObject* tuple_of_four(const std::array<std::vector<uint8_t>, 4>& parts) {
    // Slots of a new tuple start empty, so if a bytes object fails, releasing the tuple frees only
    // the items already set.
    PyObject* tuple = PyTuple_New(4);
    if (tuple == nullptr) throw ErrorAlreadySet{};
    for (Py_ssize_t i = 0; i < 4; ++i) {
        PyObject* item = bytes_of(parts[static_cast<std::size_t>(i)]);
        if (item == nullptr) {
            Py_DECREF(tuple);
            throw ErrorAlreadySet{};
        }
        // PyTuple_SET_ITEM takes over the reference to item.
        PyTuple_SET_ITEM(tuple, i, item);
    }
    return tuple;
}

// Runs a checked copy plan with the interpreter lock released around the copy only.
void run_released(const moe::CopyPlan& plan) {
    // The lock is held again once release is destroyed, whether run returns or throws.
    GilRelease release;
    plan.run();
}

Native* construct(bool parallel, std::optional<uint64_t> num_threads, bool skip_shared_experts) {
    // An absent num_threads skips the check; a value above kMaxPoolThreads raises ValueError
    // before any engine is allocated.
    if (num_threads && *num_threads > moe::kMaxPoolThreads)
        raise(PyExc_ValueError,
              fmt::format("num_threads must be at most {}, got {}", moe::kMaxPoolThreads, *num_threads));
    return new Native(parallel, num_threads, skip_shared_experts);
}

PyObject* repack_experts_to_tiled(Native& engine) {
    check(engine.repack_experts_to_tiled());
    return none();
}

PyObject* load(Native& engine, std::string model_dir, std::optional<uint64_t> group_size,
               std::optional<uint64_t> max_layers, std::optional<uint64_t> start_layer, std::optional<uint8_t> num_bits,
               std::optional<uint8_t> cpu_num_bits, std::optional<uint8_t> gpu_num_bits,
               std::optional<std::string> gguf_path, bool gguf_native) {
    // Every optional setting is copied through as given, so a Python None stays an empty optional
    // in LoadOptions.
    moe::LoadOptions o;
    o.model_dir = std::move(model_dir);
    o.group_size = group_size;
    o.max_layers = max_layers;
    o.start_layer = start_layer;
    o.num_bits = num_bits;
    o.cpu_num_bits = cpu_num_bits;
    o.gpu_num_bits = gpu_num_bits;
    o.gguf_path = std::move(gguf_path);
    o.gguf_native = gguf_native;
    check(engine.load(o));
    return none();
}

PyObject* moe_forward(Native& engine, uint64_t layer, BytesView activation, LateArg expert_indices,
                      LateArg expert_weights) {
    // The lists are converted into the engine's own buffers, reused from call to call.
    moe::MoeEngine::ListBuffers& lists = engine.list_buffers();
    // Each list is converted into the buffers at this point, inside the call, rather than during
    // argument parsing.
    expert_indices.into(lists.ids);
    expert_weights.into(lists.weights);
    // out refers to engine memory, and it is copied into a new bytes object of out.size() * 4
    // bytes, for example 8192 bytes for 2048 floats, before the method returns.
    const std::span<const float> out =
        check(engine.moe_forward(layer, {activation.data, activation.size}, lists.ids, lists.weights));
    return to_py_bytes(out.data(), out.size() * sizeof(float));
}

// Accessors of the loaded store's configuration.
template <class F>
PyObject* store_int(const Native& engine, F&& field) {
    // check raises if no store has been loaded; the field is then widened to uint64_t.
    const weights::WeightStore* store = check(engine.loaded_store());
    return to_py(static_cast<uint64_t>(field(*store)));
}

PyObject* num_moe_layers(Native& engine) { return to_py(check(engine.num_moe_layers())); }
PyObject* cpu_num_bits(Native& engine) {
    return store_int(engine, [](const weights::WeightStore& s) { return s.cpu_num_bits; });
}
PyObject* gpu_num_bits(Native& engine) {
    return store_int(engine, [](const weights::WeightStore& s) { return s.gpu_num_bits; });
}
PyObject* hidden_size(Native& engine) {
    return store_int(engine, [](const weights::WeightStore& s) { return s.config.hidden_size; });
}
PyObject* num_experts(Native& engine) {
    return store_int(engine, [](const weights::WeightStore& s) { return s.config.n_routed_experts; });
}
PyObject* top_k(Native& engine) {
    return store_int(engine, [](const weights::WeightStore& s) { return s.config.num_experts_per_tok; });
}
PyObject* group_size(Native& engine) {
    return store_int(engine, [](const weights::WeightStore& s) { return s.group_size; });
}
PyObject* intermediate_size(Native& engine) {
    return store_int(engine, [](const weights::WeightStore& s) { return s.config.moe_intermediate_size; });
}
// Read directly from the engine without check, so it answers whether or not a store is loaded.
PyObject* is_parallel(Native& engine) { return to_py(engine.is_parallel()); }
PyObject* is_marlin_format(Native& engine) { return to_py(check(moe::is_marlin_format(engine.store()))); }
PyObject* has_unified(Native& engine) { return to_py(check(engine.has_unified())); }
PyObject* has_gguf(Native& engine) { return to_py(check(engine.has_gguf())); }
PyObject* marlin_w2_padded_n(Native& engine) { return to_py(check(moe::marlin_w2_padded_n(engine.store()))); }

// get_expert_w13_packed, get_expert_w13_scales, get_expert_w2_packed and get_expert_w2_scales.
template <moe::WeightKind Kind>
PyObject* expert_range(Native& engine, uint64_t layer, std::optional<uint64_t> start, std::optional<uint64_t> end) {
    // Absent bounds become nullopt and are resolved by select_expert_range; Kind chooses which of
    // the four weight arrays is gathered into one bytes object.
    const moe::ExpertSet set = check(moe::select_expert_range(
        engine.store(), layer, start ? std::optional<std::size_t>(*start) : std::nullopt,
        end ? std::optional<std::size_t>(*end) : std::nullopt));
    return bytes_of(set.gather(Kind));
}

PyObject* get_experts_batch(Native& engine, uint64_t layer, std::vector<uint64_t> expert_ids,
                            std::string weight_type) {
    const moe::ExpertBatch batch = check(moe::select_experts_batch(engine.store(), layer, expert_ids, weight_type));
    // The bytes object is allocated uninitialised at the batch's exact size and filled in place,
    // so the data is copied once; a failed allocation returns nullptr with the Python error
    // already set.
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(batch.bytes()));
    if (out == nullptr) return nullptr;
    batch.copy({reinterpret_cast<std::byte*>(PyBytes_AS_STRING(out)), batch.bytes()});
    return out;
}

PyObject* get_experts_all_batch(Native& engine, uint64_t layer, std::vector<uint64_t> expert_ids) {
    const moe::ExpertSet set = check(moe::select_experts(engine.store(), layer, expert_ids));
    std::array<std::vector<uint8_t>, 4> parts;
    // The tuple holds the four gathered arrays in the order of kWeightKinds.
    for (std::size_t k = 0; k < 4; ++k) parts[k] = set.gather(moe::kWeightKinds[k]);
    return tuple_of_four(parts);
}

// The bytearray targets keep their buffer exports (the handler's parameters) until the call returns, across
// the copy without the interpreter lock.
moe::ExportTargets targets_of(const ByteArrayView& w13p, const ByteArrayView& w13s, const ByteArrayView& w2p,
                              const ByteArrayView& w2s) {
    // The four spans are given in the order w13 packed, w13 scales, w2 packed, w2 scales.
    return {byte_span(w13p), byte_span(w13s), byte_span(w2p), byte_span(w2s)};
}

moe::ExportTargets pinned_targets(uint64_t w13p_ptr, uint64_t w13p_len, uint64_t w13s_ptr, uint64_t w13s_len,
                                  uint64_t w2p_ptr, uint64_t w2p_len, uint64_t w2s_ptr, uint64_t w2s_len) {
    // Each raw address is paired with its own length; the plan builder receives these spans to
    // check.
    return {pinned_span(w13p_ptr, w13p_len), pinned_span(w13s_ptr, w13s_len), pinned_span(w2p_ptr, w2p_len),
            pinned_span(w2s_ptr, w2s_len)};
}

PyObject* write_experts_all_into(Native& engine, uint64_t layer, ByteArrayView w13p_buf, ByteArrayView w13s_buf,
                                 ByteArrayView w2p_buf, ByteArrayView w2s_buf) {
    // The plan is built and checked with the lock held, and only the copy itself runs released.
    run_released(check(moe::plan_write_experts_all_into(engine.store(), layer,
                                                        targets_of(w13p_buf, w13s_buf, w2p_buf, w2s_buf))));
    return none();
}

PyObject* write_experts_range_into(Native& engine, uint64_t layer, uint64_t start, uint64_t end,
                                   ByteArrayView w13p_buf, ByteArrayView w13s_buf, ByteArrayView w2p_buf,
                                   ByteArrayView w2s_buf) {
    run_released(check(moe::plan_write_experts_range_into(engine.store(), layer, start, end,
                                                          targets_of(w13p_buf, w13s_buf, w2p_buf, w2s_buf))));
    return none();
}

PyObject* write_experts_range_into_pinned(Native& engine, uint64_t layer, uint64_t start, uint64_t end,
                                          uint64_t w13p_ptr, uint64_t w13p_len, uint64_t w13s_ptr, uint64_t w13s_len,
                                          uint64_t w2p_ptr, uint64_t w2p_len, uint64_t w2s_ptr, uint64_t w2s_len) {
    run_released(check(moe::plan_write_experts_range_into_pinned(
        engine.store(), layer, start, end,
        pinned_targets(w13p_ptr, w13p_len, w13s_ptr, w13s_len, w2p_ptr, w2p_len, w2s_ptr, w2s_len))));
    return none();
}

// The values are bf16, handled as uint16_t, so each buffer is checked as num_elements items of 2
// bytes each, for example 8192 bytes when num_elements is 4096.
PyObject* reduce_sum_bf16(Native&, std::vector<uint64_t> input_ptrs, uint64_t output_ptr, uint64_t num_elements) {
    auto* output = ptr_arg<uint16_t>(output_ptr);
    // Buffers of num_elements values that cannot be host memory are refused before anything is written
    // (null addresses are the reduction's own internal error).
    auto refuse_unusable = [&](const std::string& name, const void* address) {
        if (address == nullptr) return;
        if (auto error = host_extent_error(name, address, {num_elements, 2})) raise(PyExc_ValueError, *error);
    };
    // The output is checked first, then each input under its index: the second input is reported
    // as "input_ptrs[1]" because one input has already been pushed when it is checked.
    refuse_unusable("output_ptr", output);
    std::vector<const uint16_t*> inputs;
    inputs.reserve(input_ptrs.size());
    for (uint64_t address : input_ptrs) {
        refuse_unusable(fmt::format("input_ptrs[{}]", inputs.size()), ptr_arg<const uint16_t>(address));
        inputs.push_back(ptr_arg<const uint16_t>(address));
    }
    // The reduction runs with the interpreter lock held, and only after every non-null buffer has
    // passed the extent check.
    moe::reduce_sum_bf16(inputs, output, num_elements);
    return none();
}

PyObject* write_shared_expert_into(Native& engine, uint64_t layer, ByteArrayView w13p_buf, ByteArrayView w13s_buf,
                                   ByteArrayView w2p_buf, ByteArrayView w2s_buf) {
    run_released(check(moe::plan_write_shared_expert_into(engine.store(), layer,
                                                          targets_of(w13p_buf, w13s_buf, w2p_buf, w2s_buf))));
    return none();
}

PyObject* write_shared_expert_into_pinned(Native& engine, uint64_t layer, uint64_t w13p_ptr, uint64_t w13p_len,
                                          uint64_t w13s_ptr, uint64_t w13s_len, uint64_t w2p_ptr, uint64_t w2p_len,
                                          uint64_t w2s_ptr, uint64_t w2s_len) {
    // Uses the same plan builder as the bytearray version, since both versions reach it as byte
    // spans.
    run_released(check(moe::plan_write_shared_expert_into(
        engine.store(), layer,
        pinned_targets(w13p_ptr, w13p_len, w13s_ptr, w13s_len, w2p_ptr, w2p_len, w2s_ptr, w2s_len))));
    return none();
}

PyObject* get_shared_expert_weights(Native& engine, uint64_t layer) {
    return tuple_of_four(check(moe::shared_expert_weights(engine.store(), layer)));
}

PyObject* submit_forward(Native& engine, uint64_t layer, BytesView activation_bf16, BytesView topk_ids_i32,
                         BytesView topk_weights_f32, uint64_t batch_size) {
    // The activation (bf16), expert ids (int32) and weights (f32) are passed as byte views
    // together with batch_size.
    check(engine.submit_forward(layer, {activation_bf16.data, activation_bf16.size},
                                {topk_ids_i32.data, topk_ids_i32.size}, {topk_weights_f32.data, topk_weights_f32.size},
                                batch_size));
    return none();
}

PyObject* sync_forward(Native& engine) {
    // out stays null unless the engine calls the callback, which turns the bf16 result into a
    // bytes object of result.size() * 2 bytes.
    PyObject* out = nullptr;
    check(engine.sync_forward([&](std::span<const std::uint16_t> result) {
        out = to_py_bytes(result.data(), result.size() * sizeof(uint16_t));
        if (out == nullptr) throw ErrorAlreadySet{};
    }));
    return out;
}

PyObject* forward_moe_direct(Native& engine, uint64_t layer, uint64_t activation_ptr, uint64_t topk_ids_ptr,
                             uint64_t topk_weights_ptr, uint64_t output_ptr, uint64_t batch_size, uint64_t topk) {
    // All buffers arrive as raw addresses: activation and output as bf16 (uint16_t), ids as int32
    // and weights as floats.
    check(engine.forward_moe_direct(layer, ptr_arg<const uint16_t>(activation_ptr), ptr_arg<const int32_t>(topk_ids_ptr),
                                    ptr_arg<const float>(topk_weights_ptr), ptr_arg<uint16_t>(output_ptr), batch_size,
                                    topk));
    return none();
}

PyObject* set_routing_config(Native& engine, std::string scoring_func, bool norm_topk_prob, uint64_t topk,
                             uint64_t n_experts, uint64_t hidden_size, uint64_t num_moe_layers) {
    // num_moe_layers is passed beside the config rather than inside it.
    moe::RoutingConfig config;
    config.scoring_func = std::move(scoring_func);
    config.norm_topk_prob = norm_topk_prob;
    config.topk = topk;
    config.n_experts = n_experts;
    config.hidden_size = hidden_size;
    check(engine.set_routing_config(std::move(config), num_moe_layers));
    return none();
}

PyObject* set_routing_weights(Native& engine, uint64_t layer, BytesView gate_weight_bf16,
                              std::optional<BytesView> correction_bias_f32) {
    // A missing correction bias stays an empty optional; a present one is viewed as raw bytes.
    std::optional<std::span<const uint8_t>> bias;
    if (correction_bias_f32) bias = std::span<const uint8_t>(correction_bias_f32->data, correction_bias_f32->size);
    check(engine.set_routing_weights(layer, {gate_weight_bf16.data, gate_weight_bf16.size}, bias));
    return none();
}

PyObject* forward_moe_routed(Native& engine, uint64_t layer, uint64_t activation_ptr, uint64_t output_ptr) {
    // The routed variant takes only the activation and output addresses.
    check(engine.forward_moe_routed(layer, ptr_arg<const uint16_t>(activation_ptr), ptr_arg<uint16_t>(output_ptr)));
    return none();
}

}  // namespace

PyObject* create_orvane_engine_type() {
    constexpr const surface::Class& C = surface::kOrvaneEngine;
    // The four expert getters are registered by ORVANE_BIND_AS under their Python names, each
    // bound to one instantiation of expert_range.
    PyMethodDef* methods = method_table<C>(
        ORVANE_BIND(C, repack_experts_to_tiled), ORVANE_BIND(C, load), ORVANE_BIND(C, moe_forward),
        ORVANE_BIND(C, num_moe_layers), ORVANE_BIND(C, cpu_num_bits), ORVANE_BIND(C, gpu_num_bits),
        ORVANE_BIND(C, hidden_size), ORVANE_BIND(C, num_experts), ORVANE_BIND(C, top_k), ORVANE_BIND(C, is_parallel),
        ORVANE_BIND(C, is_marlin_format), ORVANE_BIND(C, has_unified), ORVANE_BIND(C, has_gguf),
        ORVANE_BIND(C, group_size), ORVANE_BIND(C, intermediate_size), ORVANE_BIND(C, marlin_w2_padded_n),
        ORVANE_BIND_AS(C, get_expert_w13_packed, expert_range<moe::WeightKind::W13Packed>),
        ORVANE_BIND_AS(C, get_expert_w13_scales, expert_range<moe::WeightKind::W13Scales>),
        ORVANE_BIND_AS(C, get_expert_w2_packed, expert_range<moe::WeightKind::W2Packed>),
        ORVANE_BIND_AS(C, get_expert_w2_scales, expert_range<moe::WeightKind::W2Scales>), ORVANE_BIND(C, get_experts_batch),
        ORVANE_BIND(C, get_experts_all_batch), ORVANE_BIND(C, write_experts_all_into),
        ORVANE_BIND(C, write_experts_range_into), ORVANE_BIND(C, write_experts_range_into_pinned),
        ORVANE_BIND(C, reduce_sum_bf16), ORVANE_BIND(C, write_shared_expert_into),
        ORVANE_BIND(C, write_shared_expert_into_pinned), ORVANE_BIND(C, get_shared_expert_weights),
        ORVANE_BIND(C, submit_forward), ORVANE_BIND(C, sync_forward), ORVANE_BIND(C, forward_moe_direct),
        ORVANE_BIND(C, set_routing_config), ORVANE_BIND(C, set_routing_weights), ORVANE_BIND(C, forward_moe_routed));
    PyObject* type = make_class<C, construct, Native>(methods);
    // Recorded even when make_class returns nullptr, in which case g_engine_type stays null and
    // engine_store refuses every object.
    g_engine_type = type;
    return type;
}

EngineStore engine_store(PyObject* engine, const char* name) {
    // PyObject_TypeCheck also accepts subclasses of OrvaneEngine; before the type exists, every
    // argument is refused with the same TypeError.
    if (g_engine_type == nullptr || !PyObject_TypeCheck(engine, reinterpret_cast<PyTypeObject*>(g_engine_type)))
        raise(PyExc_TypeError,
              fmt::format("argument '{}': expected OrvaneEngine, got {}", name, Py_TYPE(engine)->tp_name));
    Instance<Native>& inst = instance<Native>(engine);
    // The store pointer and the parallel flag are read together while this borrow is held, and the
    // borrow ends when the function returns.
    ExclusiveBorrow borrow(inst.borrow);
    // The shared pointer is returned by value, so the caller shares ownership of the store with
    // the engine.
    return EngineStore{inst.native->shared_store(), inst.native->is_parallel()};
}

}  // namespace orvane::py
