// A boosted fit over training rows held in parts (by separate processes):
// the driver asks every part for sums over its rows, combines them in part
// order, decides the whitening, the bins, every split and every partition
// model, and tells the parts what it decided. Only sums and decisions
// travel; the rows never leave their parts. The model is the one fit_model
// gives on all the rows, up to the rounding of the sums.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "tessaform/fitted_model.hpp"
#include "tessaform/options.hpp"
#include "tessaform/parts_channel.hpp"

namespace tessaform {

// Throws std::invalid_argument naming the first option a fit over parts
// does not take (yet): it takes the three objectives, sample weights,
// missing values, both sizing rules, any gain threshold, the ridge and ols
// learners with or without standardisation, bounded extrapolation and
// Newton steps; the partitioner must be "orma" with split thresholds at the
// bins, signed residuals, y_weight 1, one partitioner and one inner fit per
// round, a fresh partitioner every round and the plain design.
void check_parts_options(const BoostOptions& options);

// Distinct values of a column that a part sends as they are; a part with
// more sends a sketch of this many weighted points, the bin edges are then
// approximate quantiles and the thresholds are placed exactly by one more
// request.
constexpr std::size_t kExactColumnValues = 10'000;

// The mean (weighted) loss of the running scores over the parts' rows and
// over their held-out rows (NaN without held-out weight).
struct RoundLosses {
    double train = 0.0;
    double held_out = 0.0;
    double held_out_weight = 0.0;
};
// Called with the losses of the initial scores (0 rounds done) and after
// every round; true ends the fit there.
using AfterRound = std::function<bool(std::int32_t rounds_done, const RoundLosses& losses)>;

// The fitted model of all n_rounds over the parts' rows, or of the rounds
// up to the one after which `after_round` (when given) returned true; held-
// out rows receive every stage only when it is given. `weighted`: the parts
// hold sample weights (else every row weighs 1). `exact_values`: see
// kExactColumnValues. Throws std::invalid_argument as fit_model does for
// inputs it cannot fit.
FittedModel fit_parts(const BoostOptions& options, bool weighted, PartsAccess& parts,
                      std::size_t exact_values = kExactColumnValues, const AfterRound& after_round = {});

}  // namespace tessaform
