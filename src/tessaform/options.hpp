// Boosting options parsed into enumerations: what a fit reads, once, instead
// of comparing option strings in every round.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orma/orma_params.hpp"
#include "tessaform/records.hpp"

namespace tessaform {

// The loss a booster minimises.
enum class Objective : std::uint32_t {
    SquaredError = 0,  // regression
    Logistic = 1,      // binary classification on targets 0 and 1
    Softmax = 2,       // classification on targets 0, ..., n_classes - 1: one raw score per class
};

// The linear model fitted inside each partition.
enum class Learner : std::uint32_t { Ridge = 0, Ols = 1, Lasso = 2 };

// The partitioner variant: whitening, split target and split criterion.
enum class PartitionerModel : std::uint32_t { Orma = 0, Tira = 1, FastOrma = 2, FastTira = 3, PyramidTira = 4 };

// Where a partitioner divides a node at a chosen split of a binned feature.
enum class SplitThresholds : std::uint32_t {
    // At the boundary of the bins the split was scored on: the node's rows
    // go exactly where the split's score counted them.
    Bins = 0,
    // At a quantile of the feature's distinct values, which on columns with
    // repeated values can divide the rows otherwise than the split was
    // scored (the _tessaform_cpp rule).
    DistinctQuantiles = 1,
};

// How partitioners size their trees when no partition count is given.
enum class AutoSizing : std::uint32_t {
    // Leaves of at least 20 rows, as many as the rows allow (up to 1500);
    // min_split_gain keeps the splits that the residuals call for, and
    // prune_partitions the partitions whose models earn their parameters.
    Gain = 0,
    // Leaves of at least max(5, 80 d / 3) rows, at most max(30, min(1500,
    // 3 n / (2 leaf size))) of them (the _tessaform_cpp rule).
    Orma = 1,
};

// How the boosting residuals enter the partitioners' split target.
enum class ResidualTarget : std::uint32_t {
    Signed = 0,        // the residuals themselves
    AbsDeviation = 1,  // their distance from the median residual (the _tessaform_cpp rule)
};

// Largest counts a fit accepts. Larger values cannot be meant: they would
// keep a fit running for days or hold more partitioners than any memory.
// - A million rounds already store a million stages.
// - Every partitioner of a round that has two or more partitions at least
//   doubles the range of the combined ids, which must stay below 2^31: at
//   most 30 of them can split, so among more than 30 some add nothing.
// - Each inner round refits what the previous ones left unexplained; after a
//   few dozen the fits only add rounding noise.
constexpr std::int32_t kMaxRounds = 1'000'000;
constexpr std::int32_t kMaxOrmaInnerRounds = 30;
constexpr std::int32_t kMaxPartitionInnerRounds = 10'000;
// Every class of a softmax model stores a stage per round.
constexpr std::int32_t kMaxClasses = 100'000;

// Partitioner sizes the boosting rounds use.
constexpr std::int32_t kTreeMaxDepth = 10;
constexpr std::int32_t kBinsPerFeature = 32;
constexpr std::int32_t kDefaultPartitions = 50;      // when a positive count asks for fixed sizing
constexpr std::int32_t kDefaultMinSamplesLeaf = 20;  // likewise

struct BoostOptions {
    Objective objective = Objective::SquaredError;
    std::int32_t n_rounds = 100;
    // Softmax: the number of classes K >= 2, each fitted with its own
    // partitioners and partition models every round. 0 for other objectives.
    std::int32_t n_classes = 0;
    double learning_rate = 0.1;
    double y_weight = 1.0;
    std::int32_t orma_min_samples_leaf = -1;  // <= 0: the partitioner's default
    std::int32_t orma_n_partitions = -1;      // <= 0: automatic sizing
    Learner base_learner = Learner::Ridge;
    double alpha = 5.0;
    std::int32_t min_samples_partition = 5;
    std::int32_t partition_inner_rounds = 1;
    std::int32_t orma_inner_rounds = 1;
    std::int32_t refit_interval = 0;  // <= 0: a fresh partitioner every round
    PartitionerModel orma_model = PartitionerModel::Orma;
    bool use_coop_weights = false;
    bool use_t_feature = false;
    SplitThresholds split_thresholds = SplitThresholds::Bins;
    // Clip every design value at prediction to the range the row's partition
    // saw in training: a row far outside the training data gets a bounded
    // prediction instead of a linear model's extrapolation.
    bool bounded_extrapolation = true;
    // Log-loss objectives (logistic, softmax): fit each round's partition
    // models to the Newton step, gradient / hessian with the hessians as row
    // weights, instead of to the gradient itself (no effect on squared
    // error, whose hessian is 1).
    bool newton_steps = true;
    ResidualTarget residual_target = ResidualTarget::Signed;
    // A partitioner splits a node only where the split reduces the squared
    // error of the split target by at least this many times its variance in
    // the node (0: whatever the gain).
    double min_split_gain = 10.0;
    AutoSizing auto_sizing = AutoSizing::Gain;
    // Prune every round's partition tree back to the partitions whose ridge
    // models score better, by generalised cross-validation, than one model
    // on the rows of their parent (see prune_tree). Part of the automatic
    // sizing (orma_n_partitions <= 0), for the ridge and ols learners in
    // rounds of one partitioner grown afresh (orma_inner_rounds 1,
    // refit_interval 0): see prunes().
    bool prune_partitions = true;
    // With pruning: a partition of a pruned tree predicts one value (the
    // weighted mean of its targets) where that scores better, by the same
    // criterion, than its ridge model, and the pruning compares its parent
    // with it at the cost of one parameter (a tree of one leaf keeps its
    // linear model). Where the partitions' linear models cannot earn their
    // parameters (many columns, few rows), the partitions can still divide
    // the rows as a regression tree's leaves do.
    bool constant_partitions = false;
    // With pruning: the least sum of the rows' weights in the models' fits
    // (sample weights times, with newton_steps, the loss's hessians; the
    // sample weights alone otherwise) that a partition must have. A split
    // with a child below it is undone. A classifier's hessians p (1 - p) are
    // near 0 on the rows it already classifies with confidence, so a small
    // partition of such rows, or one that isolates a few misclassified rows,
    // carries too little weight for a model, however many rows it has.
    double min_partition_hessian = 0.0;
    // Fit every partition's penalised model on its design columns
    // standardised (weighted mean 0, standard deviation 1), mapping the
    // coefficients back to the columns' own units: the penalty then treats
    // every feature alike, whatever its units.
    bool standardize = true;
    // Threads a fit may use, as n_jobs reads in the Python libraries: k > 0
    // threads, -1 all the machine has, -2 all but one, and so on (0: all).
    // Not a property of the model: a fit gives the same model bit for bit
    // whatever the count.
    std::int32_t n_jobs = 1;
    // Accept missing values (NaN) in X: the partitioners route them (a bin
    // of their own, a learnt side at every split), and the partition models
    // see, for a missing value, the mean of the partition's training values
    // of that feature, with a missing-indicator column for every feature
    // that had missing values in training. False refuses NaN at fit, and
    // NaN at prediction goes right at every split and gives NaN (the
    // _tessaform_cpp rule). Like n_jobs, not part of a model file: a model
    // read back takes missing values.
    bool missing_values = true;
    // Give the partition models one indicator column per feature with
    // missing values in training (1 where the row's value is missing). Off
    // by default: the partitioners already send missing values their own
    // way, and on values missing at random the extra columns only add
    // variance to the small partitions' fits.
    bool missing_indicators = false;
    // Split gains within this times the node's squared error of each other
    // tie, the first candidate in the search order winning, so that gains
    // equal in exact arithmetic give the same split whatever the order of
    // the sums (0: the largest computed gain wins, the _tessaform_cpp rule).
    // Not part of a model file: it decides a fit, not a prediction.
    double relative_tie = 1e-10;
    // Split gains from histograms with sums of squares, as differences of
    // squared errors (the _tessaform_cpp rule), or from counts and sums
    // alone: the same gains in exact arithmetic, from histograms half the
    // size, filled in about half the time. Not part of a model file either.
    bool bin_squares = false;
    // Spreads of columns and split targets judged against the values' own
    // magnitude, and columns too wide or narrow to square refused (see
    // OrmaParams::relative_floors); false keeps the fixed floors (the
    // _tessaform_cpp rule). Not part of a model file either.
    bool relative_floors = true;
    // Columns of X (ascending indices) whose values are category codes 0 ...
    // 254 (NaN: missing) rather than quantities. The
    // partitioners split them into sets of categories; the partition models
    // leave them out (their design columns are 0), so a category reaches the
    // prediction through the partitions it leads to.
    std::vector<std::int32_t> categorical_features;

    // Number of partitioners per round: orma_inner_rounds, at least 1.
    std::int32_t partitioners_per_round() const { return orma_inner_rounds > 1 ? orma_inner_rounds : 1; }
    // Raw scores per row, and stages per round: one per class for softmax, else 1.
    std::int32_t n_outputs() const { return objective == Objective::Softmax ? n_classes : 1; }
    bool design_is_augmented() const { return use_coop_weights || use_t_feature; }
    // Whether the rounds' partition trees are pruned: the effective
    // parameters of a ridge model need a positive penalty (ols has one).
    bool prunes() const {
        return prune_partitions && orma_n_partitions <= 0 && base_learner != Learner::Lasso &&
               (base_learner == Learner::Ols || alpha > 0.0) && partitioners_per_round() == 1 && refit_interval <= 0;
    }
};

// Names as users write them ("ridge", "fast_orma", "squared_error", ...).
const char* name_of(Objective objective);
const char* name_of(Learner learner);
const char* name_of(PartitionerModel model);
const char* name_of(SplitThresholds rule);
const char* name_of(ResidualTarget target);
const char* name_of(AutoSizing sizing);

// Exact, case-sensitive names. Throw std::invalid_argument naming the option,
// the value and the accepted names.
Objective parse_objective(std::string_view name);
Learner parse_learner(std::string_view name);
PartitionerModel parse_partitioner_model(std::string_view name);
SplitThresholds parse_split_thresholds(std::string_view name);
ResidualTarget parse_residual_target(std::string_view name);
AutoSizing parse_auto_sizing(std::string_view name);

// Options of the configuration record, read leniently: an unknown learner
// name is ridge and an unknown partitioner name is "orma". Splits are made at
// the quantiles of the distinct values, extrapolation is unbounded, the
// classifier fits gradients, the residuals enter the split target as their
// absolute deviation, any split gain is enough, trees are sized by the
// partitioner's own rule, the learners see the columns in their own units,
// missing values are refused and the largest computed split gain wins.
BoostOptions options_from_config(const TessaformConfig& cfg, Objective objective);

// Checks that a fit can run on these options at all: counts that are not
// negative and not beyond the limits above, finite rates, a y_weight that
// a 32-bit float can hold, and a class count in [2, kMaxClasses] for softmax
// (0 for other objectives). Values inside these bounds keep whatever meaning
// the fit gives them. Throws std::invalid_argument.
void check_fit_limits(const BoostOptions& options);

// Checks every option against its documented range (check_fit_limits, and
// also: learning_rate and alpha >= 0, y_weight in [0, 1], sizes -1 or
// positive, min_samples_partition and partition_inner_rounds >= 1,
// refit_interval >= 0). Throws std::invalid_argument naming the option.
void check_ranges(const BoostOptions& options);

// Checks the categorical features against a fit on n_features columns:
// indices within 0 ... n_features - 1, and options that can split them (a
// partitioner with the squared-error criterion, a design without
// cooperation weights or interaction column). Throws std::invalid_argument.
void check_categorical(const BoostOptions& options, std::int64_t n_features);

// The partitioner parameters every round of a fit uses.
orma::OrmaParams partitioner_params(const BoostOptions& options);

// A double as a message shows it: the shortest digits that read back as the
// same value ("1e+300", "0.5"), or "nan", "inf", "-inf".
std::string show_double(double value);

}  // namespace tessaform
