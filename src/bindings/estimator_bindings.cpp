// Python classes CppTessaformRegressor and CppTessaformClassifier: thin
// wrappers that copy the converted arguments into owned arrays, call one
// native operation and hand the result back.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "bindings/registrations.hpp"
#include "tessaform/model.hpp"

namespace py = pybind11;

namespace tessaform_bindings {

namespace {

using tessaform::TessaformClassifier;
using tessaform::TessaformConfig;
using tessaform::TessaformRegressor;

// Read-only views of the caller's arrays: a column-major matrix with unit
// inner stride and a contiguous vector (converted by pybind11 when needed).
using MatrixArg = Eigen::Ref<const Eigen::MatrixXd>;
using VectorArg = Eigen::Ref<const Eigen::VectorXd>;

// Hands a vector over to a new writable NumPy array without copying it.
py::array_t<double> to_numpy(Eigen::VectorXd&& values) {
    // Moving takes over the vector's buffer, so the elements stay where they are and only the
    // small vector object is new on the heap.
    auto* owned = new Eigen::VectorXd(std::move(values));
    // The capsule owns the vector and deletes it when the last array referring to it is gone.
    py::capsule owner(owned, [](void* p) { delete static_cast<Eigen::VectorXd*>(p); });
    // Passing the capsule as base is what avoids the copy: without a base, pybind11 would copy the
    // data into memory of the array's own.
    return py::array_t<double>(owned->size(), owned->data(), owner);
}

// Both arguments may be views of the caller's NumPy memory; the copies give the model arrays of
// its own for the whole fit. The GIL is not released here. The returned reference is the instance
// fit was called on, and pybind11 finds its existing Python object, so calls can be chained as in
// model.fit(X, y).predict(X).
template <class Model>
Model& fit(Model& self, const MatrixArg& X, const VectorArg& y) {
    const Eigen::VectorXd targets = y;
    const Eigen::MatrixXd features = X;
    self.fit(features, targets);
    return self;
}

// Bound for both estimators; the meaning of the values, numbers or 0/1 labels, comes from the
// model's own predict.
template <class Model>
py::array_t<double> predict(const Model& self, const MatrixArg& X) {
    const Eigen::MatrixXd features = X;
    return to_numpy(self.predict(features));
}

// Not a template, since only the classifier is bound with it. The result is one-dimensional, with
// class-1 probabilities only.
py::array_t<double> predict_proba(const TessaformClassifier& self, const MatrixArg& X) {
    const Eigen::MatrixXd features = X;
    return to_numpy(self.predict_proba(features));
}

template <class Model>
bool is_fitted(const Model& self) {
    return self.is_fitted();
}

template <class Model>
std::size_t n_stages(const Model& self) {
    return self.n_stages();
}

// pybind11 turns the vector into a Python list of PartitionCoeffs objects. That class must be
// registered by the time of the call, which the module body sees to.
template <class Model>
std::vector<tessaform::PartitionCoeffs> get_stage_coeffs(const Model& self, int stage_idx) {
    return self.get_stage_coeffs(stage_idx);
}

template <class Model>
std::vector<std::int32_t> get_stage_partition_ids(const Model& self, int stage_idx) {
    return self.get_stage_partition_ids(stage_idx);
}

// Copies X as predict does, but the result becomes a Python list of ints, not a NumPy array.
template <class Model>
std::vector<std::int32_t> apply_stage(const Model& self, int stage_idx, const MatrixArg& X) {
    const Eigen::MatrixXd features = X;
    return self.apply_stage(stage_idx, features);
}

// The name is passed in because the template cannot know under which name its model was
// registered. For a model with three stages the text ends in "stages=3>".
template <class Model>
std::string repr(const char* name, const Model& self) {
    return std::string("<") + name + " fitted=" + tessaform::format_bool(self.is_fitted()) +
           " stages=" + std::to_string(static_cast<std::int32_t>(self.n_stages())) + ">";
}

}  // namespace

// default_cfg is already a Python object, so TessaformConfig must be registered before this runs.
// The constructor takes its configuration by value, so an estimator built without cfg works on its
// own copy of the shared default.
void register_regressor(py::module_& m, const py::object& default_cfg) {
    using Model = TessaformRegressor;
    // With the casters of initialized_only.hpp, calling these methods on an instance whose
    // __init__ never ran raises TypeError before any native code sees it.
    py::class_<Model>(m, "CppTessaformRegressor")
        .def(py::init<TessaformConfig>(), py::arg("cfg") = default_cfg)
        .def("fit",
             &fit<Model>,
             py::arg("X"),
             py::arg("y"),
             py::return_value_policy::reference,
             "Fit the boosted partition-local Ridge model.")
        .def("predict", &predict<Model>, py::arg("X"), "Predict continuous values. Returns ndarray (n,).")
        .def("is_fitted", &is_fitted<Model>)
        .def("intercept", [](const Model& self) { return self.intercept(); })
        .def("n_stages", &n_stages<Model>)
        .def("get_stage_coeffs", &get_stage_coeffs<Model>, py::arg("stage_idx"))
        .def("get_stage_partition_ids", &get_stage_partition_ids<Model>, py::arg("stage_idx"))
        .def("apply_stage", &apply_stage<Model>, py::arg("stage_idx"), py::arg("X"))
        .def("__repr__", [](const Model& self) { return repr("CppTessaformRegressor", self); });
}

// Mirrors the regressor's bindings, with predict_proba added and no intercept. Targets arrive as
// doubles, so integer or boolean 0/1 labels are converted on the way in. Both classes use the same
// templates above, so a change there affects both.
void register_classifier(py::module_& m, const py::object& default_cfg) {
    using Model = TessaformClassifier;
    py::class_<Model>(m, "CppTessaformClassifier")
        .def(py::init<TessaformConfig>(), py::arg("cfg") = default_cfg)
        .def("fit",
             &fit<Model>,
             py::arg("X"),
             py::arg("y"),
             py::return_value_policy::reference,
             "Fit the boosted logistic classifier (y must be 0/1 float).")
        .def("predict", &predict<Model>, py::arg("X"), "Predict 0/1 labels. Returns ndarray (n,).")
        .def("predict_proba",
             &predict_proba,
             py::arg("X"),
             "Predict class-1 probabilities (sigmoid of raw scores). Returns ndarray (n,).")
        .def("is_fitted", &is_fitted<Model>)
        .def("n_stages", &n_stages<Model>)
        .def("get_stage_coeffs", &get_stage_coeffs<Model>, py::arg("stage_idx"))
        .def("get_stage_partition_ids", &get_stage_partition_ids<Model>, py::arg("stage_idx"))
        .def("apply_stage", &apply_stage<Model>, py::arg("stage_idx"), py::arg("X"))
        .def("__repr__", [](const Model& self) { return repr("CppTessaformClassifier", self); });
}

}  // namespace tessaform_bindings
