// The generation run and the incremental detokenizer.
//
// The detokenizer is checked against decoders written here with the behaviour of the common tokenizer.json
// decoders: byte-level (the bytes of all tokens, then lossy UTF-8 with one U+FFFD per maximal ill-formed
// subsequence), byte fallback (a run of byte tokens that is not valid UTF-8 gives one U+FFFD per byte) and a
// word decoder that drops the leading space of the first token of what it decodes. The property: the pieces
// concatenate to the decoding of the whole sequence, and the decoder never sees more than a bounded window.
//
// The run is checked on a model without layers whose logits follow from the token alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decode/generation.hpp"
#include "decode/graph.hpp"
#include "decode/registry.hpp"
#include "decode/step.hpp"
#include "support.hpp"

namespace orvane::decode {
namespace {

using orvane::test_support::error_of;

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// Lossy UTF-8: valid sequences kept, each maximal ill-formed subsequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view b) {
    std::string out;
    std::size_t i = 0;
    while (i < b.size()) {
        const auto c = static_cast<unsigned char>(b[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c == 0xE0) need = 2, lo = 0xA0;
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
        else if (c == 0xED) need = 2, hi = 0x9F;
        else if (c == 0xF0) need = 3, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) need = 3;
        else if (c == 0xF4) need = 3, hi = 0x8F;
        std::size_t j = i + 1, got = 0;
        while (need > 0 && got < need && j < b.size()) {
            const auto d = static_cast<unsigned char>(b[j]);
            if (d < (got == 0 ? lo : 0x80) || d > (got == 0 ? hi : 0xBF)) break;
            ++j;
            ++got;
        }
        if (need > 0 && got == need) out.append(b.substr(i, j - i));
        else out.append(kFffd);
        i = j;
    }
    return out;
}

bool valid_utf8(std::string_view b) { return lossy_utf8(b) == b && b.find(kFffd) == std::string_view::npos; }

// A vocabulary of byte strings, grown as texts are cut into tokens; id i is pieces[i].
struct Vocabulary {
    std::vector<std::string> pieces;
    std::map<std::string, uint64_t> ids;

    uint64_t id(const std::string& piece) {
        auto [it, added] = ids.emplace(piece, pieces.size());
        if (added) pieces.push_back(piece);
        return it->second;
    }

    // `text` cut at random byte offsets into pieces of 1 to 4 bytes (pieces may end inside a character).
    std::vector<uint64_t> cut(std::string_view text, std::mt19937& rng) {
        std::vector<uint64_t> out;
        for (std::size_t i = 0; i < text.size();) {
            const std::size_t n = std::min<std::size_t>(1 + rng() % 4, text.size() - i);
            out.push_back(id(std::string(text.substr(i, n))));
            i += n;
        }
        return out;
    }

    std::string bytes(std::span<const uint64_t> ids_) const {
        std::string out;
        for (uint64_t i : ids_) out += pieces.at(i);
        return out;
    }
};

// Pushes every id and returns the concatenated pieces; `widest` gets the largest window decoded.
std::string stream(IncrementalText& text, std::span<const uint64_t> ids) {
    std::string out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string piece = text.push(ids[i], i + 1 == ids.size());
        EXPECT_TRUE(valid_utf8(piece) || piece.find(kFffd) != std::string::npos);
        out += piece;
    }
    return out;
}

const char* const kTexts[] = {
    "plain ascii text",
    "caf\xC3\xA9 na\xC3\xAFve",                                           // two-byte characters
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87",       // CJK run, three bytes each
    "emoji \xF0\x9F\x99\x82\xF0\x9F\x8E\x89 end",                         // four-byte characters
    "\xF0\x9F\x99\x82",                                                    // one character only
    "mixed \xC3\xA9\xE6\x97\xA5\xF0\x9F\x99\x82x\xE8\xAA\x9E",
};

TEST(IncrementalText, ByteLevelPiecesConcatenateToTheWholeDecoding) {
    std::mt19937 rng(7);
    for (const char* t : kTexts) {
        for (int round = 0; round < 50; ++round) {
            Vocabulary v;
            const std::vector<uint64_t> ids = v.cut(t, rng);
            std::size_t widest = 0;
            IncrementalText text([&](std::span<const uint64_t> w) -> std::optional<std::string> {
                widest = std::max(widest, w.size());
                return lossy_utf8(v.bytes(w));
            }, 4);
            EXPECT_EQ(stream(text, ids), std::string(t)) << t;
            EXPECT_LE(widest, 4 * 4 + 1u);
        }
    }
}

TEST(IncrementalText, ACharacterIsDeliveredWholeByTheTokenThatCompletesIt) {
    Vocabulary v;
    // "a", then 日 (E6 97 A5) in three tokens, the last of which also starts 本 (E6 9C AC), then "b".
    const std::vector<uint64_t> ids = {v.id("a"), v.id("\xE6"), v.id("\x97"), v.id("\xA5\xE6\x9C"), v.id("\xAC"),
                                       v.id("b")};
    IncrementalText text([&](std::span<const uint64_t> w) -> std::optional<std::string> {
        return lossy_utf8(v.bytes(w));
    });
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < ids.size(); ++i) pieces.push_back(text.push(ids[i], i + 1 == ids.size()));
    EXPECT_EQ(pieces, (std::vector<std::string>{"a", "", "", "\xE6\x97\xA5", "\xE6\x9C\xAC", "b"}));
}

TEST(IncrementalText, ByteLevelGarbageMatchesWhenCharactersCompleteWithinTheWindow) {
    // Random bytes: stray continuation bytes, truncated sequences, overlong and surrogate leads.
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        std::string bytes;
        const int n = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) bytes += static_cast<char>(rng() % 3 == 0 ? 'a' + rng() % 3 : 0x80 + rng() % 0x78);
        Vocabulary v;
        const std::vector<uint64_t> ids = v.cut(bytes, rng);
        IncrementalText text([&](std::span<const uint64_t> w) -> std::optional<std::string> {
            return lossy_utf8(v.bytes(w));
        }, 64);
        EXPECT_EQ(stream(text, ids), lossy_utf8(bytes));
    }
}

TEST(IncrementalText, AWindowThatNeverCompletesIsGivenUpAfterMaxPending) {
    // Lone continuation bytes forever: every window text ends in U+FFFD.
    Vocabulary v;
    std::size_t widest = 0;
    IncrementalText text([&](std::span<const uint64_t> w) -> std::optional<std::string> {
        widest = std::max(widest, w.size());
        return lossy_utf8(v.bytes(w));
    }, 4);
    std::string out;
    for (int i = 0; i < 1000; ++i) out += text.push(v.id("\x80"), false);
    EXPECT_LE(widest, 8u);
    EXPECT_EQ(out.size(), 1000 * kFffd.size());  // all delivered, one replacement per byte
}

// Byte fallback: ids below 256 are the bytes <0xNN>, others whole words; a run of byte tokens decodes to its
// characters when it is valid UTF-8, else to one U+FFFD per byte.
std::string byte_fallback(std::span<const uint64_t> ids, const std::vector<std::string>& words) {
    std::string out, run;
    auto flush = [&] {
        if (valid_utf8(run)) out += run;
        else for (std::size_t i = 0; i < run.size(); ++i) out += kFffd;
        run.clear();
    };
    for (uint64_t id : ids) {
        if (id < 256) {
            run += static_cast<char>(id);
        } else {
            flush();
            out += words.at(id - 256);
        }
    }
    flush();
    return out;
}

TEST(IncrementalText, ByteFallbackRunsConcatenateToTheWholeDecoding) {
    const std::vector<std::string> words = {"the ", "word", " ", "x"};
    std::mt19937 rng(3);
    const std::string chars[] = {"\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x99\x82"};
    for (int round = 0; round < 200; ++round) {
        std::vector<uint64_t> ids;
        for (int i = 0, n = 1 + static_cast<int>(rng() % 12); i < n; ++i) {
            if (rng() % 2) {
                ids.push_back(256 + rng() % words.size());
            } else {
                for (char c : chars[rng() % 3]) ids.push_back(static_cast<unsigned char>(c));
            }
        }
        IncrementalText text([&](std::span<const uint64_t> w) -> std::optional<std::string> {
            return byte_fallback(w, words);
        });
        EXPECT_EQ(stream(text, ids), byte_fallback(ids, words));
    }
}

TEST(IncrementalText, ContextKeepsTheSpaceADecoderDropsAtTheStartOfASequence) {
    // Words with a leading space; the decoder drops the space of the first word it sees.
    const std::vector<std::string> words = {" hello", " world", " and", " more"};
    auto decode = [&](std::span<const uint64_t> w) -> std::optional<std::string> {
        std::string out;
        for (uint64_t id : w) out += words.at(id);
        if (!out.empty() && out[0] == ' ') out.erase(0, 1);
        return out;
    };
    const std::vector<uint64_t> ids = {0, 1, 2, 3, 1};
    IncrementalText text(decode);
    EXPECT_EQ(stream(text, ids), "hello world and more world");
}

TEST(IncrementalText, AnIdThatFailsToDecodeContributesNothing) {
    Vocabulary v;
    const uint64_t bad = 1000;
    auto decode = [&](std::span<const uint64_t> w) -> std::optional<std::string> {
        if (std::find(w.begin(), w.end(), bad) != w.end()) return std::nullopt;
        return lossy_utf8(v.bytes(w));
    };
    {
        IncrementalText text(decode);
        const std::vector<uint64_t> ids = {v.id("ab"), bad, v.id("\xC3"), bad, v.id("\xA9"), v.id("c"), bad};
        EXPECT_EQ(stream(text, ids), "ab\xC3\xA9" "c");
    }
    {
        IncrementalText text(decode);
        const std::vector<uint64_t> ids = {v.id("\xC3"), bad};  // the last id fails: the held text is delivered
        EXPECT_EQ(stream(text, ids), kFffd);
    }
    {
        IncrementalText text(decode);
        EXPECT_EQ(text.push(bad, true), "");
    }
}

// ---- the run --------------------------------------------------------------------------------------------

constexpr std::size_t kHidden = 64;
constexpr std::size_t kVocab = 40;

// A model without layers: logits = head · RMSNorm(embedding[token]). Each token's embedding is a one-hot
// direction; the LM head maps direction t to token (t * 7 + 3) % kVocab with a large logit, so that greedy
// decoding follows t → 7t + 3.
struct SuccessorModel {
    std::vector<float> embedding = std::vector<float>(kVocab * kHidden, 0.0f);
    CpuDecodeStore store{32, false, false};

    static uint64_t successor(uint64_t t) { return (t * 7 + 3) % kVocab; }

    SuccessorModel() {
        std::vector<float> head(kVocab * kHidden, 0.0f);
        for (std::size_t t = 0; t < kVocab; ++t) {
            embedding[t * kHidden + t] = 1.0f;
            head[successor(t) * kHidden + t] = 1.0f;
        }
        std::vector<float> norm(kHidden, 1.0f);
        const std::size_t head_id = *store.store_weight_f32(head.data(), kVocab, kHidden, 8);
        const std::size_t norm_id = *store.store_norm_weight(norm.data(), kHidden);
        EXPECT_TRUE(configure_decode(store, DecodeConfig{kHidden, 0, 1e-5f, norm_id, head_id, kVocab, 1, 1, true, 1.0f,
                                                         embedding.data()}));
        EXPECT_TRUE(finalize_decode(store));
    }
};

std::vector<GeneratedToken> run_all(Generation& run) {
    std::vector<GeneratedToken> out;
    while (!run.finished()) {
        auto t = run.step();
        if (!t) break;
        out.push_back(*t);
    }
    return out;
}

TEST(Generation, GreedyRunsFollowTheModelUntilStopOrBudget) {
    SuccessorModel m;
    struct Case {
        uint64_t first, max_tokens;
        std::vector<uint64_t> stop;
        std::size_t expected_count;
        FinishReason last;
    };
    const Case cases[] = {
        {1, 5, {}, 5, FinishReason::Length},
        {1, 1, {}, 1, FinishReason::Length},
        {1, 10, {SuccessorModel::successor(SuccessorModel::successor(SuccessorModel::successor(1)))}, 3,
         FinishReason::Stop},
        {1, 3, {SuccessorModel::successor(SuccessorModel::successor(SuccessorModel::successor(1)))}, 3,
         FinishReason::Stop},  // stop wins over the budget on the same token
        {1, 3, {1}, 3, FinishReason::Length},  // the first token is never tested (1 comes back at step 4)
        {1, 10, {1}, 4, FinishReason::Stop},
        {1, 0, {}, 0, FinishReason::None},
    };
    for (const Case& c : cases) {
        auto run = Generation::begin(m.store, {c.first, 0, c.max_tokens, 0.0f, 0, 1.0f, c.stop});
        ASSERT_TRUE(run);
        const std::vector<GeneratedToken> got = run_all(*run);
        ASSERT_EQ(got.size(), c.expected_count);
        uint64_t t = c.first;
        for (std::size_t i = 0; i < got.size(); ++i) {
            t = SuccessorModel::successor(t);
            EXPECT_EQ(got[i].id, t);
            EXPECT_EQ(got[i].finish, i + 1 == got.size() ? c.last : FinishReason::None);
        }
        EXPECT_EQ(run->generated(), c.expected_count);
        EXPECT_TRUE(run->finished());
    }
}

TEST(Generation, ErrorsEndTheRun) {
    CpuDecodeStore bare(32, false, false);
    auto none = Generation::begin(bare, {0, 0, 4, 0.0f, 0, 1.0f, {}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "Call configure_decode first");

    SuccessorModel m;
    auto run = Generation::begin(m.store, {kVocab, 0, 4, 0.0f, 0, 1.0f, {}});
    ASSERT_TRUE(run);
    auto step = run->step();
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().kind, CallError::Kind::Value);
    EXPECT_TRUE(run->finished());
    EXPECT_EQ(run->generated(), 0u);
    EXPECT_EQ(error_of([&] { (void)run->step(); }), "generation step after the end of the run");

    // Positions past the 64-bit range are refused rather than wrapped.
    auto far = Generation::begin(m.store, {1, ~std::size_t{0}, 3, 0.0f, 0, 1.0f, {}});
    ASSERT_TRUE(far);
    ASSERT_TRUE(far->step());
    auto wrapped = far->step();
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().message, "position 18446744073709551615 + 1 beyond the 64-bit range");
}

}  // namespace
}  // namespace orvane::decode
