// Parameters of an ORMA partitioner.
#pragma once

#include <cstdint>

namespace orma {

struct OrmaParams {
    std::int32_t n_partitions = 50;      // largest leaf count when auto_size is false
    std::int32_t min_samples_leaf = 20;  // fewest rows per leaf when auto_size is false
    std::int32_t max_depth = 10;         // nodes at this depth do not split
    std::int32_t n_bins = 32;            // bins per binned feature and candidate thresholds
    float y_weight = 0.5f;               // weight of the residuals in the blended split target
    bool auto_size = true;               // derive leaf size and leaf count from the data shape
    // The automatic sizes (auto_size): false, leaf size max(5, 80 d / 3) and
    // at most max(30, min(1500, 3 n / (2 leaf size))) leaves; true, leaf
    // size max(20, d) and at most min(1500, n / leaf size) leaves (at least
    // 2), for growth that min_split_gain limits to the splits the target
    // calls for.
    bool small_leaves = false;
    std::int32_t target_mode = 0;  // 0 automatic, 1 sign agreement, 2 row sum
    std::int32_t robust = 0;       // 1: median/MAD whitening
    std::int32_t l1_split = 0;     // 1: absolute-deviation split criterion
    // true: every split is made at a threshold that sends left exactly the
    // rows its score counted left (the bins' boundaries, and the midpoint of
    // a binary column's two values); false: at quantiles of the distinct
    // values (binned features) and at 0 (binary ones), which on columns with
    // repeated values can divide a node otherwise than its split was scored.
    bool consistent_thresholds = false;
    // true: the residuals enter the blended split target as they are
    // (signed); false: as their distance from the median residual.
    bool signed_residuals = false;
    // Squared-error criterion: a node splits only where the split's gain is
    // at least min_split_gain times the variance of the split target over
    // the node's rows (gain / variance counts rows, like a chi-square
    // statistic); 0 accepts any gain.
    double min_split_gain = 0.0;
    // Missing values (NaN in X): true, a bin of their own, a learnt side at
    // every split and the larger side where training had none; false, they
    // go right at every split (the partitioner is not meant to see them).
    bool missing_values = false;
    // Squared error: split gains within this times the node's squared error
    // of each other tie, the first candidate winning (SplitInputs::relative_tie).
    double relative_tie = 0.0;
    // Squared error: whether the histograms keep sums of squares and the
    // gains are differences of squared errors (SplitInputs::bin_squares).
    bool bin_squares = true;
    // true: a spread counts as none (a constant column or split target) by
    // a floor that shrinks with the values' own magnitude below 1, so that
    // columns and targets in small units fit as in ordinary ones; and a
    // column whose values or spread no double can square is refused by
    // name. false: fixed floors, whatever the magnitude.
    bool relative_floors = false;
    // Threads the feature space and the tree growth may use. The partitions
    // are the same whatever the count.
    std::int32_t n_threads = 1;
};

}  // namespace orma
