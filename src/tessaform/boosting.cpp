// The boosting fit loop shared by the regressor and the classifier.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "orma/feature_space.hpp"
#include "tessaform/model.hpp"
#include "tessaform/partition_output.hpp"

namespace tessaform {

namespace {

// Largest counts a fit accepts. Larger values cannot be meant: they would
// keep a fit running for days or hold more partitioners than any memory.
// - A million rounds already store a million stages (about a kilobyte each
//   even on a handful of rows, plus 4 bytes per training row).
// - Every partitioner of a round that has two or more partitions at least
//   doubles the range of the combined ids, which must stay below 2^31: at most
//   30 of them can split, so among more than 30 some add nothing.
// - Each inner round refits what the previous ones left unexplained; after a
//   few dozen the fits only add rounding noise.
constexpr std::int32_t kMaxRounds = 1'000'000;
constexpr std::int32_t kMaxOrmaInnerRounds = 30;
constexpr std::int32_t kMaxPartitionInnerRounds = 10'000;

void check_at_most(const char* name, std::int32_t value, std::int32_t limit) {
    if (value > limit) {
        throw std::invalid_argument(std::string(name) + " must be <= " + std::to_string(limit) +
                                    ", got " + std::to_string(value));
    }
}

// A double as a message shows it: the shortest digits that read back as the
// same value ("1e+300", "0.5"), or "nan", "inf", "-inf".
std::string show(double value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

void check_finite(const char* name, double value) {
    if (!std::isfinite(value)) {
        throw std::invalid_argument(std::string(name) + " must be finite, got " + show(value));
    }
}

// The training rows grouped by combined partition id: groups in ascending id
// order, rows ascending within each group.
struct PartitionGroups {
    std::vector<std::int32_t> ids;        // distinct ids, ascending
    std::vector<std::size_t> offsets;     // group k is order[offsets[k] .. offsets[k + 1])
    std::vector<std::int32_t> order;      // row indices
    std::vector<std::int32_t> group_of;   // group index of every row

    std::vector<std::size_t> position;    // where every row stands in `order`

    std::size_t size(std::size_t k) const { return offsets[k + 1] - offsets[k]; }

    // Writes the n values of src, reordered group by group, to dst (group k
    // occupies dst[offsets[k] ... offsets[k + 1] - 1]). Values are scattered
    // to their places while src is read in order: within a group they arrive
    // in ascending row order, so every group's region is written
    // sequentially.
    void scatter(const double* src, double* dst) const {
        for (std::size_t i = 0; i < position.size(); ++i) dst[position[i]] = src[i];
    }
};

// `id_bound` is the product of the stage's radices: every id lies below it.
PartitionGroups group_rows(const PartitionIds& ids, std::int64_t id_bound) {
    const std::size_t n = ids.size();
    PartitionGroups g;
    g.order.resize(n);
    g.group_of.resize(n);
    if (id_bound <= std::max<std::int64_t>(2 * static_cast<std::int64_t>(n), 1 << 16)) {
        // Counting sort over the id range.
        std::vector<std::size_t> start(static_cast<std::size_t>(id_bound) + 1, 0);
        for (const std::int32_t id : ids) ++start[static_cast<std::size_t>(id) + 1];
        std::vector<std::int32_t> group_index(static_cast<std::size_t>(id_bound), -1);
        for (std::size_t id = 0; id < static_cast<std::size_t>(id_bound); ++id) {
            if (start[id + 1] > 0) {
                group_index[id] = static_cast<std::int32_t>(g.ids.size());
                g.ids.push_back(static_cast<std::int32_t>(id));
            }
            start[id + 1] += start[id];
        }
        for (std::size_t i = 0; i < n; ++i) {
            const auto id = static_cast<std::size_t>(ids[i]);
            g.order[start[id]++] = static_cast<std::int32_t>(i);
            g.group_of[i] = group_index[id];
        }
    } else {
        // Sparse ids (several partitioners with large radices): sort the rows.
        for (std::size_t i = 0; i < n; ++i) g.order[i] = static_cast<std::int32_t>(i);
        std::stable_sort(g.order.begin(), g.order.end(),
                         [&ids](std::int32_t a, std::int32_t b) { return ids[static_cast<std::size_t>(a)] < ids[static_cast<std::size_t>(b)]; });
        for (const std::int32_t r : g.order) {
            if (g.ids.empty() || g.ids.back() != ids[static_cast<std::size_t>(r)]) g.ids.push_back(ids[static_cast<std::size_t>(r)]);
            g.group_of[static_cast<std::size_t>(r)] = static_cast<std::int32_t>(g.ids.size() - 1);
        }
    }
    g.offsets.assign(g.ids.size() + 1, 0);
    for (const std::int32_t k : g.group_of) ++g.offsets[static_cast<std::size_t>(k) + 1];
    for (std::size_t k = 0; k < g.ids.size(); ++k) g.offsets[k + 1] += g.offsets[k];
    g.position.resize(n);
    for (std::size_t p = 0; p < n; ++p) g.position[static_cast<std::size_t>(g.order[p])] = p;
    return g;
}

}  // namespace

void TessaformBase::validate_fit_inputs(const Eigen::MatrixXd& X, const Eigen::VectorXd& y) const {
    // Rows are indexed with 32-bit ints throughout the fit (partition
    // members, tree nodes, partition sizes).
    if (X.rows() > std::numeric_limits<std::int32_t>::max()) {
        throw std::invalid_argument("X has " + std::to_string(X.rows()) + " rows, more than a fit can take (" +
                                    std::to_string(std::numeric_limits<std::int32_t>::max()) + ")");
    }
    if (X.rows() != y.size()) {
        throw std::invalid_argument("X has " + std::to_string(X.rows()) + " rows but y has " +
                                    std::to_string(y.size()) + " values");
    }
    if (cfg_.n_rounds < 0) {
        throw std::invalid_argument("n_rounds must be >= 0, got " + std::to_string(cfg_.n_rounds));
    }
    if (cfg_.orma_inner_rounds < 0) {
        throw std::invalid_argument("orma_inner_rounds must be >= 0, got " +
                                    std::to_string(cfg_.orma_inner_rounds));
    }
    check_at_most("n_rounds", cfg_.n_rounds, kMaxRounds);
    check_at_most("orma_inner_rounds", cfg_.orma_inner_rounds, kMaxOrmaInnerRounds);
    check_at_most("partition_inner_rounds", cfg_.partition_inner_rounds, kMaxPartitionInnerRounds);
    // A rate or penalty that is not a finite number makes a model of NaN
    // scores, or one that ignores the data.
    check_finite("learning_rate", cfg_.learning_rate);
    check_finite("alpha", cfg_.alpha);
    // The partitioner takes y_weight as a 32-bit float: a value beyond that
    // range has no float to become (converting it is undefined behaviour).
    if (!(std::abs(cfg_.y_weight) <= static_cast<double>(std::numeric_limits<float>::max()))) {
        throw std::invalid_argument("y_weight must be finite and within the range of a 32-bit float, got " +
                                    show(cfg_.y_weight));
    }
    if (X.rows() == 0 && cfg_.n_rounds == 0) {
        // Without rounds nothing else would notice; the mean of no targets is
        // not a number and would make a model of NaNs.
        throw std::invalid_argument("Need at least 1 sample");
    }
    if (!X.allFinite()) throw std::invalid_argument("X contains NaN or infinity");
    if (!y.allFinite()) throw std::invalid_argument("y contains NaN or infinity");
}

TessaformBase& TessaformBase::fit(const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
    validate_fit_inputs(X, y);
    const Eigen::Index n = X.rows();
    const std::int32_t n_rounds = cfg_.n_rounds;

    // Everything is built in locals and committed at the end, so a fit that
    // throws leaves the estimator (and a model fitted before) untouched.
    std::vector<Stage> stages;
    std::vector<PartitionSizes> sizes;
    stages.reserve(static_cast<std::size_t>(n_rounds));
    sizes.reserve(static_cast<std::size_t>(n_rounds));
    std::shared_ptr<orma::ORMA> persistent;

    const double base = init_score(y);
    Eigen::VectorXd F = Eigen::VectorXd::Constant(n, base);

    // What the partitioners derive from X alone is the same in every round:
    // build it once and share it.
    std::shared_ptr<const orma::FeatureSpace> features;
    if (n_rounds > 0) features = orma::FeatureSpace::build(X, make_partitioner_params());

    // Memory reused by every round: the growths' scratch and the design rows,
    // residuals and weights grouped by partition.
    orma::GrowthWorkspace workspace;
    Eigen::MatrixXd grouped_design;
    Eigen::VectorXd grouped_r;
    Eigen::VectorXd grouped_w;
    for (std::int32_t round = 0; round < n_rounds; ++round) {
        const Eigen::VectorXd r = pseudo_residuals(y, F);
        const Eigen::VectorXd w = sample_weights(F);
        StagePartitioners parts = build_stage_partitioners(round, features, r, persistent, &workspace);

        Stage stage;
        stage.ormas = std::move(parts.ormas);
        stage.radices = std::move(parts.radices);
        Eigen::MatrixXd augmented;
        if (design_is_augmented()) augmented = build_design(X, *stage.ormas[0], stage);
        const Eigen::MatrixXd& D = design_is_augmented() ? augmented : X;

        const PartitionGroups groups = group_rows(parts.ids, stage.id_bound());
        // Design rows, residuals and weights grouped by partition, so that
        // each partition's block is one contiguous range of rows.
        grouped_design.resize(n, D.cols());
        for (Eigen::Index j = 0; j < D.cols(); ++j) groups.scatter(D.col(j).data(), grouped_design.col(j).data());
        grouped_r.resize(n);
        grouped_w.resize(n);
        groups.scatter(r.data(), grouped_r.data());
        groups.scatter(w.data(), grouped_w.data());

        PartitionSizes round_sizes;
        std::vector<const LocalFit*> group_fit(groups.ids.size());
        for (std::size_t k = 0; k < groups.ids.size(); ++k) {
            const auto first = static_cast<Eigen::Index>(groups.offsets[k]);
            const auto count = static_cast<Eigen::Index>(groups.size(k));
            round_sizes.emplace_hint(round_sizes.end(), groups.ids[k], static_cast<std::int32_t>(count));
            LocalFit fit;
            if (count < cfg_.min_samples_partition) {
                fit = LocalFit::fallback_for(D.cols());
            } else {
                const Eigen::MatrixXd design_rows = grouped_design.middleRows(first, count);
                fit = fit_partition(design_rows, grouped_r.segment(first, count), grouped_w.segment(first, count));
            }
            group_fit[k] = &stage.coeffs.emplace_hint(stage.coeffs.end(), groups.ids[k], std::move(fit))->second;
        }
        // The round's in-sample predictions, scaled by the learning rate.
        for (Eigen::Index i = 0; i < n; ++i) {
            const LocalFit& fit = *group_fit[static_cast<std::size_t>(groups.group_of[static_cast<std::size_t>(i)])];
            F[i] = F[i] + cfg_.learning_rate * partition_output(fit, D, i);
        }
        sizes.push_back(std::move(round_sizes));
        stages.push_back(std::move(stage));
    }

    base_score_ = base;
    stages_ = std::move(stages);
    partition_sizes_ = std::move(sizes);
    partitioner_ = std::move(persistent);
    n_features_ = X.cols();
    fitted_ = true;
    return *this;
}

}  // namespace tessaform
