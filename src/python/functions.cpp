// The module's functions.

#include "decode/synthetic_bench.hpp"
#include "python/bind.hpp"
#include "python/classes.hpp"
#include "syscheck/syscheck.hpp"

namespace orvane::py {

namespace {

PyObject* system_check() {
    syscheck::run_startup_checks(0.0);
    return none();
}

// Parameters follow the order of functions::kBenchSynthetic in surface.hpp, which also holds their
// Python defaults (num_steps 100, warmup 5, num_bits 4, max_experts 0, num_threads 40, tiled
// True).
PyObject* bench_decode_synthetic(std::string config_path, uint64_t num_steps, uint64_t warmup, bool timing,
                                 uint8_t num_bits, uint64_t max_experts, uint64_t num_threads, bool tiled) {
    decode::SyntheticBenchOptions options;
    options.config_path = std::move(config_path);
    options.num_steps = num_steps;
    options.warmup = warmup;
    options.timing = timing;
    options.num_bits = num_bits;
    options.max_experts = max_experts;
    options.num_threads = num_threads;
    options.tiled = tiled;
    // The call holds the interpreter lock: pending signals (Ctrl-C) are handled between steps.
    options.interrupted = [] { return PyErr_CheckSignals() != 0; };
    auto result = decode::bench_decode_synthetic(options);
    // A failed result with a Python error already pending, such as one raised through
    // PyErr_CheckSignals, rethrows that pending error; any other failure goes through check.
    if (!result && PyErr_Occurred()) throw ErrorAlreadySet{};
    check(std::move(result));
    return none();
}

}  // namespace

PyMethodDef* module_functions() {
    constexpr const surface::Class& C = surface::kModule;
    // Built against surface::kModule, whose kFunctions table describes both functions' parameters
    // and defaults.
    return method_table<C>(ORVANE_BIND(C, system_check), ORVANE_BIND(C, bench_decode_synthetic));
}

}  // namespace orvane::py
