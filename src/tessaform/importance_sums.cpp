/*
 * Attributes a fitted model's output to its input features in two passes. The first runs rows
 * through every stage and reduces them to weighted sums per partition; the second reads no rows,
 * just the model and those sums, and turns them into one credit per feature. A stage's credit has
 * a part for variation of the output inside partitions, given to the features of the linear terms,
 * and a part for differences between partitions, given to the features the trees split on. Because
 * the first pass only adds up terms per row, sums of separate row batches can be added elementwise
 * before the second pass, up to rounding.
 */
#include "tessaform/importance_sums.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "tessaform/design.hpp"

namespace tessaform {

// Each stage's result has one row per partition, laid out as w, w·o, then w·x_j for every design
// column, then w·x_j·o, where o is the partition model's output. A non-null `weight` needs an
// entry for every row of X.
std::vector<ImportanceSums> importance_sums(const FittedModel& model, const InputMatrix& X,
                                            const Eigen::VectorXd* weight, bool fitted_rows,
                                            const orma::Threads& threads) {
    model.check_columns(X.cols());
    const Eigen::Index n = X.rows();
    const auto ids = model.apply(X, threads);
    // The whitened rows, for stages whose design has an interaction column.
    Eigen::MatrixXd Z;
    // Sized up front so that each stage task writes only its own element and needs no lock.
    std::vector<ImportanceSums> out(model.stages.size());
    const auto stage_sums = [&](std::size_t k) {
        const FittedStage& stage = model.stages[k];
        Eigen::MatrixXd augmented;
        const bool augments = stage.design.augments();
        if (augments) augmented = apply_design(stage.design, X, Z);
        const Eigen::Index width = stage.design.width(model.n_features);
        ImportanceSums& sums = out[k];
        sums.setZero(static_cast<Eigen::Index>(stage.partitions.size()), 2 + 2 * width);
        Eigen::VectorXd x(width);
        // The partition of every combined id the stage knows (-1: none).
        const std::int64_t bound = stage.id_bound();
        // A direct id-to-partition table is built only while its size stays in proportion to the
        // rows: with n = 1000, up to 5024 ids. Above that the table stays empty, which is the
        // signal to use stage.find instead.
        std::vector<std::int32_t> slot(bound <= 4 * n + 1024 ? static_cast<std::size_t>(bound) : 0, -1);
        for (std::size_t q = 0; !slot.empty() && q < stage.partitions.size(); ++q) {
            slot[static_cast<std::size_t>(stage.partitions[q].id)] = static_cast<std::int32_t>(q);
        }
        for (Eigen::Index i = 0; i < n; ++i) {
            const std::int32_t id = ids(i, static_cast<Eigen::Index>(k));
            const PartitionModel* p = nullptr;
            if (!slot.empty()) {
                if (id >= 0 && id < bound && slot[static_cast<std::size_t>(id)] >= 0) {
                    p = stage.partitions.data() + slot[static_cast<std::size_t>(id)];
                }
            } else {
                p = stage.find(id);
            }
            if (p == nullptr) continue;  // a combination never seen in training
            const double w = weight != nullptr ? (*weight)[i] : 1.0;
            // What the partition's model reads (training rows lie in their
            // partitions' ranges: no clipping).
            for (Eigen::Index j = 0; j < width; ++j) {
                x[j] = p->read(augments ? augmented(i, j) : X(i, j), static_cast<std::size_t>(j), !fitted_rows);
            }
            const double* const coef = p->fit.coef.data();
            double o = 0.0;
            for (Eigen::Index j = 0; j < width; ++j) o += x[j] * coef[j];
            // A fallback partition counts with output 0, but its weight is still added below,
            // since the split credits need the full leaf weights.
            o = p->fit.fallback ? 0.0 : o + p->fit.intercept;
            // This pointer arithmetic relies on the sums being stored row by row.
            double* const row = sums.data() + (p - stage.partitions.data()) * sums.cols();
            row[0] += w;
            row[1] += w * o;
            for (Eigen::Index j = 0; j < width; ++j) {
                row[2 + j] += w * x[j];
                row[2 + width + j] += w * x[j] * o;
            }
        }
    };
    bool interaction = false;
    for (const FittedStage& stage : model.stages) interaction = interaction || stage.design.interaction;
    // Must come before the stages run, as they read Z through the lambda's reference. Without an
    // interaction column Z stays empty, because apply_design does not read it then.
    if (interaction) Z = model.whitening.transform(X);
    threads.for_each(model.stages.size(), stage_sums);
    return out;
}

namespace {

// The within-partition credits of one stage.
void credit_within(const FittedStage& stage, const ImportanceSums& s, Eigen::Index n_features,
                   Eigen::VectorXd& credit) {
    const DesignTransform& design = stage.design;
    const Eigen::Index width = design.width(n_features);
    // The feature behind every design column: the features, the
    // interaction column (none), the missing indicators' features.
    std::vector<Eigen::Index> feature_of(static_cast<std::size_t>(width), -1);
    for (Eigen::Index j = 0; j < n_features; ++j) feature_of[static_cast<std::size_t>(j)] = j;
    Eigen::Index at = n_features + (design.interaction ? 1 : 0);
    for (const std::int32_t f : design.missing_indicators) feature_of[static_cast<std::size_t>(at++)] = f;
    for (Eigen::Index j = 0; j < width; ++j) {
        const Eigen::Index feature = feature_of[static_cast<std::size_t>(j)];
        // The interaction column belongs to no single feature, so its share is credited to none.
        if (feature < 0) continue;
        double share = 0.0;
        for (Eigen::Index q = 0; q < s.rows(); ++q) {
            const LocalFit& fit = stage.partitions[static_cast<std::size_t>(q)].fit;
            const double w = s(q, 0);
            if (fit.fallback || !(w > 0.0)) continue;
            // Weighted sum of products about the means, not divided by w. For unit weights, x = 1,
            // 3 and o = 2, 6 it is 20 - 4 * (8 / 2) = 4; with coefficient 2 the share is 8, the
            // whole squared spread of o.
            const double covariance = s(q, 2 + width + j) - s(q, 2 + j) * (s(q, 1) / w);
            share += fit.coef[static_cast<std::size_t>(j)] * covariance;
        }
        // Cut at 0 only after all partitions are added, so a negative partition can offset a
        // positive one within the same column.
        credit[feature] += std::max(share, 0.0);
    }
}

// The between-partition credits of one stage: per tree, the weight and sum
// of w o of every leaf (the digit of the partitions' combined ids), of every
// node from the leaves up, then each split's term.
void credit_between(const FittedStage& stage, const ImportanceSums& s, Eigen::VectorXd& credit) {
    std::int64_t digit_base = 1;
    for (std::size_t t = 0; t < stage.trees.size(); ++t) {
        const auto& nodes = stage.trees[t].nodes;
        const std::int64_t radix = stage.radices[t];
        std::vector<double> leaf_w(static_cast<std::size_t>(radix), 0.0);
        std::vector<double> leaf_s(static_cast<std::size_t>(radix), 0.0);
        for (Eigen::Index q = 0; q < s.rows(); ++q) {
            const std::int64_t id = stage.partitions[static_cast<std::size_t>(q)].id;
            // Undoes the mixed radix: with radices 4 and 3, id 7 is leaf 7 / 1 % 4 = 3 of tree 0
            // and leaf 7 / 4 % 3 = 1 of tree 1. Several partitions can share a leaf, hence the
            // adding.
            const auto leaf = static_cast<std::size_t>(id / digit_base % radix);
            leaf_w[leaf] += s(q, 0);
            leaf_s[leaf] += s(q, 1);
        }
        digit_base *= radix;
        // Children come after their parents: a sweep from the last node
        // back sees both children of a node before it.
        std::vector<double> node_w(nodes.size(), 0.0);
        std::vector<double> node_s(nodes.size(), 0.0);
        for (std::size_t v = nodes.size(); v-- > 0;) {
            const auto& node = nodes[v];
            if (node.is_leaf) {
                node_w[v] = leaf_w[static_cast<std::size_t>(node.leaf_id)];
                node_s[v] = leaf_s[static_cast<std::size_t>(node.leaf_id)];
                continue;
            }
            const auto a = static_cast<std::size_t>(node.left);
            const auto b = static_cast<std::size_t>(node.right);
            node_w[v] = node_w[a] + node_w[b];
            node_s[v] = node_s[a] + node_s[b];
            // A split with an empty side separates nothing and would divide by zero. The node's
            // own sums are already set, so its ancestors still see the full totals.
            if (!(node_w[a] > 0.0) || !(node_w[b] > 0.0)) continue;
            const double gap = node_s[a] / node_w[a] - node_s[b] / node_w[b];
            // The weighted squared spread that the split explains: weights 3 and 1 with mean
            // outputs 2 and 6 give 3 * 1 / 4 * 16 = 12.
            credit[node.feature] += node_w[a] * node_w[b] / node_w[v] * gap * gap;
        }
    }
}

}  // namespace

// Credits add up over all stages, and so over all outputs of a softmax model; they are neither
// normalised nor scaled by the learning rate.
Eigen::VectorXd importance_credits(const FittedModel& model, const std::vector<ImportanceSums>& sums) {
    if (sums.size() != model.stages.size()) {
        throw std::invalid_argument("importance_credits: " + std::to_string(sums.size()) + " stages of sums for " +
                                    std::to_string(model.stages.size()) + " stages");
    }
    const Eigen::Index n_features = model.n_features;
    Eigen::VectorXd credit = Eigen::VectorXd::Zero(n_features);
    for (std::size_t k = 0; k < sums.size(); ++k) {
        const FittedStage& stage = model.stages[k];
        const ImportanceSums& s = sums[k];
        // Both helpers index the sums by partition and design column, so a mismatched shape has to
        // be rejected before they run.
        if (s.rows() != static_cast<Eigen::Index>(stage.partitions.size()) ||
            s.cols() != 2 + 2 * stage.design.width(n_features)) {
            throw std::invalid_argument("importance_credits: the sums of stage " + std::to_string(k) +
                                        " do not fit its partitions and design columns");
        }
        credit_within(stage, s, n_features, credit);
        credit_between(stage, s, credit);
    }
    return credit;
}

}  // namespace tessaform
