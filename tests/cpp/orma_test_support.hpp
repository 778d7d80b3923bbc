// Helpers shared by the ORMA partitioner tests: exception checks, a small
// deterministic number generator for fixtures and plain reference versions
// of the statistics the tests compare against.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include <Eigen/Dense>

namespace orma_test {

// Runs fn and checks that it throws exactly Ex (not a subclass, not another
// type) with exactly `message`.
template <class Ex, class Fn>
void expect_throw_exact(Fn&& fn, const std::string& message) {
    try {
        fn();
        ADD_FAILURE() << "expected " << typeid(Ex).name() << " \"" << message
                      << "\", nothing was thrown";
    } catch (const std::exception& e) {
        EXPECT_TRUE(typeid(e) == typeid(Ex))
            << "expected " << typeid(Ex).name() << ", got " << typeid(e).name() << ": " << e.what();
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// Runs fn, checks that it throws exactly Ex and returns the message.
template <class Ex, class Fn>
std::string thrown_message(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        EXPECT_TRUE(typeid(e) == typeid(Ex))
            << "expected " << typeid(Ex).name() << ", got " << typeid(e).name() << ": " << e.what();
        return e.what();
    }
    ADD_FAILURE() << "expected " << typeid(Ex).name() << ", nothing was thrown";
    return {};
}

// Deterministic pseudo-random doubles (64-bit LCG, top 53 bits), so that the
// fixtures are the same on every platform.
class Lcg {
public:
    explicit Lcg(std::uint64_t seed) : state_(seed * 2862933555777941757ULL + 3037000493ULL) {}
    double uniform() {  // in [0, 1)
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state_ >> 11) * (1.0 / 9007199254740992.0);
    }
    double normal() {  // Box-Muller
        const double u1 = 1.0 - uniform();
        const double u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }

private:
    std::uint64_t state_;
};

inline Eigen::MatrixXd normal_matrix(Eigen::Index n, Eigen::Index d, std::uint64_t seed) {
    Lcg g(seed);
    Eigen::MatrixXd X(n, d);
    for (Eigen::Index j = 0; j < d; ++j)
        for (Eigen::Index i = 0; i < n; ++i) X(i, j) = g.normal();
    return X;
}

// Reference population standardisation, written out element by element.
inline std::vector<double> ref_standardize(const std::vector<double>& v) {
    double sum = 0.0;
    for (double x : v) sum += x;
    const double mean = sum / static_cast<double>(v.size());
    double ss = 0.0;
    for (double x : v) ss += (x - mean) * (x - mean);
    double sd = std::sqrt(ss / static_cast<double>(v.size()));
    if (sd < 1e-8) sd = 1.0;
    std::vector<double> out;
    for (double x : v) out.push_back((x - mean) / sd);
    return out;
}

inline std::vector<double> to_std(const Eigen::VectorXd& v) {
    return std::vector<double>(v.data(), v.data() + v.size());
}

inline Eigen::VectorXd to_eigen(const std::vector<double>& v) {
    return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

inline void expect_near_all(const Eigen::VectorXd& got, const std::vector<double>& want, double tol) {
    ASSERT_EQ(got.size(), static_cast<Eigen::Index>(want.size()));
    for (Eigen::Index i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], want[static_cast<std::size_t>(i)], tol) << "at index " << i;
    }
}

// Checks the partition-id invariants: ids lie in 0 ... n_leaves - 1, every id
// in that range is used, and every partition holds at least min_rows rows.
inline void expect_dense_ids(const std::vector<std::int32_t>& ids, std::int32_t n_leaves,
                             std::int64_t min_rows) {
    ASSERT_GE(n_leaves, 1);
    std::vector<std::int64_t> counts(static_cast<std::size_t>(n_leaves), 0);
    for (const std::int32_t id : ids) {
        ASSERT_GE(id, 0);
        ASSERT_LT(id, n_leaves);
        ++counts[static_cast<std::size_t>(id)];
    }
    for (std::size_t k = 0; k < counts.size(); ++k) {
        EXPECT_GE(counts[k], n_leaves == 1 ? std::int64_t{1} : min_rows) << "partition " << k;
    }
}

}  // namespace orma_test
