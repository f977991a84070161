// The module's functions.

#include "python/bind.hpp"
#include "python/classes.hpp"
#include "syscheck/syscheck.hpp"

namespace orvane::py {

namespace {

PyObject* system_check() {
    syscheck::run_startup_checks(0.0);
    return none();
}

}  // namespace

PyMethodDef* module_functions() {
    constexpr const surface::Class& C = surface::kModule;
    return method_table<C>(ORVANE_BIND(C, system_check));
}

}  // namespace orvane::py
