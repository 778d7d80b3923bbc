// The partitioners of each boosting round: a fresh one per round or one
// persistent partitioner refitted every refit_interval rounds, further
// partitioners on what the first leaves unexplained, and their combined ids.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Dense>

#include "orma/orma.hpp"
#include "tessaform/fitted_model.hpp"
#include "tessaform/options.hpp"

namespace tessaform {

// A round's partitioners with the combined partition ids of the training rows.
struct StagePartitioners {
    std::vector<std::shared_ptr<orma::ORMA>> ormas;  // ormas[0] is the primary partitioner
    PartitionIds ids;
    std::vector<std::int32_t> radices;
};

// The partitioners of round `round`, fitted on the feature space of the
// training matrix and the round's residuals. `persistent` is the partitioner
// kept between rounds when refit_interval > 0 (null before the first round).
// Throws std::invalid_argument when the partitioners' ids combine to 2^31
// or more.
StagePartitioners build_stage_partitioners(const BoostOptions& options, std::int32_t round,
                                           const std::shared_ptr<const orma::FeatureSpace>& features,
                                           const Eigen::VectorXd& residuals, std::shared_ptr<orma::ORMA>& persistent,
                                           orma::GrowthWorkspace* workspace = nullptr);

// Every row receives the mean of `values` over the rows that share its id
// (weighted by `weights`, when given and not empty).
Eigen::VectorXd partition_means(const PartitionIds& ids, const Eigen::VectorXd& values,
                                const Eigen::VectorXd* weights = nullptr);

}  // namespace tessaform
