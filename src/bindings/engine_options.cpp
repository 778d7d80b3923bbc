// Python class Options: the engine's options record, parsed and range-checked
// once at construction.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "bindings/engine_registrations.hpp"

namespace py = pybind11;

namespace tessaform_bindings {

using tessaform::BoostOptions;

namespace {

// The keys must be exactly the keyword names registered for the constructor, because equality,
// repr, pickling and the read-only attributes all work from this dict. An option left out here
// would be ignored by __eq__ and would come back from a pickle with its default. Enum options are
// stored as names, the form the parse functions in make_options take.
py::dict to_dict(const BoostOptions& o) {
    py::dict d;
    d["objective"] = tessaform::name_of(o.objective);
    d["n_rounds"] = o.n_rounds;
    d["n_classes"] = o.n_classes;
    d["learning_rate"] = o.learning_rate;
    d["y_weight"] = o.y_weight;
    d["orma_min_samples_leaf"] = o.orma_min_samples_leaf;
    d["orma_n_partitions"] = o.orma_n_partitions;
    d["base_learner"] = tessaform::name_of(o.base_learner);
    d["alpha"] = o.alpha;
    d["min_samples_partition"] = o.min_samples_partition;
    d["partition_inner_rounds"] = o.partition_inner_rounds;
    d["orma_inner_rounds"] = o.orma_inner_rounds;
    d["refit_interval"] = o.refit_interval;
    d["orma_model"] = tessaform::name_of(o.orma_model);
    d["use_coop_weights"] = o.use_coop_weights;
    d["use_t_feature"] = o.use_t_feature;
    d["split_thresholds"] = tessaform::name_of(o.split_thresholds);
    d["bounded_extrapolation"] = o.bounded_extrapolation;
    d["newton_steps"] = o.newton_steps;
    d["residual_target"] = tessaform::name_of(o.residual_target);
    d["min_split_gain"] = o.min_split_gain;
    d["standardize"] = o.standardize;
    d["auto_sizing"] = tessaform::name_of(o.auto_sizing);
    d["prune_partitions"] = o.prune_partitions;
    d["constant_partitions"] = o.constant_partitions;
    d["min_partition_hessian"] = o.min_partition_hessian;
    d["missing_indicators"] = o.missing_indicators;
    // Holds the converted setting, not the argument: None has become -1 by now. Passing -1 through
    // n_jobs_option again leaves it at -1, so a round trip through the constructor is stable.
    d["n_jobs"] = o.n_jobs;
    // Becomes a new Python list, so two Options compare equal only if the features come in the
    // same order: [1, 2] differs from [2, 1].
    d["categorical_features"] = py::cast(o.categorical_features);
    return d;
}

}  // namespace

// Defined outside the unnamed namespaces because the shared header declares it for other binding
// sources too.
std::int32_t n_jobs_option(const py::object& n_jobs) {
    // None: every core, as in LightGBM and XGBoost.
    if (n_jobs.is_none()) return -1;
    // An argument that is not an integer, or does not fit 32 bits, fails here with pybind11's cast
    // error instead of the ValueError below.
    const auto value = n_jobs.cast<std::int32_t>();
    // Only 0 is refused. Other negative values pass through as they are, so -2 is stored as -2.
    if (value == 0) throw py::value_error("n_jobs must be None, >= 1 or <= -1, got 0");
    return value;
}

namespace {

// pybind11 matches these parameters to the py::arg list in register_options by position, not by
// name. A new option must go at the same place in both lists: swapping two neighbours of the same
// type, such as n_rounds and n_classes, would still compile and store each value in the other's
// field.
BoostOptions make_options(const std::string& objective, std::int32_t n_rounds, std::int32_t n_classes,
                          double learning_rate, double y_weight, std::int32_t orma_min_samples_leaf,
                          std::int32_t orma_n_partitions, const std::string& base_learner, double alpha,
                          std::int32_t min_samples_partition, std::int32_t partition_inner_rounds,
                          std::int32_t orma_inner_rounds, std::int32_t refit_interval, const std::string& orma_model,
                          bool use_coop_weights, bool use_t_feature, const std::string& split_thresholds,
                          bool bounded_extrapolation, bool newton_steps, const std::string& residual_target,
                          double min_split_gain, bool standardize, const std::string& auto_sizing,
                          bool prune_partitions, bool constant_partitions, double min_partition_hessian,
                          bool missing_indicators, const py::object& n_jobs,
                          const std::vector<std::int32_t>& categorical_features) {
    BoostOptions o;
    o.objective = tessaform::parse_objective(objective);
    o.n_rounds = n_rounds;
    o.n_classes = n_classes;
    o.learning_rate = learning_rate;
    o.y_weight = y_weight;
    o.orma_min_samples_leaf = orma_min_samples_leaf;
    o.orma_n_partitions = orma_n_partitions;
    o.base_learner = tessaform::parse_learner(base_learner);
    o.alpha = alpha;
    o.min_samples_partition = min_samples_partition;
    o.partition_inner_rounds = partition_inner_rounds;
    o.orma_inner_rounds = orma_inner_rounds;
    o.refit_interval = refit_interval;
    o.orma_model = tessaform::parse_partitioner_model(orma_model);
    o.use_coop_weights = use_coop_weights;
    o.use_t_feature = use_t_feature;
    o.split_thresholds = tessaform::parse_split_thresholds(split_thresholds);
    o.bounded_extrapolation = bounded_extrapolation;
    o.newton_steps = newton_steps;
    o.residual_target = tessaform::parse_residual_target(residual_target);
    o.min_split_gain = min_split_gain;
    o.standardize = standardize;
    o.auto_sizing = tessaform::parse_auto_sizing(auto_sizing);
    o.prune_partitions = prune_partitions;
    o.constant_partitions = constant_partitions;
    o.min_partition_hessian = min_partition_hessian;
    o.missing_indicators = missing_indicators;
    o.n_jobs = n_jobs_option(n_jobs);
    o.categorical_features = categorical_features;
    // Runs after the last field is set, so the check sees the complete record. Unpickling comes
    // through here as well, since from_dict calls the Python constructor.
    tessaform::check_ranges(o);
    return o;
}

// Rebuilds options by calling the Python class with the dict as keyword arguments, so a pickled
// state is parsed and range-checked like a user's call. A key the constructor does not know raises
// TypeError; a missing key takes its default. The class must already be registered for type::of to
// find it.
BoostOptions from_dict(const py::dict& d) { return py::type::of<BoostOptions>()(**d).cast<BoostOptions>(); }

}  // namespace

void register_options(py::module_& m) {
    // Numeric and boolean defaults come from the record itself, so Python follows a change made
    // there. The defaults given as text, the None of n_jobs and the empty categorical_features are
    // written out in the list below and do not follow the record.
    const BoostOptions defaults;
    py::class_<BoostOptions> options(m,
                                     "Options",
                                     "Options of a boosted fit. Keyword arguments only; names are checked exactly and "
                                     "values against their ranges (ValueError).");
    // kw_only stands before the first argument, so Options(100) is a TypeError. Because __eq__ is
    // defined without __hash__, pybind11 sets __hash__ to None, and an Options cannot be a dict
    // key or a set member.
    options
        .def(py::init(&make_options),
             py::kw_only(),
             py::arg("objective") = "squared_error",
             py::arg("n_rounds") = defaults.n_rounds,
             py::arg("n_classes") = defaults.n_classes,
             py::arg("learning_rate") = defaults.learning_rate,
             py::arg("y_weight") = defaults.y_weight,
             py::arg("orma_min_samples_leaf") = defaults.orma_min_samples_leaf,
             py::arg("orma_n_partitions") = defaults.orma_n_partitions,
             py::arg("base_learner") = "ridge",
             py::arg("alpha") = defaults.alpha,
             py::arg("min_samples_partition") = defaults.min_samples_partition,
             py::arg("partition_inner_rounds") = defaults.partition_inner_rounds,
             py::arg("orma_inner_rounds") = defaults.orma_inner_rounds,
             py::arg("refit_interval") = defaults.refit_interval,
             py::arg("orma_model") = "orma",
             py::arg("use_coop_weights") = defaults.use_coop_weights,
             py::arg("use_t_feature") = defaults.use_t_feature,
             py::arg("split_thresholds") = "bins",
             py::arg("bounded_extrapolation") = defaults.bounded_extrapolation,
             py::arg("newton_steps") = defaults.newton_steps,
             py::arg("residual_target") = "signed",
             py::arg("min_split_gain") = defaults.min_split_gain,
             py::arg("standardize") = defaults.standardize,
             py::arg("auto_sizing") = "gain",
             py::arg("prune_partitions") = defaults.prune_partitions,
             py::arg("constant_partitions") = defaults.constant_partitions,
             py::arg("min_partition_hessian") = defaults.min_partition_hessian,
             py::arg("missing_indicators") = defaults.missing_indicators,
             py::arg("n_jobs") = py::none(),
             py::arg("categorical_features") = std::vector<std::int32_t>{})
        .def("to_dict", &to_dict, "The options as keyword arguments of the constructor.")
        .def("__eq__", [](const BoostOptions& a, const BoostOptions& b) { return to_dict(a).equal(to_dict(b)); })
        .def("__repr__",
             [](const BoostOptions& o) {
                 // Writes the options in the order to_dict inserts them. Values go through
                 // Python's repr, which quotes text: objective='squared_error', n_rounds=50. The
                 // result therefore reads as a constructor call.
                 std::string text = "Options(";
                 bool first = true;
                 for (const auto& [name, value] : to_dict(o)) {
                     if (!first) text += ", ";
                     text += py::str(name).cast<std::string>();
                     text += "=";
                     text += py::repr(value).cast<std::string>();
                     first = false;
                 }
                 return text + ")";
             })
        .def(py::pickle([](const BoostOptions& o) { return to_dict(o); },
                        [](const py::dict& d) { return from_dict(d); }));
    // Every option as a read-only attribute of the same name.
    for (const auto& [name, value] : to_dict(defaults)) {
        // An owned copy, captured by value below: the getter is called long after this loop and
        // its temporary dict are gone. Only the names of the defaults are used here, not their
        // values.
        const std::string key = py::str(name);
        // Each read builds the whole dict and picks one entry, so changing a returned list, such
        // as categorical_features, does not alter the options.
        options.def_property_readonly(key.c_str(), [key](const BoostOptions& o) -> py::object {
            const py::dict d = to_dict(o);
            // The lambda's declared return type turns the dict accessor into an object holding its
            // own reference before d is destroyed.
            return d[key.c_str()];
        });
    }
}

}  // namespace tessaform_bindings
