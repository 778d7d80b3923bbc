// Registration steps of the _tessaform_cpp module body, one per Python class.
#pragma once

#include <pybind11/pybind11.h>

namespace tessaform_bindings {

void register_config(pybind11::module_& m);
void register_partition_coeffs(pybind11::module_& m);

}  // namespace tessaform_bindings
