// Sums over a block of rows, the passes from which a partition's moments,
// training ranges and fill values are made. The rows are read a tile at a
// time into a column-by-column copy, whatever their layout, and every sum
// adds in lanes (row t to a lane that t alone decides, the lanes added
// pairwise at the end): the results depend on the rows alone, not on the
// instruction set, the layout or where the block lies.
#pragma once

#include <cstddef>

#include <Eigen/Dense>

namespace tessaform {

// Values at data[t * stride], t = 0, 1, ...; a null data stands for 1 each.
struct Strided {
    const double* data = nullptr;
    std::ptrdiff_t stride = 1;
};

// `rows` rows of `cols` columns: the value of row t, column j at
// data[t * row_stride + j * col_stride].
struct RowBlock {
    const double* data = nullptr;
    std::ptrdiff_t row_stride = 1;
    std::ptrdiff_t col_stride = 0;
    Eigen::Index rows = 0;
    Eigen::Index cols = 0;

    // Rows first ... first + count - 1 of a column-major matrix.
    static RowBlock of(const Eigen::Ref<const Eigen::MatrixXd, 0, Eigen::OuterStride<>>& X, Eigen::Index first,
                       Eigen::Index count) {
        return {X.data() + first, 1, X.outerStride(), count, X.cols()};
    }
};

// One pass over the rows of a block with targets y, weights w and sample
// weights sw (null: 1 each). Per column: the w-weighted sum of the values
// present (NaN is missing), the weight of the rows where it is present,
// the smallest and largest value present (+inf and -inf where none is) and
// the sw-weighted sum of the values present. Over the rows: the sum of w,
// of w y and of sw (the block's size: its rows, or their sample weight).
struct FirstPass {
    Eigen::VectorXd weighted;
    Eigen::VectorXd present;
    Eigen::VectorXd lower;
    Eigen::VectorXd upper;
    Eigen::VectorXd sample_weighted;
    double weight = 0.0;
    double y_weighted = 0.0;
    double size = 0.0;
};
FirstPass first_pass(const RowBlock& X, Strided y, Strided w, Strided sw);

// Cross products of the rows centred on the given means, weighted by w:
// xx = sum w (x - x_mean)(x - x_mean)^T (full, symmetric), xy = sum w (x -
// x_mean)(y - y_mean), yy = sum w (y - y_mean)^2. A missing value (NaN)
// deviates by 0 from its column's mean.
struct CentredProducts {
    Eigen::MatrixXd xx;
    Eigen::VectorXd xy;
    double yy = 0.0;
};
CentredProducts centred_products(const RowBlock& X, Strided y, Strided w, const Eigen::VectorXd& x_mean, double y_mean);

}  // namespace tessaform
