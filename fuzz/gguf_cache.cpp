// Whole GGUF-derived CPU cache files through load_gguf_cpu_cache with a fixed small configuration (see cache_reader.hpp).

#include <cstddef>
#include <cstdint>

#include "cache_reader.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvane::fuzz::init_cache_harness(orvane::weights::CacheKind::Gguf);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvane::fuzz::run_cache_input(orvane::weights::CacheKind::Gguf, data, size);
    return 0;
}
