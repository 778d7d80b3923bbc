/*
 * Drives a fit whose rows lie with the parts: it sends requests over a PartsChannel, adds up the
 * answers in part order and takes the decisions from the totals. fit_parts gathers sizes, column
 * and label sums, has decide_layout settle the bins, then runs fit_stage once per output in each
 * round, with round_losses in between when a callback watches. The parts keep state between
 * requests (layout, scores, split target, the node of each row), so the order of requests matters.
 * Requests left with later() are still due and take effect before the next one asked, and the
 * closing flush delivers the last of them.
 */
#include "tessaform/parts_fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "orma/feature_space.hpp"
#include "orma/growth_levels.hpp"
#include "orma/split_search.hpp"
#include "orma/spread_floors.hpp"
#include "tessaform/learners.hpp"
#include "tessaform/losses.hpp"
#include "tessaform/parts_channel.hpp"

namespace tessaform {

namespace {

[[noreturn]] void unsupported(const std::string& what) {
    throw std::invalid_argument("a fit over parts of the rows does not take " + what + " (yet)");
}

// The parts' answers added up, array by array, in part order.
Arrays summed(const std::vector<Arrays>& answers) {
    // Starts from a copy of the first answer, so the total takes its shape from part 0; an empty
    // list of answers throws from at().
    Arrays total = answers.at(0);
    for (std::size_t p = 1; p < answers.size(); ++p) {
        // Compares the number of arrays. Array k must also have the same length in every answer,
        // as += adds entry by entry.
        if (answers[p].size() != total.size()) throw std::invalid_argument("parts answered with different shapes");
        for (std::size_t k = 0; k < total.size(); ++k) total[k] += answers[p][k];
    }
    return total;
}

// Mean and standard deviation of a weighted vector from its weight, sum and
// the sum of squared deviations from the mean, as standardize() takes them.
double spread(double squares, double weight) {
    // Squares 12 over weight 3 give a deviation of 2. A constant column has squares 0 and gets 1
    // instead, so that dividing by the result leaves its centred values at 0. Callers need a
    // positive weight.
    const double sd = std::sqrt(squares / weight);
    return sd < orma::kSpreadFloor ? 1.0 : sd;
}

// Two sorted lists of distinct values with weights, merged.
void merge_summary(std::vector<double>& values, std::vector<double>& weights, const Eigen::VectorXd& more_values,
                   const Eigen::VectorXd& more_weights) {
    // Two cursors walk the lists in step, so both must be ascending. Values {1, 3} with weights
    // {2, 1} merged with {3, 4} and {5, 1} become {1, 3, 4} with {2, 6, 1}. An empty list on
    // either side leaves the other as it is.
    std::vector<double> v;
    std::vector<double> w;
    v.reserve(values.size() + static_cast<std::size_t>(more_values.size()));
    w.reserve(v.capacity());
    std::size_t a = 0;
    Eigen::Index b = 0;
    while (a < values.size() || b < more_values.size()) {
        // The end tests come first in both conditions, so that neither list is read past its end
        // once the other is the only one left.
        if (b == more_values.size() || (a < values.size() && values[a] < more_values[b])) {
            v.push_back(values[a]);
            w.push_back(weights[a++]);
        } else if (a == values.size() || more_values[b] < values[a]) {
            v.push_back(more_values[b]);
            w.push_back(more_weights[b++]);
        } else {
            // Neither value is smaller: they are equal, so one entry stays with both weights and
            // the list remains distinct.
            v.push_back(values[a]);
            w.push_back(weights[a++] + more_weights[b++]);
        }
    }
    values.swap(v);
    weights.swap(w);
}

// The bins of the fit, decided from the parts' column summaries.
struct Layout {
    // Centre and scale per column; the edges and thresholds below are in these whitened units.
    orma::Whitener whitening;
    // Column numbers of the features split by bins. `edges` and `thresholds` run parallel to this
    // list, not to the columns: entry k belongs to column binned[k].
    std::vector<std::int32_t> binned;
    // Column numbers of the features split at a single threshold, parallel to `binary_thresholds`.
    // A column is in exactly one of the two lists.
    std::vector<std::int32_t> binary;
    std::vector<std::vector<double>> thresholds;
    std::vector<double> binary_thresholds;
    std::vector<std::vector<double>> edges;
    // Per column, 1 where at least one part reported a missing value.
    std::vector<std::uint8_t> missing;
    // Per column, the distance between its two values where it takes exactly
    // two, else 0 (see two_value_scales).
    Eigen::VectorXd two_value_scales;
};

// Settles the bins in up to three questions to the parts: spreads about the overall means,
// summaries of the whitened values, and, for sketched columns, the values next to the edges.
// `sums` holds per column the weight of its present values and their weighted sum. The finished
// layout is left waiting in the channel, so the next request asked finds it in place.
Layout decide_layout(const BoostOptions& options, const orma::OrmaParams& params, const Arrays& sums,
                     std::size_t exact_values, PartsChannel& parts) {
    Layout out;
    const Eigen::Index d = sums.at(0).size();
    Eigen::VectorXd center(d);
    for (Eigen::Index j = 0; j < d; ++j) {
        // Written as a negation so that a NaN weight is refused along with zero; the division
        // below needs a positive one.
        if (!(sums[0][j] > 0.0)) {
            throw std::invalid_argument("feature " + std::to_string(j) +
                                        " has no values: it is missing (NaN) in every row");
        }
        center[j] = sums[1][j] / sums[0][j];
    }
    // The parts take their squared deviations about the overall centre, not their own means, which
    // is why the plain sum over the parts is the total and no correction between means is needed.
    const Eigen::VectorXd squares = summed(parts.ask({PartAsk::ColumnSpreads, {center}}))[0];
    Eigen::VectorXd scale(d);
    for (Eigen::Index j = 0; j < d; ++j) scale[j] = spread(squares[j], sums[0][j]);
    out.whitening.center.assign(center.data(), center.data() + d);
    out.whitening.scale.assign(scale.data(), scale.data() + d);
    out.whitening.mode = 0;
    out.whitening.fitted = true;

    // The summaries need both centre and scale, so that the values of different parts are in the
    // same units and can be merged by equality.
    const std::vector<Arrays> summaries =
        parts.ask({PartAsk::ColumnSummaries, {center, scale, message_values({static_cast<double>(exact_values)})}});
    out.missing.assign(static_cast<std::size_t>(d), 0);
    out.two_value_scales = Eigen::VectorXd::Zero(d);
    std::vector<std::uint8_t> sketched;  // per binned feature
    for (Eigen::Index j = 0; j < d; ++j) {
        std::vector<double> values;
        std::vector<double> weights;
        bool sketch = false;
        for (const Arrays& part : summaries) {
            // A part answers three arrays per column: sorted values, their weights, and a pair of
            // flags (has missing values, is a sketch). Column 2 starts at array 6.
            const auto at = static_cast<std::size_t>(3 * j);
            merge_summary(values, weights, part.at(at), part.at(at + 1));
            if (part.at(at + 2)[0] != 0.0) out.missing[static_cast<std::size_t>(j)] = 1;
            // One sketching part is enough: the merged list then may lack values that this part
            // holds.
            sketch = sketch || part.at(at + 2)[1] != 0.0;
        }
        // The values are whitened: their distance times the column's scale
        // is the distance in the column's units.
        if (values.size() == 2) out.two_value_scales[j] = (values[1] - values[0]) * scale[j];
        // Works from the merged summary, so the bins follow all parts' values and weights
        // together.
        orma::ColumnBins bins = orma::column_bins_of_summary(values, weights, params);
        // Pushed only for binned columns, to keep index k the same in `sketched`, `binned`,
        // `edges` and `thresholds`.
        if (!bins.binary) sketched.push_back(sketch ? 1 : 0);
        if (bins.binary) {
            out.binary.push_back(static_cast<std::int32_t>(j));
            out.binary_thresholds.push_back(bins.binary_threshold);
        } else {
            out.binned.push_back(static_cast<std::int32_t>(j));
            out.edges.push_back(std::move(bins.edges));
            out.thresholds.push_back(std::move(bins.thresholds));
        }
    }
    // Without a sketched column the summaries hold all the distinct values, the thresholds above
    // are final and this round trip is saved.
    if (std::find(sketched.begin(), sketched.end(), 1) != sketched.end()) {
        // Sketched columns: the thresholds need the largest training value
        // below each edge, which only the parts know.
        Arrays edges{message_array(out.binned)};
        // The edges of all binned columns are sent, exact ones too, so that array k of the answers
        // matches out.edges[k].
        for (const std::vector<double>& e : out.edges) edges.push_back(message_array(e));
        const std::vector<Arrays> answers = parts.ask({PartAsk::ValuesBelowEdges, edges});
        for (std::size_t k = 0; k < out.edges.size(); ++k) {
            if (!sketched[k]) continue;
            const std::vector<double>& e = out.edges[k];
            // The values the threshold rule reads: the smallest and largest
            // (the sketch keeps them), the edges and the values below them.
            std::vector<double> support{out.thresholds[k].front(), out.thresholds[k].back()};
            support.insert(support.end(), e.begin(), e.end());
            for (std::size_t g = 0; g < e.size(); ++g) {
                // The largest over the parts. It stays at minus infinity where no part has a value
                // below the edge, and is then left out of the support.
                double below = -std::numeric_limits<double>::infinity();
                for (const Arrays& part : answers) below = std::max(below, part.at(k)[static_cast<Eigen::Index>(g)]);
                if (std::isfinite(below)) support.push_back(below);
            }
            // An edge may coincide with a training value, or two edges may share the same value
            // below them; thresholds_of_bins gets an ascending list without repeats.
            std::sort(support.begin(), support.end());
            support.erase(std::unique(support.begin(), support.end()), support.end());
            out.thresholds[k] = orma::thresholds_of_bins(support, e);
        }
    }
    const bool any_missing = std::find(out.missing.begin(), out.missing.end(), 1) != out.missing.end();
    if (any_missing && params.n_bins > 255) {
        throw std::invalid_argument("missing values need n_bins <= 255 (their bin takes a code of its own)");
    }
    // Centre, scale, three settings, the two column lists and the binary thresholds, then one
    // array of edges per binned column. A missing code of -1 stands for none.
    Arrays layout{
        center,
        scale,
        message_values({static_cast<double>(params.n_bins),
                        options.missing_values ? static_cast<double>(orma::missing_code(params.n_bins)) : -1.0,
                        params.bin_squares ? 1.0 : 0.0}),
        message_array(out.binned),
        message_array(out.binary),
        message_array(out.binary_thresholds)};
    for (const std::vector<double>& e : out.edges) layout.push_back(message_array(e));
    // No answer is needed, so the layout waits for the next question, which is the first stage's
    // BeginStage.
    parts.later({PartAsk::SetLayout, layout});
    return out;
}

// Node k's statistics from the parts' level answers, part after part (sums
// add, ranges widen); bins arrive as (count, sum, sum of squares), or as
// (count, sum) for histograms of `width` kSumsWidth.
orma::SquaredErrorStats node_stats(const std::vector<Arrays>& answers, std::size_t k, std::size_t width) {
    // The number of values sent per bin, which may be less than the `width` values a slot takes in
    // memory.
    const auto sent = static_cast<Eigen::Index>(orma::slot_values(width));
    orma::SquaredErrorStats s;
    for (std::size_t p = 0; p < answers.size(); ++p) {
        const Eigen::VectorXd& bins = answers[p].at(3 * k);
        const Eigen::VectorXd& binary = answers[p].at(3 * k + 1);
        const Eigen::VectorXd& totals = answers[p].at(3 * k + 2);
        // The five totals are count, sum, sum of squares, smallest and largest target. The bins
        // must divide evenly: 12 values at 3 per bin are 4 bins, 13 are an error. An empty array
        // passes, as for a node whose bins are derived from its sibling.
        if (totals.size() != 5 || bins.size() % sent != 0) {
            throw std::invalid_argument("a part answered a level malformed");
        }
        orma::SquaredErrorStats part;
        part.width = width;
        // Zero-filled, so that slot values which did not travel are 0.
        part.binned.assign(static_cast<std::size_t>(bins.size() / sent) * width, 0.0);
        for (Eigen::Index c = 0; c < bins.size() / sent; ++c) {
            for (Eigen::Index v = 0; v < sent; ++v) {
                part.binned[width * static_cast<std::size_t>(c) + static_cast<std::size_t>(v)] = bins[sent * c + v];
            }
        }
        part.binary.assign(binary.data(), binary.data() + binary.size());
        part.n = totals[0];
        part.s1 = totals[1];
        part.s2 = totals[2];
        part.lo = totals[3];
        part.hi = totals[4];
        // The first part is taken over whole, which gives the sum its slot width and array sizes
        // before others are added.
        if (p == 0) {
            s = std::move(part);
        } else {
            s += part;
        }
    }
    return s;
}

// The weight, mean and spread of a split target from the parts' [W, S, Q]
// (Q about the part's own mean): the parts' deviations moved to the
// overall mean (Chan et al.'s pairwise update) and added in part order.
struct TargetMoments {
    double weight = 0.0;
    double mean = 0.0;
    double sd = 1.0;
};

TargetMoments target_moments(const std::vector<Arrays>& answers) {
    // Two passes, since the shift of each part needs the overall mean. Parts [2, 2, 0] and [2, 6,
    // 0] have means 1 and 3 and overall mean 2; each adds 2 * 1 to q, so q is 4 over weight 4 and
    // the deviation is 1.
    double w = 0.0;
    double s = 0.0;
    for (const Arrays& a : answers) {
        w += a.at(0)[0];
        s += a.at(0)[1];
    }
    TargetMoments out;
    out.weight = w;
    out.mean = s / w;
    double q = 0.0;
    for (const Arrays& a : answers) {
        const double wp = a.at(0)[0];
        // A part without weight has no mean to divide out and adds nothing.
        if (wp > 0.0) {
            const double shift = a.at(0)[1] / wp - out.mean;
            q += a.at(0)[2] + wp * (shift * shift);
        }
    }
    out.sd = spread(q, w);
    return out;
}

// One stage of output k: the partition tree grown from the parts' sums and
// the partition models solved from their moments.
FittedStage fit_stage(const BoostOptions& options, const orma::OrmaParams& params, const Layout& layout, std::int64_t n,
                      double total_weight, bool weighted, Eigen::Index d, std::int32_t output, bool held_out,
                      PartsChannel& parts) {
    // The split target: the residuals standardised, then standardised again
    // as the blend with y_weight 1 leaves them. The second standardisation
    // travels with the first level's request.
    const TargetMoments residuals = target_moments(parts.ask({PartAsk::BeginStage,
                                                              {message_values({static_cast<double>(output),
                                                                               static_cast<double>(options.objective),
                                                                               options.newton_steps ? 1.0 : 0.0})}}));
    const TargetMoments once =
        target_moments(parts.ask({PartAsk::StandardizeTarget, {message_values({residuals.mean, residuals.sd})}}));
    parts.later({PartAsk::StandardizeTarget, {message_values({once.mean, once.sd})}});

    // With sample weights the total weight, cut to a whole number, takes the place of the row
    // count, so the size limits are in units of weight.
    const orma::TreeSizes sizes = orma::tree_sizes(params, weighted ? static_cast<std::int64_t>(total_weight) : n, d);
    orma::GrowthLevels growth(
        params, sizes, weighted ? total_weight : static_cast<double>(n), static_cast<std::size_t>(n), &layout.missing);
    // The driver has no rows, so codes and target stay empty; the split search works from the
    // statistics handed to proposal_from_stats.
    const orma::CodeMatrix no_codes;
    const Eigen::VectorXd no_target;
    orma::SplitInputs in{no_codes,
                         layout.binned,
                         layout.binary,
                         layout.thresholds,
                         no_target,
                         sizes.min_samples_leaf,
                         params.n_bins,
                         false,
                         &layout.binary_thresholds};
    in.relative_tie = params.relative_tie;
    in.bin_squares = params.bin_squares;
    // The statistics of the nodes split at the previous level, in order.
    // Of two children that may both split, only the smaller one's bins
    // travel; the larger one's are its parent's less the smaller one's.
    std::vector<orma::SquaredErrorStats> split_stats;
    // Where the previous level's nodes went. Empty at the root; afterwards it goes out with the
    // next request, so the parts move their rows before they add up the new nodes.
    Arrays moves;
    while (!growth.done()) {
        const std::size_t width = growth.level().size();
        // What is asked of each node: 0 nothing, 1 its totals without bins, 2 totals and bins.
        Eigen::VectorXd asked = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(width));
        std::vector<std::ptrdiff_t> sibling(width, -1);
        const auto tries = [&](std::size_t k) { return growth.may_try(growth.level()[k]); };
        // No split came before, so this is the root level with its single node.
        if (split_stats.empty()) {
            asked[0] = tries(0) ? 2.0 : 0.0;
        } else {
            // The level lists the two children of each split node side by side, in the order of
            // split_stats: nodes 2 and 3 are the children of split_stats[1]. Hence the steps of
            // two here and k / 2 below.
            for (std::size_t a = 0; a < width; a += 2) {
                const std::size_t b = a + 1;
                if (tries(a) && tries(b)) {
                    // Children of sizes 30 and 70 give asked {2, 1} and sibling[1] = 0. On equal
                    // sizes the first one's bins travel.
                    const bool a_smaller = growth.level()[a].size <= growth.level()[b].size;
                    const std::size_t small = a_smaller ? a : b;
                    const std::size_t large = a_smaller ? b : a;
                    asked[static_cast<Eigen::Index>(small)] = 2.0;
                    asked[static_cast<Eigen::Index>(large)] = 1.0;
                    sibling[large] = static_cast<std::ptrdiff_t>(small);
                } else if (tries(a) || tries(b)) {
                    // With just one child to split there is no sibling to subtract, so its own
                    // bins are asked for.
                    asked[static_cast<Eigen::Index>(tries(a) ? a : b)] = 2.0;
                }
            }
        }
        // The request is the level's width, the asked codes and, from the second level on, the
        // five arrays of moves.
        Arrays request{message_values({static_cast<double>(width)}), asked};
        request.insert(request.end(), moves.begin(), moves.end());
        std::vector<orma::SquaredErrorStats> stats(width);
        std::vector<orma::SplitCandidate> chosen(width);
        std::vector<orma::GrowthLevels::Proposal> proposals(width);
        if (asked.maxCoeff() == 0.0) {
            // No node of the level may split: the parts only move their rows,
            // with the next request.
            parts.later({PartAsk::LevelStats, std::move(request)});
        } else {
            const std::vector<Arrays> answers = parts.ask({PartAsk::LevelStats, std::move(request)});
            for (std::size_t k = 0; k < width; ++k) {
                if (asked[static_cast<Eigen::Index>(k)] != 0.0) stats[k] = node_stats(answers, k, orma::slot_width(in));
            }
            // A loop of its own, after all answers are read: the smaller sibling may come after
            // the larger one in the level. It must also precede the proposals, which need complete
            // bins.
            for (std::size_t k = 0; k < width; ++k) {
                if (sibling[k] >= 0) {
                    orma::subtract_bins(stats[k], split_stats[k / 2], stats[static_cast<std::size_t>(sibling[k])]);
                }
            }
            for (std::size_t k = 0; k < width; ++k) {
                if (tries(k)) proposals[k] = orma::proposal_from_stats(growth, in, stats[k], chosen[k]);
            }
        }
        // One entry per node: its leaf id, or a negative number where it was split. Nodes that
        // made no proposal keep an empty one.
        const std::vector<std::int32_t> leaf_ids = growth.settle(proposals);
        // The parents' bins have served their subtraction; from here the list gathers the parents
        // of the next level.
        split_stats.clear();
        // Five arrays with an entry per node: leaf id, binned or binary split, position in that
        // list, bin, side of missing values. A leaf fills the first and leaves the others at -1.
        moves.assign(5, Eigen::VectorXd::Constant(static_cast<Eigen::Index>(width), -1.0));
        for (std::size_t k = 0; k < width; ++k) {
            const auto at = static_cast<Eigen::Index>(k);
            moves[0][at] = leaf_ids[k];
            if (leaf_ids[k] >= 0) continue;
            // Pushed in level order, which the pairing of children with parents relies on. A
            // larger sibling's derived bins are complete by now and can serve as parent bins in
            // turn.
            split_stats.push_back(std::move(stats[k]));
            const orma::SplitCandidate& split = chosen[k];
            const bool binned_split = split.bin >= 0;
            const std::vector<std::int32_t>& list = binned_split ? layout.binned : layout.binary;
            moves[1][at] = binned_split ? 1.0 : 0.0;
            // The position in the list, not the column number: with binned columns {0, 2, 5}, a
            // split on column 5 sends 2.
            moves[2][at] = static_cast<double>(std::find(list.begin(), list.end(), split.feature) - list.begin());
            moves[3][at] = split.bin;
            moves[4][at] = split.missing_left ? 1.0 : 0.0;
        }
    }
    const std::int32_t n_leaves = growth.n_leaves();
    FittedStage stage;
    stage.trees.push_back(orma::PartitionTree::restore(growth.take_nodes(), n_leaves, d));
    stage.radices.push_back(n_leaves);

    // Partition models: fill values and sizes, then means, then centred
    // moments. Without missing values the fill values do not enter the
    // means, and both travel in one message.
    Arrays request = moves;
    request.push_back(message_values({static_cast<double>(n_leaves)}));
    const bool any_missing = std::find(layout.missing.begin(), layout.missing.end(), 1) != layout.missing.end();
    std::vector<std::vector<Arrays>> first;
    if (any_missing) {
        // The last level's moves are still unsent. They lead this request, so the parts know the
        // leaf of every row before they sum by partition.
        first = parts.ask_all({{PartAsk::PartitionSums, std::move(request)}});
    } else {
        // A placeholder of the size the request calls for; no value is missing, so no fill is
        // read.
        const Eigen::VectorXd unused = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(n_leaves) * d);
        first = parts.ask_all({{PartAsk::PartitionSums, std::move(request)}, {PartAsk::PartitionMeans, {unused}}});
    }
    const Arrays counts = summed(first[0]);
    Eigen::VectorXd fills(static_cast<Eigen::Index>(n_leaves) * d);
    for (std::int32_t p = 0; p < n_leaves; ++p) {
        for (Eigen::Index j = 0; j < d; ++j) {
            // A partition's array holds rows, weight, then for each column the weight of its
            // present values and their sum. Weight 4 and sum 10 give a fill of 2.5; a column
            // entirely missing in the partition falls back to its overall centre.
            const double w = counts[static_cast<std::size_t>(p)][2 + 2 * j];
            fills[p * d + j] = w > 0.0 ? counts[static_cast<std::size_t>(p)][3 + 2 * j] / w
                                       : layout.whitening.center[static_cast<std::size_t>(j)];
        }
    }
    // The means include the filled values, so with missing values they cannot be asked for until
    // the fills are known.
    const std::vector<Arrays> mean_answers = any_missing ? parts.ask({PartAsk::PartitionMeans, {fills}}) : first[1];
    // Per partition: weight, d column sums, target sum, d minima, d maxima. With d = 2 the target
    // is entry 3, the minima 4 and 5, the maxima 6 and 7. Adding up is right for the first 2 + d
    // entries; the rest is overwritten below.
    Arrays means = summed(mean_answers);
    // Ranges: the smallest and largest over the parts, not sums.
    for (std::size_t p = 0; p < means.size(); ++p) {
        for (Eigen::Index j = 0; j < d; ++j) {
            double lo = std::numeric_limits<double>::infinity();
            double hi = -lo;
            for (const Arrays& part : mean_answers) {
                lo = std::min(lo, part[p][2 + d + j]);
                hi = std::max(hi, part[p][2 + 2 * d + j]);
            }
            means[p][2 + d + j] = lo;
            means[p][2 + 2 * d + j] = hi;
        }
    }
    Eigen::VectorXd x_means(static_cast<Eigen::Index>(n_leaves) * d);
    Eigen::VectorXd y_means(n_leaves);
    for (std::int32_t p = 0; p < n_leaves; ++p) {
        const Eigen::VectorXd& m = means[static_cast<std::size_t>(p)];
        for (Eigen::Index j = 0; j < d; ++j) x_means[p * d + j] = m[1 + j] / m[0];
        y_means[p] = m[1 + d] / m[0];
    }
    // All parts centre on the same overall means, so their products add up directly. Partition p
    // gets two arrays: the d by d matrix at 2p and the products with the target at 2p + 1.
    const Arrays moments = summed(parts.ask({PartAsk::PartitionMoments, {x_means, y_means}}));
    const double alpha = learner_alpha(options);
    // With weights the size test below is on weight, so the row minimum passed to fit_ridge is 1:
    // three rows of weight 10 count as size 30 and meet a minimum of 20.
    const std::int32_t min_rows = weighted ? 1 : options.min_samples_partition;
    // Per partition: fallback flag, intercept, then d coefficients, d lower and d upper bounds.
    const Eigen::Index stride = 2 + 3 * d;
    Eigen::VectorXd applied(static_cast<Eigen::Index>(n_leaves) * stride);
    for (std::int32_t p = 0; p < n_leaves; ++p) {
        const auto at = static_cast<std::size_t>(p);
        const Eigen::VectorXd& c = counts[at];
        const Eigen::VectorXd& m = means[at];
        PartitionModel model{p, static_cast<std::int32_t>(c[0]), {}, {}, {}, {}};
        model.fill.assign(fills.data() + p * d, fills.data() + (p + 1) * d);
        if (options.bounded_extrapolation) {
            model.lower.assign(m.data() + 2 + d, m.data() + 2 + 2 * d);
            model.upper.assign(m.data() + 2 + 2 * d, m.data() + 2 + 3 * d);
        }
        // A partition's size is its row count, or the weight of its rows.
        const double size = weighted ? c[1] : c[0];
        // Too small for a model of its own. The fallback is made for d columns because the
        // coefficients are copied out below for such a partition as well.
        if (size < static_cast<double>(options.min_samples_partition)) {
            model.fit = LocalFit::fallback_for(d);
        } else {
            PartitionMoments pm;
            pm.rows = static_cast<std::int64_t>(c[0]);
            pm.weight = m[0];
            pm.x_mean = x_means.segment(p * d, d);
            pm.y_mean = y_means[p];
            pm.xx = Eigen::Map<const Eigen::MatrixXd>(moments[2 * at].data(), d, d);
            pm.xy = moments[2 * at + 1];
            model.fit = fit_ridge(pm, alpha, min_rows, options.standardize, &layout.two_value_scales);
        }
        // Filled before the model is moved into the stage, after which its vectors can no longer
        // be read.
        double* slot = applied.data() + p * stride;
        slot[0] = model.fit.fallback ? 1.0 : 0.0;
        slot[1] = model.fit.intercept;
        for (Eigen::Index j = 0; j < d; ++j) {
            slot[2 + j] = model.fit.coef[static_cast<std::size_t>(j)];
            // Unbounded: a lower bound above the upper one.
            slot[2 + d + j] = model.lower.empty() ? 1.0 : model.lower[static_cast<std::size_t>(j)];
            slot[2 + 2 * d + j] = model.upper.empty() ? 0.0 : model.upper[static_cast<std::size_t>(j)];
        }
        stage.partitions.push_back(std::move(model));
    }
    // The stage's output reaches the running scores with the next request;
    // held-out rows need the tree as well.
    Arrays application{message_values({static_cast<double>(output), options.learning_rate}), applied};
    // The moves placed the training rows in their leaves as the tree grew. Held-out rows took no
    // part in that and have to be sent down the finished tree, given as seven arrays over its
    // nodes.
    if (held_out) {
        const std::vector<orma::PartitionTree::Node>& nodes = stage.trees[0].nodes;
        Arrays tree(7, Eigen::VectorXd(static_cast<Eigen::Index>(nodes.size())));
        for (std::size_t k = 0; k < nodes.size(); ++k) {
            const auto at = static_cast<Eigen::Index>(k);
            tree[0][at] = nodes[k].feature;
            tree[1][at] = nodes[k].threshold;
            tree[2][at] = nodes[k].left;
            tree[3][at] = nodes[k].right;
            tree[4][at] = nodes[k].is_leaf ? 1.0 : 0.0;
            tree[5][at] = nodes[k].leaf_id;
            tree[6][at] = nodes[k].missing_left ? 1.0 : 0.0;
        }
        application.insert(application.end(), tree.begin(), tree.end());
    }
    // Carried by whatever is asked next: the following stage's BeginStage or the round's Losses,
    // which therefore sees the scores with this stage added, or the final flush.
    parts.later({PartAsk::ApplyStage, std::move(application)});
    return stage;
}

// The loss of the running scores over the parts' rows and held-out rows.
RoundLosses round_losses(const BoostOptions& options, PartsChannel& parts) {
    // Four sums: loss and weight of the training rows, then loss and weight of the held-out rows.
    const Eigen::VectorXd sums =
        summed(parts.ask({PartAsk::Losses, {message_values({static_cast<double>(options.objective)})}}))[0];
    RoundLosses out;
    out.train = sums[0] / sums[1];
    out.held_out_weight = sums[3];
    // Without held-out weight there is no mean, and NaN reports that instead of a loss of 0.
    out.held_out = sums[3] > 0.0 ? sums[2] / sums[3] : std::numeric_limits<double>::quiet_NaN();
    return out;
}

}  // namespace

// Throws at the first option that the fit over parts does not cover. The code above builds on
// these refusals: fit_stage standardises the target as y_weight 1 leaves it, and grows one tree
// from one pass over the residuals.
void check_parts_options(const BoostOptions& o) {
    if (o.orma_model != PartitionerModel::Orma) unsupported("orma_model '" + std::string(name_of(o.orma_model)) + "'");
    if (o.split_thresholds != SplitThresholds::Bins) unsupported("split_thresholds 'distinct_quantiles'");
    if (o.residual_target != ResidualTarget::Signed) unsupported("residual_target 'abs_deviation'");
    if (o.y_weight != 1.0) unsupported("y_weight other than 1");
    if (o.orma_inner_rounds > 1) unsupported("orma_inner_rounds above 1");
    if (o.partition_inner_rounds > 1) unsupported("partition_inner_rounds above 1");
    if (o.refit_interval > 0) unsupported("refit_interval above 0");
    if (o.base_learner == Learner::Lasso) unsupported("base_learner 'lasso'");
    if (o.use_coop_weights) unsupported("use_coop_weights");
    if (!o.categorical_features.empty()) unsupported("categorical features");
    if (o.use_t_feature) unsupported("use_t_feature");
    if (o.prune_partitions) unsupported("prune_partitions");
    if (o.missing_indicators) unsupported("missing_indicators");
    if (!o.missing_values) unsupported("refusing missing values");
}

// Checks the options before any message goes out, then asks, grows and applies stage by stage. The
// returned model holds n_outputs stages per completed round, in output order; stopping early
// leaves fewer rounds, never a partial one.
FittedModel fit_parts(const BoostOptions& options, bool weighted, PartsAccess& access, std::size_t exact_values,
                      const AfterRound& after_round) {
    check_fit_limits(options);
    check_parts_options(options);
    PartsChannel parts(access);
    const std::int32_t outputs = options.n_outputs();
    // The three requests do not depend on each other's answers, so they share one round trip.
    const std::vector<std::vector<Arrays>> first =
        parts.ask_all({{PartAsk::Size, {}},
                       {PartAsk::ColumnSums, {}},
                       {PartAsk::LabelSums, {message_values({static_cast<double>(outputs)})}}});
    const Arrays size = summed(first[0]);
    const auto n = static_cast<std::int64_t>(size[0][0]);
    const double total_weight = size[0][1];
    if (n < 2) throw std::invalid_argument("Need at least 2 samples");
    const Arrays columns = summed(first[1]);
    const Eigen::Index d = columns.at(0).size();
    if (d < 1) throw std::invalid_argument("Need at least 1 feature");

    FittedModel model;
    model.objective = options.objective;
    model.n_features = d;
    model.learning_rate = options.learning_rate;
    const Eigen::VectorXd labels = summed(first[2])[0];
    // For softmax the label sums are one weight per class followed by the total; otherwise they
    // are the weighted sum of the labels and its weight, whose ratio is the mean the initial score
    // is derived from.
    if (options.objective == Objective::Softmax) {
        model.base_scores =
            class_log_priors_of(std::vector<double>(labels.data(), labels.data() + outputs), labels[outputs]);
    } else {
        model.base_scores = {init_score_of_mean(options.objective, labels[0] / labels[1])};
    }
    // The parts' running scores begin at the base scores. This has to come before the first Losses
    // or BeginStage, and does, since waiting requests go ahead of the next one asked.
    parts.later({PartAsk::Start, {message_array(model.base_scores)}});
    const bool monitored = static_cast<bool>(after_round);
    // Round 0 reports the loss of the base scores alone. A true answer from the callback ends the
    // fit here, with no stages and no layout decided; with n_rounds 0 the callback is not called.
    if (options.n_rounds > 0 && !(monitored && after_round(0, round_losses(options, parts)))) {
        const orma::OrmaParams params = partitioner_params(options);
        const Layout layout = decide_layout(options, params, columns, exact_values, parts);
        model.whitening = layout.whitening;
        model.stages.reserve(static_cast<std::size_t>(options.n_rounds) * static_cast<std::size_t>(outputs));
        for (std::int32_t round = 0; round < options.n_rounds; ++round) {
            // Every class's stage starts from the scores at the start of the
            // round: the parts compute the residuals of all classes then.
            for (std::int32_t k = 0; k < outputs; ++k) {
                model.stages.push_back(
                    fit_stage(options, params, layout, n, total_weight, weighted, d, k, monitored, parts));
            }
            // Counts completed rounds, so the first call in the loop passes 1. The round that
            // prompts the stop stays in the model.
            if (monitored && after_round(round + 1, round_losses(options, parts))) break;
        }
    }
    // The parts' running scores take the last stage.
    parts.flush();
    return model;
}

}  // namespace tessaform
