// The ORMA partitioner: whitens the features, synthesises a split target
// from them, blends the boosting residuals into it and grows a partition
// tree whose leaves are the partitions.
#pragma once

#include <memory>

#include <Eigen/Dense>

#include "orma/feature_space.hpp"
#include "orma/orma_params.hpp"
#include "orma/partition_tree.hpp"

namespace orma {

class ORMA {
public:
    explicit ORMA(const OrmaParams& params) : params_(params) {}

    // Fits on X (n x d), optionally with residuals y (n values) blended into
    // the split target. Throws std::invalid_argument "Need at least 2
    // samples" / "Need at least 1 feature", or when y does not have n values;
    // a failed fit changes nothing.
    ORMA& fit(const Eigen::Ref<const Eigen::MatrixXd>& X);
    ORMA& fit(const Eigen::Ref<const Eigen::MatrixXd>& X, const Eigen::Ref<const Eigen::VectorXd>& y);

    // Fits on a feature space already built from the training matrix (shared,
    // not copied). Throws std::invalid_argument when it was built with other
    // whitening, binning or target parameters.
    // `workspace`, here and in the refits, is scratch memory the caller may
    // lend to successive growths on the same training data.
    ORMA& fit(std::shared_ptr<const FeatureSpace> features);
    ORMA& fit(std::shared_ptr<const FeatureSpace> features, const Eigen::Ref<const Eigen::VectorXd>& y,
              GrowthWorkspace* workspace = nullptr);

    // Regrows the tree on the stored synthetic target, blended with new
    // residuals y when given. Throws std::runtime_error before fit.
    ORMA& refit();
    ORMA& refit(const Eigen::Ref<const Eigen::VectorXd>& y, GrowthWorkspace* workspace = nullptr);

    // Regrows the tree on t as it stands (no blending). Throws
    // std::runtime_error before fit.
    ORMA& refit_with_target(const Eigen::Ref<const Eigen::VectorXd>& t, GrowthWorkspace* workspace = nullptr);

    // Partition id of every row of X (d columns). Throws std::runtime_error
    // before fit and std::invalid_argument for another column count.
    PartitionIds apply(const Eigen::Ref<const Eigen::MatrixXd>& X) const;
    // The same for rows already whitened by this partitioner's whitener.
    PartitionIds apply_whitened(const Eigen::Ref<const Eigen::MatrixXd>& Z) const;

    // X whitened with the fitted centres and scales; errors as apply.
    Eigen::MatrixXd transform(const Eigen::Ref<const Eigen::MatrixXd>& X) const;

    const PartitionIds& partition_ids() const { return partition_ids_; }
    const Eigen::VectorXd& split_target() const;
    // The whitened training matrix; empty when the feature space released it.
    const Eigen::MatrixXd& whitened_training() const;

    const OrmaParams& params() const { return params_; }
    bool fitted() const { return fitted_; }
    const PartitionTree& tree() const { return tree_; }
    // The training-matrix data this partitioner works on (null before fit).
    const std::shared_ptr<const FeatureSpace>& features() const { return features_; }

private:
    ORMA& fit_features(std::shared_ptr<const FeatureSpace> features, const Eigen::Ref<const Eigen::VectorXd>* y,
                       GrowthWorkspace* workspace);
    void regrow(const FeatureSpace& features, const Eigen::VectorXd& target, GrowthWorkspace* workspace);
    // The target the tree splits on, written to `out`: the split target
    // alone, or blended with the residuals y.
    void blended_target(const FeatureSpace& features, const Eigen::Ref<const Eigen::VectorXd>* y,
                        Eigen::VectorXd& out) const;
    void check_columns(Eigen::Index cols, const char* what) const;

    OrmaParams params_;
    std::shared_ptr<const FeatureSpace> features_;  // immutable, shared by copies
    PartitionTree tree_;
    PartitionIds partition_ids_;
    bool fitted_ = false;
};

}  // namespace orma
