#include "tessaform/row_moments.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "tessaform/lanes.hpp"

namespace tessaform {

namespace {

using lanes::Lanes;
using lanes::load;
using lanes::store;

[[gnu::always_inline]] inline double total(const double* lanes, int count) {
    // Pairwise: (l0 + l1) + (l2 + l3), and so on up the tree.
    double sums[8];
    std::copy(lanes, lanes + count, sums);
    for (int width = count; width > 1; width /= 2) {
        for (int k = 0; k < width / 2; ++k) sums[k] = sums[2 * k] + sums[2 * k + 1];
    }
    return sums[0];
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rows are read a tile of kTile rows at a time. A full tile of columns
// whose values lie one after another is read where it lies; any other is
// copied, column after column, and its last rows padded to a multiple of
// kLanes8 with missing values (NaN) of weight 0, which add nothing to any
// sum. Absent weights are a column of ones.
constexpr Eigen::Index kTile = 64;
constexpr Eigen::Index kLanes8 = 8;

struct Tile {
    Eigen::Index rows = 0;    // rows of the block in the tile
    Eigen::Index padded = 0;  // rows, rounded up to a multiple of kLanes8
    // Columns 0 ... p - 1: the design; p: the target; p + 1: the weights;
    // p + 2: the sample weights. Each is read from `cols`, which points into
    // the block or into `copies` (kTile rows per column).
    std::vector<const double*> cols;
    std::vector<double> copies;
    std::vector<double> ones;

    const double* col(Eigen::Index j) const { return cols[static_cast<std::size_t>(j)]; }
};

// Column j of the tile from rows first ... of v.
void read_column(Tile& tile, Eigen::Index j, Strided v, Eigen::Index first, double pad) {
    const bool full = tile.rows == kTile;
    if (v.data == nullptr && full) {
        tile.cols[static_cast<std::size_t>(j)] = tile.ones.data();
        return;
    }
    if (v.data != nullptr && v.stride == 1 && full) {
        tile.cols[static_cast<std::size_t>(j)] = v.data + first;
        return;
    }
    double* const out = tile.copies.data() + j * kTile;
    if (v.data == nullptr) {
        std::fill(out, out + tile.rows, 1.0);
    } else {
        const double* src = v.data + first * v.stride;
        for (Eigen::Index t = 0; t < tile.rows; ++t) out[t] = src[t * v.stride];
    }
    std::fill(out + tile.rows, out + tile.padded, pad);
    tile.cols[static_cast<std::size_t>(j)] = out;
}

// Whether the block's rows lie one after another (each row's values next
// to each other).
bool by_rows(const RowBlock& X) { return X.col_stride == 1 && X.row_stride != 1; }

// Rows first ... first + count - 1 of a block stored row by row, into
// columns of kTile rows at `out` (column j at out + j kTile): four rows by
// four columns at a time, transposed in registers.
[[gnu::always_inline]] inline void transpose_rows(const RowBlock& X, Eigen::Index first, Eigen::Index count,
                                                  double* out) {
    const Eigen::Index p = X.cols;
    const Eigen::Index p4 = p / 4 * 4;
    const Eigen::Index step = X.row_stride;
    Eigen::Index t = 0;
    for (; t + 4 <= count; t += 4) {
        const double* const r0 = X.data + (first + t) * step;
        const double* const r1 = r0 + step;
        const double* const r2 = r1 + step;
        const double* const r3 = r2 + step;
        for (Eigen::Index j = 0; j < p4; j += 4) {
            const lanes::Columns4 c = lanes::transpose4(r0 + j, r1 + j, r2 + j, r3 + j);
            double* const to = out + j * kTile + t;
            for (int k = 0; k < 4; ++k) store(to + k * kTile, c.col[k]);
        }
        for (Eigen::Index j = p4; j < p; ++j) {
            double* const to = out + j * kTile + t;
            to[0] = r0[j];
            to[1] = r1[j];
            to[2] = r2[j];
            to[3] = r3[j];
        }
    }
    for (; t < count; ++t) {
        const double* const row = X.data + (first + t) * step;
        for (Eigen::Index j = 0; j < p; ++j) out[j * kTile + t] = row[j];
    }
}

// Rows first ... of the block into the tile (the sample weights only when
// `samples`). Inlined into each instruction set's pass.
[[gnu::always_inline]] inline void load_tile(const RowBlock& X, Strided y, Strided w, Strided sw, bool samples,
                                             Eigen::Index first, Tile& tile) {
    const Eigen::Index p = X.cols;
    tile.rows = std::min(kTile, X.rows - first);
    tile.padded = (tile.rows + kLanes8 - 1) / kLanes8 * kLanes8;
    if (by_rows(X)) {
        // Rows stored one after another: each row's values are read
        // together and written to the tile's columns.
        transpose_rows(X, first, tile.rows, tile.copies.data());
        for (Eigen::Index j = 0; j < p; ++j) {
            double* const out = tile.copies.data() + j * kTile;
            std::fill(out + tile.rows, out + tile.padded, kNaN);
            tile.cols[static_cast<std::size_t>(j)] = out;
        }
    } else {
        for (Eigen::Index j = 0; j < p; ++j)
            read_column(tile, j, {X.data + j * X.col_stride, X.row_stride}, first, kNaN);
    }
    read_column(tile, p, y, first, kNaN);
    read_column(tile, p + 1, w, first, 0.0);
    if (samples) read_column(tile, p + 2, sw, first, 0.0);
}

// Per column, eight lanes of each sum (see FirstPass).
struct FirstLanes {
    std::vector<double> weighted, present, lower, upper, sample;
};

// Adds one tile's column: row t to lane t mod 8, two vectors of four at a
// time so that two additions are in flight.
[[gnu::always_inline]] inline void add_column(const double* x, const double* w, const double* sw, Eigen::Index padded,
                                              double* weighted, double* present, double* lower, double* upper,
                                              double* sample) {
    const Lanes zero = {0.0, 0.0, 0.0, 0.0};
    for (int h = 0; h < 2; ++h) {
        Lanes s = load(weighted + 4 * h);
        Lanes q = load(present + 4 * h);
        Lanes lo = load(lower + 4 * h);
        Lanes hi = load(upper + 4 * h);
        Lanes ss = load(sample + 4 * h);
        for (Eigen::Index t = 4 * h; t < padded; t += kLanes8) {
            const Lanes v = load(x + t);
            const auto here = v == v;  // false for NaN
            const Lanes weight = load(w + t);
            s += here ? weight * v : zero;
            q += here ? weight : zero;
            ss += here ? load(sw + t) * v : zero;
            // A comparison with NaN is false: the bounds keep their values.
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
        store(weighted + 4 * h, s);
        store(present + 4 * h, q);
        store(lower + 4 * h, lo);
        store(upper + 4 * h, hi);
        store(sample + 4 * h, ss);
    }
}

[[gnu::always_inline]] inline void first_pass_body(const RowBlock& X, Strided y, Strided w, Strided sw, Tile& tile,
                                                   FirstLanes& lanes) {
    const Eigen::Index p = X.cols;
    for (Eigen::Index first = 0; first < X.rows; first += kTile) {
        load_tile(X, y, w, sw, true, first, tile);
        const double* const weights = tile.col(p + 1);
        const double* const samples = tile.col(p + 2);
        // The target is column p; the weights' column p + 1, weighted by
        // the sample weights, gives the sum of sw.
        for (Eigen::Index j = 0; j <= p + 1; ++j) {
            const std::size_t at = static_cast<std::size_t>(j) * kLanes8;
            add_column(tile.col(j),
                       j <= p ? weights : samples,
                       samples,
                       tile.padded,
                       lanes.weighted.data() + at,
                       lanes.present.data() + at,
                       lanes.lower.data() + at,
                       lanes.upper.data() + at,
                       lanes.sample.data() + at);
        }
    }
}

void first_pass_base(const RowBlock& X, Strided y, Strided w, Strided sw, Tile& tile, FirstLanes& lanes) {
    first_pass_body(X, y, w, sw, tile, lanes);
}

[[gnu::target("avx2")]] void first_pass_avx2(const RowBlock& X, Strided y, Strided w, Strided sw, Tile& tile,
                                             FirstLanes& lanes) {
    first_pass_body(X, y, w, sw, tile, lanes);
}

// Per tile, the rows' deviations from the means (column p: the target) and
// the same times the weights; then every pair of columns adds the products
// of its deviations to four lanes (row t to lane t mod 4).
[[gnu::always_inline]] inline void products_body(const RowBlock& X, Strided y, Strided w, const double* x_mean,
                                                 double y_mean, Tile& tile, double* deviation,
                                                 double* weighted_deviation, double* lanes) {
    const Eigen::Index p = X.cols;
    // Unweighted, a weighted deviation is the deviation itself.
    const bool weighted = w.data != nullptr;
    const double* const scaled = weighted ? weighted_deviation : deviation;
    for (Eigen::Index first = 0; first < X.rows; first += kTile) {
        load_tile(X, y, w, {}, false, first, tile);
        const Eigen::Index padded = tile.padded;
        const double* const weights = tile.col(p + 1);
        for (Eigen::Index j = 0; j <= p; ++j) {
            const double* const src = tile.col(j);
            const double mean = j < p ? x_mean[j] : y_mean;
            double* const d = deviation + j * kTile;
            for (Eigen::Index t = 0; t < padded; ++t) {
                const double v = src[t] - mean;
                d[t] = v == v ? v : 0.0;  // a missing value (and padding) deviates by 0
            }
        }
        for (Eigen::Index j = 0; weighted && j <= p; ++j) {
            const double* const d = deviation + j * kTile;
            double* const wd = weighted_deviation + j * kTile;
            for (Eigen::Index t = 0; t < padded; ++t) wd[t] = weights[t] * d[t];
        }
        // Entry (j, k) of the lower triangle, j >= k, holds its four lanes
        // at lanes + 4 (j (j + 1) / 2 + k). Two rows j, j + 1 and four
        // columns k ... k + 3 at a time: eight sums in flight, each column
        // read once for them. Every sum still adds its rows in order.
        const auto entry = [lanes](Eigen::Index j, Eigen::Index k) { return lanes + 4 * (j * (j + 1) / 2 + k); };
        Eigen::Index j = 0;
        for (; j + 1 <= p; j += 2) {
            const double* const upper = scaled + j * kTile;
            const double* const lower = upper + kTile;
            Eigen::Index k = 0;
            for (; k + 4 <= j + 1; k += 4) {
                const double* const right = deviation + k * kTile;
                double* const a = entry(j, k);
                double* const b = entry(j + 1, k);
                Lanes a0 = load(a), a1 = load(a + 4), a2 = load(a + 8), a3 = load(a + 12);
                Lanes b0 = load(b), b1 = load(b + 4), b2 = load(b + 8), b3 = load(b + 12);
                for (Eigen::Index t = 0; t < padded; t += 4) {
                    const Lanes u = load(upper + t);
                    const Lanes l = load(lower + t);
                    const Lanes r0 = load(right + t);
                    const Lanes r1 = load(right + kTile + t);
                    const Lanes r2 = load(right + 2 * kTile + t);
                    const Lanes r3 = load(right + 3 * kTile + t);
                    a0 += u * r0;
                    a1 += u * r1;
                    a2 += u * r2;
                    a3 += u * r3;
                    b0 += l * r0;
                    b1 += l * r1;
                    b2 += l * r2;
                    b3 += l * r3;
                }
                store(a, a0), store(a + 4, a1), store(a + 8, a2), store(a + 12, a3);
                store(b, b0), store(b + 4, b1), store(b + 8, b2), store(b + 12, b3);
            }
            // Columns k ... j of both rows, then (j + 1, j + 1).
            for (; k <= j; ++k) {
                const double* const right = deviation + k * kTile;
                double* const a = entry(j, k);
                double* const b = entry(j + 1, k);
                Lanes sa = load(a);
                Lanes sb = load(b);
                for (Eigen::Index t = 0; t < padded; t += 4) {
                    const Lanes r = load(right + t);
                    sa += load(upper + t) * r;
                    sb += load(lower + t) * r;
                }
                store(a, sa);
                store(b, sb);
            }
            double* const last = entry(j + 1, j + 1);
            const double* const right = deviation + (j + 1) * kTile;
            Lanes sum = load(last);
            for (Eigen::Index t = 0; t < padded; t += 4) sum += load(lower + t) * load(right + t);
            store(last, sum);
        }
        // An odd count of columns: the last row alone.
        for (; j <= p; ++j) {
            const double* const left = scaled + j * kTile;
            for (Eigen::Index k = 0; k <= j; ++k) {
                const double* const right = deviation + k * kTile;
                double* const a = entry(j, k);
                Lanes sum = load(a);
                for (Eigen::Index t = 0; t < padded; t += 4) sum += load(left + t) * load(right + t);
                store(a, sum);
            }
        }
    }
}

void products_base(const RowBlock& X, Strided y, Strided w, const double* x_mean, double y_mean, Tile& tile,
                   double* deviation, double* weighted_deviation, double* lanes) {
    products_body(X, y, w, x_mean, y_mean, tile, deviation, weighted_deviation, lanes);
}

[[gnu::target("avx2")]] void products_avx2(const RowBlock& X, Strided y, Strided w, const double* x_mean, double y_mean,
                                           Tile& tile, double* deviation, double* weighted_deviation, double* lanes) {
    products_body(X, y, w, x_mean, y_mean, tile, deviation, weighted_deviation, lanes);
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// Buffers of the passes, one set per thread, kept from call to call: a fit
// sums thousands of small leaves.
struct Scratch {
    Tile tile;
    FirstLanes first;
    std::vector<double> products;
    std::vector<double> deviation;
    std::vector<double> weighted_deviation;
};

Scratch& scratch_for(Eigen::Index p) {
    thread_local Scratch scratch;
    scratch.tile.cols.assign(static_cast<std::size_t>(p + 3), nullptr);
    scratch.tile.copies.resize(static_cast<std::size_t>((p + 3) * kTile));
    scratch.tile.ones.assign(static_cast<std::size_t>(kTile), 1.0);
    return scratch;
}

}  // namespace

FirstPass first_pass(const RowBlock& X, Strided y, Strided w, Strided sw) {
    const Eigen::Index p = X.cols;
    const auto entries = static_cast<std::size_t>((p + 2) * kLanes8);
    Scratch& scratch = scratch_for(p);
    Tile& tile = scratch.tile;
    FirstLanes& lanes = scratch.first;
    lanes.weighted.assign(entries, 0.0);
    lanes.present.assign(entries, 0.0);
    lanes.lower.assign(entries, kInf);
    lanes.upper.assign(entries, -kInf);
    lanes.sample.assign(entries, 0.0);
    if (has_avx2()) {
        first_pass_avx2(X, y, w, sw, tile, lanes);
    } else {
        first_pass_base(X, y, w, sw, tile, lanes);
    }
    FirstPass out;
    out.weighted.resize(p);
    out.present.resize(p);
    out.lower.resize(p);
    out.upper.resize(p);
    out.sample_weighted.resize(p);
    for (Eigen::Index j = 0; j < p; ++j) {
        const std::size_t at = static_cast<std::size_t>(j) * kLanes8;
        out.weighted[j] = total(lanes.weighted.data() + at, kLanes8);
        out.present[j] = total(lanes.present.data() + at, kLanes8);
        out.sample_weighted[j] = total(lanes.sample.data() + at, kLanes8);
        out.lower[j] = *std::min_element(lanes.lower.begin() + static_cast<std::ptrdiff_t>(at),
                                         lanes.lower.begin() + static_cast<std::ptrdiff_t>(at + kLanes8));
        out.upper[j] = *std::max_element(lanes.upper.begin() + static_cast<std::ptrdiff_t>(at),
                                         lanes.upper.begin() + static_cast<std::ptrdiff_t>(at + kLanes8));
    }
    // The target is never missing in a row of the block: its column's
    // present weight is the sum of w. The weights' column, weighted by the
    // sample weights (1 each without), gives the sum of sw, or the rows.
    const std::size_t target = static_cast<std::size_t>(p) * kLanes8;
    const std::size_t weights = target + kLanes8;
    out.y_weighted = total(lanes.weighted.data() + target, kLanes8);
    out.weight = total(lanes.present.data() + target, kLanes8);
    out.size = total(lanes.present.data() + weights, kLanes8);
    return out;
}

CentredProducts centred_products(const RowBlock& X, Strided y, Strided w, const Eigen::VectorXd& x_mean,
                                 double y_mean) {
    const Eigen::Index p = X.cols;
    // The lower triangle of the (p + 1) x (p + 1) products of [x, y], row
    // by row, four lanes an entry.
    Scratch& scratch = scratch_for(p);
    Tile& tile = scratch.tile;
    std::vector<double>& lanes = scratch.products;
    std::vector<double>& deviation = scratch.deviation;
    std::vector<double>& weighted_deviation = scratch.weighted_deviation;
    lanes.assign(static_cast<std::size_t>(4 * (p + 1) * (p + 2) / 2), 0.0);
    deviation.resize(static_cast<std::size_t>((p + 1) * kTile));
    weighted_deviation.resize(deviation.size());
    if (has_avx2()) {
        products_avx2(X, y, w, x_mean.data(), y_mean, tile, deviation.data(), weighted_deviation.data(), lanes.data());
    } else {
        products_base(X, y, w, x_mean.data(), y_mean, tile, deviation.data(), weighted_deviation.data(), lanes.data());
    }
    CentredProducts out;
    out.xx.resize(p, p);
    out.xy.resize(p);
    std::size_t at = 0;
    for (Eigen::Index j = 0; j <= p; ++j) {
        for (Eigen::Index k = 0; k <= j; ++k, ++at) {
            const double value = total(lanes.data() + 4 * at, 4);
            if (j < p) {
                out.xx(j, k) = value;
                out.xx(k, j) = value;
            } else if (k < p) {
                out.xy[k] = value;
            } else {
                out.yy = value;
            }
        }
    }
    return out;
}

}  // namespace tessaform
