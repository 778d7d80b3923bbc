/*
 * Translates fitting options between user-written names, enumerations and partitioner parameters,
 * and refuses values a fit cannot use. One constant table per enumeration serves both directions,
 * so name_of and the parse functions agree on spelling. A BoostOptions filled by the caller or by
 * options_from_config goes through check_fit_limits or the stricter check_ranges, which calls it
 * first. check_categorical relies on the order check_ranges establishes, and partitioner_params on
 * y_weight having been bounded by either check. Refusals are thrown as std::invalid_argument, and
 * the functions keep no mutable state.
 */
#include "tessaform/options.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "orma/parallel.hpp"

namespace tessaform {

namespace {

// Pairs of name and value, searched linearly. The row order is also the order in which a refusal
// lists the accepted names.
template <class Enum, std::size_t N>
using NameTable = std::array<std::pair<const char*, Enum>, N>;

constexpr NameTable<Objective, 3> kObjectives{{
    {"squared_error", Objective::SquaredError},
    {"logistic", Objective::Logistic},
    {"softmax", Objective::Softmax},
}};
constexpr NameTable<Learner, 3> kLearners{{
    {"ridge", Learner::Ridge},
    {"ols", Learner::Ols},
    {"lasso", Learner::Lasso},
}};
constexpr NameTable<SplitThresholds, 2> kSplitThresholds{{
    {"bins", SplitThresholds::Bins},
    {"distinct_quantiles", SplitThresholds::DistinctQuantiles},
}};
constexpr NameTable<ResidualTarget, 2> kResidualTargets{{
    {"signed", ResidualTarget::Signed},
    {"abs_deviation", ResidualTarget::AbsDeviation},
}};
constexpr NameTable<AutoSizing, 2> kAutoSizings{{
    {"gain", AutoSizing::Gain},
    {"orma", AutoSizing::Orma},
}};
constexpr NameTable<PartitionerModel, 5> kPartitionerModels{{
    {"orma", PartitionerModel::Orma},
    {"tira", PartitionerModel::Tira},
    {"fast_orma", PartitionerModel::FastOrma},
    {"fast_tira", PartitionerModel::FastTira},
    {"pyramid_tira", PartitionerModel::PyramidTira},
}};

template <class Enum, std::size_t N>
const char* name_in(const NameTable<Enum, N>& table, Enum value) {
    for (const auto& [name, v] : table) {
        if (v == value) return name;
    }
    // Reached when the value has no row in the table, such as an integer cast to the enumeration,
    // so a message can still be built from the result.
    return "?";
}

// The result points into the table itself, so it stays valid only because the tables have static
// storage; a temporary table would leave it dangling.
template <class Enum, std::size_t N>
const Enum* find_name(const NameTable<Enum, N>& table, std::string_view name) {
    for (const auto& entry : table) {
        if (name == entry.first) return &entry.second;
    }
    return nullptr;
}

template <class Enum, std::size_t N>
Enum parse(const NameTable<Enum, N>& table, const char* option, std::string_view name) {
    if (const Enum* found = find_name(table, name)) return *found;
    // The list is built only on failure. For auto_sizing given "Gain", the message reads:
    // auto_sizing must be one of 'gain', 'orma', got 'Gain'.
    std::string accepted;
    for (const auto& entry : table) {
        accepted += accepted.empty() ? "" : ", ";
        accepted += std::string("'") + entry.first + "'";
    }
    throw std::invalid_argument(std::string(option) + " must be one of " + accepted + ", got '" + std::string(name) +
                                "'");
}

// Unlike parse, an unknown name is not reported: the caller gets the fallback and cannot tell it
// from a name that matched.
template <class Enum, std::size_t N>
Enum parse_leniently(const NameTable<Enum, N>& table, std::string_view name, Enum fallback) {
    const Enum* found = find_name(table, name);
    return found != nullptr ? *found : fallback;
}

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

void check_at_most(const char* name, std::int32_t value, std::int32_t limit) {
    if (value > limit) {
        refuse(std::string(name) + " must be <= " + std::to_string(limit) + ", got " + std::to_string(value));
    }
}

void check_at_least(const char* name, std::int32_t value, std::int32_t floor) {
    if (value < floor) {
        refuse(std::string(name) + " must be >= " + std::to_string(floor) + ", got " + std::to_string(value));
    }
}

void check_finite(const char* name, double value) {
    if (!std::isfinite(value)) refuse(std::string(name) + " must be finite, got " + show_double(value));
}

void check_non_negative(const char* name, double value) {
    // The negated comparison also refuses NaN, for which value >= 0.0 is false. Positive infinity
    // passes, so an option that must be finite needs check_finite as well.
    if (!(value >= 0.0)) refuse(std::string(name) + " must be >= 0, got " + show_double(value));
}

// -1 (the default) or a positive count.
void check_size(const char* name, std::int32_t value) {
    // 0 is refused here, although partitioner_params would treat it like -1.
    if (value != -1 && value < 1) {
        refuse(std::string(name) + " must be -1 or >= 1, got " + std::to_string(value));
    }
}

}  // namespace

std::string show_double(double value) {
    // The shortest form of a double takes at most 24 characters, as in -1.7976931348623157e+308,
    // so to_chars cannot run out of room. It writes no terminating null, hence the string is built
    // from the two pointers.
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

const char* name_of(Objective objective) { return name_in(kObjectives, objective); }
const char* name_of(Learner learner) { return name_in(kLearners, learner); }
const char* name_of(PartitionerModel model) { return name_in(kPartitionerModels, model); }
const char* name_of(SplitThresholds rule) { return name_in(kSplitThresholds, rule); }
const char* name_of(ResidualTarget target) { return name_in(kResidualTargets, target); }
const char* name_of(AutoSizing sizing) { return name_in(kAutoSizings, sizing); }

Objective parse_objective(std::string_view name) { return parse(kObjectives, "objective", name); }
Learner parse_learner(std::string_view name) { return parse(kLearners, "base_learner", name); }
PartitionerModel parse_partitioner_model(std::string_view name) {
    return parse(kPartitionerModels, "orma_model", name);
}
SplitThresholds parse_split_thresholds(std::string_view name) {
    return parse(kSplitThresholds, "split_thresholds", name);
}
ResidualTarget parse_residual_target(std::string_view name) { return parse(kResidualTargets, "residual_target", name); }
AutoSizing parse_auto_sizing(std::string_view name) { return parse(kAutoSizings, "auto_sizing", name); }

// Copies the record without checking any range. Fields not assigned here keep their BoostOptions
// defaults, among them n_classes at 0, so after passing Softmax a caller has to set n_classes
// before check_fit_limits accepts the result.
BoostOptions options_from_config(const TessaformConfig& cfg, Objective objective) {
    BoostOptions o;
    o.objective = objective;
    o.n_rounds = cfg.n_rounds;
    o.learning_rate = cfg.learning_rate;
    o.y_weight = cfg.y_weight;
    o.orma_min_samples_leaf = cfg.orma_min_samples_leaf;
    o.orma_n_partitions = cfg.orma_n_partitions;
    o.base_learner = parse_leniently(kLearners, cfg.base_learner, Learner::Ridge);
    o.alpha = cfg.alpha;
    o.min_samples_partition = cfg.min_samples_partition;
    o.partition_inner_rounds = cfg.partition_inner_rounds;
    o.orma_inner_rounds = cfg.orma_inner_rounds;
    o.refit_interval = cfg.refit_interval;
    o.orma_model = parse_leniently(kPartitionerModels, cfg.orma_model, PartitionerModel::Orma);
    o.use_coop_weights = cfg.use_coop_weights;
    o.use_t_feature = cfg.use_t_feature;
    // From here on the values are fixed rather than read from the record. Several differ from the
    // BoostOptions defaults, such as min_split_gain at 0 instead of 10, so dropping an assignment
    // would silently change the fit.
    o.split_thresholds = SplitThresholds::DistinctQuantiles;
    o.bounded_extrapolation = false;
    o.missing_values = false;
    o.newton_steps = false;
    o.residual_target = ResidualTarget::AbsDeviation;
    o.min_split_gain = 0.0;
    o.auto_sizing = AutoSizing::Orma;
    o.prune_partitions = false;
    o.constant_partitions = false;
    o.min_partition_hessian = 0.0;
    o.standardize = false;
    o.relative_tie = 0.0;
    o.bin_squares = true;
    o.relative_floors = false;
    return o;
}

void check_fit_limits(const BoostOptions& o) {
    check_at_least("n_rounds", o.n_rounds, 0);
    check_at_least("orma_inner_rounds", o.orma_inner_rounds, 0);
    check_at_most("n_rounds", o.n_rounds, kMaxRounds);
    check_at_most("orma_inner_rounds", o.orma_inner_rounds, kMaxOrmaInnerRounds);
    // Only the upper limit is tested here; 0 or a negative count passes and is refused by
    // check_ranges alone.
    check_at_most("partition_inner_rounds", o.partition_inner_rounds, kMaxPartitionInnerRounds);
    if (o.objective == Objective::Softmax) {
        check_at_least("n_classes", o.n_classes, 2);
        check_at_most("n_classes", o.n_classes, kMaxClasses);
    } else if (o.n_classes != 0) {
        refuse(std::string("n_classes is for the softmax objective only; the ") + name_of(o.objective) +
               " objective takes 0, got " + std::to_string(o.n_classes));
    }
    // A rate or penalty that is not a finite number makes a model of NaN
    // scores, or one that ignores the data.
    check_finite("learning_rate", o.learning_rate);
    check_finite("alpha", o.alpha);
    // The partitioner takes y_weight as a 32-bit float: a value beyond that
    // range has no float to become (converting it is undefined behaviour).
    if (!(std::abs(o.y_weight) <= static_cast<double>(std::numeric_limits<float>::max()))) {
        refuse("y_weight must be finite and within the range of a 32-bit float, got " + show_double(o.y_weight));
    }
}

void check_ranges(const BoostOptions& o) {
    // Runs first because the checks below build on it: learning_rate and alpha are already known
    // to be finite, so they need only the sign test. min_split_gain and min_partition_hessian are
    // not covered there and get both tests.
    check_fit_limits(o);
    check_non_negative("learning_rate", o.learning_rate);
    if (!(o.y_weight >= 0.0 && o.y_weight <= 1.0)) {
        refuse("y_weight must lie in [0, 1], got " + show_double(o.y_weight));
    }
    check_size("orma_min_samples_leaf", o.orma_min_samples_leaf);
    check_size("orma_n_partitions", o.orma_n_partitions);
    check_non_negative("alpha", o.alpha);
    check_finite("min_split_gain", o.min_split_gain);
    check_non_negative("min_split_gain", o.min_split_gain);
    check_finite("min_partition_hessian", o.min_partition_hessian);
    check_non_negative("min_partition_hessian", o.min_partition_hessian);
    check_at_least("min_samples_partition", o.min_samples_partition, 1);
    check_at_least("partition_inner_rounds", o.partition_inner_rounds, 1);
    check_at_least("orma_inner_rounds", o.orma_inner_rounds, 1);
    check_at_least("refit_interval", o.refit_interval, 0);
    for (std::size_t k = 0; k < o.categorical_features.size(); ++k) {
        const std::int32_t j = o.categorical_features[k];
        // Comparing each index with its predecessor rules out duplicates as well as disorder: {2,
        // 5, 5} is refused at the third entry. The k > 0 test must come first, since the first
        // entry has no predecessor.
        if (j < 0 || (k > 0 && j <= o.categorical_features[k - 1])) {
            refuse("categorical_features must be strictly ascending column indices >= 0, got " + std::to_string(j));
        }
    }
}

void check_categorical(const BoostOptions& o, std::int64_t n_features) {
    if (o.categorical_features.empty()) return;
    // Looks only at the last index, which is the largest provided the list is ascending, as
    // check_ranges requires. The early return above keeps back() from being called on an empty
    // vector.
    if (o.categorical_features.back() >= n_features) {
        refuse("categorical feature " + std::to_string(o.categorical_features.back()) + " outside the " +
               std::to_string(n_features) + " columns of X");
    }
    // Asks the derived parameters instead of listing models, so the switch in partitioner_params
    // alone decides which criterion a model uses. Orma and FastOrma pass; the three Tira variants
    // are refused.
    if (partitioner_params(o).l1_split == 1) {
        refuse(std::string("categorical features need a partitioner with the squared-error split criterion; "
                           "orma_model='") +
               name_of(o.orma_model) + "' splits on absolute deviations");
    }
    if (o.design_is_augmented()) {
        refuse("categorical features cannot be used with use_coop_weights or use_t_feature");
    }
}

orma::OrmaParams partitioner_params(const BoostOptions& o) {
    orma::OrmaParams p;
    // A count of 8 gives n_partitions 8 with auto_size false; -1 gives the default 50 with
    // auto_size true.
    p.n_partitions = o.orma_n_partitions > 0 ? o.orma_n_partitions : kDefaultPartitions;
    p.min_samples_leaf = o.orma_min_samples_leaf > 0 ? o.orma_min_samples_leaf : kDefaultMinSamplesLeaf;
    p.max_depth = kTreeMaxDepth;
    p.n_bins = kBinsPerFeature;
    // This conversion is defined only for values within float range, so check_fit_limits has to
    // run before this function, and so before check_categorical with a non-empty list.
    p.y_weight = static_cast<float>(o.y_weight);
    p.auto_size = !(o.orma_n_partitions > 0);
    p.small_leaves = o.auto_sizing == AutoSizing::Gain;
    p.consistent_thresholds = o.split_thresholds == SplitThresholds::Bins;
    p.signed_residuals = o.residual_target == ResidualTarget::Signed;
    p.min_split_gain = o.min_split_gain;
    p.n_threads = orma::threads_for_jobs(o.n_jobs);
    p.relative_tie = o.relative_tie;
    p.bin_squares = o.bin_squares;
    p.relative_floors = o.relative_floors;
    p.missing_values = o.missing_values;
    // The models differ only in these three fields, and robust and l1_split change together. There
    // is no default case: a value outside the enumeration leaves the fields as OrmaParams
    // initialised them, and a new model needs its own case.
    switch (o.orma_model) {
        case PartitionerModel::Orma:
            p.target_mode = 0, p.robust = 0, p.l1_split = 0;
            break;
        case PartitionerModel::Tira:
            p.target_mode = 0, p.robust = 1, p.l1_split = 1;
            break;
        case PartitionerModel::FastOrma:
            p.target_mode = 2, p.robust = 0, p.l1_split = 0;
            break;
        case PartitionerModel::FastTira:
            p.target_mode = 2, p.robust = 1, p.l1_split = 1;
            break;
        case PartitionerModel::PyramidTira:
            p.target_mode = 1, p.robust = 1, p.l1_split = 1;
            break;
    }
    return p;
}

}  // namespace tessaform
