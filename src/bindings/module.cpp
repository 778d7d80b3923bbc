// Entry point of the _tessaform_cpp extension.
//
// PYBIND11_MODULE gives multi-phase initialisation: PyInit__tessaform_cpp
// checks that the interpreter is the 3.13 the module was compiled for and
// returns the module definition; the registrations below run in its exec
// slot. The module declares that it does not support sub-interpreters and
// says nothing about free threading, so it always runs under the GIL.
#include <pybind11/pybind11.h>

#include "bindings/registrations.hpp"
#include "tessaform/records.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_tessaform_cpp, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Tessaform C++ backend \u2014 boosted partition-local linear models";
    tessaform_bindings::register_config(m);
    tessaform_bindings::register_partition_coeffs(m);
    const py::object default_cfg = py::cast(tessaform::TessaformConfig());
    tessaform_bindings::register_regressor(m, default_cfg);
    tessaform_bindings::register_classifier(m, default_cfg);
}
