// Floors for spreads (standard deviations, median absolute deviations,
// ranges): below them a column or a vector counts as constant. Where a floor
// applies, the code says how: a spread below it is replaced by 1 (so the
// values standardise to 0), raised to it, or the floor is added to it.
#pragma once

#include <algorithm>
#include <limits>

namespace orma {

// Standard deviations, median absolute deviations and ranges of whitened
// columns, split targets, residuals and design columns.
constexpr double kSpreadFloor = 1e-8;

// The range of a node's split target, below which the absolute-deviation
// search finds no split.
constexpr double kTargetRangeFloor = 1e-10;

// Values whose largest magnitude is below this are in small units: with
// relative floors, their spreads are floored relative to that magnitude.
// Values in ordinary units (from about 1e-6 up) keep the fixed floors, so
// that their models are what they have always been.
constexpr double kSmallUnits = 0x1p-20;

// The floor for the spread of values whose largest magnitude is
// `magnitude`: kSpreadFloor, or with `relative` floors, where the values
// are in small units (below kSmallUnits), kSpreadFloor times the magnitude
// (never below the smallest normal double), so that a spread counts as
// none in small units exactly when it does in units that bring the values
// to 1. A column of values near 1e-20 spreads by about 1e-20, far above the
// rounding of its values (1e-36).
inline double spread_floor(double magnitude, bool relative) {
    if (!relative || !(magnitude < kSmallUnits)) return kSpreadFloor;
    return std::max(kSpreadFloor * magnitude, std::numeric_limits<double>::min());
}

// Whether a spread counts as none: below kSpreadFloor, or with `relative`
// floors below spread_floor (or 0, or not a number).
inline bool no_spread(double spread, double magnitude, bool relative) {
    if (!relative) return spread < kSpreadFloor;
    return !(spread >= spread_floor(magnitude, true) && spread > 0.0);
}

// Factor that turns a median absolute deviation into a standard deviation
// for normally distributed values.
constexpr double kMadToStandardDeviation = 1.4826;

}  // namespace orma
