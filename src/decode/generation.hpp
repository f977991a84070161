#pragma once
// Whole generations on the decode graph: from a token the host already has, repeat decode step → sampling
// until a stop id or the token budget ends the run; and the incremental detokenizer that turns the generated
// ids into text pieces whose concatenation is the decoding of the whole sequence.
//
// Nothing here touches Python: the binding runs `Generation::step` with the interpreter lock released and
// hands the decoder of `IncrementalText` over to the tokenizer with the lock held.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "decode/registry.hpp"

namespace orvane::decode {

struct GenerationOptions {
    std::size_t first_token = 0;
    std::size_t start_position = 0;
    uint64_t max_tokens = 0;
    float temperature = 0.0f;
    uint64_t top_k = 0;
    float top_p = 1.0f;
    std::vector<uint64_t> stop_ids;
};

// Why a run ended with this token: not yet, a stop id, or the token budget.
enum class FinishReason { None, Stop, Length };

struct GeneratedToken {
    uint64_t id = 0;
    FinishReason finish = FinishReason::None;
};

// One run. Owns the logits buffer, the stop set and the generator (seeded from the clock); the store must
// outlive it and stay unchanged by anyone else while it runs.
class Generation {
public:
    // RuntimeError "Call configure_decode first" when the store has no decode graph.
    static CallResult<Generation> begin(CpuDecodeStore& store, GenerationOptions options);

    // Whether the run is over: the budget is spent (also a budget of 0), a stop id was sampled, or a step
    // failed.
    bool finished() const { return finished_; }

    // Steps the current token at start_position + n, samples the next id (which becomes the current token)
    // and tells whether it ends the run. Errors of the step end the run; InternalError of the step or the
    // sampler is thrown.
    CallResult<GeneratedToken> step();

    uint64_t generated() const { return generated_; }

    // Logs "{name}: {n} tokens in {s:.2f}s ({n/s:.1f} tok/s)" at info level when any token was generated.
    void log_summary(std::string_view name) const;

private:
    Generation(CpuDecodeStore& store, GenerationOptions options);

    CpuDecodeStore* store_;
    GenerationOptions options_;
    std::vector<float> logits_;
    uint64_t state_ = 0;
    uint64_t token_ = 0;
    uint64_t generated_ = 0;
    bool finished_ = false;
    std::chrono::steady_clock::time_point start_;
};

// The text of a sequence of ids, delivered id by id. A decoder maps ids to text (UTF-8), or to nothing when
// decoding fails. Each `push` returns the text that became final with the new id:
//
// - The decoder sees a short window: the ids of the last delivery (as context, so that decoders which treat
//   the first token of a sequence specially give the same text as inside the whole sequence) and the ids
//   pending since. The text of the window beyond the context's text is the new text.
// - A window text that ends in U+FFFD may end in the middle of a character that later ids complete: then only
//   the text before that trailing run of U+FFFD is delivered, and the ids stay pending.
// - After `max_pending` pending ids whose text never ended on a whole character (each token ending inside
//   the next character), the window shrinks to the shortest suffix that still decodes to the held
//   characters after a final one.
// - With the last id of the sequence, or when the window would exceed 4 × max_pending ids, everything is
//   delivered as decoded, replacement characters included.
//
// So the concatenation of the pieces equals the decoding of the whole sequence for byte-level and
// byte-fallback decoders unless 4 × max_pending tokens in a row all start and end inside characters, at a
// cost per id bounded by a few decodes of at most 4 × max_pending + 1 ids, and by that many decodes when the
// window shrinks. An id whose window fails to decode contributes no text.
class IncrementalText {
public:
    using Decoder = std::function<std::optional<std::string>(std::span<const uint64_t>)>;

    explicit IncrementalText(Decoder decode, std::size_t max_pending = 16);

    // The text that `id` makes final; with `last`, all text still held.
    std::string push(uint64_t id, bool last);

private:
    void advance(bool keep_context);
    bool resync(std::size_t held);

    Decoder decode_;
    std::size_t max_pending_;
    std::vector<uint64_t> window_;  // [0, read_) the context, [read_, end) pending
    std::size_t read_ = 0;
    std::string delivered_;  // the window's text delivered so far: the context's text, then pending text
};

}  // namespace orvane::decode
