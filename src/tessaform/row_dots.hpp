// The linear part of many rows' outputs, each row with a model of its own:
// what a round adds to the in-sample scores.
#pragma once

#include "tessaform/row_moments.hpp"

namespace tessaform {

// dots[t] = x_t . models[t] for the block's rows t, where models[t] points
// at row t's p coefficients. Every row adds its terms in column order,
// starting from 0 (as LocalFit::output does), so the results are those of
// the plain loop on any instruction set.
void row_dots(const RowBlock& X, const double* const* models, double* dots);

}  // namespace tessaform
