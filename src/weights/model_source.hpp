#pragma once
// A HuggingFace model directory, opened once per load: its configuration with the fingerprint of the
// config.json text, and, read on first need and kept, its safetensors index, the expert tensor prefix, the
// checkpoint encoding and the group size the checkpoint implies. The loader, both cache builds, the bias
// attachment and the memory estimate all read it from here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "weights/config.hpp"
#include "weights/experts.hpp"
#include "weights/safetensors_io.hpp"

namespace orvane::weights {

class ModelSource {
public:
    // Reads and parses <dir>/config.json; the errors are load_model_config's.
    static Result<ModelSource> open(const std::filesystem::path& dir);
    // A source whose configuration is already known.
    static ModelSource with_config(const std::filesystem::path& dir, LoadedModelConfig config);

    const std::filesystem::path& dir() const { return dir_; }
    const ModelConfig& config() const { return loaded_.config; }
    std::uint64_t fingerprint() const { return loaded_.fingerprint; }

    // The index, read and parsed on the first call; the errors are read_safetensors_index's ("Failed to read
    // safetensors index: …" / "Failed to parse safetensors index: …"), repeated on later calls.
    Result<const safetensors_io::SafetensorsIndex*> index();
    // After index() failed: whether the file could not be read at all (as opposed to parsed), and the reader's
    // or parser's own text.
    bool index_unreadable() const { return index_unreadable_; }
    const std::string& index_error_detail() const { return index_error_detail_; }
    // The expert tensor prefix of the index (detect_expert_prefix), computed once.
    Result<std::string> prefix();
    // The checkpoint encoding of the index (detect_checkpoint_encoding), computed once.
    Result<CheckpointEncoding> encoding();

    // The group size the checkpoint implies, consulted before any cache path is formed: for MXFP4 the largest
    // of 128, 64, 32 dividing min(hidden, intermediate); for a pre-quantized checkpoint the detected group
    // size; otherwise nothing. Any failure to read the index or shards gives nothing.
    std::optional<std::uint64_t> group_size_hint();

private:
    std::filesystem::path dir_;
    LoadedModelConfig loaded_;
    std::optional<Result<safetensors_io::SafetensorsIndex>> index_;
    bool index_unreadable_ = false;
    std::string index_error_detail_;
    std::optional<Result<std::string>> prefix_;
    std::optional<CheckpointEncoding> encoding_;
};

// ModelSource::with_config(model_dir, {config}).group_size_hint().
std::optional<std::uint64_t> detect_group_size_hint(const std::filesystem::path& model_dir, const ModelConfig& config);

}  // namespace orvane::weights
