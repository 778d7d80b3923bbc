// Sums over blocks of rows (first_pass, centred_products, moments_of_block)
// against plain sums in long double, over block sizes around the tile and
// lane boundaries, layouts, weights and missing values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tessaform/learners.hpp"
#include "tessaform/row_moments.hpp"
#include "test_support.hpp"

namespace {

using tessaform::RowBlock;
using tessaform::Strided;

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Rows {
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
    Eigen::VectorXd w;
    Eigen::VectorXd sw;
};

// n rows of p columns far from 0 (a mean of 1000 and a spread of 1: the
// centring must be done before the products), every fifth value of column
// 1 missing where `missing`, column 2 missing everywhere where `all_missing`.
Rows rows(Eigen::Index n, Eigen::Index p, bool missing, bool all_missing, std::uint64_t seed) {
    test_support::Lcg g(seed);
    Rows r{Eigen::MatrixXd(n, p), Eigen::VectorXd(n), Eigen::VectorXd(n), Eigen::VectorXd(n)};
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index j = 0; j < p; ++j) r.X(i, j) = 1000.0 + static_cast<double>(j) + g.normal();
        if (missing && i % 5 == 2) r.X(i, 1) = kNaN;
        if (all_missing) r.X(i, 2) = kNaN;
        r.y[i] = -500.0 + 2.0 * g.normal();
        r.w[i] = 0.25 + g.uniform();
        r.sw[i] = 1.0 + std::floor(3.0 * g.uniform());
    }
    return r;
}

// Plain sums, in long double, of what first_pass and centred_products give.
struct Reference {
    std::vector<long double> weighted, present, sample;
    std::vector<double> lower, upper;
    long double weight = 0, y_weighted = 0, size = 0;
    std::vector<long double> mean;  // weighted mean of each column's values present
    long double y_mean = 0;
    std::vector<std::vector<long double>> xx;
    std::vector<long double> xy;
    long double yy = 0;
};

Reference reference(const Rows& r, bool weighted, bool sampled) {
    const Eigen::Index n = r.X.rows();
    const Eigen::Index p = r.X.cols();
    const auto wt = [&](Eigen::Index i) -> long double { return weighted ? r.w[i] : 1.0; };
    const auto st = [&](Eigen::Index i) -> long double { return sampled ? r.sw[i] : 1.0; };
    Reference f;
    f.weighted.assign(p, 0);
    f.present.assign(p, 0);
    f.sample.assign(p, 0);
    f.lower.assign(p, std::numeric_limits<double>::infinity());
    f.upper.assign(p, -std::numeric_limits<double>::infinity());
    for (Eigen::Index i = 0; i < n; ++i) {
        f.weight += wt(i);
        f.y_weighted += wt(i) * r.y[i];
        f.size += st(i);
        for (Eigen::Index j = 0; j < p; ++j) {
            const double v = r.X(i, j);
            if (std::isnan(v)) continue;
            f.weighted[j] += wt(i) * v;
            f.present[j] += wt(i);
            f.sample[j] += st(i) * v;
            f.lower[j] = std::min(f.lower[j], v);
            f.upper[j] = std::max(f.upper[j], v);
        }
    }
    f.mean.assign(p, 0);
    for (Eigen::Index j = 0; j < p; ++j) f.mean[j] = f.present[j] > 0 ? f.weighted[j] / f.present[j] : 0;
    f.y_mean = n > 0 ? f.y_weighted / f.weight : 0;
    f.xx.assign(p, std::vector<long double>(p, 0));
    f.xy.assign(p, 0);
    for (Eigen::Index i = 0; i < n; ++i) {
        std::vector<long double> d(p);
        for (Eigen::Index j = 0; j < p; ++j) d[j] = std::isnan(r.X(i, j)) ? 0 : r.X(i, j) - f.mean[j];
        const long double e = r.y[i] - f.y_mean;
        for (Eigen::Index j = 0; j < p; ++j) {
            for (Eigen::Index k = 0; k < p; ++k) f.xx[j][k] += wt(i) * d[j] * d[k];
            f.xy[j] += wt(i) * d[j] * e;
        }
        f.yy += wt(i) * e * e;
    }
    return f;
}

void expect_close(double got, long double want, double scale, const std::string& what) {
    EXPECT_NEAR(got, static_cast<double>(want), 1e-11 * (scale + std::abs(static_cast<double>(want)))) << what;
}

}  // namespace

// Every block size around the 64-row tiles and the lanes of 4 and 8, column
// counts around the kernels' groups of two and four columns, in both
// layouts (a column-major block of a larger matrix, and rows stored one
// after another), with and without weights, sample weights and missing
// values: the sums of plain loops.
TEST(RowMoments, SumsAndProductsOfAnyBlockAreThoseOfPlainLoops) {
    for (const Eigen::Index p : {3, 5, 8}) {
        for (const Eigen::Index n : {1, 3, 7, 8, 9, 63, 64, 65, 129, 300}) {
            for (const bool weighted : {false, true}) {
                for (const bool sampled : {false, true}) {
                    for (const bool missing : {false, true}) {
                        SCOPED_TRACE("p " + std::to_string(p) + " n " + std::to_string(n) + " weighted " +
                                     std::to_string(weighted) + " sampled " + std::to_string(sampled) + " missing " +
                                     std::to_string(missing));
                        const Rows r = rows(n, p, missing, missing && n > 5, static_cast<std::uint64_t>(n * p) + 7);
                        const Reference f = reference(r, weighted, sampled);
                        // The block as rows 3 ... 3 + n - 1 of a larger column-major
                        // matrix, and as a row-major copy.
                        Eigen::MatrixXd larger = Eigen::MatrixXd::Constant(n + 5, p, 99.0);
                        larger.middleRows(3, n) = r.X;
                        const RowMajor by_rows = r.X;
                        const RowBlock column_major = RowBlock::of(larger, 3, n);
                        const RowBlock row_major{by_rows.data(), p, 1, n, p};
                        const Strided w{weighted ? r.w.data() : nullptr};
                        const Strided sw{sampled ? r.sw.data() : nullptr};
                        for (const RowBlock& block : {column_major, row_major}) {
                            const tessaform::FirstPass s = tessaform::first_pass(block, {r.y.data()}, w, sw);
                            expect_close(s.weight, f.weight, 1.0, "weight");
                            expect_close(s.y_weighted, f.y_weighted, 500.0 * n, "y_weighted");
                            expect_close(s.size, f.size, 1.0, "size");
                            for (Eigen::Index j = 0; j < p; ++j) {
                                expect_close(s.weighted[j], f.weighted[j], 1000.0 * n, "weighted " + std::to_string(j));
                                expect_close(s.present[j], f.present[j], 1.0, "present " + std::to_string(j));
                                expect_close(
                                    s.sample_weighted[j], f.sample[j], 1000.0 * n, "sample " + std::to_string(j));
                                EXPECT_EQ(s.lower[j], f.lower[j]) << j;
                                EXPECT_EQ(s.upper[j], f.upper[j]) << j;
                            }
                            Eigen::VectorXd mean(p);
                            for (Eigen::Index j = 0; j < p; ++j) mean[j] = static_cast<double>(f.mean[j]);
                            const tessaform::CentredProducts c = tessaform::centred_products(
                                block, {r.y.data()}, w, mean, static_cast<double>(f.y_mean));
                            for (Eigen::Index j = 0; j < p; ++j) {
                                for (Eigen::Index k = 0; k < p; ++k) {
                                    expect_close(c.xx(j, k),
                                                 f.xx[j][k],
                                                 static_cast<double>(n),
                                                 "xx " + std::to_string(j) + "," + std::to_string(k));
                                }
                                expect_close(c.xy[j], f.xy[j], static_cast<double>(n), "xy " + std::to_string(j));
                            }
                            expect_close(c.yy, f.yy, static_cast<double>(n), "yy");
                        }
                    }
                }
            }
        }
    }
}

// The moments of a block: centred on the weighted means of the values
// present, the size the sum of the sample weights; the same from either
// layout, bit for bit (the rows are read into the same tiles).
TEST(RowMoments, MomentsOfABlockAreThoseOfItsRowsInEitherLayout) {
    const Eigen::Index n = 150;
    const Eigen::Index p = 4;
    const Rows r = rows(n, p, true, false, 3);
    const Reference f = reference(r, true, true);
    const RowMajor by_rows = r.X;
    const tessaform::PartitionMoments a =
        tessaform::moments_of_block(RowBlock::of(r.X, 0, n), {r.y.data()}, {r.w.data()}, {r.sw.data()});
    const tessaform::PartitionMoments b =
        tessaform::moments_of_block(RowBlock{by_rows.data(), p, 1, n, p}, {r.y.data()}, {r.w.data()}, {r.sw.data()});
    EXPECT_EQ(a.rows, n);
    expect_close(a.size, f.size, 1.0, "size");
    expect_close(a.weight, f.weight, 1.0, "weight");
    expect_close(a.y_mean, f.y_mean, 500.0, "y_mean");
    for (Eigen::Index j = 0; j < p; ++j) {
        expect_close(a.x_mean[j], f.mean[j], 1000.0, "mean " + std::to_string(j));
        for (Eigen::Index k = 0; k < p; ++k) expect_close(a.xx(j, k), f.xx[j][k], static_cast<double>(n), "xx");
        expect_close(a.xy[j], f.xy[j], static_cast<double>(n), "xy");
    }
    expect_close(a.yy, f.yy, static_cast<double>(n), "yy");
    EXPECT_TRUE(test_support::same_bits(a.xx, b.xx));
    EXPECT_TRUE(test_support::same_bits(a.xy, b.xy));
    EXPECT_TRUE(test_support::same_bits(a.x_mean, b.x_mean));
    EXPECT_EQ(a.yy, b.yy);
}
