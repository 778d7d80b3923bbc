// Quantile binning of whitened feature columns into 8-bit codes, one column
// at a time.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "orma/weighted_stats.hpp"

namespace orma {

// Bin codes, one byte each, stored row by row so that the codes of one
// training row lie next to each other.
using CodeMatrix = Eigen::Matrix<std::uint8_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Throws std::invalid_argument unless 2 <= n_bins <= 256.
void check_n_bins(std::int32_t n_bins);

// A column's values in ascending order (NaN last), and those without
// repetitions.
std::vector<double> sorted_values(const double* values, std::size_t n);
std::vector<double> distinct_values(const std::vector<double>& sorted);

// Bin edges of one column from its sorted and its distinct values: the two
// extremes for a binary column (at most two distinct values), else the
// thinned quantile edges.
std::vector<double> column_bin_edges(const std::vector<double>& sorted, const std::vector<double>& distinct,
                                     std::int32_t n_bins);
// The same for weighted rows: candidate k is the value at weighted position
// round(k / K * (W - 1)), W the total weight, so that integer weights give
// the edges of the repeated rows (and unit weights those above).
std::vector<double> column_bin_edges(const WeightedOrder& order, const std::vector<double>& distinct,
                                     std::int32_t n_bins);

// The bins of a column found without sorting all its values, for unweighted
// rows: what sorted_values, distinct_values and column_bin_edges give, the
// same values bit for bit. Up to n_bins + 1 distinct values are collected
// (enough to tell a column of a bin per value); past them the quantile edges
// are found by selection.
struct ColumnScan {
    std::size_t present = 0;       // values that are not NaN
    bool few = false;              // at most n_bins distinct values, all in `distinct`
    std::vector<double> distinct;  // ascending, when few
    std::vector<double> edges;     // the thinned quantile edges, when not few
    // The first and last of the distinct values, when not few.
    double lowest = 0.0;
    double highest = 0.0;
};
ColumnScan scan_column(const double* values, std::size_t n, std::int32_t n_bins);

// Codes of n values under one binned column's edges, written to
// codes[i * stride]: (number of edges <= x) - 1, clamped to 0 ... E - 2.
// NaN gets `missing_code` when it is 0 or more (a bin of its own), else
// counts as above every edge.
void bin_codes_of_column(const std::vector<double>& edges, const double* values, std::size_t n, std::uint8_t* codes,
                         std::size_t stride, int missing_code = -1);

// The same codes, and per code the largest value that took it (of -0 and 0,
// -0: the one distinct_values keeps); `largest` has E - 1 entries, -inf for
// a code no value took.
void bin_codes_and_largest(const std::vector<double>& edges, const double* values, std::size_t n, std::uint8_t* codes,
                           std::size_t stride, int missing_code, std::vector<double>& largest);

}  // namespace orma
