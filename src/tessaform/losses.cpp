/*
 * Turns labels and raw scores into what a boosting round needs: a starting score, then a gradient
 * and a second derivative per row. init_score and class_log_priors reduce the labels to a weighted
 * mean or to weight totals per class and leave the formula to their _of counterparts, so both
 * routes give the same numbers. The per-row functions keep no state; the class versions expect
 * probabilities that have already been computed, not raw scores.
 */
#include "tessaform/losses.hpp"

#include <cmath>
#include <utility>

#include "orma/huge_pages.hpp"
#include "tessaform/logistic.hpp"

namespace tessaform {

double init_score(Objective objective, const Eigen::VectorXd& y, const Eigen::VectorXd* weights) {
    const bool weighted = weights != nullptr && weights->size() > 0;
    const double mean = weighted ? weights->dot(y) / weights->sum() : y.sum() / static_cast<double>(y.size());
    return init_score_of_mean(objective, mean);
}

double init_score_of_mean(Objective objective, double mean) {
    if (objective == Objective::SquaredError) return mean;
    // Written so that a mean that is not a number becomes 0.999999.
    double p = mean < 0.999999 ? mean : 0.999999;
    // Both clamps keep the logarithm finite. Labels that are all 1 give p = 0.999999 and a
    // log-odds of about 13.8, which the bounds below cut to 4; a mean of 0.5 gives 0.
    p = p > 1e-6 ? p : 1e-6;
    double s = std::log(p / (1.0 - p));
    s = s < 4.0 ? s : 4.0;
    s = s > -4.0 ? s : -4.0;
    return s;
}

Eigen::VectorXd pseudo_residuals(Objective objective, const Eigen::VectorXd& y, const Eigen::VectorXd& F) {
    Eigen::VectorXd r;
    pseudo_residuals(objective, y, F, r);
    return r;
}

void pseudo_residuals(Objective objective, const Eigen::Ref<const Eigen::VectorXd>& y,
                      const Eigen::Ref<const Eigen::VectorXd>& F, Eigen::VectorXd& out, const orma::Threads& threads) {
    // Resized before the tasks start, because they write to out concurrently, each within its own
    // row range.
    orma::resize_advised(out, y.size());
    const bool squared_error = objective == Objective::SquaredError;
    threads.for_ranges(static_cast<std::size_t>(y.size()), orma::kRowsPerTask, [&](std::size_t begin, std::size_t end) {
        for (auto i = static_cast<Eigen::Index>(begin); i < static_cast<Eigen::Index>(end); ++i) {
            out[i] = squared_error ? y[i] - F[i] : y[i] - sigmoid(F[i]);
        }
    });
}

Eigen::VectorXd sample_weights(Objective objective, const Eigen::VectorXd& F) {
    if (objective == Objective::SquaredError) return Eigen::VectorXd::Ones(F.size());
    Eigen::VectorXd w(F.size());
    for (Eigen::Index i = 0; i < F.size(); ++i) {
        const double p = sigmoid(F[i]);
        // At most 0.25, at a score of 0. For large scores p rounds to 1 and the weight becomes
        // exactly 0, the case newton_steps guards against.
        w[i] = (1.0 - p) * p;
    }
    return w;
}

Eigen::VectorXd newton_steps(const Eigen::VectorXd& gradient, const Eigen::VectorXd& hessian) {
    Eigen::VectorXd z(gradient.size());
    for (Eigen::Index i = 0; i < z.size(); ++i) z[i] = hessian[i] > 0.0 ? gradient[i] / hessian[i] : 0.0;
    return z;
}

std::vector<double> class_log_priors(const Eigen::VectorXd& y, std::int32_t n_classes, const Eigen::VectorXd* weights) {
    const bool weighted = weights != nullptr && weights->size() > 0;
    std::vector<double> share(static_cast<std::size_t>(n_classes), 0.0);
    double total = 0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const double w = weighted ? (*weights)[i] : 1.0;
        // The label is used directly as an index, so it must be a whole number in 0 ... n_classes
        // - 1.
        share[static_cast<std::size_t>(y[i])] += w;
        total += w;
    }
    return class_log_priors_of(std::move(share), total);
}

std::vector<double> class_log_priors_of(std::vector<double> class_weights, double total) {
    for (double& s : class_weights) {
        const double p = s / total;
        // A class with 3 of 4 equally weighted rows gets log(0.75), about -0.29; a class without
        // rows gets log(1e-6), about -13.8.
        s = std::log(p > 1e-6 ? p : 1e-6);
    }
    return class_weights;
}

Eigen::VectorXd class_residuals(const Eigen::VectorXd& y, const Eigen::MatrixXd& P, Eigen::Index k) {
    Eigen::VectorXd r(P.rows());
    const auto label = static_cast<double>(k);
    // Exact comparison works because class indices are small whole numbers, which a double holds
    // exactly.
    for (Eigen::Index i = 0; i < P.rows(); ++i) r[i] = (y[i] == label ? 1.0 : 0.0) - P(i, k);
    return r;
}

Eigen::VectorXd class_hessians(const Eigen::MatrixXd& P, Eigen::Index k) {
    Eigen::VectorXd h(P.rows());
    for (Eigen::Index i = 0; i < P.rows(); ++i) h[i] = (1.0 - P(i, k)) * P(i, k);
    return h;
}

}  // namespace tessaform
