/*
 * Pins the default configuration and the exact text of the records' string forms. The fixed-point
 * formatter is tested on its own first, since the configuration's text shows its real numbers with
 * the same six decimals. The expected strings are compared whole, so a change in spacing, field
 * order or precision fails here.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tessaform/records.hpp"

using tessaform::PartitionCoeffs;
using tessaform::TessaformConfig;

TEST(TessaformConfig, DefaultsMatchDocumentedValues) {
    const TessaformConfig cfg;
    EXPECT_EQ(cfg.n_rounds, 20);
    EXPECT_EQ(cfg.learning_rate, 0.1);
    EXPECT_EQ(cfg.y_weight, 0.5);
    EXPECT_EQ(cfg.orma_min_samples_leaf, -1);
    EXPECT_EQ(cfg.orma_n_partitions, -1);
    EXPECT_EQ(cfg.base_learner, "ridge");
    EXPECT_EQ(cfg.alpha, 1.0);
    EXPECT_EQ(cfg.min_samples_partition, 5);
    EXPECT_EQ(cfg.partition_inner_rounds, 1);
    EXPECT_EQ(cfg.orma_inner_rounds, 1);
    EXPECT_EQ(cfg.refit_interval, 0);
    EXPECT_EQ(cfg.orma_model, "orma");
    EXPECT_FALSE(cfg.use_coop_weights);
    EXPECT_FALSE(cfg.use_t_feature);
    EXPECT_EQ(cfg.random_state, 42);
}

TEST(FormatFixed, WritesSixDecimalsWithoutExponent) {
    // Values below half of the last decimal, such as 1e-8, become zero, while 0.0000015000001 lies
    // just above a tie and rounds up. Infinity has no decimals.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.1, "0.100000"},
        {1.0, "1.000000"},
        {1e-8, "0.000000"},
        {250.0, "250.000000"},
        {-0.5, "-0.500000"},
        {1e-9, "0.000000"},
        {0.0000015000001, "0.000002"},  // rounds like printf
        {1e20, "100000000000000000000.000000"},
        {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tessaform::format_fixed(c.value), c.text);
    }
}

TEST(FormatFixed, HugeMagnitudeIsWrittenInFull) {
    const std::string text = tessaform::format_fixed(1e300);
    EXPECT_EQ(text.size(), 301u + 7u);  // 301 integer digits, ".000000"
    // Only the leading digits are compared, because 1e300 has no exact double and its later digits
    // are not all zero.
    EXPECT_EQ(text.substr(0, 2), "10");
    EXPECT_EQ(text.substr(text.size() - 7), ".000000");
}

TEST(TessaformConfig, ReprShowsFourFields) {
    TessaformConfig changed;
    changed.n_rounds = -3;
    changed.learning_rate = 0.5;
    // Too small for six decimals, so the text shows 0.000000 although the field is not zero.
    changed.alpha = 1e-9;
    changed.y_weight = 0.0;
    changed.base_learner = "lasso";  // not shown
    changed.random_state = 7;        // not shown
    const struct {
        const char* name;
        TessaformConfig cfg;
        const char* repr;
    } cases[] = {
        {"defaults", TessaformConfig{}, "<TessaformConfig n_rounds=20 lr=0.100000 alpha=1.000000 y_weight=0.500000>"},
        {"changed", changed, "<TessaformConfig n_rounds=-3 lr=0.500000 alpha=0.000000 y_weight=0.000000>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tessaform::repr(c.cfg), c.repr);
    }
}

TEST(PartitionCoeffs, Repr) {
    PartitionCoeffs c;
    c.partition_id = 3;
    c.n_samples = 17;
    // The coefficients and the intercept are set to show that they stay out of the text.
    c.coef = {1.0, 2.0};
    c.intercept = 4.0;
    EXPECT_EQ(tessaform::repr(c), "<PartitionCoeffs pid=3 n=17 fallback=False>");
    // The flag is written as True or False with a capital, unlike C++ stream output, and a
    // negative id is printed as it stands.
    c.fallback = true;
    c.partition_id = -1;
    c.n_samples = 0;
    EXPECT_EQ(tessaform::repr(c), "<PartitionCoeffs pid=-1 n=0 fallback=True>");
}
