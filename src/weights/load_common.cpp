/*
 * Checks a model configuration's counts before loading, makes one attempt at reading a cache file,
 * and finds or builds the Marlin-format expert weights. try_cache records the file's identity
 * before the read, so a failed read can be tied to that same file afterward. load_marlin_experts
 * passes that identity to the locked build, so the build replaces only the entry that was seen to
 * fail. The Marlin path tries a fixed list of group sizes, builds once if none loads, then tries
 * again with the built group size first.
 */
#include "weights/load_common.hpp"

#include <array>

#include <fmt/format.h>

#include "core/checked.hpp"
#include "core/logging.hpp"
#include "weights/marlin_cache.hpp"

namespace orvane::weights {

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// More bytes than any machine can address: x86-64 virtual addresses have at most 57 bits (five-level paging),
// half of them for user space.
constexpr std::uint64_t kMaxModelBytes = std::uint64_t{1} << 56;
}  // namespace

// The configuration's counts size every loop and every allocation of a load. A model whose experts no
// machine can hold (even at half a byte per weight) is refused here rather than looped over or allocated;
// top-k cannot choose more experts than a layer has.
Result<void> check_config_bounds(const ModelConfig& config, std::uint64_t num_layers) {
    if (config.hidden_size == 0 || config.moe_intermediate_size == 0 || config.n_routed_experts == 0)
        return std::unexpected(fmt::format(
            "Invalid MoE config: hidden_size={}, moe_intermediate_size={} and n_routed_experts={} must be positive",
            config.hidden_size, config.moe_intermediate_size, config.n_routed_experts));
    // A top-k of zero passes; only a value above the routed count is refused.
    if (config.num_experts_per_tok > config.n_routed_experts)
        return std::unexpected(fmt::format("Invalid MoE config: num_experts_per_tok={} exceeds n_routed_experts={}",
                                           config.num_experts_per_tok, config.n_routed_experts));
    // Shared experts carry weights too, so they count alongside the routed ones.
    const std::optional<std::uint64_t> experts = checked_add(config.n_routed_experts, config.n_shared_experts);
    // Weights = layers × experts × three matrices × hidden × intermediate; e.g. 2 layers, 4
    // experts, hidden 8, intermediate 16 give 3072 weights.
    const std::optional<std::uint64_t> weights =
        experts ? checked_mul(num_layers, *experts, 3, config.hidden_size, config.moe_intermediate_size)
                : std::nullopt;
    // Halving gives bytes at four bits per weight (3072 weights → 1536 bytes). A product that does
    // not fit in 64 bits yields no value and is refused the same way as one above the limit.
    if (!weights || *weights / 2 > kMaxModelBytes)
        return std::unexpected(fmt::format(
            "Invalid MoE config: {} MoE layers of {} routed and {} shared experts with hidden_size={} and "
            "moe_intermediate_size={} need more memory than any machine has",
            num_layers, config.n_routed_experts, config.n_shared_experts, config.hidden_size,
            config.moe_intermediate_size));
    return {};
}

CacheAttempt try_cache(const fs::path& path, const std::function<Result<CacheContents>(const fs::path&)>& load) {
    const std::optional<FileIdentity> before = identify_file(path);
    // Nothing is at the path: `present` is false and the error is empty, so callers neither warn
    // nor mark anything for replacement.
    if (!before) return {std::unexpected(std::string()), false, std::nullopt};
    CacheAttempt attempt{load(path), true, std::nullopt};
    // The identity is compared again after the failed load. If the file changed during the read,
    // `invalid` stays empty, so a build will not overwrite a newer file.
    if (!attempt.contents && identify_file(path) == before) attempt.invalid = before;
    return attempt;
}

Result<MarlinExperts> load_marlin_experts(
    ModelSource& source, std::uint64_t group_size, std::uint64_t primary, std::uint64_t total, std::uint64_t start,
    std::uint64_t count, std::uint8_t gpu_num_bits, const BuildLockOptions& lock_options, Clock::time_point t0,
    const std::function<Result<const safetensors_io::SafetensorsIndex*>()>& index_for_build) {
    spdlog::logger& log = log::weights();
    const fs::path& model_dir = source.dir();
    const ModelConfig& config = source.config();
    const std::uint64_t fingerprint = source.fingerprint();
    auto try_marlin = [&](std::uint64_t candidate) {
        return try_cache(cache_path_marlin(model_dir, candidate, gpu_num_bits), [&](const fs::path& path) {
            return load_marlin_cache(path, config, candidate, total, fingerprint, start, count, gpu_num_bits);
        });
    };
    MarlinExperts out;
    std::optional<FileIdentity> marlin_invalid;  // the file at the primary path, found invalid
    // A group size that appears twice in this list is simply tried twice.
    for (std::uint64_t candidate : std::array<std::uint64_t, 5>{primary, group_size, 32, 64, 128}) {
        CacheAttempt r = try_marlin(candidate);
        if (r.contents) {
            log.info("Loaded GPU Marlin INT{} cache in {:.1f}s (gs={}): {} layers, {} experts (+ {} shared)",
                     gpu_num_bits, seconds_since(t0), candidate, count, config.n_routed_experts,
                     r.contents->shared.size());
            out.contents = std::move(*r.contents);
            out.group_size = candidate;
            return out;
        }
        // Only a failure at the primary path is logged and recorded; failures at the fallback
        // sizes pass silently.
        if (candidate == primary && r.present) {
            log.warn("Marlin cache invalid (gs={}): {}", candidate, r.contents.error());
            if (r.invalid) marlin_invalid = r.invalid;
        }
    }
    log.info("No Marlin INT{} cache found, building from safetensors...", gpu_num_bits);
    // The safetensors index is requested only here, once every cache attempt has failed.
    Result<const safetensors_io::SafetensorsIndex*> ready = index_for_build();
    if (!ready) return std::unexpected(std::move(ready.error()));
    Result<std::uint64_t> built = build_marlin_cache_locked(model_dir, config, group_size, primary, fingerprint, total,
                                                            gpu_num_bits, lock_options, marlin_invalid, *ready);
    if (!built) return std::unexpected(std::move(built.error()));
    // The build reports the group size it actually used, so that size is tried before the others.
    for (std::uint64_t candidate : std::array<std::uint64_t, 6>{*built, primary, group_size, 32, 64, 128}) {
        CacheAttempt r = try_marlin(candidate);
        if (r.contents) {
            log.info("Loaded GPU Marlin cache in {:.1f}s (built gs={})", seconds_since(t0), candidate);
            out.contents = std::move(*r.contents);
            out.group_size = candidate;
            return out;
        }
    }
    log.warn("All Marlin cache attempts failed — GPU prefill will not be available");
    // Still a success: `contents` stays empty and the caller gets the built group size.
    out.group_size = *built;
    return out;
}

}  // namespace orvane::weights
