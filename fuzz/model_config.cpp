// config.json text through the JSON reader and ModelConfig::from_json, then the derived quantities the
// loaders compute first from an accepted configuration (MoE layer count, the cache file sizes).
//
// Any document may be refused with a message. An accepted configuration never has more dense layers than
// layers, its swiglu_alpha follows its swiglu_limit, and the size arithmetic either answers or reports an
// overflow as InternalError.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common.hpp"
#include "core/errors.hpp"
#include "weights/config.hpp"
#include "weights/cpu_cache.hpp"
#include "weights/marlin_cache.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvane::fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using orvane::weights::ModelConfig;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)orvane::weights::config_fingerprint(text);

    const nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) return 0;

    const auto config = ModelConfig::from_json(document);
    if (!config) {
        ORVANE_FUZZ_EXPECT(!config.error().empty());
        return 0;
    }
    const ModelConfig& c = *config;
    ORVANE_FUZZ_EXPECT(c.first_k_dense_replace <= c.num_hidden_layers);
    ORVANE_FUZZ_EXPECT(c.total_moe_layers() == c.num_hidden_layers - c.first_k_dense_replace);
    ORVANE_FUZZ_EXPECT(c.swiglu_alpha == (c.swiglu_limit > 0.0f ? orvane::weights::kClampedSwigluAlpha : 0.0f));

    // The sizes a loader computes before it opens anything; overflow must be reported, never wrap.
    for (const std::uint8_t width : {std::uint8_t{4}, std::uint8_t{8}}) {
        try {
            (void)orvane::weights::expected_cpu_cache_size(
                c, 128, width, c.total_moe_layers(), c.n_shared_experts,
                orvane::weights::shared_intermediate_size(c.n_shared_experts, c.moe_intermediate_size));
        } catch (const orvane::InternalError&) {
        }
        try {
            (void)orvane::weights::expected_marlin_cache_size(c, 128, width, c.total_moe_layers());
        } catch (const orvane::InternalError&) {
        }
    }
    return 0;
}
