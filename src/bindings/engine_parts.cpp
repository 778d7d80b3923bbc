// Python class RowPart and function fit_parts: a fit over training rows
// held in parts. The driver's requests reach the parts through a Python
// callable (the Dask layer sends them to the workers holding the parts);
// requests and answers are lists of float64 arrays.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bindings/engine_registrations.hpp"
#include "tessaform/parts_fit.hpp"
#include "tessaform/row_part.hpp"

namespace py = pybind11;

namespace tessaform_bindings {

namespace {

using tessaform::Arrays;

using Values = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Lengths = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// Splits a packed message into its arrays: values [1, 2, 3] with lengths [2, 1] stand for [1, 2]
// and [3]. The c_style and forcecast flags of both array types make the data contiguous and of the
// right element type, so the raw pointers and sizes passed on describe it fully.
tessaform::Arrays unpacked(const Values& values, const Lengths& lengths) {
    if (values.ndim() != 1 || lengths.ndim() != 1) throw std::invalid_argument("a packed message is two 1-d arrays");
    return tessaform::unpacked(values.data(),
                               static_cast<std::size_t>(values.size()),
                               lengths.data(),
                               static_cast<std::size_t>(lengths.size()));
}

// The inverse of unpacked. It creates NumPy arrays, so the caller must hold the GIL. The values
// are copied, and the result does not depend on the local buffers.
py::tuple packed(const tessaform::Arrays& arrays) {
    tessaform::PackedArrays p = tessaform::packed(arrays);
    Values values(p.values.size());
    std::copy(p.values.data(), p.values.data() + p.values.size(), values.mutable_data());
    Lengths lengths(static_cast<py::ssize_t>(p.lengths.size()));
    std::copy(p.lengths.begin(), p.lengths.end(), lengths.mutable_data());
    return py::make_tuple(std::move(values), std::move(lengths));
}

// The parts behind a Python callable ask(kind, (values, lengths)) -> [the
// packed answer of each part].
class PythonParts : public tessaform::PartsAccess {
public:
    // Keeps a reference to the callable. fit_parts creates and destroys this object while holding
    // the GIL, which the reference count needs.
    explicit PythonParts(py::object ask) : ask_(std::move(ask)) {}

    std::vector<Arrays> ask(const tessaform::PartRequest& request) override {
        // The fit runs with the GIL released, so it must be taken before any Python object is
        // touched. Declared first, it is released last, after the locals holding Python references
        // are gone.
        py::gil_scoped_acquire locked;
        // The request kind travels as a plain int, which RowPart.handle turns back into the enum.
        // The result is converted to a list, so any iterable of pairs will do. An exception raised
        // by the callable leaves here as a C++ exception and unwinds through the driver.
        const py::list answers = ask_(static_cast<int>(request.ask), packed(request.data));
        if (answers.empty()) throw std::invalid_argument("a fit over parts needs at least one part");
        std::vector<Arrays> out;
        for (const py::handle answer : answers) {
            const auto pair = answer.cast<py::tuple>();
            if (pair.size() != 2) throw std::invalid_argument("a part's answer is a (values, lengths) pair");
            // Answers keep the order in which the callable returned them, so entry i belongs to
            // part i.
            out.push_back(unpacked(pair[0].cast<Values>(), pair[1].cast<Lengths>()));
        }
        return out;
    }

private:
    py::object ask_;
};

}  // namespace

void register_parts(py::module_& m) {
    py::class_<tessaform::RowPart>(m,
                                   "RowPart",
                                   "One part of the training rows of a fit over parts: answers the driver's "
                                   "requests with sums over its rows.")
        .def(py::init([](const Eigen::Ref<const Eigen::MatrixXd>& X,
                         const Eigen::Ref<const Eigen::VectorXd>& y,
                         const Eigen::Ref<const Eigen::VectorXd>& sample_weight,
                         const py::object& held_X,
                         const py::object& held_y,
                         const py::object& held_weight) {
                 // held_X alone decides whether there are held-out rows; without it held_y and
                 // held_weight are ignored. With it, both are converted to vectors and can no
                 // longer be None.
                 if (held_X.is_none()) return tessaform::RowPart(X, y, sample_weight);
                 return tessaform::RowPart(X,
                                           y,
                                           sample_weight,
                                           held_X.cast<Eigen::MatrixXd>(),
                                           held_y.cast<Eigen::VectorXd>(),
                                           held_weight.cast<Eigen::VectorXd>());
             }),
             py::arg("X"),
             py::arg("y"),
             py::arg("sample_weight"),
             py::arg("held_X") = py::none(),
             py::arg("held_y") = py::none(),
             py::arg("held_weight") = py::none(),
             "X (n, d), y (n,) and sample_weight (n,), or an empty array for unit weights; copied. held_X, "
             "held_y and held_weight (an empty array for unit weights): rows held out of the fit, scored by "
             "every stage for early stopping.")
        .def(
            "handle",
            [](tessaform::RowPart& self, int ask, const py::tuple& request) {
                if (request.size() != 2) throw std::invalid_argument("a request is a (values, lengths) pair");
                // The message is unpacked into native arrays while the GIL is still held, so that
                // the block below touches no Python object.
                const Arrays data = unpacked(request[0].cast<Values>(), request[1].cast<Lengths>());
                // Declared outside the block so that it outlives it: packing the answer needs the
                // GIL, which is back once the block ends.
                Arrays answer;
                {
                    // Other Python threads can run while this part works through its rows.
                    py::gil_scoped_release unlocked;
                    answer = self.handle({static_cast<tessaform::PartAsk>(ask), data});
                }
                return packed(answer);
            },
            py::arg("ask"),
            py::arg("request"),
            "The part's answer to one request of the driver; request and answer are packed messages "
            "(values, lengths): the message's arrays one after another and their lengths.");
    m.def("check_parts_options",
          &tessaform::check_parts_options,
          py::arg("options"),
          "ValueError naming the first option a fit over parts does not take (yet); nothing otherwise.");
    m.def(
        "fit_parts",
        [](const tessaform::BoostOptions& options,
           bool weighted,
           const py::object& ask,
           std::size_t exact_values,
           const py::object& after_round) {
            // Lives on this frame, so it outlasts the native fit that calls back into it.
            PythonParts parts(ask);
            // Stays an empty function when no callback was given.
            tessaform::AfterRound monitor;
            if (!after_round.is_none()) {
                // Capturing by reference is enough because the fit that calls the monitor ends
                // before this frame does. Like the requests to the parts, each call must take the
                // GIL back first.
                monitor = [&after_round](std::int32_t rounds, const tessaform::RoundLosses& losses) {
                    py::gil_scoped_acquire locked;
                    // The cast accepts more than True and False: None counts as false, so a
                    // callback without a return statement lets the fit go on.
                    return after_round(rounds, losses.train, losses.held_out, losses.held_out_weight).cast<bool>();
                };
            }
            // Declared before the block so that the model survives it and can be handed to the
            // booster with the GIL held again.
            std::shared_ptr<const tessaform::FittedModel> model;
            {
                py::gil_scoped_release unlocked;
                model = std::make_shared<const tessaform::FittedModel>(
                    tessaform::fit_parts(options, weighted, parts, exact_values, monitor));
            }
            // The booster records the options as requested. If after_round ended the fit early,
            // n_rounds still holds the requested number, not the rounds done.
            return EngineBooster{options, std::move(model)};
        },
        py::arg("options"),
        py::arg("weighted"),
        py::arg("ask"),
        py::kw_only(),
        py::arg("exact_values") = tessaform::kExactColumnValues,
        py::arg("after_round") = py::none(),
        "A fitted Booster from a fit over parts of the training rows. ask(kind, request) sends a packed "
        "request to every part and returns their packed answers (RowPart.handle) in part order. weighted: the parts "
        "hold "
        "sample weights. exact_values: distinct values of a column a part sends as they are; beyond them it "
        "sends a sketch of that many, and the bin edges are approximate quantiles. after_round(rounds_done, "
        "loss, held_out_loss, held_out_weight), when given, is called with the mean losses of the initial "
        "scores and after every round over the parts' rows and their held-out rows (NaN without held-out "
        "weight); True ends the fit there.");
}

}  // namespace tessaform_bindings
