// Design-matrix options: per-feature cooperation weights and the appended
// pairwise-interaction feature, computed at fit time from the primary
// partitioner's whitened training rows and replayed on new rows.
#include <cmath>

#include "orma/spread_floors.hpp"
#include "orma/weighted_stats.hpp"
#include "tessaform/design.hpp"

namespace tessaform {

namespace {

// Sum of each row's whitened features, added column by column so that every
// row is summed in the same order whatever the number of rows (a training row
// gets the same value at fit and at prediction).
Eigen::VectorXd row_sums(const Eigen::MatrixXd& Z) {
    Eigen::VectorXd s = Eigen::VectorXd::Zero(Z.rows());
    for (Eigen::Index j = 0; j < Z.cols(); ++j) s += Z.col(j);
    return s;
}

// Twice the sum of the products of all pairs of a row's whitened features:
// (sum_j z_j)^2 - sum_j z_j^2.
Eigen::VectorXd raw_interaction(const Eigen::MatrixXd& Z) {
    Eigen::VectorXd q = Eigen::VectorXd::Zero(Z.rows());
    for (Eigen::Index j = 0; j < Z.cols(); ++j) q.array() += Z.col(j).array().square();
    return (row_sums(Z).array().square() - q.array()).matrix();
}

// Cooperation weight of each feature: the squared correlation of its
// whitened column with the sum of the other whitened columns, normalised by
// the largest and lifted by 0.1; all ones when no feature cooperates.
// Weighted rows (`weights` not null) enter every mean and moment with their
// weight.
std::vector<double> cooperation_weights(const Eigen::MatrixXd& Z, const Eigen::VectorXd* weights) {
    const Eigen::Index n = Z.rows();
    const double count = weights != nullptr ? weights->sum() : static_cast<double>(n);
    // Mean, and the sum of products with a second vector, over the rows.
    const auto mean = [&](const Eigen::VectorXd& v) {
        return (weights != nullptr ? weights->dot(v) : v.sum()) / count;
    };
    const auto dot = [&](const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
        return weights != nullptr ? a.cwiseProduct(*weights).dot(b) : a.dot(b);
    };
    const Eigen::VectorXd s = row_sums(Z);
    std::vector<double> c(static_cast<std::size_t>(Z.cols()));
    for (Eigen::Index j = 0; j < Z.cols(); ++j) {
        const Eigen::VectorXd a = Z.col(j).array() - mean(Z.col(j));
        const Eigen::VectorXd others = s - Z.col(j);
        const Eigen::VectorXd b = others.array() - mean(others);
        const double cov = dot(a, b) / count;
        const double sa = std::sqrt(dot(a, a) / count) + orma::kSpreadFloor;  // the floor added
        const double sb = std::sqrt(dot(b, b) / count) + orma::kSpreadFloor;
        const double corr = cov / (sa * sb);
        c[static_cast<std::size_t>(j)] = corr * corr;
    }
    double largest = 0.0;
    for (std::size_t j = 0; j < c.size(); ++j) largest = j == 0 ? c[j] : std::max(largest, c[j]);
    for (double& w : c) w = largest > 0.0 ? w / largest + 0.1 : 1.0;
    return c;
}

// Whitened rows with every missing value read as 0, the column's centre:
// Z itself when it has none, else a copy kept in `filled`.
const Eigen::MatrixXd& without_missing(const Eigen::MatrixXd& Z, Eigen::MatrixXd& filled) {
    if (!Z.hasNaN()) return Z;
    filled = Z.array().isNaN().select(0.0, Z);
    return filled;
}

void scale_columns(Eigen::MatrixXd& D, const std::vector<double>& weights) {
    for (std::size_t j = 0; j < weights.size(); ++j) D.col(static_cast<Eigen::Index>(j)) *= weights[j];
}

void append_column(Eigen::MatrixXd& D, const Eigen::VectorXd& column) {
    D.conservativeResize(Eigen::NoChange, D.cols() + 1);
    D.col(D.cols() - 1) = column;
}

}  // namespace

DesignTransform fit_design(const BoostOptions& options, const Eigen::MatrixXd& Z_in, const Eigen::VectorXd* weights,
                           const std::vector<std::uint8_t>* missing_features) {
    if (weights != nullptr && weights->size() == 0) weights = nullptr;
    DesignTransform design;
    design.categorical = options.categorical_features;
    if (missing_features != nullptr) {
        for (std::size_t j = 0; j < missing_features->size(); ++j) {
            if ((*missing_features)[j] != 0) design.missing_indicators.push_back(static_cast<std::int32_t>(j));
        }
    }
    Eigen::MatrixXd filled;
    const Eigen::MatrixXd& Z = without_missing(Z_in, filled);
    if (options.use_coop_weights) design.coop_weights = cooperation_weights(Z, weights);
    if (options.use_t_feature) {
        const Eigen::VectorXd t = raw_interaction(Z);
        design.interaction = true;
        if (weights != nullptr) {
            const orma::WeightedMoments m =
                orma::weighted_moments(t.data(), 1, weights->data(), static_cast<std::size_t>(t.size()));
            design.t_mean = m.mean;
            design.t_std = std::sqrt(m.variance) + orma::kSpreadFloor;
        } else {
            const auto count = static_cast<double>(t.size());
            const double mean = t.sum() / count;
            design.t_mean = mean;
            design.t_std = std::sqrt((t.array() - mean).square().sum() / count) + orma::kSpreadFloor;
        }
    }
    return design;
}

Eigen::MatrixXd apply_design(const DesignTransform& design, const Eigen::Ref<const Eigen::MatrixXd>& X,
                             const Eigen::MatrixXd& Z) {
    Eigen::MatrixXd D = X;
    scale_columns(D, design.coop_weights);
    for (const std::int32_t j : design.categorical) D.col(j).setZero();
    if (design.interaction) {
        Eigen::MatrixXd filled;
        const Eigen::VectorXd t = raw_interaction(without_missing(Z, filled));
        append_column(D, ((t.array() - design.t_mean) / design.t_std).matrix());
    }
    for (const std::int32_t j : design.missing_indicators) {
        append_column(D, X.col(j).array().isNaN().cast<double>().matrix());
    }
    return D;
}

}  // namespace tessaform
