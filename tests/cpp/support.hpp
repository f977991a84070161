#pragma once
// Helpers shared by the C++ tests: internal-failure texts, log capture, temporary directories, the fixture
// folders written by tests/fixtures/make_*.py, and the mappings and descriptors the process holds of a file.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>
#include <span>
#include <random>
#include <cmath>
#include <cstdint>
#include <limits>
#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "core/errors.hpp"
#include "kernel/avx2/transposed.hpp"

namespace orvane::test_support {

// The integer kernels and the attention cores have an AVX2 form and, where the processor has it, an AVX-512
// form, and the multi-vector products an AMX tile form: tests run under each available one. A form off, and on
// where the machine has it:
inline std::vector<bool> form_choices(bool available) {
    if (available) return {false, true};
    return {false};
}
inline std::vector<bool> avx512_choices() { return form_choices(kernel::avx2::avx512_vnni_available()); }
inline std::vector<bool> amx_choices() { return form_choices(kernel::avx2::amx_available()); }

// A process-wide kernel switch set for a scope, allowed again after it.
template <void (*Allow)(bool)>
struct FormChoice {
    explicit FormChoice(bool allowed) { Allow(allowed); }
    ~FormChoice() { Allow(true); }
    FormChoice(const FormChoice&) = delete;
    FormChoice& operator=(const FormChoice&) = delete;
};
using Avx512Choice = FormChoice<kernel::avx2::set_avx512_allowed>;
using AmxChoice = FormChoice<kernel::avx2::set_amx_allowed>;

// The message of the InternalError that f throws, or "<no error>".
inline std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const InternalError& e) {
        return e.what();
    }
    return "<no error>";
}

// The text of a failed equality assertion with both values.
inline std::string eq_text(std::size_t left, std::size_t right) {
    return "assertion `left == right` failed\n  left: " + std::to_string(left) + "\n right: " + std::to_string(right);
}

// Records of one logger while in scope, one line per record formatted with `pattern`.
class LogCapture {
public:
    explicit LogCapture(spdlog::logger& logger, spdlog::level::level_enum level = spdlog::level::info,
                        const std::string& pattern = "%l|%v")
        : logger_(logger), old_level_(logger.level()) {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        sink_->set_pattern(pattern);
        logger_.sinks().push_back(sink_);
        logger_.set_level(level);
    }
    ~LogCapture() {
        std::erase(logger_.sinks(), sink_);
        logger_.set_level(old_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() {
        logger_.flush();
        return stream_.str();
    }

private:
    spdlog::logger& logger_;
    spdlog::level::level_enum old_level_;
    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "orvane") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Writes a file at `relative` (an absolute path is taken relative to this directory, so the directory
    // can stand in for "/"), creating its folders.
    void write(const std::string& relative, const std::string& content) const {
        const std::filesystem::path p = path_ / std::filesystem::path(relative).relative_path();
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    void mkdir(const std::string& relative) const {
        std::filesystem::create_directories(path_ / std::filesystem::path(relative).relative_path());
    }

private:
    std::filesystem::path path_;
};

// build/fixtures/<name>, as named by ORVANE_TEST_FIXTURES; fails the calling test when the variable is unset or
// the folder lacks `marker`.
inline std::filesystem::path fixture_dir(const std::string& name, const std::string& marker = "expected.json") {
    const char* root = std::getenv("ORVANE_TEST_FIXTURES");
    if (root == nullptr || *root == '\0') {
        ADD_FAILURE() << "ORVANE_TEST_FIXTURES is not set: run `make fixtures` (or `python tests/fixtures/make_"
                      << name << ".py build/fixtures/" << name << "`) and point it at build/fixtures";
        return {};
    }
    std::filesystem::path dir = std::filesystem::path(root) / name;
    if (!std::filesystem::exists(dir / marker))
        ADD_FAILURE() << dir << " holds no " << marker << ": run tests/fixtures/make_" << name << ".py";
    return dir;
}

// Lines of /proc/self/maps that name the file: how many mappings of it the process holds.
inline int mappings_of(const std::filesystem::path& path) {
    std::ifstream maps("/proc/self/maps");
    const std::string target = std::filesystem::canonical(path).string();
    int count = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.size() >= target.size() && line.compare(line.size() - target.size(), target.size(), target) == 0)
            ++count;
    return count;
}

// Open descriptors that refer to the file.
inline int descriptors_of(const std::filesystem::path& path) {
    const std::string target = std::filesystem::canonical(path).string();
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        std::filesystem::path link = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && link == target) ++count;
    }
    return count;
}

// n normally distributed floats (mean 0, standard deviation `scale`) from a seeded generator.
inline std::vector<float> random_vec(std::size_t n, unsigned seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

// The attention cores' softmax of one head's n scores in place, one by one: the maximum starts at -infinity and
// takes a score only when strictly greater (NaN never is); e = std::exp(s - max), summed in order; each e
// multiplied by 1 / sum.
inline void softmax_reference(float* s, std::size_t n) {
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t t = 0; t < n; ++t)
        if (s[t] > m) m = s[t];
    float sum = 0.0f;
    for (std::size_t t = 0; t < n; ++t) {
        s[t] = std::exp(s[t] - m);
        sum += s[t];
    }
    const float inv = 1.0f / sum;
    for (std::size_t t = 0; t < n; ++t) s[t] = s[t] * inv;
}

// Every value of `got` has the bits of the value of `want` at its index.
inline void expect_bits_eq(std::span<const float> got, std::span<const float> want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
            << what << " [" << i << "]: " << got[i] << " vs " << want[i];
}

}  // namespace orvane::test_support
