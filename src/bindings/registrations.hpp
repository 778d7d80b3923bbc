// Registration steps of the _tessaform_cpp module body, one per Python class.
#pragma once

#include <pybind11/pybind11.h>

#include "bindings/initialized_only.hpp"

namespace tessaform_bindings {

void register_config(pybind11::module_& m);
void register_partition_coeffs(pybind11::module_& m);
// `default_cfg` is the TessaformConfig used when no cfg is passed; both
// estimator classes share that one object.
void register_regressor(pybind11::module_& m, const pybind11::object& default_cfg);
void register_classifier(pybind11::module_& m, const pybind11::object& default_cfg);

}  // namespace tessaform_bindings
