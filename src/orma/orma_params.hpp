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
    std::int32_t target_mode = 0;        // 0 automatic, 1 sign agreement, 2 row sum
    std::int32_t robust = 0;             // 1: median/MAD whitening
    std::int32_t l1_split = 0;           // 1: absolute-deviation split criterion
    // true: every split is made at a threshold that sends left exactly the
    // rows its score counted left (the bins' boundaries, and the midpoint of
    // a binary column's two values); false: at quantiles of the distinct
    // values (binned features) and at 0 (binary ones), which on columns with
    // repeated values can divide a node otherwise than its split was scored.
    bool consistent_thresholds = false;
};

}  // namespace orma
