// Synthetic split targets computed from the whitened training rows, and
// their blend with boosting residuals.
#pragma once

#include <Eigen/Dense>

#include "orma/parallel.hpp"

namespace orma {

// Row weights of the statistics below: null or empty for unit weights, else
// one positive weight per row, a row of integer weight w counting as w
// copies of it (weighted_stats.hpp).
using RowWeights = const Eigen::VectorXd*;

// v centred and divided by its (weighted) population standard deviation (a deviation
// below kSpreadFloor is replaced by 1, so a constant vector becomes all zeros).
// `relative_floors`: below spread_floor of v's largest magnitude instead
// (spread_floors.hpp), so that residuals in any units standardise alike.
Eigen::VectorXd standardize(const Eigen::Ref<const Eigen::VectorXd>& v, RowWeights weights = nullptr,
                            bool relative_floors = false);

// The targets below read a missing value (NaN) of Z as 0, the whitened
// column's centre.
// Per row |sum_j z_ij| - sum_j |z_ij|: zero when all entries share one sign,
// most negative when positive and negative mass balance. Standardised.
Eigen::VectorXd sign_agreement_target(const Eigen::Ref<const Eigen::MatrixXd>& Z, RowWeights weights = nullptr);

// Per row sum_j z_ij, standardised.
Eigen::VectorXd row_sum_target(const Eigen::Ref<const Eigen::MatrixXd>& Z, RowWeights weights = nullptr);

// Sum over column pairs i < j of standardize(z_i * z_j), standardised.
// All zeros when Z has fewer than two columns. The same on any threads.
Eigen::VectorXd pairwise_product_target(const Eigen::Ref<const Eigen::MatrixXd>& Z, const Threads& threads = Threads{},
                                        RowWeights weights = nullptr);

// The synthetic target t for the given target mode: 1 sign agreement,
// 2 row sum, anything else the row sum above 50 columns and the pairwise
// product up to 50.
Eigen::VectorXd synthetic_target(const Eigen::Ref<const Eigen::MatrixXd>& Z, int target_mode,
                                 const Threads& threads = Threads{}, RowWeights weights = nullptr);

// Blend of t with the distance of each residual (scaled to 0 ... 1) from the
// median residual, at weight w: standardize(w * standardize(a) + (1 - w) * standardize(t)).
Eigen::VectorXd blend_target(const Eigen::Ref<const Eigen::VectorXd>& t, const Eigen::Ref<const Eigen::VectorXd>& y,
                             double w);

// The same blend given standardize(t), which a caller blending one target
// with many residual vectors computes once.
// `relative_floors`: the residuals' range and spread count as none by the
// floor relative to their magnitude (see standardize).
Eigen::VectorXd blend_standardized_target(const Eigen::Ref<const Eigen::VectorXd>& standardized_t,
                                          const Eigen::Ref<const Eigen::VectorXd>& y, double w,
                                          RowWeights weights = nullptr, bool relative_floors = false);

// Blend of standardize(t) with the residuals themselves, signs kept:
// standardize(w * standardize(y) + (1 - w) * standardized_t). Splits of this
// target separate rows the model over-predicts from rows it under-predicts.
Eigen::VectorXd blend_signed_residuals(const Eigen::Ref<const Eigen::VectorXd>& standardized_t,
                                       const Eigen::Ref<const Eigen::VectorXd>& y, double w,
                                       RowWeights weights = nullptr, bool relative_floors = false);

// blend_signed_residuals at weight 1 (where the synthetic target takes no
// part): standardize(standardize(y)), written to `out` (resized to y's
// length), its sums taken over fixed blocks of rows on `threads` and added
// in block order: the same on any number of threads.
void signed_residual_target(const Eigen::Ref<const Eigen::VectorXd>& y, RowWeights weights, const Threads& threads,
                            Eigen::VectorXd& out, bool relative_floors = false);

}  // namespace orma
