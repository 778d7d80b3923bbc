// Partition-local learners: weighted, centred ridge (also serving "ols") and
// lasso by cyclic coordinate descent, with repeated inner fits.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tessaform/cholesky.hpp"
#include "tessaform/learners.hpp"

namespace tessaform {

namespace {

constexpr double kWeightSumFloor = 1e-10;
constexpr double kLassoColumnFloor = 1e-10;
constexpr double kLassoStepFloor = 1e-12;
constexpr double kLassoTolerance = 1e-6;
constexpr int kLassoMaxSweeps = 1000;
// A standardised column whose weighted standard deviation is below this is
// numerically constant: it keeps its scale, and its centred values are 0.
// For a column whose mean is below 1 in magnitude the floor is this times
// the mean's magnitude, so that a column in small units (values near 1e-20)
// is standardised as it is in units near 1; from 1 up it is this alone, so
// that the models of columns in ordinary units are what they have always
// been.
constexpr double kScaleFloor = 1e-12;

// The weighted problem in centred, square-root-weighted form. The intercept
// is never penalised: the learners fit slopes on (Xw, yw) and recover the
// intercept from the weighted means.
struct CentredProblem {
    Eigen::VectorXd x_mean;   // weighted column means
    double y_mean = 0.0;      // weighted target mean
    Eigen::MatrixXd Xw;       // sqrt(w) * (X - x_mean), divided by x_scale when standardised
    Eigen::VectorXd yw;       // sqrt(w) * (y - y_mean)
    Eigen::VectorXd x_scale;  // weighted standard deviation of each column; empty unless standardised
};

// A column's scale when standardised: the distance between its two values,
// or else its weighted standard deviation in the partition, `deviation`
// (1 for a column constant to rounding of its weighted mean `mean`).
double column_scale(double deviation, double mean, const Eigen::VectorXd* two_value_scales, Eigen::Index j) {
    if (two_value_scales != nullptr && (*two_value_scales)[j] > 0.0) return (*two_value_scales)[j];
    return deviation >= kScaleFloor * std::min(1.0, std::abs(mean)) && deviation > 0.0 ? deviation : 1.0;
}

CentredProblem centre(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::VectorXd& w, double weight_sum,
                      bool standardize, const Eigen::VectorXd* two_value_scales) {
    CentredProblem c;
    c.x_mean = (X.transpose() * w) / weight_sum;
    c.y_mean = w.dot(y) / weight_sum;
    const Eigen::ArrayXd s = w.array().sqrt();
    c.Xw = (X.rowwise() - c.x_mean.transpose()).array().colwise() * s;
    c.yw = ((y.array() - c.y_mean) * s).matrix();
    if (standardize) {
        c.x_scale = (c.Xw.colwise().squaredNorm().transpose() / weight_sum).cwiseSqrt();
        for (Eigen::Index j = 0; j < c.x_scale.size(); ++j) {
            c.x_scale[j] = column_scale(c.x_scale[j], c.x_mean[j], two_value_scales, j);
            c.Xw.col(j) /= c.x_scale[j];
        }
    }
    return c;
}

// Guards shared by both learners: too few rows, no weights, or a weight sum
// too small to centre by. Returns false when the partition must fall back.
bool usable_partition(const Eigen::MatrixXd& X, const Eigen::VectorXd& w, std::int32_t min_rows, double& weight_sum) {
    if (static_cast<std::int64_t>(X.rows()) < min_rows) return false;
    if (w.size() == 0) return false;
    weight_sum = w.sum();
    return weight_sum >= kWeightSumFloor;
}

// The fit in the columns' own units; beta holds the slopes of the
// (standardised, when so fitted) centred columns.
LocalFit finish(const CentredProblem& c, Eigen::VectorXd beta) {
    if (c.x_scale.size() > 0) beta = beta.cwiseQuotient(c.x_scale);
    LocalFit fit;
    fit.intercept = c.y_mean - c.x_mean.dot(beta);
    fit.coef.assign(beta.data(), beta.data() + beta.size());
    return fit;
}

// |L^-1|^2 for the lower triangle L of `factor`. Column k of L^-1 solves
// L x = e_k by forward substitution: x_i = (e_ki - sum_{j=k}^{i-1} L_ij x_j) / L_ii.
// The substitutions of all columns run side by side, a row of L^-1 at a time
// (the entries of one row are independent, where one column's are a chain),
// each entry subtracting its terms in the order of its own substitution;
// the squares are then summed column by column.
double inverse_squared_norm(const Eigen::Ref<const Eigen::MatrixXd>& factor) {
    const Eigen::Index p = factor.rows();
    thread_local std::vector<double> rows;
    rows.assign(static_cast<std::size_t>(p * p), 0.0);  // L^-1 row by row; entries above the diagonal stay 0
    for (Eigen::Index i = 0; i < p; ++i) {
        double* __restrict const row = rows.data() + i * p;
        row[i] = 1.0;
        for (Eigen::Index j = 0; j < i; ++j) {
            const double l = factor(i, j);
            const double* __restrict const above = rows.data() + j * p;
            for (Eigen::Index k = 0; k <= j; ++k) row[k] -= l * above[k];
        }
        const double diagonal = factor(i, i);
        for (Eigen::Index k = 0; k <= i; ++k) row[k] /= diagonal;
    }
    double norm = 0.0;
    for (Eigen::Index k = 0; k < p; ++k) {
        for (Eigen::Index i = k; i < p; ++i) norm += rows[i * p + k] * rows[i * p + k];
    }
    return norm;
}

}  // namespace

LocalFit fit_ridge(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::VectorXd& w, double alpha,
                   std::int32_t min_rows, bool standardize, const Eigen::VectorXd* two_value_scales) {
    double weight_sum = 0.0;
    if (!usable_partition(X, w, min_rows, weight_sum)) return LocalFit::fallback_for(X.cols());
    const CentredProblem c = centre(X, y, w, weight_sum, standardize, two_value_scales);
    Eigen::MatrixXd A = c.Xw.transpose() * c.Xw;
    A.diagonal().array() += alpha;
    const Eigen::VectorXd b = c.Xw.transpose() * c.yw;
    // Pivoted LDL^T; its success status is deliberately not consulted.
    return finish(c, A.ldlt().solve(b));
}

PartitionMoments partition_moments(const Eigen::Ref<const Eigen::MatrixXd>& X,
                                   const Eigen::Ref<const Eigen::VectorXd>& y,
                                   const Eigen::Ref<const Eigen::VectorXd>& w, const Eigen::VectorXd& x_mean,
                                   double y_mean) {
    PartitionMoments m;
    m.rows = X.rows();
    m.weight = w.sum();
    m.x_mean = x_mean;
    m.y_mean = y_mean;
    CentredProducts products =
        centred_products(RowBlock::of(X, 0, X.rows()), {y.data(), 1}, {w.data(), 1}, x_mean, y_mean);
    m.xx = std::move(products.xx);
    m.xy = std::move(products.xy);
    m.yy = products.yy;
    return m;
}

PartitionMoments moments_of_block(const RowBlock& X, Strided y, Strided w, Strided sw, FirstPass* sums) {
    FirstPass columns = first_pass(X, y, w, sw);
    PartitionMoments m;
    m.rows = X.rows;
    m.size = columns.size;
    m.weight = columns.weight;
    const bool empty = !(m.weight > 0.0);
    // A column's missing values count as the weighted mean of its values
    // present: its mean, from which they deviate by 0.
    m.x_mean = Eigen::VectorXd::Zero(X.cols);
    for (Eigen::Index j = 0; j < X.cols && !empty; ++j) {
        if (columns.present[j] > 0.0) m.x_mean[j] = columns.weighted[j] / columns.present[j];
    }
    m.y_mean = empty ? 0.0 : columns.y_weighted / m.weight;
    CentredProducts products = centred_products(X, y, w, m.x_mean, m.y_mean);
    m.xx = std::move(products.xx);
    m.xy = std::move(products.xy);
    m.yy = products.yy;
    if (sums != nullptr) *sums = std::move(columns);
    return m;
}

PartitionMoments moments_of_rows(const Eigen::Ref<const Eigen::MatrixXd>& X, const Eigen::Ref<const Eigen::VectorXd>& y,
                                 const Eigen::Ref<const Eigen::VectorXd>& w, double size) {
    PartitionMoments m = moments_of_block(RowBlock::of(X, 0, X.rows()), {y.data(), 1}, {w.data(), 1}, {});
    m.size = size;
    return m;
}

PartitionMoments merged_moments(const PartitionMoments& a, const PartitionMoments& b) {
    // Rows without weight add nothing to the sums but still count as rows.
    if (!(a.weight > 0.0) || !(b.weight > 0.0)) {
        PartitionMoments m = a.weight > 0.0 ? a : b;
        m.rows = a.rows + b.rows;
        m.size = a.size + b.size;
        return m;
    }
    PartitionMoments m;
    m.rows = a.rows + b.rows;
    m.size = a.size + b.size;
    m.weight = a.weight + b.weight;
    m.x_mean = (a.weight * a.x_mean + b.weight * b.x_mean) / m.weight;
    m.y_mean = (a.weight * a.y_mean + b.weight * b.y_mean) / m.weight;
    const double ea = a.y_mean - m.y_mean;
    const double eb = b.y_mean - m.y_mean;
    // Entry by entry, without temporaries (pruning merges thousands of
    // nodes a fit): xx + w d d^T and xy + w e d for each side, d and e its
    // means' offsets from the merged ones.
    const Eigen::Index p = m.x_mean.size();
    m.xx.resize(p, p);
    m.xy.resize(p);
    for (Eigen::Index k = 0; k < p; ++k) {
        const double da_k = a.x_mean[k] - m.x_mean[k];
        const double db_k = b.x_mean[k] - m.x_mean[k];
        for (Eigen::Index i = 0; i < p; ++i) {
            const double da_i = a.x_mean[i] - m.x_mean[i];
            const double db_i = b.x_mean[i] - m.x_mean[i];
            m.xx(i, k) = a.xx(i, k) + b.xx(i, k) + a.weight * da_i * da_k + b.weight * db_i * db_k;
        }
        m.xy[k] = a.xy[k] + b.xy[k] + a.weight * ea * da_k + b.weight * eb * db_k;
    }
    m.yy = a.yy + b.yy + a.weight * ea * ea + b.weight * eb * eb;
    return m;
}

namespace {

// The penalised moments P = A + alpha I of the columns of `m` and their
// cross moments b with the target, the columns scaled to unit weighted
// deviation (or their two values' distance) with `standardize`, their
// scales then in `scale` (p entries). Only P's lower triangle is scaled:
// the factorisations read nothing else.
void penalised_moments(const PartitionMoments& m, double alpha, bool standardize,
                       const Eigen::VectorXd* two_value_scales, Eigen::Ref<Eigen::MatrixXd> P,
                       Eigen::Ref<Eigen::VectorXd> b, Eigen::Ref<Eigen::VectorXd> scale) {
    const Eigen::Index p = m.x_mean.size();
    P = m.xx;
    b = m.xy;
    if (standardize) {
        // The scaled columns' moments: divide row and column j by scale j.
        scale = (m.xx.diagonal() / m.weight).cwiseSqrt();
        for (Eigen::Index j = 0; j < p; ++j) scale[j] = column_scale(scale[j], m.x_mean[j], two_value_scales, j);
        for (Eigen::Index k = 0; k < p; ++k) {
            for (Eigen::Index j = k; j < p; ++j) P(j, k) = P(j, k) / scale[j] / scale[k];
        }
        b = b.cwiseQuotient(scale);
    }
    P.diagonal().array() += alpha;
}

// Storage for a measured ridge fit from moments, kept by each thread from
// call to call: pruning measures one small fit for every node of every tree,
// and a fresh matrix and vectors each time would cost more in allocations
// than the arithmetic. Every part starts on a 16-byte boundary, where
// Eigen's own vectors start, so its reductions see the same alignment.
struct MeasuredScratch {
    std::vector<double> storage;
    Eigen::Index p = 0;

    void size_for(Eigen::Index columns) {
        p = columns;
        storage.resize(static_cast<std::size_t>(stride(p * p) + 3 * stride(p)));
    }
    static Eigen::Index stride(Eigen::Index n) { return (n + 1) / 2 * 2; }
    double* part(Eigen::Index k) { return storage.data() + stride(p * p) + k * stride(p); }
    Eigen::Map<Eigen::MatrixXd, Eigen::Aligned16> P() { return {storage.data(), p, p}; }
    Eigen::Map<Eigen::VectorXd, Eigen::Aligned16> b() { return {part(0), p}; }
    Eigen::Map<Eigen::VectorXd, Eigen::Aligned16> beta() { return {part(1), p}; }
    Eigen::Map<Eigen::VectorXd, Eigen::Aligned16> scale() { return {part(2), p}; }
};

thread_local MeasuredScratch measured_scratch;

}  // namespace

RidgeCost measure_ridge(const PartitionMoments& m, double alpha, bool standardize,
                        const Eigen::VectorXd* two_value_scales) {
    const Eigen::Index p = m.x_mean.size();
    MeasuredScratch& s = measured_scratch;
    s.size_for(p);
    auto P = s.P();
    auto b = s.b();
    penalised_moments(m, alpha, standardize, two_value_scales, P, b, s.scale());
    // P is positive definite (alpha > 0): its Cholesky factor L gives the
    // slopes and trace(P^-1 A) = p - alpha trace(P^-1) = p - alpha |L^-1|^2.
    // (Its status is not consulted: the penalty keeps P positive definite.)
    cholesky_lower_in_place(P);
    // beta = P^-1 b: L y = b, then L^T beta = y, as Eigen's LLT solves.
    auto beta = s.beta();
    beta = b;
    P.triangularView<Eigen::Lower>().solveInPlace(beta);
    P.adjoint().triangularView<Eigen::Upper>().solveInPlace(beta);
    const double inverse_norm = inverse_squared_norm(P);
    // A beta = b - alpha beta: the squared error |y - X beta|^2 is
    // yy - 2 beta.b + beta.A beta = yy - beta.b - alpha |beta|^2.
    return {std::max(m.yy - beta.dot(b) - alpha * beta.squaredNorm(), 0.0),
            1.0 + static_cast<double>(p) - alpha * inverse_norm};
}

LocalFit fit_ridge(const PartitionMoments& m, double alpha, std::int32_t min_rows, bool standardize,
                   const Eigen::VectorXd* two_value_scales) {
    const Eigen::Index p = m.x_mean.size();
    if (m.rows < min_rows || m.rows == 0 || !(m.weight >= kWeightSumFloor)) return LocalFit::fallback_for(p);
    CentredProblem c;
    c.x_mean = m.x_mean;
    c.y_mean = m.y_mean;
    if (standardize) c.x_scale.resize(p);
    Eigen::MatrixXd P(p, p);
    Eigen::VectorXd b(p);
    penalised_moments(m, alpha, standardize, two_value_scales, P, b, c.x_scale);
    // Pivoted LDL^T, as the fit from rows solves; its success status is
    // deliberately not consulted.
    return finish(c, P.ldlt().solve(b));
}

LocalFit fit_lasso(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::VectorXd& w, double alpha,
                   std::int32_t min_rows, bool standardize, const Eigen::VectorXd* two_value_scales) {
    double weight_sum = 0.0;
    if (!usable_partition(X, w, min_rows, weight_sum)) return LocalFit::fallback_for(X.cols());
    const CentredProblem c = centre(X, y, w, weight_sum, standardize, two_value_scales);
    const Eigen::Index p = X.cols();
    const Eigen::VectorXd norms = c.Xw.colwise().squaredNorm().transpose();
    Eigen::VectorXd beta = Eigen::VectorXd::Zero(p);
    Eigen::VectorXd residual = c.yw;

    for (int sweeps = 0;;) {
        double largest_change = 0.0;
        for (Eigen::Index j = 0; j < p; ++j) {
            const double z = norms[j];
            if (z < kLassoColumnFloor) continue;
            const double rho = beta[j] * z + c.Xw.col(j).dot(residual);
            double shrunk = 0.0;
            if (rho > alpha) {
                shrunk = rho - alpha;
            } else if (rho < -alpha) {
                shrunk = rho + alpha;
            }
            const double value = shrunk / z;
            const double change = value - beta[j];
            if (std::abs(change) > kLassoStepFloor) {
                residual -= change * c.Xw.col(j);
                beta[j] = value;
                largest_change = std::max(largest_change, std::abs(change));
            }
        }
        if (largest_change < kLassoTolerance) break;
        if (++sweeps >= kLassoMaxSweeps) break;
    }
    return finish(c, std::move(beta));
}

double learner_alpha(const BoostOptions& options) {
    // "ols" is ridge with a penalty that only keeps singular problems solvable.
    return options.base_learner == Learner::Ols ? 1e-8 : options.alpha;
}

Eigen::VectorXd two_value_scales(const Eigen::Ref<const Eigen::MatrixXd>& X) {
    Eigen::VectorXd scales = Eigen::VectorXd::Zero(X.cols());
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        double a = std::numeric_limits<double>::quiet_NaN();
        double b = a;
        bool more = false;
        for (Eigen::Index i = 0; i < X.rows() && !more; ++i) {
            const double v = X(i, j);
            if (std::isnan(v) || v == a || v == b) continue;
            if (std::isnan(a)) {
                a = v;
            } else if (std::isnan(b)) {
                b = v;
            } else {
                more = true;
            }
        }
        if (!more && !std::isnan(b)) scales[j] = std::abs(b - a);
    }
    return scales;
}

LocalFit fit_partition(const BoostOptions& options, const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                       const Eigen::VectorXd& w, const Eigen::VectorXd* two_value_scales) {
    const bool lasso = options.base_learner == Learner::Lasso;
    const double alpha = learner_alpha(options);
    const std::int32_t min_rows = options.min_samples_partition;

    LocalFit total{std::vector<double>(static_cast<std::size_t>(X.cols()), 0.0), 0.0, false};
    Eigen::VectorXd target = y;
    // Each inner round fits what the previous ones left unexplained; the
    // partition's model is the sum of the inner fits.
    for (std::int32_t round = 0; round < options.partition_inner_rounds; ++round) {
        const LocalFit part = lasso ? fit_lasso(X, target, w, alpha, min_rows, options.standardize, two_value_scales)
                                    : fit_ridge(X, target, w, alpha, min_rows, options.standardize, two_value_scales);
        if (part.fallback) {
            total.fallback = true;
            break;
        }
        const Eigen::Map<const Eigen::VectorXd> coef(part.coef.data(), X.cols());
        Eigen::VectorXd prediction = X * coef;
        prediction.array() += part.intercept;
        target -= prediction;
        for (std::size_t j = 0; j < total.coef.size(); ++j) total.coef[j] += part.coef[j];
        total.intercept += part.intercept;
    }
    return total;
}

}  // namespace tessaform
