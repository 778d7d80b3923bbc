// Python class RowPart and function fit_parts: a fit over training rows
// held in parts. The driver's requests reach the parts through a Python
// callable (the Dask layer sends them to the workers holding the parts);
// requests and answers are lists of float64 arrays.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <utility>
#include <vector>

#include "bindings/engine_registrations.hpp"
#include "tessaform/parts_fit.hpp"
#include "tessaform/row_part.hpp"

namespace py = pybind11;

namespace tessaform_bindings {

namespace {

using tessaform::Arrays;

// The parts behind a Python callable ask(kind, arrays) -> [answer of each part].
class PythonParts : public tessaform::PartsAccess {
public:
    explicit PythonParts(py::object ask) : ask_(std::move(ask)) {}

    std::vector<Arrays> ask(const tessaform::PartRequest& request) override {
        py::gil_scoped_acquire locked;
        const py::object answers = ask_(static_cast<int>(request.ask), py::cast(request.data));
        auto out = answers.cast<std::vector<Arrays>>();
        if (out.empty()) throw std::invalid_argument("a fit over parts needs at least one part");
        return out;
    }

private:
    py::object ask_;
};

}  // namespace

void register_parts(py::module_& m) {
    py::class_<tessaform::RowPart>(m, "RowPart",
                                   "One part of the training rows of a fit over parts: answers the driver's "
                                   "requests with sums over its rows.")
        .def(py::init([](const Eigen::Ref<const Eigen::MatrixXd>& X, const Eigen::Ref<const Eigen::VectorXd>& y,
                         const Eigen::Ref<const Eigen::VectorXd>& sample_weight) {
                 return tessaform::RowPart(X, y, sample_weight);
             }),
             py::arg("X"), py::arg("y"), py::arg("sample_weight"),
             "X (n, d), y (n,) and sample_weight (n,), or an empty array for unit weights; copied.")
        .def(
            "handle",
            [](tessaform::RowPart& self, int ask, const Arrays& data) {
                py::gil_scoped_release unlocked;
                return self.handle({static_cast<tessaform::PartAsk>(ask), data});
            },
            py::arg("ask"), py::arg("data"), "The part's answer to one request of the driver.");
    m.def("check_parts_options", &tessaform::check_parts_options, py::arg("options"),
          "ValueError naming the first option a fit over parts does not take (yet); nothing otherwise.");
    m.def(
        "fit_parts",
        [](const tessaform::BoostOptions& options, bool weighted, const py::object& ask, std::size_t exact_values) {
            PythonParts parts(ask);
            std::shared_ptr<const tessaform::FittedModel> model;
            {
                py::gil_scoped_release unlocked;
                model = std::make_shared<const tessaform::FittedModel>(
                    tessaform::fit_parts(options, weighted, parts, exact_values));
            }
            return EngineBooster{options, std::move(model)};
        },
        py::arg("options"), py::arg("weighted"), py::arg("ask"), py::kw_only(),
        py::arg("exact_values") = tessaform::kExactColumnValues,
        "A fitted Booster from a fit over parts of the training rows. ask(kind, arrays) sends a request to "
        "every part and returns their answers (RowPart.handle) in part order. weighted: the parts hold "
        "sample weights. exact_values: distinct values of a column a part sends as they are; beyond them it "
        "sends a sketch of that many, and the bin edges are approximate quantiles.");
}

}  // namespace tessaform_bindings
