#include "tessaform/booster.hpp"
#include "tessaform/partition_pruning.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "orma/feature_space.hpp"
#include "orma/huge_pages.hpp"
#include "orma/parallel.hpp"
#include "tessaform/design.hpp"
#include "tessaform/learners.hpp"
#include "tessaform/logistic.hpp"
#include "tessaform/losses.hpp"
#include "tessaform/partition_groups.hpp"
#include "tessaform/row_dots.hpp"
#include "tessaform/stage_partitioners.hpp"

namespace tessaform {

namespace {

// Softmax targets are class indices: whole numbers in [0, n_classes).
void check_class_indices(const BoostOptions& options, const Eigen::Ref<const Eigen::VectorXd>& y) {
    if (options.objective != Objective::Softmax) return;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        if (!(y[i] >= 0.0 && y[i] < options.n_classes && y[i] == std::floor(y[i]))) {
            throw std::invalid_argument("y[" + std::to_string(i) + "] = " + show_double(y[i]) +
                                        " is not a class index in [0, " + std::to_string(options.n_classes) + ")");
        }
    }
}

// Stage fits of a softmax round that run side by side, each on one thread:
// as many as there are threads and classes, as long as their grouped design
// rows fit in this many bytes together (one fit at a time is always allowed).
constexpr double kParallelClassBytes = 1024.0 * 1024.0 * 1024.0;

std::size_t classes_side_by_side(int threads, std::int32_t classes, Eigen::Index rows, Eigen::Index width) {
    const double per_fit = static_cast<double>(rows) * static_cast<double>(width + 4) * sizeof(double);
    const double fits = per_fit > 0.0 ? kParallelClassBytes / per_fit : classes;
    const double most = std::min<double>(threads, classes);
    return static_cast<std::size_t>(std::max(1.0, std::min(most, std::floor(fits))));
}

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
        check_class_indices(options, y);
        return;
    }
    // One pass over X, by blocks of rows on all threads.
    const orma::Threads threads(orma::threads_for_jobs(options.n_jobs));
    const std::size_t blocks = (static_cast<std::size_t>(X.rows()) + orma::kRowsPerTask - 1) / orma::kRowsPerTask;
    std::vector<std::uint8_t> infinite(blocks, 0);
    threads.for_ranges(static_cast<std::size_t>(X.rows()), orma::kRowsPerTask, [&](std::size_t begin, std::size_t end) {
        bool any = false;
        for (auto i = static_cast<Eigen::Index>(begin); i < static_cast<Eigen::Index>(end); ++i) {
            for (Eigen::Index j = 0; j < X.cols(); ++j) any = any || std::isinf(X(i, j));
        }
        infinite[begin / orma::kRowsPerTask] = any ? 1 : 0;
    });
    if (std::find(infinite.begin(), infinite.end(), 1) != infinite.end()) {
        throw std::invalid_argument("X contains infinity");
    }
    if (!y.allFinite()) throw std::invalid_argument("y contains NaN or infinity");
    check_class_indices(options, y);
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

const InputMatrix& checked(const BoostOptions& options, const InputMatrix& X,
                           const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const Eigen::VectorXd>* w) {
    check_categorical(options, X.cols());
    check_inputs(options, X, y);
    check_weights(X, w);
    return X;
}

}  // namespace

StopCheck::StopCheck(std::function<void()> check, std::chrono::steady_clock::duration interval)
    : check_(std::move(check)), interval_(interval), owner_(std::this_thread::get_id()) {}

// The time between checks, as a multiple of the time the last check took, at least.
constexpr int kCheckShare = 20;

void StopCheck::poll() {
    if (!check_) return;
    if (stopped_.load(std::memory_order_acquire)) throw Stopped{};
    if (std::this_thread::get_id() != owner_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return;
    try {
        check_();
    } catch (...) {
        error_ = std::current_exception();
        stopped_.store(true, std::memory_order_release);
        throw;
    }
    // A check that takes long (waiting for a lock another thread holds, say)
    // is called less often: about a twentieth of the time at most goes to it.
    const auto after = std::chrono::steady_clock::now();
    next_ = after + std::max(interval_, (after - now) * kCheckShare);
}

void StopCheck::rethrow() const {
    if (stopped_.load(std::memory_order_acquire) && error_) std::rethrow_exception(error_);
    throw Stopped{};
}

Booster::Booster(const BoostOptions& options, const InputMatrix& X, const Eigen::Ref<const Eigen::VectorXd>& y,
                 const Eigen::Ref<const Eigen::VectorXd>* sample_weight, StopCheck* stop)
    : stop_(stop), options_(options), X_(checked(options, X, y, sample_weight)), y_(y) {
    poll_stop();
    if (sample_weight != nullptr) sample_weight_ = *sample_weight;
    if (options.missing_values) {
        // Which rows have missing values, by blocks of rows on all threads;
        // kept only where some row has one.
        const orma::Threads threads(orma::threads_for_jobs(options.n_jobs));
        row_has_missing_.resize(static_cast<std::size_t>(X.rows()));
        threads.for_ranges(
            static_cast<std::size_t>(X.rows()), orma::kRowsPerTask, [&](std::size_t begin, std::size_t end) {
                poll_stop();
                for (auto i = static_cast<Eigen::Index>(begin); i < static_cast<Eigen::Index>(end); ++i) {
                    bool missing = false;
                    for (Eigen::Index j = 0; j < X.cols(); ++j) missing = missing || std::isnan(X(i, j));
                    row_has_missing_[static_cast<std::size_t>(i)] = missing ? 1 : 0;
                }
            });
        if (std::find(row_has_missing_.begin(), row_has_missing_.end(), 1) == row_has_missing_.end()) {
            std::vector<std::uint8_t>().swap(row_has_missing_);
        }
    }
    const Eigen::VectorXd* const weights = sample_weight != nullptr ? &sample_weight_ : nullptr;
    model_.objective = options.objective;
    model_.n_features = X.cols();
    model_.learning_rate = options.learning_rate;
    // The targets copied as one aligned vector, their sums then in one order.
    Eigen::VectorXd targets;
    orma::resize_advised(targets, y_.size());
    targets = y_;
    if (options.objective == Objective::Softmax) {
        model_.base_scores = class_log_priors(targets, options.n_classes, weights);
    } else {
        model_.base_scores = {init_score(options.objective, targets, weights)};
    }
    const auto outputs = static_cast<Eigen::Index>(model_.n_outputs());
    model_.stages.reserve(static_cast<std::size_t>(options.n_rounds) * model_.n_outputs());
    orma::resize_advised(F_, X.rows(), outputs);
    for (Eigen::Index k = 0; k < outputs; ++k) F_.col(k).setConstant(model_.base_scores[static_cast<std::size_t>(k)]);
    persistent_.resize(model_.n_outputs());
    if (options.n_rounds == 0) return;
    poll_stop();

    // What the partitioners derive from X alone is the same in every round:
    // build it once and share it. So is the design transform, which every
    // round learns from the same whitened rows.
    // The feature space keeps the whitened matrix only for the design
    // transform's sake. Both read X column by column: a matrix in another
    // layout is copied column-major for them (and released), so that every
    // column sum runs in the same order, whatever the layout.
    const bool copy = X_.innerStride() != 1;
    Eigen::MatrixXd column_major;
    if (copy) {
        // Blocks of rows, each read row after row and written to the
        // columns: every read and every column's writes run in order.
        orma::resize_advised(column_major, X_.rows(), X_.cols());
        const orma::Threads threads(orma::threads_for_jobs(options.n_jobs));
        threads.for_ranges(
            static_cast<std::size_t>(X_.rows()), orma::kRowsPerTask, [&](std::size_t begin, std::size_t end) {
                poll_stop();
                constexpr std::size_t kRows = 64;
                for (std::size_t first = begin; first < end; first += kRows) {
                    const auto last = static_cast<Eigen::Index>(std::min(end, first + kRows));
                    for (Eigen::Index j = 0; j < X_.cols(); ++j) {
                        double* const to = column_major.col(j).data();
                        for (auto i = static_cast<Eigen::Index>(first); i < last; ++i) to[i] = X_(i, j);
                    }
                }
            });
        poll_stop();
    }
    const Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>> columns(
        copy ? column_major.data() : X_.data(),
        X_.rows(),
        X_.cols(),
        Eigen::OuterStride<>(copy ? column_major.rows() : X_.outerStride()));
    std::vector<std::uint8_t> categorical;
    if (!options.categorical_features.empty()) {
        categorical.assign(static_cast<std::size_t>(X.cols()), 0);
        for (const std::int32_t j : options.categorical_features) categorical[static_cast<std::size_t>(j)] = 1;
    }
    // Partitioners that split on the signed residuals alone never read the
    // synthetic split target (further partitioners of a round would).
    const orma::OrmaParams params = partitioner_params(options);
    const bool split_target_read =
        !(params.y_weight == 1.0f && params.signed_residuals) || options.partitioners_per_round() > 1;
    features_ = orma::FeatureSpace::build(columns,
                                          params,
                                          options.design_is_augmented(),
                                          weights,
                                          categorical.empty() ? nullptr : &categorical,
                                          split_target_read);
    model_.whitening = features_->whitener;
    poll_stop();
    const DesignTransform design =
        fit_design(options,
                   features_->whitened,
                   weights,
                   options.missing_values && options.missing_indicators ? &features_->missing_features : nullptr);
    if (design.augments()) augmented_ = apply_design(design, columns, features_->whitened);
    design_ = design;
    poll_stop();
    if (options.standardize) {
        two_value_scales_ = design.augments() ? two_value_scales(augmented_) : two_value_scales(columns);
    }
    const std::size_t side_by_side =
        options.objective == Objective::Softmax
            ? classes_side_by_side(
                  orma::threads_for_jobs(options.n_jobs), options.n_classes, X.rows(), design_.width(X.cols()))
            : 1;
    scratch_.resize(side_by_side);
}

void Booster::run_round() {
    if (done()) throw std::logic_error("Booster::run_round: all rounds have run");
    poll_stop();
    last_ids_.assign(model_.n_outputs(), {});
    if (options_.objective == Objective::Softmax) {
        run_class_round();
    } else {
        run_single_round();
    }
}

void Booster::run_single_round() {
    // The partitioners split on the gradients; the partition models fit
    // the gradients or, for Newton steps, gradient / hessian.
    Eigen::VectorXd& g = gradient_;
    pseudo_residuals(options_.objective, y_, F_.col(0), g, orma::Threads(orma::threads_for_jobs(options_.n_jobs)));
    // The partition models' row weights: the sample weights, times the
    // hessians of the log-loss. Unweighted squared error weighs every row 1:
    // no vector of weights is made.
    const bool weighted = sample_weight_.size() > 0;
    Eigen::VectorXd w;
    if (options_.objective != Objective::SquaredError) {
        w = sample_weights(options_.objective, F_.col(0));
    } else if (weighted) {
        w = sample_weight_;
    }
    const bool newton = options_.newton_steps && options_.objective == Objective::Logistic;
    Eigen::VectorXd steps;
    if (newton) steps = newton_steps(g, w);
    if (weighted && options_.objective != Objective::SquaredError) w.array() *= sample_weight_.array();
    model_.stages.push_back(
        fit_stage(options_, g, newton ? steps : g, w, persistent_[0], scratch_[0], F_.col(0), last_ids_[0]));
}

void Booster::run_class_round() {
    // Every class's residuals and hessians come from the probabilities at
    // the start of the round, so the classes' stages are independent of one
    // another: they are fitted side by side, each on one thread, or one
    // after another on all threads, and are the same either way.
    const Eigen::MatrixXd P = softmax(F_);
    const Eigen::VectorXd targets = y_;
    const bool weighted = sample_weight_.size() > 0;
    const std::size_t n_classes = model_.n_outputs();
    std::vector<FittedStage> stages(n_classes);
    const auto fit_class = [&](std::size_t k, const BoostOptions& options, StageScratch& scratch) {
        poll_stop();
        const auto c = static_cast<Eigen::Index>(k);
        const Eigen::VectorXd g = class_residuals(targets, P, c);
        Eigen::VectorXd w = class_hessians(P, c);
        Eigen::VectorXd steps;
        if (options_.newton_steps) steps = newton_steps(g, w);
        if (weighted) w.array() *= sample_weight_.array();
        stages[k] = fit_stage(
            options, g, options_.newton_steps ? steps : g, w, persistent_[k], scratch, F_.col(c), last_ids_[k]);
    };
    if (scratch_.size() == 1) {
        for (std::size_t k = 0; k < n_classes; ++k) fit_class(k, options_, scratch_[0]);
    } else {
        BoostOptions one_thread = options_;
        one_thread.n_jobs = 1;
        // A fit takes whichever scratch is free, and gives it back however
        // it ends: buffers only, they hold nothing that changes a result.
        std::mutex mutex;
        std::vector<StageScratch*> free;
        for (StageScratch& scratch : scratch_) free.push_back(&scratch);
        struct Lease {
            std::mutex& mutex;
            std::vector<StageScratch*>& free;
            StageScratch* scratch;
            ~Lease() {
                const std::lock_guard<std::mutex> lock(mutex);
                free.push_back(scratch);
            }
        };
        const orma::Threads fits(static_cast<int>(scratch_.size()));
        fits.for_each(n_classes, [&](std::size_t k) {
            const Lease lease{mutex, free, [&] {
                                  const std::lock_guard<std::mutex> lock(mutex);
                                  StageScratch* taken = free.back();
                                  free.pop_back();
                                  return taken;
                              }()};
            fit_class(k, one_thread, *lease.scratch);
        });
    }
    for (FittedStage& stage : stages) model_.stages.push_back(std::move(stage));
}

FittedStage Booster::fit_stage(const BoostOptions& options, const Eigen::VectorXd& g, const Eigen::VectorXd& r,
                               const Eigen::VectorXd& w, std::shared_ptr<orma::ORMA>& persistent, StageScratch& scratch,
                               Eigen::Ref<Eigen::VectorXd> F, PartitionIds& ids) {
    const std::int32_t round = rounds_done();
    const Eigen::Index n = X_.rows();
    const bool weighted = sample_weight_.size() > 0;
    const bool unit_weights = w.size() == 0;
    StagePartitioners parts = build_stage_partitioners(options, round, features_, g, persistent, &scratch.workspace);
    poll_stop();

    FittedStage stage;
    stage.radices = std::move(parts.radices);
    stage.trees.reserve(parts.ormas.size());
    for (const auto& orma : parts.ormas) stage.trees.push_back(orma->tree());
    stage.design = design_;
    const orma::Threads threads(orma::threads_for_jobs(options.n_jobs));
    // The learners test partition sizes in rows; weighted sizes were tested above.
    BoostOptions learner_options = options;
    learner_options.min_samples_partition = 1;
    Eigen::MatrixXd& grouped_design = scratch.grouped_design;
    auto& grouped_rows = scratch.grouped_rows;
    Eigen::VectorXd& grouped_r = scratch.grouped_r;
    Eigen::VectorXd& grouped_w = scratch.grouped_w;
    Eigen::VectorXd& grouped_sample_weight = scratch.grouped_sample_weight;
    // A design column's value for a partition without any: the feature's
    // centre, weighted like the column (extra columns are never missing).
    const auto column_centre = [&](Eigen::Index j) {
        if (j >= X_.cols()) return 0.0;
        const double centre = model_.whitening.center[static_cast<std::size_t>(j)];
        return design_.coop_weights.empty() ? centre : centre * design_.coop_weights[static_cast<std::size_t>(j)];
    };
    const auto fit_on = [&](const auto& D) {
        PartitionGroups& groups = scratch.groups;
        // X stored row by row (a C-ordered X): its rows are grouped row by row too.
        const bool by_rows = D.innerStride() != 1;
        // Groups the rows by partition id and scatters the design rows,
        // residuals and weights to their groups.
        const auto group_and_scatter = [&] {
            group_rows(parts.ids, stage.id_bound(), threads, groups);
            // Each partition's block is one contiguous range of rows, stored
            // as X is: row by row for a C-ordered X (every row one contiguous
            // write), else column by column.
            orma::resize_advised(grouped_r, n);
            orma::resize_advised(grouped_w, n);
            const Eigen::Index p = D.cols();
            if (weighted) orma::resize_advised(grouped_sample_weight, n);
            if (by_rows) {
                // Row blocks, each row's values, residual and weights moved
                // together (one read of its position).
                orma::resize_advised(grouped_rows, n, p);
                const Eigen::Index across = D.outerStride();  // from one column to the next
                const Eigen::Index down = D.innerStride();    // from one row to the next
                threads.for_ranges(
                    static_cast<std::size_t>(n), orma::kRowsPerTask, [&](std::size_t begin, std::size_t end) {
                        poll_stop();
                        for (std::size_t i = begin; i < end; ++i) {
                            const auto at = static_cast<Eigen::Index>(groups.position[i]);
                            const auto row_index = static_cast<Eigen::Index>(i);
                            const double* const row = D.data() + row_index * down;
                            double* const to = grouped_rows.data() + at * p;
                            for (Eigen::Index j = 0; j < p; ++j) to[j] = row[j * across];
                            grouped_r[at] = r[row_index];
                            if (!unit_weights) grouped_w[at] = w[row_index];
                            if (weighted) grouped_sample_weight[at] = sample_weight_[row_index];
                        }
                        // The positions are a permutation: these places are filled once.
                        if (unit_weights) {
                            grouped_w.segment(static_cast<Eigen::Index>(begin), static_cast<Eigen::Index>(end - begin))
                                .setOnes();
                        }
                    });
                return;
            }
            orma::resize_advised(grouped_design, n, p);
            threads.for_each(static_cast<std::size_t>(D.cols()) + 3, [&](std::size_t j) {
                poll_stop();
                const auto col = static_cast<Eigen::Index>(j);
                if (col < D.cols()) {
                    groups.scatter(D.col(col).data(), grouped_design.col(col).data());
                } else if (col == D.cols()) {
                    groups.scatter(r.data(), grouped_r.data());
                } else if (col == D.cols() + 1) {
                    if (unit_weights) {
                        grouped_w.setOnes();
                    } else {
                        groups.scatter(w.data(), grouped_w.data());
                    }
                } else if (weighted) {
                    groups.scatter(sample_weight_.data(), grouped_sample_weight.data());
                }
            });
        };
        const Eigen::VectorXd* const scales = two_value_scales_.size() > 0 ? &two_value_scales_ : nullptr;
        // Per partition id, when the partitions' models are solved from the
        // moments the pruning measured rather than from their rows again
        // (without missing values, which the moments count as their leaf's
        // mean, not their partition's, and with one inner fit): the
        // partition's moments, and the leaves it gathers.
        std::vector<PartitionMoments> moments;
        std::vector<std::vector<std::size_t>> members;
        std::vector<LeafColumns> leaf_columns;
        // Per partition id: 1 where the partition's model is a constant.
        std::vector<std::uint8_t> constant;
        // Whether the rows are grouped by the current partition ids.
        bool grouped = false;
        if (options.prunes() && stage.trees[0].n_leaves > 1) {
            // The leaves' moments, from their grouped rows.
            const std::int32_t n_leaves = stage.trees[0].n_leaves;
            group_and_scatter();
            grouped = true;
            poll_stop();
            const TrainingRows rows{by_rows ? RowBlock{grouped_rows.data(), D.cols(), 1, n, D.cols()}
                                            : RowBlock::of(grouped_design, 0, n),
                                    {grouped_r.data()},
                                    {unit_weights ? nullptr : grouped_w.data()},
                                    {weighted ? grouped_sample_weight.data() : nullptr}};
            LeafSummaries leaves = summarize_grouped_leaves(groups, n_leaves, rows, threads);
            PruningSettings settings;
            settings.alpha = learner_alpha(options);
            settings.standardize = options.standardize;
            settings.two_value_scales = scales;
            settings.min_size = options.min_samples_partition;
            settings.constant_partitions = options.constant_partitions;
            settings.min_weight = options.min_partition_hessian;
            PrunedTree pruned = prune_tree(stage.trees[0], std::move(leaves.moments), settings, threads);
            poll_stop();
            constant = std::move(pruned.constant);
            if (pruned.changed) {
                stage.trees[0] = std::move(pruned.tree);
                stage.radices[0] = stage.trees[0].n_leaves;
                threads.for_ranges(parts.ids.size(), orma::kRowsPerTask, [&](std::size_t begin, std::size_t end) {
                    for (std::size_t i = begin; i < end; ++i) {
                        parts.ids[i] = pruned.leaf_map[static_cast<std::size_t>(parts.ids[i])];
                    }
                });
                grouped = false;
            }
            if (row_has_missing_.empty() && options.partition_inner_rounds == 1) {
                // Every leaf has rows; partition k gathers the leaves mapped to it.
                moments = std::move(pruned.moments);
                leaf_columns = std::move(leaves.columns);
                members.resize(moments.size());
                for (std::size_t leaf = 0; leaf < pruned.leaf_map.size(); ++leaf) {
                    members[static_cast<std::size_t>(pruned.leaf_map[leaf])].push_back(leaf);
                }
            }
        }
        // Fits from the rows need the rows grouped by partition.
        if (moments.empty() && !grouped) {
            group_and_scatter();
            poll_stop();
        }

        // The model of the partition of group k on its rows, held in G.
        const auto model_from_rows = [&](auto& G, std::size_t k) {
            const auto first = static_cast<Eigen::Index>(groups.offsets[k]);
            const auto count = static_cast<Eigen::Index>(groups.size(k));
            PartitionModel partition{groups.ids[k], static_cast<std::int32_t>(count), {}, {}, {}, {}};
            if (options.missing_values) {
                // Missing values take the (sample-weighted) mean of the
                // partition's values of their column (the column's overall
                // centre where the partition has none), here and at
                // prediction; the rows' missing values take it in G. Summed
                // in row order, whatever G's layout.
                partition.fill.assign(static_cast<std::size_t>(D.cols()), 0.0);
                for (Eigen::Index j = 0; j < D.cols(); ++j) {
                    double sum = 0.0;
                    double total = 0.0;
                    bool any_missing = false;
                    for (Eigen::Index i = first; i < first + count; ++i) {
                        const double x = G(i, j);
                        if (std::isnan(x)) {
                            any_missing = true;
                            continue;
                        }
                        const double weight = weighted ? grouped_sample_weight[i] : 1.0;
                        sum += weight * x;
                        total += weight;
                    }
                    const double fill = total > 0.0 ? sum / total : column_centre(j);
                    partition.fill[static_cast<std::size_t>(j)] = fill;
                    if (any_missing) {
                        for (Eigen::Index i = first; i < first + count; ++i) {
                            if (std::isnan(G(i, j))) G(i, j) = fill;
                        }
                    }
                }
            }
            const auto rows = G.middleRows(first, count);
            if (options.bounded_extrapolation) {
                const Eigen::VectorXd lower = rows.colwise().minCoeff().transpose();
                const Eigen::VectorXd upper = rows.colwise().maxCoeff().transpose();
                partition.lower.assign(lower.data(), lower.data() + lower.size());
                partition.upper.assign(upper.data(), upper.data() + upper.size());
            }
            // A partition's size is its row count, or the weight of its rows.
            const double size =
                weighted ? grouped_sample_weight.segment(first, count).sum() : static_cast<double>(count);
            if (size < static_cast<double>(options.min_samples_partition)) {
                partition.fit = LocalFit::fallback_for(D.cols());
            } else if (!constant.empty() && constant[static_cast<std::size_t>(groups.ids[k])] != 0) {
                const auto r_rows = grouped_r.segment(first, count);
                const auto w_rows = grouped_w.segment(first, count);
                partition.fit = LocalFit::constant_for(D.cols(), w_rows.dot(r_rows) / w_rows.sum());
            } else {
                const Eigen::MatrixXd design_rows = rows;
                partition.fit = fit_partition(weighted ? learner_options : options,
                                              design_rows,
                                              grouped_r.segment(first, count),
                                              grouped_w.segment(first, count),
                                              scales);
            }
            stage.partitions[k] = std::move(partition);
        };
        // Every partition's model, each written to its own place: from the
        // moments, or on its own rows.
        if (!moments.empty()) {
            stage.partitions.resize(moments.size());
            threads.for_each(moments.size(), [&](std::size_t k) {
                stage.partitions[k] = partition_from_moments(options,
                                                             static_cast<std::int32_t>(k),
                                                             members[k],
                                                             leaf_columns,
                                                             moments[k],
                                                             constant[k] != 0,
                                                             scales);
            });
        } else {
            stage.partitions.resize(groups.ids.size());
            threads.for_each(groups.ids.size(), [&](std::size_t k) {
                if (by_rows) {
                    model_from_rows(grouped_rows, k);
                } else {
                    model_from_rows(grouped_design, k);
                }
            });
        }
        poll_stop();
        // The round's in-sample predictions, scaled by the learning rate.
        // The partitions' slopes and intercepts are packed one after another
        // (a fallback's all 0, whose output is then exactly 0), so that every
        // row reads its model from one place. A training row lies in its
        // partition's range: only a row with missing values needs more than
        // the linear model.
        const auto width = static_cast<std::size_t>(D.cols());
        std::vector<double> packed(stage.partitions.size() * (width + 1), 0.0);
        for (std::size_t k = 0; k < stage.partitions.size(); ++k) {
            const LocalFit& fit = stage.partitions[k].fit;
            if (fit.fallback) continue;
            std::copy(fit.coef.begin(), fit.coef.end(), packed.begin() + static_cast<std::ptrdiff_t>(k * (width + 1)));
            packed[k * (width + 1) + width] = fit.intercept;
        }
        // The partition of a row: partitions from moments are numbered by
        // their ids, those fitted on their rows by their groups.
        const auto partition_of = [&](std::size_t row) {
            return static_cast<std::size_t>(moments.empty() ? groups.group_of[row] : parts.ids[row]);
        };
        // Rows go a chunk at a time; each row adds its terms in
        // LocalFit::output's order (row_dots).
        constexpr Eigen::Index kChunk = 64;
        threads.for_ranges(static_cast<std::size_t>(n), orma::kRowsPerTask, [&](std::size_t begin, std::size_t end) {
            const double* model[kChunk];
            double v[kChunk];
            for (auto first = static_cast<Eigen::Index>(begin); first < static_cast<Eigen::Index>(end);
                 first += kChunk) {
                const Eigen::Index rows = std::min(kChunk, static_cast<Eigen::Index>(end) - first);
                for (Eigen::Index t = 0; t < rows; ++t) {
                    model[t] = packed.data() + partition_of(static_cast<std::size_t>(first + t)) * (width + 1);
                }
                row_dots(
                    {D.data() + first * D.innerStride(), D.innerStride(), D.outerStride(), rows, D.cols()}, model, v);
                for (Eigen::Index t = 0; t < rows; ++t) {
                    const Eigen::Index i = first + t;
                    if (!row_has_missing_.empty() && row_has_missing_[static_cast<std::size_t>(i)] != 0) {
                        const PartitionModel& partition = stage.partitions[partition_of(static_cast<std::size_t>(i))];
                        F[i] = F[i] + options.learning_rate * partition.output(D, i);
                        continue;
                    }
                    F[i] = F[i] + options.learning_rate * (v[t] + model[t][width]);
                }
            }
        });
    };
    if (design_.augments()) {
        fit_on(augmented_);
    } else {
        fit_on(X_);
    }
    ids = std::move(parts.ids);
    return stage;
}

FittedModel Booster::finish() { return std::move(model_); }

FitResult fit_model(const BoostOptions& options, const InputMatrix& X, const Eigen::Ref<const Eigen::VectorXd>& y,
                    const FitMonitor& monitor) {
    return fit_model(options, X, y, nullptr, monitor);
}

namespace {

FitResult run_fit(const BoostOptions& options, const InputMatrix& X, const Eigen::Ref<const Eigen::VectorXd>& y,
                  const Eigen::Ref<const Eigen::VectorXd>* sample_weight, const FitMonitor& monitor, StopCheck* stop) {
    Booster booster(options, X, y, sample_weight, stop);
    FitResult result;
    const std::size_t outputs = booster.model().n_outputs();
    if (monitor.keep_training_ids) result.training_ids.reserve(static_cast<std::size_t>(options.n_rounds) * outputs);
    Eigen::MatrixXd validation_scores;
    const orma::Threads threads(orma::threads_for_jobs(options.n_jobs));
    if (monitor.validation != nullptr) {
        booster.model().check_columns(monitor.validation->cols());
        validation_scores.resize(monitor.validation->rows(), static_cast<Eigen::Index>(outputs));
        for (std::size_t k = 0; k < outputs; ++k) {
            validation_scores.col(static_cast<Eigen::Index>(k)).setConstant(booster.model().base_scores[k]);
        }
    }
    const auto stop_here = [&] {
        if (!monitor.after_round) return false;
        return monitor.after_round(
            booster.rounds_done(), booster.scores(), monitor.validation != nullptr ? &validation_scores : nullptr);
    };
    bool stopped = stop_here();
    while (!stopped && !booster.done()) {
        booster.run_round();
        if (monitor.keep_training_ids) {
            for (const PartitionIds& ids : booster.last_training_ids()) result.training_ids.push_back(ids);
        }
        if (monitor.validation != nullptr) {
            const std::size_t last = booster.model().stages.size();
            booster.model().add_stages(last - outputs, last, *monitor.validation, validation_scores, threads);
            if (stop != nullptr) stop->poll();
        }
        stopped = stop_here();
    }
    result.model = std::make_shared<const FittedModel>(booster.finish());
    return result;
}

}  // namespace

FitResult fit_model(const BoostOptions& options, const InputMatrix& X, const Eigen::Ref<const Eigen::VectorXd>& y,
                    const Eigen::Ref<const Eigen::VectorXd>* sample_weight, const FitMonitor& monitor) {
    if (!monitor.stop_check) return run_fit(options, X, y, sample_weight, monitor, nullptr);
    StopCheck stop(monitor.stop_check, kStopPollInterval);
    try {
        return run_fit(options, X, y, sample_weight, monitor, &stop);
    } catch (const StopCheck::Stopped&) {
        // A thread of the fit saw the stop first: the caller gets what the check threw.
        stop.rethrow();
    }
}

}  // namespace tessaform
