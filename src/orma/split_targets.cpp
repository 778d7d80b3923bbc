#include "orma/split_targets.hpp"

#include <cmath>
#include <vector>

#include "orma/order_stats.hpp"
#include "orma/spread_floors.hpp"

namespace orma {

Eigen::VectorXd standardize(const Eigen::Ref<const Eigen::VectorXd>& v) {
    const double k = static_cast<double>(v.size());
    const double mean = v.sum() / k;
    double sd = std::sqrt((v.array() - mean).square().sum() / k);
    if (sd < kSpreadFloor) sd = 1.0;  // replaced by 1: a constant vector becomes zeros
    return ((v.array() - mean) / sd).matrix();
}

Eigen::VectorXd sign_agreement_target(const Eigen::Ref<const Eigen::MatrixXd>& Z) {
    const Eigen::VectorXd a = Z.rowwise().sum().cwiseAbs() - Z.cwiseAbs().rowwise().sum();
    return standardize(a);
}

Eigen::VectorXd row_sum_target(const Eigen::Ref<const Eigen::MatrixXd>& Z) {
    const Eigen::VectorXd a = Z.rowwise().sum();
    return standardize(a);
}

Eigen::VectorXd pairwise_product_target(const Eigen::Ref<const Eigen::MatrixXd>& Z) {
    const Eigen::Index d = Z.cols();
    Eigen::VectorXd acc = Eigen::VectorXd::Zero(Z.rows());
    Eigen::VectorXd product(Z.rows());
    for (Eigen::Index i = 0; i + 1 < d; ++i) {
        for (Eigen::Index j = i + 1; j < d; ++j) {
            product = Z.col(i).cwiseProduct(Z.col(j));
            acc += standardize(product);
        }
    }
    return standardize(acc);
}

Eigen::VectorXd synthetic_target(const Eigen::Ref<const Eigen::MatrixXd>& Z, int target_mode) {
    if (target_mode == 1) return sign_agreement_target(Z);
    if (target_mode == 2 || Z.cols() > 50) return row_sum_target(Z);
    return pairwise_product_target(Z);
}

Eigen::VectorXd blend_target(const Eigen::Ref<const Eigen::VectorXd>& t,
                             const Eigen::Ref<const Eigen::VectorXd>& y, double w) {
    return blend_standardized_target(standardize(t), y, w);
}

Eigen::VectorXd blend_standardized_target(const Eigen::Ref<const Eigen::VectorXd>& standardized_t,
                                          const Eigen::Ref<const Eigen::VectorXd>& y, double w) {
    const Eigen::Index n = y.size();
    Eigen::VectorXd u = Eigen::VectorXd::Zero(n);
    if (n > 0) {
        const double lo = y.minCoeff();
        const double hi = y.maxCoeff();
        if (!(hi - lo < kSpreadFloor)) u = ((y.array() - lo) / (hi - lo)).matrix();
    }
    const double m = median(std::vector<double>(u.data(), u.data() + n));
    const Eigen::VectorXd a = (u.array() - m).abs().matrix();
    const Eigen::VectorXd b = w * standardize(a) + (1.0 - w) * standardized_t;
    return standardize(b);
}

Eigen::VectorXd blend_signed_residuals(const Eigen::Ref<const Eigen::VectorXd>& standardized_t,
                                       const Eigen::Ref<const Eigen::VectorXd>& y, double w) {
    const Eigen::VectorXd b = w * standardize(y) + (1.0 - w) * standardized_t;
    return standardize(b);
}

}  // namespace orma
