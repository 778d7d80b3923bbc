// The partitioners of each boosting round: a fresh one per round or one
// persistent partitioner refitted every refit_interval rounds, further
// partitioners on what the first leaves unexplained, and their combined ids.
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "tessaform/model.hpp"

namespace tessaform {

orma::OrmaParams TessaformBase::make_partitioner_params() const {
    orma::OrmaParams p;
    p.n_partitions = cfg_.orma_n_partitions > 0 ? cfg_.orma_n_partitions : 50;
    p.min_samples_leaf = cfg_.orma_min_samples_leaf > 0 ? cfg_.orma_min_samples_leaf : 20;
    p.max_depth = 10;
    p.n_bins = 32;
    p.y_weight = static_cast<float>(cfg_.y_weight);
    p.auto_size = !(cfg_.orma_n_partitions > 0);
    // Exact, case-sensitive names; anything unknown is the default "orma".
    p.target_mode = 0;
    p.robust = 0;
    p.l1_split = 0;
    if (cfg_.orma_model == "tira") {
        p.robust = 1;
        p.l1_split = 1;
    } else if (cfg_.orma_model == "fast_orma") {
        p.target_mode = 2;
    } else if (cfg_.orma_model == "fast_tira") {
        p.target_mode = 2;
        p.robust = 1;
        p.l1_split = 1;
    } else if (cfg_.orma_model == "pyramid_tira") {
        p.target_mode = 1;
        p.robust = 1;
        p.l1_split = 1;
    }
    return p;
}

Eigen::VectorXd TessaformBase::partition_means(const PartitionIds& ids, const Eigen::VectorXd& values) {
    std::map<std::int32_t, std::pair<double, std::int64_t>> groups;  // id -> (sum, count)
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto& g = groups[ids[i]];
        g.first += values[static_cast<Eigen::Index>(i)];
        g.second += 1;
    }
    Eigen::VectorXd means(static_cast<Eigen::Index>(ids.size()));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto& g = groups[ids[i]];
        means[static_cast<Eigen::Index>(i)] = g.first / static_cast<double>(g.second);
    }
    return means;
}

PartitionIds TessaformBase::combine_partition_ids(const std::vector<PartitionIds>& digits,
                                                  const std::vector<std::int32_t>& radices) {
    if (digits.size() == 1) return digits[0];
    PartitionIds ids(digits.empty() ? 0 : digits[0].size(), 0);
    // Mixed radix, partitioner 0 the least significant digit. Fitting
    // guarantees that the product of the radices stays below 2^31.
    std::int32_t place = 1;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        for (std::size_t i = 0; i < ids.size(); ++i) ids[i] += place * digits[k][i];
        place *= radices[k];
    }
    return ids;
}

StagePartitioners TessaformBase::build_stage_partitioners(
    std::int32_t round, const std::shared_ptr<const orma::FeatureSpace>& features,
    const Eigen::VectorXd& residuals, std::shared_ptr<orma::ORMA>& persistent,
    orma::GrowthWorkspace* workspace) const {
    const orma::OrmaParams params = make_partitioner_params();

    std::shared_ptr<orma::ORMA> primary;
    if (cfg_.refit_interval > 0) {
        if (!persistent) {
            auto fresh = std::make_shared<orma::ORMA>(params);
            fresh->fit(features, residuals, workspace);
            persistent = std::move(fresh);
        } else if (round % cfg_.refit_interval == 0) {
            persistent->refit(residuals, workspace);
        }
        primary = std::make_shared<orma::ORMA>(*persistent);  // the stage owns its own copy
    } else {
        primary = std::make_shared<orma::ORMA>(params);
        primary->fit(features, residuals, workspace);
    }

    StagePartitioners out;
    out.ormas.push_back(primary);
    if (cfg_.orma_inner_rounds > 1) {
        // Each further partitioner splits on what those before it leave
        // unexplained of the synthetic split target.
        Eigen::VectorXd remainder = primary->split_target();
        remainder -= partition_means(primary->partition_ids(), remainder);
        for (std::int32_t j = 1; j < cfg_.orma_inner_rounds; ++j) {
            auto further = std::make_shared<orma::ORMA>(*primary);
            further->refit_with_target(remainder, workspace);
            remainder -= partition_means(further->partition_ids(), remainder);
            out.ormas.push_back(std::move(further));
        }
    }

    std::vector<PartitionIds> digits;
    std::int64_t product = 1;
    for (const auto& orma : out.ormas) {
        const PartitionIds& ids = orma->partition_ids();
        const std::int32_t radix = ids.empty() ? 1 : *std::max_element(ids.begin(), ids.end()) + 1;
        out.radices.push_back(radix);
        product *= radix;
        if (product > std::numeric_limits<std::int32_t>::max()) {
            throw std::invalid_argument(
                "the partitions of " + std::to_string(out.ormas.size()) +
                " partitioners per round combine to more than 2^31 - 1 partition ids; "
                "lower orma_inner_rounds or orma_n_partitions");
        }
        digits.push_back(ids);
    }
    out.ids = combine_partition_ids(digits, out.radices);
    return out;
}

}  // namespace tessaform
