// Entry point of the tessaform._engine extension: the boosting engine the
// tessaform package's estimators use. It declares that it does not support
// sub-interpreters; its fits and predictions release the GIL while they run.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include "bindings/engine_registrations.hpp"
#include "orma/feature_space.hpp"
#include "tessaform/logistic.hpp"
#include "tessaform/model_format.hpp"
#include "tessaform/options.hpp"

#ifndef TESSAFORM_VERSION
#error "TESSAFORM_VERSION must be defined by the build"
#endif

namespace py = pybind11;

// The steps below run once, when the module is first imported. Options and the booster are
// registered before register_parts, whose functions take and return them: pybind11 writes
// signatures at registration, and types it knows by then appear under their Python names.
PYBIND11_MODULE(_engine, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Tessaform boosting engine: fits, predicts, inspects and stores boosted partition-local linear models.";
    m.attr("__version__") = TESSAFORM_VERSION;
    // These attributes are copies of the engine's compile-time constants. Python code can read
    // them to check its arguments early, but assigning to one does not change the engine's limit.
    m.attr("MODEL_FORMAT_VERSION") = tessaform::kModelFormatVersion;
    m.attr("MAX_ROUNDS") = tessaform::kMaxRounds;
    m.attr("MAX_CATEGORIES") = orma::kMaxCategories;
    m.attr("MAX_ORMA_INNER_ROUNDS") = tessaform::kMaxOrmaInnerRounds;
    m.attr("MAX_PARTITION_INNER_ROUNDS") = tessaform::kMaxPartitionInnerRounds;
    m.attr("MAX_CLASSES") = tessaform::kMaxClasses;
    m.def(
        "sigmoid",
        [](const Eigen::Ref<const Eigen::VectorXd>& scores) {
            // unaryExpr only builds a lazy expression over scores; wrapping it in VectorXd
            // computes the values before the lambda returns.
            return Eigen::VectorXd(scores.unaryExpr([](double z) { return tessaform::sigmoid(z); }));
        },
        py::arg("scores"),
        "The logistic function of raw scores (n,), as Booster.predict_proba computes it.");
    m.def(
        "softmax",
        [](const Eigen::Ref<const Eigen::MatrixXd>& scores) { return tessaform::softmax(scores); },
        py::arg("scores"),
        "Class probabilities (n, K) of raw scores (n, K), the softmax of every row, as Booster.predict_proba "
        "computes it for a softmax model.");
    tessaform_bindings::register_options(m);
    tessaform_bindings::register_booster(m);
    tessaform_bindings::register_parts(m);
}
