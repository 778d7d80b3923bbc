/*
 * Turns per-row numbers, either sums and products over the columns of Z or residuals y, into split
 * targets with mean 0 and standard deviation 1. The synthetic targets are chosen by
 * synthetic_target, which clears missing values before it hands over to one of three builders. The
 * blends then mix such a target with residuals at weight w and standardise the mixture again.
 * signed_residual_target does the residual-only case with sums over fixed blocks of rows. A spread
 * that no_spread rejects is replaced by 1 before any division, in both standardisation paths.
 */
#include "orma/split_targets.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "orma/huge_pages.hpp"
#include "orma/order_stats.hpp"
#include "orma/spread_floors.hpp"
#include "orma/weighted_stats.hpp"

namespace orma {

namespace {

// The mean and the population standard deviation standardize() uses.
struct Standardization {
    double mean;
    double sd;
};

// Null and empty both mean unit weights, so callers read the weights' data only after this returns
// true.
bool weighted(RowWeights weights) { return weights != nullptr && weights->size() > 0; }

// The largest magnitude of the values (0 for none).
double largest_magnitude(const Eigen::Ref<const Eigen::VectorXd>& v) {
    // maxCoeff needs at least one entry, hence the size test.
    return v.size() > 0 ? v.cwiseAbs().maxCoeff() : 0.0;
}

Standardization standardization_of(const Eigen::Ref<const Eigen::VectorXd>& v, RowWeights weights,
                                   bool relative_floors = false) {
    double mean = 0.0;
    double sd = 0.0;
    if (weighted(weights)) {
        const WeightedMoments m = weighted_moments(v.data(), 1, weights->data(), static_cast<std::size_t>(v.size()));
        mean = m.mean;
        sd = std::sqrt(m.variance);
    } else {
        const double k = static_cast<double>(v.size());
        mean = v.sum() / k;
        // Divides by k, not k - 1: the values 1 and 3 have mean 2 and deviation 1 and become -1
        // and 1. With no values the mean is 0/0, which goes unnoticed because there are no rows to
        // apply it to.
        sd = std::sqrt((v.array() - mean).square().sum() / k);
    }
    // replaced by 1: a constant vector becomes zeros
    if (no_spread(sd, relative_floors ? largest_magnitude(v) : 1.0, relative_floors)) sd = 1.0;
    return {mean, sd};
}

}  // namespace

Eigen::VectorXd standardize(const Eigen::Ref<const Eigen::VectorXd>& v, RowWeights weights, bool relative_floors) {
    const Standardization s = standardization_of(v, weights, relative_floors);
    return ((v.array() - s.mean) / s.sd).matrix();
}

Eigen::VectorXd sign_agreement_target(const Eigen::Ref<const Eigen::MatrixXd>& Z, RowWeights weights) {
    // A row (1, -2, 3) gives |2| - 6 = -4, while (1, 2, 3) gives 6 - 6 = 0.
    const Eigen::VectorXd a = Z.rowwise().sum().cwiseAbs() - Z.cwiseAbs().rowwise().sum();
    return standardize(a, weights);
}

Eigen::VectorXd row_sum_target(const Eigen::Ref<const Eigen::MatrixXd>& Z, RowWeights weights) {
    const Eigen::VectorXd a = Z.rowwise().sum();
    return standardize(a, weights);
}

Eigen::VectorXd pairwise_product_target(const Eigen::Ref<const Eigen::MatrixXd>& Z, const Threads& threads,
                                        RowWeights weights) {
    const Eigen::Index n = Z.rows();
    const Eigen::Index d = Z.cols();
    // The statistics are kept with the pair, so each task of the first pass writes to its own
    // element and needs no lock.
    struct Pair {
        Eigen::Index a;
        Eigen::Index b;
        double mean = 0.0;
        double sd = 1.0;
    };
    std::vector<Pair> pairs;
    for (Eigen::Index i = 0; i + 1 < d; ++i) {
        // Three columns give the pairs (0,1), (0,2), (1,2). With fewer than two columns the list
        // stays empty and acc remains zero.
        for (Eigen::Index j = i + 1; j < d; ++j) pairs.push_back({i, j});
    }
    // Each pair's product is standardised with the mean and deviation that
    // standardize() takes from the whole product vector (one task per pair);
    // then every row adds its standardised products in pair order (tasks of
    // rows). Each value is the same as with one thread.
    threads.for_each(pairs.size(), [&](std::size_t p) {
        const Eigen::VectorXd product = Z.col(pairs[p].a).cwiseProduct(Z.col(pairs[p].b));
        const Standardization s = standardization_of(product, weights);
        pairs[p].mean = s.mean;
        pairs[p].sd = s.sd;
    });
    Eigen::VectorXd acc = Eigen::VectorXd::Zero(n);
    threads.for_ranges(static_cast<std::size_t>(n), kRowsPerTask, [&](std::size_t begin, std::size_t end) {
        // Pairs are the outer loop so that each column is read contiguously. The ranges of rows do
        // not overlap, so no two tasks add to the same entry of acc.
        for (const Pair& p : pairs) {
            const double* za = Z.col(p.a).data();
            const double* zb = Z.col(p.b).data();
            for (std::size_t r = begin; r < end; ++r) {
                // The product is computed again here rather than kept from the first pass, which
                // would take n values for every pair.
                acc[static_cast<Eigen::Index>(r)] += (za[r] * zb[r] - p.mean) / p.sd;
            }
        }
    });
    return standardize(acc, weights);
}

Eigen::VectorXd synthetic_target(const Eigen::Ref<const Eigen::MatrixXd>& Z, int target_mode, const Threads& threads,
                                 RowWeights weights) {
    if (Z.hasNaN()) {
        // A single NaN would otherwise reach the mean and through it every row. The filled copy
        // has none left, so the call below recurses only once; input without NaN is not copied.
        const Eigen::MatrixXd filled = Z.array().isNaN().select(0.0, Z);
        return synthetic_target(filled, target_mode, threads, weights);
    }
    if (target_mode == 1) return sign_agreement_target(Z, weights);
    // The number of pairs grows with the square of the columns: 50 columns already make 1225
    // pairs. Mode 1 was handled above and so applies at any width.
    if (target_mode == 2 || Z.cols() > 50) return row_sum_target(Z, weights);
    return pairwise_product_target(Z, threads, weights);
}

Eigen::VectorXd blend_target(const Eigen::Ref<const Eigen::VectorXd>& t, const Eigen::Ref<const Eigen::VectorXd>& y,
                             double w) {
    return blend_standardized_target(standardize(t), y, w);
}

Eigen::VectorXd blend_standardized_target(const Eigen::Ref<const Eigen::VectorXd>& standardized_t,
                                          const Eigen::Ref<const Eigen::VectorXd>& y, double w, RowWeights weights,
                                          bool relative_floors) {
    const Eigen::Index n = y.size();
    // Stays zero when the residuals have no usable range; the distances below are then zero too,
    // and only the synthetic part shapes the blend.
    Eigen::VectorXd u = Eigen::VectorXd::Zero(n);
    if (n > 0) {
        const double lo = y.minCoeff();
        const double hi = y.maxCoeff();
        const double magnitude = relative_floors ? std::max(std::abs(lo), std::abs(hi)) : 1.0;
        if (!no_spread(hi - lo, magnitude, relative_floors)) u = ((y.array() - lo) / (hi - lo)).matrix();
    }
    const double m = weighted(weights)
                         ? weighted_median(weighted_order(u.data(), weights->data(), static_cast<std::size_t>(n)))
                         : median(std::vector<double>(u.data(), u.data() + n));
    // Residuals (0, 1, 4) scale to (0, 0.25, 1) with median 0.25, giving distances (0.25, 0,
    // 0.75): rows far out on either side score high.
    const Eigen::VectorXd a = (u.array() - m).abs().matrix();
    // The distances lie within 0 to 1 whatever the units of y, so they are standardised with the
    // absolute floor even when relative_floors is set.
    const Eigen::VectorXd b = w * standardize(a, weights) + (1.0 - w) * standardized_t;
    // A mixture of two standardised vectors rarely has deviation 1 itself: at w = 0.5,
    // uncorrelated parts give about 0.71.
    return standardize(b, weights);
}

Eigen::VectorXd blend_signed_residuals(const Eigen::Ref<const Eigen::VectorXd>& standardized_t,
                                       const Eigen::Ref<const Eigen::VectorXd>& y, double w, RowWeights weights,
                                       bool relative_floors) {
    // Here y enters in its own units, so relative_floors matters for this call, while the blend is
    // already on a unit scale.
    const Eigen::VectorXd b = w * standardize(y, weights, relative_floors) + (1.0 - w) * standardized_t;
    return standardize(b, weights);
}

namespace {

// sum_i w_i f(v_i) (w_i = 1 without weights) over blocks of kRowsPerTask
// rows, each block summed in row order, the blocks in block order.
template <class F>
double blocked_sum(const double* v, const double* w, std::size_t n, const Threads& threads, F f) {
    // Rounded up, so a shorter last block is counted; no rows give no blocks and a sum of 0.
    const std::size_t blocks = (n + kRowsPerTask - 1) / kRowsPerTask;
    std::vector<double> partial(blocks, 0.0);
    const auto term = [&](std::size_t i) { return (w != nullptr ? w[i] : 1.0) * f(v[i]); };
    // Four whole blocks at a time, their sums advancing together: four
    // independent chains of additions in flight instead of one, each block
    // still summed in row order.
    constexpr std::size_t kTogether = 4;
    threads.for_each((blocks + kTogether - 1) / kTogether, [&](std::size_t group) {
        const std::size_t first = group * kTogether;
        const std::size_t last = std::min(blocks, first + kTogether);
        // The interleaved loop reads four full blocks, so a group with fewer blocks, or whose last
        // block is cut short by n, must take the plain loop below. Ten blocks, for example, form
        // groups of 4, 4 and 2.
        if (last - first == kTogether && last * kRowsPerTask <= n) {
            const std::size_t at = first * kRowsPerTask;
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            for (std::size_t i = at; i < at + kRowsPerTask; ++i) {
                s0 += term(i);
                s1 += term(i + kRowsPerTask);
                s2 += term(i + 2 * kRowsPerTask);
                s3 += term(i + 3 * kRowsPerTask);
            }
            partial[first] = s0;
            partial[first + 1] = s1;
            partial[first + 2] = s2;
            partial[first + 3] = s3;
            return;
        }
        for (std::size_t b = first; b < last; ++b) {
            double sum = 0.0;
            for (std::size_t i = b * kRowsPerTask; i < std::min(n, (b + 1) * kRowsPerTask); ++i) sum += term(i);
            partial[b] = sum;
        }
    });
    double total = 0.0;
    // Added on the calling thread after all tasks are done, so rounding depends on the block size
    // and not on which task finished first.
    for (const double p : partial) total += p;
    return total;
}

// The mean and the population standard deviation of v (floored as in
// standardize), from blocked sums.
Standardization blocked_standardization(const double* v, const double* w, double total, std::size_t n,
                                        const Threads& threads, bool relative_floors) {
    const double mean = blocked_sum(v, w, n, threads, [](double x) { return x; }) / total;
    // A second pass, since the deviations need the finished mean. `total` must be the sum of w, or
    // n without weights, for both quotients to hold.
    double sd = std::sqrt(blocked_sum(v, w, n, threads, [mean](double x) { return (x - mean) * (x - mean); }) / total);
    const double magnitude =
        relative_floors ? largest_magnitude(Eigen::Map<const Eigen::VectorXd>(v, static_cast<Eigen::Index>(n))) : 1.0;
    if (no_spread(sd, magnitude, relative_floors)) sd = 1.0;
    return {mean, sd};
}

}  // namespace

void signed_residual_target(const Eigen::Ref<const Eigen::VectorXd>& y, RowWeights weights, const Threads& threads,
                            Eigen::VectorXd& out, bool relative_floors) {
    const auto n = static_cast<std::size_t>(y.size());
    const double* const w = weighted(weights) ? weights->data() : nullptr;
    // The weights are passed as the values to be summed, with null as their own weights.
    const double total =
        w != nullptr ? blocked_sum(w, nullptr, n, threads, [](double x) { return x; }) : static_cast<double>(n);
    resize_advised(out, y.size());
    const Standardization first = blocked_standardization(y.data(), w, total, n, threads, relative_floors);
    threads.for_ranges(n, kRowsPerTask, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            out[static_cast<Eigen::Index>(i)] = (y[static_cast<Eigen::Index>(i)] - first.mean) / first.sd;
    });
    // Taken from the values just written, so the loop above must have finished, and computed in
    // full before the loop below overwrites them in place.
    const Standardization second = blocked_standardization(out.data(), w, total, n, threads, relative_floors);
    threads.for_ranges(n, kRowsPerTask, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            double& v = out[static_cast<Eigen::Index>(i)];
            v = (v - second.mean) / second.sd;
        }
    });
}

}  // namespace orma
