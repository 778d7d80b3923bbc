// Quantile binning of whitened feature columns into 8-bit codes.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

namespace orma {

// Bin codes, one byte each, stored row by row so that the codes of one
// training row lie next to each other.
using CodeMatrix = Eigen::Matrix<std::uint8_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Learns quantile bin edges per column and classifies each column as binary
// (at most two distinct values) or binned.
class Binner {
public:
    std::int32_t n_bins = 32;
    std::vector<std::vector<double>> edges;  // ascending edges of each column
    std::vector<bool> binary_mask;           // true: at most two distinct values
    bool fitted = false;

    // Returns a copy of binary_mask. Throws std::invalid_argument unless
    // 2 <= n_bins <= 256 (codes are single bytes).
    std::vector<bool> fit(const Eigen::Ref<const Eigen::MatrixXd>& X, std::int32_t n_bins);

    // Throws std::runtime_error before fit and std::invalid_argument when X
    // does not have the fitted column count.
    CodeMatrix transform(const Eigen::Ref<const Eigen::MatrixXd>& X) const;
};

}  // namespace orma
