// Fits and predicts one boosted model on Friedman #1 data (d features, the
// first five informative; the classifier learns whether the target exceeds
// its mean), for profiling the native code with perf or callgrind without
// the Python layer:
//   profile_fit <n_rows> [n_rounds] [orma_model] [d] [classifier]
#include <algorithm>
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
    const Eigen::Index d = argc > 4 ? std::max(5, std::atoi(argv[4])) : 10;
    const bool classifier = argc > 5 && std::string(argv[5]) == "classifier";

    Lcg g;
    Eigen::MatrixXd X(n, d);
    for (Eigen::Index j = 0; j < d; ++j)
        for (Eigen::Index i = 0; i < n; ++i) X(i, j) = g.next();
    Eigen::VectorXd y(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        y[i] = 10.0 * std::sin(M_PI * X(i, 0) * X(i, 1)) + 20.0 * (X(i, 2) - 0.5) * (X(i, 2) - 0.5) +
               10.0 * X(i, 3) + 5.0 * X(i, 4) + (g.next() - 0.5);
    }

    if (classifier) y = (y.array() > y.mean()).cast<double>().matrix();

    auto run = [&](auto&& model) {
        auto start = std::chrono::steady_clock::now();
        model.fit(X, y);
        const double fit_seconds = seconds_since(start);
        start = std::chrono::steady_clock::now();
        const Eigen::VectorXd p = model.predict(X);
        const double predict_seconds = seconds_since(start);
        std::printf("n=%ld d=%ld rounds=%d fit %.3fs predict %.3fs mse %.4f\n", static_cast<long>(n),
                    static_cast<long>(d), cfg.n_rounds, fit_seconds, predict_seconds,
                    (p - y).squaredNorm() / static_cast<double>(n));
    };
    if (classifier) {
        run(tessaform::TessaformClassifier(cfg));
    } else {
        run(tessaform::TessaformRegressor(cfg));
    }
    return 0;
}
