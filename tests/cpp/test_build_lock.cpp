// Cross-process cache build lock: contention between real processes (one builds, the others wait for its
// result or its failure), holders that die, stale and unreadable locks, group-size renames, the replacement of
// a cache found invalid, loaders in real processes waiting on caches of their group size, and the directory
// and lock-file failures.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/ostream_sink.h>

#include "core/logging.hpp"
#include "weights/build_lock.hpp"
#include "weights/store.hpp"
#include "support.hpp"

// Passed to posix_spawn so each contender inherits this process's environment.
extern char** environ;

namespace {

// Records of the weights logger while in scope.
class LogCapture : public orvane::test_support::LogCapture {
public:
    // Binds the shared capture to the weights logger with its default info level and "%l|%v"
    // pattern, which is why expected log lines begin with "info|" or "warning|".
    LogCapture() : orvane::test_support::LogCapture(orvane::log::weights()) {}
};

namespace fs = std::filesystem;
using orvane::Result;
using orvane::weights::build_cache_locked;
using orvane::weights::BuildLockOptions;
using orvane::weights::CacheLockSpec;


// A fresh directory, removed afterwards.
class TempDir : public orvane::test_support::TempDir {
public:
    TempDir() : orvane::test_support::TempDir("orvane-lock") {}
};

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A success becomes "(success)" so that an unexpected success shows as a readable mismatch in
// EXPECT_EQ.
std::string error_of(const Result<std::uint64_t>& r) { return r ? std::string("(success)") : r.error(); }

// Truncates any existing content.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(p));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// File names as the contender makes them.
fs::path cache_file(const fs::path& dir, const std::string& name, std::uint64_t gs) {
    // "CPU" selects the CPU INT4 name; any other name gets the Marlin name, both carrying the
    // group size.
    return dir / (name == "CPU" ? fmt::format("experts_cpu_int4_g{}.bin", gs)
                                : fmt::format("experts_marlin_g{}.bin", gs));
}

// path_for lets the lock code name the cache file for another group size, as when a build reports
// an adjusted one; it captures dir and name by value so it stays valid after this function
// returns. num_layers 7 is the count the "building 7 MoE layers" message reports.
CacheLockSpec spec_for(const fs::path& dir, std::uint64_t gs, const std::string& name = "Marlin") {
    CacheLockSpec lock_spec;
    lock_spec.name = name;
    lock_spec.width = 4;
    lock_spec.group_size = gs;
    lock_spec.num_layers = 7;
    lock_spec.path_for = [dir, name](std::uint64_t g) { return cache_file(dir, name, g); };
    lock_spec.path = lock_spec.path_for(gs);
    return lock_spec;
}

BuildLockOptions fast_options() {
    BuildLockOptions options;
    options.poll_interval = std::chrono::milliseconds(10);
    // A 10 s limit, below the 15 s bound in eventually, so a stuck wait fails inside a test rather
    // than past its guards.
    options.timeout = std::chrono::seconds(10);  // a fault shows as a failure, not a hang
    return options;
}

// Polls a condition; false if it does not come true within a generous bound (a hang guard, not a timing).
bool eventually(const std::function<bool()>& cond) {
    // Checks every 5 ms until the bound; the last check after the deadline catches a condition
    // that came true during the final sleep.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < limit) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// One orvane_lock_contender process with its stdout and stderr in files.
class Contender {
public:
    // The contender binary comes from ORVANE_LOCK_CONTENDER and is put first as argv[0]; args is
    // taken by value so the char pointers stay valid through the spawn. Descriptors 1 and 2 are
    // opened on <tag>.out and <tag>.err, truncated, in the child.
    Contender(const fs::path& work, const std::string& tag, std::vector<std::string> args)
        : out_(work / (tag + ".out")), err_(work / (tag + ".err")) {
        args.insert(args.begin(), ORVANE_LOCK_CONTENDER);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // posix_spawn does not search PATH, so ORVANE_LOCK_CONTENDER must name the binary by path.
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error(fmt::format("posix_spawn failed: {}", rc));
        running_ = true;
    }
    ~Contender() {
        // A child still running when a test ends, for example after a failed assertion, is killed
        // and reaped so it cannot keep holding a lock.
        if (running_) kill_hard();
    }
    Contender(const Contender&) = delete;
    Contender& operator=(const Contender&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for a normal exit; returns what it printed on stdout (without the newline).
    std::string finish() {
        // Blocks until the child exits and expects exit status 0, showing its stderr otherwise;
        // only one trailing newline is stripped.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        running_ = false;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << log();
        std::string out = read_file(out_);
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    void kill_hard() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);  // reaped: its /proc entry is gone
        running_ = false;
    }
    std::string log() const { return read_file(err_); }

private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    bool running_ = false;
};

// The prefix of the waiting message; in this process the full line continues with " Lock: <path>".
std::string waiting_line(pid_t holder, const std::string& name) {
    return fmt::format("Another process (PID {}) is building {} INT4 cache, waiting...", holder, name);
}

// ---------------------------------------------------------------------------------------------------------
// Real processes.

class BuildLockProcesses : public ::testing::TestWithParam<std::string> {};

// Each TEST_P runs once for the Marlin cache names and once for the CPU names.
INSTANTIATE_TEST_SUITE_P(BuildLockCaches, BuildLockProcesses, ::testing::Values("Marlin", "CPU"));

TEST_P(BuildLockProcesses, TwoContendersBuildOnceAndBothGetTheCache) {
    const std::string name = GetParam();
    TempDir work;
    const fs::path dir = work.path() / "cache";
    const fs::path marker = work.path() / "builds", release = work.path() / "release";
    // Contender arguments: cache directory, cache name, group size, build mode, a marker file
    // listing the PID of each process that built, and a release file the test creates once it has
    // seen the build under way.
    const std::vector<std::string> args = {dir.string(), name, "128", "ok", "marker=" + marker.string(),
                                           "release=" + release.string()};
    Contender a(work.path(), "a", args), b(work.path(), "b", args);

    // Exactly one is inside the build while the other waits for it.
    ASSERT_TRUE(eventually([&] {
        return fs::exists(marker) &&
               (a.log().find("is building") != std::string::npos || b.log().find("is building") != std::string::npos);
    })) << a.log() << b.log();
    write_file(release, "");
    EXPECT_EQ(a.finish(), "ok 128");
    EXPECT_EQ(b.finish(), "ok 128");

    // One marker line means one build for two contenders, and that line must be one of their PIDs.
    const auto builds = lines_of(marker);
    ASSERT_EQ(builds.size(), 1u);
    const bool a_built = builds[0] == std::to_string(a.pid());
    ASSERT_TRUE(a_built || builds[0] == std::to_string(b.pid()));
    const std::string builder_log = a_built ? a.log() : b.log();
    const std::string waiter_log = a_built ? b.log() : a.log();
    const pid_t builder = static_cast<pid_t>(std::stol(builds[0]));
    // The contender reports 3 MoE layers, unlike the 7 set in spec_for.
    EXPECT_NE(builder_log.find(fmt::format("Acquired {} INT4 cache build lock (PID {}), building 3 MoE layers...",
                                           name, builder)),
              std::string::npos) << builder_log;
    EXPECT_NE(waiter_log.find(waiting_line(builder, name)), std::string::npos) << waiter_log;
    EXPECT_NE(waiter_log.find(name + " cache ready after "), std::string::npos) << waiter_log;
    EXPECT_NE(waiter_log.find("s wait (gs=128)"), std::string::npos) << waiter_log;
    // The waiter never took the lock: it got the cache from the builder.
    EXPECT_EQ(waiter_log.find("Acquired"), std::string::npos) << waiter_log;

    // After both exit, the cache exists and neither the lock nor the temporary file is left beside
    // it.
    EXPECT_TRUE(fs::exists(cache_file(dir, name, 128)));
    EXPECT_FALSE(fs::exists(dir / (cache_file(dir, name, 128).filename().string() + ".lock")));
    EXPECT_FALSE(fs::exists(dir / (cache_file(dir, name, 128).filename().string() + ".tmp")));
}

TEST_P(BuildLockProcesses, FailedBuildEndsTheWaitAndFreesTheLock) {
    const std::string name = GetParam();
    TempDir work;
    const fs::path dir = work.path() / "cache";
    const fs::path marker = work.path() / "builds", release = work.path() / "release";
    // The "fail" mode makes the builder report "fake build failed" after the release.
    Contender builder(work.path(), "builder", {dir.string(), name, "128", "fail", "marker=" + marker.string(),
                                               "release=" + release.string()});
    // The builder must be inside its build before the waiter starts, so the waiter finds the lock
    // held.
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
    Contender waiter(work.path(), "waiter", {dir.string(), name, "128", "ok", "marker=" + marker.string()});
    ASSERT_TRUE(eventually([&] { return waiter.log().find("is building") != std::string::npos; })) << waiter.log();
    write_file(release, "");

    EXPECT_EQ(builder.finish(), "error fake build failed");
    // The waiter does not build after the holder's failure; it reports the failure as its own
    // error.
    EXPECT_EQ(waiter.finish(), fmt::format("error {} cache build by another process failed", name));
    EXPECT_EQ(lines_of(marker).size(), 1u);  // the waiter did not build
    const fs::path cache = cache_file(dir, name, 128);
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_FALSE(fs::exists(dir / (cache.filename().string() + ".lock")));
    EXPECT_FALSE(fs::exists(dir / (cache.filename().string() + ".tmp")));  // the failed build's partial file
}

TEST(BuildLockProcesses, HolderKilledMidBuildIsCleanedUpAndTheWaiterBuilds) {
    TempDir work;
    const fs::path dir = work.path() / "cache";
    const fs::path marker = work.path() / "builds";
    Contender holder(work.path(), "holder", {dir.string(), "Marlin", "128", "hang", "marker=" + marker.string()});
    // The temporary file shows the holder is writing, so the waiter started next meets a lock held
    // by a live process.
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "experts_marlin_g128.bin.tmp"); }));
    Contender waiter(work.path(), "waiter", {dir.string(), "Marlin", "128", "ok", "marker=" + marker.string()});
    ASSERT_TRUE(eventually([&] { return waiter.log().find("is building") != std::string::npos; })) << waiter.log();
    EXPECT_NE(waiter.log().find(waiting_line(holder.pid(), "Marlin")), std::string::npos) << waiter.log();

    const pid_t dead = holder.pid();
    // kill_hard reaps the holder, so its PID has no /proc entry and the waiter can judge it dead.
    holder.kill_hard();
    EXPECT_EQ(waiter.finish(), "ok 128");
    EXPECT_NE(waiter.log().find(fmt::format("Lock holder PID {} died during build, cleaning up and retrying...", dead)),
              std::string::npos) << waiter.log();
    // The dead holder recorded its start, then the waiter built the cache itself.
    EXPECT_EQ(lines_of(marker), (std::vector<std::string>{std::to_string(dead), std::to_string(waiter.pid())}));
    // The content a finished contender build writes for group size 128.
    EXPECT_EQ(read_file(dir / "experts_marlin_g128.bin"), "partial complete g128");
    EXPECT_FALSE(fs::exists(dir / "experts_marlin_g128.bin.lock"));
    EXPECT_FALSE(fs::exists(dir / "experts_marlin_g128.bin.tmp"));
}

TEST(BuildLockProcesses, WaiterFindsACacheBuiltUnderAnAdjustedGroupSize) {
    TempDir work;
    const fs::path dir = work.path() / "cache";
    const fs::path marker = work.path() / "builds", release = work.path() / "release";
    // built=64 makes the build report an effective group size of 64, so the lock code must move
    // the g128 file to the g64 name.
    Contender builder(work.path(), "builder", {dir.string(), "Marlin", "128", "ok", "built=64",
                                               "marker=" + marker.string(), "release=" + release.string()});
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
    Contender waiter(work.path(), "waiter", {dir.string(), "Marlin", "128", "ok", "marker=" + marker.string()});
    ASSERT_TRUE(eventually([&] { return waiter.log().find("is building") != std::string::npos; })) << waiter.log();
    write_file(release, "");

    EXPECT_EQ(builder.finish(), "ok 64");
    EXPECT_EQ(waiter.finish(), "ok 64");
    EXPECT_NE(builder.log().find(fmt::format("Renamed Marlin cache to {} (effective gs=64)",
                                             (dir / "experts_marlin_g64.bin").string())),
              std::string::npos) << builder.log();
    // The waiter reports the adjusted group size: it found the renamed g64 file rather than
    // waiting for a g128 one.
    EXPECT_NE(waiter.log().find("s wait (gs=64)"), std::string::npos) << waiter.log();
    EXPECT_EQ(lines_of(marker).size(), 1u);
    EXPECT_EQ(read_file(dir / "experts_marlin_g64.bin"), "partial complete g64");
    EXPECT_FALSE(fs::exists(dir / "experts_marlin_g128.bin"));
    EXPECT_FALSE(fs::exists(dir / "experts_marlin_g128.bin.lock"));
}

TEST_P(BuildLockProcesses, OfTwoProcessesThatFoundTheCacheInvalidOnlyTheFirstReplacesIt) {
    const std::string name = GetParam();
    TempDir work;
    const fs::path dir = work.path() / "cache";
    const fs::path cache = cache_file(dir, name, 128);
    fs::create_directories(dir);
    write_file(cache, "garbage");
    // ready and go let the late process signal once it has found the invalid file and then hold
    // until the test lets it continue.
    const fs::path marker = work.path() / "builds", ready = work.path() / "ready", go = work.path() / "go";
    // Both processes find the same invalid file; the first to get the lock replaces it by its build, and the
    // second, coming later, must take that new cache instead of deleting it as the invalid file.
    Contender late(work.path(), "late", {dir.string(), name, "128", "ok", "invalid=1", "marker=" + marker.string(),
                                         "ready=" + ready.string(), "go=" + go.string()});
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); })) << late.log();
    // first starts only after late has recorded the invalid file, so both saw the same garbage.
    Contender first(work.path(), "first", {dir.string(), name, "128", "ok", "invalid=1", "marker=" + marker.string()});
    EXPECT_EQ(first.finish(), "ok 128");
    EXPECT_NE(first.log().find(fmt::format("Removing invalid {} cache {}", name, cache.string())), std::string::npos)
        << first.log();
    // first's finished build must replace the garbage before late is released.
    const std::string published = read_file(cache);
    EXPECT_EQ(published, "partial complete g128");
    write_file(go, "");
    EXPECT_EQ(late.finish(), "ok 128");
    EXPECT_NE(late.log().find(name + " cache appeared while preparing to build"), std::string::npos) << late.log();
    EXPECT_EQ(late.log().find("Removing"), std::string::npos) << late.log();
    // Only first built; late took the new cache without removing it.
    EXPECT_EQ(lines_of(marker), std::vector<std::string>{std::to_string(first.pid())});
    EXPECT_EQ(read_file(cache), published);
    EXPECT_FALSE(fs::exists(dir / (cache.filename().string() + ".lock")));
}

// ---------------------------------------------------------------------------------------------------------
// Loaders in real processes: the lock a load takes is named by the group size of the cache file it guards.

// A copy of a fixture checkpoint (its caches go to <copy>/.orvane_cache).
class ModelCopy {
public:
    // Copies only regular files from the fixture folder, so a cache directory in the source is
    // never carried over.
    ModelCopy(const std::string& fixture, const fs::path& where) : dir_(where) {
        fs::create_directories(dir_);
        const fs::path src = orvane::test_support::fixture_dir("caches") / fixture;
        for (const auto& entry : fs::directory_iterator(src))
            if (entry.is_regular_file()) fs::copy_file(entry.path(), dir_ / entry.path().filename());
    }
    const fs::path& path() const { return dir_; }
    fs::path cache_dir() const { return dir_ / ".orvane_cache"; }
    fs::path cache(const std::string& file) const { return cache_dir() / file; }

private:
    fs::path dir_;
};

// Puts a copy of `from` at `to` the way a builder publishes: written under another name, then renamed.
void publish(const fs::path& from, const fs::path& to) {
    // Written under a ".publishing" name and then renamed, so the target appears complete in a
    // single step.
    const fs::path temp = to.string() + ".publishing";
    fs::copy_file(from, temp);
    fs::rename(temp, to);
}

// The caches of a checkpoint built in this process, in a copy of its own (same config.json, so valid for
// every copy of the checkpoint).
ModelCopy reference_caches(const std::string& fixture, const fs::path& where) {
    ModelCopy ref(fixture, where);
    // A load in this process writes the caches under ref; a failure is reported but the copy is
    // still returned.
    const auto store = orvane::weights::WeightStore::load_from_hf(ref.path(), 128, {}, {}, 4, 4);
    EXPECT_TRUE(store.has_value()) << store.error();
    return ref;
}

TEST(BuildLockLoaders, ACpuCachePublishedByAHolderThatDiedIsTakenUnderItsOwnGroupSize) {
    // bf16: a requested group size of 128 comes out as 32 (min(H, I) = 32), so the CPU cache the load looks for
    // and locks is the g32 file.
    TempDir work;
    // The model copy gets only the Marlin g32 cache, so its load still needs the CPU g32 cache the
    // holder has locked.
    const ModelCopy ref = reference_caches("bf16", work.path() / "ref");
    const ModelCopy model("bf16", work.path() / "model");
    fs::create_directories(model.cache_dir());
    fs::copy_file(ref.cache("experts_marlin_g32.bin"), model.cache("experts_marlin_g32.bin"));
    const fs::path marker = work.path() / "builds";
    // "hang" keeps the holder inside its build on the CPU g32 lock in the model's cache directory
    // until it is killed.
    Contender holder(work.path(), "holder",
                     {model.cache_dir().string(), "CPU", "32", "hang", "marker=" + marker.string()});
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); })) << holder.log();
    // "-" and "load" make this contender load the checkpoint at model.path() with a requested
    // group size of 128.
    Contender loader(work.path(), "loader", {model.path().string(), "-", "128", "load"});
    ASSERT_TRUE(eventually([&] { return loader.log().find(waiting_line(holder.pid(), "CPU")) != std::string::npos; }))
        << loader.log();

    // The holder publishes its cache and dies before it can release the lock.
    publish(ref.cache("experts_cpu_int4_g32.bin"), model.cache("experts_cpu_int4_g32.bin"));
    const pid_t dead = holder.pid();
    holder.kill_hard();

    EXPECT_EQ(loader.finish(), "ok gs=32 gpu=3 cpu=3");
    const std::string log = loader.log();
    EXPECT_NE(log.find(fmt::format("Lock holder PID {} died during build, cleaning up and retrying...", dead)),
              std::string::npos) << log;
    EXPECT_NE(log.find("CPU cache appeared while preparing to build (another rank finished)"), std::string::npos)
        << log;
    // Compared byte for byte: the loader must take the published file, not rebuild or rewrite it.
    EXPECT_TRUE(read_file(model.cache("experts_cpu_int4_g32.bin")) == read_file(ref.cache("experts_cpu_int4_g32.bin")))
        << "the published cache was changed";
    // No g128 CPU cache may appear, since the lookup and the lock both used the adjusted g32.
    EXPECT_FALSE(fs::exists(model.cache("experts_cpu_int4_g128.bin")));
    EXPECT_FALSE(fs::exists(model.cache("experts_cpu_int4_g32.bin.lock")));
}

// Pre-quantized checkpoints whose group size is none of those a waiter tries by default.
class PreQuantizedGroupSize : public ::testing::TestWithParam<std::uint64_t> {};

INSTANTIATE_TEST_SUITE_P(BuildLockLoaders, PreQuantizedGroupSize, ::testing::Values(16, 256));

TEST_P(PreQuantizedGroupSize, AWaitingLoaderFindsTheMarlinCacheAtItsLockPath) {
    const std::uint64_t gs = GetParam();
    const std::string fixture = fmt::format("prequant_g{}", gs);
    const std::string marlin = fmt::format("experts_marlin_g{}.bin", gs);
    TempDir work;
    const ModelCopy ref = reference_caches(fixture, work.path() / "ref");
    ASSERT_TRUE(fs::exists(ref.cache(marlin)));
    const ModelCopy model(fixture, work.path() / "model");
    const fs::path marker = work.path() / "builds", release = work.path() / "release";
    // Another process builds the Marlin cache of the checkpoint's group size (and publishes a valid one).
    Contender builder(work.path(), "builder",
                      {model.cache_dir().string(), "Marlin", std::to_string(gs), "ok", "source=" + ref.cache(marlin).string(),
                       "marker=" + marker.string(), "release=" + release.string()});
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); })) << builder.log();
    // A load that requests 128 takes the checkpoint's group size from its hint and waits for that build.
    Contender loader(work.path(), "loader", {model.path().string(), "-", "128", "load"});
    ASSERT_TRUE(eventually([&] {
        return loader.log().find(waiting_line(builder.pid(), "Marlin")) != std::string::npos;
    })) << loader.log();
    write_file(release, "");

    EXPECT_EQ(builder.finish(), fmt::format("ok {}", gs));
    // The loader reports the checkpoint's group size, not the requested 128.
    EXPECT_EQ(loader.finish(), fmt::format("ok gs={} gpu=2 cpu=2", gs));
    const std::string log = loader.log();
    EXPECT_NE(log.find(fmt::format("s wait (gs={})", gs)), std::string::npos) << log;
    // The loader never took the Marlin lock; it waited and used the builder's cache.
    EXPECT_EQ(log.find("Acquired Marlin"), std::string::npos) << log;
    EXPECT_EQ(lines_of(marker).size(), 1u);
    EXPECT_TRUE(read_file(model.cache(marlin)) == read_file(ref.cache(marlin))) << "the published cache was changed";
}

// ---------------------------------------------------------------------------------------------------------
// One process: the holder's own steps and the lock states a waiter meets.

// A build that writes the cache the way a real one does and counts its calls.
struct FakeBuild {
    // The spec is copied in; built_gs is what each call reports as the effective group size.
    FakeBuild(CacheLockSpec s, std::uint64_t gs) : lock_spec(std::move(s)), built_gs(gs) {}
    CacheLockSpec lock_spec;
    std::uint64_t built_gs;
    int calls = 0;
    std::string lock_seen;          // the lock file's content during the build
    bool temp_existed = false;      // a temporary file was already there when the build started
    Result<std::uint64_t> operator()() {
        ++calls;
        // Read inside the build, so it shows what the lock file holds while the build runs.
        lock_seen = read_file(orvane::weights::lock_path_for(lock_spec.path));
        const fs::path temp = orvane::weights::temp_path_for(lock_spec.path);
        // Records whether a leftover temporary file survived, then writes the temporary file and
        // renames it onto the cache path, as a real build does, so the lock code finds a cache
        // after a success.
        temp_existed = fs::exists(temp);
        write_file(temp, "cache");
        fs::rename(temp, lock_spec.path);
        return built_gs;
    }
};

TEST(BuildLock, HolderWritesItsPidBuildsAndReleases) {
    TempDir work;
    const CacheLockSpec lock_spec = spec_for(work.path() / "a" / "b", 128);
    FakeBuild fake{lock_spec, 128};
    LogCapture capture;
    // std::ref makes the lock code call this object rather than a copy, so calls and lock_seen can
    // be read afterwards.
    const auto got = build_cache_locked(lock_spec, std::ref(fake), fast_options());
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, 128u);
    EXPECT_EQ(fake.calls, 1);
    EXPECT_EQ(fake.lock_seen, std::to_string(::getpid()));  // decimal, no newline
    EXPECT_TRUE(fs::exists(lock_spec.path));
    EXPECT_FALSE(fs::exists(orvane::weights::lock_path_for(lock_spec.path)));
    const std::string log = capture.text();
    // The lock sits beside the cache with ".lock" appended; the a/b folders did not exist before
    // the call.
    const std::string lock = (work.path() / "a" / "b" / "experts_marlin_g128.bin.lock").string();
    EXPECT_NE(log.find("info|Acquiring Marlin INT4 cache build lock: " + lock), std::string::npos) << log;
    EXPECT_NE(log.find(fmt::format("info|Acquired Marlin INT4 cache build lock (PID {}), building 7 MoE layers...",
                                   ::getpid())),
              std::string::npos) << log;
    EXPECT_NE(log.find("info|Releasing Marlin cache build lock: " + lock), std::string::npos) << log;

    // The second call finds the cache and touches no lock.
    LogCapture again;
    EXPECT_EQ(build_cache_locked(lock_spec, std::ref(fake), fast_options()).value_or(0), 128u);
    EXPECT_EQ(fake.calls, 1);
    EXPECT_EQ(again.text(), "info|Marlin cache appeared while preparing to build (another rank finished)\n");
}

TEST(BuildLock, FailingOrThrowingBuildReleasesLockAndTemporaryFile) {
    // Runs once with a build that returns an error and once with one that throws.
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "throws" : "returns an error");
        TempDir work;
        const CacheLockSpec lock_spec = spec_for(work.path(), 128, "CPU");
        const fs::path temp = work.path() / "experts_cpu_int4_g128.bin.tmp";
        auto build = [&]() -> Result<std::uint64_t> {
            write_file(temp, "half");
            if (throws) throw std::runtime_error("boom");
            return std::unexpected(std::string("Failed to open shard.safetensors: gone"));
        };
        if (throws) {
            // The exception comes out of build_cache_locked unchanged, yet the lock and the
            // half-written temporary file are still removed.
            EXPECT_THROW((void)build_cache_locked(lock_spec, build, fast_options()), std::runtime_error);
        } else {
            const auto got = build_cache_locked(lock_spec, build, fast_options());
            EXPECT_EQ(error_of(got), "Failed to open shard.safetensors: gone");
        }
        EXPECT_FALSE(fs::exists(work.path() / "experts_cpu_int4_g128.bin.lock"));
        EXPECT_FALSE(fs::exists(temp));
        EXPECT_FALSE(fs::exists(lock_spec.path));
    }
}

TEST(BuildLock, AdjustedGroupSizeRenamesTheCache) {
    struct Case {
        const char* label;
        bool target_dir_exists;
    };
    // The rename fails when the g64 target lies in a directory that does not exist.
    for (const Case c : {Case{"renamed", true}, Case{"rename fails", false}}) {
        SCOPED_TRACE(c.label);
        TempDir work;
        CacheLockSpec lock_spec = spec_for(work.path(), 128);
        const fs::path target_dir = c.target_dir_exists ? work.path() : work.path() / "missing";
        const fs::path target = target_dir / "experts_marlin_g64.bin";
        // The reported 64 maps to target and other sizes to g<gs>.bin; captures by reference are
        // valid because the call ends within this loop body.
        lock_spec.path_for = [&](std::uint64_t gs) { return gs == 64 ? target : work.path() / fmt::format("g{}.bin", gs); };
        FakeBuild fake{lock_spec, 64};
        LogCapture capture;
        const auto got = build_cache_locked(lock_spec, std::ref(fake), fast_options());
        if (c.target_dir_exists) {
            EXPECT_EQ(got.value_or(0), 64u);
            EXPECT_TRUE(fs::exists(target));
            // The cache was moved, not copied, from the g128 path.
            EXPECT_FALSE(fs::exists(lock_spec.path));
            const std::string renamed =
                fmt::format("info|Renamed Marlin cache to {} (effective gs=64)", target.string());
            EXPECT_NE(capture.text().find(renamed), std::string::npos) << capture.text();
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_TRUE(got.error().starts_with("Failed to rename cache: ")) << got.error();
        }
        // The lock is removed whether or not the rename succeeded.
        EXPECT_FALSE(fs::exists(work.path() / "experts_marlin_g128.bin.lock"));
    }
}

TEST(BuildLock, LockTakenOverDuringTheBuildIsLeftToItsNewHolder) {
    TempDir work;
    const CacheLockSpec lock_spec = spec_for(work.path(), 128);
    const fs::path lock = work.path() / "experts_marlin_g128.bin.lock";
    FakeBuild fake{lock_spec, 128};
    // Before building, the lock file is replaced with another PID; afterwards it must still hold
    // that PID, so the holder leaves in place a lock that is no longer its own.
    const auto got = build_cache_locked(lock_spec, [&] {
        fs::remove(lock);
        write_file(lock, "4242");  // another process, having judged us dead, holds the lock now
        return fake();
    }, fast_options());
    EXPECT_EQ(got.value_or(0), 128u);
    EXPECT_EQ(read_file(lock), "4242");
}

TEST(BuildLock, BuildReportingSuccessWithoutACacheIsAnError) {
    TempDir work;
    const CacheLockSpec lock_spec = spec_for(work.path(), 128);
    // The build claims success without writing anything; the missing cache is reported as an error
    // and the lock is still released.
    const auto got = build_cache_locked(lock_spec, [] { return Result<std::uint64_t>(128); }, fast_options());
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().find("does not exist"), std::string::npos) << got.error();
    EXPECT_FALSE(fs::exists(work.path() / "experts_marlin_g128.bin.lock"));
}

TEST(BuildLock, AnInvalidFileIsReplacedOnlyWhileItIsStillTheSameFile) {
    enum class Outcome { Rebuilt, Kept, Error };
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> make;    // the entry found invalid
        std::function<void(const fs::path&)> change;  // what happens to it before the lock is taken
        Outcome outcome;
    };
    // The usual invalid entry is a regular file holding "garbage"; nothing changes it before the
    // lock is taken.
    const auto regular = [](const fs::path& p) { write_file(p, "garbage"); };
    const auto nothing = [](const fs::path&) {};
    const Case cases[] = {
        {"the same file", regular, nothing, Outcome::Rebuilt},
        {"a symbolic link loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }, nothing,
         Outcome::Rebuilt},
        {"an empty directory", [](const fs::path& p) { fs::create_directory(p); }, nothing, Outcome::Rebuilt},
        {"replaced by a published cache", regular,
         [](const fs::path& p) {
             write_file(p.string() + ".new", "published");
             fs::rename(p.string() + ".new", p);
         },
         Outcome::Kept},
        {"rewritten in place", regular,
         [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << " and more"; }, Outcome::Kept},
        // Same inode and size, as when the file system hands a removed file's inode to the next new file: only
        // the change time tells them apart (rewritten until the file system's clock has moved on).
        {"rewritten in place at the same size", regular,
         [](const fs::path& p) {
             // Opening with ios::in avoids truncation, and "GARBAGE" has the same seven bytes as
             // "garbage", so only a change in the identity's other fields can separate the two;
             // the loop rewrites until that happens.
             const auto first = orvane::weights::identify_file(p);
             eventually([&] {
                 std::ofstream(p, std::ios::binary | std::ios::in) << "GARBAGE";
                 return orvane::weights::identify_file(p) != first;
             });
         },
         Outcome::Kept},
        {"a directory that cannot be removed",
         [](const fs::path& p) {
             fs::create_directory(p);
             write_file(p / "inside", "x");
         },
         nothing, Outcome::Error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir work;
        CacheLockSpec lock_spec = spec_for(work.path(), 128);
        // The entry is made, its identity recorded as the invalid one, and only then changed, so
        // the lock code must compare the entry's current identity with the recorded one.
        c.make(lock_spec.path);
        lock_spec.invalid = orvane::weights::identify_file(lock_spec.path);
        ASSERT_TRUE(lock_spec.invalid.has_value());
        c.change(lock_spec.path);
        std::error_code ec;
        // Only a regular file's content is kept for comparison; the link loop and the directories
        // give an empty string.
        const std::string before = fs::is_regular_file(lock_spec.path, ec) ? read_file(lock_spec.path) : "";
        FakeBuild fake{lock_spec, 128};
        LogCapture capture;
        const auto got = build_cache_locked(lock_spec, std::ref(fake), fast_options());
        const std::string removing = "info|Removing invalid Marlin cache " + lock_spec.path.string();
        switch (c.outcome) {
            case Outcome::Rebuilt:
                EXPECT_EQ(got.value_or(0), 128u) << error_of(got);
                EXPECT_EQ(fake.calls, 1);
                EXPECT_EQ(read_file(lock_spec.path), "cache");
                EXPECT_NE(capture.text().find(removing), std::string::npos) << capture.text();
                break;
            case Outcome::Kept:
                EXPECT_EQ(got.value_or(0), 128u) << error_of(got);
                // The changed entry counts as a cache published by someone else: it is kept and no
                // build runs.
                EXPECT_EQ(fake.calls, 0);
                EXPECT_EQ(read_file(lock_spec.path), before);
                EXPECT_EQ(capture.text().find("Removing"), std::string::npos) << capture.text();
                break;
            case Outcome::Error:
                // The message ends with the system's text for the failed removal.
                EXPECT_EQ(error_of(got), fmt::format("Failed to remove invalid Marlin cache {}: Directory not empty",
                                                     lock_spec.path.string()));
                EXPECT_EQ(fake.calls, 0);
                EXPECT_TRUE(fs::exists(lock_spec.path / "inside"));
                break;
        }
        EXPECT_FALSE(fs::exists(work.path() / "experts_marlin_g128.bin.lock"));
    }
}

TEST(BuildLock, LockOfADeadHolderIsRemovedWithItsTemporaryFile) {
    struct Case {
        const char* label;
        std::string content;
        bool fake_proc;  // an empty directory as the process table: every PID is dead
        std::string pid;
    };
    const std::string own = std::to_string(::getpid());
    // Three holders judged dead: a PID absent from an empty fake process table, a PID above any
    // PID range (whitespace around it ignored), and this process's own PID on a lock this process
    // does not hold.
    const Case cases[] = {
        {"fake process table", "4242", true, "4242"},
        {"PID beyond any PID range", " 4294967294\n", false, "4294967294"},
        // A lock with our own PID that this process does not hold: left by an earlier process that had
        // the same PID (a restarted container).
        {"our own PID, not held by us", own, false, own},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir work;
        const CacheLockSpec lock_spec = spec_for(work.path(), 128);
        write_file(work.path() / "experts_marlin_g128.bin.lock", c.content);
        // A half-written temporary file from the dead holder, which must be gone before the new
        // build starts.
        write_file(work.path() / "experts_marlin_g128.bin.tmp", "half-written");
        BuildLockOptions options = fast_options();
        if (c.fake_proc) {
            options.proc_root = work.path() / "proc";
            fs::create_directory(options.proc_root);
        }
        FakeBuild fake{lock_spec, 128};
        LogCapture capture;
        const auto got = build_cache_locked(lock_spec, std::ref(fake), options);
        EXPECT_EQ(got.value_or(0), 128u);
        EXPECT_EQ(fake.calls, 1);
        EXPECT_FALSE(fake.temp_existed);
        // After the stale lock is removed, this process takes the lock and writes its own PID.
        EXPECT_EQ(fake.lock_seen, own);
        const std::string stale =
            fmt::format("warning|Stale Marlin cache lock detected (PID {} is dead), cleaning up...", c.pid);
        EXPECT_NE(capture.text().find(stale), std::string::npos) << capture.text();
        EXPECT_FALSE(fs::exists(work.path() / "experts_marlin_g128.bin.lock"));
    }
}

TEST(BuildLock, LiveOrUnreadableHolderIsWaitedForUntilTimeout) {
    struct Case {
        std::string content;
        std::string shown;  // the holder as the waiting message names it
        const char* live_pid_in_fake_proc;  // nullptr: the real process table
        int timeout_s;
    };
    // Empty or whitespace-only content is shown as "unknown", other unparsable content verbatim,
    // trailing whitespace trimmed; none of these counts as a dead holder.
    const Case cases[] = {
        {"", "unknown", nullptr, 0},
        {" \n", "unknown", nullptr, 0},
        {"abc", "abc", nullptr, 0},
        {"12x", "12x", nullptr, 0},
        {"-5", "-5", nullptr, 0},
        {"99999999999", "99999999999", nullptr, 0},  // beyond 32 bits: not a PID
        {"1", "1", nullptr, 0},                      // init is always alive
        {"777\n", "777", "777", 1},                  // alive in a fake process table; waits out a whole second
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("lock content '" + c.content + "'");
        TempDir work;
        const CacheLockSpec lock_spec = spec_for(work.path(), 128);
        const fs::path lock = work.path() / "experts_marlin_g128.bin.lock";
        write_file(lock, c.content);
        BuildLockOptions options = fast_options();
        // A zero timeout ends the wait at its first check; the live fake PID case waits a full
        // second.
        options.timeout = std::chrono::seconds(c.timeout_s);
        if (c.live_pid_in_fake_proc) {
            options.proc_root = work.path() / "proc";
            // A directory named by the PID in the fake process table makes that PID count as
            // alive.
            fs::create_directories(options.proc_root / c.live_pid_in_fake_proc);
        }
        int calls = 0;
        LogCapture capture;
        auto build = [&] {
            ++calls;
            return Result<std::uint64_t>(128);
        };
        const auto got = build_cache_locked(lock_spec, build, options);
        EXPECT_EQ(error_of(got), fmt::format("Timed out waiting for Marlin cache build ({}s)", c.timeout_s));
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(read_file(lock), c.content);  // never removed
        const std::string log = capture.text();
        const std::string waiting = fmt::format(
            "info|Another process (PID {}) is building Marlin INT4 cache, waiting... Lock: {}", c.shown, lock.string());
        EXPECT_NE(log.find(waiting), std::string::npos) << log;
        // None of these locks was treated as stale.
        EXPECT_EQ(log.find("Stale"), std::string::npos) << log;
    }
}

TEST(BuildLock, UnusableCacheLocationIsReported) {
    TempDir work;
    // A plain file, so a directory can never be created beneath it.
    write_file(work.path() / "plain_file", "x");
    struct Case {
        fs::path cache;
        std::string expected_prefix;
    };
    // The first path needs a folder inside a plain file; the second has a 300-character name,
    // longer than the file system's name limit, so the lock file cannot be created.
    const Case cases[] = {
        {work.path() / "plain_file" / "sub" / "experts_marlin_g128.bin",
         fmt::format("Failed to create cache directory {}: ", (work.path() / "plain_file" / "sub").string())},
        {work.path() / (std::string(300, 'x') + ".bin"), "Failed to create cache lock file: File name too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cache.string().substr(0, 120));
        CacheLockSpec lock_spec = spec_for(work.path(), 128);
        // Only path is replaced; path_for still points at work.
        lock_spec.path = c.cache;
        int calls = 0;
        auto build = [&] {
            ++calls;
            return Result<std::uint64_t>(128);
        };
        const auto got = build_cache_locked(lock_spec, build, fast_options());
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().starts_with(c.expected_prefix)) << got.error();
        // The build never runs when the lock cannot be set up.
        EXPECT_EQ(calls, 0);
    }
}

}  // namespace
