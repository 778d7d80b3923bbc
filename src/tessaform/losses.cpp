// Loss operations: squared error for the regressor, log-loss for the classifier.
#include <cmath>

#include "tessaform/logistic.hpp"
#include "tessaform/model.hpp"

namespace tessaform {

Eigen::VectorXd TessaformBase::sample_weights(const Eigen::VectorXd& F) const {
    return Eigen::VectorXd::Ones(F.size());
}

double TessaformRegressor::init_score(const Eigen::VectorXd& y) const {
    return y.sum() / static_cast<double>(y.size());
}

Eigen::VectorXd TessaformRegressor::pseudo_residuals(const Eigen::VectorXd& y,
                                                     const Eigen::VectorXd& F) const {
    return y - F;
}

double TessaformClassifier::init_score(const Eigen::VectorXd& y) const {
    const double mean = y.sum() / static_cast<double>(y.size());
    // Written so that a mean that is not a number becomes 0.999999.
    double p = mean < 0.999999 ? mean : 0.999999;
    p = p > 1e-6 ? p : 1e-6;
    double s = std::log(p / (1.0 - p));
    s = s < 4.0 ? s : 4.0;
    s = s > -4.0 ? s : -4.0;
    return s;
}

Eigen::VectorXd TessaformClassifier::pseudo_residuals(const Eigen::VectorXd& y,
                                                      const Eigen::VectorXd& F) const {
    Eigen::VectorXd r(F.size());
    for (Eigen::Index i = 0; i < F.size(); ++i) r[i] = y[i] - sigmoid(F[i]);
    return r;
}

Eigen::VectorXd TessaformClassifier::sample_weights(const Eigen::VectorXd& F) const {
    Eigen::VectorXd w(F.size());
    for (Eigen::Index i = 0; i < F.size(); ++i) {
        const double p = sigmoid(F[i]);
        w[i] = (1.0 - p) * p;
    }
    return w;
}

}  // namespace tessaform
