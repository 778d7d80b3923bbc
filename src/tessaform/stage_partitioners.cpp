// The partitioners of each boosting round: a fresh one per round or one
// persistent partitioner refitted every refit_interval rounds, further
// partitioners on what the first leaves unexplained, and their combined ids.
#include <algorithm>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "tessaform/stage_partitioners.hpp"

namespace tessaform {

Eigen::VectorXd partition_means(const PartitionIds& ids, const Eigen::VectorXd& values,
                                const Eigen::VectorXd* weights) {
    const bool weighted = weights != nullptr && weights->size() > 0;
    std::map<std::int32_t, std::pair<double, double>> groups;  // id -> (sum, count or weight)
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto& g = groups[ids[i]];
        const auto at = static_cast<Eigen::Index>(i);
        g.first += weighted ? (*weights)[at] * values[at] : values[at];
        g.second += weighted ? (*weights)[at] : 1.0;
    }
    Eigen::VectorXd means(static_cast<Eigen::Index>(ids.size()));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto& g = groups[ids[i]];
        means[static_cast<Eigen::Index>(i)] = g.first / g.second;
    }
    return means;
}

namespace {

// The largest of the ids (0 for none), by blocks of rows.
std::int32_t largest_id(const PartitionIds& ids, const orma::Threads& threads) {
    const std::size_t blocks = (ids.size() + orma::kRowsPerTask - 1) / orma::kRowsPerTask;
    std::vector<std::int32_t> largest(blocks, 0);
    threads.for_ranges(ids.size(), orma::kRowsPerTask, [&](std::size_t begin, std::size_t end) {
        largest[begin / orma::kRowsPerTask] = *std::max_element(ids.begin() + static_cast<std::ptrdiff_t>(begin),
                                                                ids.begin() + static_cast<std::ptrdiff_t>(end));
    });
    return largest.empty() ? 0 : *std::max_element(largest.begin(), largest.end());
}

}  // namespace

StagePartitioners build_stage_partitioners(const BoostOptions& options, std::int32_t round,
                                           const std::shared_ptr<const orma::FeatureSpace>& features,
                                           const Eigen::VectorXd& residuals, std::shared_ptr<orma::ORMA>& persistent,
                                           orma::GrowthWorkspace* workspace) {
    const orma::OrmaParams params = partitioner_params(options);

    std::shared_ptr<orma::ORMA> primary;
    if (options.refit_interval > 0) {
        if (!persistent) {
            auto fresh = std::make_shared<orma::ORMA>(params);
            fresh->fit(features, residuals, workspace);
            persistent = std::move(fresh);
        } else if (round % options.refit_interval == 0) {
            persistent->refit(residuals, workspace);
        }
        // Read during this round only (the stage keeps a copy of its tree),
        // so the persistent partitioner itself serves.
        primary = persistent;
    } else {
        primary = std::make_shared<orma::ORMA>(params);
        primary->fit(features, residuals, workspace);
    }

    StagePartitioners out;
    out.ormas.push_back(primary);
    if (options.orma_inner_rounds > 1) {
        // Each further partitioner splits on what those before it leave
        // unexplained of the synthetic split target.
        Eigen::VectorXd remainder = primary->split_target();
        const Eigen::VectorXd* weights = features->row_weights();
        remainder -= partition_means(primary->partition_ids(), remainder, weights);
        for (std::int32_t j = 1; j < options.orma_inner_rounds; ++j) {
            auto further = std::make_shared<orma::ORMA>(*primary);
            further->refit_with_target(remainder, workspace);
            remainder -= partition_means(further->partition_ids(), remainder, weights);
            out.ormas.push_back(std::move(further));
        }
    }

    const orma::Threads threads(params.n_threads);
    std::int64_t product = 1;
    for (const auto& orma : out.ormas) {
        const std::int32_t radix = largest_id(orma->partition_ids(), threads) + 1;
        out.radices.push_back(radix);
        product *= radix;
        if (product > std::numeric_limits<std::int32_t>::max()) {
            throw std::invalid_argument("the partitions of " + std::to_string(out.ormas.size()) +
                                        " partitioners per round combine to more than 2^31 - 1 partition ids; "
                                        "lower orma_inner_rounds or orma_n_partitions");
        }
    }
    std::vector<PartitionIds> digits;
    for (const auto& orma : out.ormas) digits.push_back(orma->partition_ids());
    out.ids = combine_partition_ids(std::move(digits), out.radices);
    return out;
}

}  // namespace tessaform
