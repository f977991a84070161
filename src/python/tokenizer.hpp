#pragma once
// A `tokenizer.json` loaded through the Python `tokenizers` package, called through the C API with the
// interpreter lock held.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "python/binding.hpp"

namespace orvane::py {

class Tokenizer {
public:
    // Loads the file with tokenizers.Tokenizer.from_file; any failure (the package missing, an unreadable or
    // invalid file) raises RuntimeError "Failed to load tokenizer {path}: {message of the error}".
    explicit Tokenizer(const std::string& path);
    ~Tokenizer();
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    // The decoding of `ids` with special tokens skipped, or nothing when the tokenizer fails with an
    // Exception (an id it cannot take, ...). Interrupts and other BaseExceptions propagate (ErrorAlreadySet).
    std::optional<std::string> decode(std::span<const uint64_t> ids) const;

private:
    PyObject* decode_ = nullptr;  // the bound method `decode`
    PyObject* kwargs_ = nullptr;  // {"skip_special_tokens": True}
};

}  // namespace orvane::py
