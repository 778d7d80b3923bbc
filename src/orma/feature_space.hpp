// What a partitioner derives from the training matrix alone.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Dense>

#include "orma/binner.hpp"
#include "orma/node_rows.hpp"
#include "orma/orma_params.hpp"
#include "orma/whitener.hpp"

namespace orma {

// The most categories a categorical column may have: codes 0 ... 254, the
// code 255 marking missing values.
constexpr std::int32_t kMaxCategories = 255;

// How a partitioner splits one whitened column: at one threshold (a binary
// column, of at most two distinct values) or at candidate thresholds
// consistent with its bins.
struct ColumnBins {
    bool binary = false;
    double binary_threshold = 0.0;
    std::vector<double> edges;       // ascending bin edges (binned columns)
    std::vector<double> thresholds;  // candidate thresholds (binned columns)
};

// A column's bins from a summary of it: its distinct non-missing whitened
// values in ascending order and the count (or total weight) of the rows
// holding each. These are what FeatureSpace::build derives from the
// column's rows (up to the rounding of the weight sums), so rows held in
// several places can be binned from their merged summaries. Throws
// std::invalid_argument when the summary has no values or its lengths differ.
ColumnBins column_bins_of_summary(const std::vector<double>& distinct, const std::vector<double>& counts,
                                  const OrmaParams& params);

// The magnitudes a fit squares: a column whose values reach beyond
// +-2^kMagnitudeExponent, or whose values differ by less than
// 2^-kMagnitudeExponent, has sums of squares (its spread, its moments in a
// partition, their products with the targets) beyond what a double holds.
constexpr int kMagnitudeExponent = 400;

// Throws std::invalid_argument naming the first column of X (NaN aside)
// whose values or whose spread lie beyond those bounds (a constant column
// passes whatever its value, if within them), and the problem.
void check_column_magnitudes(const Eigen::Ref<const Eigen::MatrixXd>& X, const Threads& threads = Threads{});

// The whitening, the binary/binned classification of the whitened columns,
// the bin codes, the candidate thresholds and the synthetic split target of
// one training matrix. None of it depends on the residuals, so one instance
// is built per training matrix and shared, read-only, by every partitioner
// fitted on that matrix (every round, copy and stage of a boosting fit).
struct FeatureSpace {
    // Parameters the instance was built with (the only ones it depends on).
    std::int32_t robust = 0;
    std::int32_t n_bins = 32;
    std::int32_t target_mode = 0;
    bool consistent_thresholds = false;

    Whitener whitener;
    // Z, n x d; empty when the space was built without keeping it.
    Eigen::MatrixXd whitened;
    std::vector<std::int32_t> binned_features;    // columns of Z with more than two values
    std::vector<std::int32_t> binary_features;    // columns of Z with at most two values
    std::vector<std::vector<double>> bin_edges;   // ascending bin edges per binned feature
    CodeMatrix bin_codes;                         // n x m, row-major
    std::vector<std::vector<double>> thresholds;  // candidate thresholds per binned feature
    std::vector<double> binary_thresholds;        // split threshold of each binary feature
    SplitTables split_tables;                     // where each row lies relative to them
    // The synthetic target, before any blending; empty when the space was
    // built without it.
    Eigen::VectorXd split_target;
    // Row weights of every statistic above and of the growth: empty for
    // unit weights, else one positive weight per row.
    Eigen::VectorXd weights;
    // One flag per column of X: 1 where some training value is missing (NaN).
    std::vector<std::uint8_t> missing_features;
    // One flag per column of X, or empty for none: 1 for a categorical
    // column, whose values are category codes 0 ... kMaxCategories - 1 (or NaN).
    // Such a column is neither whitened (centre 0, scale 1) nor binned by
    // quantiles: it is a binned feature whose codes are its categories, and
    // it takes no part in the synthetic split target.
    std::vector<std::uint8_t> categorical_features;
    // One flag per binned feature, or empty for none: 1 where it is categorical.
    std::vector<std::uint8_t> binned_categorical;
    // Per binned feature, the codes its values take (its missing values the
    // code after them): n_bins, or a categorical feature's category count
    // where that is more. Empty while every feature takes n_bins.
    std::vector<std::int32_t> value_codes;

    // Throws std::invalid_argument "Need at least 2 samples" when X has fewer
    // than two rows and "Need at least 1 feature" when it has no columns.
    // With `keep_whitened` false and thresholds at the bins' boundaries
    // (params.consistent_thresholds), Z is released once everything above is
    // derived from it: tree growth then never reads it, and a boosting fit
    // holds one copy of X less.
    // `weights` (null: unit weights) are copied; see RowWeights.
    // `categorical` (null for none) flags the categorical columns; throws
    // std::invalid_argument when one holds a value that is no category code.
    // `with_split_target` false leaves the synthetic split target out, for
    // partitioners that never read it (signed residuals at y_weight 1).
    static std::shared_ptr<const FeatureSpace> build(const Eigen::Ref<const Eigen::MatrixXd>& X,
                                                     const OrmaParams& params, bool keep_whitened = true,
                                                     const Eigen::VectorXd* weights = nullptr,
                                                     const std::vector<std::uint8_t>* categorical = nullptr,
                                                     bool with_split_target = true);
    // value_codes as tree growth takes them (null: n_bins for every feature).
    const std::vector<std::int32_t>* value_codes_or_null() const {
        return value_codes.empty() ? nullptr : &value_codes;
    }
    // The binned features' categorical flags as tree growth takes them (null for none).
    const std::vector<std::uint8_t>* categorical_flags() const {
        return binned_categorical.empty() ? nullptr : &binned_categorical;
    }
    // The weights as the statistics take them: null for unit weights.
    const Eigen::VectorXd* row_weights() const { return weights.size() > 0 ? &weights : nullptr; }

    // True when a partitioner with these parameters may use this instance.
    bool built_for(const OrmaParams& params) const;

    Eigen::Index n_rows() const { return rows_; }
    Eigen::Index n_features() const { return cols_; }

    // Z, or its shape without values when it was released.
    Eigen::Ref<const Eigen::MatrixXd> whitened_or_shape() const;

private:
    Eigen::Index rows_ = 0;
    Eigen::Index cols_ = 0;
};

}  // namespace orma
