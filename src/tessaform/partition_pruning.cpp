#include "tessaform/partition_pruning.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

namespace tessaform {

namespace {

constexpr double kScaleFloor = 1e-12;
// A split counts as one more parameter: its threshold, chosen on the rows.
constexpr double kSplitParameters = 1.0;

// A node's cost as one partition or as the partitions below it: weighted
// squared error and effective parameter count.
struct Cost {
    double sse = 0.0;
    double df = 0.0;
};

double gcv(const Cost& c, double size) {
    const double room = size - c.df;
    return room > 0.0 ? c.sse / (room * room) : std::numeric_limits<double>::infinity();
}

// The ridge fit of one partition from its moments: its squared error and
// effective parameter count (the intercept plus the trace of the hat matrix).
Cost ridge_cost(const NodeMoments& m, const PruningSettings& s) {
    const double total = std::max(m.yy, 0.0) + m.weight * m.y_mean * m.y_mean;
    if (m.size < s.min_size || !(m.weight > 0.0)) return {total, 0.0};
    const Eigen::Index p = m.xx.rows();
    Eigen::VectorXd scale = Eigen::VectorXd::Ones(p);
    if (s.standardize) {
        for (Eigen::Index j = 0; j < p; ++j) {
            if (s.two_value_scales != nullptr && (*s.two_value_scales)[j] > 0.0) {
                scale[j] = (*s.two_value_scales)[j];
            } else {
                const double sd = std::sqrt(std::max(m.xx(j, j), 0.0) / m.weight);
                scale[j] = sd >= kScaleFloor ? sd : 1.0;
            }
        }
    }
    const Eigen::MatrixXd A = scale.asDiagonal().inverse() * m.xx * scale.asDiagonal().inverse();
    const Eigen::VectorXd b = m.xy.cwiseQuotient(scale);
    Eigen::MatrixXd P = A;
    P.diagonal().array() += s.alpha;
    const auto ldlt = P.ldlt();
    const Eigen::VectorXd beta = ldlt.solve(b);
    const double sse = m.yy - 2.0 * beta.dot(b) + beta.dot(A * beta);
    const double df = 1.0 + ldlt.solve(A).trace();
    return {std::max(sse, 0.0), df};
}

}  // namespace

NodeMoments NodeMoments::of_rows(const Eigen::Ref<const Eigen::MatrixXd>& X, const Eigen::Ref<const Eigen::VectorXd>& y,
                                 const Eigen::Ref<const Eigen::VectorXd>& w, double size) {
    if (X.hasNaN()) {
        Eigen::MatrixXd filled = X;
        for (Eigen::Index j = 0; j < X.cols(); ++j) {
            double sum = 0.0;
            double total = 0.0;
            for (Eigen::Index i = 0; i < X.rows(); ++i) {
                if (std::isnan(X(i, j))) continue;
                sum += w[i] * X(i, j);
                total += w[i];
            }
            const double fill = total > 0.0 ? sum / total : 0.0;
            for (Eigen::Index i = 0; i < X.rows(); ++i) {
                if (std::isnan(filled(i, j))) filled(i, j) = fill;
            }
        }
        return of_rows(filled, y, w, size);
    }
    NodeMoments m;
    m.size = size;
    m.weight = w.sum();
    m.x_mean = Eigen::VectorXd::Zero(X.cols());
    m.xx = Eigen::MatrixXd::Zero(X.cols(), X.cols());
    m.xy = Eigen::VectorXd::Zero(X.cols());
    if (!(m.weight > 0.0)) return m;
    m.x_mean = (X.transpose() * w) / m.weight;
    m.y_mean = w.dot(y) / m.weight;
    const Eigen::MatrixXd centred = X.rowwise() - m.x_mean.transpose();
    const Eigen::VectorXd yc = (y.array() - m.y_mean).matrix();
    const Eigen::MatrixXd weighted = centred.array().colwise() * w.array();
    m.xx = weighted.transpose() * centred;
    m.xy = weighted.transpose() * yc;
    m.yy = (yc.array().square() * w.array()).sum();
    return m;
}

NodeMoments NodeMoments::merged(const NodeMoments& a, const NodeMoments& b) {
    if (!(a.weight > 0.0)) return b;
    if (!(b.weight > 0.0)) return a;
    NodeMoments m;
    m.size = a.size + b.size;
    m.weight = a.weight + b.weight;
    m.x_mean = (a.weight * a.x_mean + b.weight * b.x_mean) / m.weight;
    m.y_mean = (a.weight * a.y_mean + b.weight * b.y_mean) / m.weight;
    const Eigen::VectorXd da = a.x_mean - m.x_mean;
    const Eigen::VectorXd db = b.x_mean - m.x_mean;
    const double ea = a.y_mean - m.y_mean;
    const double eb = b.y_mean - m.y_mean;
    m.xx = a.xx + b.xx + a.weight * da * da.transpose() + b.weight * db * db.transpose();
    m.xy = a.xy + b.xy + a.weight * ea * da + b.weight * eb * db;
    m.yy = a.yy + b.yy + a.weight * ea * ea + b.weight * eb * eb;
    return m;
}

std::vector<NodeMoments> leaf_moments(const PartitionGroups& groups, std::int32_t n_leaves,
                                      const Eigen::MatrixXd& design, const Eigen::VectorXd& y,
                                      const Eigen::VectorXd& w, const Eigen::VectorXd* sample_weight,
                                      const orma::Threads& threads) {
    const Eigen::Index p = design.cols();
    std::vector<NodeMoments> leaves(static_cast<std::size_t>(n_leaves));
    for (NodeMoments& m : leaves) {
        m.x_mean = Eigen::VectorXd::Zero(p);
        m.xx = Eigen::MatrixXd::Zero(p, p);
        m.xy = Eigen::VectorXd::Zero(p);
    }
    threads.for_each(groups.ids.size(), [&](std::size_t k) {
        const auto first = static_cast<Eigen::Index>(groups.offsets[k]);
        const auto count = static_cast<Eigen::Index>(groups.size(k));
        const double size =
            sample_weight != nullptr ? sample_weight->segment(first, count).sum() : static_cast<double>(count);
        leaves[static_cast<std::size_t>(groups.ids[k])] = NodeMoments::of_rows(
            design.middleRows(first, count), y.segment(first, count), w.segment(first, count), size);
    });
    return leaves;
}

PrunedTree prune_tree(const orma::PartitionTree& tree, const std::vector<NodeMoments>& leaves,
                      const PruningSettings& settings) {
    const auto& nodes = tree.nodes;
    const std::size_t count = nodes.size();
    std::vector<NodeMoments> moments(count);
    std::vector<Cost> kept(count);
    std::vector<std::uint8_t> cut(count, 0);
    // Children come after their parent: a reverse sweep sees both children
    // of a node before the node.
    for (std::size_t k = count; k-- > 0;) {
        const auto& node = nodes[k];
        if (node.is_leaf) {
            moments[k] = leaves[static_cast<std::size_t>(node.leaf_id)];
            kept[k] = ridge_cost(moments[k], settings);
            continue;
        }
        const auto l = static_cast<std::size_t>(node.left);
        const auto r = static_cast<std::size_t>(node.right);
        moments[k] = NodeMoments::merged(moments[l], moments[r]);
        const Cost below{kept[l].sse + kept[r].sse, kept[l].df + kept[r].df + kSplitParameters};
        const Cost whole = ridge_cost(moments[k], settings);
        const double size = moments[k].size;
        if (gcv(whole, size) <= gcv(below, size)) {
            cut[k] = 1;
            kept[k] = whole;
        } else {
            kept[k] = below;
        }
        moments[l] = NodeMoments();
        moments[r] = NodeMoments();
    }

    PrunedTree out;
    out.leaf_map.assign(static_cast<std::size_t>(tree.n_leaves), -1);
    std::vector<orma::PartitionTree::Node> rebuilt;
    std::int32_t n_leaves = 0;
    // Level by level, left before right, as the growth numbers its leaves.
    std::deque<std::pair<std::size_t, std::size_t>> queue{{0, 0}};  // (old node, new node)
    rebuilt.emplace_back();
    while (!queue.empty()) {
        const auto [old_index, new_index] = queue.front();
        queue.pop_front();
        const auto& node = nodes[old_index];
        if (node.is_leaf || cut[old_index] != 0) {
            const std::int32_t id = n_leaves++;
            auto& leaf = rebuilt[new_index];
            leaf.is_leaf = true;
            leaf.leaf_id = id;
            // Every old leaf below maps to the new one.
            std::vector<std::size_t> stack{old_index};
            while (!stack.empty()) {
                const std::size_t at = stack.back();
                stack.pop_back();
                if (nodes[at].is_leaf) {
                    out.leaf_map[static_cast<std::size_t>(nodes[at].leaf_id)] = id;
                } else {
                    stack.push_back(static_cast<std::size_t>(nodes[at].left));
                    stack.push_back(static_cast<std::size_t>(nodes[at].right));
                }
            }
            continue;
        }
        auto copy = node;
        copy.left = static_cast<std::int32_t>(rebuilt.size());
        copy.right = copy.left + 1;
        rebuilt[new_index] = copy;
        rebuilt.emplace_back();
        rebuilt.emplace_back();
        queue.emplace_back(static_cast<std::size_t>(node.left), static_cast<std::size_t>(copy.left));
        queue.emplace_back(static_cast<std::size_t>(node.right), static_cast<std::size_t>(copy.right));
    }
    out.changed = n_leaves != tree.n_leaves;
    out.tree = out.changed ? orma::PartitionTree::restore(std::move(rebuilt), n_leaves, tree.n_features()) : tree;
    if (!out.changed) {
        for (std::int32_t k = 0; k < tree.n_leaves; ++k) out.leaf_map[static_cast<std::size_t>(k)] = k;
    }
    return out;
}

}  // namespace tessaform
