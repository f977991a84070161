/*
 * Constant tables describe each exposed class and function as Param, Method and Class records.
 * Each Method refers by span to a Param array, and each Class to a constructor Param array and a
 * Method array, so kClasses and kModule are the roots from which every record is reached. A
 * Param's default literal decides whether it is required, optional or has a value default, through
 * the predicates on Param, with the nullable flag as the only other input. Array order matters
 * twice: parameters are listed in positional order, methods in registration order, and index_of
 * turns a method name into its position during compilation.
 */
#pragma once
// The module's Python surface, described once: every class with its constructor and methods, every module
// function, each with its parameters (name, type, default), its access to the instance, its result and its
// docstring. The binding derives its argument parsers and text signatures from these tables, and the stub
// generator writes `orvane.pyi` from them. Tables list methods in registration order.
//
// This header knows nothing of Python: it is plain constant data.

#include <span>
#include <string_view>

namespace orvane::py::surface {

// A parameter's Python type.
// Engine: an OrvaneEngine; Callback: the generation callback, callable as (token_id, text, finish_reason).
enum class Type { Int, Int8, Float, Bool, Str, Bytes, ByteArray, IntList, FloatList, Engine, Callback };

struct Param {
    std::string_view name;
    // The stub generator maps this to a Python annotation; Int and Int8 both become int there, so
    // the stub does not distinguish them.
    Type type;
    // Python literal of the default; empty for a required parameter, "None" for an optional one.
    std::string_view default_value = {};
    // A required parameter that also accepts None.
    bool nullable = false;

    // A parameter is required exactly when it has no default literal: {"model_dir", Str} is
    // required, {"num_steps", Int, "100"} is not.
    constexpr bool required() const { return default_value.empty(); }
    // Only the literal "None" makes a parameter optional in this sense; defaults such as "False",
    // "0" or "128" leave optional() false even though the parameter may be omitted.
    constexpr bool optional() const { return default_value == "None"; }
    // True for a None default and for a required parameter marked nullable, such as q_proj_wid in
    // kAddMla, which has no default but may be passed None; the stub appends " | None" to the
    // annotation in both cases.
    constexpr bool accepts_none() const { return optional() || nullable; }
};

// How a method uses its instance: not at all (module functions), shared or exclusively (the borrow flag).
enum class Access { None, Shared, Exclusive };

// One callable: a method of a class or, with Access::None, a module function; an empty params span
// (written {}) means it takes no arguments besides the instance.
struct Method {
    std::string_view name;
    // Points at one of the constexpr Param arrays below, in positional order; methods may share
    // one array, as write_experts_all_into and write_shared_expert_into share kAllInto.
    std::span<const Param> params;
    // Access::None appears only in kFunctions; every class method in these tables is Shared or
    // Exclusive.
    Access access;
    std::string_view returns;  // the result's Python annotation
    std::string_view doc;      // the docstring after the text signature
};

// A Python class: its name, its constructor's parameters, its docstring and its methods; kModule
// reuses this shape with an empty name for the module's functions.
struct Class {
    std::string_view name;
    // Empty for WeightStore and for kModule; the stub then writes an __init__ taking only self.
    std::span<const Param> constructor;
    std::string_view doc;  // empty: the class has no docstring
    // Listed in registration order; WeightStore has none.
    std::span<const Method> methods;
};

// The index of the method named `name` in `methods` (a compile-time error when there is none).
consteval std::size_t index_of(std::span<const Method> methods, std::string_view name) {
    // A linear scan, so with duplicate names the first entry would win; each class's table here
    // keeps its names distinct.
    for (std::size_t i = 0; i < methods.size(); ++i)
        if (methods[i].name == name) return i;
    // Because the function is consteval, any call that reaches this throw is no longer a constant
    // expression, which turns a misspelled name into a compile error rather than a run-time one.
    throw "no method of that name";
}

// --- OrvaneEngine ------------------------------------------------------------------------------------------

namespace engine {
using enum Type;
// Only parallel and skip_shared_experts have value defaults; num_threads defaults to None and is
// typed int | None in the stub.
inline constexpr Param kNew[] = {{"parallel", Bool, "True"}, {"num_threads", Int, "None"},
                                 {"skip_shared_experts", Bool, "False"}};
// model_dir is the only required argument; the three bit widths are Int8, group_size, max_layers
// and start_layer are Int, all default to None, and gguf_native is a bool defaulting to False.
inline constexpr Param kLoad[] = {{"model_dir", Str},          {"group_size", Int, "None"},
                                  {"max_layers", Int, "None"}, {"start_layer", Int, "None"},
                                  {"num_bits", Int8, "None"},  {"cpu_num_bits", Int8, "None"},
                                  {"gpu_num_bits", Int8, "None"}, {"gguf_path", Str, "None"},
                                  {"gguf_native", Bool, "False"}};
// The activation arrives as BF16 bytes and the expert choice as two sequences, integer indices and
// float weights.
inline constexpr Param kMoeForward[] = {{"moe_layer_idx", Int}, {"activation_bf16", Bytes},
                                        {"expert_indices", IntList}, {"expert_weights", FloatList}};
// Shared by the four get_expert_* getters; start and end may be omitted or passed as None.
inline constexpr Param kRange[] = {{"moe_layer_idx", Int}, {"start", Int, "None"}, {"end", Int, "None"}};
// weight_type is a string choosing which single kind of Marlin weights get_experts_batch returns.
inline constexpr Param kBatch[] = {{"moe_layer_idx", Int}, {"expert_ids", IntList}, {"weight_type", Str}};
// The same layer and expert list as kBatch without weight_type, since get_experts_all_batch
// returns all four buffers.
inline constexpr Param kAllBatch[] = {{"moe_layer_idx", Int}, {"expert_ids", IntList}};
// Four caller-owned bytearrays receive the w13 packed, w13 scales, w2 packed and w2 scales data,
// in that order.
inline constexpr Param kAllInto[] = {{"moe_layer_idx", Int}, {"w13p_buf", ByteArray}, {"w13s_buf", ByteArray},
                                     {"w2p_buf", ByteArray}, {"w2s_buf", ByteArray}};
// Unlike kRange, start and end are required here and bound the half-open range [start, end) named
// in the method's docstring.
inline constexpr Param kRangeInto[] = {{"moe_layer_idx", Int}, {"start", Int},          {"end", Int},
                                       {"w13p_buf", ByteArray}, {"w13s_buf", ByteArray}, {"w2p_buf", ByteArray},
                                       {"w2s_buf", ByteArray}};
// The pinned variant gives each of the four destinations as an integer address plus an integer
// length instead of a bytearray, in the same w13p, w13s, w2p, w2s order.
inline constexpr Param kRangeIntoPinned[] = {{"moe_layer_idx", Int}, {"start", Int},    {"end", Int},
                                             {"w13p_ptr", Int},      {"w13p_len", Int}, {"w13s_ptr", Int},
                                             {"w13s_len", Int},      {"w2p_ptr", Int},  {"w2p_len", Int},
                                             {"w2s_ptr", Int},       {"w2s_len", Int}};
// Buffers are given as raw integer addresses: a list of inputs, one output and one element count
// for all of them.
inline constexpr Param kReduce[] = {{"input_ptrs", IntList}, {"output_ptr", Int}, {"num_elements", Int}};
// kRangeIntoPinned without start and end, for the layer's shared expert.
inline constexpr Param kSharedIntoPinned[] = {{"moe_layer_idx", Int}, {"w13p_ptr", Int}, {"w13p_len", Int},
                                              {"w13s_ptr", Int},      {"w13s_len", Int}, {"w2p_ptr", Int},
                                              {"w2p_len", Int},       {"w2s_ptr", Int},  {"w2s_len", Int}};
// A lone layer index, used by get_shared_expert_weights.
inline constexpr Param kLayer[] = {{"moe_layer_idx", Int}};
// The routing arrives as raw bytes whose names give their element types, i32 expert ids and f32
// weights, alongside batch_size.
inline constexpr Param kSubmit[] = {{"moe_layer_idx", Int}, {"activation_bf16", Bytes}, {"topk_ids_i32", Bytes},
                                    {"topk_weights_f32", Bytes}, {"batch_size", Int}};
// Like kSubmit, but every buffer, the output included, is an integer address, and topk is passed
// explicitly.
inline constexpr Param kDirect[] = {{"moe_layer_idx", Int},    {"activation_ptr", Int}, {"topk_ids_ptr", Int},
                                    {"topk_weights_ptr", Int}, {"output_ptr", Int},     {"batch_size", Int},
                                    {"topk", Int}};
// scoring_func is a string here, while the decode store's kConfigure and kMoeRoute take it as
// Int8.
inline constexpr Param kRoutingConfig[] = {{"scoring_func", Str}, {"norm_topk_prob", Bool}, {"topk", Int},
                                           {"n_experts", Int},    {"hidden_size", Int},     {"num_moe_layers", Int}};
// The correction bias may be omitted or None; the BF16 gate bytes are required.
inline constexpr Param kRoutingWeights[] = {{"moe_layer_idx", Int}, {"gate_weight_bf16", Bytes},
                                            {"correction_bias_f32", Bytes, "None"}};
// One token's activation and output buffers by address, for forward_moe_routed.
inline constexpr Param kRouted[] = {{"moe_layer_idx", Int}, {"activation_ptr", Int}, {"output_ptr", Int}};

// The result annotation of the two methods that return four buffers at once.
inline constexpr std::string_view kFour = "tuple[bytes, bytes, bytes, bytes]";

// Entries are in registration order. load, repack_experts_to_tiled, moe_forward,
// forward_moe_direct and the routing methods are Exclusive; every getter, copy and the submit/sync
// pair are Shared, and sync_forward collects results oldest first.
inline constexpr Method kMethods[] = {
    {"repack_experts_to_tiled", {}, Access::Exclusive, "None",
     "Converts the CPU experts to the tiled layout (needs sole ownership of the weight store)."},
    {"load", kLoad, Access::Exclusive, "None", "Loads the experts of a model directory and starts the worker thread."},
    {"moe_forward", kMoeForward, Access::Exclusive, "bytes",
     "One token's MoE layer; returns hidden_size f32 values as bytes."},
    {"num_moe_layers", {}, Access::Shared, "int", "Loaded MoE layers."},
    {"cpu_num_bits", {}, Access::Shared, "int", "Width of the CPU experts."},
    {"gpu_num_bits", {}, Access::Shared, "int", "Width of the Marlin experts."},
    {"hidden_size", {}, Access::Shared, "int", "The model's hidden size."},
    {"num_experts", {}, Access::Shared, "int", "Routed experts per layer."},
    {"top_k", {}, Access::Shared, "int", "Experts chosen per token."},
    {"is_parallel", {}, Access::Shared, "bool", "The constructor's parallel option."},
    {"is_marlin_format", {}, Access::Shared, "bool", "Whether Marlin-layout experts are loaded."},
    {"has_unified", {}, Access::Shared, "bool", "Whether CPU-layout or Marlin-layout experts are loaded."},
    {"has_gguf", {}, Access::Shared, "bool", "Whether GGUF-native experts are loaded."},
    {"group_size", {}, Access::Shared, "int", "The effective quantization group size."},
    {"intermediate_size", {}, Access::Shared, "int", "The routed experts' intermediate size."},
    {"marlin_w2_padded_n", {}, Access::Shared, "int", "Output rows of the Marlin down matrix."},
    {"get_expert_w13_packed", kRange, Access::Shared, "bytes", "Marlin w13 packed words of a range of experts."},
    {"get_expert_w13_scales", kRange, Access::Shared, "bytes", "Marlin w13 scales of a range of experts."},
    {"get_expert_w2_packed", kRange, Access::Shared, "bytes", "Marlin w2 packed words of a range of experts."},
    {"get_expert_w2_scales", kRange, Access::Shared, "bytes", "Marlin w2 scales of a range of experts."},
    {"get_experts_batch", kBatch, Access::Shared, "bytes", "One kind of Marlin weights of the listed experts."},
    {"get_experts_all_batch", kAllBatch, Access::Shared, kFour, "The four Marlin buffers of the listed experts."},
    {"write_experts_all_into", kAllInto, Access::Shared, "None", "Copies every expert of a layer into four bytearrays."},
    {"write_experts_range_into", kRangeInto, Access::Shared, "None", "Copies experts [start, end) into four bytearrays."},
    {"write_experts_range_into_pinned", kRangeIntoPinned, Access::Shared, "None",
     "Copies experts [start, end) into pinned staging memory."},
    {"reduce_sum_bf16", kReduce, Access::Shared, "None", "Sums BF16 buffers into one."},
    {"write_shared_expert_into", kAllInto, Access::Shared, "None",
     "Copies the layer's shared expert into four bytearrays."},
    {"write_shared_expert_into_pinned", kSharedIntoPinned, Access::Shared, "None",
     "Copies the layer's shared expert into pinned staging memory."},
    {"get_shared_expert_weights", kLayer, Access::Shared, kFour, "The four Marlin buffers of the layer's shared expert."},
    {"submit_forward", kSubmit, Access::Shared, "None", "Hands a batch to the worker thread."},
    {"sync_forward", {}, Access::Shared, "bytes", "The BF16 result of the oldest uncollected batch."},
    {"forward_moe_direct", kDirect, Access::Exclusive, "None", "A batch on host buffers, on the calling thread."},
    {"set_routing_config", kRoutingConfig, Access::Exclusive, "None", "Declares the CPU routing configuration."},
    {"set_routing_weights", kRoutingWeights, Access::Exclusive, "None", "Stores a layer's router gate."},
    {"forward_moe_routed", kRouted, Access::Exclusive, "None", "Routes one token on the CPU and runs its experts."},
};
}  // namespace engine

// The doc is empty, so the stub writes no class docstring for OrvaneEngine.
inline constexpr Class kOrvaneEngine = {"OrvaneEngine", engine::kNew, "", engine::kMethods};

// --- WeightStore -------------------------------------------------------------------------------------------

inline constexpr Class kWeightStore = {"WeightStore", {}, "Manages loaded expert weights for all MoE layers.", {}};

// --- CpuDecodeStore ----------------------------------------------------------------------------------------

namespace decode {
using enum Type;
// group_size defaults to 128 and parallel to True; per rmsnorm's docstring, norm_bias_one makes
// rmsnorm scale by 1 + weight.
inline constexpr Param kNew[] = {{"group_size", Int, "128"}, {"parallel", Bool, "True"},
                                 {"norm_bias_one", Bool, "False"}};
// data_ptr is the address of a row-major f32 [rows, cols] matrix; num_bits picks INT4 or INT8
// quantization.
inline constexpr Param kStoreWeight[] = {{"data_ptr", Int}, {"rows", Int}, {"cols", Int}, {"num_bits", Int8}};
// weight_id is an id returned by store_weight_f32; the input holds cols floats and the output
// receives rows floats.
inline constexpr Param kMatmul[] = {{"weight_id", Int}, {"input_ptr", Int}, {"output_ptr", Int}};
// weight_ids and output_ptrs pair up by position: the product with weight_ids[i] goes to
// output_ptrs[i].
inline constexpr Param kMatmulBatch[] = {{"weight_ids", IntList}, {"input_ptr", Int}, {"output_ptrs", IntList}};
// An f32 norm vector of size floats, which store_norm_weight copies.
inline constexpr Param kStoreNorm[] = {{"data_ptr", Int}, {"size", Int}};
// The two optional biases are each an address defaulting to None with a length defaulting to 0.
inline constexpr Param kStoreRoute[] = {{"data_ptr", Int},         {"num_experts", Int},          {"hidden_dim", Int},
                                        {"bias_ptr", Int, "None"}, {"bias_len", Int, "0"},        {"e_score_corr_ptr", Int, "None"},
                                        {"e_score_corr_len", Int, "0"}};
// A registered weight id, for weight_bytes.
inline constexpr Param kWeightId[] = {{"weight_id", Int}};
// Global decode settings; final_norm_id and lm_head_wid refer to ids returned by store_norm_weight
// and store_weight_f32, and embedding_ptr is the host's f32 [vocab_size, hidden_size] table.
inline constexpr Param kConfigure[] = {{"hidden_size", Int},   {"num_layers", Int},  {"eps", Float},
                                       {"final_norm_id", Int}, {"lm_head_wid", Int}, {"vocab_size", Int},
                                       {"topk", Int},          {"scoring_func", Int8}, {"norm_topk_prob", Bool},
                                       {"routed_scaling_factor", Float}, {"embedding_ptr", Int}};
// The _norm_id and _wid fields refer to registered norms and weights; the raw pointers are copied
// by add_decode_la_layer, and the integer dimensions use the same names as in kLaConv.
inline constexpr Param kAddLa[] = {{"input_norm_id", Int},   {"post_attn_norm_id", Int}, {"in_proj_qkvz_wid", Int},
                                   {"in_proj_ba_wid", Int},  {"out_proj_wid", Int},      {"conv_weight_ptr", Int},
                                   {"a_log_ptr", Int},       {"dt_bias_ptr", Int},       {"norm_weight_ptr", Int},
                                   {"nk", Int},              {"nv", Int},                {"dk", Int},
                                   {"dv", Int},              {"hr", Int},                {"kernel_dim", Int},
                                   {"scale", Float}};
// Per the method's docstring, a q_norm or k_norm pair with length 0 leaves that norm uncopied.
inline constexpr Param kAddGqa[] = {{"input_norm_id", Int}, {"post_attn_norm_id", Int}, {"q_proj_wid", Int},
                                    {"k_proj_wid", Int},    {"v_proj_wid", Int},        {"o_proj_wid", Int},
                                    {"q_norm_ptr", Int},    {"q_norm_len", Int},        {"k_norm_ptr", Int},
                                    {"k_norm_len", Int},    {"gated", Bool},            {"num_heads", Int},
                                    {"num_kv_heads", Int},  {"head_dim", Int},          {"sm_scale", Float}};
// The three query projection ids are required but nullable: each must be supplied on every call,
// positionally or by keyword, though None is accepted for any of them.
inline constexpr Param kAddMla[] = {{"input_norm_id", Int},      {"post_attn_norm_id", Int}, {"kv_a_proj_wid", Int},
                                    {"o_proj_wid", Int},         {"q_proj_wid", Int, {}, true}, {"q_a_proj_wid", Int, {}, true},
                                    {"q_b_proj_wid", Int, {}, true}, {"w_kc_ptr", Int},         {"w_kc_len", Int},
                                    {"w_vc_ptr", Int},           {"w_vc_len", Int},          {"kv_a_norm_ptr", Int},
                                    {"kv_a_norm_len", Int},      {"q_a_norm_ptr", Int},      {"q_a_norm_len", Int},
                                    {"rope_cos_ptr", Int},       {"rope_sin_ptr", Int},      {"rope_len", Int},
                                    {"rope_max_seq", Int},       {"num_heads", Int},         {"kv_lora_rank", Int},
                                    {"qk_nope_dim", Int},        {"qk_rope_dim", Int},       {"v_head_dim", Int},
                                    {"sm_scale", Float}};
// route_id comes from store_route_weight and moe_layer_idx indexes the lent expert store; the
// three shared-expert weight ids default to None.
inline constexpr Param kLayerMoe[] = {{"layer_idx", Int},
                                      {"route_id", Int},
                                      {"moe_layer_idx", Int},
                                      {"shared_gate_up_wid", Int, "None"},
                                      {"shared_down_wid", Int, "None"},
                                      {"shared_gate_wid", Int, "None"}};
// The three projection weight ids of a dense MLP for layer_idx.
inline constexpr Param kLayerDense[] = {
    {"layer_idx", Int}, {"gate_proj_wid", Int}, {"up_proj_wid", Int}, {"down_proj_wid", Int}};
// The RoPE tables are given by address, and set_decode_rope keeps the addresses rather than
// copying, so the buffers must outlive their use.
inline constexpr Param kRope[] = {{"cos_ptr", Int}, {"sin_ptr", Int}, {"half_dim", Int}, {"max_seq", Int}};
// The only Engine-typed parameter: an OrvaneEngine, annotated as such in the stub.
inline constexpr Param kMoeStore[] = {{"engine", Engine}};
inline constexpr Param kStep[] = {{"token_id", Int}, {"position", Int}, {"output_ptr", Int}};
// callback is called per token as (token_id, text, finish_reason); tokenizer_path names the
// tokenizer.json used to decode that text.
inline constexpr Param kGenerateLoop[] = {{"first_token", Int}, {"start_position", Int}, {"max_tokens", Int},
                                          {"temperature", Float}, {"top_k", Int},          {"top_p", Float},
                                          {"stop_ids", IntList},  {"tokenizer_path", Str}, {"callback", Callback}};
// The first seven parameters of kGenerateLoop; with no tokenizer or callback, the ids come back as
// a list instead.
inline constexpr Param kGenerateBatch[] = {{"first_token", Int}, {"start_position", Int}, {"max_tokens", Int},
                                           {"temperature", Float}, {"top_k", Int},          {"top_p", Float},
                                           {"stop_ids", IntList}};
// Per-layer address lists for the request state; the two MLA cache lists may be omitted or None.
inline constexpr Param kState[] = {{"seq_len", Int},          {"kv_max_seq", Int},
                                   {"kv_k_ptrs", IntList},    {"kv_v_ptrs", IntList},
                                   {"conv_state_ptrs", IntList}, {"recur_state_ptrs", IntList},
                                   {"mla_ckv_ptrs", IntList, "None"}, {"mla_kpe_ptrs", IntList, "None"}};
// Buffers for one gated delta-rule update, all by address; per the docstring the state is [nv, dk,
// dv], q and k [nv, dk], v and the output [nv, dv].
inline constexpr Param kLaRecurrent[] = {{"state_ptr", Int}, {"q_ptr", Int},    {"k_ptr", Int},
                                         {"v_ptr", Int},     {"g_ptr", Int},    {"beta_ptr", Int},
                                         {"output_ptr", Int}, {"nv", Int},      {"dk", Int},
                                         {"dv", Int}};
// Two inputs, the in-place convolution state, the layer's weights and six output buffers, all by
// address, followed by scale and the same dimensions as kAddLa.
inline constexpr Param kLaConv[] = {{"qkvz_ptr", Int},    {"ba_ptr", Int},       {"conv_state_ptr", Int},
                                    {"conv_weight_ptr", Int}, {"a_log_ptr", Int}, {"dt_bias_ptr", Int},
                                    {"scale", Float},     {"q_out_ptr", Int},    {"k_out_ptr", Int},
                                    {"v_out_ptr", Int},   {"z_out_ptr", Int},    {"g_out_ptr", Int},
                                    {"beta_out_ptr", Int}, {"nk", Int},          {"nv", Int},
                                    {"dk", Int},          {"dv", Int},           {"hr", Int},
                                    {"kernel_dim", Int}};
// first_call selects residual := hidden instead of residual + hidden; the norm weight is given by
// address.
inline constexpr Param kFusedAddNorm[] = {{"hidden_ptr", Int}, {"residual_ptr", Int}, {"weight_ptr", Int},
                                          {"eps", Float},      {"size", Int},         {"first_call", Bool}};
// kFusedAddNorm with a registered norm id in place of weight_ptr.
inline constexpr Param kFusedAddNormId[] = {{"hidden_ptr", Int}, {"residual_ptr", Int}, {"norm_id", Int},
                                            {"eps", Float},      {"size", Int},         {"first_call", Bool}};
// Unlike the fused variants, the result goes to a separate output buffer.
inline constexpr Param kRmsNorm[] = {{"input_ptr", Int}, {"weight_ptr", Int}, {"eps", Float}, {"output_ptr", Int},
                                     {"size", Int}};
// Three buffers of size floats each, by address.
inline constexpr Param kSiluMul[] = {{"gate_ptr", Int}, {"up_ptr", Int}, {"output_ptr", Int}, {"size", Int}};
// Registered weight ids for the fused gate_up product and the down product, with input and output
// by address.
inline constexpr Param kSharedExpert[] = {{"gate_up_wid", Int}, {"down_wid", Int}, {"input_ptr", Int},
                                          {"output_ptr", Int}};
// x, z and output by address, covering nv heads of dv values each.
inline constexpr Param kGatedNorm[] = {{"x_ptr", Int},  {"z_ptr", Int}, {"norm_weight_ptr", Int}, {"output_ptr", Int},
                                       {"eps", Float}, {"nv", Int},    {"dv", Int}};
// Writes topk ids and weights to the two output addresses; scoring_func (as Int8) and
// norm_topk_prob are passed per call.
inline constexpr Param kMoeRoute[] = {{"route_id", Int},   {"hidden_ptr", Int},    {"topk_ids_out_ptr", Int},
                                      {"topk_weights_out_ptr", Int}, {"topk", Int}, {"scoring_func", Int8},
                                      {"norm_topk_prob", Bool}};

// Entries are in registration order. The docstrings set an order: configure_decode replaces any
// earlier graph, layers are then added and given MLPs, and finalize_decode checks them against the
// registered weights; repack_to_tiled must precede consolidate_weights_mmap, which runs once per
// store. Only the norm, activation and linear-attention helpers and the four counters are Shared.
inline constexpr Method kMethods[] = {
    {"configure_decode", kConfigure, Access::Exclusive, "None",
     "Creates the decode graph (replacing any earlier one): global sizes, norms, LM head, routing settings and "
     "the host's f32 embedding table [vocab_size, hidden_size]."},
    {"add_decode_la_layer", kAddLa, Access::Exclusive, "None",
     "Appends a Gated DeltaNet (linear attention) layer; its conv weight, A_log, dt_bias and norm weight are copied."},
    {"add_decode_gqa_layer", kAddGqa, Access::Exclusive, "None",
     "Appends a grouped-query attention layer; its q/k norm weights are copied when their lengths are non-zero."},
    {"add_decode_mla_layer", kAddMla, Access::Exclusive, "None",
     "Appends a multi-head latent attention layer (absorbed form); w_kc and w_vc are BF16, norms and the layer's "
     "RoPE tables f32, all copied."},
    {"set_decode_layer_moe", kLayerMoe, Access::Exclusive, "None",
     "Makes layer layer_idx's MLP a MoE block: route weight, expert-store layer and optional shared expert."},
    {"set_decode_layer_dense", kLayerDense, Access::Exclusive, "None", "Makes layer layer_idx's MLP a dense MLP."},
    {"set_decode_rope", kRope, Access::Exclusive, "None",
     "Sets the GQA RoPE tables: host f32 [max_seq, half_dim] cos and sin, kept by address."},
    {"set_moe_store", kMoeStore, Access::Exclusive, "None",
     "Lends the loaded engine's expert store to the decode graph for its MoE layers."},
    {"repack_to_tiled", {}, Access::Exclusive, "None",
     "Converts every registered weight (and the routed experts of the lent expert store, when this store holds "
     "it alone) to the tiled layout; already tiled ones are skipped. Not possible after consolidate_weights_mmap."},
    {"consolidate_weights_mmap", {}, Access::Exclusive, "None",
     "Moves every registered weight's packed data into one huge-page mapping and its scales into a second; "
     "once per store."},
    {"finalize_decode", {}, Access::Exclusive, "None",
     "Checks every layer against the registered weights and allocates the step's scratch."},
    {"set_decode_state", kState, Access::Exclusive, "None",
     "Installs the request state: per-layer addresses of the KV caches, convolution and recurrent states and "
     "MLA latent caches."},
    {"decode_step", kStep, Access::Exclusive, "None",
     "Runs token_id at position through the whole model and writes vocab_size f32 logits to output_ptr."},
    {"generate_loop", kGenerateLoop, Access::Exclusive, "int",
     "Generates from first_token at start_position until a stop id or max_tokens tokens, streaming each token "
     "to callback(token_id, text, finish_reason) with the text it completes (decoded with the tokenizer.json at "
     "tokenizer_path; finish_reason None, \"stop\" or \"length\"); returns the number of tokens generated."},
    {"generate_batch", kGenerateBatch, Access::Exclusive, "list[int]",
     "Generates from first_token at start_position until a stop id or max_tokens tokens; returns the generated "
     "ids (a sampled stop id included)."},
    {"store_weight_f32", kStoreWeight, Access::Exclusive, "int",
     "Quantizes a row-major f32 [rows, cols] matrix to INT4 or INT8 and registers it; returns its weight id."},
    {"matmul", kMatmul, Access::Exclusive, "None",
     "Multiplies registered weight `weight_id` by the f32 vector at `input_ptr` (cols floats) and writes rows "
     "floats to `output_ptr`."},
    {"matmul_batch", kMatmulBatch, Access::Exclusive, "None",
     "Multiplies several weights of the same input width by one f32 vector, quantized once; output i goes to "
     "output_ptrs[i]."},
    {"fused_add_rmsnorm", kFusedAddNorm, Access::Shared, "None",
     "residual := hidden (first_call) or residual + hidden, then hidden := RMSNorm(residual) with the f32 weight "
     "at `weight_ptr`; size floats each, in place."},
    {"store_norm_weight", kStoreNorm, Access::Exclusive, "int", "Copies an f32 norm vector; returns its norm id."},
    {"fused_add_rmsnorm_id", kFusedAddNormId, Access::Shared, "None",
     "fused_add_rmsnorm with the registered norm vector `norm_id` as weight."},
    {"rmsnorm", kRmsNorm, Access::Shared, "None",
     "Writes RMSNorm(input) times the weight (or 1 + weight with norm_bias_one) to `output_ptr`; size floats."},
    {"silu_mul", kSiluMul, Access::Shared, "None", "output := SiLU(gate) * up over size floats."},
    {"fused_shared_expert", kSharedExpert, Access::Exclusive, "None",
     "The shared-expert MLP: down · (SiLU(gate) * up) with [gate; up] = gate_up · input, quantized products."},
    {"linear_attention_recurrent", kLaRecurrent, Access::Shared, "None",
     "Gated delta-rule update of a recurrent state [nv, dk, dv] in place with q, k [nv, dk], v [nv, dv], the "
     "log-decay g and beta [nv]; writes the output [nv, dv]."},
    {"gated_rmsnorm_silu", kGatedNorm, Access::Shared, "None",
     "Per head of dv values (nv heads): output := SiLU(z) * RMSNorm(x) * norm_weight."},
    {"linear_attention_conv", kLaConv, Access::Shared, "None",
     "Gated DeltaNet convolution step on host buffers: splits the qkvz and ba projections, advances the "
     "convolution state [conv_dim, kernel_dim] in place and writes q, k [nv, dk], v, z [nv, dv], g and beta [nv]."},
    {"store_route_weight", kStoreRoute, Access::Exclusive, "int",
     "Copies an f32 routing gate [num_experts, hidden_dim] with its optional biases; returns its route id."},
    {"moe_route", kMoeRoute, Access::Exclusive, "None",
     "Routes one token with registered gate `route_id`: writes topk expert ids (i32) and weights (f32)."},
    {"num_weights", {}, Access::Shared, "int", "Number of registered weights."},
    {"total_bytes", {}, Access::Shared, "int", "Bytes of all registered weights and routing gates."},
    {"weight_bytes", kWeightId, Access::Shared, "int", "Bytes of one registered weight (packed values and scales)."},
    {"num_route_weights", {}, Access::Shared, "int", "Number of registered routing gates."},
};
}  // namespace decode

// The decode store's class record; its docstring is written into the stub.
inline constexpr Class kCpuDecodeStore = {
    "CpuDecodeStore", decode::kNew, "CPU decode weight store — holds quantized non-MoE weights for fast matmul.",
    decode::kMethods};

// --- the module ----------------------------------------------------------------------------------------------

inline constexpr std::string_view kModuleName = "orvane";
// Serves both as the module docstring and as kModule's doc; the stub writes it as its first line.
inline constexpr std::string_view kModuleDoc = "Orvane — hybrid LLM MoE runtime";

namespace functions {
using enum Type;
// Parameter order and defaults for bench_decode_synthetic; config_path alone is required.
inline constexpr Param kBenchSynthetic[] = {{"config_path", Str},         {"num_steps", Int, "100"},
                                            {"warmup", Int, "5"},         {"timing", Bool, "False"},
                                            {"num_bits", Int8, "4"},      {"max_experts", Int, "0"},
                                            {"num_threads", Int, "40"},   {"tiled", Bool, "True"}};
}  // namespace functions

// Both module functions take no instance, hence Access::None.
inline constexpr Method kFunctions[] = {
    {"system_check", {}, Access::None, "None", "Python-callable system check function."},
    {"bench_decode_synthetic", functions::kBenchSynthetic, Access::None, "None",
     "Measures the CPU decode step on a model built from a config.json alone: every weight with the real "
     "shape, quantization and memory placement, pseudo-random contents; prints the speed (and, with timing, the "
     "step's per-component averages) to standard error."},
};

// The module's functions, described as the methods of a class without a name.
inline constexpr Class kModule = {"", {}, kModuleDoc, kFunctions};

// The classes in registration order.
inline constexpr const Class* kClasses[] = {&kOrvaneEngine, &kWeightStore, &kCpuDecodeStore};

}  // namespace orvane::py::surface
