// The engine's steady-state calls reuse their arrays: the worker hands results back in arrays that return to
// it after collection, and the direct path writes host memory in place.

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "moe/engine.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::moe::MoeEngine;

TEST(Engine, WorkerResultArraysAreReusedFromBatchToBatch) {
    orvane::test_support::TempDir dir("orvane-engine");
    fs::copy(orvane::test_support::fixture_dir("caches") / "bf16", dir.path() / "model", fs::copy_options::recursive);
    MoeEngine engine(/*parallel=*/true, std::nullopt, /*skip_shared_experts=*/false);
    orvane::moe::LoadOptions options;
    options.model_dir = (dir.path() / "model").string();
    ASSERT_TRUE(engine.load(options));
    const std::size_t hidden = engine.store()->config.hidden_size;

    std::vector<std::uint8_t> activation(2 * hidden * 2);
    for (std::size_t i = 0; i < activation.size(); i += 2) {  // BF16 1.0 = 0x3F80, little-endian
        activation[i] = 0x80;
        activation[i + 1] = 0x3F;
    }
    const std::vector<std::int32_t> ids = {0, 1, 3, -1};
    const std::vector<float> weights = {0.5f, 0.25f, 0.25f, 1.0f};
    auto bytes = [](const auto& v) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(v[0]));
    };

    std::vector<const std::uint16_t*> addresses;
    std::vector<std::vector<std::uint16_t>> results;
    for (int round = 0; round < 4; ++round) {
        ASSERT_TRUE(engine.submit_forward(0, bytes(activation), bytes(ids), bytes(weights), 2));
        ASSERT_TRUE(engine.sync_forward([&](std::span<const std::uint16_t> r) {
            addresses.push_back(r.data());
            results.emplace_back(r.begin(), r.end());
        }));
    }
    // The first result's array comes back for every later batch of the same shape.
    for (int round = 1; round < 4; ++round) {
        EXPECT_EQ(addresses[round], addresses[0]) << round;
        EXPECT_EQ(results[round], results[0]) << round;
    }
    EXPECT_EQ(results[0].size(), 2 * hidden);
}

}  // namespace
