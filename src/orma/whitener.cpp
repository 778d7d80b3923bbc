#include "orma/whitener.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "orma/huge_pages.hpp"
#include "orma/order_stats.hpp"
#include "orma/spread_floors.hpp"
#include "orma/weighted_stats.hpp"

namespace orma {

namespace {

// Whether a column of standard deviation `sd` counts as constant (its
// scale is then 1): with relative floors, where its values (NaN aside) are
// all equal, or its deviation is below spread_floor of their largest
// magnitude; else where the deviation is below kSpreadFloor. All equal
// values deviate from their computed mean by its rounding alone, which for
// large values can exceed any fixed floor.
bool constant_column(double sd, const double* values, std::size_t n, bool relative_floors) {
    if (!relative_floors) return sd < kSpreadFloor;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (std::size_t i = 0; i < n; ++i) {
        lo = std::min(lo, values[i]);
        hi = std::max(hi, values[i]);
    }
    return !(lo < hi) || no_spread(sd, std::max(std::abs(lo), std::abs(hi)), true);
}

// The floor of a robust scale: kSpreadFloor, or with relative floors
// spread_floor of the values' largest magnitude (NaN aside).
double robust_floor(const double* values, std::size_t n, bool relative_floors) {
    if (!relative_floors) return kSpreadFloor;
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, std::abs(values[i]));
    return spread_floor(largest, true);
}

}  // namespace

void Whitener::fit(const Eigen::Ref<const Eigen::MatrixXd>& X, std::int32_t new_mode, const Threads& threads,
                   const Eigen::VectorXd* weights, bool relative_floors) {
    const Eigen::Index n = X.rows();
    const Eigen::Index d = X.cols();
    std::vector<double> new_center(static_cast<std::size_t>(d));
    std::vector<double> new_scale(static_cast<std::size_t>(d));
    const bool weighted = weights != nullptr && weights->size() > 0;
    // Missing values (NaN) take no part: a column with some is summarised
    // over its other rows. Weighted or missing rows take the weighted
    // statistics (unit weights for the rows of an unweighted fit).
    std::vector<std::uint8_t> column_missing(static_cast<std::size_t>(d), 0);
    threads.for_each(static_cast<std::size_t>(d),
                     [&](std::size_t j) { column_missing[j] = X.col(static_cast<Eigen::Index>(j)).hasNaN() ? 1 : 0; });
    const bool missing = std::find(column_missing.begin(), column_missing.end(), 1) != column_missing.end();
    if (missing || weighted) {
        threads.for_each(static_cast<std::size_t>(d), [&](std::size_t jj) {
            const auto j = static_cast<Eigen::Index>(jj);
            std::vector<double> values;
            std::vector<double> row_weights;
            for (Eigen::Index i = 0; i < n; ++i) {
                if (std::isnan(X(i, j))) continue;
                values.push_back(X(i, j));
                row_weights.push_back(weighted ? (*weights)[i] : 1.0);
            }
            if (values.empty()) {
                new_center[jj] = 0.0;
                new_scale[jj] = 1.0;
                return;
            }
            if (new_mode == 1) {
                const double floor = robust_floor(values.data(), values.size(), relative_floors);
                const double c = weighted_median(weighted_order(values.data(), row_weights.data(), values.size()));
                for (double& v : values) v = std::abs(v - c);
                const double mad = weighted_median(weighted_order(values.data(), row_weights.data(), values.size()));
                new_center[jj] = c;
                new_scale[jj] = std::max(floor, kMadToStandardDeviation * mad);  // raised to the floor
            } else {
                const WeightedMoments m = weighted_moments(values.data(), 1, row_weights.data(), values.size());
                const double sd = std::sqrt(m.variance);
                new_center[jj] = m.mean;
                new_scale[jj] =
                    constant_column(sd, values.data(), values.size(), relative_floors) ? 1.0 : sd;  // replaced by 1
            }
        });
    } else if (new_mode == 1) {
        threads.for_each(static_cast<std::size_t>(d), [&](std::size_t jj) {
            const auto j = static_cast<Eigen::Index>(jj);
            std::vector<double> column(static_cast<std::size_t>(n));
            for (Eigen::Index i = 0; i < n; ++i) column[static_cast<std::size_t>(i)] = X(i, j);
            const double c = median(column);
            for (Eigen::Index i = 0; i < n; ++i) {
                column[static_cast<std::size_t>(i)] = std::abs(X(i, j) - c);
            }
            const double mad = median(column);
            const double floor = robust_floor(X.col(j).data(), static_cast<std::size_t>(n), relative_floors);
            new_center[jj] = c;
            new_scale[jj] = std::max(floor, kMadToStandardDeviation * mad);  // raised to the floor
        });
    } else {
        const double count = static_cast<double>(n);
        threads.for_each(static_cast<std::size_t>(d), [&](std::size_t jj) {
            const auto j = static_cast<Eigen::Index>(jj);
            const double c = X.col(j).sum() / count;
            const double var = (X.col(j).array() - c).square().sum() / count;
            const double sd = std::sqrt(var);
            new_center[jj] = c;
            new_scale[jj] = constant_column(sd, X.col(j).data(), static_cast<std::size_t>(n), relative_floors)
                                ? 1.0
                                : sd;  // replaced by 1
        });
    }

    center = std::move(new_center);
    scale = std::move(new_scale);
    mode = new_mode;
    fitted = true;
}

Eigen::MatrixXd Whitener::transform(const Eigen::Ref<const Eigen::MatrixXd>& X, const Threads& threads) const {
    if (!fitted) throw std::runtime_error("Whitener not fitted");
    if (static_cast<std::size_t>(X.cols()) != center.size()) {
        throw std::invalid_argument("Whitener::transform: X has " + std::to_string(X.cols()) + " columns, expected " +
                                    std::to_string(center.size()));
    }
    Eigen::MatrixXd out(X.rows(), X.cols());
    advise_huge_pages(out.data(), static_cast<std::size_t>(out.size()) * sizeof(double));
    threads.for_each(static_cast<std::size_t>(X.cols()), [&](std::size_t jj) {
        const auto j = static_cast<Eigen::Index>(jj);
        out.col(j) = (X.col(j).array() - center[jj]) / scale[jj];
    });
    return out;
}

}  // namespace orma
