// The engine's forward and export methods called with mutated arguments, on small loaded models.
//
// Set-up (once per process) writes two tiny BF16 checkpoints and loads one engine from each, building their
// caches on the way: "plain" (H 64, I 32, 4 experts, top-2, 2 MoE layers, one shared expert; INT4 on the
// CPU and for Marlin) and "swiglu" (the same shapes with a clamp limit, so top-k-then-softmax routing, no
// shared expert; INT8 on the CPU and for Marlin). A third engine is never loaded.
//
// Each input is a short program: up to kMaxCalls calls, each an engine choice, a method choice and the
// method's arguments. Integers are drawn so that ordinary values, the boundaries around the model's own
// counts and huge values (2^32, 2^63, 2^64 − 1, …) are all common. Buffers passed by address are real heap
// buffers of exactly the extent the decoded counts describe, so any access beyond it is an ASan report;
// counts whose extent cannot exist in memory at all (its byte size overflows or exceeds the address space)
// get a one-element buffer, and the call must refuse before touching memory.
//
// Outcomes that are fine: a CallError (ValueError / RuntimeError for the host) and InternalError. A crash,
// a sanitizer report, a hang (-timeout), an allocation beyond the limit, or any other exception is a finding.
//
// Every input starts from the same state: the routing configuration of each loaded engine is reset to the
// model's own (with gate weights for every layer), the never-loaded engine is made afresh, no batch is
// outstanding, and an engine whose worker thread ended (an expert id out of range ends it by design) is
// loaded again.

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <fmt/format.h>

#include "common.hpp"
#include "core/checked.hpp"
#include "core/errors.hpp"
#include "moe/engine.hpp"
#include "moe/export.hpp"
#include "moe/routing.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::moe::CallResult;
using orvane::moe::MoeEngine;

// Argument ranges that crashed, hung or allocated without bound in the engine before its mends: byte counts of
// batch × hidden × 2 and batch × topk × 4 that overflow (forward_moe_direct, submit_forward), counts in
// set_routing_config beyond any model (topk, n_experts, hidden_size, num_moe_layers), which the router
// allocates for, loops over or writes without a check, and a submit_forward without any slot (empty id and
// weight buffers), whose copies passed a null pointer to memcpy. The engine refuses or handles all of them
// now; the switch stays for stepping around a range while a new finding's mend is under way.
constexpr bool kSkipKnownOverflowCases = false;

// Largest routing counts the harness passes while kSkipKnownOverflowCases is set.
constexpr std::uint64_t kKnownRoutingTopk = 64;
constexpr std::uint64_t kKnownRoutingExperts = 4096;
constexpr std::uint64_t kKnownRoutingHidden = 65536;
constexpr std::uint64_t kKnownRoutingLayers = 4096;

constexpr int kMaxCalls = 8;
// Largest buffer the harness allocates for one address argument; counts that need more (but could exist)
// are not called.
constexpr std::size_t kMaxRealBytes = std::size_t{64} << 10;

// ---- the models -------------------------------------------------------------------------------------------

struct ModelShape {
    std::uint64_t hidden = 64;
    std::uint64_t inter = 32;
    std::uint64_t experts = 4;
    std::uint64_t topk = 2;
    std::uint64_t layers = 2;
    std::uint64_t shared = 1;
    double swiglu_limit = 0.0;
    std::uint64_t group_size = 32;
    std::uint8_t cpu_bits = 4;
    std::uint8_t gpu_bits = 4;
};

std::uint32_t g_seed = 12345;
std::uint16_t next_bf16() {
    g_seed = g_seed * 1664525u + 1013904223u;
    // Values in about [-0.5, 0.5): sign, exponent 2^-2 .. 2^-9, random mantissa.
    const std::uint16_t sign = (g_seed >> 31) ? 0x8000 : 0;
    const std::uint16_t exponent = static_cast<std::uint16_t>(125 - ((g_seed >> 24) & 7));
    return static_cast<std::uint16_t>(sign | (exponent << 7) | ((g_seed >> 8) & 0x7F));
}

struct Tensor {
    std::string name;
    std::uint64_t rows, cols;
};

void write_checkpoint(const fs::path& dir, const ModelShape& m) {
    fs::create_directories(dir);
    std::vector<Tensor> tensors;
    for (std::uint64_t l = 0; l < m.layers; ++l) {
        for (std::uint64_t e = 0; e < m.experts; ++e) {
            const std::string p = fmt::format("model.layers.{}.mlp.experts.{}.", l, e);
            tensors.push_back({p + "gate_proj.weight", m.inter, m.hidden});
            tensors.push_back({p + "up_proj.weight", m.inter, m.hidden});
            tensors.push_back({p + "down_proj.weight", m.hidden, m.inter});
        }
        if (m.shared > 0) {
            const std::string p = fmt::format("model.layers.{}.mlp.shared_experts.", l);
            tensors.push_back({p + "gate_proj.weight", m.shared * m.inter, m.hidden});
            tensors.push_back({p + "up_proj.weight", m.shared * m.inter, m.hidden});
            tensors.push_back({p + "down_proj.weight", m.hidden, m.shared * m.inter});
        }
    }
    std::string header = "{";
    std::string index = R"({"metadata": {"total_size": 0}, "weight_map": {)";
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        const Tensor& t = tensors[i];
        const std::uint64_t bytes = t.rows * t.cols * 2;
        header += fmt::format(R"({}"{}": {{"dtype": "BF16", "shape": [{}, {}], "data_offsets": [{}, {}]}})",
                              i ? ", " : "", t.name, t.rows, t.cols, offset, offset + bytes);
        index += fmt::format(R"({}"{}": "model.safetensors")", i ? ", " : "", t.name);
        offset += bytes;
    }
    header += "}";
    index += "}}";
    while (header.size() % 8 != 0) header += ' ';

    std::ofstream shard(dir / "model.safetensors", std::ios::binary | std::ios::trunc);
    const std::uint64_t n = header.size();
    for (int b = 0; b < 8; ++b) shard.put(static_cast<char>((n >> (8 * b)) & 0xFF));
    shard << header;
    for (std::uint64_t i = 0; i < offset / 2; ++i) {
        const std::uint16_t w = next_bf16();
        shard.put(static_cast<char>(w & 0xFF));
        shard.put(static_cast<char>(w >> 8));
    }
    std::ofstream(dir / "model.safetensors.index.json", std::ios::trunc) << index;
    std::string config = fmt::format(
        R"({{"hidden_size": {}, "moe_intermediate_size": {}, "n_routed_experts": {}, "num_experts_per_tok": {}, )"
        R"("num_hidden_layers": {}, "first_k_dense_replace": 0, "n_shared_experts": {})",
        m.hidden, m.inter, m.experts, m.topk, m.layers, m.shared);
    if (m.swiglu_limit > 0) config += fmt::format(R"(, "swiglu_limit": {})", m.swiglu_limit);
    config += "}";
    std::ofstream(dir / "config.json", std::ios::trunc) << config;
}

// One engine and what the harness knows about it.
struct Target {
    std::string name;
    std::optional<ModelShape> shape;  // none: never loaded
    fs::path dir;
    std::unique_ptr<MoeEngine> engine;
    // The routing configuration last passed (what the harness sizes buffers by).
    orvane::moe::RoutingConfig routing;
    std::uint64_t routing_layers = 0;
    bool reload = false;
    std::vector<std::uint8_t> gate;  // the model's gate weights, the same for every input

    orvane::moe::LoadOptions load_options() const {
        orvane::moe::LoadOptions o;
        o.model_dir = dir.string();
        o.group_size = shape->group_size;
        o.cpu_num_bits = shape->cpu_bits;
        o.gpu_num_bits = shape->gpu_bits;
        return o;
    }
    void load() {
        const auto loaded = engine->load(load_options());
        if (!loaded) orvane::fuzz::finding(fmt::format("{}: load failed: {}", name, loaded.error().message).c_str());
        // One batch without any expert through the new worker: once it comes back the worker has made its
        // scratch and waits for work, so nothing it allocates is in flight when the leak check looks.
        const std::vector<std::uint8_t> activation(shape->hidden * 2, 0);
        const std::int32_t skip = -1;
        const float zero = 0.0f;
        std::array<std::uint8_t, 4> id_bytes{};
        std::array<std::uint8_t, 4> weight_bytes{};
        std::memcpy(id_bytes.data(), &skip, 4);
        std::memcpy(weight_bytes.data(), &zero, 4);
        const auto submitted = engine->submit_forward(0, activation, id_bytes, weight_bytes, 1);
        if (!submitted || !engine->sync_forward([](std::span<const std::uint16_t>) {}))
            orvane::fuzz::finding("a freshly loaded worker does not answer");
    }
    std::uint64_t hidden() const { return shape ? shape->hidden : 0; }
};

std::vector<Target>& targets() {
    static std::vector<Target> t;
    return t;
}

fs::path work_dir() {
    if (const char* dir = std::getenv("ORVANE_FUZZ_WORKDIR")) return fs::path(dir) / "engine_calls";
    return fs::temp_directory_path() / fmt::format("orvane-fuzz-engine-{}", ::getpid());
}

// ---- argument decoding --------------------------------------------------------------------------------------

constexpr std::array<std::uint64_t, 10> kHuge = {
    std::uint64_t{1} << 31, std::uint64_t{1} << 32, (std::uint64_t{1} << 32) - 1, std::uint64_t{1} << 61,
    std::uint64_t{1} << 62, std::uint64_t{1} << 63, (std::uint64_t{1} << 63) - 1, (std::uint64_t{1} << 63) + 1,
    std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max() - 1};

// A count or index: usually in [0, typical], often next to `typical`, sometimes huge or anything.
std::uint64_t count(FuzzedDataProvider& in, std::uint64_t typical) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
        case 1:
        case 2: return in.ConsumeIntegralInRange<std::uint64_t>(0, typical);
        case 3: return typical + in.ConsumeIntegralInRange<std::uint64_t>(0, 2);
        case 4: return typical == 0 ? 0 : typical - 1;
        case 5: return kHuge[in.ConsumeIntegralInRange<std::size_t>(0, kHuge.size() - 1)];
        case 6: {
            const std::uint64_t p = std::uint64_t{1} << in.ConsumeIntegralInRange<int>(0, 63);
            return p + static_cast<std::uint64_t>(in.ConsumeIntegralInRange<int>(-1, 1));
        }
        default: return in.ConsumeIntegral<std::uint64_t>();
    }
}

// An expert id for the i32 buffers: usually valid or -1, sometimes just out of range or anything.
std::int32_t expert_id(FuzzedDataProvider& in, std::uint64_t experts) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
        case 1:
        case 2: return static_cast<std::int32_t>(in.ConsumeIntegralInRange<std::uint64_t>(0, experts ? experts - 1 : 0));
        case 3: return -1;
        case 4: return static_cast<std::int32_t>(experts);
        default: return in.ConsumeIntegral<std::int32_t>();
    }
}

float weight(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: return in.ConsumeProbability<float>();
        case 1: return 1.0f;
        case 2: return std::numeric_limits<float>::quiet_NaN();
        default: {
            const std::uint32_t bits = in.ConsumeIntegral<std::uint32_t>();
            float f;
            std::memcpy(&f, &bits, 4);
            return f;
        }
    }
}

// A byte length: usually `typical`, sometimes off by a little, or anything small.
std::size_t length(FuzzedDataProvider& in, std::size_t typical) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
        case 1:
        case 2: return typical;
        case 3: return typical + in.ConsumeIntegralInRange<std::size_t>(1, 5);
        case 4: return typical - std::min<std::size_t>(typical, in.ConsumeIntegralInRange<std::size_t>(1, 5));
        default: return in.ConsumeIntegralInRange<std::size_t>(0, 4096);
    }
}

// `n` bytes of activation-like content: BF16 words from the input, the rest zero.
std::vector<std::uint8_t> bytes(FuzzedDataProvider& in, std::size_t n) {
    std::vector<std::uint8_t> out = in.ConsumeBytes<std::uint8_t>(std::min(n, in.remaining_bytes() / 2));
    out.resize(n, 0);
    return out;
}

std::vector<std::uint8_t> ids_bytes(FuzzedDataProvider& in, std::size_t n, std::uint64_t experts) {
    std::vector<std::uint8_t> out(n, 0);
    for (std::size_t i = 0; i + 4 <= n; i += 4) {
        const std::int32_t id = expert_id(in, experts);
        std::memcpy(out.data() + i, &id, 4);
    }
    return out;
}

std::vector<std::uint8_t> weights_bytes(FuzzedDataProvider& in, std::size_t n) {
    std::vector<std::uint8_t> out(n, 0);
    for (std::size_t i = 0; i + 4 <= n; i += 4) {
        const float w = weight(in);
        std::memcpy(out.data() + i, &w, 4);
    }
    return out;
}

// Byte size of `count` elements of `width` bytes that exist in no address space: it overflows 64 bits or
// exceeds the largest object size.
bool impossible_extent(std::optional<std::uint64_t> bytes) {
    return !bytes || *bytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
}

// A buffer handed over by address: exactly `bytes` long when that is small, one element when the extent is
// impossible (the callee must not touch it then).
template <class T>
struct AddressBuffer {
    std::vector<T> data;
    bool impossible = false;
    bool too_big = false;  // possible, but more than the harness allocates: the call is not made

    AddressBuffer(std::optional<std::uint64_t> elements, FuzzedDataProvider& in) {
        const auto byte_count = elements ? orvane::checked_mul(*elements, sizeof(T)) : std::nullopt;
        if (impossible_extent(byte_count)) {
            impossible = true;
            data.resize(1);
        } else if (*byte_count > kMaxRealBytes) {
            too_big = true;
        } else {
            data.resize(static_cast<std::size_t>(*elements));
            const auto raw = in.ConsumeBytes<std::uint8_t>(std::min<std::size_t>(*byte_count, in.remaining_bytes() / 2));
            if (!raw.empty()) std::memcpy(data.data(), raw.data(), raw.size());
        }
    }
    T* ptr() { return data.empty() ? nullptr : data.data(); }
};

// ---- the calls -------------------------------------------------------------------------------------------------

// Fine outcomes: values and CallErrors. A dead worker is noted for the reload.
template <class T>
void outcome(Target& t, const CallResult<T>& r) {
    if (!r) {
        ORVANE_FUZZ_EXPECT(!r.error().message.empty());
        if (r.error().message == "Worker thread died") t.reload = true;
    }
}

void call_moe_forward(Target& t, FuzzedDataProvider& in) {
    const std::uint64_t layer = count(in, t.shape ? t.shape->layers : 2);
    const std::vector<std::uint8_t> activation = bytes(in, length(in, 2 * t.hidden()));
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 40);
    std::vector<std::uint64_t> ids(n);
    for (auto& id : ids) id = count(in, t.shape ? t.shape->experts - 1 : 3);
    std::vector<float> weights(in.ConsumeBool() ? n : in.ConsumeIntegralInRange<std::size_t>(0, 40));
    for (auto& w : weights) w = weight(in);
    const auto out = t.engine->moe_forward(layer, activation, ids, weights);
    outcome(t, out);
    if (out) ORVANE_FUZZ_EXPECT(out->size() == t.hidden());
}

void call_submit_forward(Target& t, FuzzedDataProvider& in) {
    const std::uint64_t layer = count(in, t.shape ? t.shape->layers : 2);
    const std::uint64_t batch = count(in, 8);
    const std::uint64_t experts = t.shape ? t.shape->experts : 4;
    if (kSkipKnownOverflowCases && !orvane::checked_mul(batch, t.hidden(), 2)) return;
    const std::uint64_t small_batch = std::min<std::uint64_t>(batch, 8);
    const std::uint64_t topk = in.ConsumeIntegralInRange<std::uint64_t>(0, 8);
    const auto activation = bytes(in, length(in, small_batch * t.hidden() * 2));
    const auto ids = ids_bytes(in, length(in, small_batch * topk * 4), experts);
    const auto weights = weights_bytes(in, in.ConsumeBool() ? ids.size() : length(in, small_batch * topk * 4));
    if (kSkipKnownOverflowCases && (ids.size() < 4 || weights.size() < 4)) return;
    outcome(t, t.engine->submit_forward(layer, activation, ids, weights, batch));
}

// Collects one result; its length must be whole tokens.
CallResult<void> collect(Target& t) {
    return t.engine->sync_forward([&](std::span<const std::uint16_t> result) {
        ORVANE_FUZZ_EXPECT(result.size() % std::max<std::uint64_t>(t.hidden(), 1) == 0);
    });
}

void call_sync_forward(Target& t) {
    const std::size_t before = t.engine->outstanding();
    const auto out = collect(t);
    outcome(t, out);
    if (out) ORVANE_FUZZ_EXPECT(before > 0);
}

void call_forward_moe_direct(Target& t, FuzzedDataProvider& in) {
    const std::uint64_t layer = count(in, t.shape ? t.shape->layers : 2);
    const std::uint64_t batch = count(in, 8);
    const std::uint64_t topk = count(in, t.shape ? t.shape->topk : 2);
    const auto tokens = orvane::checked_mul(batch, t.hidden());
    const auto slots = orvane::checked_mul(batch, topk);
    const bool impossible = impossible_extent(tokens ? orvane::checked_mul(*tokens, 2) : std::nullopt) ||
                            impossible_extent(slots ? orvane::checked_mul(*slots, 4) : std::nullopt);
    if (impossible && kSkipKnownOverflowCases) return;

    AddressBuffer<std::uint16_t> activation(tokens, in);
    AddressBuffer<std::uint16_t> output(tokens, in);
    AddressBuffer<float> weights(slots, in);
    if (activation.too_big || weights.too_big) return;
    // Ids: mostly valid, -1 or just out of range (the buffer's bytes from the input would almost never be).
    std::vector<std::int32_t> ids;
    bool ids_impossible = !slots || impossible_extent(orvane::checked_mul(*slots, 4));
    if (ids_impossible) {
        ids.resize(1);
    } else {
        ids.resize(static_cast<std::size_t>(*slots));
        for (auto& id : ids) id = expert_id(in, t.shape ? t.shape->experts : 4);
    }
    for (auto& w : weights.data) w = weight(in);
    const auto r = t.engine->forward_moe_direct(layer, activation.ptr(), ids.empty() ? nullptr : ids.data(),
                                                weights.ptr(), output.ptr(), batch, topk);
    outcome(t, r);
}

void call_set_routing_config(Target& t, FuzzedDataProvider& in) {
    const std::uint64_t experts = t.shape ? t.shape->experts : 4;
    orvane::moe::RoutingConfig c;
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: c.scoring_func = "softmax"; break;
        case 1: c.scoring_func = "sigmoid"; break;
        default: c.scoring_func = in.ConsumeRandomLengthString(16);
    }
    c.norm_topk_prob = in.ConsumeBool();
    c.topk = count(in, t.shape ? t.shape->topk : 2);
    c.n_experts = count(in, experts);
    c.hidden_size = count(in, t.hidden() ? t.hidden() : 64);
    const std::uint64_t layers = count(in, t.shape ? t.shape->layers : 2);
    if (kSkipKnownOverflowCases && (c.topk > kKnownRoutingTopk || c.n_experts > kKnownRoutingExperts ||
                                    c.hidden_size > kKnownRoutingHidden || layers > kKnownRoutingLayers))
        return;
    const orvane::moe::RoutingConfig copy = c;
    const auto set = t.engine->set_routing_config(std::move(c), layers);
    outcome(t, set);
    if (!set) return;  // refused: the earlier configuration stays
    t.routing = copy;
    t.routing_layers = layers;
}

void call_set_routing_weights(Target& t, FuzzedDataProvider& in) {
    const std::uint64_t layer = count(in, t.routing_layers);
    const auto gate_bytes = orvane::checked_mul(t.routing.n_experts, t.routing.hidden_size, 2);
    const std::size_t typical = gate_bytes && *gate_bytes <= kMaxRealBytes ? *gate_bytes : 0;
    const auto gate = bytes(in, length(in, typical));
    std::optional<std::vector<std::uint8_t>> bias;
    if (in.ConsumeBool()) {
        const auto bias_bytes = orvane::checked_mul(t.routing.n_experts, 4);
        bias = weights_bytes(in, length(in, bias_bytes && *bias_bytes <= kMaxRealBytes ? *bias_bytes : 0));
    }
    std::optional<std::span<const std::uint8_t>> bias_span;
    if (bias) bias_span = std::span<const std::uint8_t>(*bias);
    outcome(t, t.engine->set_routing_weights(layer, gate, bias_span));
}

void call_forward_moe_routed(Target& t, FuzzedDataProvider& in) {
    const std::uint64_t layer = count(in, t.routing_layers);
    // The two buffers hold the configured hidden_size values.
    const std::uint64_t hidden = t.routing.hidden_size;
    AddressBuffer<std::uint16_t> activation(hidden, in);
    AddressBuffer<std::uint16_t> output(hidden, in);
    if (activation.too_big) return;
    if (activation.impossible && kSkipKnownOverflowCases) return;
    outcome(t, t.engine->forward_moe_routed(layer, activation.ptr(), output.ptr()));
}

// ---- exports --------------------------------------------------------------------------------------------------

std::optional<std::size_t> maybe(FuzzedDataProvider& in, std::uint64_t typical) {
    if (in.ConsumeBool()) return std::nullopt;
    return count(in, typical);
}

// Per-expert byte sizes of a layer's first GPU expert, when the layer exists (for sizing targets).
orvane::moe::ExpertByteSizes layer_sizes(const Target& t, std::uint64_t layer) {
    const auto* store = t.engine->store();
    if (store == nullptr || layer >= store->experts_gpu.size() || store->experts_gpu[layer].empty()) return {};
    return orvane::moe::ExpertByteSizes::of_expert(store->experts_gpu[layer].front());
}

orvane::moe::ExpertByteSizes shared_sizes(const Target& t, std::uint64_t layer) {
    const auto* store = t.engine->store();
    if (store == nullptr || layer >= store->shared_experts_gpu.size()) return {};
    return orvane::moe::ExpertByteSizes::of_expert(store->shared_experts_gpu[layer]);
}

// Four bytearray-like targets of sizes near `experts` × the per-expert sizes.
struct ByteTargets {
    std::array<std::vector<std::byte>, 4> buffers;
    orvane::moe::ExportTargets targets() {
        return {buffers[0], buffers[1], buffers[2], buffers[3]};
    }
    ByteTargets(FuzzedDataProvider& in, const orvane::moe::ExpertByteSizes& per, std::uint64_t experts) {
        for (std::size_t k = 0; k < 4; ++k) {
            const auto need = orvane::checked_mul(per.bytes[k], experts);
            buffers[k].resize(length(in, need && *need <= kMaxRealBytes ? *need : 0));
        }
    }
};

// Four pinned targets: a capacity (any value) and a real allocation of min(capacity, what the range needs),
// or a null address.
struct PinnedTargets {
    std::array<std::vector<std::byte>, 4> buffers;
    std::array<std::uint64_t, 4> capacity{};
    std::array<bool, 4> null{};
    orvane::moe::ExportTargets targets() {
        auto span = [&](std::size_t k) {
            return std::span<std::byte>(null[k] ? nullptr : buffers[k].data(), static_cast<std::size_t>(capacity[k]));
        };
        return {span(0), span(1), span(2), span(3)};
    }
    PinnedTargets(FuzzedDataProvider& in, const orvane::moe::ExpertByteSizes& per, std::uint64_t experts) {
        for (std::size_t k = 0; k < 4; ++k) {
            const auto need = orvane::checked_mul(per.bytes[k], experts);
            const std::uint64_t typical = need && *need <= kMaxRealBytes ? *need : 0;
            capacity[k] = in.ConsumeIntegralInRange<int>(0, 3) == 0 ? count(in, typical) : length(in, typical);
            null[k] = in.ConsumeIntegralInRange<int>(0, 7) == 0;
            // The callee writes at most what the range needs; anything it writes beyond is an ASan report.
            buffers[k].resize(std::min<std::uint64_t>(capacity[k], typical));
        }
    }
};

void call_export(Target& t, FuzzedDataProvider& in) {
    const auto* store = t.engine->store();
    const std::uint64_t experts = t.shape ? t.shape->experts : 4;
    const std::uint64_t layer = count(in, t.shape ? t.shape->layers : 2);
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: {
            const auto start = maybe(in, experts);
            const auto end = maybe(in, experts);
            const auto set = orvane::moe::select_expert_range(store, layer, start, end);
            outcome(t, set);
            if (set) (void)set->gather(orvane::moe::kWeightKinds[in.ConsumeIntegralInRange<std::size_t>(0, 3)]);
            break;
        }
        case 1: {
            std::vector<std::size_t> ids(in.ConsumeIntegralInRange<std::size_t>(0, 16));
            for (auto& id : ids) id = count(in, experts - 1);
            std::string type;
            switch (in.ConsumeIntegralInRange<int>(0, 4)) {
                case 0: type = "w13_packed"; break;
                case 1: type = "w13_scales"; break;
                case 2: type = "w2_packed"; break;
                case 3: type = "w2_scales"; break;
                default: type = in.ConsumeRandomLengthString(16);
            }
            const auto batch = orvane::moe::select_experts_batch(store, layer, ids, type);
            outcome(t, batch);
            if (batch) {
                std::vector<std::byte> out(batch->bytes());
                batch->copy(out);
            }
            break;
        }
        case 2: {
            std::vector<std::size_t> ids(in.ConsumeIntegralInRange<std::size_t>(0, 16));
            for (auto& id : ids) id = count(in, experts - 1);
            const auto set = orvane::moe::select_experts(store, layer, ids);
            outcome(t, set);
            if (set)
                for (const auto kind : orvane::moe::kWeightKinds) (void)set->gather(kind);
            break;
        }
        case 3: {
            ByteTargets buffers(in, layer_sizes(t, layer), experts);
            const auto plan = orvane::moe::plan_write_experts_all_into(store, layer, buffers.targets());
            outcome(t, plan);
            if (plan) plan->run();
            break;
        }
        case 4: {
            const std::uint64_t start = count(in, experts);
            const std::uint64_t end = count(in, experts);
            const std::uint64_t m = end > start ? end - start : 0;
            ByteTargets buffers(in, layer_sizes(t, layer), m);
            const auto plan = orvane::moe::plan_write_experts_range_into(store, layer, start, end, buffers.targets());
            outcome(t, plan);
            if (plan) plan->run();
            break;
        }
        case 5: {
            const std::uint64_t start = count(in, experts);
            const std::uint64_t end = count(in, experts);
            const std::uint64_t m = end > start ? end - start : 0;
            PinnedTargets pinned(in, layer_sizes(t, layer), std::min<std::uint64_t>(m, experts));
            const auto plan =
                orvane::moe::plan_write_experts_range_into_pinned(store, layer, start, end, pinned.targets());
            outcome(t, plan);
            if (plan) plan->run();
            break;
        }
        case 6: {
            ByteTargets buffers(in, shared_sizes(t, layer), 1);
            const auto plan = orvane::moe::plan_write_shared_expert_into(store, layer, buffers.targets());
            outcome(t, plan);
            if (plan) plan->run();
            break;
        }
        case 7: {
            PinnedTargets pinned(in, shared_sizes(t, layer), 1);
            const auto plan = orvane::moe::plan_write_shared_expert_into(store, layer, pinned.targets());
            outcome(t, plan);
            if (plan) plan->run();
            break;
        }
        case 8: outcome(t, orvane::moe::shared_expert_weights(store, layer)); break;
        default:
            outcome(t, orvane::moe::is_marlin_format(store));
            outcome(t, orvane::moe::marlin_w2_padded_n(store));
            outcome(t, t.engine->num_moe_layers());
            outcome(t, t.engine->has_unified());
            outcome(t, t.engine->has_gguf());
    }
}

// ---- state between inputs ------------------------------------------------------------------------------------

// The model's own routing configuration, with gate weights (and for the first layer a bias) for every layer;
// the engine that is never loaded is made afresh (no routing configuration).
void reset_routing(Target& t) {
    if (!t.shape) {
        t.engine = std::make_unique<MoeEngine>(true, std::nullopt, false);
        t.routing = {};
        t.routing_layers = 0;
        return;
    }
    const ModelShape& m = *t.shape;
    orvane::moe::RoutingConfig c;
    c.scoring_func = "softmax";
    c.topk = m.topk;
    c.n_experts = m.experts;
    c.hidden_size = m.hidden;
    t.routing = c;
    t.routing_layers = m.layers;
    if (!t.engine->set_routing_config(c, m.layers)) orvane::fuzz::finding("the model's own routing is refused");
    std::vector<std::uint8_t> bias(m.experts * 4, 0);
    for (std::uint64_t l = 0; l < m.layers; ++l) {
        const auto set = t.engine->set_routing_weights(
            l, t.gate, l == 0 ? std::optional<std::span<const std::uint8_t>>(bias) : std::nullopt);
        if (!set) orvane::fuzz::finding("the model's own routing weights are refused");
    }
}

void settle(Target& t) {
    // Collect what is outstanding; a worker that ended makes the engine load again.
    while (t.engine->outstanding() > 0) outcome(t, collect(t));
    if (t.reload && t.shape) t.load();
    t.reload = false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvane::fuzz::quiet_logging();
    const fs::path root = work_dir();
    fs::remove_all(root);

    ModelShape plain;
    ModelShape swiglu;
    swiglu.shared = 0;
    swiglu.swiglu_limit = 7.0;
    swiglu.cpu_bits = 8;
    swiglu.gpu_bits = 8;

    auto add = [&](std::string name, std::optional<ModelShape> shape, bool parallel, bool skip_shared) {
        Target t;
        t.name = std::move(name);
        t.shape = shape;
        t.dir = root / t.name;
        t.engine = std::make_unique<MoeEngine>(parallel, std::nullopt, skip_shared);
        if (shape) {
            write_checkpoint(t.dir, *shape);
            t.load();
            t.gate.resize(shape->experts * shape->hidden * 2);
            for (std::size_t i = 0; i < t.gate.size(); i += 2) {
                const std::uint16_t w = next_bf16();
                std::memcpy(t.gate.data() + i, &w, 2);
            }
        }
        targets().push_back(std::move(t));
    };
    add("plain", plain, true, false);
    add("swiglu", swiglu, false, true);
    add("unloaded", std::nullopt, true, false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& all = targets();
    for (Target& t : all) reset_routing(t);

    FuzzedDataProvider in(data, size);
    for (int call = 0; call < kMaxCalls && in.remaining_bytes() > 0; ++call) {
        Target& t = all[in.ConsumeIntegralInRange<std::size_t>(0, all.size() - 1)];
        try {
            switch (in.ConsumeIntegralInRange<int>(0, 7)) {
                case 0: call_moe_forward(t, in); break;
                case 1: call_submit_forward(t, in); break;
                case 2: call_sync_forward(t); break;
                case 3: call_forward_moe_direct(t, in); break;
                case 4: call_set_routing_config(t, in); break;
                case 5: call_set_routing_weights(t, in); break;
                case 6: call_forward_moe_routed(t, in); break;
                default: call_export(t, in); break;
            }
        } catch (const orvane::InternalError&) {
            // A violated precondition, reported to the host as orvane.InternalError: a fine outcome.
        }
    }
    for (Target& t : all) settle(t);
    return 0;
}
