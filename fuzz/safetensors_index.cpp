// model.safetensors.index.json text through parse_safetensors_index, then the name parsers the loaders run
// over its weight map (expert prefix detection, layer numbers).
//
// Any text may be refused with a reason. An accepted index names only shards inside the model directory
// (relative, non-empty, no ".." component), and the name parsers give an answer for every name.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common.hpp"
#include "weights/experts.hpp"
#include "weights/safetensors_io.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvane::fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace st = orvane::weights::safetensors_io;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto index = st::parse_safetensors_index(text);
    if (!index) {
        ORVANE_FUZZ_EXPECT(!index.error().empty());
        return 0;
    }
    for (const auto& [name, shard] : index->weight_map) {
        ORVANE_FUZZ_EXPECT(!shard.empty());
        const std::filesystem::path p(shard);
        ORVANE_FUZZ_EXPECT(p.is_relative() && !p.has_root_name() && !p.has_root_directory());
        for (const auto& component : p) ORVANE_FUZZ_EXPECT(component != "..");
        (void)orvane::weights::parse_layer_number(name);
    }
    const auto prefix = orvane::weights::detect_expert_prefix(index->weight_map);
    if (prefix) {
        // The prefix is the start of a name of the map, up to its ".layers.".
        bool found = false;
        for (const auto& [name, shard] : index->weight_map)
            found = found || name.starts_with(*prefix + ".layers.");
        ORVANE_FUZZ_EXPECT(found);
    }
    return 0;
}
