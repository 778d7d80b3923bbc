// One part of the training rows of a fit over parts (row_parts_fit.hpp): it
// keeps its rows, their running scores and the round's targets, and answers
// the driver's questions with sums over its rows.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "orma/binner.hpp"
#include "orma/split_search.hpp"
#include "tessaform/fitted_model.hpp"
#include "tessaform/part_messages.hpp"

namespace tessaform {

class RowPart {
public:
    // X (n x d), y (n) and sample weights (n, or empty for unit weights)
    // are copied. Throws std::invalid_argument for mismatched lengths.
    RowPart(const Eigen::Ref<const Eigen::MatrixXd>& X, const Eigen::Ref<const Eigen::VectorXd>& y,
            const Eigen::Ref<const Eigen::VectorXd>& sample_weight);
    // With held-out rows as well (held_X may have no rows): they take no
    // part in any sum of the fit, receive every stage as the fitted model
    // predicts it, and their loss is reported (PartAsk::Losses).
    RowPart(const Eigen::Ref<const Eigen::MatrixXd>& X, const Eigen::Ref<const Eigen::VectorXd>& y,
            const Eigen::Ref<const Eigen::VectorXd>& sample_weight, const Eigen::Ref<const Eigen::MatrixXd>& held_X,
            const Eigen::Ref<const Eigen::VectorXd>& held_y, const Eigen::Ref<const Eigen::VectorXd>& held_weight);

    // The answer to one request (see PartAsk). Throws std::invalid_argument
    // for a request it cannot answer, std::logic_error out of order.
    Arrays handle(const PartRequest& request);

private:
    double weight(Eigen::Index i) const { return sw_.size() > 0 ? sw_[i] : 1.0; }
    Arrays column_sums() const;
    Arrays column_spreads(const Eigen::VectorXd& center) const;
    Arrays column_summaries(const Eigen::VectorXd& center, const Eigen::VectorXd& scale, std::size_t limit) const;
    Arrays values_below_edges(const Arrays& data) const;
    Arrays set_layout(const Arrays& layout);
    Arrays label_sums(std::int32_t outputs) const;
    Arrays begin_stage(std::int32_t output, std::int32_t objective, bool newton);
    Arrays level_stats(const Arrays& moves, std::size_t width, const Eigen::VectorXd& asked);
    void move_rows(const Arrays& moves);
    // The totals (n, s1, s2, lo, hi) of the rows' split target, without bins.
    orma::SquaredErrorStats totals_of(const std::vector<std::int32_t>& rows) const;
    Arrays partition_sums(const Arrays& moves);
    Arrays partition_means(const Arrays& data);
    Arrays partition_moments(const Arrays& data);
    Arrays apply_stage(const Arrays& data);
    void apply_held_out(std::int32_t output, double learning_rate, const Arrays& data);
    Arrays losses(std::int32_t objective) const;
    Arrays target_sums() const;
    // The row's design value of column j, a missing value replaced by its
    // partition's fill value.
    double filled(Eigen::Index i, Eigen::Index j) const;

    // Row-major: every stage reads the rows one by one.
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> X_;
    Eigen::VectorXd y_;
    Eigen::VectorXd sw_;  // empty: unit weights
    std::vector<std::uint8_t> row_missing_;
    // The bins of the fit.
    std::int32_t n_bins_ = 0;
    bool bin_squares_ = true;  // whether the level statistics keep sums of squares
    std::vector<std::int32_t> binned_;
    std::vector<std::int32_t> binary_;
    orma::CodeMatrix codes_;  // n x binned
    // Where every row lies relative to the binary features' thresholds
    // (binary_left, n x binary: 1 left, 0 right, kBinaryMissing), without
    // threshold positions: built once with the bins, read by every level.
    orma::SplitTables tables_;
    Eigen::VectorXd center_;  // the whitening of the fit
    Eigen::VectorXd scale_;
    // The fit's state.
    Eigen::MatrixXd F_;                   // running scores, one column per output
    Eigen::MatrixXd round_scores_;        // the scores at the start of the round
    Eigen::VectorXd target_;              // the stage's split target
    Eigen::VectorXd fit_target_;          // what the partition models fit
    Eigen::VectorXd fit_weight_;          // their row weights (empty: unit)
    std::vector<std::int32_t> position_;  // node of the level per row, -1 once in a leaf
    std::vector<std::int32_t> leaf_;      // leaf id per row
    std::int32_t n_leaves_ = 0;
    Eigen::MatrixXd fill_;  // per partition, per column (leaf x width)
    // Held-out rows: their running scores come from the stages as the
    // fitted model holds them (routed by the thresholds, not the bins).
    Eigen::MatrixXd held_X_;
    Eigen::VectorXd held_y_;
    Eigen::VectorXd held_w_;  // empty: unit weights
    Eigen::MatrixXd held_F_;
    FittedModel held_model_;
};

}  // namespace tessaform
