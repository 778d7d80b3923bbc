// Prediction and stage inspection: replaying the fitted stages on new rows.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "tessaform/design.hpp"
#include "tessaform/fitted_model.hpp"
#include "tessaform/logistic.hpp"

namespace tessaform {

namespace {

// A stage's partition models indexed by combined partition id, for one
// lookup per row. Ids lie below the product of the stage's radices; when
// that range is large for the number of rows to look up (or too large for a
// table at all), lookups search the stage's sorted partitions instead.
class PartitionLookup {
public:
    PartitionLookup(const FittedStage& stage, Eigen::Index rows) : stage_(stage) {
        const std::int64_t bound = stage.id_bound();
        if (bound <= std::min<std::int64_t>(kMaxTable, std::max<std::int64_t>(4 * rows, 4096))) {
            table_.assign(static_cast<std::size_t>(bound), nullptr);
            for (const PartitionModel& p : stage.partitions) table_[static_cast<std::size_t>(p.id)] = &p;
            use_table_ = true;
        }
    }

    const PartitionModel* find(std::int32_t id) const {
        if (use_table_) {
            return id >= 0 && static_cast<std::size_t>(id) < table_.size() ? table_[static_cast<std::size_t>(id)]
                                                                            : nullptr;
        }
        return stage_.find(id);
    }

private:
    static constexpr std::int64_t kMaxTable = std::int64_t{1} << 20;
    const FittedStage& stage_;
    bool use_table_ = false;
    std::vector<const PartitionModel*> table_;
};

PartitionIds stage_ids(const FittedStage& stage, const Eigen::MatrixXd& Z) {
    std::vector<PartitionIds> digits;
    digits.reserve(stage.trees.size());
    for (const orma::PartitionTree& tree : stage.trees) digits.push_back(tree.apply(Z));
    return combine_partition_ids(digits, stage.radices);
}

}  // namespace

std::int64_t FittedStage::id_bound() const {
    std::int64_t bound = 1;
    for (const std::int32_t radix : radices) bound *= radix;
    return bound;
}

const PartitionModel* FittedStage::find(std::int32_t id) const {
    const auto it = std::lower_bound(partitions.begin(), partitions.end(), id,
                                     [](const PartitionModel& p, std::int32_t key) { return p.id < key; });
    return it != partitions.end() && it->id == id ? &*it : nullptr;
}

PartitionIds combine_partition_ids(const std::vector<PartitionIds>& digits,
                                   const std::vector<std::int32_t>& radices) {
    if (digits.size() == 1) return digits[0];
    PartitionIds ids(digits.empty() ? 0 : digits[0].size(), 0);
    std::int32_t place = 1;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        for (std::size_t i = 0; i < ids.size(); ++i) ids[i] += place * digits[k][i];
        place *= radices[k];
    }
    return ids;
}

void FittedModel::check_columns(Eigen::Index cols) const {
    if (cols != n_features) {
        throw std::invalid_argument("X has " + std::to_string(cols) + " features, but the model was fitted on " +
                                    std::to_string(n_features) + " features");
    }
}

Eigen::VectorXd FittedModel::predict_raw(const Eigen::Ref<const Eigen::MatrixXd>& X) const {
    check_columns(X.cols());
    const Eigen::Index m = X.rows();
    Eigen::VectorXd out = Eigen::VectorXd::Constant(m, base_score);
    if (stages.empty()) return out;
    // Every partitioner of the model shares one whitening: whiten X once.
    const Eigen::MatrixXd Z = whitening.transform(X);
    for (const FittedStage& stage : stages) {
        const PartitionIds ids = stage_ids(stage, Z);
        Eigen::MatrixXd augmented;
        if (stage.design.augments()) augmented = apply_design(stage.design, X, Z);
        const PartitionLookup lookup(stage, m);
        const auto add = [&](const auto& D) {
            for (Eigen::Index i = 0; i < m; ++i) {
                const PartitionModel* partition = lookup.find(ids[static_cast<std::size_t>(i)]);
                if (partition == nullptr) continue;  // a combination never seen in training
                out[i] = learning_rate * partition->output(D, i) + out[i];
            }
        };
        if (stage.design.augments()) {
            add(augmented);
        } else {
            add(X);
        }
    }
    return out;
}

Eigen::VectorXd FittedModel::predict_proba(const Eigen::Ref<const Eigen::MatrixXd>& X) const {
    if (objective != Objective::Logistic) throw std::logic_error("predict_proba: not a classifier");
    Eigen::VectorXd p = predict_raw(X);
    for (Eigen::Index i = 0; i < p.size(); ++i) p[i] = sigmoid(p[i]);
    return p;
}

PartitionIds FittedModel::apply_stage(std::size_t k, const Eigen::Ref<const Eigen::MatrixXd>& X) const {
    check_columns(X.cols());
    return stage_ids(stages.at(k), whitening.transform(X));
}

Eigen::Matrix<std::int32_t, Eigen::Dynamic, Eigen::Dynamic> FittedModel::apply(
    const Eigen::Ref<const Eigen::MatrixXd>& X) const {
    check_columns(X.cols());
    Eigen::Matrix<std::int32_t, Eigen::Dynamic, Eigen::Dynamic> ids(X.rows(), static_cast<Eigen::Index>(stages.size()));
    if (stages.empty()) return ids;
    const Eigen::MatrixXd Z = whitening.transform(X);
    for (std::size_t k = 0; k < stages.size(); ++k) {
        const PartitionIds stage = stage_ids(stages[k], Z);
        std::copy(stage.begin(), stage.end(), ids.col(static_cast<Eigen::Index>(k)).data());
    }
    return ids;
}

Eigen::MatrixXd FittedModel::stage_design(std::size_t k, const Eigen::Ref<const Eigen::MatrixXd>& X) const {
    check_columns(X.cols());
    const FittedStage& stage = stages.at(k);
    if (!stage.design.augments()) return X;
    return apply_design(stage.design, X, whitening.transform(X));
}

}  // namespace tessaform
