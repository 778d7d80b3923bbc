// Floors for spreads (standard deviations, median absolute deviations,
// ranges): below them a column or a vector counts as constant. Where a floor
// applies, the code says how: a spread below it is replaced by 1 (so the
// values standardise to 0), raised to it, or the floor is added to it.
#pragma once

namespace orma {

// Standard deviations, median absolute deviations and ranges of whitened
// columns, split targets, residuals and design columns.
constexpr double kSpreadFloor = 1e-8;

// The range of a node's split target, below which the absolute-deviation
// search finds no split.
constexpr double kTargetRangeFloor = 1e-10;

// Factor that turns a median absolute deviation into a standard deviation
// for normally distributed values.
constexpr double kMadToStandardDeviation = 1.4826;

}  // namespace orma
