// Python classes TessaformConfig and PartitionCoeffs.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/registrations.hpp"
#include "tessaform/records.hpp"

namespace py = pybind11;

namespace tessaform_bindings {

using tessaform::PartitionCoeffs;
using tessaform::TessaformConfig;

// Must run before the module body casts its default TessaformConfig to Python, since that cast
// needs the class to be registered. Estimators take the configuration by value, so setting a field
// afterwards does not alter an estimator already built.
void register_config(py::module_& m) {
    // The only constructor takes no arguments: a caller creates the defaults and then assigns
    // fields, as in cfg.n_rounds = 50. An assignment converts the value to the field's C++ type
    // and raises TypeError if it cannot; ranges are not looked at here. A misspelt field name
    // raises AttributeError, because the class has no dynamic attributes.
    py::class_<TessaformConfig>(m, "TessaformConfig")
        .def(py::init<>())
        .def_readwrite("n_rounds", &TessaformConfig::n_rounds)
        .def_readwrite("learning_rate", &TessaformConfig::learning_rate)
        .def_readwrite("y_weight", &TessaformConfig::y_weight)
        .def_readwrite("orma_min_samples_leaf", &TessaformConfig::orma_min_samples_leaf)
        .def_readwrite("orma_n_partitions", &TessaformConfig::orma_n_partitions)
        .def_readwrite("base_learner", &TessaformConfig::base_learner)
        .def_readwrite("alpha", &TessaformConfig::alpha)
        .def_readwrite("min_samples_partition", &TessaformConfig::min_samples_partition)
        .def_readwrite("orma_inner_rounds", &TessaformConfig::orma_inner_rounds)
        .def_readwrite("partition_inner_rounds", &TessaformConfig::partition_inner_rounds)
        .def_readwrite("refit_interval", &TessaformConfig::refit_interval)
        .def_readwrite("orma_model", &TessaformConfig::orma_model)
        .def_readwrite("use_coop_weights", &TessaformConfig::use_coop_weights)
        .def_readwrite("use_t_feature", &TessaformConfig::use_t_feature)
        .def_readwrite("random_state", &TessaformConfig::random_state)
        .def("__repr__", [](const TessaformConfig& cfg) { return tessaform::repr(cfg); });
}

// The fields are read-only in Python, and since coef is converted on each read, editing the list
// obtained leaves the record as it was.
void register_partition_coeffs(py::module_& m) {
    // No constructor: records come only from an estimator's get_stage_coeffs.
    py::class_<PartitionCoeffs>(m, "PartitionCoeffs")
        .def_readonly("partition_id", &PartitionCoeffs::partition_id)
        .def_readonly("coef", &PartitionCoeffs::coef)  // a new list on every read
        .def_readonly("intercept", &PartitionCoeffs::intercept)
        .def_readonly("fallback", &PartitionCoeffs::fallback)
        .def_readonly("n_samples", &PartitionCoeffs::n_samples)
        .def("__repr__", [](const PartitionCoeffs& c) { return tessaform::repr(c); });
}

}  // namespace tessaform_bindings
