// Helpers shared by the C++ tests: exception checks, small value builders and
// comparisons, deterministic fixtures, plain reference versions of the
// statistics and split choices the tests compare against, and the inputs of
// split searches and tree growths assembled from the partitioner's own
// building blocks (the column functions, SplitTables, NodeBuffer).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <numeric>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <Eigen/Dense>

#include "orma/binner.hpp"
#include "orma/node_rows.hpp"
#include "orma/orma_params.hpp"
#include "orma/partition_tree.hpp"
#include "orma/split_search.hpp"
#include "orma/spread_floors.hpp"
#include "tessaform/model.hpp"
#include "tessaform/options.hpp"

namespace test_support {

// ---------------------------------------------------------------------------
// Exceptions

// Runs fn and checks that it throws exactly Ex (not a subclass, not another
// type) with exactly `message`.
template <class Ex, class Fn>
void expect_throw_exact(Fn&& fn, const std::string& message) {
    try {
        fn();
        ADD_FAILURE() << "expected " << typeid(Ex).name() << " \"" << message << "\", nothing was thrown";
    } catch (const std::exception& e) {
        EXPECT_TRUE(typeid(e) == typeid(Ex))
            << "expected " << typeid(Ex).name() << ", got " << typeid(e).name() << ": " << e.what();
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// Runs fn, checks that it throws exactly Ex and returns the message.
template <class Ex, class Fn>
std::string thrown_message(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        EXPECT_TRUE(typeid(e) == typeid(Ex))
            << "expected " << typeid(Ex).name() << ", got " << typeid(e).name() << ": " << e.what();
        return e.what();
    }
    ADD_FAILURE() << "expected " << typeid(Ex).name() << ", nothing was thrown";
    return {};
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---------------------------------------------------------------------------
// Values and comparisons

inline Eigen::VectorXd vec(const std::vector<double>& v) {
    return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

inline std::vector<double> to_std(const Eigen::VectorXd& v) {
    return std::vector<double>(v.data(), v.data() + v.size());
}

// The values as a one-column matrix.
inline Eigen::MatrixXd column(const std::vector<double>& v) { return vec(v); }

// Row indices 0 ... n - 1, the rows of a root node.
inline std::vector<std::int32_t> all_rows(Eigen::Index n) {
    std::vector<std::int32_t> rows(static_cast<std::size_t>(n));
    std::iota(rows.begin(), rows.end(), 0);
    return rows;
}

// Same shape and the same values, NaN equal to NaN.
template <class A, class B>
bool same_bits(const Eigen::DenseBase<A>& a, const Eigen::DenseBase<B>& b) {
    if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
    for (Eigen::Index j = 0; j < a.cols(); ++j) {
        for (Eigen::Index i = 0; i < a.rows(); ++i) {
            const auto x = a(i, j);
            const auto y = b(i, j);
            if (x == y) continue;
            if constexpr (std::is_floating_point_v<decltype(x)>) {
                if (std::isnan(x) && std::isnan(y)) continue;
            }
            return false;
        }
    }
    return true;
}

inline void expect_near_all(const Eigen::VectorXd& got, const std::vector<double>& want, double tol) {
    ASSERT_EQ(got.size(), static_cast<Eigen::Index>(want.size()));
    for (Eigen::Index i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], want[static_cast<std::size_t>(i)], tol) << "at index " << i;
    }
}

// ---------------------------------------------------------------------------
// Deterministic fixtures

// Pseudo-random doubles (64-bit LCG, top 53 bits), so that the fixtures are
// the same on every platform.
class Lcg {
public:
    explicit Lcg(std::uint64_t seed) : state_(seed * 2862933555777941757ULL + 3037000493ULL) {}
    double uniform() {  // in [0, 1)
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state_ >> 11) * (1.0 / 9007199254740992.0);
    }
    double normal() {  // Box-Muller
        const double u1 = 1.0 - uniform();
        const double u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }

private:
    std::uint64_t state_;
};

inline Eigen::MatrixXd normal_matrix(Eigen::Index n, Eigen::Index d, std::uint64_t seed) {
    Lcg g(seed);
    Eigen::MatrixXd X(n, d);
    for (Eigen::Index j = 0; j < d; ++j)
        for (Eigen::Index i = 0; i < n; ++i) X(i, j) = g.normal();
    return X;
}

// A smooth, partly non-linear regression target on the first columns of X.
inline Eigen::VectorXd smooth_target(const Eigen::MatrixXd& X, std::uint64_t seed) {
    Lcg g(seed);
    Eigen::VectorXd y(X.rows());
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
        const double x0 = X(i, 0);
        const double x1 = X.cols() > 1 ? X(i, 1) : 0.0;
        y[i] = 2.0 * x0 + std::sin(2.0 * x1) + x0 * x1 + 0.1 * g.normal();
    }
    return y;
}

inline Eigen::VectorXd labels_of(const Eigen::VectorXd& y) { return (y.array() > y.mean()).cast<double>().matrix(); }

// ---------------------------------------------------------------------------
// Boosted models

inline tessaform::TessaformConfig small_config(std::int32_t rounds) {
    tessaform::TessaformConfig cfg;
    cfg.n_rounds = rounds;
    return cfg;
}

// The regression options a configuration stands for (names read leniently,
// as the estimators read them).
inline tessaform::BoostOptions regression_options(const tessaform::TessaformConfig& cfg = {}) {
    return tessaform::options_from_config(cfg, tessaform::Objective::SquaredError);
}

// ---------------------------------------------------------------------------
// Reference statistics, written out element by element

// Population standardisation; a deviation below 1e-8 is replaced by 1.
inline std::vector<double> ref_standardize(const std::vector<double>& v) {
    double sum = 0.0;
    for (double x : v) sum += x;
    const double mean = sum / static_cast<double>(v.size());
    double ss = 0.0;
    for (double x : v) ss += (x - mean) * (x - mean);
    double sd = std::sqrt(ss / static_cast<double>(v.size()));
    if (sd < 1e-8) sd = 1.0;
    std::vector<double> out;
    for (double x : v) out.push_back((x - mean) / sd);
    return out;
}

// Squared-error reduction of splitting `all` into `left` and the rest; 0 when
// either side is empty.
inline double squared_gain(const std::vector<double>& all, const std::vector<double>& left) {
    const auto n = static_cast<double>(all.size());
    const auto nl = static_cast<double>(left.size());
    if (left.empty() || left.size() == all.size()) return 0.0;
    double s1 = 0, s2 = 0, s1l = 0, s2l = 0;
    for (double v : all) s1 += v, s2 += v * v;
    for (double v : left) s1l += v, s2l += v * v;
    const double sse = s2 - s1 * s1 / n;
    return sse - (s2l - s1l * s1l / nl) - ((s2 - s2l) - (s1 - s1l) * (s1 - s1l) / (n - nl));
}

// Absolute deviation of target bins from their median bin (the first bin
// that (total + 1) / 2 of them reach).
inline std::int64_t bin_cost(const std::vector<int>& bins) {
    if (bins.empty()) return 0;
    std::vector<int> sorted = bins;
    std::sort(sorted.begin(), sorted.end());
    const int md = sorted[(bins.size() + 1) / 2 - 1];
    std::int64_t cost = 0;
    for (int b : bins) cost += std::abs(b - md);
    return cost;
}

// Absolute deviation of values from the value of rank k / 2 (from 0).
inline double median_cost(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const double md = v[v.size() / 2];
    double cost = 0;
    for (double x : v) cost += std::abs(x - md);
    return cost;
}

// A split choice of a reference search.
struct ReferenceSplit {
    bool found = false;
    std::int32_t feature = -1;
    double threshold = 0.0;
    double gain = -1.0;
};

// Best binned split of the node holding `rows`, restated from the search's
// rules: candidate "codes <= k" of binned feature j (k = 0 ... T - 3 for T
// thresholds, threshold th[j][k + 1]) when both sides hold at least `leaf`
// rows; squared error, or absolute deviation of the target in 32 equal bins
// over the node's range (no split when the range is below the floor);
// strictly greater gains replace the best.
inline ReferenceSplit reference_binned_split(const Eigen::VectorXd& target, const orma::CodeMatrix& codes,
                                             const std::vector<std::int32_t>& binned,
                                             const std::vector<std::vector<double>>& th,
                                             const std::vector<std::int32_t>& rows, std::int64_t leaf, bool l1) {
    ReferenceSplit best;
    if (binned.empty() || rows.empty()) return best;
    std::vector<double> all;
    for (auto r : rows) all.push_back(target[r]);
    const double lo = *std::min_element(all.begin(), all.end());
    const double hi = *std::max_element(all.begin(), all.end());
    if (l1 && hi - lo < orma::kTargetRangeFloor) return best;
    auto target_bin = [&](double v) { return std::min(31, static_cast<int>((v - lo) / (hi - lo) * 32.0)); };
    for (std::size_t j = 0; j < binned.size(); ++j) {
        for (std::size_t k = 0; k + 2 < th[j].size(); ++k) {
            std::vector<double> left, right;
            std::vector<int> left_bins, right_bins, all_bins;
            for (auto r : rows) {
                const bool goes_left = codes(r, static_cast<Eigen::Index>(j)) <= k;
                (goes_left ? left : right).push_back(target[r]);
                if (l1) {
                    (goes_left ? left_bins : right_bins).push_back(target_bin(target[r]));
                    all_bins.push_back(target_bin(target[r]));
                }
            }
            if (static_cast<std::int64_t>(left.size()) < leaf || static_cast<std::int64_t>(right.size()) < leaf)
                continue;
            const double gain =
                l1 ? static_cast<double>(bin_cost(all_bins) - bin_cost(left_bins) - bin_cost(right_bins))
                   : squared_gain(all, left);
            if (gain > best.gain) best = {true, binned[j], th[j][k + 1], gain};
        }
    }
    return best;
}

// Best binary split of the node holding `rows` at threshold 0 (values <= 0
// go left): squared error scores every feature, an empty side giving 0;
// absolute deviation skips features that leave a side empty.
inline ReferenceSplit reference_binary_split(const Eigen::MatrixXd& Z, const Eigen::VectorXd& target,
                                             const std::vector<std::int32_t>& binary,
                                             const std::vector<std::int32_t>& rows, bool l1) {
    ReferenceSplit best;
    std::vector<double> all;
    for (auto r : rows) all.push_back(target[r]);
    for (const std::int32_t f : binary) {
        std::vector<double> left, right;
        for (auto r : rows) (Z(r, f) <= 0.0 ? left : right).push_back(target[r]);
        if (l1 && (left.empty() || right.empty())) continue;
        const double gain = l1 ? median_cost(all) - median_cost(left) - median_cost(right) : squared_gain(all, left);
        if (gain > best.gain) best = {true, f, 0.0, gain};
    }
    return best;
}

// ---------------------------------------------------------------------------
// Partitions and trees

// Checks the partition-id invariants: ids lie in 0 ... n_leaves - 1, every id
// in that range is used, and every partition holds at least min_rows rows.
inline void expect_dense_ids(const std::vector<std::int32_t>& ids, std::int32_t n_leaves, std::int64_t min_rows) {
    ASSERT_GE(n_leaves, 1);
    std::vector<std::int64_t> counts(static_cast<std::size_t>(n_leaves), 0);
    for (const std::int32_t id : ids) {
        ASSERT_GE(id, 0);
        ASSERT_LT(id, n_leaves);
        ++counts[static_cast<std::size_t>(id)];
    }
    for (std::size_t k = 0; k < counts.size(); ++k) {
        EXPECT_GE(counts[k], n_leaves == 1 ? std::int64_t{1} : min_rows) << "partition " << k;
    }
}

// Every node of two trees equal, thresholds bit for bit.
inline void expect_same_tree(const orma::PartitionTree& a, const orma::PartitionTree& b) {
    EXPECT_EQ(a.n_leaves, b.n_leaves);
    EXPECT_EQ(a.fitted, b.fitted);
    EXPECT_EQ(a.n_features(), b.n_features());
    ASSERT_EQ(a.nodes.size(), b.nodes.size());
    for (std::size_t k = 0; k < a.nodes.size(); ++k) {
        SCOPED_TRACE("node " + std::to_string(k));
        EXPECT_EQ(a.nodes[k].feature, b.nodes[k].feature);
        EXPECT_EQ(a.nodes[k].threshold, b.nodes[k].threshold);
        EXPECT_EQ(a.nodes[k].left, b.nodes[k].left);
        EXPECT_EQ(a.nodes[k].right, b.nodes[k].right);
        EXPECT_EQ(a.nodes[k].is_leaf, b.nodes[k].is_leaf);
        EXPECT_EQ(a.nodes[k].leaf_id, b.nodes[k].leaf_id);
    }
}

// ---------------------------------------------------------------------------
// Split-search and growth inputs from the partitioner's building blocks

// Bin edges of every column of X and whether the column is binary (at most
// two distinct values). X needs at least one row.
struct ColumnBins {
    std::vector<std::vector<double>> edges;
    std::vector<bool> binary;
};

inline ColumnBins fit_bins(const Eigen::MatrixXd& X, std::int32_t n_bins) {
    orma::check_n_bins(n_bins);
    ColumnBins bins;
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        const std::vector<double> sorted = orma::sorted_values(X.col(j).data(), static_cast<std::size_t>(X.rows()));
        const std::vector<double> distinct = orma::distinct_values(sorted);
        bins.binary.push_back(distinct.size() <= 2);
        bins.edges.push_back(orma::column_bin_edges(sorted, distinct, n_bins));
    }
    return bins;
}

// Codes of one column: a binary column (at most two distinct values) gets 0
// and 1 on either side of the midpoint of its two edges, a binned column the
// production codes.
inline void codes_of_column(const std::vector<double>& edges, bool binary, const double* values, std::size_t n,
                            std::uint8_t* codes, std::size_t stride) {
    if (!binary) {
        orma::bin_codes_of_column(edges, values, n, codes, stride);
        return;
    }
    const double mid = edges.empty() ? 0.0 : (edges[0] + edges[1]) * 0.5;
    for (std::size_t i = 0; i < n; ++i) codes[i * stride] = values[i] > mid ? 1 : 0;
}

// Codes of the rows of X (the columns the bins were fitted on), row-major.
inline orma::CodeMatrix bin_codes(const ColumnBins& bins, const Eigen::MatrixXd& X) {
    orma::CodeMatrix codes(X.rows(), X.cols());
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        const auto jj = static_cast<std::size_t>(j);
        codes_of_column(bins.edges[jj],
                        bins.binary[jj],
                        X.col(j).data(),
                        static_cast<std::size_t>(X.rows()),
                        codes.data() + j,
                        static_cast<std::size_t>(X.cols()));
    }
    return codes;
}

// Codes of the given (binned) columns of Z, binned on their own values.
inline orma::CodeMatrix codes_of_columns(const Eigen::MatrixXd& Z, const std::vector<std::int32_t>& features,
                                         std::int32_t n_bins) {
    if (features.empty()) return orma::CodeMatrix(Z.rows(), 0);
    Eigen::MatrixXd M(Z.rows(), static_cast<Eigen::Index>(features.size()));
    for (std::size_t k = 0; k < features.size(); ++k) M.col(static_cast<Eigen::Index>(k)) = Z.col(features[k]);
    return bin_codes(fit_bins(M, n_bins), M);
}

// Candidate thresholds of the given columns of Z at quantiles of their
// distinct values, one list per column.
inline std::vector<std::vector<double>> distinct_thresholds(const Eigen::MatrixXd& Z,
                                                            const std::vector<std::int32_t>& features,
                                                            std::int32_t n_bins) {
    std::vector<std::vector<double>> out;
    for (const std::int32_t f : features) {
        const std::vector<double> sorted = orma::sorted_values(Z.col(f).data(), static_cast<std::size_t>(Z.rows()));
        out.push_back(orma::thresholds_of_distinct(orma::distinct_values(sorted), n_bins));
    }
    return out;
}

// The node holding `rows` (ascending) of the whitened rows Z, gathered as a
// growth gathers it.
inline orma::NodeBuffer gathered_node(const Eigen::MatrixXd& Z, const orma::SplitInputs& in,
                                      const std::vector<std::int32_t>& rows) {
    const orma::SplitTables tables =
        orma::SplitTables::build(Z, in.binned_features, in.binary_features, in.thresholds, in.binary_thresholds);
    orma::NodeBuffer node(rows.size(), in.binned_features.size(), in.binary_features.size());
    node.gather(0, rows, in.target, in.bin_codes, tables);
    return node;
}

inline orma::SplitCandidate binned_split_of_rows(const Eigen::MatrixXd& Z, const orma::SplitInputs& in,
                                                 const std::vector<std::int32_t>& rows) {
    return orma::find_binned_split(in, gathered_node(Z, in, rows).slice(0, rows.size()));
}

inline orma::SplitCandidate binary_split_of_rows(const Eigen::MatrixXd& Z, const orma::SplitInputs& in,
                                                 const std::vector<std::int32_t>& rows) {
    return orma::find_binary_split(in, gathered_node(Z, in, rows).slice(0, rows.size()));
}

// Grows `tree` on Z with candidate thresholds at quantiles of the binned
// columns' distinct values and the binary features split at 0.
inline orma::PartitionIds grow_tree(orma::PartitionTree& tree, const Eigen::MatrixXd& Z, const orma::CodeMatrix& codes,
                                    const std::vector<std::int32_t>& binned, const std::vector<std::int32_t>& binary,
                                    const Eigen::VectorXd& target, const orma::OrmaParams& params) {
    const auto thresholds = distinct_thresholds(Z, binned, params.n_bins);
    const auto tables = orma::SplitTables::build(Z, binned, binary, thresholds);
    return tree.grow(Z, codes, binned, binary, thresholds, tables, target, params);
}

}  // namespace test_support
