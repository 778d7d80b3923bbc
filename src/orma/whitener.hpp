// Per-column centring and scaling of the partitioner's features.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "orma/parallel.hpp"

namespace orma {

// Learns one centre and one scale per column and maps a matrix with the same
// columns to (x - centre) / scale. Standard mode uses the mean and the
// population standard deviation; robust mode (mode 1) the median and
// 1.4826 * MAD.
class Whitener {
public:
    std::vector<double> center;
    std::vector<double> scale;  // never below kSpreadFloor (relative floors: spread_floor of the column)
    std::int32_t mode = 0;      // 1 = robust, anything else = standard
    bool fitted = false;

    // Columns are independent: `threads` may share them out, with the same
    // result.
    // `weights`: null or empty for unit row weights, else one positive
    // weight per row (the weighted mean and deviation, or the weighted
    // median and MAD, in which integer weights count as repeated rows).
    // Missing values (NaN) take no part in a column's statistics; a column
    // without any value gets centre 0 and scale 1. They stay NaN in
    // transform.
    // `relative_floors`: a column's spread counts as none below
    // spread_floor of its largest magnitude rather than below kSpreadFloor
    // (see spread_floors.hpp), so that a column rescaled by a power of 2
    // gets the same whitened values.
    void fit(const Eigen::Ref<const Eigen::MatrixXd>& X, std::int32_t mode, const Threads& threads = Threads{},
             const Eigen::VectorXd* weights = nullptr, bool relative_floors = false);

    // Throws std::runtime_error before fit and std::invalid_argument when X
    // does not have the fitted column count.
    Eigen::MatrixXd transform(const Eigen::Ref<const Eigen::MatrixXd>& X, const Threads& threads = Threads{}) const;
};

}  // namespace orma
