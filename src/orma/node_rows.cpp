#include "orma/node_rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orma {

std::uint16_t threshold_position(const std::vector<double>& th, double value) {
    if (std::isnan(value)) return static_cast<std::uint16_t>(th.size());
    return static_cast<std::uint16_t>(std::lower_bound(th.begin(), th.end(), value) - th.begin());
}

SplitTables SplitTables::build(const Eigen::MatrixXd& Z, const std::vector<std::int32_t>& binned_features,
                               const std::vector<std::int32_t>& binary_features,
                               const std::vector<std::vector<double>>& thresholds) {
    const Eigen::Index n = Z.rows();
    SplitTables t;
    t.threshold_positions.resize(n, static_cast<Eigen::Index>(binned_features.size()));
    for (std::size_t j = 0; j < binned_features.size(); ++j) {
        const double* col = Z.col(binned_features[j]).data();
        for (Eigen::Index i = 0; i < n; ++i) {
            t.threshold_positions(i, static_cast<Eigen::Index>(j)) = threshold_position(thresholds[j], col[i]);
        }
    }
    t.binary_left.resize(n, static_cast<Eigen::Index>(binary_features.size()));
    for (std::size_t b = 0; b < binary_features.size(); ++b) {
        const double* col = Z.col(binary_features[b]).data();
        for (Eigen::Index i = 0; i < n; ++i) t.binary_left(i, static_cast<Eigen::Index>(b)) = col[i] <= 0.0 ? 1 : 0;
    }
    return t;
}

NodeData::NodeData(std::size_t size, std::size_t m, std::size_t n_binary)
    : size_(size),
      m_(m),
      n_binary_(n_binary),
      rows_(std::make_unique_for_overwrite<std::int32_t[]>(size)),
      target_(std::make_unique_for_overwrite<double[]>(size)),
      codes_(std::make_unique_for_overwrite<std::uint8_t[]>(size * m)),
      positions_(std::make_unique_for_overwrite<std::uint16_t[]>(size * m)),
      binary_left_(std::make_unique_for_overwrite<std::uint8_t[]>(size * n_binary)) {}

NodeData NodeData::gather(std::span<const std::int32_t> rows, const Eigen::VectorXd& target,
                          const CodeMatrix& bin_codes, const SplitTables& tables) {
    const auto m = static_cast<std::size_t>(bin_codes.cols());
    const auto nb = static_cast<std::size_t>(tables.binary_left.cols());
    NodeData node(rows.size(), m, nb);
    for (std::size_t t = 0; t < rows.size(); ++t) {
        const auto r = static_cast<std::size_t>(rows[t]);
        node.rows_[t] = rows[t];
        node.target_[t] = target[static_cast<Eigen::Index>(r)];
        if (m > 0) {
            std::memcpy(node.codes_.get() + t * m, bin_codes.data() + r * m, m);
            std::memcpy(node.positions_.get() + t * m, tables.threshold_positions.data() + r * m,
                        m * sizeof(std::uint16_t));
        }
        if (nb > 0) std::memcpy(node.binary_left_.get() + t * nb, tables.binary_left.data() + r * nb, nb);
    }
    return node;
}

std::pair<NodeData, NodeData> NodeData::divide(const SplitRule& rule) const {
    std::vector<std::uint8_t> goes_left(size_);
    std::size_t n_left = 0;
    for (std::size_t t = 0; t < size_; ++t) {
        goes_left[t] = rule.binned ? (positions_[t * m_ + rule.index] <= rule.position ? 1 : 0)
                                   : binary_left_[t * n_binary_ + rule.index];
        n_left += goes_left[t];
    }
    std::pair<NodeData, NodeData> out{NodeData(n_left, m_, n_binary_), NodeData(size_ - n_left, m_, n_binary_)};
    NodeData* sides[2] = {&out.second, &out.first};
    std::size_t next[2] = {0, 0};
    for (std::size_t t = 0; t < size_; ++t) {
        NodeData& side = *sides[goes_left[t]];
        const std::size_t at = next[goes_left[t]]++;
        side.rows_[at] = rows_[t];
        side.target_[at] = target_[t];
        if (m_ > 0) {
            std::memcpy(side.codes_.get() + at * m_, codes_.get() + t * m_, m_);
            std::memcpy(side.positions_.get() + at * m_, positions_.get() + t * m_, m_ * sizeof(std::uint16_t));
        }
        if (n_binary_ > 0) std::memcpy(side.binary_left_.get() + at * n_binary_, binary_left_.get() + t * n_binary_, n_binary_);
    }
    return out;
}

NodeSlice NodeData::slice() const {
    return {rows(), {target_.get(), size_}, codes_.get(), positions_.get(), binary_left_.get()};
}

}  // namespace orma
