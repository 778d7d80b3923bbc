// Inputs that cannot be meant are refused by fit before anything changes:
// loop counts that would keep a fit running for days or exhaust memory,
// non-finite rates, a y_weight that no 32-bit float can hold, and more rows
// than the fit can index.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "test_support.hpp"

using tessaform::TessaformClassifier;
using tessaform::TessaformConfig;
using tessaform::TessaformRegressor;
using test_support::expect_throw_exact;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
const double kFloatMax = static_cast<double>(std::numeric_limits<float>::max());

struct Case {
    std::function<void(TessaformConfig&)> set;
    std::string message;
};

const Case kRefused[] = {
    {[](TessaformConfig& c) { c.n_rounds = 1'000'001; }, "n_rounds must be <= 1000000, got 1000001"},
    {[](TessaformConfig& c) { c.n_rounds = kInt32Max; }, "n_rounds must be <= 1000000, got 2147483647"},
    {[](TessaformConfig& c) { c.orma_inner_rounds = 31; }, "orma_inner_rounds must be <= 30, got 31"},
    {[](TessaformConfig& c) { c.orma_inner_rounds = kInt32Max; }, "orma_inner_rounds must be <= 30, got 2147483647"},
    {[](TessaformConfig& c) { c.partition_inner_rounds = 10'001; },
     "partition_inner_rounds must be <= 10000, got 10001"},
    {[](TessaformConfig& c) { c.partition_inner_rounds = kInt32Max; },
     "partition_inner_rounds must be <= 10000, got 2147483647"},
    {[](TessaformConfig& c) { c.learning_rate = kNaN; }, "learning_rate must be finite, got nan"},
    {[](TessaformConfig& c) { c.learning_rate = -kInf; }, "learning_rate must be finite, got -inf"},
    {[](TessaformConfig& c) { c.alpha = kInf; }, "alpha must be finite, got inf"},
    {[](TessaformConfig& c) { c.alpha = kNaN; }, "alpha must be finite, got nan"},
    {[](TessaformConfig& c) { c.y_weight = kNaN; },
     "y_weight must be finite and within the range of a 32-bit float, got nan"},
    {[](TessaformConfig& c) { c.y_weight = -kInf; },
     "y_weight must be finite and within the range of a 32-bit float, got -inf"},
    {[](TessaformConfig& c) { c.y_weight = 1e300; },
     "y_weight must be finite and within the range of a 32-bit float, got 1e+300"},
    {[](TessaformConfig& c) { c.y_weight = std::nextafter(kFloatMax, kInf); },
     "y_weight must be finite and within the range of a 32-bit float, got 3.402823466385289e+38"},
};

struct Data {
    Eigen::MatrixXd X = test_support::normal_matrix(120, 3, 5);
    Eigen::VectorXd y = test_support::smooth_target(X, 6);
};

template <class Model>
void check_refused(const Data& d, const Eigen::VectorXd& y) {
    for (const Case& c : kRefused) {
        SCOPED_TRACE(c.message);
        TessaformConfig cfg = test_support::small_config(2);
        c.set(cfg);
        Model unfitted(cfg);
        expect_throw_exact<std::invalid_argument>([&] { unfitted.fit(d.X, y); }, c.message);
        EXPECT_FALSE(unfitted.is_fitted());
        EXPECT_EQ(unfitted.n_stages(), 0u);
        EXPECT_EQ(unfitted.base_score(), 0.0);
        // Refused whatever the data: the settings are checked first.
        expect_throw_exact<std::invalid_argument>([&] { unfitted.fit(Eigen::MatrixXd(0, 0), Eigen::VectorXd(0)); },
                                                  c.message);
    }
}

}  // namespace

TEST(Hardening, SettingsThatCannotBeMeantAreRefusedBeforeAnythingChanges) {
    const Data d;
    check_refused<TessaformRegressor>(d, d.y);
    check_refused<TessaformClassifier>(d, test_support::labels_of(d.y));
}

TEST(Hardening, TheLimitsThemselvesAreAccepted) {
    const Data d;
    // Thirty partitioners per round.
    TessaformConfig inner = test_support::small_config(1);
    inner.orma_inner_rounds = 30;
    TessaformRegressor many(inner);
    many.fit(d.X.topRows(30), d.y.head(30));  // too few rows to split: one partition each
    EXPECT_EQ(many.model()->stages[0].trees.size(), 30u);

    // Ten thousand inner fits per partition.
    TessaformConfig partition = test_support::small_config(1);
    partition.partition_inner_rounds = 10'000;
    partition.orma_n_partitions = 2;
    TessaformRegressor deep(partition);
    deep.fit(d.X, d.y);
    EXPECT_TRUE(deep.predict(d.X).allFinite());

    // The extremes of a float for y_weight.
    for (const double w : {kFloatMax, -kFloatMax}) {
        TessaformConfig cfg = test_support::small_config(1);
        cfg.y_weight = w;
        TessaformRegressor m(cfg);
        m.fit(d.X, d.y);
        EXPECT_EQ(m.n_stages(), 1u);
        EXPECT_EQ(tessaform::partitioner_params(m.options()).y_weight, static_cast<float>(w));
    }

    // A million rounds pass the check; the one-row data then stops the fit.
    TessaformConfig rounds = test_support::small_config(1'000'000);
    TessaformRegressor most(rounds);
    expect_throw_exact<std::invalid_argument>([&] { most.fit(d.X.topRows(1), d.y.head(1)); },
                                              "Need at least 2 samples");
}

TEST(Hardening, MoreRowsThanA32BitIndexIsRefused) {
    // Rows are indexed with 32-bit ints in the fit. A matrix of no columns
    // has that many rows without holding any memory.
    const Eigen::Index rows = Eigen::Index{1} << 31;
    const Eigen::MatrixXd X(rows, 0);
    for (const std::int32_t rounds : {0, 1}) {
        TessaformRegressor m(test_support::small_config(rounds));
        expect_throw_exact<std::invalid_argument>([&] { m.fit(X, Eigen::VectorXd(0)); },
                                                  "X has 2147483648 rows, more than a fit can take (2147483647)");
        EXPECT_FALSE(m.is_fitted());
    }
}
