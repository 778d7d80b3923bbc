// The linear outputs of rows with models of their own (row_dots) against
// LocalFit::output, the function both prediction and fitting use: equal bit
// for bit, in either layout, for column and row counts around the kernel's
// groups of four.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tessaform/local_fit.hpp"
#include "tessaform/row_dots.hpp"

namespace {

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

TEST(RowDots, EveryRowsSumIsItsModelsOutputBitForBit) {
    std::mt19937_64 gen(11);
    // Magnitudes from 1e-6 to 1e6 and both signs: a sum in another order
    // rounds differently.
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-6, 6);
    const auto value = [&] { return mantissa(gen) * std::pow(10.0, exponent(gen)); };
    for (const Eigen::Index p : {1, 3, 4, 5, 8, 10}) {
        for (const Eigen::Index n : {1, 3, 4, 5, 64, 67}) {
            SCOPED_TRACE("p " + std::to_string(p) + " n " + std::to_string(n));
            Eigen::MatrixXd X(n, p);
            for (Eigen::Index i = 0; i < n; ++i) {
                for (Eigen::Index j = 0; j < p; ++j) X(i, j) = value();
            }
            // Three models, taken by the rows in turn; each packed as its
            // slopes then its intercept.
            std::vector<tessaform::LocalFit> fits(3);
            std::vector<std::vector<double>> packed(3);
            for (std::size_t k = 0; k < fits.size(); ++k) {
                for (Eigen::Index j = 0; j < p; ++j) fits[k].coef.push_back(value());
                fits[k].intercept = value();
                packed[k] = fits[k].coef;
                packed[k].push_back(fits[k].intercept);
            }
            std::vector<const double*> models(static_cast<std::size_t>(n));
            for (Eigen::Index i = 0; i < n; ++i) {
                models[static_cast<std::size_t>(i)] = packed[static_cast<std::size_t>(i % 3)].data();
            }
            const RowMajor by_rows = X;
            const tessaform::RowBlock column_major{X.data(), 1, n, n, p};
            const tessaform::RowBlock row_major{by_rows.data(), p, 1, n, p};
            for (const tessaform::RowBlock& block : {column_major, row_major}) {
                std::vector<double> dots(static_cast<std::size_t>(n), -1.0);
                tessaform::row_dots(block, models.data(), dots.data());
                for (Eigen::Index i = 0; i < n; ++i) {
                    const tessaform::LocalFit& fit = fits[static_cast<std::size_t>(i % 3)];
                    EXPECT_EQ(dots[static_cast<std::size_t>(i)] + fit.intercept, fit.output(X, i))
                        << "row " << i << (block.col_stride == 1 ? " (rows stored one after another)" : "");
                }
            }
        }
    }
}

}  // namespace
