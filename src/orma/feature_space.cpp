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
    fs->consistent_thresholds = params.consistent_thresholds;

    fs->whitener.fit(X, params.robust);
    fs->whitened = fs->whitener.transform(X);
    const Eigen::MatrixXd& Z = fs->whitened;

    // Each whitened column is sorted once; that gives its distinct values
    // (binary or binned), its bin edges and its candidate thresholds.
    check_n_bins(params.n_bins);
    for (Eigen::Index j = 0; j < d; ++j) {
        const std::vector<double> sorted = sorted_values(Z.col(j).data(), static_cast<std::size_t>(n));
        const std::vector<double> distinct = distinct_values(sorted);
        if (distinct.size() <= 2) {
            fs->binary_features.push_back(static_cast<std::int32_t>(j));
            // Between the two values (a constant column: at its value, all
            // rows left), or at 0.
            fs->binary_thresholds.push_back(!params.consistent_thresholds ? 0.0
                                            : distinct.size() == 2 ? split_point(distinct[0], distinct[1])
                                                                   : distinct[0]);
            continue;
        }
        fs->binned_features.push_back(static_cast<std::int32_t>(j));
        fs->bin_edges.push_back(column_bin_edges(sorted, distinct, params.n_bins));
        fs->thresholds.push_back(params.consistent_thresholds ? thresholds_of_bins(sorted, fs->bin_edges.back())
                                                              : thresholds_of_distinct(distinct, params.n_bins));
    }
    const auto m = fs->binned_features.size();
    fs->bin_codes = CodeMatrix(n, static_cast<Eigen::Index>(m));
    for (std::size_t k = 0; k < m; ++k) {
        bin_codes_of_column(fs->bin_edges[k], Z.col(fs->binned_features[k]).data(),
                            static_cast<std::size_t>(n), fs->bin_codes.data() + k, m);
    }
    fs->split_tables =
        SplitTables::build(Z, fs->binned_features, fs->binary_features, fs->thresholds, &fs->binary_thresholds);
    fs->split_target = synthetic_target(Z, params.target_mode);
    fs->standardized_split_target = standardize(fs->split_target);
    return fs;
}

bool FeatureSpace::built_for(const OrmaParams& params) const {
    return params.robust == robust && params.n_bins == n_bins && params.target_mode == target_mode &&
           params.consistent_thresholds == consistent_thresholds;
}

}  // namespace orma
