#include "tessaform/row_dots.hpp"

#include "tessaform/lanes.hpp"

namespace tessaform {

namespace {

using lanes::Columns4;
using lanes::Lanes;

// Rows stored one after another: four rows at a time, their values and
// their models transposed four columns at a time in registers, so that the
// four rows' sums advance together, one vector operation per column.
[[gnu::always_inline]] inline void row_major_body(const RowBlock& X, const double* const* models, double* dots) {
    const Eigen::Index p = X.cols;
    const Eigen::Index p4 = p / 4 * 4;
    const std::ptrdiff_t step = X.row_stride;
    Eigen::Index t = 0;
    for (; t + 4 <= X.rows; t += 4) {
        const double* const x0 = X.data + t * step;
        const double* const x1 = x0 + step;
        const double* const x2 = x1 + step;
        const double* const x3 = x2 + step;
        const double* const m0 = models[t];
        const double* const m1 = models[t + 1];
        const double* const m2 = models[t + 2];
        const double* const m3 = models[t + 3];
        Lanes sum = {0.0, 0.0, 0.0, 0.0};
        for (Eigen::Index j = 0; j < p4; j += 4) {
            const Columns4 x = lanes::transpose4(x0 + j, x1 + j, x2 + j, x3 + j);
            const Columns4 m = lanes::transpose4(m0 + j, m1 + j, m2 + j, m3 + j);
            for (int k = 0; k < 4; ++k) sum += x.col[k] * m.col[k];
        }
        for (Eigen::Index j = p4; j < p; ++j) {
            const Lanes x = {x0[j], x1[j], x2[j], x3[j]};
            const Lanes m = {m0[j], m1[j], m2[j], m3[j]};
            sum += x * m;
        }
        for (int k = 0; k < 4; ++k) dots[t + k] = sum[k];
    }
    for (; t < X.rows; ++t) {
        const double* const x = X.data + t * step;
        double sum = 0.0;
        for (Eigen::Index j = 0; j < p; ++j) sum += x[j] * models[t][j];
        dots[t] = sum;
    }
}

void row_major_base(const RowBlock& X, const double* const* models, double* dots) { row_major_body(X, models, dots); }

[[gnu::target("avx2")]] void row_major_avx2(const RowBlock& X, const double* const* models, double* dots) {
    row_major_body(X, models, dots);
}

}  // namespace

void row_dots(const RowBlock& X, const double* const* models, double* dots) {
    if (X.col_stride == 1 && X.row_stride != 1) {
        static const bool has_avx2 = __builtin_cpu_supports("avx2");
        if (has_avx2) {
            row_major_avx2(X, models, dots);
        } else {
            row_major_base(X, models, dots);
        }
        return;
    }
    // Any other layout: the rows of a chunk advance together column by
    // column, so that their sums are in flight together.
    const Eigen::Index p = X.cols;
    for (Eigen::Index t = 0; t < X.rows; ++t) dots[t] = 0.0;
    for (Eigen::Index j = 0; j < p; ++j) {
        const double* const column = X.data + j * X.col_stride;
        for (Eigen::Index t = 0; t < X.rows; ++t) dots[t] += column[t * X.row_stride] * models[t][j];
    }
}

}  // namespace tessaform
