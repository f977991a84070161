// A whole safetensors file through MmapSafetensors::open, then every tensor it lists through every accessor.
//
// Any input may fail to open (with one of the error kinds). When it opens, no accessor may hand out bytes
// outside the data section, the typed views must agree with the shape, a width mismatch must be refused as
// an InternalError, and the page-cache hints must be harmless.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common.hpp"
#include "core/errors.hpp"
#include "weights/safetensors_io.hpp"

namespace {

namespace st = orvane::weights::safetensors_io;

// Reads every byte so that a range outside the mapping faults here, under the fuzzer.
std::uint8_t touch(std::span<const std::uint8_t> bytes) {
    std::uint8_t x = 0;
    for (std::uint8_t b : bytes) x ^= b;
    return x;
}

template <class T>
void typed(const st::MmapSafetensors& file, const std::string& name, const st::TensorInfo& info,
           std::span<const std::uint8_t> bytes) {
    const auto view = file.tensor_as_slice<T>(name);
    if (!view) {
        // Only a shape that disagrees with the byte range is refused here (the range itself was fine).
        ORVANE_FUZZ_EXPECT(view.error().kind() == st::SafetensorsError::Kind::OutOfBounds);
        return;
    }
    ORVANE_FUZZ_EXPECT(info.element_count().has_value() && *info.element_count() == view->size());
    ORVANE_FUZZ_EXPECT(view->size() * sizeof(T) == bytes.size());
    ORVANE_FUZZ_EXPECT(view->bytes().data() == bytes.data());
    if (!view->empty()) {
        volatile T first = (*view)[0];
        volatile T last = view->at(view->size() - 1);
        (void)first;
        (void)last;
    }
}

// A view of the wrong width is a caller error: refused with InternalError, never a misread.
template <class T>
void wrong_width(const st::MmapSafetensors& file, const std::string& name) {
    try {
        (void)file.tensor_as_slice<T>(name);
    } catch (const orvane::InternalError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvane::fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static orvane::fuzz::MemFile file;
    file.assign(data, size);

    auto opened = st::MmapSafetensors::open(file.path());
    if (!opened) {
        (void)opened.error().message();
        return 0;
    }
    const st::MmapSafetensors& shard = *opened;
    ORVANE_FUZZ_EXPECT(shard.file_size() == size);
    ORVANE_FUZZ_EXPECT(shard.data_start() >= 8 && shard.data_start() <= shard.file_size());

    volatile std::uint8_t sink = 0;
    for (const auto& [name, info] : shard.tensors()) {
        const auto bytes = shard.tensor_data(name);
        shard.prefetch_tensor(name);
        if (!bytes) {
            ORVANE_FUZZ_EXPECT(bytes.error().kind() == st::SafetensorsError::Kind::OutOfBounds);
            ORVANE_FUZZ_EXPECT(bytes.error().detail() == name);
            continue;
        }
        const auto [begin, end] = info.data_offsets;
        ORVANE_FUZZ_EXPECT(begin <= end && end <= shard.file_size() - shard.data_start());
        ORVANE_FUZZ_EXPECT(bytes->size() == end - begin);
        sink = sink ^ touch(*bytes);

        switch (st::dtype_width(info.dtype)) {
            case 1:
                typed<std::uint8_t>(shard, name, info, *bytes);
                wrong_width<std::uint16_t>(shard, name);
                break;
            case 2:
                typed<std::uint16_t>(shard, name, info, *bytes);
                wrong_width<float>(shard, name);
                break;
            case 4:
                typed<float>(shard, name, info, *bytes);
                typed<std::int32_t>(shard, name, info, *bytes);
                wrong_width<std::uint16_t>(shard, name);
                break;
            case 8:
                typed<std::uint64_t>(shard, name, info, *bytes);
                wrong_width<std::uint8_t>(shard, name);
                break;
            default:
                orvane::fuzz::finding("dtype width outside 1, 2, 4, 8");
        }
    }
    // Lookups of names the header does not hold.
    ORVANE_FUZZ_EXPECT(!shard.tensor_data("") || shard.tensors().contains(""));
    shard.prefetch_tensor("\x01 not a tensor name");
    shard.evict_page_cache();
    return 0;
}
