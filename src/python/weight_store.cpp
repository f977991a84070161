/*
 * Registers the Python class for weights::WeightStore described by surface::kWeightStore; each
 * instance owns a default-constructed native store.
 */
#include "python/bind.hpp"
#include "python/classes.hpp"
#include "weights/store.hpp"

namespace orvane::py {

namespace {

using Native = weights::WeightStore;

Native* construct() { return new Native(); }

}  // namespace

PyObject* create_weight_store_type() {
    constexpr const surface::Class& C = surface::kWeightStore;
    return make_class<C, construct, Native>(method_table<C>());
}

}  // namespace orvane::py
