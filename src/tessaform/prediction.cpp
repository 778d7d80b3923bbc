// Prediction and stage inspection: replaying the fitted stages on new rows.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "tessaform/design.hpp"
#include "tessaform/fitted_model.hpp"
#include "tessaform/logistic.hpp"

namespace tessaform {

namespace {

// Rows predicted together: small enough for their whitened values to stay in
// cache, large enough to share out among threads.
constexpr std::size_t kRowsPerBlock = 4096;

// A stage's partition models packed for prediction: one contiguous slot of
// doubles per partition (intercept, kind, slopes, lower and upper bounds)
// and a way from combined partition id to slot, sized by the partitions the
// stage holds: a table indexed by id where the ids are dense, else the
// ascending ids, searched; the fill values for missing values, which only
// rows with missing values read, lie apart. A
// row's output is then computed from one place in memory, in the same order
// as PartitionModel::output, bit for bit. For fewer rows than partitions the
// packing would cost more than it saves: rows then look their partition up
// in the stage and take PartitionModel::output itself.
class CompactStage {
public:
    CompactStage(const FittedStage& stage, Eigen::Index width, Eigen::Index rows)
        : stage_(stage),
          width_(static_cast<std::size_t>(width)),
          has_fill_(!stage.partitions.empty() && !stage.partitions.front().fill.empty()),
          stride_(3 * width_ + 2) {
        if (rows < static_cast<Eigen::Index>(stage.partitions.size())) return;
        packed_ = true;
        slots_.assign(stage.partitions.size() * stride_, 0.0);
        if (has_fill_) fills_.assign(stage.partitions.size() * width_, 0.0);
        for (std::size_t k = 0; k < stage.partitions.size(); ++k) {
            const PartitionModel& p = stage.partitions[k];
            double* slot = slots_.data() + k * stride_;
            const bool clipped = !p.lower.empty() && !p.fit.fallback;
            slot[0] = p.fit.intercept;
            slot[1] = p.fit.fallback ? kFallback : clipped ? kClipped : kLinear;
            if (p.fit.fallback) continue;
            std::copy(p.fit.coef.begin(), p.fit.coef.end(), slot + 2);
            if (clipped) {
                std::copy(p.lower.begin(), p.lower.end(), slot + 2 + width_);
                std::copy(p.upper.begin(), p.upper.end(), slot + 2 + 2 * width_);
            }
            if (has_fill_) std::copy(p.fill.begin(), p.fill.end(), fills_.data() + k * width_);
        }
        // The partitions' ids ascend, below id_bound(); the last one bounds
        // the table. Several partitioners combine to far more ids than occur
        // (five of 20 leaves to 3.2 million): their ids are searched instead.
        const std::int64_t table = stage.partitions.empty() ? 0 : std::int64_t{stage.partitions.back().id} + 1;
        if (table <= kTableSlack + kTablePerPartition * static_cast<std::int64_t>(stage.partitions.size())) {
            slot_of_id_.assign(static_cast<std::size_t>(table), -1);
            for (std::size_t k = 0; k < stage.partitions.size(); ++k) {
                slot_of_id_[static_cast<std::size_t>(stage.partitions[k].id)] = static_cast<std::int32_t>(k);
            }
        } else {
            ids_.reserve(stage.partitions.size());
            for (const PartitionModel& p : stage.partitions) ids_.push_back(p.id);
        }
    }

    bool has_fill() const { return has_fill_; }

    // The learning-rate-free output of the partition `id` for design row i,
    // added to `score` as learning_rate * output + score; nothing for an id
    // never seen in training. Missing: the row may have missing values
    // (false skips looking for them).
    template <bool Missing, class Design>
    void add(const Design& D, Eigen::Index i, std::int32_t id, double learning_rate, double& score) const {
        if (!packed_) {
            const PartitionModel* partition = stage_.find(id);
            if (partition != nullptr) score = learning_rate * partition->output(D, i) + score;
            return;
        }
        const std::int32_t k = slot_of(id);
        if (k < 0) return;  // a combination never seen in training
        const double* slot = slots_.data() + static_cast<std::size_t>(k) * stride_;
        double output = 0.0;
        if (slot[1] != kFallback) {
            const double* coef = slot + 2;
            const double* fill = has_fill_ ? fills_.data() + static_cast<std::size_t>(k) * width_ : nullptr;
            // A missing value takes the partition's fill value.
            const auto value = [&](std::size_t j) {
                const double x = D(i, static_cast<Eigen::Index>(j));
                if constexpr (Missing) return fill != nullptr && std::isnan(x) ? fill[j] : x;
                return x;
            };
            double v = 0.0;
            if (slot[1] == kClipped) {
                const double* lower = coef + width_;
                const double* upper = lower + width_;
                for (std::size_t j = 0; j < width_; ++j) {
                    const double x = value(j);
                    const double clipped = x < lower[j] ? lower[j] : (upper[j] < x ? upper[j] : x);
                    v += clipped * coef[j];
                }
            } else {
                for (std::size_t j = 0; j < width_; ++j) v += value(j) * coef[j];
            }
            output = v + slot[0];
        }
        score = learning_rate * output + score;
    }

private:
    static constexpr double kFallback = 0.0;
    static constexpr double kLinear = 1.0;
    static constexpr double kClipped = 2.0;
    // A table of at most this many entries plus so many per partition.
    static constexpr std::int64_t kTableSlack = 1024;
    static constexpr std::int64_t kTablePerPartition = 4;

    std::int32_t slot_of(std::int32_t id) const {
        if (ids_.empty()) {
            const auto at = static_cast<std::size_t>(id);
            return id >= 0 && at < slot_of_id_.size() ? slot_of_id_[at] : -1;
        }
        const auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
        return it != ids_.end() && *it == id ? static_cast<std::int32_t>(it - ids_.begin()) : -1;
    }

    const FittedStage& stage_;
    std::size_t width_;
    bool has_fill_;
    std::size_t stride_;
    bool packed_ = false;
    std::vector<double> slots_;
    std::vector<double> fills_;             // width_ per partition, with fill values
    std::vector<std::int32_t> slot_of_id_;  // slot by id, -1 for none; empty with ids_
    std::vector<std::int32_t> ids_;         // the partitions' ascending ids, or empty: slot_of_id_
};

PartitionIds stage_ids(const FittedStage& stage, const Eigen::MatrixXd& Z) {
    std::vector<PartitionIds> digits;
    digits.reserve(stage.trees.size());
    for (const orma::PartitionTree& tree : stage.trees) digits.push_back(tree.apply(Z));
    return combine_partition_ids(std::move(digits), stage.radices);
}

}  // namespace

std::int64_t FittedStage::id_bound() const {
    std::int64_t bound = 1;
    for (const std::int32_t radix : radices) bound *= radix;
    return bound;
}

const PartitionModel* FittedStage::find(std::int32_t id) const {
    const auto it = std::lower_bound(
        partitions.begin(), partitions.end(), id, [](const PartitionModel& p, std::int32_t key) { return p.id < key; });
    return it != partitions.end() && it->id == id ? &*it : nullptr;
}

PartitionIds combine_partition_ids(std::vector<PartitionIds> digits, const std::vector<std::int32_t>& radices) {
    if (digits.empty()) return {};
    // The least significant digit is the start: one partitioner's ids are
    // the combined ids themselves, handed over without a copy.
    PartitionIds ids = std::move(digits[0]);
    std::int32_t place = radices[0];
    for (std::size_t k = 1; k < digits.size(); ++k) {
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

Eigen::MatrixXd FittedModel::predict_scores(const InputMatrix& X, const orma::Threads& threads) const {
    check_columns(X.cols());
    const auto outputs = static_cast<Eigen::Index>(n_outputs());
    Eigen::MatrixXd out(X.rows(), outputs);
    for (Eigen::Index k = 0; k < outputs; ++k) out.col(k).setConstant(base_scores[static_cast<std::size_t>(k)]);
    add_stages(0, stages.size(), X, out, threads);
    return out;
}

Eigen::VectorXd FittedModel::predict_raw(const InputMatrix& X, const orma::Threads& threads) const {
    if (n_outputs() != 1) throw std::logic_error("predict_raw: the model has one score per class");
    return predict_scores(X, threads).col(0);
}

void FittedModel::add_stages(std::size_t first, std::size_t last, const InputMatrix& X,
                             Eigen::Ref<Eigen::MatrixXd> scores, const orma::Threads& threads) const {
    check_columns(X.cols());
    const auto outputs = static_cast<Eigen::Index>(n_outputs());
    if (scores.rows() != X.rows() || scores.cols() != outputs) {
        throw std::invalid_argument("X has " + std::to_string(X.rows()) + " rows and the model " +
                                    std::to_string(outputs) + " outputs, but the scores are " +
                                    std::to_string(scores.rows()) + " by " + std::to_string(scores.cols()));
    }
    if (first > last || last > stages.size()) {
        throw std::out_of_range("stages [" + std::to_string(first) + ", " + std::to_string(last) +
                                ") out of range for a model with " + std::to_string(stages.size()) + " stages");
    }
    if (first == last) return;
    const Eigen::Index m = X.rows();
    std::vector<CompactStage> compact;
    compact.reserve(last - first);
    for (std::size_t k = first; k < last; ++k) {
        compact.emplace_back(stages[k], stages[k].design.width(n_features), m);
    }
    // Block by block: a block's whitened rows stay in cache through all
    // the stages. Every row's score adds the stages in order, whatever the
    // blocks.
    threads.for_ranges(static_cast<std::size_t>(m), kRowsPerBlock, [&](std::size_t begin, std::size_t end) {
        const auto first_row = static_cast<Eigen::Index>(begin);
        const auto count = static_cast<Eigen::Index>(end - begin);
        const auto rows = X.middleRows(first_row, count);
        // Every partitioner of the model shares one whitening: whiten once.
        const Eigen::MatrixXd Z = whitening.transform(rows);
        auto block_scores = scores.middleRows(first_row, count);
        // Blocks without missing values skip looking for them.
        const bool missing = Z.hasNaN();
        for (std::size_t k = first; k < last; ++k) {
            const FittedStage& stage = stages[k];
            const CompactStage& packed = compact[k - first];
            const PartitionIds ids = stage_ids(stage, Z);
            const auto output = static_cast<Eigen::Index>(k % n_outputs());
            const auto add_rows = [&](const auto& D, auto look_for_missing) {
                for (Eigen::Index i = 0; i < count; ++i) {
                    packed.template add<decltype(look_for_missing)::value>(
                        D, i, ids[static_cast<std::size_t>(i)], learning_rate, block_scores(i, output));
                }
            };
            const auto add = [&](const auto& D) {
                if (missing && packed.has_fill()) {
                    add_rows(D, std::true_type{});
                } else {
                    add_rows(D, std::false_type{});
                }
            };
            if (stage.design.augments()) {
                add(apply_design(stage.design, rows, Z));
            } else {
                add(rows);
            }
        }
    });
}

Eigen::VectorXd FittedModel::predict_proba(const InputMatrix& X, const orma::Threads& threads) const {
    if (objective != Objective::Logistic) throw std::logic_error("predict_proba: not a classifier");
    Eigen::VectorXd p = predict_raw(X, threads);
    for (Eigen::Index i = 0; i < p.size(); ++i) p[i] = sigmoid(p[i]);
    return p;
}

Eigen::MatrixXd FittedModel::predict_class_proba(const InputMatrix& X, const orma::Threads& threads) const {
    if (objective != Objective::Softmax) throw std::logic_error("predict_class_proba: not a softmax model");
    return softmax(predict_scores(X, threads));
}

PartitionIds FittedModel::apply_stage(std::size_t k, const Eigen::Ref<const Eigen::MatrixXd>& X) const {
    check_columns(X.cols());
    return stage_ids(stages.at(k), whitening.transform(X));
}

Eigen::Matrix<std::int32_t, Eigen::Dynamic, Eigen::Dynamic> FittedModel::apply(const InputMatrix& X,
                                                                               const orma::Threads& threads) const {
    check_columns(X.cols());
    Eigen::Matrix<std::int32_t, Eigen::Dynamic, Eigen::Dynamic> ids(X.rows(), static_cast<Eigen::Index>(stages.size()));
    if (stages.empty()) return ids;
    threads.for_ranges(static_cast<std::size_t>(X.rows()), kRowsPerBlock, [&](std::size_t begin, std::size_t end) {
        const auto first = static_cast<Eigen::Index>(begin);
        const auto count = static_cast<Eigen::Index>(end - begin);
        const Eigen::MatrixXd Z = whitening.transform(X.middleRows(first, count));
        for (std::size_t k = 0; k < stages.size(); ++k) {
            const PartitionIds stage = stage_ids(stages[k], Z);
            std::copy(stage.begin(), stage.end(), ids.col(static_cast<Eigen::Index>(k)).data() + first);
        }
    });
    return ids;
}

Eigen::MatrixXd FittedModel::stage_design(std::size_t k, const Eigen::Ref<const Eigen::MatrixXd>& X) const {
    check_columns(X.cols());
    const FittedStage& stage = stages.at(k);
    if (!stage.design.augments()) return X;
    return apply_design(stage.design, X, whitening.transform(X));
}

}  // namespace tessaform
