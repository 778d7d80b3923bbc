#include "tessaform/booster.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "orma/feature_space.hpp"
#include "orma/parallel.hpp"
#include "tessaform/design.hpp"
#include "tessaform/learners.hpp"
#include "tessaform/losses.hpp"
#include "tessaform/partition_groups.hpp"
#include "tessaform/stage_partitioners.hpp"

namespace tessaform {

namespace {

void check_inputs(const BoostOptions& options, const InputMatrix& X, const Eigen::Ref<const Eigen::VectorXd>& y) {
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
    check_fit_limits(options);
    if (X.rows() == 0 && options.n_rounds == 0) {
        // Without rounds nothing else would notice; the mean of no targets is
        // not a number and would make a model of NaNs.
        throw std::invalid_argument("Need at least 1 sample");
    }
    if (!options.missing_values) {
        if (!X.allFinite()) throw std::invalid_argument("X contains NaN or infinity");
        if (!y.allFinite()) throw std::invalid_argument("y contains NaN or infinity");
        return;
    }
    if (X.array().isInf().any()) throw std::invalid_argument("X contains infinity");
    if (!y.allFinite()) throw std::invalid_argument("y contains NaN or infinity");
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        if (X.rows() > 0 && X.col(j).array().isNaN().all()) {
            throw std::invalid_argument("feature " + std::to_string(j) +
                                        " has no values: it is missing (NaN) in every row");
        }
    }
}

void check_weights(const InputMatrix& X, const Eigen::Ref<const Eigen::VectorXd>* w) {
    if (w == nullptr) return;
    if (w->size() != X.rows()) {
        throw std::invalid_argument("X has " + std::to_string(X.rows()) + " rows but sample_weight has " +
                                    std::to_string(w->size()) + " values");
    }
    // Written so that NaN fails too.
    if (!((w->array() > 0.0).all() && w->allFinite())) {
        throw std::invalid_argument("sample_weight must be positive and finite (drop the rows of weight 0)");
    }
}

const InputMatrix& checked(const BoostOptions& options, const InputMatrix& X, const Eigen::Ref<const Eigen::VectorXd>& y,
                           const Eigen::Ref<const Eigen::VectorXd>* w) {
    check_inputs(options, X, y);
    check_weights(X, w);
    return X;
}

}  // namespace

Booster::Booster(const BoostOptions& options, const InputMatrix& X, const Eigen::Ref<const Eigen::VectorXd>& y,
                 const Eigen::Ref<const Eigen::VectorXd>* sample_weight)
    : options_(options), X_(checked(options, X, y, sample_weight)), y_(y) {
    if (sample_weight != nullptr) sample_weight_ = *sample_weight;
    if (options.missing_values && X.hasNaN()) {
        row_has_missing_.resize(static_cast<std::size_t>(X.rows()));
        for (Eigen::Index i = 0; i < X.rows(); ++i) row_has_missing_[static_cast<std::size_t>(i)] = X.row(i).hasNaN();
    }
    const Eigen::VectorXd* const weights = sample_weight != nullptr ? &sample_weight_ : nullptr;
    model_.objective = options.objective;
    model_.n_features = X.cols();
    model_.learning_rate = options.learning_rate;
    model_.base_score = init_score(options.objective, y_, weights);
    model_.stages.reserve(static_cast<std::size_t>(options.n_rounds));
    F_ = Eigen::VectorXd::Constant(X.rows(), model_.base_score);
    if (options.n_rounds == 0) return;

    // What the partitioners derive from X alone is the same in every round:
    // build it once and share it. So is the design transform, which every
    // round learns from the same whitened rows.
    // The feature space keeps the whitened matrix only for the design
    // transform's sake. Both read X column by column: a matrix in another
    // layout is copied column-major for them (and released), so that every
    // column sum runs in the same order, whatever the layout.
    const bool copy = X_.innerStride() != 1;
    Eigen::MatrixXd column_major;
    if (copy) column_major = X_;
    const Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>> columns(
        copy ? column_major.data() : X_.data(), X_.rows(), X_.cols(),
        Eigen::OuterStride<>(copy ? column_major.rows() : X_.outerStride()));
    features_ =
        orma::FeatureSpace::build(columns, partitioner_params(options), options.design_is_augmented(), weights);
    model_.whitening = features_->whitener;
    const DesignTransform design = fit_design(options, features_->whitened, weights,
                                              options.missing_values && options.missing_indicators
                                                  ? &features_->missing_features
                                                  : nullptr);
    if (design.augments()) augmented_ = apply_design(design, columns, features_->whitened);
    design_ = design;
}

void Booster::run_round() {
    if (done()) throw std::logic_error("Booster::run_round: all rounds have run");
    const std::int32_t round = rounds_done();
    const Eigen::Index n = X_.rows();
    // The partitioners split on the gradients; the partition models fit
    // the gradients or, for Newton steps, gradient / hessian.
    const Eigen::VectorXd g = pseudo_residuals(options_.objective, y_, F_);
    // The partition models' row weights: the sample weights, times the
    // hessians of the log-loss. Unweighted squared error weighs every row 1:
    // no vector of ones is made.
    const bool weighted = sample_weight_.size() > 0;
    const bool unit_weights = options_.objective == Objective::SquaredError && !weighted;
    Eigen::VectorXd w;
    if (options_.objective != Objective::SquaredError) {
        w = sample_weights(options_.objective, F_);
    } else if (weighted) {
        w = sample_weight_;
    }
    StagePartitioners parts = build_stage_partitioners(options_, round, features_, g, persistent_, &workspace_);
    const bool newton = options_.newton_steps && options_.objective == Objective::Logistic;
    Eigen::VectorXd steps;
    if (newton) steps = newton_steps(g, w);
    const Eigen::VectorXd& r = newton ? steps : g;
    if (weighted && options_.objective != Objective::SquaredError) w.array() *= sample_weight_.array();

    FittedStage stage;
    stage.radices = std::move(parts.radices);
    stage.trees.reserve(parts.ormas.size());
    for (const auto& orma : parts.ormas) stage.trees.push_back(orma->tree());
    stage.design = design_;
    const orma::Threads threads(orma::threads_for_jobs(options_.n_jobs));
    // The learners test partition sizes in rows; weighted sizes were tested above.
    BoostOptions learner_options = options_;
    learner_options.min_samples_partition = 1;
    // A design column's value for a partition without any: the feature's
    // centre, weighted like the column (extra columns are never missing).
    const auto column_centre = [&](Eigen::Index j) {
        if (j >= X_.cols()) return 0.0;
        const double centre = model_.whitening.center[static_cast<std::size_t>(j)];
        return design_.coop_weights.empty() ? centre : centre * design_.coop_weights[static_cast<std::size_t>(j)];
    };
    const auto fit_on = [&](const auto& D) {
        const PartitionGroups groups = group_rows(parts.ids, stage.id_bound());
        // Design rows, residuals and weights grouped by partition, so that
        // each partition's block is one contiguous range of rows.
        grouped_design_.resize(n, D.cols());
        grouped_r_.resize(n);
        grouped_w_.resize(n);
        const bool columns_contiguous = D.innerStride() == 1;
        if (!columns_contiguous) {
            // Rows stored one after another (a C-ordered X): blocks of rows
            // are read in order, turned column-major in cache, and scattered
            // from there, instead of a pass over all of X per column.
            const auto scatter_block = [&](std::size_t begin, std::size_t end) {
                const Eigen::MatrixXd block =
                    D.middleRows(static_cast<Eigen::Index>(begin), static_cast<Eigen::Index>(end - begin));
                for (Eigen::Index j = 0; j < D.cols(); ++j) {
                    groups.scatter_rows(begin, end, block.col(j).data(), grouped_design_.col(j).data());
                }
            };
            threads.for_ranges(static_cast<std::size_t>(n), orma::kRowsPerTask, scatter_block);
        }
        if (weighted) grouped_sample_weight_.resize(n);
        threads.for_each(static_cast<std::size_t>(D.cols()) + 3, [&](std::size_t j) {
            const auto col = static_cast<Eigen::Index>(j);
            if (col < D.cols()) {
                if (columns_contiguous) groups.scatter(D.col(col).data(), grouped_design_.col(col).data());
            } else if (col == D.cols()) {
                groups.scatter(r.data(), grouped_r_.data());
            } else if (col == D.cols() + 1) {
                if (unit_weights) {
                    grouped_w_.setOnes();
                } else {
                    groups.scatter(w.data(), grouped_w_.data());
                }
            } else if (weighted) {
                groups.scatter(sample_weight_.data(), grouped_sample_weight_.data());
            }
        });

        // Every partition's model on its own rows, each written to its own place.
        stage.partitions.resize(groups.ids.size());
        threads.for_each(groups.ids.size(), [&](std::size_t k) {
            const auto first = static_cast<Eigen::Index>(groups.offsets[k]);
            const auto count = static_cast<Eigen::Index>(groups.size(k));
            PartitionModel partition{groups.ids[k], static_cast<std::int32_t>(count), {}, {}, {}, {}};
            if (options_.missing_values) {
                // Missing values take the mean of the partition's values of
                // their column (the column's overall centre where the
                // partition has none), here and at prediction.
                partition.fill.assign(static_cast<std::size_t>(D.cols()), 0.0);
                if (row_has_missing_.empty() && count > 0) {
                    // Nothing is missing in training: plain (weighted) column means.
                    const auto rows = grouped_design_.middleRows(first, count);
                    Eigen::VectorXd means;
                    if (weighted) {
                        const auto w_rows = grouped_sample_weight_.segment(first, count);
                        means = (rows.transpose() * w_rows) / w_rows.sum();
                    } else {
                        means = rows.colwise().sum().transpose() / static_cast<double>(count);
                    }
                    partition.fill.assign(means.data(), means.data() + means.size());
                }
                for (Eigen::Index j = 0; j < D.cols() && !row_has_missing_.empty(); ++j) {
                    auto column = grouped_design_.col(j).segment(first, count);
                    double sum = 0.0;
                    double total = 0.0;
                    bool any_missing = false;
                    for (Eigen::Index i = 0; i < count; ++i) {
                        if (std::isnan(column[i])) {
                            any_missing = true;
                            continue;
                        }
                        const double weight = weighted ? grouped_sample_weight_[first + i] : 1.0;
                        sum += weight * column[i];
                        total += weight;
                    }
                    const double fill = total > 0.0 ? sum / total : column_centre(j);
                    partition.fill[static_cast<std::size_t>(j)] = fill;
                    if (any_missing) {
                        for (Eigen::Index i = 0; i < count; ++i) {
                            if (std::isnan(column[i])) column[i] = fill;
                        }
                    }
                }
            }
            if (options_.bounded_extrapolation) {
                const auto rows = grouped_design_.middleRows(first, count);
                const Eigen::VectorXd lower = rows.colwise().minCoeff().transpose();
                const Eigen::VectorXd upper = rows.colwise().maxCoeff().transpose();
                partition.lower.assign(lower.data(), lower.data() + lower.size());
                partition.upper.assign(upper.data(), upper.data() + upper.size());
            }
            // A partition's size is its row count, or the weight of its rows.
            const double size = weighted ? grouped_sample_weight_.segment(first, count).sum()
                                         : static_cast<double>(count);
            if (size < static_cast<double>(options_.min_samples_partition)) {
                partition.fit = LocalFit::fallback_for(D.cols());
            } else {
                const Eigen::MatrixXd design_rows = grouped_design_.middleRows(first, count);
                partition.fit = fit_partition(weighted ? learner_options : options_, design_rows,
                                              grouped_r_.segment(first, count), grouped_w_.segment(first, count));
            }
            stage.partitions[k] = std::move(partition);
        });
        // The round's in-sample predictions, scaled by the learning rate.
        threads.for_ranges(static_cast<std::size_t>(n), orma::kRowsPerTask, [&](std::size_t begin, std::size_t end) {
            for (auto i = static_cast<Eigen::Index>(begin); i < static_cast<Eigen::Index>(end); ++i) {
                const PartitionModel& partition =
                    stage.partitions[static_cast<std::size_t>(groups.group_of[static_cast<std::size_t>(i)])];
                // A training row lies in its partition's range: only a row
                // with missing values needs more than the linear model.
                const bool missing = !row_has_missing_.empty() && row_has_missing_[static_cast<std::size_t>(i)] != 0;
                F_[i] = F_[i] + options_.learning_rate * (missing ? partition.output(D, i) : partition.fit.output(D, i));
            }
        });
    };
    if (design_.augments()) {
        fit_on(augmented_);
    } else {
        fit_on(X_);
    }
    last_ids_ = std::move(parts.ids);
    model_.stages.push_back(std::move(stage));
}

FittedModel Booster::finish() { return std::move(model_); }

FitResult fit_model(const BoostOptions& options, const InputMatrix& X, const Eigen::Ref<const Eigen::VectorXd>& y,
                    const FitMonitor& monitor) {
    return fit_model(options, X, y, nullptr, monitor);
}

FitResult fit_model(const BoostOptions& options, const InputMatrix& X, const Eigen::Ref<const Eigen::VectorXd>& y,
                    const Eigen::Ref<const Eigen::VectorXd>* sample_weight, const FitMonitor& monitor) {
    Booster booster(options, X, y, sample_weight);
    FitResult result;
    if (monitor.keep_training_ids) result.training_ids.reserve(static_cast<std::size_t>(options.n_rounds));
    Eigen::VectorXd validation_scores;
    const orma::Threads threads(orma::threads_for_jobs(options.n_jobs));
    if (monitor.validation != nullptr) {
        booster.model().check_columns(monitor.validation->cols());
        validation_scores = Eigen::VectorXd::Constant(monitor.validation->rows(), booster.model().base_score);
    }
    const auto stop_here = [&] {
        if (!monitor.after_round) return false;
        return monitor.after_round(booster.rounds_done(), booster.scores(),
                                   monitor.validation != nullptr ? &validation_scores : nullptr);
    };
    bool stopped = stop_here();
    while (!stopped && !booster.done()) {
        booster.run_round();
        if (monitor.keep_training_ids) result.training_ids.push_back(booster.last_training_ids());
        if (monitor.validation != nullptr) {
            const auto last = static_cast<std::size_t>(booster.rounds_done());
            booster.model().add_stages(last - 1, last, *monitor.validation, validation_scores, threads);
        }
        stopped = stop_here();
    }
    result.model = std::make_shared<const FittedModel>(booster.finish());
    return result;
}

}  // namespace tessaform
