// Fits and predicts one boosted regressor on Friedman #1 data, for profiling
// the native code with perf or callgrind without the Python layer:
//   profile_fit <n_rows> [n_rounds] [orma_model]
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tessaform/model.hpp"

namespace {

// Deterministic uniform numbers (64-bit LCG) so every run profiles the same data.
struct Lcg {
    std::uint64_t state = 88172645463325252ULL;
    double next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
    }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const Eigen::Index n = argc > 1 ? static_cast<Eigen::Index>(std::atof(argv[1])) : 100000;
    tessaform::TessaformConfig cfg;
    cfg.n_rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    if (argc > 3) cfg.orma_model = argv[3];

    Lcg g;
    Eigen::MatrixXd X(n, 10);
    for (Eigen::Index j = 0; j < 10; ++j)
        for (Eigen::Index i = 0; i < n; ++i) X(i, j) = g.next();
    Eigen::VectorXd y(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        y[i] = 10.0 * std::sin(M_PI * X(i, 0) * X(i, 1)) + 20.0 * (X(i, 2) - 0.5) * (X(i, 2) - 0.5) +
               10.0 * X(i, 3) + 5.0 * X(i, 4) + (g.next() - 0.5);
    }

    tessaform::TessaformRegressor model(cfg);
    auto start = std::chrono::steady_clock::now();
    model.fit(X, y);
    const double fit_seconds = seconds_since(start);
    start = std::chrono::steady_clock::now();
    const Eigen::VectorXd p = model.predict(X);
    const double predict_seconds = seconds_since(start);
    std::printf("n=%ld rounds=%d fit %.3fs predict %.3fs mse %.4f\n", static_cast<long>(n), cfg.n_rounds,
                fit_seconds, predict_seconds, (p - y).squaredNorm() / static_cast<double>(n));
    return 0;
}
