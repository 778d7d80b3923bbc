#include "orma/partition_tree.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "orma/growth_levels.hpp"
#include "orma/split_search.hpp"

namespace orma {

TreeSizes tree_sizes(const OrmaParams& params, std::int64_t n, std::int64_t d) {
    if (!params.auto_size) return {params.min_samples_leaf, params.n_partitions};
    if (params.small_leaves) {
        constexpr std::int64_t leaf = 20;
        return {leaf, std::max<std::int64_t>(2, std::min<std::int64_t>(1500, n / leaf))};
    }
    // Truncating integer division, as in 32-bit arithmetic; 64-bit integers
    // only keep the products from overflowing on very large inputs.
    const std::int64_t leaf = std::max<std::int64_t>(5, (80 * d) / 3);
    const std::int64_t leaves = std::max<std::int64_t>(30, std::min<std::int64_t>(1500, (3 * n) / (2 * leaf)));
    return {leaf, leaves};
}

namespace {

// Units of a level (a node, or a pair of siblings) with fewer rows than
// this gain little from sharing their work among threads: their nodes are
// searched and divided in too few blocks.
constexpr std::size_t kRowsPerSharedUnit = std::size_t{1} << 17;

void check_growth_inputs(const Eigen::Ref<const Eigen::MatrixXd>& Z, const CodeMatrix& bin_codes,
                         const std::vector<std::int32_t>& binned_features,
                         const std::vector<std::int32_t>& binary_features,
                         const std::vector<std::vector<double>>& thresholds, const Eigen::VectorXd& target,
                         const OrmaParams& params, const std::vector<std::int32_t>* value_codes) {
    const Eigen::Index n = Z.rows();
    const auto m = static_cast<Eigen::Index>(binned_features.size());
    if (target.size() != n) {
        throw std::invalid_argument("PartitionTree::grow: split target has " + std::to_string(target.size()) +
                                    " values for " + std::to_string(n) + " rows");
    }
    if (bin_codes.rows() != n || bin_codes.cols() != m || thresholds.size() != binned_features.size()) {
        throw std::invalid_argument("PartitionTree::grow: bin codes or thresholds do not match the binned features");
    }
    for (const auto* features : {&binned_features, &binary_features}) {
        for (const std::int32_t f : *features) {
            if (f < 0 || f >= Z.cols()) {
                throw std::invalid_argument("PartitionTree::grow: feature index out of range");
            }
        }
    }
    if (params.n_bins < 1 || params.n_bins > 256) {
        throw std::invalid_argument("PartitionTree::grow: n_bins must lie in 1 ... 256");
    }
    if (value_codes != nullptr && value_codes->size() != binned_features.size()) {
        throw std::invalid_argument("PartitionTree::grow: one code count per binned feature needed");
    }
    // A plain byte loop (which the compiler vectorises): the check runs on
    // every growth, over every code. Only a feature of more codes than
    // n_bins (a categorical one) sends it to the slower loop per feature.
    const std::uint8_t* const codes = bin_codes.data();
    const auto total = static_cast<std::size_t>(bin_codes.size());
    constexpr std::size_t kCodesPerTask = std::size_t{1} << 20;
    std::vector<std::uint8_t> largest_of((total + kCodesPerTask - 1) / kCodesPerTask, 0);
    Threads(params.n_threads).for_ranges(total, kCodesPerTask, [&](std::size_t begin, std::size_t end) {
        std::uint8_t most = 0;
        for (std::size_t k = begin; k < end; ++k) most = std::max(most, codes[k]);
        largest_of[begin / kCodesPerTask] = most;
    });
    const std::uint8_t largest =
        largest_of.empty() ? std::uint8_t{0} : *std::max_element(largest_of.begin(), largest_of.end());
    const auto allowed = [&](Eigen::Index j) {
        return value_codes != nullptr ? (*value_codes)[static_cast<std::size_t>(j)] : params.n_bins;
    };
    if (m > 0 && n > 0 && largest > params.n_bins) {
        for (Eigen::Index i = 0; i < n; ++i) {
            for (Eigen::Index j = 0; j < m; ++j) {
                if (codes[i * m + j] > allowed(j)) {
                    throw std::invalid_argument("PartitionTree::grow: bin code larger than n_bins");
                }
            }
        }
    }
}

// The division rule of a chosen split: rows whose value of the feature is
// <= threshold go left (NaN goes right), read from the split tables.
SplitRule rule_for(const SplitCandidate& split, const Eigen::Ref<const Eigen::MatrixXd>& Z,
                   const std::vector<std::int32_t>& binned_features, const std::vector<std::int32_t>& binary_features,
                   const std::vector<std::vector<double>>& thresholds, bool by_code, const BinLayout& layout) {
    for (std::size_t j = 0; j < binned_features.size(); ++j) {
        if (binned_features[j] == split.feature) {
            const std::int32_t missing_code = layout.missing_code_of(j);
            SplitRule rule;
            if (split.categorical) {
                rule.index = j;
                rule.by_category = true;
                for (std::int32_t c = 0; c < 256; ++c) {
                    rule.code_left[static_cast<std::size_t>(c)] = split.left_categories.has(c) ? 1 : 0;
                }
                rule.code_left[static_cast<std::size_t>(missing_code)] = split.missing_left ? 1 : 0;
            } else if (by_code) {
                rule = {true, j, static_cast<std::uint8_t>(split.bin), nullptr, 0.0, true};
            } else if (const std::size_t position = threshold_position(thresholds[j], split.threshold);
                       position < kSaturatedPosition) {
                rule = {true, j, static_cast<std::uint8_t>(position)};
            } else {
                rule = {true, j, 0, Z.col(split.feature).data(), split.threshold};
            }
            rule.missing_left = split.missing_left;
            rule.missing_code = missing_code;
            return rule;
        }
    }
    const auto b = std::find(binary_features.begin(), binary_features.end(), split.feature);
    SplitRule rule{false, static_cast<std::size_t>(b - binary_features.begin())};
    rule.missing_left = split.missing_left;
    return rule;
}

}  // namespace

PartitionIds PartitionTree::grow(const Eigen::Ref<const Eigen::MatrixXd>& Z, const CodeMatrix& bin_codes,
                                 const std::vector<std::int32_t>& binned_features,
                                 const std::vector<std::int32_t>& binary_features,
                                 const std::vector<std::vector<double>>& thresholds, const SplitTables& tables,
                                 const Eigen::VectorXd& target, const OrmaParams& params, GrowthWorkspace* workspace,
                                 const std::vector<double>* binary_thresholds, const Eigen::VectorXd* weights,
                                 const std::vector<std::uint8_t>* missing_features,
                                 const std::vector<std::uint8_t>* categorical,
                                 const std::vector<std::int32_t>* value_codes) {
    check_growth_inputs(Z, bin_codes, binned_features, binary_features, thresholds, target, params, value_codes);
    // Tables without positions: the thresholds are the bins' boundaries, and
    // the codes place every row.
    const bool by_code = tables.threshold_positions.cols() == 0;
    if (tables.threshold_positions.rows() != Z.rows() ||
        (!by_code && tables.threshold_positions.cols() != static_cast<Eigen::Index>(binned_features.size())) ||
        tables.binary_left.rows() != Z.rows() ||
        tables.binary_left.cols() != static_cast<Eigen::Index>(binary_features.size())) {
        throw std::invalid_argument("PartitionTree::grow: split tables do not match the features");
    }
    const auto n = static_cast<std::int64_t>(Z.rows());
    const bool weighted = weights != nullptr && weights->size() > 0;
    if (weighted && weights->size() != Z.rows()) {
        throw std::invalid_argument("PartitionTree::grow: one weight per row needed");
    }
    // Weighted rows count by their weight: the automatic sizes see the
    // total weight as the number of rows (its whole part).
    const double total_size = weighted ? weights->sum() : static_cast<double>(n);
    const TreeSizes sizes = tree_sizes(params, weighted ? static_cast<std::int64_t>(total_size) : n, Z.cols());
    const std::int64_t leaf_size = sizes.min_samples_leaf;

    if (binary_thresholds != nullptr && binary_thresholds->size() != binary_features.size()) {
        throw std::invalid_argument("PartitionTree::grow: binary thresholds do not match the binary features");
    }
    SplitInputs inputs{bin_codes,
                       binned_features,
                       binary_features,
                       thresholds,
                       target,
                       leaf_size,
                       params.n_bins,
                       params.l1_split == 1,
                       binary_thresholds};
    inputs.relative_tie = params.relative_tie;
    inputs.bin_squares = params.bin_squares;
    inputs.value_codes = value_codes;
    if (categorical != nullptr) {
        if (categorical->size() != binned_features.size()) {
            throw std::invalid_argument("PartitionTree::grow: one categorical flag per binned feature needed");
        }
        if (params.l1_split == 1 && std::find(categorical->begin(), categorical->end(), 1) != categorical->end()) {
            throw std::invalid_argument("PartitionTree::grow: categorical features need the squared-error criterion");
        }
        inputs.categorical = categorical;
    }

    const BinLayout layout = bin_layout(inputs);
    GrowthLevels growth(params, sizes, total_size, static_cast<std::size_t>(n), missing_features);
    PartitionIds ids(static_cast<std::size_t>(n), -1);

    // Nodes of even depth below the root keep their rows in buffers[0], odd
    // depths in buffers[1]: a level's rows never exceed n.
    GrowthWorkspace local;
    GrowthWorkspace& space = workspace != nullptr ? *workspace : local;
    for (std::optional<NodeBuffer>& buffer : space.buffers) {
        if (!buffer ||
            !buffer->fits(
                static_cast<std::size_t>(n), binned_features.size(), binary_features.size(), !by_code, weighted)) {
            buffer.reset();  // release before allocating the replacement
            buffer.emplace(
                static_cast<std::size_t>(n), binned_features.size(), binary_features.size(), !by_code, weighted);
        }
    }
    NodeBuffer* const buffers[2] = {&*space.buffers[0], &*space.buffers[1]};
    const Threads threads(params.n_threads);
    // The root's rows are the training rows in their own order: its slice
    // reads the inputs where they lie, row by row as a buffer holds them.
    std::vector<std::int32_t>& all = space.all_rows;
    if (all.size() != static_cast<std::size_t>(n)) {
        all.resize(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(i);
    }
    const NodeSlice root{all,
                         {target.data(), static_cast<std::size_t>(n)},
                         bin_codes.data(),
                         by_code ? nullptr : tables.threshold_positions.data(),
                         tables.binary_left.data(),
                         weighted ? std::span<const double>(weights->data(), static_cast<std::size_t>(n))
                                  : std::span<const double>()};
    // The rows of a node on a level: the root's, or a range of the level's buffer.
    const auto slice_of = [&](std::int32_t depth, std::size_t first, std::size_t count) {
        return depth == 0 ? root : buffers[depth % 2]->slice(first, count);
    };

    // Level by level: first every node of the level looks for its split and
    // divides its rows (independently, so on any number of threads), then
    // the growth settles the nodes one after the other in queue order, splits
    // accepted while the leaf budget allows. A node's children take its
    // place in the other buffer, so no node's rows overlap another's.
    // Squared error: the statistics of the nodes that split are kept for
    // their children, and of two children that both look for a split only
    // the smaller sums its rows into histograms; the larger takes its
    // parent's less its sibling's (the same statistics, up to rounding).
    const bool squared_error = params.l1_split != 1;
    struct Searched {
        SplitCandidate binned;
        SplitCandidate binary;
        TargetTotals totals;
    };
    std::vector<Searched> candidates;
    std::vector<SquaredErrorStats> stats;
    std::vector<SquaredErrorStats> parent_stats;  // of the nodes that split, in queue order
    std::vector<GrowthLevels::Proposal> proposals;
    while (!growth.done()) {
        const std::vector<GrowthLevels::Entry>& level = growth.level();
        const std::int32_t depth = level.front().depth;
        NodeBuffer& children_of = *buffers[(depth + 1) % 2];
        // Children come in pairs, left then right, in the order of their
        // parents; the root has none.
        const bool paired = !parent_stats.empty();
        // One unit of work: the root, or a pair of siblings.
        const std::size_t units = paired ? level.size() / 2 : level.size();
        candidates.assign(level.size(), Searched{});
        stats.assign(squared_error ? level.size() : 0, SquaredErrorStats{});
        proposals.assign(level.size(), GrowthLevels::Proposal{});
        const auto search = [&](std::size_t k, SquaredErrorStats* parent, std::size_t sibling, const Threads& inner) {
            const GrowthLevels::Entry& e = level[k];
            Searched& c = candidates[k];
            const NodeSlice data = slice_of(depth, e.first, e.count);
            if (!squared_error) {
                c.binned = find_binned_split(inputs, data, inner);
                c.binary = find_binary_split(inputs, data);
                c.totals = target_totals(data);
                return;
            }
            if (parent != nullptr) {
                stats[k] = stats_less_sibling(data, std::move(*parent), stats[sibling], inner);
            } else {
                stats[k] = squared_error_stats(inputs, data, inner);
            }
            c.binned = best_binned_split(inputs, stats[k]);
            c.binary = best_binary_split(inputs, stats[k]);
            c.totals = {stats[k].n, stats[k].s1, stats[k].s2};
        };
        const auto propose = [&](std::size_t k, const Threads& inner) {
            const GrowthLevels::Entry& e = level[k];
            Searched& c = candidates[k];
            GrowthLevels::Proposal& p = proposals[k];
            if (!growth.may_try(e)) return;
            const NodeSlice data = slice_of(depth, e.first, e.count);
            if (c.binned.found) {
                p.chosen = (c.binary.found && c.binary.gain > c.binned.gain + c.binned.tie) ? &c.binary : &c.binned;
            } else if (c.binary.found) {
                p.chosen = &c.binary;
            }
            if (p.chosen != nullptr && growth.tests_significance() &&
                !growth.significant(*p.chosen, c.totals.n, c.totals.s1, c.totals.s2)) {
                p.chosen = nullptr;
            }
            if (p.chosen != nullptr) {
                const SplitRule rule =
                    rule_for(*p.chosen, Z, binned_features, binary_features, thresholds, by_code, layout);
                // Children too small or too deep to look for a split keep
                // only their rows' indices.
                p.n_left = NodeBuffer::divide(
                    data, rule, children_of, e.first, inner, growth.rows_to_try(depth + 1, weighted));
                p.left_size = node_weight(children_of.slice(e.first, p.n_left));
                p.right_size = node_weight(children_of.slice(e.first + p.n_left, e.count - p.n_left));
            }
        };
        const auto work = [&](std::size_t u, const Threads& inner) {
            if (!paired) {
                if (growth.may_try(level[u])) search(u, nullptr, 0, inner);
                propose(u, inner);
                return;
            }
            const std::size_t a = 2 * u;
            const std::size_t b = a + 1;
            const bool try_a = growth.may_try(level[a]);
            const bool try_b = growth.may_try(level[b]);
            if (squared_error && try_a && try_b) {
                const bool a_smaller = level[a].count <= level[b].count;
                const std::size_t small = a_smaller ? a : b;
                const std::size_t large = a_smaller ? b : a;
                search(small, nullptr, 0, inner);
                search(large, &parent_stats[u], small, inner);
            } else {
                if (try_a) search(a, nullptr, 0, inner);
                if (try_b) search(b, nullptr, 0, inner);
            }
            propose(a, inner);
            propose(b, inner);
        };
        // A unit's work is the same on any number of threads. With fewer
        // units than threads, all of them run at once, the threads shared
        // out among them by their rows. Otherwise the level's large units
        // share theirs among all threads, one after another, and the others
        // go one per thread.
        const auto unit_rows = [&](std::size_t u) {
            return paired ? level[2 * u].count + level[2 * u + 1].count : level[u].count;
        };
        const auto thread_count = static_cast<std::size_t>(threads.count());
        if (units > 1 && units < thread_count) {
            std::size_t rows = 0;
            for (std::size_t u = 0; u < units; ++u) rows += unit_rows(u);
            threads.for_each(units, [&](std::size_t u) {
                const double share = static_cast<double>(unit_rows(u)) * static_cast<double>(thread_count) /
                                     static_cast<double>(std::max<std::size_t>(rows, 1));
                work(u, Threads(std::max(1, static_cast<int>(std::lround(share)))));
            });
        } else {
            const TaskSchedule schedule = schedule_tasks(units, unit_rows, threads.count(), kRowsPerSharedUnit);
            for (const std::size_t u : schedule.shared) work(u, threads);
            const Threads one(1);
            threads.for_each(schedule.spread.size(), [&](std::size_t k) { work(schedule.spread[k], one); });
        }
        // The level's leaves, with their rows, before the growth moves on.
        std::vector<std::pair<std::int32_t, NodeSlice>> finished;
        {
            const std::vector<GrowthLevels::Entry> settled = level;
            const std::vector<std::int32_t> leaf_ids = growth.settle(proposals);
            parent_stats.clear();
            for (std::size_t k = 0; k < settled.size(); ++k) {
                if (leaf_ids[k] >= 0) {
                    finished.emplace_back(leaf_ids[k], slice_of(depth, settled[k].first, settled[k].count));
                } else if (squared_error) {
                    parent_stats.push_back(std::move(stats[k]));
                }
            }
        }
        threads.for_each(finished.size(), [&](std::size_t k) {
            for (const std::int32_t r : finished[k].second.rows) ids[static_cast<std::size_t>(r)] = finished[k].first;
        });
    }

    const std::int32_t leaf_count = growth.n_leaves();
    std::vector<Node> new_nodes = growth.take_nodes();
    nodes = std::move(new_nodes);
    n_leaves = leaf_count;
    n_features_ = Z.cols();
    fitted = true;
    return ids;
}

PartitionTree PartitionTree::restore(std::vector<Node> nodes, std::int32_t n_leaves, Eigen::Index n_features) {
    PartitionTree tree;
    tree.nodes = std::move(nodes);
    tree.n_leaves = n_leaves;
    tree.n_features_ = n_features;
    tree.fitted = true;
    return tree;
}

PartitionIds PartitionTree::apply(const Eigen::Ref<const Eigen::MatrixXd>& W) const {
    if (!fitted) throw std::runtime_error("PartitionTree not fitted");
    if (W.cols() != n_features_) {
        throw std::invalid_argument("PartitionTree::apply: X has " + std::to_string(W.cols()) + " columns, expected " +
                                    std::to_string(n_features_));
    }
    // The nodes as flat arrays in which a leaf is its own child on both
    // sides: every row then takes exactly `depth` steps, without a branch,
    // and the steps of a chunk's rows are independent, so their memory
    // reads overlap instead of waiting on each other.
    const std::size_t count = nodes.size();
    std::vector<std::int32_t> feature(count);
    std::vector<double> threshold(count);
    std::vector<std::int32_t> child(2 * count);  // left, right of every node
    std::vector<std::int32_t> depth_of(count, 0);
    std::vector<std::uint8_t> missing_left(count, 0);
    // Nodes on categorical features: their index into `categories`, else -1.
    std::vector<std::int32_t> category_slot(count, -1);
    std::vector<CategorySet> categories;
    std::int32_t depth = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const Node& node = nodes[k];
        const auto self = static_cast<std::int32_t>(k);
        feature[k] = node.is_leaf ? 0 : node.feature;
        threshold[k] = node.is_leaf ? 0.0 : node.threshold;
        missing_left[k] = node.missing_left ? 1 : 0;
        if (!node.is_leaf && node.categorical) {
            category_slot[k] = static_cast<std::int32_t>(categories.size());
            categories.push_back(node.left_categories);
        }
        child[2 * k] = node.is_leaf ? self : node.left;
        child[2 * k + 1] = node.is_leaf ? self : node.right;
        if (!node.is_leaf) {
            // Children come after their parent.
            depth_of[static_cast<std::size_t>(node.left)] = depth_of[k] + 1;
            depth_of[static_cast<std::size_t>(node.right)] = depth_of[k] + 1;
            depth = std::max(depth, depth_of[k] + 1);
        }
    }

    PartitionIds ids(static_cast<std::size_t>(W.rows()));
    constexpr Eigen::Index kChunk = 256;
    std::int32_t at[kChunk];
    for (Eigen::Index first = 0; first < W.rows(); first += kChunk) {
        const Eigen::Index rows = std::min(kChunk, W.rows() - first);
        std::fill(at, at + rows, 0);
        for (std::int32_t step = 0; step < depth; ++step) {
            if (categories.empty()) {
                for (Eigen::Index t = 0; t < rows; ++t) {
                    const auto k = static_cast<std::size_t>(at[t]);
                    const double x = W(first + t, feature[k]);
                    // NaN compares false: the node's side for missing values.
                    const bool right = std::isnan(x) ? !missing_left[k] : !(x <= threshold[k]);
                    at[t] = child[2 * k + (right ? 1 : 0)];
                }
                continue;
            }
            for (Eigen::Index t = 0; t < rows; ++t) {
                const auto k = static_cast<std::size_t>(at[t]);
                const double x = W(first + t, feature[k]);
                bool right = std::isnan(x) ? !missing_left[k] : !(x <= threshold[k]);
                if (category_slot[k] >= 0) {
                    // A category code; anything else goes where missing values go.
                    const CategorySet& left = categories[static_cast<std::size_t>(category_slot[k])];
                    const bool code = x >= 0.0 && x <= 255.0 && x == std::floor(x);
                    right = code ? !left.has(static_cast<std::int32_t>(x)) : !missing_left[k];
                }
                at[t] = child[2 * k + (right ? 1 : 0)];
            }
        }
        for (Eigen::Index t = 0; t < rows; ++t) {
            ids[static_cast<std::size_t>(first + t)] = nodes[static_cast<std::size_t>(at[t])].leaf_id;
        }
    }
    return ids;
}

}  // namespace orma
