#include "orma/feature_space.hpp"

#include <stdexcept>

#include "orma/split_search.hpp"
#include "orma/split_targets.hpp"

namespace orma {

std::shared_ptr<const FeatureSpace> FeatureSpace::build(const Eigen::Ref<const Eigen::MatrixXd>& X,
                                                        const OrmaParams& params) {
    if (X.rows() < 2) throw std::invalid_argument("Need at least 2 samples");
    if (X.cols() < 1) throw std::invalid_argument("Need at least 1 feature");
    const Eigen::Index n = X.rows();
    const Eigen::Index d = X.cols();

    auto fs = std::make_shared<FeatureSpace>();
    fs->robust = params.robust;
    fs->n_bins = params.n_bins;
    fs->target_mode = params.target_mode;

    fs->whitener.fit(X, std::vector<bool>(static_cast<std::size_t>(d), false), params.robust);
    fs->whitened = fs->whitener.transform(X);
    const Eigen::MatrixXd& Z = fs->whitened;

    // Binning every column classifies it. The binned columns' edges are the
    // ones a binner fitted on those columns alone would learn (each column is
    // binned on its own), so they are kept rather than learnt a second time.
    Binner all_columns;
    const std::vector<bool> binary = all_columns.fit(Z, params.n_bins);
    for (Eigen::Index j = 0; j < d; ++j) {
        (binary[static_cast<std::size_t>(j)] ? fs->binary_features : fs->binned_features)
            .push_back(static_cast<std::int32_t>(j));
    }
    const auto m = static_cast<Eigen::Index>(fs->binned_features.size());
    if (m > 0) {
        Eigen::MatrixXd M(n, m);
        fs->binner.n_bins = params.n_bins;
        for (Eigen::Index k = 0; k < m; ++k) {
            const std::int32_t j = fs->binned_features[static_cast<std::size_t>(k)];
            M.col(k) = Z.col(j);
            fs->binner.edges.push_back(all_columns.edges[static_cast<std::size_t>(j)]);
        }
        fs->binner.binary_mask.assign(static_cast<std::size_t>(m), false);
        fs->binner.fitted = true;
        fs->bin_codes = fs->binner.transform(M);
    } else {
        fs->bin_codes = CodeMatrix(n, 0);
    }

    fs->thresholds = candidate_thresholds(Z, fs->binned_features, params.n_bins);
    fs->split_tables = SplitTables::build(Z, fs->binned_features, fs->binary_features, fs->thresholds);
    fs->split_target = synthetic_target(Z, params.target_mode);
    return fs;
}

bool FeatureSpace::built_for(const OrmaParams& params) const {
    return params.robust == robust && params.n_bins == n_bins && params.target_mode == target_mode;
}

}  // namespace orma
