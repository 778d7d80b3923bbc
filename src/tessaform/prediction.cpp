// Prediction and stage inspection: replaying the fitted stages on new rows.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "tessaform/logistic.hpp"
#include "tessaform/model.hpp"
#include "tessaform/partition_output.hpp"

namespace tessaform {

namespace {

// The rows of X whitened by a partitioner's whitener. Every partitioner of
// one fit shares one whitener, so a prediction whitens X only once.
class WhitenedRows {
public:
    explicit WhitenedRows(const Eigen::MatrixXd& X) : X_(X) {}

    const Eigen::MatrixXd& for_partitioner(const orma::ORMA& orma) {
        if (orma.features() != features_) {
            whitened_ = orma.transform(X_);
            features_ = orma.features();
        }
        return whitened_;
    }

private:
    const Eigen::MatrixXd& X_;
    std::shared_ptr<const orma::FeatureSpace> features_;
    Eigen::MatrixXd whitened_;
};

// A stage's partition models indexed by combined partition id, for one
// lookup per row. Ids lie below the product of the stage's radices; when
// that range is large for the number of rows to look up (or too large for a
// table at all), lookups go through the ordered map instead.
class PartitionLookup {
public:
    PartitionLookup(const Stage& stage, Eigen::Index rows) : coeffs_(stage.coeffs) {
        const std::int64_t bound = stage.id_bound();
        if (bound <= std::min<std::int64_t>(kMaxTable, std::max<std::int64_t>(4 * rows, 4096))) {
            table_.assign(static_cast<std::size_t>(bound), nullptr);
            for (const auto& [id, fit] : coeffs_) table_[static_cast<std::size_t>(id)] = &fit;
            use_table_ = true;
        }
    }

    // The model of the partition, or null for a combination of partitions
    // never seen among the training rows.
    const LocalFit* find(std::int32_t id) const {
        if (use_table_) {
            return id >= 0 && static_cast<std::size_t>(id) < table_.size() ? table_[static_cast<std::size_t>(id)]
                                                                            : nullptr;
        }
        const auto it = coeffs_.find(id);
        return it == coeffs_.end() ? nullptr : &it->second;
    }

private:
    static constexpr std::int64_t kMaxTable = std::int64_t{1} << 20;
    bool use_table_ = false;
    const std::map<std::int32_t, LocalFit>& coeffs_;
    std::vector<const LocalFit*> table_;
};

PartitionIds stage_partition_ids(const Stage& stage, WhitenedRows& rows) {
    std::vector<PartitionIds> digits;
    digits.reserve(stage.ormas.size());
    for (const auto& orma : stage.ormas) digits.push_back(orma->apply_whitened(rows.for_partitioner(*orma)));
    return TessaformBase::combine_partition_ids(digits, stage.radices);
}

}  // namespace

void TessaformBase::check_columns(const Eigen::MatrixXd& X) const {
    if (X.cols() != n_features_) {
        throw std::invalid_argument("X has " + std::to_string(X.cols()) +
                                    " features, but the model was fitted on " +
                                    std::to_string(n_features_) + " features");
    }
}

const Stage& TessaformBase::stage_at(std::int32_t stage_idx) const {
    if (stage_idx < 0 || static_cast<std::size_t>(stage_idx) >= stages_.size()) {
        throw std::out_of_range("stage_idx out of range");
    }
    return stages_[static_cast<std::size_t>(stage_idx)];
}

Eigen::VectorXd TessaformBase::predict_raw(const Eigen::MatrixXd& X) const {
    if (!fitted_) throw std::runtime_error("model not fitted");
    check_columns(X);
    const Eigen::Index m = X.rows();
    Eigen::VectorXd out = Eigen::VectorXd::Constant(m, base_score_);
    WhitenedRows whitened(X);
    Eigen::MatrixXd augmented;
    for (const Stage& stage : stages_) {
        const PartitionIds ids = stage_partition_ids(stage, whitened);
        if (design_is_augmented()) {
            augmented = apply_design(X, whitened.for_partitioner(*stage.ormas[0]), stage);
        }
        const Eigen::MatrixXd& D = design_is_augmented() ? augmented : X;
        const PartitionLookup lookup(stage, m);
        for (Eigen::Index i = 0; i < m; ++i) {
            const LocalFit* fit = lookup.find(ids[static_cast<std::size_t>(i)]);
            if (fit == nullptr) continue;  // a combination never seen in training
            out[i] = cfg_.learning_rate * partition_output(*fit, D, i) + out[i];
        }
    }
    return out;
}

Eigen::VectorXd TessaformClassifier::predict(const Eigen::MatrixXd& X) const {
    const Eigen::VectorXd raw = predict_raw(X);
    Eigen::VectorXd labels(raw.size());
    for (Eigen::Index i = 0; i < raw.size(); ++i) labels[i] = raw[i] >= 0.0 ? 1.0 : 0.0;
    return labels;
}

Eigen::VectorXd TessaformClassifier::predict_proba(const Eigen::MatrixXd& X) const {
    Eigen::VectorXd p = predict_raw(X);
    for (Eigen::Index i = 0; i < p.size(); ++i) p[i] = sigmoid(p[i]);
    return p;
}

PartitionIds TessaformBase::apply_stage(std::int32_t stage_idx, const Eigen::MatrixXd& X) const {
    const Stage& stage = stage_at(stage_idx);
    check_columns(X);
    WhitenedRows whitened(X);
    return stage_partition_ids(stage, whitened);
}

std::vector<PartitionCoeffs> TessaformBase::get_stage_coeffs(std::int32_t stage_idx) const {
    const Stage& stage = stage_at(stage_idx);
    const PartitionSizes& sizes = partition_sizes_[static_cast<std::size_t>(stage_idx)];
    std::vector<PartitionCoeffs> out;
    out.reserve(stage.coeffs.size());
    for (const auto& [id, fit] : stage.coeffs) {
        const auto size = sizes.find(id);
        out.push_back(PartitionCoeffs{id, fit.coef, fit.intercept, fit.fallback,
                                      size == sizes.end() ? 0 : size->second});
    }
    return out;
}

PartitionIds TessaformBase::get_stage_partition_ids(std::int32_t stage_idx) const {
    const Stage& stage = stage_at(stage_idx);
    std::vector<PartitionIds> digits;
    digits.reserve(stage.ormas.size());
    for (const auto& orma : stage.ormas) digits.push_back(orma->partition_ids());
    return combine_partition_ids(digits, stage.radices);
}

}  // namespace tessaform
