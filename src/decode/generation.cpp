#include "decode/generation.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "decode/sampling.hpp"
#include "decode/step.hpp"

namespace orvane::decode {

// ---- the run ----------------------------------------------------------------------------------------------

Generation::Generation(CpuDecodeStore& store, GenerationOptions options)
    : store_(&store), options_(std::move(options)), start_(std::chrono::steady_clock::now()) {
    std::sort(options_.stop_ids.begin(), options_.stop_ids.end());
    options_.stop_ids.erase(std::unique(options_.stop_ids.begin(), options_.stop_ids.end()), options_.stop_ids.end());
    state_ = generator_seed();
    token_ = options_.first_token;
    finished_ = options_.max_tokens == 0;
}

CallResult<Generation> Generation::begin(CpuDecodeStore& store, GenerationOptions options) {
    if (!store.graph) return runtime_error("Call configure_decode first");
    Generation run(store, std::move(options));
    if (!run.finished_) run.logits_.assign(store.graph->config.vocab_size, 0.0f);
    return run;
}

CallResult<GeneratedToken> Generation::step() {
    ORVANE_CHECK(!finished_, "generation step after the end of the run");
    if (!store_->graph) {
        finished_ = true;
        return runtime_error("Call configure_decode first");
    }
    if (generated_ > std::numeric_limits<std::size_t>::max() - options_.start_position) {
        finished_ = true;
        return value_error(fmt::format("position {} + {} beyond the 64-bit range", options_.start_position, generated_));
    }
    const std::size_t position = options_.start_position + generated_;
    finished_ = true;  // until the step and the draw succeed
    if (auto ok = decode_step(*store_, token_, position, logits_.data()); !ok) return std::unexpected(ok.error());
    const uint64_t next = sample_from_logits(logits_, store_->graph->config.vocab_size, options_.top_k, state_,
                                             options_.temperature, options_.top_p);
    ++generated_;
    token_ = next;
    GeneratedToken out{next, FinishReason::None};
    if (std::binary_search(options_.stop_ids.begin(), options_.stop_ids.end(), next))
        out.finish = FinishReason::Stop;
    else if (generated_ >= options_.max_tokens)
        out.finish = FinishReason::Length;
    finished_ = out.finish != FinishReason::None;
    return out;
}

void Generation::log_summary(std::string_view name) const {
    if (generated_ == 0) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    log::decode().info("{}: {} tokens in {:.2f}s ({:.1f} tok/s)", name, generated_, seconds,
                       static_cast<double>(generated_) / seconds);
}

// ---- incremental text -------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The length of `text` without its trailing run of U+FFFD.
std::size_t without_trailing_replacements(std::string_view text) {
    std::size_t end = text.size();
    while (end >= kReplacement.size() && text.substr(end - kReplacement.size(), kReplacement.size()) == kReplacement)
        end -= kReplacement.size();
    return end;
}

// The length of the common prefix of a and b, moved back to the start of a UTF-8 character.
std::size_t common_prefix(std::string_view a, std::string_view b) {
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    while (n > 0 && n < a.size() && (static_cast<unsigned char>(a[n]) & 0xC0) == 0x80) --n;
    return n;
}

}  // namespace

IncrementalText::IncrementalText(Decoder decode, std::size_t max_pending)
    : decode_(std::move(decode)), max_pending_(std::max<std::size_t>(max_pending, 1)) {}

std::string IncrementalText::push(uint64_t id, bool last) {
    window_.push_back(id);
    std::optional<std::string> text = decode_(window_);
    if (!text) {
        // An id the decoder cannot take has no text: it leaves the window, which decoded before it came.
        window_.pop_back();
        if (!last || window_.size() == read_) return {};
        text = decode_(window_);
        if (!text) {
            advance(false);
            return {};
        }
    }
    const bool force = last || window_.size() - read_ >= max_pending_;
    if (!text->starts_with(delivered_)) {
        // Held text decodes differently once more ids follow (a group of byte tokens that is not valid UTF-8
        // yet): wait for the ids that make it whole.
        if (!force) return {};
        std::string out = text->substr(common_prefix(*text, delivered_));
        advance(false);
        return out;
    }
    const std::size_t stable = without_trailing_replacements(*text);
    if (force && !last && stable < text->size() && stable >= delivered_.size()) {
        // Still inside a character after max_pending ids (tokens that each end inside the next character):
        // deliver the final text and keep only the ids the held characters need.
        std::string out = text->substr(delivered_.size(), stable - delivered_.size());
        if (resync((text->size() - stable) / kReplacement.size())) return out;
    }
    if (stable == text->size() || force) {
        std::string out = text->substr(delivered_.size());
        advance(stable == text->size());
        return out;
    }
    if (stable <= delivered_.size()) return {};
    std::string out = text->substr(delivered_.size(), stable - delivered_.size());
    delivered_.append(out);
    return out;
}

bool IncrementalText::resync(std::size_t held) {
    // The shortest suffix of the window whose text ends in the same `held` replacement characters after some
    // other character: its text before them is final (already delivered), so it is the new window's
    // delivered text, and the held bytes decode as they would in the whole sequence.
    if (window_.size() > 4 * max_pending_) return false;  // no character boundary in sight: give up
    for (std::size_t n = 1; n <= window_.size(); ++n) {
        const std::span<const uint64_t> suffix(window_.end() - static_cast<std::ptrdiff_t>(n), window_.end());
        const std::optional<std::string> text = decode_(suffix);
        if (!text) continue;
        const std::size_t stable = without_trailing_replacements(*text);
        if (stable == 0 || (text->size() - stable) / kReplacement.size() != held) continue;
        window_.erase(window_.begin(), window_.end() - static_cast<std::ptrdiff_t>(n));
        read_ = 0;
        delivered_ = text->substr(0, stable);
        return true;
    }
    return false;
}

void IncrementalText::advance(bool keep_context) {
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(read_));
    read_ = window_.size();
    delivered_.clear();
    if (keep_context) {
        // The delivered ids become the context of the next window.
        if (std::optional<std::string> context = decode_(window_)) {
            delivered_ = std::move(*context);
            return;
        }
    }
    // Text that ended unfinished (or a context that does not decode) is no context for what follows.
    window_.clear();
    read_ = 0;
}

}  // namespace orvane::decode
