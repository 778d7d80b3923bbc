#include "tessaform/importance_sums.hpp"

#include <cmath>

#include "tessaform/design.hpp"

namespace tessaform {

std::vector<ImportanceSums> importance_sums(const FittedModel& model, const InputMatrix& X,
                                             const Eigen::VectorXd* weight, bool fitted_rows,
                                             const orma::Threads& threads) {
    model.check_columns(X.cols());
    const Eigen::Index n = X.rows();
    const auto ids = model.apply(X, threads);
    // The whitened rows, for stages whose design has an interaction column.
    Eigen::MatrixXd Z;
    std::vector<ImportanceSums> out(model.stages.size());
    const auto stage_sums = [&](std::size_t k) {
        const FittedStage& stage = model.stages[k];
        Eigen::MatrixXd augmented;
        const bool augments = stage.design.augments();
        if (augments) augmented = apply_design(stage.design, X, Z);
        const Eigen::Index width = stage.design.width(model.n_features);
        ImportanceSums& sums = out[k];
        sums.setZero(static_cast<Eigen::Index>(stage.partitions.size()), 2 + 2 * width);
        Eigen::VectorXd x(width);
        // The partition of every combined id the stage knows (-1: none).
        const std::int64_t bound = stage.id_bound();
        std::vector<std::int32_t> slot(bound <= 4 * n + 1024 ? static_cast<std::size_t>(bound) : 0, -1);
        for (std::size_t q = 0; !slot.empty() && q < stage.partitions.size(); ++q) {
            slot[static_cast<std::size_t>(stage.partitions[q].id)] = static_cast<std::int32_t>(q);
        }
        for (Eigen::Index i = 0; i < n; ++i) {
            const std::int32_t id = ids(i, static_cast<Eigen::Index>(k));
            const PartitionModel* p = nullptr;
            if (!slot.empty()) {
                if (id >= 0 && id < bound && slot[static_cast<std::size_t>(id)] >= 0) {
                    p = stage.partitions.data() + slot[static_cast<std::size_t>(id)];
                }
            } else {
                p = stage.find(id);
            }
            if (p == nullptr) continue;  // a combination never seen in training
            const double w = weight != nullptr ? (*weight)[i] : 1.0;
            for (Eigen::Index j = 0; j < width; ++j) x[j] = augments ? augmented(i, j) : X(i, j);
            if (!p->fill.empty()) {
                for (Eigen::Index j = 0; j < width; ++j) {
                    if (std::isnan(x[j])) x[j] = p->fill[static_cast<std::size_t>(j)];
                }
            }
            if (!fitted_rows && !p->lower.empty()) {
                for (Eigen::Index j = 0; j < width; ++j) {
                    const auto c = static_cast<std::size_t>(j);
                    x[j] = x[j] < p->lower[c] ? p->lower[c] : (p->upper[c] < x[j] ? p->upper[c] : x[j]);
                }
            }
            const double* const coef = p->fit.coef.data();
            double o = 0.0;
            for (Eigen::Index j = 0; j < width; ++j) o += x[j] * coef[j];
            o = p->fit.fallback ? 0.0 : o + p->fit.intercept;
            double* const row = sums.data() + (p - stage.partitions.data()) * sums.cols();
            row[0] += w;
            row[1] += w * o;
            for (Eigen::Index j = 0; j < width; ++j) {
                row[2 + j] += w * x[j];
                row[2 + width + j] += w * x[j] * o;
            }
        }
    };
    bool interaction = false;
    for (const FittedStage& stage : model.stages) interaction = interaction || stage.design.interaction;
    if (interaction) Z = model.whitening.transform(X);
    threads.for_each(model.stages.size(), stage_sums);
    return out;
}

}  // namespace tessaform
