/*
 * Answers requests about one block of rows while a boosted model is fitted: sums, histograms and
 * losses go out as arrays of doubles, and decisions come back in the same form. The requests
 * depend on state left by earlier ones. SetLayout stores the bin codes, Start sets the scores, and
 * BeginStage derives the targets and puts the rows at the root. LevelStats then moves the rows
 * down the tree level by level, and PartitionSums closes the last nodes. PartitionMeans stores the
 * fill values that PartitionMoments and ApplyStage read, and ApplyStage adds the finished stage to
 * the scores. Held-out rows have no leaf bookkeeping here and are scored through a small model
 * rebuilt from each stage.
 */
#include "tessaform/row_part.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "orma/node_rows.hpp"
#include "orma/order_stats.hpp"
#include "orma/partition_tree.hpp"
#include "orma/split_search.hpp"
#include "tessaform/logistic.hpp"
#include "tessaform/losses.hpp"
#include "tessaform/options.hpp"

namespace tessaform {

namespace {

// Ids, counts and codes travel as doubles, which represent each 32-bit integer exactly, so the
// cast loses nothing for them. A fraction would be cut towards zero, and a value outside the
// 32-bit range or NaN has no defined result.
std::int32_t whole(double v) { return static_cast<std::int32_t>(v); }

std::vector<std::int32_t> indices(const Eigen::VectorXd& v) {
    std::vector<std::int32_t> out(static_cast<std::size_t>(v.size()));
    for (Eigen::Index k = 0; k < v.size(); ++k) out[static_cast<std::size_t>(k)] = whole(v[k]);
    return out;
}

// Counts the arrays of a request and leaves their lengths alone: a request with the right number
// of arrays must also have them filled to the size its handler indexes.
void need(const Arrays& data, std::size_t count, const char* what) {
    if (data.size() < count) throw std::invalid_argument(std::string("RowPart: a ") + what + " request is incomplete");
}

}  // namespace

// An empty sample_weight means weight 1 for each row, and the code below tests sw_.size() to tell
// the two cases apart. A non-empty one must have an entry per row.
RowPart::RowPart(const Eigen::Ref<const Eigen::MatrixXd>& X, const Eigen::Ref<const Eigen::VectorXd>& y,
                 const Eigen::Ref<const Eigen::VectorXd>& sample_weight)
    : X_(X), y_(y), sw_(sample_weight) {
    if (y.size() != X.rows() || (sample_weight.size() != 0 && sample_weight.size() != X.rows())) {
        throw std::invalid_argument("RowPart: X, y and sample_weight have different row counts");
    }
    // One flag per row, found once here, lets apply_stage skip the NaN test and the clipping for
    // complete rows in each stage.
    row_missing_.resize(static_cast<std::size_t>(X.rows()));
    for (Eigen::Index i = 0; i < X.rows(); ++i) row_missing_[static_cast<std::size_t>(i)] = X_.row(i).hasNaN();
    // Zero rows but the right number of columns, so a part without held-out rows goes through the
    // same code: losses gives 0 and 0 for them and apply_stage skips them.
    held_X_.resize(0, X.cols());
}

// The delegated constructor checks the training rows and leaves the held-out set empty; it is
// filled only after its own shapes have been checked. An empty held_weight again means 1 per row.
RowPart::RowPart(const Eigen::Ref<const Eigen::MatrixXd>& X, const Eigen::Ref<const Eigen::VectorXd>& y,
                 const Eigen::Ref<const Eigen::VectorXd>& sample_weight,
                 const Eigen::Ref<const Eigen::MatrixXd>& held_X, const Eigen::Ref<const Eigen::VectorXd>& held_y,
                 const Eigen::Ref<const Eigen::VectorXd>& held_weight)
    : RowPart(X, y, sample_weight) {
    if (held_X.cols() != X.cols() || held_y.size() != held_X.rows() ||
        (held_weight.size() != 0 && held_weight.size() != held_X.rows())) {
        throw std::invalid_argument("RowPart: the held-out rows do not match the rows' columns or each other");
    }
    held_X_ = held_X;
    held_y_ = held_y;
    held_w_ = held_weight;
}

// Dispatches on the kind of request. Answers are mostly plain sums, counts, minima or maxima over
// this block, which can be combined with those of other blocks. Requests that only change state
// return an empty answer. A kind not listed falls out of the switch and throws.
Arrays RowPart::handle(const PartRequest& r) {
    const Arrays& d = r.data;
    switch (r.ask) {
        case PartAsk::Size:
            return {message_values(
                {static_cast<double>(X_.rows()), sw_.size() > 0 ? sw_.sum() : static_cast<double>(X_.rows())})};
        case PartAsk::ColumnSums:
            return column_sums();
        case PartAsk::ColumnSpreads:
            need(d, 1, "column spread");
            return column_spreads(d[0]);
        case PartAsk::ColumnSummaries:
            need(d, 3, "column summary");
            // Kept because values_below_edges whitens with center_ and scale_ before set_layout
            // has run; without them its values would not be on the scale of the summaries sent
            // here.
            center_ = d[0];
            scale_ = d[1];
            return column_summaries(d[0], d[1], static_cast<std::size_t>(d[2][0]));
        case PartAsk::ValuesBelowEdges:
            return values_below_edges(d);
        case PartAsk::Scores: {
            Arrays out;
            for (Eigen::Index k = 0; k < F_.cols(); ++k) out.push_back(F_.col(k));
            return out;
        }
        case PartAsk::SetLayout:
            return set_layout(d);
        case PartAsk::LabelSums:
            need(d, 1, "label sum");
            return label_sums(whole(d[0][0]));
        case PartAsk::Start:
            need(d, 1, "start");
            // Sets the scores of both row sets to the base score of their output and restarts the
            // held-out model. The number of base scores fixes the number of outputs, and
            // begin_stage refuses to run while F_ has no columns.
            F_.resize(X_.rows(), d[0].size());
            held_F_.resize(held_X_.rows(), d[0].size());
            for (Eigen::Index k = 0; k < d[0].size(); ++k) {
                F_.col(k).setConstant(d[0][k]);
                held_F_.col(k).setConstant(d[0][k]);
            }
            held_model_.n_features = X_.cols();
            held_model_.base_scores.assign(d[0].data(), d[0].data() + d[0].size());
            held_model_.stages.clear();
            return {};
        case PartAsk::BeginStage:
            need(d, 1, "stage");
            return begin_stage(whole(d[0][0]), whole(d[0][1]), d[0][2] != 0.0);
        case PartAsk::StandardizeTarget:
            need(d, 1, "standardisation");
            // Only target_, which the split search reads, is standardised. fit_target_ keeps the
            // scale of the gradient or Newton step, so the partition models are fitted in the
            // units of the scores.
            target_ = ((target_.array() - d[0][0]) / d[0][1]).matrix();
            return target_sums();
        case PartAsk::LevelStats:
            need(d, 2, "level");
            return level_stats(Arrays(d.begin() + 2, d.end()), static_cast<std::size_t>(d[0][0]), d[1]);
        case PartAsk::PartitionSums:
            return partition_sums(d);
        case PartAsk::PartitionMeans:
            return partition_means(d);
        case PartAsk::PartitionMoments:
            return partition_moments(d);
        case PartAsk::ApplyStage:
            return apply_stage(d);
        case PartAsk::Losses:
            need(d, 1, "loss");
            return losses(whole(d[0][0]));
        case PartAsk::Batch: {
            std::vector<Arrays> answers;
            // The requests run one after another in the order sent, so a later one in the batch
            // sees the state left by an earlier one. An exception ends the batch, but state
            // already changed stays changed.
            for (const PartRequest& each : batch_requests(d)) answers.push_back(handle(each));
            return batch_answer(answers);
        }
    }
    throw std::invalid_argument("RowPart: unknown request");
}

// Returns the weight of the present values and their weighted sum, column by column. A mean over
// several blocks is the total of the sums divided by the total of the weights; averaging the means
// of the blocks would be wrong where their weights differ.
Arrays RowPart::column_sums() const {
    Eigen::VectorXd w = Eigen::VectorXd::Zero(X_.cols());
    Eigen::VectorXd s = Eigen::VectorXd::Zero(X_.cols());
    for (Eigen::Index j = 0; j < X_.cols(); ++j) {
        for (Eigen::Index i = 0; i < X_.rows(); ++i) {
            if (std::isnan(X_(i, j))) continue;
            w[j] += weight(i);
            s[j] += weight(i) * X_(i, j);
        }
    }
    return {w, s};
}

// The squared deviations are taken from the centre given, not from this block's own mean. Blocks
// sent the same centre therefore return terms that simply add up.
Arrays RowPart::column_spreads(const Eigen::VectorXd& center) const {
    Eigen::VectorXd q = Eigen::VectorXd::Zero(X_.cols());
    for (Eigen::Index j = 0; j < X_.cols(); ++j) {
        for (Eigen::Index i = 0; i < X_.rows(); ++i) {
            if (std::isnan(X_(i, j))) continue;
            const double e = X_(i, j) - center[j];
            q[j] += weight(i) * (e * e);
        }
    }
    return {q};
}

// Gives three arrays per column: the distinct whitened values in ascending order, the weight of
// each, and two flags for "has missing values" and "was sketched". A column without present values
// gives two empty arrays.
Arrays RowPart::column_summaries(const Eigen::VectorXd& center, const Eigen::VectorXd& scale, std::size_t limit) const {
    Arrays out;
    std::vector<std::pair<double, double>> pairs;
    for (Eigen::Index j = 0; j < X_.cols(); ++j) {
        pairs.clear();
        bool missing = false;
        for (Eigen::Index i = 0; i < X_.rows(); ++i) {
            if (std::isnan(X_(i, j))) {
                missing = true;
                continue;
            }
            // Whitened as the whitener whitens a column.
            pairs.emplace_back((X_(i, j) - center[j]) / scale[j], weight(i));
        }
        // The stable sort keeps equal values in row order, so their weights are added below in a
        // fixed order and the rounding of the sums is repeatable.
        std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<double> distinct;
        std::vector<double> weights;
        for (const auto& [z, w] : pairs) {
            if (distinct.empty() || z != distinct.back()) {
                distinct.push_back(z);
                weights.push_back(w);
            } else {
                weights.back() += w;
            }
        }
        // A limit below 2 turns sketching off and all distinct values are sent, which also keeps
        // the division by limit - 1 below away from zero.
        const bool sketched = distinct.size() > limit && limit >= 2;
        if (sketched) {
            // A sketch: the smallest value, then a point wherever the running
            // weight passes the next of `limit - 1` equal steps, each point
            // carrying the weight since the previous one, and the largest value.
            double total = 0.0;
            for (const double w : weights) total += w;
            // Five distinct values of weight 1 with limit 3 give a step of 2.5. The first value is
            // kept with weight 1; the running weight reaches 3 at the third value, kept with
            // weight 2, and 5 at the last, also kept with weight 2. The weights sent still add up
            // to 5.
            const double step = total / static_cast<double>(limit - 1);
            std::vector<double> points{distinct.front()};
            std::vector<double> point_weights{weights.front()};
            double since = 0.0;
            double running = weights.front();
            double next = step;
            for (std::size_t k = 1; k < distinct.size(); ++k) {
                since += weights[k];
                running += weights[k];
                // The second test always emits the last distinct value, even if rounding leaves
                // the running weight just short of the final step. So the largest value and the
                // remaining weight are never lost.
                if (running >= next || k + 1 == distinct.size()) {
                    points.push_back(distinct[k]);
                    point_weights.push_back(since);
                    since = 0.0;
                    while (next <= running) next += step;
                }
            }
            distinct.swap(points);
            weights.swap(point_weights);
        }
        out.push_back(message_array(distinct));
        out.push_back(message_array(weights));
        out.push_back(message_values({missing ? 1.0 : 0.0, sketched ? 1.0 : 0.0}));
    }
    return out;
}

// data[0] lists columns of X_ and each following array holds the ascending edges of one of them,
// in whitened units. The answer has one array per column, as long as its edges.
Arrays RowPart::values_below_edges(const Arrays& data) const {
    need(data, 1, "edge");
    const std::vector<std::int32_t> features = indices(data[0]);
    const Arrays edges(data.begin() + 1, data.end());
    Arrays out;
    for (std::size_t k = 0; k < features.size() && k < edges.size(); ++k) {
        const Eigen::Index j = features[k];
        const std::vector<double> e(edges[k].data(), edges[k].data() + edges[k].size());
        // The largest value in each gap below an edge, then the running
        // maximum over the gaps: the largest value below every edge.
        Eigen::VectorXd below = Eigen::VectorXd::Constant(edges[k].size(), -std::numeric_limits<double>::infinity());
        for (Eigen::Index i = 0; i < X_.rows(); ++i) {
            const double z = (X_(i, j) - center_[j]) / scale_[j];
            if (std::isnan(z)) continue;
            // A value equal to an edge belongs to the gap above it, so "below" is strict. With
            // edges 1, 2, 3 and values 0.5 and 2.5 the gaps hold 0.5, -inf, 2.5, and the running
            // maximum makes that 0.5, 0.5, 2.5. Values from the last edge upwards are dropped, and
            // -inf stays where nothing lies below an edge.
            const std::size_t at = orma::upper_bound_index(e, z);  // the first edge above z
            if (at < e.size()) below[static_cast<Eigen::Index>(at)] = std::max(below[static_cast<Eigen::Index>(at)], z);
        }
        for (Eigen::Index g = 1; g < below.size(); ++g) below[g] = std::max(below[g], below[g - 1]);
        out.push_back(below);
    }
    return out;
}

// Takes the centre, the scale, the bin settings, the binned columns, the binary columns, the
// binary thresholds and then one array of edges per binned column. It turns the rows into the
// codes and flags that the tree growth reads, so move_rows and level_stats don't touch X_.
Arrays RowPart::set_layout(const Arrays& layout) {
    need(layout, 7, "layout");
    const Eigen::VectorXd& center = layout[0];
    const Eigen::VectorXd& scale = layout[1];
    n_bins_ = whole(layout[2][0]);
    // The third setting is optional; a layout without it keeps the squares in the bins.
    bin_squares_ = layout[2].size() < 3 || layout[2][2] != 0.0;
    const int missing_code = whole(layout[2][1]);
    binned_ = indices(layout[3]);
    center_ = center;
    scale_ = scale;
    // The held-out model whitens with the same centre and scale as the codes, since its trees are
    // compared against thresholds on that scale.
    held_model_.whitening.center.assign(center.data(), center.data() + center.size());
    held_model_.whitening.scale.assign(scale.data(), scale.data() + scale.size());
    held_model_.whitening.mode = 0;
    held_model_.whitening.fitted = true;
    binary_ = indices(layout[4]);
    const Eigen::VectorXd& binary_thresholds = layout[5];
    // The number of edge arrays is known only once the binned columns have been read, hence this
    // second check before they are indexed.
    need(layout, 6 + binned_.size(), "layout");
    const Eigen::Index n = X_.rows();
    const auto m = static_cast<Eigen::Index>(binned_.size());
    codes_.resize(n, m);
    tables_.threshold_positions.resize(n, 0);
    tables_.binary_left.resize(n, static_cast<Eigen::Index>(binary_.size()));
    Eigen::VectorXd z(n);
    for (std::size_t k = 0; k < binned_.size(); ++k) {
        const Eigen::Index j = binned_[k];
        z = ((X_.col(j).array() - center[j]) / scale[j]).matrix();
        const Eigen::VectorXd& e = layout[6 + k];
        const std::vector<double> edges(e.data(), e.data() + e.size());
        // Column k of the codes is written with a step of m: the codes of one row lie next to each
        // other, and entry (i, k) is at i * m + k.
        orma::bin_codes_of_column(
            edges, z.data(), static_cast<std::size_t>(n), codes_.data() + k, static_cast<std::size_t>(m), missing_code);
    }
    for (std::size_t b = 0; b < binary_.size(); ++b) {
        const Eigen::Index j = binary_[b];
        for (Eigen::Index i = 0; i < n; ++i) {
            const double v = (X_(i, j) - center[j]) / scale[j];
            // A comparison with NaN is false, so a missing value fails the threshold test and then
            // gets its own flag. It must not stay 0, which means "goes right", because its side is
            // chosen per split.
            tables_.binary_left(i, static_cast<Eigen::Index>(b)) =
                v <= binary_thresholds[static_cast<Eigen::Index>(b)] ? 1 : (std::isnan(v) ? orma::kBinaryMissing : 0);
        }
    }
    return {};
}

// With several outputs y holds class indices, which must lie in 0 ... outputs - 1, and each class
// gets the weight of its rows. With one output the first entry is the weighted sum of y. The last
// entry is the total weight. Unweighted labels 0, 2, 2 with three outputs give 1, 0, 2, 3.
Arrays RowPart::label_sums(std::int32_t outputs) const {
    Eigen::VectorXd s = Eigen::VectorXd::Zero(outputs + 1);
    for (Eigen::Index i = 0; i < y_.size(); ++i) {
        if (outputs > 1) {
            s[whole(y_[i])] += weight(i);
        } else {
            s[0] += weight(i) * y_[i];
        }
        s[outputs] += weight(i);
    }
    return {s};
}

// Returns the weight, the weighted sum and the squared deviations about this block's own mean. To
// combine blocks, each adds its weight times the squared distance of its mean from the overall
// one. Targets 1, 3 give 2, 4, 2 and a block with the single target 5 gives 1, 5, 0; about the
// overall mean 3 that is 2 + 2 * 1 + 0 + 1 * 4 = 8.
Arrays RowPart::target_sums() const {
    double w = 0.0;
    double s = 0.0;
    for (Eigen::Index i = 0; i < target_.size(); ++i) {
        w += weight(i);
        s += weight(i) * target_[i];
    }
    double q = 0.0;
    if (w > 0.0) {
        const double mean = s / w;
        for (Eigen::Index i = 0; i < target_.size(); ++i) {
            const double e = target_[i] - mean;
            q += weight(i) * (e * e);
        }
    }
    return {message_values({w, s, q})};
}

// Derives the targets and weights of one stage from the scores and puts the rows back at the root.
// Output 0 must be the first of a round, because only then are the round's scores refreshed; the
// softmax gradients of the later outputs read that copy and not the scores already changed by
// apply_stage.
Arrays RowPart::begin_stage(std::int32_t output, std::int32_t objective_code, bool newton) {
    if (F_.cols() == 0) throw std::logic_error("RowPart: a stage before the start");
    const auto objective = static_cast<Objective>(objective_code);
    const bool weighted = sw_.size() > 0;
    Eigen::VectorXd g;
    Eigen::VectorXd h;
    // Every class's stage of a round starts from the scores at its start.
    if (output == 0) round_scores_ = F_;
    if (objective == Objective::Softmax) {
        const Eigen::MatrixXd P = softmax(round_scores_);
        g = class_residuals(y_, P, output);
        h = class_hessians(P, output);
    } else {
        g = pseudo_residuals(objective, y_, F_.col(0));
        if (objective == Objective::Logistic) h = sample_weights(objective, F_.col(0));
    }
    // As the booster does: the models fit the gradient or, for Newton steps
    // of a log-loss, gradient / hessian, with the hessians (times the sample
    // weights) as row weights.
    fit_target_ = g;
    // An empty fit_weight_ stands for 1 per row, which the partition passes test for. It must be
    // emptied here, or unweighted squared error would keep the weights of an earlier stage.
    fit_weight_.resize(0);
    if (objective != Objective::SquaredError) {
        if (newton) fit_target_ = newton_steps(g, h);
        fit_weight_ = h;
        if (weighted) fit_weight_.array() *= sw_.array();
    } else if (weighted) {
        fit_weight_ = sw_;
    }
    // The tree is grown on the plain gradient even when the partition models fit Newton steps.
    target_ = g;
    // position_ is the row's node within the current level, or -1 once it has reached a leaf;
    // leaf_ is the partition's id, or -1 until then.
    position_.assign(static_cast<std::size_t>(X_.rows()), 0);
    leaf_.assign(static_cast<std::size_t>(X_.rows()), -1);
    return target_sums();
}

// The cheap answer for a node of which only the totals are asked: no histogram is built.
orma::SquaredErrorStats RowPart::totals_of(const std::vector<std::int32_t>& rows) const {
    // The sums in row order, as the split search adds a node's rows.
    orma::SquaredErrorStats s;
    for (const std::int32_t i : rows) {
        const double v = target_[i];
        const double w = weight(i);
        s.n += w;
        s.s1 += w * v;
        s.s2 += w * v * v;
        s.lo = std::min(s.lo, v);
        s.hi = std::max(s.hi, v);
    }
    return s;
}

// Sends the rows of each open node to a leaf or to one of its two children. Node numbers count
// within a level, so the moves must describe exactly the level the rows are in and be applied
// once.
void RowPart::move_rows(const Arrays& moves) {
    // moves: [leaf ids per node (-1: split)], [binned?], [feature index], [bin], [missing left]
    const Eigen::VectorXd& leaf = moves[0];
    std::vector<std::int32_t> first_child(static_cast<std::size_t>(leaf.size()), -1);
    std::int32_t next = 0;
    for (Eigen::Index k = 0; k < leaf.size(); ++k) {
        // Split nodes get consecutive pairs of children and leaves get none. Leaf ids -1, 4, -1
        // give first children 0, -1, 2, so the next level has four nodes and a row that goes right
        // from node 2 lands in node 3.
        if (leaf[k] < 0) first_child[static_cast<std::size_t>(k)] = (next += 2) - 2;
    }
    for (std::size_t i = 0; i < position_.size(); ++i) {
        if (position_[i] < 0) continue;
        const auto k = static_cast<Eigen::Index>(position_[i]);
        if (leaf[k] >= 0) {
            leaf_[i] = whole(leaf[k]);
            position_[i] = -1;
            continue;
        }
        // The feature index counts within the binned or the binary columns, according to the flag
        // moves[1], and is not a column of X_.
        const auto j = static_cast<Eigen::Index>(moves[2][k]);
        const auto row = static_cast<Eigen::Index>(i);
        bool left = false;
        if (moves[1][k] != 0.0) {
            const std::int32_t code = codes_(row, j);
            // The missing code has to be tested first, since as a number it would be compared with
            // the split's bin like any other code.
            left = code == orma::missing_code(n_bins_) ? moves[4][k] != 0.0 : code <= whole(moves[3][k]);
        } else {
            const std::uint8_t flag = tables_.binary_left(row, j);
            left = flag == orma::kBinaryMissing ? moves[4][k] != 0.0 : flag == 1;
        }
        position_[i] = first_child[static_cast<std::size_t>(k)] + (left ? 0 : 1);
    }
}

// Applies the moves that lead to this level, then answers three arrays per node: bins, binary
// statistics and totals. For the root the moves are empty and the rows stay where begin_stage put
// them.
Arrays RowPart::level_stats(const Arrays& moves, std::size_t width, const Eigen::VectorXd& asked) {
    if (static_cast<std::size_t>(asked.size()) != width) {
        throw std::invalid_argument("RowPart: a level request must say for every node what it asks");
    }
    if (!moves.empty() && moves[0].size() > 0) move_rows(moves);
    std::vector<std::vector<std::int32_t>> rows(width);
    for (std::size_t i = 0; i < position_.size(); ++i) {
        // Rows are listed in ascending order, so the sums of a node add in row order. Rows already
        // in a leaf are left out.
        if (position_[i] >= 0) rows[static_cast<std::size_t>(position_[i])].push_back(static_cast<std::int32_t>(i));
    }
    const std::vector<std::vector<double>> no_thresholds(binned_.size());
    orma::SplitInputs in{codes_, binned_, binary_, no_thresholds, target_, 0, n_bins_, false};
    in.bin_squares = bin_squares_;
    const Eigen::VectorXd* w = sw_.size() > 0 ? &sw_ : nullptr;
    Arrays out;
    for (std::size_t k = 0; k < width; ++k) {
        const std::vector<std::int32_t>& node_rows = rows[k];
        const double what = asked[static_cast<Eigen::Index>(k)];
        if (what == 0.0) {
            // Three empty arrays hold the place of a node that is not asked for, so the answer of
            // node k always starts at 3 * k.
            out.insert(out.end(), 3, Eigen::VectorXd());
            continue;
        }
        orma::SquaredErrorStats s;
        if (what == 2.0) {
            orma::NodeBuffer node(node_rows.size(), binned_.size(), binary_.size(), false, w != nullptr);
            node.gather(0, node_rows, target_, codes_, tables_, w);
            s = orma::squared_error_stats(in, node.slice(0, node_rows.size()));
        } else {
            s = totals_of(node_rows);
        }
        // The bins travel as (count, sum, sum of squares) without the
        // padding, or as (count, sum).
        const std::size_t sent = orma::slot_values(s.width);
        Eigen::VectorXd bins(static_cast<Eigen::Index>(s.binned.size() / s.width * sent));
        for (std::size_t c = 0; c < s.binned.size() / s.width; ++c) {
            for (std::size_t v = 0; v < sent; ++v) {
                // Slots are packed by dropping the values past the first `sent` of each. With a
                // stored width of 4 and 3 values sent, slot 2 is read from 8 ... 10 and written to
                // 6 ... 8.
                bins[static_cast<Eigen::Index>(sent * c + v)] = s.binned[s.width * c + v];
            }
        }
        out.push_back(std::move(bins));
        out.push_back(message_array(s.binary));
        out.push_back(message_values({s.n, s.s1, s.s2, s.lo, s.hi}));
    }
    return out;
}

// Takes the five arrays of the last moves and the number of partitions. These moves must close all
// open nodes, because leaf_ is used as a row index from here on. Each partition answers its row
// count, its sample weight and, per column, the weight and weighted sum of the present values,
// whose quotient is the column's mean there.
Arrays RowPart::partition_sums(const Arrays& moves) {
    need(moves, 6, "partition");
    move_rows(Arrays(moves.begin(), moves.begin() + 5));
    n_leaves_ = whole(moves[5][0]);
    const Eigen::Index d = X_.cols();
    Arrays out;
    Eigen::MatrixXd sums = Eigen::MatrixXd::Zero(n_leaves_, 2 + 2 * d);
    for (Eigen::Index i = 0; i < X_.rows(); ++i) {
        const std::int32_t p = leaf_[static_cast<std::size_t>(i)];
        sums(p, 0) += 1.0;
        sums(p, 1) += weight(i);
        for (Eigen::Index j = 0; j < d; ++j) {
            if (std::isnan(X_(i, j))) continue;
            sums(p, 2 + 2 * j) += weight(i);
            sums(p, 3 + 2 * j) += weight(i) * X_(i, j);
        }
    }
    for (Eigen::Index p = 0; p < n_leaves_; ++p) out.push_back(sums.row(p).transpose());
    return out;
}

// The value of a row as its partition's model sees it, with a missing one replaced by the
// partition's fill value. It needs the leaves from partition_sums and the fill_ set by
// partition_means.
double RowPart::filled(Eigen::Index i, Eigen::Index j) const {
    const double x = X_(i, j);
    return std::isnan(x) ? fill_(leaf_[static_cast<std::size_t>(i)], j) : x;
}

Arrays RowPart::partition_means(const Arrays& data) {
    need(data, 1, "partition mean");
    const Eigen::Index d = X_.cols();
    // The fill values arrive partition by partition while fill_ is indexed by (partition, column).
    // The strides make the map read entry (p, j) at p * d + j, so with d = 3 entry (1, 2) is value
    // 5.
    fill_ = Eigen::Map<const Eigen::MatrixXd, 0, Eigen::Stride<1, Eigen::Dynamic>>(
        data[0].data(), n_leaves_, d, Eigen::Stride<1, Eigen::Dynamic>(1, d));
    // Per partition: W, sum of w x (d), sum of w r, min (d), max (d).
    Eigen::MatrixXd out(n_leaves_, 2 + 3 * d);
    // With d = 2 the columns are 0 for the weight, 1-2 for the sums of x, 3 for the target, 4-5
    // for the minima and 6-7 for the maxima. The starting values are neutral, so a partition
    // without rows in this block changes nothing when blocks are combined.
    out.leftCols(2 + d).setZero();
    out.middleCols(2 + d, d).setConstant(std::numeric_limits<double>::infinity());
    out.rightCols(d).setConstant(-std::numeric_limits<double>::infinity());
    for (Eigen::Index i = 0; i < X_.rows(); ++i) {
        const std::int32_t p = leaf_[static_cast<std::size_t>(i)];
        const double w = fit_weight_.size() > 0 ? fit_weight_[i] : 1.0;
        out(p, 0) += w;
        for (Eigen::Index j = 0; j < d; ++j) {
            const double x = filled(i, j);
            out(p, 1 + j) += w * x;
            out(p, 2 + d + j) = std::min(out(p, 2 + d + j), x);
            out(p, 2 + 2 * d + j) = std::max(out(p, 2 + 2 * d + j), x);
        }
        out(p, 1 + d) += w * fit_target_[i];
    }
    Arrays rows;
    for (Eigen::Index p = 0; p < n_leaves_; ++p) rows.push_back(out.row(p).transpose());
    return rows;
}

// Second pass over the partitions, centred on the means sent in. Subtracting the mean before
// multiplying keeps large offsets in the columns from swallowing the digits of the products. fill_
// must still be the one the means were made with.
Arrays RowPart::partition_moments(const Arrays& data) {
    need(data, 2, "partition moment");
    const Eigen::Index d = X_.cols();
    // data[0]: x means (leaf x d, row by row), data[1]: y means (leaf).
    // Per partition the upper triangle of xx (column by column) and xy,
    // row after row; the lower triangle is mirrored at the end.
    const auto width = static_cast<std::size_t>(d);
    std::vector<double> xx(static_cast<std::size_t>(n_leaves_) * width * width, 0.0);
    std::vector<double> xy(static_cast<std::size_t>(n_leaves_) * width, 0.0);
    std::vector<double> e(width);
    for (Eigen::Index i = 0; i < X_.rows(); ++i) {
        const auto p = static_cast<std::size_t>(leaf_[static_cast<std::size_t>(i)]);
        const double w = fit_weight_.size() > 0 ? fit_weight_[i] : 1.0;
        const double* mean = data[0].data() + p * width;
        for (std::size_t j = 0; j < width; ++j) e[j] = filled(i, static_cast<Eigen::Index>(j)) - mean[j];
        double* a = xx.data() + p * width * width;
        for (std::size_t j = 0; j < width; ++j) {
            const double we = w * e[j];
            double* column = a + j * width;
            // Only rows k up to j of column j are summed, about half the products of a full
            // matrix.
            for (std::size_t k = 0; k <= j; ++k) column[k] += we * e[k];
        }
        const double wr = w * (fit_target_[i] - data[1][static_cast<Eigen::Index>(p)]);
        double* b = xy.data() + p * width;
        for (std::size_t j = 0; j < width; ++j) b[j] += wr * e[j];
    }
    Arrays out;
    for (std::size_t p = 0; p < static_cast<std::size_t>(n_leaves_); ++p) {
        double* a = xx.data() + p * width * width;
        for (std::size_t j = 0; j < width; ++j) {
            // Copies column k, row j into column j, row k, which makes the matrix exactly
            // symmetric. For d = 2 this is a[1] = a[2].
            for (std::size_t k = j + 1; k < width; ++k) a[j * width + k] = a[k * width + j];
        }
        out.push_back(Eigen::Map<const Eigen::VectorXd>(a, d * d));
        out.push_back(Eigen::Map<const Eigen::VectorXd>(xy.data() + p * width, d));
    }
    return out;
}

// Adds the finished stage to the scores of one output. The training rows already know their
// partition from leaf_, so no tree is walked for them.
Arrays RowPart::apply_stage(const Arrays& data) {
    need(data, 2, "stage application");
    const auto output = static_cast<Eigen::Index>(data[0][0]);
    const double learning_rate = data[0][1];
    const Eigen::Index d = X_.cols();
    // data[1]: per partition [fallback, intercept, coef (d), lower (d), upper (d)] (lower > upper: unbounded).
    const Eigen::Index stride = 2 + 3 * d;
    for (Eigen::Index i = 0; i < X_.rows(); ++i) {
        const std::int32_t p = leaf_[static_cast<std::size_t>(i)];
        // With d = 2 a slot has 8 values: fallback, intercept, coefficients at 2-3, lower bounds
        // at 4-5 and upper bounds at 6-7.
        const double* slot = data[1].data() + p * stride;
        double out = 0.0;
        // A partition marked as fallback adds 0, so the scores of its rows stay as they are.
        if (slot[0] == 0.0) {
            const bool missing = row_missing_[static_cast<std::size_t>(i)] != 0;
            // The first column's pair of bounds decides for the whole partition, so a partition
            // must be sent with bounds for all columns or for none.
            const bool clipped = slot[2 + d] <= slot[2 + 2 * d];
            double v = 0.0;
            for (Eigen::Index j = 0; j < d; ++j) {
                double x = X_(i, j);
                if (missing) {
                    // As PartitionModel::output: filled, then clipped.
                    if (std::isnan(x)) x = fill_(p, j);
                    if (clipped)
                        x = x < slot[2 + d + j] ? slot[2 + d + j] : (slot[2 + 2 * d + j] < x ? slot[2 + 2 * d + j] : x);
                }
                v += x * slot[2 + j];
            }
            out = v + slot[1];
        }
        F_(i, output) = F_(i, output) + learning_rate * out;
    }
    if (held_X_.rows() > 0) apply_held_out(static_cast<std::int32_t>(output), learning_rate, data);
    return {};
}

// Rebuilds the stage from the message, nodes in data[2] to data[8] and models in data[1], and lets
// the held-out model score it. The tree is needed because these rows were not followed through the
// levels.
void RowPart::apply_held_out(std::int32_t output, double learning_rate, const Arrays& data) {
    need(data, 9, "stage application with held-out rows");
    const Eigen::Index d = X_.cols();
    const Eigen::Index stride = 2 + 3 * d;
    // The stage as the fitted model holds it: the tree from its nodes, a
    // model per partition from its slot and fill values.
    const Eigen::Index n_nodes = data[2].size();
    std::vector<orma::PartitionTree::Node> nodes(static_cast<std::size_t>(n_nodes));
    for (Eigen::Index k = 0; k < n_nodes; ++k) {
        orma::PartitionTree::Node& node = nodes[static_cast<std::size_t>(k)];
        node.feature = whole(data[2][k]);
        node.threshold = data[3][k];
        node.left = whole(data[4][k]);
        node.right = whole(data[5][k]);
        node.is_leaf = data[6][k] != 0.0;
        node.leaf_id = whole(data[7][k]);
        node.missing_left = data[8][k] != 0.0;
    }
    FittedStage stage;
    stage.trees.push_back(orma::PartitionTree::restore(std::move(nodes), n_leaves_, d));
    stage.radices.push_back(n_leaves_);
    for (std::int32_t p = 0; p < n_leaves_; ++p) {
        const double* slot = data[1].data() + p * stride;
        PartitionModel model;
        model.id = p;
        model.fit.fallback = slot[0] != 0.0;
        model.fit.intercept = slot[1];
        model.fit.coef.assign(slot + 2, slot + 2 + d);
        if (slot[2 + d] <= slot[2 + 2 * d]) {
            model.lower.assign(slot + 2 + d, slot + 2 + 2 * d);
            model.upper.assign(slot + 2 + 2 * d, slot + 2 + 3 * d);
        }
        model.fill.resize(static_cast<std::size_t>(d));
        for (Eigen::Index j = 0; j < d; ++j) model.fill[static_cast<std::size_t>(j)] = fill_(p, j);
        stage.partitions.push_back(std::move(model));
    }
    held_model_.learning_rate = learning_rate;
    // Stage s adds to output s mod outputs, as the stages arrive.
    if (held_model_.stages.size() % held_model_.n_outputs() != static_cast<std::size_t>(output)) {
        // The position of a stage decides its output. With 3 outputs and 4 stages held the next
        // one belongs to output 4 mod 3 = 1, and any other would be added to the wrong column.
        throw std::logic_error("RowPart: a stage for another output than the next one");
    }
    held_model_.stages.push_back(std::move(stage));
    const std::size_t s = held_model_.stages.size() - 1;
    // Only stage s is added, as held_F_ already contains the earlier ones. The emptied stages stay
    // in the list as placeholders, so its length still gives the next index and output.
    held_model_.add_stages(s, s + 1, held_X_, held_F_);
    // Only the newest stage is read: the one before gives its memory back.
    if (s > 0) held_model_.stages[s - 1] = FittedStage{};
}

// Returns the weighted loss sum and the weight for the training rows and then for the held-out
// rows. They are left undivided so that blocks can be added before the mean is taken.
Arrays RowPart::losses(std::int32_t objective_code) const {
    const auto objective = static_cast<Objective>(objective_code);
    const auto loss_of = [objective](const Eigen::MatrixXd& F, const Eigen::VectorXd& y, const Eigen::VectorXd& w) {
        double total = 0.0;
        double weight = 0.0;
        for (Eigen::Index i = 0; i < y.size(); ++i) {
            const double wi = w.size() > 0 ? w[i] : 1.0;
            double loss = 0.0;
            if (objective == Objective::SquaredError) {
                const double e = y[i] - F(i, 0);
                loss = 0.5 * e * e;
            } else if (objective == Objective::Logistic) {
                // log(1 + e^f) - y f without overflow.
                const double f = F(i, 0);
                // At f = 800 exp(f) would overflow. The first branch gives 800 + log1p(exp(-800))
                // = 800, so the loss is 0 for y = 1 and 800 for y = 0.
                loss = (f > 0.0 ? f + std::log1p(std::exp(-f)) : std::log1p(std::exp(f))) - y[i] * f;
            } else {
                const double top = F.row(i).maxCoeff();
                // Subtracting the largest score makes the largest exponent 0, so the sum is at
                // least 1 and cannot overflow. Two scores of 1000 give 1000 + log(2) - 1000, about
                // 0.693.
                loss = top + std::log((F.row(i).array() - top).exp().sum()) - F(i, whole(y[i]));
            }
            total += wi * loss;
            weight += wi;
        }
        return std::pair{total, weight};
    };
    const auto [train, train_weight] = loss_of(F_, y_, sw_);
    const auto [held, held_weight] = loss_of(held_F_, held_y_, held_w_);
    return {message_values({train, train_weight, held, held_weight})};
}

}  // namespace tessaform
