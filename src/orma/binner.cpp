#include "orma/binner.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "orma/order_stats.hpp"

namespace orma {

namespace {

// Edges of one column. `sorted` holds the column's values in ascending order.
std::vector<double> column_edges(const std::vector<double>& sorted, std::int32_t n_bins,
                                 bool& is_binary) {
    std::vector<double> distinct(sorted);
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    const auto R = static_cast<std::int64_t>(distinct.size());
    if (R <= 2) {
        is_binary = true;
        return {distinct.front(), distinct.back()};
    }
    is_binary = false;
    const std::int64_t n = static_cast<std::int64_t>(sorted.size());
    const std::int64_t K = std::min<std::int64_t>(R, n_bins);
    // Candidate k is the value of rank round(k / K * (n - 1)) among all n
    // values, duplicates included; thinning drops candidates that do not
    // exceed the last kept edge.
    std::vector<double> kept;
    kept.reserve(static_cast<std::size_t>(K + 1));
    kept.push_back(sorted[quantile_index(0, K, n)]);
    for (std::int64_t k = 1; k <= K; ++k) {
        const double c = sorted[quantile_index(k, K, n)];
        if (c > kept.back() + 1e-15) kept.push_back(c);
    }
    if (kept.size() < 2) return {distinct.front(), distinct.back()};
    return kept;
}

}  // namespace

std::vector<bool> Binner::fit(const Eigen::Ref<const Eigen::MatrixXd>& X, std::int32_t bins) {
    if (bins < 2) throw std::invalid_argument("n_bins must be >= 2");
    if (bins > 256) throw std::invalid_argument("n_bins must be <= 256");
    const Eigen::Index n = X.rows();
    const Eigen::Index d = X.cols();
    std::vector<std::vector<double>> new_edges(static_cast<std::size_t>(d));
    std::vector<bool> mask(static_cast<std::size_t>(d), false);
    std::vector<double> sorted(static_cast<std::size_t>(n));
    for (Eigen::Index j = 0; j < d; ++j) {
        if (n == 0) {
            // No values: a degenerate binary column with no edges to speak of.
            mask[static_cast<std::size_t>(j)] = true;
            continue;
        }
        for (Eigen::Index i = 0; i < n; ++i) sorted[static_cast<std::size_t>(i)] = X(i, j);
        // One sort serves both the distinct values and the rank selections
        // (the value of a given rank is the same however it is found).
        std::sort(sorted.begin(), sorted.end(), less_nan_last);
        bool is_binary = false;
        new_edges[static_cast<std::size_t>(j)] = column_edges(sorted, bins, is_binary);
        mask[static_cast<std::size_t>(j)] = is_binary;
    }
    n_bins = bins;
    edges = std::move(new_edges);
    binary_mask = mask;
    fitted = true;
    return mask;
}

CodeMatrix Binner::transform(const Eigen::Ref<const Eigen::MatrixXd>& X) const {
    if (!fitted) throw std::runtime_error("Binner not fitted");
    if (static_cast<std::size_t>(X.cols()) != edges.size()) {
        throw std::invalid_argument("Binner::transform: X has " + std::to_string(X.cols()) +
                                    " columns, expected " + std::to_string(edges.size()));
    }
    CodeMatrix codes(X.rows(), X.cols());
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        const std::vector<double>& e = edges[static_cast<std::size_t>(j)];
        if (binary_mask[static_cast<std::size_t>(j)]) {
            const double mid = e.empty() ? 0.0 : (e[0] + e[1]) * 0.5;
            for (Eigen::Index i = 0; i < X.rows(); ++i) codes(i, j) = X(i, j) > mid ? 1 : 0;
            continue;
        }
        const auto last_code = static_cast<std::ptrdiff_t>(e.size()) - 2;
        for (Eigen::Index i = 0; i < X.rows(); ++i) {
            // (number of edges <= x) - 1, clamped to 0 ... E - 2; NaN counts
            // as above every edge.
            std::ptrdiff_t code = std::upper_bound(e.begin(), e.end(), X(i, j)) - e.begin() - 1;
            code = std::clamp<std::ptrdiff_t>(code, 0, last_code);
            codes(i, j) = static_cast<std::uint8_t>(code);
        }
    }
    return codes;
}

}  // namespace orma
