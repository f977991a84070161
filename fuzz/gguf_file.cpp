// A whole GGUF file through GgufFile::open, then every tensor of its directory through tensor_data and
// dequantize_tensor; the input's bytes also go straight to every dequantizer.
//
// Any input may fail to open (with a non-empty text). When it opens, the data section is aligned, the
// directory agrees with the name list, no tensor view lies outside the file, and a dequantized tensor has
// exactly its element count (or the one refusal for types without a decoder).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common.hpp"
#include "gguf/dequant.hpp"
#include "gguf/ggml_type.hpp"
#include "gguf/gguf_file.hpp"

namespace {

namespace gg = orvane::gguf;

// Reads every byte so that a range outside the mapping faults here, under the fuzzer.
std::uint8_t touch(std::span<const std::uint8_t> bytes) {
    std::uint8_t x = 0;
    for (std::uint8_t b : bytes) x ^= b;
    return x;
}

bool has_decoder(gg::GgmlType type) {
    switch (type) {
        case gg::GgmlType::F32:
        case gg::GgmlType::F16:
        case gg::GgmlType::BF16:
        case gg::GgmlType::Q4_0:
        case gg::GgmlType::Q5_0:
        case gg::GgmlType::Q8_0:
        case gg::GgmlType::Q4_K:
        case gg::GgmlType::Q5_K:
        case gg::GgmlType::Q6_K: return true;
        default: return false;
    }
}

constexpr gg::GgmlType kTypes[] = {
    gg::GgmlType::F32,  gg::GgmlType::F16,  gg::GgmlType::Q4_0, gg::GgmlType::Q4_1, gg::GgmlType::Q5_0,
    gg::GgmlType::Q5_1, gg::GgmlType::Q8_0, gg::GgmlType::Q8_1, gg::GgmlType::Q2_K, gg::GgmlType::Q3_K,
    gg::GgmlType::Q4_K, gg::GgmlType::Q5_K, gg::GgmlType::Q6_K, gg::GgmlType::Q8_K, gg::GgmlType::BF16,
};

// The raw bytes as n elements of each type: either n values (the whole blocks decoded) or a refusal.
void dequantize_raw(std::span<const std::uint8_t> bytes) {
    const std::uint64_t counts[] = {0, bytes.size() / 2, bytes.size(), bytes.size() * 2 + 255};
    for (gg::GgmlType type : kTypes) {
        for (std::uint64_t n : counts) {
            auto values = gg::dequantize_raw_data(type, bytes, n);
            if (values) {
                ORVANE_FUZZ_EXPECT(has_decoder(type) && values->size() == n);
            } else {
                ORVANE_FUZZ_EXPECT(!values.error().empty());
            }
        }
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
    dequantize_raw(std::span<const std::uint8_t>(data, size));

    auto opened = gg::GgufFile::open(file.path());
    if (!opened) {
        ORVANE_FUZZ_EXPECT(!opened.error().empty());
        return 0;
    }
    const gg::GgufFile& gguf = *opened;
    ORVANE_FUZZ_EXPECT(gguf.file_size() == size && size >= 24);
    ORVANE_FUZZ_EXPECT(gguf.version() == 2 || gguf.version() == 3);
    ORVANE_FUZZ_EXPECT(gguf.alignment() != 0 && gguf.data_offset() % gguf.alignment() == 0);
    ORVANE_FUZZ_EXPECT(gguf.data_offset() >= 24 && gguf.data_offset() < size + gguf.alignment());
    ORVANE_FUZZ_EXPECT(gguf.tensors().size() <= gguf.tensor_names().size());
    ORVANE_FUZZ_EXPECT(gguf.metadata().size() <= gg::kKeptMetadataKeys.size());
    for (const std::string& name : gguf.tensor_names()) ORVANE_FUZZ_EXPECT(gguf.find_tensor(name) != nullptr);

    volatile std::uint8_t sink = 0;
    for (const auto& [name, info] : gguf.tensors()) {
        ORVANE_FUZZ_EXPECT(info.name == name);
        std::uint64_t product = 1;
        for (std::uint64_t d : info.dims) product *= d;  // checked at open: cannot have wrapped
        ORVANE_FUZZ_EXPECT(product == info.n_elements);

        const auto bytes = gguf.tensor_data(info);
        if (!bytes) {
            ORVANE_FUZZ_EXPECT(bytes.error().rfind("Tensor '", 0) == 0);
            ORVANE_FUZZ_EXPECT(!gguf.dequantize_tensor(info));
            continue;
        }
        const auto expected_size = gg::ggml_data_size(info.ggml_type, info.n_elements);
        ORVANE_FUZZ_EXPECT(expected_size.has_value() && *expected_size == bytes->size());
        ORVANE_FUZZ_EXPECT(gguf.data_offset() + info.offset + bytes->size() <= size);
        sink = sink ^ touch(*bytes);

        auto values = gguf.dequantize_tensor(info);
        if (has_decoder(info.ggml_type)) {
            ORVANE_FUZZ_EXPECT(values.has_value() && values->size() == info.n_elements);
        } else {
            ORVANE_FUZZ_EXPECT(!values && values.error() == std::string("Dequantization not implemented for ") +
                                                               std::string(gg::ggml_type_name(info.ggml_type)));
        }
    }
    for (std::uint64_t layer = 0; layer < 4; ++layer) {
        if (auto names = gguf.find_shared_expert_tensors(layer))
            ORVANE_FUZZ_EXPECT(gguf.find_tensor(names->gate) != nullptr);
    }
    return 0;
}
