// Python class Booster: fits a model with its options and predicts, applies,
// inspects and stores it. Fits and predictions release the GIL while the
// native code runs; they work on a reference to the fitted model taken
// before, so a refit in another thread never changes a running prediction.
// Called from Python's main thread, they poll for signals along the way, so
// that Ctrl-C ends them with a KeyboardInterrupt (a fit then keeps nothing).
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "bindings/engine_registrations.hpp"
#include "tessaform/booster.hpp"
#include "tessaform/importance_sums.hpp"
#include "tessaform/inspection.hpp"
#include "tessaform/model_format.hpp"

namespace py = pybind11;

namespace tessaform_bindings {

namespace {

using tessaform::FittedModel;
using ModelPtr = std::shared_ptr<const FittedModel>;

// Read-only views of the caller's arrays: a float64 matrix of any layout
// (tessaform::InputMatrix), read in place, a column-major matrix with unit
// inner stride and a contiguous vector (converted by pybind11 when needed).
using MatrixArg = Eigen::Ref<const Eigen::MatrixXd>;
using VectorArg = Eigen::Ref<const Eigen::VectorXd>;

// Returns a reference to the booster's own pointer, not a copy. Callers that release the GIL copy
// it into a local ModelPtr first, so the model stays alive even if a fit in another thread
// replaces self.model meanwhile. The bare reference is enough for code that keeps the GIL until it
// is done with the model.
const ModelPtr& fitted(const EngineBooster& self) {
    // pybind11 turns this into a Python RuntimeError. A booster made from options alone, or
    // unpickled from an unfitted one, has a null model and ends here.
    if (!self.model) throw std::runtime_error("this Booster is not fitted");
    return self.model;
}

// The threads a call may use: its own n_jobs, or the booster's options'.
orma::Threads threads_of(const EngineBooster& self, const py::object& n_jobs) {
    // n_jobs is a Python object, so this has to run while the GIL is held; the callers resolve
    // their threads before they release it. With n_jobs=None and options.n_jobs = 4 the call gets
    // threads_for_jobs(4); any other n_jobs overrides the options for this one call.
    return orma::Threads(orma::threads_for_jobs(n_jobs.is_none() ? self.options.n_jobs : n_jobs_option(n_jobs)));
}

// Turns a stage number from Python into an index into model.stages. It is taken signed so that a
// negative number arrives as such: with 3 stages 0, 1 and 2 pass, while 3 and -1 raise IndexError
// (-1 does not mean the last stage).
std::size_t stage_index(const FittedModel& model, std::int64_t stage) {
    // The sign is tested first, since -1 cast to std::size_t would become a huge number; past this
    // test the cast keeps the value.
    if (stage < 0 || static_cast<std::size_t>(stage) >= model.stages.size()) {
        throw py::index_error("stage " + std::to_string(stage) + " out of range for a model with " +
                              std::to_string(model.stages.size()) + " stages");
    }
    return static_cast<std::size_t>(stage);
}

// A read-only NumPy view of scores that live only during a callback: (n,)
// for a single-output model, (n, K) for softmax.
py::array_t<double> scores_view(const Eigen::MatrixXd& scores) {
    // Strides are in bytes. Eigen stores the matrix column by column, so the next row is 8 bytes
    // on and the next column rows() * 8: a 5 x 3 matrix gets strides (8, 40).
    const auto step = static_cast<py::ssize_t>(sizeof(double));
    // The last argument is the array's base. Given one, even None, pybind11 wraps the memory
    // instead of copying it. None owns nothing, so the view does not keep the scores alive, and a
    // callback that wants them later has to copy them.
    py::array_t<double> view =
        scores.cols() == 1
            ? py::array_t<double>({scores.rows()}, {step}, scores.data(), py::none())
            : py::array_t<double>(
                  {scores.rows(), scores.cols()}, {step, step * scores.rows()}, scores.data(), py::none());
    // An array over foreign memory with such a base starts out writeable. Clearing the flag makes
    // NumPy refuse assignments, which would otherwise change the running scores of the fit through
    // a const matrix.
    py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return view;
}

// A prediction on the main thread runs over blocks of rows, one call of the
// model per block, and polls for signals between blocks. Every row's result
// is the same whatever the blocks (the model predicts row by row), so a
// block may be of any size: blocks start at kBlockRows rows per thread and
// double or halve so that one takes about kBlockTime (from half to one and
// a half times it). Longer blocks lose less to the end of a block, where
// threads wait for the last of its rows; shorter ones answer a signal
// sooner.
constexpr Eigen::Index kBlockRows = 4096;
// With this value a block is doubled when it took less than 75 ms and halved when it took more
// than 225 ms.
constexpr std::chrono::milliseconds kBlockTime{150};

// Calls predict(first, count) on consecutive blocks of the n rows, at least
// once (with no rows when n is 0), polling `stop` between blocks; all rows
// at once when `stop` is inactive.
template <class F>
void by_row_blocks(Eigen::Index n, const orma::Threads& threads, tessaform::StopCheck& stop, F&& predict) {
    // Without a signal check there is nothing to do between blocks, so splitting the rows would
    // just add waits at the block ends.
    if (!stop.active()) {
        predict(0, n);
        return;
    }
    // Four threads start with 4 * 4096 = 16384 rows. If the timing never changes the block, 40000
    // rows run as 16384, 16384 and 7232.
    Eigen::Index block = kBlockRows * threads.count();
    Eigen::Index first = 0;
    // The test stands at the end so that n = 0 still makes one call, predict(0, 0), and the model
    // sees the empty input just as it does on the path without blocks.
    do {
        const Eigen::Index count = std::min(block, n - first);
        const auto start = std::chrono::steady_clock::now();
        predict(first, count);
        first += count;
        const auto took = std::chrono::steady_clock::now() - start;
        // Doubling stops once a block covers all n rows, which also keeps the number from growing
        // without bound on fast models. If time grows in step with rows, a block just under 75 ms
        // doubles to just under 150 ms and one just over 225 ms halves to about 113 ms; both land
        // inside the band, so the size does not swing back and forth.
        if (took < kBlockTime / 2 && block < n) {
            block *= 2;
        } else if (took > kBlockTime * 3 / 2) {
            // Halves, then rounds down to a multiple of 4096, but never below 4096: 12288 gives
            // 6144 and so 4096, and 4096 gives 2048, which rounds to 0 and is lifted back to 4096.
            // Without the lower bound the block could become 0 and the loop would make no
            // progress.
            block = std::max(kBlockRows, block / 2 / kBlockRows * kBlockRows);
        }
        // No poll follows the last block: the result is complete by then, and a signal still
        // pending is left to the interpreter after the call. An exception from poll() leaves the
        // loop and discards the rows done so far.
        if (first < n) stop.poll();
    } while (first < n);
}

// Scores as Python sees them: (n,) for a single-output model, else (n, K).
py::object shaped(Eigen::MatrixXd scores) {
    // A one-column matrix would reach Python as (n, 1), so the column is copied into a vector,
    // which pybind11 makes one-dimensional. The wider matrix is moved into the array without a
    // copy.
    if (scores.cols() == 1) return py::cast(Eigen::VectorXd(scores.col(0)));
    return py::cast(std::move(scores));
}

// Gathers everything that needs Python under the GIL, fits without it, and stores the new model as
// the last step. An exception from the fit, the callback or a signal handler therefore leaves
// self.model as it was. The arguments refer to the caller's arrays, which have to stay unchanged
// while the fit reads them.
EngineBooster& fit(EngineBooster& self, const tessaform::InputMatrix& X, const VectorArg& y,
                   const std::optional<VectorArg>& sample_weight,
                   const std::optional<tessaform::InputMatrix>& validation, const py::object& after_round) {
    // The fit reads this copy, so it does not touch self while the GIL is released.
    const tessaform::BoostOptions options = self.options;
    tessaform::FitMonitor monitor;
    // Has to be made here, on the calling thread and with the GIL held: signal_check() decides by
    // the current thread whether there is anything to poll.
    monitor.stop_check = signal_check();
    // Points into the argument, which outlives the fit; the monitor owns nothing.
    if (validation) monitor.validation = &*validation;
    if (!after_round.is_none()) {
        // The callback runs with the GIL, between rounds that run without it.
        // Its score arrays are views, valid only during the call.
        monitor.after_round = [&after_round](std::int32_t rounds_done,
                                             const Eigen::MatrixXd& training,
                                             const Eigen::MatrixXd* validation_scores) {
            // fit_model runs without the GIL, and everything below touches Python objects. Being
            // declared first, the lock is destroyed last, so the reference held by `stop` is
            // dropped while the GIL is still held.
            py::gil_scoped_acquire locked;
            // An exception raised in the callback becomes a C++ exception here, passes through
            // fit_model and skips the assignment to self.model.
            const py::object stop = after_round(
                rounds_done,
                scores_view(training),
                validation_scores == nullptr ? py::object(py::none()) : py::object(scores_view(*validation_scores)));
            // The conversion follows Python's truth value, with None as false, so a callback that
            // returns nothing lets the fit go on. An object whose truth value cannot be taken
            // makes the cast throw, which ends the fit.
            return stop.cast<bool>();
        };
    }
    // Declared outside the block so that the result outlives it and is handed to self once the GIL
    // is back.
    ModelPtr model;
    {
        py::gil_scoped_release unlocked;
        model = tessaform::fit_model(options, X, y, sample_weight ? &*sample_weight : nullptr, monitor).model;
    }
    // Other threads copy self.model under the GIL, so replacing it has to happen under the GIL
    // too: assigning a shared_ptr while another thread copies the same one is a data race.
    // Predictions still running keep the old model through their own ModelPtr, and it is freed
    // when the last of these goes.
    self.model = std::move(model);
    // Returned by reference, and bound with the reference policy, so Python gets the same Booster
    // back and a chained call such as fit(X, y).predict_raw(X) works on the model just fitted.
    return self;
}

// Runs predict(model, rows) without the GIL, over blocks of the rows of X
// on the main thread (by_row_blocks), and returns the result, (n, cols) as
// the blocks' results stacked.
template <class Result, class F>
Result predict_by_blocks(const EngineBooster& self, const tessaform::InputMatrix& X, Eigen::Index cols,
                         const orma::Threads& threads, F&& predict) {
    // The copy is taken before the GIL is released and holds the model to the end, so all blocks
    // of one call use the same model.
    const ModelPtr model = fitted(self);
    tessaform::StopCheck stop(signal_check(), tessaform::kStopPollInterval);
    Result result;
    {
        py::gil_scoped_release unlocked;
        if (!stop.active()) {
            // The result takes whatever shape predict returns; `cols` plays no part here.
            result = predict(*model, X);
        } else {
            // The blocks need their target in full before the first one runs, so `cols` has to
            // equal the number of columns predict returns. For a vector result it has to be 1.
            result.resize(X.rows(), cols);
            by_row_blocks(X.rows(), threads, stop, [&](Eigen::Index first, Eigen::Index count) {
                // Blocks write disjoint, consecutive row ranges, and together they cover rows 0 to
                // X.rows() - 1, so no element of the resized, uninitialised result is left unset.
                result.middleRows(first, count) = predict(*model, X.middleRows(first, count));
            });
        }
    }
    return result;
}

// Runs f(model) without the GIL and hands its Eigen result to NumPy.
template <class F>
py::object without_gil(const EngineBooster& self, F&& f) {
    // Own reference to the model, for the same reason as in predict_by_blocks. Unlike there, f
    // runs in one piece with no polling for signals.
    const ModelPtr model = fitted(self);
    // Takes the type f returns, which therefore has to be default-constructible and movable; it
    // lives outside the block because the conversion to Python below needs the GIL again.
    decltype(f(*model)) result;
    {
        py::gil_scoped_release unlocked;
        result = f(*model);
    }
    return py::cast(std::move(result));
}

// The table `t` is built afresh for this call, so its arrays can be moved into Python without
// touching the model. An entry at one position describes the same partition in each array. k is
// not checked here; callers pass it through stage_index first.
py::dict partition_dict(const FittedModel& model, std::size_t k) {
    tessaform::PartitionTable t = tessaform::partition_table(model, k);
    py::dict d;
    d["partition_id"] = py::cast(std::move(t.partition_id));
    d["coef"] = py::cast(std::move(t.coef));
    d["lower"] = py::cast(std::move(t.lower));
    d["upper"] = py::cast(std::move(t.upper));
    d["fill"] = py::cast(std::move(t.fill));
    d["intercept"] = py::cast(std::move(t.intercept));
    d["fallback"] = py::cast(std::move(t.fallback));
    d["n_samples"] = py::cast(std::move(t.n_samples));
    return d;
}

// Reads the stage's design in place. The model is shared and const, so its arrays are copied for
// Python rather than moved, and a caller may change them freely. Empty cooperation weights are
// shown as None instead of an empty array. k has to come from stage_index.
py::dict design_dict(const FittedModel& model, std::size_t k) {
    const tessaform::DesignTransform& design = model.stages[k].design;
    py::dict d;
    d["coop_weights"] = design.coop_weights.empty() ? py::object(py::none()) : py::cast(design.coop_weights);
    d["interaction"] = design.interaction;
    d["interaction_mean"] = design.t_mean;
    d["interaction_std"] = design.t_std;
    d["missing_indicators"] = py::cast(design.missing_indicators);
    d["categorical"] = py::cast(design.categorical);
    return d;
}

// One dict per tree in the order the stage stores them. trees and radices run in parallel: the
// radix at position t belongs to tree t. k has to come from stage_index.
py::list trees_list(const FittedModel& model, std::size_t k) {
    py::list trees;
    const tessaform::FittedStage& stage = model.stages[k];
    for (std::size_t t = 0; t < stage.trees.size(); ++t) {
        // A fresh set of arrays for this tree, hence the moves below; `a` is used up after them.
        tessaform::TreeArrays a = tessaform::tree_arrays(model, k, t);
        py::dict d;
        d["radix"] = stage.radices[t];
        d["feature"] = py::cast(std::move(a.feature));
        d["threshold"] = py::cast(std::move(a.threshold));
        d["raw_threshold"] = py::cast(std::move(a.raw_threshold));
        d["left"] = py::cast(std::move(a.left));
        d["right"] = py::cast(std::move(a.right));
        d["leaf_id"] = py::cast(std::move(a.leaf_id));
        d["missing_left"] = py::cast(std::move(a.missing_left));
        d["categorical"] = py::cast(std::move(a.categorical));
        d["left_categories"] = py::cast(std::move(a.left_categories));
        trees.append(std::move(d));
    }
    return trees;
}

// The metadata is copied into a std::string first because a Python object may not be touched once
// the GIL is released; for the same reason the bytes object is made after it is taken back. The
// bytes are copied once more there, so a large model briefly takes up twice its file size.
py::bytes to_bytes(const EngineBooster& self, const py::bytes& metadata) {
    const ModelPtr model = fitted(self);
    const std::string meta = metadata;
    std::string out;
    {
        py::gil_scoped_release unlocked;
        out = tessaform::write_model_file(self.options, *model, meta);
    }
    return py::bytes(out);
}

// Reads through a view of the bytes object's own buffer, without a copy. That works without the
// GIL because bytes are immutable and the argument holds a reference to them.
py::tuple from_bytes(const py::bytes& data) {
    const std::string_view view = data;  // `data` stays alive for the call
    tessaform::ModelFile file;
    {
        py::gil_scoped_release unlocked;
        file = tessaform::read_model_file(view);
    }
    // Threads are not part of a model file: a loaded booster takes the
    // default of new options, every core.
    file.options.n_jobs = -1;
    // The model is moved out and the metadata read from another member of `file`, so the order in
    // which C++ evaluates these two arguments does not matter.
    return py::make_tuple(EngineBooster{file.options, std::move(file.model)}, py::bytes(file.metadata));
}

}  // namespace

// Needs the GIL. CPython runs signal handlers in the main thread alone, so on any other thread the
// result is an empty function: polling there would take the GIL again and again for nothing. The
// callers hand the function to a StopCheck or a FitMonitor.
std::function<void()> signal_check() {
    const py::object main_thread = py::module_::import("threading").attr("main_thread")();
    if (main_thread.attr("ident").cast<unsigned long>() != PyThread_get_thread_ident()) return {};
    // Captures nothing, so it can be copied, called and destroyed while the GIL is released; it
    // takes the GIL itself for the time of the check.
    return [] {
        const py::gil_scoped_acquire locked;
        // A nonzero result means that a handler raised and left a Python error set.
        // error_already_set picks that error up and carries it through the native code to
        // pybind11, which raises it again in Python as the handler's own exception.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    };
}

// Methods that do long work resolve Python arguments first and then go through fit,
// predict_by_blocks, by_row_blocks or without_gil, which release the GIL. The short accessors keep
// it and read the model in place. A new method that releases the GIL has to hold its own ModelPtr.
void register_booster(py::module_& m) {
    py::class_<EngineBooster>(m, "Booster", "A boosted model: its options and the model of its last fit.")
        .def(py::init([](const tessaform::BoostOptions& options) { return EngineBooster{options, nullptr}; }),
             py::arg("options"))
        .def_property_readonly("options", [](const EngineBooster& self) { return self.options; })
        .def_property_readonly("fitted", [](const EngineBooster& self) { return self.model != nullptr; })
        .def("fit",
             &fit,
             py::arg("X"),
             py::arg("y"),
             py::arg("sample_weight") = py::none(),
             py::kw_only(),
             py::arg("validation") = py::none(),
             py::arg("after_round") = py::none(),
             py::return_value_policy::reference,
             "Fit the model on X (n, d) and y (n,) (for softmax the class indices 0, ..., n_classes - 1), with "
             "positive, finite row weights sample_weight (n,) or unit weights (None); replaces the model of an "
             "earlier fit only when the fit succeeds. Returns self. "
             "after_round(rounds_done, training_scores, validation_scores), called before "
             "the first round and after every round with read-only views of the running raw scores ((n,), or "
             "(n, K) for softmax) of the training rows and of the rows of `validation` (None without them), may "
             "return True to end the fit there: the model keeps the rounds run so far. Called from the main "
             "thread, the fit runs the handlers of signals that arrive while it runs, within a fraction of a second; "
             "an exception a handler raises (KeyboardInterrupt for Ctrl-C) ends the fit, and the earlier model stays.")
        .def(
            "add_stages",
            [](const EngineBooster& self,
               const tessaform::InputMatrix& X,
               std::int64_t first,
               std::int64_t last,
               const py::array_t<double, py::array::forcecast>& scores,
               const py::object& n_jobs) {
                const orma::Threads threads = threads_of(self, n_jobs);
                // Tested before the casts to std::size_t below, where a negative number would turn
                // into a huge one. first == last passes as an empty range.
                if (first < 0 || last < first) {
                    throw py::index_error("stages [" + std::to_string(first) + ", " + std::to_string(last) +
                                          ") out of range");
                }
                const ModelPtr model = fitted(self);
                // The number of dimensions has to be settled before the copy loop, since the
                // unchecked view below tests neither the number of indices nor their range.
                if (scores.ndim() != (model->n_outputs() == 1 ? 1 : 2)) {
                    throw py::value_error("scores must have shape " +
                                          std::string(model->n_outputs() == 1 ? "(n,)" : "(n, n_outputs)"));
                }
                // The scores are copied element by element, so integer input and any memory layout
                // work, and the caller's array is left as it was: the stages add to `out`.
                Eigen::MatrixXd out(scores.shape(0), scores.ndim() == 1 ? 1 : scores.shape(1));
                const auto view = scores.unchecked();
                for (py::ssize_t i = 0; i < scores.shape(0); ++i) {
                    for (Eigen::Index k = 0; k < out.cols(); ++k) {
                        out(i, k) = scores.ndim() == 1 ? view(i) : view(i, k);
                    }
                }
                tessaform::StopCheck stop(signal_check(), tessaform::kStopPollInterval);
                {
                    py::gil_scoped_release unlocked;
                    // `to` refers to the memory of `out`, also for a range of its rows: such a
                    // block keeps the unit inner stride Eigen::Ref asks for, so no temporary is
                    // made and the additions land in `out`.
                    const auto add = [&](const tessaform::InputMatrix& rows, Eigen::Ref<Eigen::MatrixXd> to) {
                        model->add_stages(
                            static_cast<std::size_t>(first), static_cast<std::size_t>(last), rows, to, threads);
                    };
                    // With differing row counts the blocks would reach past the end of `out`, so
                    // that case goes to the model in one call as well.
                    if (!stop.active() || out.rows() != X.rows()) {
                        add(X, out);  // all rows at once, or the error of scores of another shape
                    } else {
                        by_row_blocks(X.rows(), threads, stop, [&](Eigen::Index begin, Eigen::Index count) {
                            add(X.middleRows(begin, count), out.middleRows(begin, count));
                        });
                    }
                }
                return shaped(std::move(out));
            },
            py::arg("X"),
            py::arg("first"),
            py::arg("last"),
            py::arg("scores"),
            py::kw_only(),
            py::arg("n_jobs") = py::none(),
            "scores ((n,), or (n, n_outputs) for softmax) plus the learning rate times the output of stages "
            "[first, last) for the rows of X, each stage in its output's column, as a new array: from "
            "base_scores through every stage, one call per stage or one for all, it is predict_raw bit for bit.")
        .def(
            "predict_raw",
            [](const EngineBooster& self, const tessaform::InputMatrix& X, const py::object& n_jobs) {
                const orma::Threads threads = threads_of(self, n_jobs);
                // The column count is read from fitted(self) just before predict_by_blocks takes
                // its own reference. The GIL is not released between the two, so both see the same
                // model.
                return shaped(predict_by_blocks<Eigen::MatrixXd>(self,
                                                                 X,
                                                                 static_cast<Eigen::Index>(fitted(self)->n_outputs()),
                                                                 threads,
                                                                 [&threads](const FittedModel& model,
                                                                            const tessaform::InputMatrix& rows) {
                                                                     return model.predict_scores(rows, threads);
                                                                 }));
            },
            py::arg("X"),
            py::kw_only(),
            py::arg("n_jobs") = py::none(),
            "Raw scores: the initial score plus the learning rate times every stage's output; (n,), or (n, K) "
            "for softmax (one column per class). n_jobs: threads, as in Options (None: the options' n_jobs); "
            "the result is the same for any.")
        .def(
            "predict_proba",
            [](const EngineBooster& self, const tessaform::InputMatrix& X, const py::object& n_jobs) -> py::object {
                const orma::Threads threads = threads_of(self, n_jobs);
                // A bare reference, good until the GIL is released: it picks the branch and gives
                // the number of columns. The lambdas use the model passed to them instead, because
                // a refit in another thread could free this one while the blocks run.
                const FittedModel& model = *fitted(self);
                // Softmax gives a matrix with one column per class and the other branch a vector,
                // which is why the lambda declares py::object as its return type.
                if (model.objective == tessaform::Objective::Softmax) {
                    return py::cast(predict_by_blocks<Eigen::MatrixXd>(
                        self,
                        X,
                        static_cast<Eigen::Index>(model.n_outputs()),
                        threads,
                        [&threads](const FittedModel& fitted_model, const tessaform::InputMatrix& rows) {
                            return fitted_model.predict_class_proba(rows, threads);
                        }));
                }
                return py::cast(predict_by_blocks<Eigen::VectorXd>(self,
                                                                   X,
                                                                   1,
                                                                   threads,
                                                                   [&threads](const FittedModel& fitted_model,
                                                                              const tessaform::InputMatrix& rows) {
                                                                       return fitted_model.predict_proba(rows, threads);
                                                                   }));
            },
            py::arg("X"),
            py::kw_only(),
            py::arg("n_jobs") = py::none(),
            "Logistic objective: probabilities of class 1 (n,), the sigmoid of the raw scores; softmax: the "
            "class probabilities (n, K), the softmax of each row's raw scores. n_jobs: threads, as in Options "
            "(None: the options' n_jobs); the result is the same for any.")
        .def(
            "apply",
            [](const EngineBooster& self, const tessaform::InputMatrix& X, const py::object& n_jobs) {
                const orma::Threads threads = threads_of(self, n_jobs);
                // One column per stage, not per round: 20 rounds with 3 classes give 60 columns,
                // and column 7 belongs to round 7 // 3 = 2 and class 7 % 3 = 1.
                return py::cast(predict_by_blocks<Eigen::Matrix<std::int32_t, Eigen::Dynamic, Eigen::Dynamic>>(
                    self,
                    X,
                    static_cast<Eigen::Index>(fitted(self)->stages.size()),
                    threads,
                    [&threads](const FittedModel& model, const tessaform::InputMatrix& rows) {
                        return model.apply(rows, threads);
                    }));
            },
            py::arg("X"),
            py::kw_only(),
            py::arg("n_jobs") = py::none(),
            "Combined partition ids (n, n_stages) of the rows of X in every stage (for softmax, stage s belongs to "
            "round s // K and class s % K). n_jobs: threads, as in Options (None: the options' n_jobs); the result is "
            "the same for any.")
        .def(
            "importance_sums",
            [](const EngineBooster& self,
               const tessaform::InputMatrix& X,
               const std::optional<Eigen::VectorXd>& weight,
               bool fitted_rows,
               const py::object& n_jobs) {
                const orma::Threads threads = threads_of(self, n_jobs);
                // Checked before the native code gets a bare pointer to the weights. pybind11
                // raises the exception as ValueError.
                if (weight && weight->size() != X.rows()) {
                    throw std::invalid_argument("importance_sums: one weight per row of X needed");
                }
                // Null stands for no weights. Otherwise it points into the argument, which lives
                // until without_gil has returned.
                const Eigen::VectorXd* const w = weight ? &*weight : nullptr;
                return without_gil(self, [&](const FittedModel& model) {
                    return tessaform::importance_sums(model, X, w, fitted_rows, threads);
                });
            },
            py::arg("X"),
            py::arg("weight"),
            py::arg("fitted_rows"),
            py::kw_only(),
            py::arg("n_jobs") = py::none(),
            "Per stage, per partition (ascending id): the weight of the rows of X there, the weighted sum of the "
            "stage's output o, per design column the weighted sums of x and of x o (a missing value read as its "
            "partition's fill; clipped to its range unless fitted_rows). The sums of the feature importances.")
        .def(
            "importance_credits",
            [](const EngineBooster& self, const std::vector<tessaform::ImportanceSums>& sums) {
                // The sums have already been converted to C++ structs when the lambda starts, so
                // they can be read without the GIL.
                return without_gil(self, [&sums](const FittedModel& model) {
                    return tessaform::importance_credits(model, sums);
                });
            },
            py::arg("sums"),
            "Every feature's credit (squared output units, summed over the stages) from the stages' importance "
            "sums, as importance_sums gives them or added up over blocks of rows.")
        .def(
            "stage_design_matrix",
            [](const EngineBooster& self, std::int64_t stage, const MatrixArg& X) {
                // The GIL is held from this check until without_gil takes its reference, so k is
                // tested against the very model it is used with. X is a column-major view here, so
                // pybind11 converts a C-ordered array by copying it.
                const std::size_t k = stage_index(*fitted(self), stage);
                return without_gil(self, [&X, k](const FittedModel& model) { return model.stage_design(k, X); });
            },
            py::arg("stage"),
            py::arg("X"),
            "The design rows the stage's partition models see for X.")
        .def_property_readonly(
            "n_stages",
            [](const EngineBooster& self) { return fitted(self)->stages.size(); },
            "Stages: n_rounds_done * n_outputs, round after round.")
        .def_property_readonly("n_rounds_done", [](const EngineBooster& self) { return fitted(self)->n_rounds(); })
        .def_property_readonly(
            "n_outputs",
            [](const EngineBooster& self) { return fitted(self)->n_outputs(); },
            "Raw scores per row: 1, or the number of classes for softmax.")
        .def_property_readonly("n_features", [](const EngineBooster& self) { return fitted(self)->n_features; })
        .def_property_readonly(
            "base_score",
            [](const EngineBooster& self) -> py::object {
                const FittedModel& model = *fitted(self);
                if (model.n_outputs() == 1) return py::float_(model.base_score());
                // The map merely looks at the model's memory; eval() copies it into a vector of
                // its own, so the array handed to Python stays valid after a refit has freed the
                // model.
                return py::cast(Eigen::Map<const Eigen::VectorXd>(model.base_scores.data(),
                                                                  static_cast<Eigen::Index>(model.n_outputs()))
                                    .eval());
            },
            "The initial raw score: a float, or (K,) for softmax (the log class priors).")
        .def_property_readonly("learning_rate", [](const EngineBooster& self) { return fitted(self)->learning_rate; })
        .def(
            "whitening",
            [](const EngineBooster& self) {
                const FittedModel& model = *fitted(self);
                // Both are copied from the const model, so changing the arrays in Python does not
                // affect how rows are routed.
                return py::make_tuple(py::cast(model.whitening.center), py::cast(model.whitening.scale));
            },
            "Centres and scales (d,) with which every partitioner whitens a row before routing it.")
        .def(
            "stage_partitions",
            [](const EngineBooster& self, std::int64_t stage) {
                const FittedModel& model = *fitted(self);
                // stage_index raises IndexError before partition_dict looks at the stage. The GIL
                // is kept throughout, so the plain reference suffices; the next two methods work
                // the same way.
                return partition_dict(model, stage_index(model, stage));
            },
            py::arg("stage"),
            "The stage's partition models as arrays, ascending partition id.")
        .def(
            "stage_design",
            [](const EngineBooster& self, std::int64_t stage) {
                const FittedModel& model = *fitted(self);
                return design_dict(model, stage_index(model, stage));
            },
            py::arg("stage"),
            "The stage's design transform.")
        .def(
            "stage_trees",
            [](const EngineBooster& self, std::int64_t stage) {
                const FittedModel& model = *fitted(self);
                return trees_list(model, stage_index(model, stage));
            },
            py::arg("stage"),
            "The stage's partition trees as node arrays, primary first.")
        .def("to_bytes",
             &to_bytes,
             py::arg("metadata") = py::bytes(),
             "The fitted model, its options and `metadata` in the model file format.")
        .def_static("from_bytes",
                    &from_bytes,
                    py::arg("data"),
                    "(Booster, metadata) read back from to_bytes; ValueError naming what is wrong otherwise.")
        .def(py::pickle(
            [](const EngineBooster& self) -> py::tuple {
                // The state has two forms, told apart by the second item: (options, None) for an
                // unfitted booster and (n_jobs, bytes) for a fitted one, whose other options are
                // in the bytes.
                if (!self.model) return py::make_tuple(self.options, py::none());
                // The model file holds no thread setting: it travels beside it.
                return py::make_tuple(self.options.n_jobs, to_bytes(self, py::bytes()));
            },
            [](const py::tuple& state) {
                if (state.size() != 2) throw std::invalid_argument("Booster: bad pickled state");
                if (!state[1].is_none()) {
                    // from_bytes gives (Booster, metadata), and the empty metadata is dropped. The
                    // cast copies the booster, but the copy shares the model through its pointer,
                    // so no trees are duplicated.
                    auto booster = from_bytes(state[1].cast<py::bytes>())[0].cast<EngineBooster>();
                    // from_bytes has set n_jobs to -1; a booster pickled with n_jobs = 4 gets its
                    // 4 back here. A None in this place is accepted and leaves the -1.
                    if (!state[0].is_none()) booster.options.n_jobs = state[0].cast<std::int32_t>();
                    return booster;
                }
                // Unfitted: the options were pickled whole, n_jobs included, so nothing has to be
                // restored beside them.
                return EngineBooster{state[0].cast<tessaform::BoostOptions>(), nullptr};
            }));
}

}  // namespace tessaform_bindings
