// A fit over rows held in parts, each answering only with sums over its
// rows, gives the model a fit over all the rows gives.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tessaform/booster.hpp"
#include "tessaform/parts_fit.hpp"
#include "tessaform/row_part.hpp"
#include "test_support.hpp"

using tessaform::BoostOptions;
using tessaform::FittedModel;
using tessaform::Objective;

namespace {

// The parts in this process, asked one after another.
class LocalParts : public tessaform::PartsAccess {
public:
    std::vector<tessaform::RowPart> parts;
    std::vector<tessaform::Arrays> ask(const tessaform::PartRequest& request) override {
        std::vector<tessaform::Arrays> answers;
        for (tessaform::RowPart& part : parts) answers.push_back(part.handle(request));
        return answers;
    }
};

// Rows cut into parts of uneven sizes at the given row indices.
LocalParts cut(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::VectorXd& w,
               const std::vector<Eigen::Index>& at) {
    LocalParts out;
    for (std::size_t k = 0; k + 1 < at.size(); ++k) {
        const Eigen::Index first = at[k];
        const Eigen::Index count = at[k + 1] - at[k];
        out.parts.emplace_back(X.middleRows(first, count),
                               y.segment(first, count),
                               w.size() > 0 ? Eigen::VectorXd(w.segment(first, count)) : Eigen::VectorXd());
    }
    return out;
}

struct Case {
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
};

Case data(Objective objective, Eigen::Index n, std::uint64_t seed, bool with_missing = true) {
    Case c{test_support::normal_matrix(n, 5, seed), Eigen::VectorXd(n)};
    test_support::Lcg g(seed + 1);
    for (Eigen::Index i = 0; i < n; ++i) {
        c.X(i, 3) = std::round(2.0 * c.X(i, 3));  // repeated values
        c.X(i, 4) = c.X(i, 4) > 0.3 ? 1.0 : 0.0;  // binary
        if (with_missing && i % 11 == 2) c.X(i, 1) = std::numeric_limits<double>::quiet_NaN();
        const double x1 = std::isnan(c.X(i, 1)) ? 0.7 : c.X(i, 1);
        const double s = 2.0 * std::sin(c.X(i, 0)) + x1 * c.X(i, 4) + 0.5 * c.X(i, 3) + 0.3 * g.normal();
        c.y[i] = objective == Objective::SquaredError ? s
                 : objective == Objective::Logistic   ? (s > 0.2 ? 1.0 : 0.0)
                                                      : (s < -0.8 ? 0.0 : (s < 0.9 ? 1.0 : 2.0));
    }
    return c;
}

// The options the fit over parts takes: the engine's, without pruning.
BoostOptions parts_options() {
    BoostOptions o;
    o.prune_partitions = false;
    return o;
}

// The options of the agreement tests: a low gain threshold, so that the
// trees of a few hundred rows have several levels.
BoostOptions options(Objective objective, std::int32_t rounds) {
    BoostOptions o = parts_options();
    o.objective = objective;
    o.n_classes = objective == Objective::Softmax ? 3 : 0;
    o.n_rounds = rounds;
    o.n_jobs = 1;
    o.min_split_gain = 2.0;
    return o;
}

void expect_same_model(const FittedModel& got, const FittedModel& want, const Eigen::MatrixXd& X) {
    ASSERT_EQ(got.stages.size(), want.stages.size());
    ASSERT_EQ(got.n_outputs(), want.n_outputs());
    for (std::size_t k = 0; k < want.n_outputs(); ++k) {
        EXPECT_NEAR(got.base_scores[k], want.base_scores[k], 1e-12 * (1.0 + std::abs(want.base_scores[k])));
    }
    for (std::size_t s = 0; s < want.stages.size(); ++s) {
        SCOPED_TRACE("stage " + std::to_string(s));
        const auto& a = got.stages[s].trees.at(0).nodes;
        const auto& b = want.stages[s].trees.at(0).nodes;
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t k = 0; k < b.size(); ++k) {
            EXPECT_EQ(a[k].feature, b[k].feature);
            EXPECT_EQ(a[k].leaf_id, b[k].leaf_id);
            EXPECT_EQ(a[k].missing_left, b[k].missing_left);
            EXPECT_NEAR(a[k].threshold, b[k].threshold, 1e-12 * (1.0 + std::abs(b[k].threshold)));
        }
        ASSERT_EQ(got.stages[s].partitions.size(), want.stages[s].partitions.size());
        for (std::size_t p = 0; p < want.stages[s].partitions.size(); ++p) {
            EXPECT_EQ(got.stages[s].partitions[p].n_samples, want.stages[s].partitions[p].n_samples);
            EXPECT_EQ(got.stages[s].partitions[p].fit.fallback, want.stages[s].partitions[p].fit.fallback);
        }
    }
    const Eigen::MatrixXd a = got.predict_scores(X);
    const Eigen::MatrixXd b = want.predict_scores(X);
    EXPECT_LT((a - b).cwiseAbs().maxCoeff(), 1e-9 * (1.0 + b.cwiseAbs().maxCoeff()));
}

// The parts' running scores, added stage by stage over the rows the parts
// routed by their bins, are the model's predictions, which route the rows
// by the thresholds: the thresholds divide the rows as the bins did.
void expect_scores_are_predictions(LocalParts& parts, const FittedModel& model, const Eigen::MatrixXd& X) {
    const std::vector<tessaform::Arrays> scores = parts.ask({tessaform::PartAsk::Scores, {}});
    const Eigen::MatrixXd predicted = model.predict_scores(X);
    Eigen::Index row = 0;
    for (const tessaform::Arrays& part : scores) {
        const Eigen::Index count = part.at(0).size();
        for (std::size_t k = 0; k < part.size(); ++k) {
            EXPECT_TRUE(
                test_support::same_bits(part[k], predicted.col(static_cast<Eigen::Index>(k)).segment(row, count)));
        }
        row += count;
    }
    EXPECT_EQ(row, X.rows());
}

}  // namespace

TEST(PartsFit, PartsGiveTheModelOfAllRows) {
    for (const Objective objective : {Objective::SquaredError, Objective::Logistic, Objective::Softmax}) {
        for (const auto& [weighted, with_missing] :
             {std::pair{false, true}, std::pair{true, true}, std::pair{false, false}, std::pair{true, false}}) {
            SCOPED_TRACE(std::string(tessaform::name_of(objective)) + (weighted ? " weighted" : "") +
                         (with_missing ? " with missing values" : ""));
            const Case c = data(objective, 700, 111, with_missing);
            Eigen::VectorXd w;
            if (weighted) {
                test_support::Lcg g(112);
                w.resize(c.X.rows());
                for (Eigen::Index i = 0; i < w.size(); ++i) w[i] = 0.5 + 2.0 * g.uniform();
            }
            const BoostOptions o = options(objective, 4);
            const Eigen::Ref<const Eigen::VectorXd> wref(w);
            const FittedModel want = *tessaform::fit_model(o, c.X, c.y, weighted ? &wref : nullptr).model;
            ASSERT_GT(want.stages[0].trees[0].n_leaves, 3);
            // An empty part, a small one and two large ones.
            LocalParts parts = cut(c.X, c.y, w, {0, 0, 23, 400, c.X.rows()});
            const FittedModel got = tessaform::fit_parts(o, weighted, parts);
            expect_same_model(got, want, c.X);
            expect_scores_are_predictions(parts, got, c.X);
        }
    }
}

TEST(PartsFit, RefusesOptionsItDoesNotTake) {
    BoostOptions o = parts_options();
    o.orma_model = tessaform::PartitionerModel::Tira;
    EXPECT_THROW(tessaform::check_parts_options(o), std::invalid_argument);
    o = parts_options();
    o.y_weight = 0.5;
    EXPECT_THROW(tessaform::check_parts_options(o), std::invalid_argument);
    EXPECT_THROW(tessaform::check_parts_options(BoostOptions{}), std::invalid_argument);  // pruning
    EXPECT_NO_THROW(tessaform::check_parts_options(parts_options()));
}

// Columns of more distinct values than a part sends exactly are sketched:
// the bins are approximate quantiles, the thresholds still divide the rows
// as the bins do, and the model scores as the model of all rows does.
TEST(PartsFit, SketchedColumnsGiveBinsCloseToTheExactOnes) {
    const Case train = data(Objective::SquaredError, 2000, 141);
    const Case test = data(Objective::SquaredError, 2000, 143);
    BoostOptions o = parts_options();
    o.n_rounds = 10;
    o.n_jobs = 1;
    const FittedModel want = *tessaform::fit_model(o, train.X, train.y).model;
    LocalParts parts = cut(train.X, train.y, Eigen::VectorXd(), {0, 600, 1300, 2000});
    const FittedModel got = tessaform::fit_parts(o, false, parts, 64);
    expect_scores_are_predictions(parts, got, train.X);
    const auto r2 = [&](const FittedModel& m) {
        const Eigen::VectorXd e = m.predict_raw(test.X) - test.y;
        return 1.0 - e.squaredNorm() / (test.y.array() - test.y.mean()).square().sum();
    };
    EXPECT_GT(r2(want), 0.5);
    EXPECT_NEAR(r2(got), r2(want), 0.005);
    // The sketch changed the bins: this is not the exact model.
    EXPECT_FALSE(test_support::same_bits(got.predict_raw(test.X), want.predict_raw(test.X)));
}

namespace {

// The mean loss of raw scores, computed directly from their definitions.
double mean_loss(Objective objective, const Eigen::MatrixXd& F, const Eigen::VectorXd& y) {
    double total = 0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        if (objective == Objective::SquaredError) {
            total += 0.5 * (y[i] - F(i, 0)) * (y[i] - F(i, 0));
        } else if (objective == Objective::Logistic) {
            const double p = 1.0 / (1.0 + std::exp(-F(i, 0)));
            total -= y[i] == 1.0 ? std::log(p) : std::log(1.0 - p);
        } else {
            total -= F(i, static_cast<Eigen::Index>(y[i])) - std::log(F.row(i).array().exp().sum());
        }
    }
    return total / static_cast<double>(y.size());
}

}  // namespace

TEST(PartsFit, HeldOutRowsAreScoredAndTakeNoPartInTheFit) {
    for (const Objective objective : {Objective::SquaredError, Objective::Logistic, Objective::Softmax}) {
        SCOPED_TRACE(tessaform::name_of(objective));
        const Case c = data(objective, 700, 211);
        const Case held = data(objective, 150, 212);
        const BoostOptions o = options(objective, 5);
        LocalParts plain = cut(c.X, c.y, Eigen::VectorXd(), {0, 300, c.X.rows()});
        const FittedModel want = tessaform::fit_parts(o, false, plain);

        // The same rows, with the held-out rows spread over the parts (one
        // part holds none).
        LocalParts parts;
        parts.parts.emplace_back(c.X.topRows(300),
                                 c.y.head(300),
                                 Eigen::VectorXd(),
                                 held.X.topRows(100),
                                 held.y.head(100),
                                 Eigen::VectorXd());
        parts.parts.emplace_back(c.X.bottomRows(400),
                                 c.y.tail(400),
                                 Eigen::VectorXd(),
                                 held.X.bottomRows(50),
                                 held.y.tail(50),
                                 Eigen::VectorXd());
        std::vector<tessaform::RoundLosses> seen;
        const FittedModel got = tessaform::fit_parts(
            o, false, parts, tessaform::kExactColumnValues, [&](std::int32_t rounds, const tessaform::RoundLosses& l) {
                EXPECT_EQ(rounds, static_cast<std::int32_t>(seen.size()));
                seen.push_back(l);
                return rounds == 3;
            });
        // Stopped after round 3: the first three rounds of the model fitted
        // without held-out rows, to the bit.
        ASSERT_EQ(seen.size(), 4u);
        ASSERT_EQ(got.n_rounds(), 3u);
        FittedModel first = want;
        first.stages.resize(got.stages.size());
        EXPECT_TRUE(test_support::same_bits(got.predict_scores(c.X), first.predict_scores(c.X)));
        EXPECT_TRUE(test_support::same_bits(got.predict_scores(held.X), first.predict_scores(held.X)));
        // The losses reported are those of the model's predictions so far.
        for (std::size_t r = 0; r < seen.size(); ++r) {
            FittedModel so_far = got;
            so_far.stages.resize(r * got.n_outputs());
            EXPECT_NEAR(seen[r].train, mean_loss(objective, so_far.predict_scores(c.X), c.y), 1e-12);
            EXPECT_NEAR(seen[r].held_out, mean_loss(objective, so_far.predict_scores(held.X), held.y), 1e-12);
            EXPECT_EQ(seen[r].held_out_weight, 150.0);
        }
        EXPECT_LT(seen[3].train, seen[0].train);
    }
}
