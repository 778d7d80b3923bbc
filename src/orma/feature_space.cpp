#include "orma/feature_space.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "orma/huge_pages.hpp"
#include "orma/parallel.hpp"
#include "orma/split_search.hpp"
#include "orma/split_targets.hpp"

namespace orma {

namespace {

// Edges that give every distinct value (ascending) a bin of its own: the
// values themselves and one edge above the largest.
std::vector<double> edges_per_value(const std::vector<double>& distinct) {
    std::vector<double> edges(distinct);
    edges.push_back(std::nextafter(distinct.back(), std::numeric_limits<double>::infinity()));
    return edges;
}

// A column's bins from its distinct values, the edges made by `edges_of`.
template <class EdgesOf>
ColumnBins bins_of(const std::vector<double>& distinct, const OrmaParams& params, EdgesOf edges_of) {
    ColumnBins c;
    if (distinct.size() <= 2) {
        c.binary = true;
        // Between the two values (a constant column: at its value, all
        // rows left), or at 0.
        c.binary_threshold = !params.consistent_thresholds ? 0.0
                             : distinct.size() == 2        ? split_point(distinct[0], distinct[1])
                                                           : distinct[0];
        return c;
    }
    // With thresholds at the bins' boundaries, a column of at most n_bins
    // distinct values gets a bin for each value, so that every division
    // between two values can be scored. Quantile edges would merge values
    // of little weight with their neighbours: a count whose tail (4, 5, 6
    // ...) holds a few percent of the rows would end in one bin with 3.
    c.edges = params.consistent_thresholds && distinct.size() <= static_cast<std::size_t>(params.n_bins)
                  ? edges_per_value(distinct)
                  : edges_of();
    // The thresholds read the smallest and largest values and the largest
    // value below each edge: the distinct values hold them all.
    c.thresholds = params.consistent_thresholds ? thresholds_of_bins(distinct, c.edges)
                                                : thresholds_of_distinct(distinct, params.n_bins);
    return c;
}

// A categorical column's bins: one per code 0 ... K - 1, K being one more
// than its largest code (edges 0, 1, ..., K, thresholds the same).
ColumnBins category_bins(std::size_t column, const std::vector<double>& distinct) {
    for (const double v : distinct) {
        if (!(v >= 0.0 && v < static_cast<double>(kMaxCategories) && v == std::floor(v))) {
            throw std::invalid_argument("feature " + std::to_string(column) + " is categorical, but holds " +
                                        std::to_string(v) + ", which is no category code in 0 ... " +
                                        std::to_string(kMaxCategories - 1));
        }
    }
    ColumnBins c;
    const auto K = static_cast<std::int32_t>(distinct.back()) + 1;
    for (std::int32_t k = 0; k <= K; ++k) c.edges.push_back(static_cast<double>(k));
    c.thresholds = c.edges;
    return c;
}

// The shortest of printf's %g renderings that reads back as `value`.
std::string shortest(double value) {
    char text[32];
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    return text;
}

// `value` to two significant digits.
std::string rounded(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2g", value);
    return text;
}

}  // namespace

void check_column_magnitudes(const Eigen::Ref<const Eigen::MatrixXd>& X, const Threads& threads) {
    const double largest = std::ldexp(1.0, kMagnitudeExponent);
    const double narrowest = std::ldexp(1.0, -kMagnitudeExponent);
    std::vector<std::string> problems(static_cast<std::size_t>(X.cols()));
    threads.for_each(problems.size(), [&](std::size_t j) {
        const auto col = static_cast<Eigen::Index>(j);
        double lo = std::numeric_limits<double>::infinity();
        double hi = -lo;
        for (Eigen::Index i = 0; i < X.rows(); ++i) {
            const double v = X(i, col);
            if (v < lo) lo = v;
            if (v > hi) hi = v;
        }
        if (!(lo <= hi)) return;  // no values: refused where the bins are made
        const std::string feature = "feature " + std::to_string(j);
        const double magnitude = std::max(std::abs(lo), std::abs(hi));
        if (magnitude > largest) {
            problems[j] = feature + " holds " + shortest(std::abs(lo) > std::abs(hi) ? lo : hi) +
                          ": values beyond +-2^" + std::to_string(kMagnitudeExponent) + " (about " + rounded(largest) +
                          ") overflow the sums of squares a fit takes; rescale the feature";
        } else if (hi > lo && hi - lo < narrowest) {
            problems[j] = feature + " spans only " + shortest(hi - lo) + " (" + shortest(lo) + " to " + shortest(hi) +
                          "): a spread below 2^-" + std::to_string(kMagnitudeExponent) + " (about " +
                          rounded(narrowest) + ") underflows the sums of squares a fit takes; rescale the feature";
        }
    });
    for (const std::string& problem : problems) {
        if (!problem.empty()) throw std::invalid_argument(problem);
    }
}

ColumnBins column_bins_of_summary(const std::vector<double>& distinct, const std::vector<double>& counts,
                                  const OrmaParams& params) {
    if (distinct.empty()) throw std::invalid_argument("column_bins_of_summary: a column without values");
    if (counts.size() != distinct.size()) {
        throw std::invalid_argument("column_bins_of_summary: one count per distinct value needed");
    }
    check_n_bins(params.n_bins);
    return bins_of(distinct, params, [&] {
        // The running counts place a rank among all rows on its value, as
        // the column's own sorted rows would.
        WeightedOrder order;
        order.values = distinct;
        order.cumulative.resize(counts.size());
        double sum = 0.0;
        for (std::size_t k = 0; k < counts.size(); ++k) order.cumulative[k] = sum += counts[k];
        return column_bin_edges(order, distinct, params.n_bins);
    });
}

std::shared_ptr<const FeatureSpace> FeatureSpace::build(const Eigen::Ref<const Eigen::MatrixXd>& X,
                                                        const OrmaParams& params, bool keep_whitened,
                                                        const Eigen::VectorXd* weights,
                                                        const std::vector<std::uint8_t>* categorical,
                                                        bool with_split_target) {
    if (X.rows() < 2) throw std::invalid_argument("Need at least 2 samples");
    if (X.cols() < 1) throw std::invalid_argument("Need at least 1 feature");
    const Eigen::Index n = X.rows();
    const Eigen::Index d = X.cols();

    auto fs = std::make_shared<FeatureSpace>();
    fs->robust = params.robust;
    fs->n_bins = params.n_bins;
    fs->target_mode = params.target_mode;
    fs->consistent_thresholds = params.consistent_thresholds;

    if (weights != nullptr && weights->size() > 0) {
        if (weights->size() != n) throw std::invalid_argument("FeatureSpace::build: one weight per row needed");
        fs->weights = *weights;
    }
    const Eigen::VectorXd* const w = fs->row_weights();
    const Threads threads(params.n_threads);
    if (params.relative_floors) check_column_magnitudes(X, threads);
    fs->whitener.fit(X, params.robust, threads, w, params.relative_floors);
    bool any_categorical = false;
    if (categorical != nullptr) {
        if (categorical->size() != static_cast<std::size_t>(d)) {
            throw std::invalid_argument("FeatureSpace::build: one categorical flag per column needed");
        }
        any_categorical = std::find(categorical->begin(), categorical->end(), 1) != categorical->end();
    }
    if (any_categorical) {
        fs->categorical_features = *categorical;
        // Category codes are labels: they keep their values.
        for (std::size_t j = 0; j < categorical->size(); ++j) {
            if ((*categorical)[j] == 0) continue;
            fs->whitener.center[j] = 0.0;
            fs->whitener.scale[j] = 1.0;
        }
    }
    // The whitened matrix Z is made whole only where something needs all of
    // it: a caller that keeps it, the synthetic split target, or threshold
    // positions (thresholds at quantiles of the distinct values). Otherwise
    // each column is whitened in its own task, binned and coded there, and
    // dropped.
    const bool whole_z = keep_whitened || with_split_target || !params.consistent_thresholds;
    if (whole_z) fs->whitened = fs->whitener.transform(X, threads);
    const Eigen::MatrixXd& Z = fs->whitened;

    // Each column on its own task: its distinct values (binary or binned),
    // its bin edges and candidate thresholds, found by sorting it or, where
    // the thresholds are the bins' boundaries and rows are unweighted, by
    // selection; then its bin codes (binned) or split flags (binary).
    check_n_bins(params.n_bins);
    std::vector<ColumnBins> columns(static_cast<std::size_t>(d));
    std::vector<std::vector<std::uint8_t>> column_codes(static_cast<std::size_t>(d));
    fs->missing_features.assign(static_cast<std::size_t>(d), 0);
    threads.for_each(columns.size(), [&](std::size_t j) {
        const auto col = static_cast<Eigen::Index>(j);
        Eigen::VectorXd own;
        if (!whole_z) own = (X.col(col).array() - fs->whitener.center[j]) / fs->whitener.scale[j];
        const double* column = whole_z ? Z.col(col).data() : own.data();
        const bool is_categorical = any_categorical && (*categorical)[j] != 0;
        const auto no_values = [&] {
            return std::invalid_argument("feature " + std::to_string(j) +
                                         " has no values: it is missing (NaN) in every row");
        };
        std::vector<double> largest;  // per code, where the thresholds come from the codes
        ColumnBins& c = columns[j];
        if (params.consistent_thresholds && w == nullptr && !is_categorical) {
            const ColumnScan scan = scan_column(column, static_cast<std::size_t>(n), params.n_bins);
            if (scan.present == 0) throw no_values();
            fs->missing_features[j] = scan.present < static_cast<std::size_t>(n) ? 1 : 0;
            if (scan.few) {
                c = bins_of(scan.distinct, params, [] { return std::vector<double>(); });
            } else {
                // The thresholds read each code's largest value (below).
                c.edges = scan.edges;
                c.thresholds = {scan.lowest, scan.highest};
                largest.resize(1);
            }
        } else {
            // Weighted rows are sorted with their weights, whose running sums
            // place the bin edges.
            WeightedOrder order;
            std::vector<double> sorted;
            if (w != nullptr) {
                order = weighted_order(column, w->data(), static_cast<std::size_t>(n));
                sorted = order.values;
            } else {
                sorted = sorted_values(column, static_cast<std::size_t>(n));
            }
            // Missing values (NaN, sorted last) take no part in the bins and
            // thresholds: they have a bin of their own.
            const auto first_missing = static_cast<std::size_t>(
                std::find_if(sorted.begin(), sorted.end(), [](double v) { return std::isnan(v); }) - sorted.begin());
            if (first_missing < sorted.size()) {
                if (first_missing == 0) throw no_values();
                fs->missing_features[j] = 1;
                sorted.resize(first_missing);
                if (w != nullptr) {
                    order.values.resize(first_missing);
                    order.cumulative.resize(first_missing);
                }
            }
            const std::vector<double> distinct = distinct_values(sorted);
            if (is_categorical) {
                c = category_bins(j, distinct);
            } else {
                c = bins_of(distinct, params, [&] {
                    return w != nullptr ? column_bin_edges(order, distinct, params.n_bins)
                                        : column_bin_edges(sorted, distinct, params.n_bins);
                });
            }
        }
        std::vector<std::uint8_t>& codes = column_codes[j];
        codes.resize(static_cast<std::size_t>(n));
        if (c.binary) {
            for (Eigen::Index i = 0; i < n; ++i) {
                codes[static_cast<std::size_t>(i)] =
                    column[i] <= c.binary_threshold ? 1 : (std::isnan(column[i]) ? kBinaryMissing : 0);
            }
            return;
        }
        // A categorical feature of more categories than there are bins takes
        // a code for each (its histograms are that much wider).
        const std::int32_t value_codes =
            is_categorical ? std::max(params.n_bins, static_cast<std::int32_t>(c.edges.size()) - 1) : params.n_bins;
        const int missing = params.missing_values ? missing_code(value_codes) : -1;
        if (largest.empty()) {
            bin_codes_of_column(c.edges, column, static_cast<std::size_t>(n), codes.data(), 1, missing);
            return;
        }
        bin_codes_and_largest(c.edges, column, static_cast<std::size_t>(n), codes.data(), 1, missing, largest);
        // As thresholds_of_bins: the smallest value, a point between the
        // largest value below each inner edge (code k's largest value) and
        // the edge, the largest value.
        const double highest = c.thresholds.back();
        c.thresholds.resize(1);
        for (std::size_t k = 0; k + 3 <= c.edges.size(); ++k) {
            c.thresholds.push_back(split_point(largest[k], c.edges[k + 1]));
        }
        c.thresholds.push_back(highest);
    });
    for (std::size_t j = 0; j < columns.size(); ++j) {
        ColumnBins& c = columns[j];
        if (c.binary) {
            fs->binary_features.push_back(static_cast<std::int32_t>(j));
            fs->binary_thresholds.push_back(c.binary_threshold);
        } else {
            fs->binned_features.push_back(static_cast<std::int32_t>(j));
            if (any_categorical) fs->binned_categorical.push_back((*categorical)[j]);
            fs->bin_edges.push_back(std::move(c.edges));
            fs->thresholds.push_back(std::move(c.thresholds));
        }
    }
    const auto m = fs->binned_features.size();
    std::vector<std::int32_t> value_codes(m, params.n_bins);
    for (std::size_t k = 0; k < fs->binned_categorical.size(); ++k) {
        if (fs->binned_categorical[k] == 0) continue;
        value_codes[k] = std::max(params.n_bins, static_cast<std::int32_t>(fs->bin_edges[k].size()) - 1);
    }
    if (std::any_of(value_codes.begin(), value_codes.end(), [&](std::int32_t c) { return c != params.n_bins; })) {
        fs->value_codes = value_codes;
    }
    const bool any_missing =
        std::find(fs->missing_features.begin(), fs->missing_features.end(), 1) != fs->missing_features.end();
    if (any_missing && params.n_bins > 255) {
        throw std::invalid_argument("missing values need n_bins <= 255 (their bin takes a code of its own)");
    }
    // The columns' codes and flags, row by row. Row blocks, so that no two
    // threads write the same cache line.
    const std::size_t nb = fs->binary_features.size();
    fs->bin_codes = CodeMatrix(n, static_cast<Eigen::Index>(m));
    advise_huge_pages(fs->bin_codes.data(), static_cast<std::size_t>(fs->bin_codes.size()));
    CodeMatrix binary_left(n, static_cast<Eigen::Index>(nb));
    threads.for_ranges(static_cast<std::size_t>(n), kRowsPerTask, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = 0; k < m; ++k) {
            const std::uint8_t* const from = column_codes[static_cast<std::size_t>(fs->binned_features[k])].data();
            std::uint8_t* const to = fs->bin_codes.data() + k;
            for (std::size_t i = begin; i < end; ++i) to[i * m] = from[i];
        }
        for (std::size_t b = 0; b < nb; ++b) {
            const std::uint8_t* const from = column_codes[static_cast<std::size_t>(fs->binary_features[b])].data();
            std::uint8_t* const to = binary_left.data() + b;
            for (std::size_t i = begin; i < end; ++i) to[i * nb] = from[i];
        }
    });
    column_codes = {};
    if (params.consistent_thresholds) {
        fs->split_tables.threshold_positions.resize(n, 0);
        fs->split_tables.binary_left = std::move(binary_left);
    } else {
        fs->split_tables = SplitTables::build(Z,
                                              fs->binned_features,
                                              fs->binary_features,
                                              fs->thresholds,
                                              &fs->binary_thresholds,
                                              threads,
                                              /*with_positions=*/true);
    }
    if (with_split_target && any_categorical) {
        // Codes are no quantities: the synthetic target reads them as 0.
        Eigen::MatrixXd numeric = Z;
        for (std::size_t j = 0; j < categorical->size(); ++j) {
            if ((*categorical)[j] != 0) numeric.col(static_cast<Eigen::Index>(j)).setZero();
        }
        fs->split_target = synthetic_target(numeric, params.target_mode, threads, w);
    } else if (with_split_target) {
        fs->split_target = synthetic_target(Z, params.target_mode, threads, w);
    }
    fs->rows_ = n;
    fs->cols_ = d;
    if (!keep_whitened && params.consistent_thresholds) fs->whitened = Eigen::MatrixXd();
    return fs;
}

Eigen::Ref<const Eigen::MatrixXd> FeatureSpace::whitened_or_shape() const {
    if (whitened.size() > 0 || rows_ * cols_ == 0) return whitened;
    return Eigen::Map<const Eigen::MatrixXd>(nullptr, rows_, cols_);
}

bool FeatureSpace::built_for(const OrmaParams& params) const {
    return params.robust == robust && params.n_bins == n_bins && params.target_mode == target_mode &&
           params.consistent_thresholds == consistent_thresholds;
}

}  // namespace orma
