// Registration steps of the tessaform._engine module body, and the Python
// face of a booster: its options and the model of its last fit.
#pragma once

#include <functional>
#include <memory>

#include <pybind11/pybind11.h>

#include "bindings/initialized_only.hpp"
#include "tessaform/fitted_model.hpp"
#include "tessaform/options.hpp"

namespace tessaform_bindings {

struct EngineBooster {
    tessaform::BoostOptions options;
    std::shared_ptr<const tessaform::FittedModel> model;  // null until fitted
};

void register_options(pybind11::module_& m);
// The thread setting of an n_jobs argument: None is -1 (every core); 0 is a
// ValueError.
std::int32_t n_jobs_option(const pybind11::object& n_jobs);
void register_booster(pybind11::module_& m);
// Called with the GIL: the stop check (tessaform::StopCheck) of a native
// call made from Python's main thread, where signal handlers run: it takes
// the GIL, runs the handlers of pending signals and throws
// pybind11::error_already_set with what a handler raised (a
// KeyboardInterrupt for Ctrl-C). Empty on other threads, where no handler
// runs.
std::function<void()> signal_check();
void register_parts(pybind11::module_& m);

}  // namespace tessaform_bindings

namespace pybind11::detail {

template <>
class type_caster<tessaform::BoostOptions>
    : public tessaform_bindings::initialized_only_caster<tessaform::BoostOptions> {};
template <>
class type_caster<tessaform_bindings::EngineBooster>
    : public tessaform_bindings::initialized_only_caster<tessaform_bindings::EngineBooster> {};

}  // namespace pybind11::detail
