#include "tessaform/losses.hpp"

#include <cmath>

#include "tessaform/logistic.hpp"

namespace tessaform {

double init_score(Objective objective, const Eigen::VectorXd& y, const Eigen::VectorXd* weights) {
    const bool weighted = weights != nullptr && weights->size() > 0;
    const double mean = weighted ? weights->dot(y) / weights->sum() : y.sum() / static_cast<double>(y.size());
    if (objective == Objective::SquaredError) return mean;
    // Written so that a mean that is not a number becomes 0.999999.
    double p = mean < 0.999999 ? mean : 0.999999;
    p = p > 1e-6 ? p : 1e-6;
    double s = std::log(p / (1.0 - p));
    s = s < 4.0 ? s : 4.0;
    s = s > -4.0 ? s : -4.0;
    return s;
}

Eigen::VectorXd pseudo_residuals(Objective objective, const Eigen::VectorXd& y, const Eigen::VectorXd& F) {
    if (objective == Objective::SquaredError) return y - F;
    Eigen::VectorXd r(F.size());
    for (Eigen::Index i = 0; i < F.size(); ++i) r[i] = y[i] - sigmoid(F[i]);
    return r;
}

Eigen::VectorXd sample_weights(Objective objective, const Eigen::VectorXd& F) {
    if (objective == Objective::SquaredError) return Eigen::VectorXd::Ones(F.size());
    Eigen::VectorXd w(F.size());
    for (Eigen::Index i = 0; i < F.size(); ++i) {
        const double p = sigmoid(F[i]);
        w[i] = (1.0 - p) * p;
    }
    return w;
}

Eigen::VectorXd newton_steps(const Eigen::VectorXd& gradient, const Eigen::VectorXd& hessian) {
    Eigen::VectorXd z(gradient.size());
    for (Eigen::Index i = 0; i < z.size(); ++i) z[i] = hessian[i] > 0.0 ? gradient[i] / hessian[i] : 0.0;
    return z;
}

}  // namespace tessaform
