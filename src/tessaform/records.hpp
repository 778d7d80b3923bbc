// The two plain records that cross the boundary between Python and the
// native models: the estimator configuration and the outward copy of one
// partition's linear model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessaform {

// Every setting of an estimator. A plain value type without validation: each
// field is interpreted (and out-of-range values handled) where it is read.
struct TessaformConfig {
    std::int32_t n_rounds = 20;
    double learning_rate = 0.1;
    double y_weight = 0.5;
    std::int32_t orma_min_samples_leaf = -1;
    std::int32_t orma_n_partitions = -1;
    std::string base_learner = "ridge";
    double alpha = 1.0;
    std::int32_t min_samples_partition = 5;
    std::int32_t partition_inner_rounds = 1;
    std::int32_t orma_inner_rounds = 1;
    std::int32_t refit_interval = 0;
    std::string orma_model = "orma";
    bool use_coop_weights = false;
    bool use_t_feature = false;
    std::int32_t random_state = 42;  // kept for callers; fitting draws no random numbers
};

// Snapshot of one partition's model in one stage, with its training row count.
struct PartitionCoeffs {
    std::int32_t partition_id = 0;
    std::vector<double> coef;
    double intercept = 0.0;
    bool fallback = false;
    std::int32_t n_samples = 0;
};

// A double as C's "%f" writes it (fixed point, six decimals, no exponent).
std::string format_fixed(double value);

// "True" or "False", as Python spells booleans.
const char* format_bool(bool value);

std::string repr(const TessaformConfig& cfg);
std::string repr(const PartitionCoeffs& coeffs);

}  // namespace tessaform
