// Fits and predicts one boosted model on Friedman #1 data (noise of sd 1, as in the benchmark; d features, the
// first five informative; the classifier learns whether the target exceeds
// its mean, the multiclass model which of ten equal ranges of the target
// holds it) with the package estimators' default options, for profiling
// the native code with perf or callgrind without the Python layer:
//   profile_fit <n_rows> [n_rounds] [orma_model] [d] [classifier|multiclass|regressor] [threads] [c|f]
// X is stored row by row (c, a C-ordered NumPy array: what the package
// usually hands the engine) or column by column (f).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tessaform/booster.hpp"
#include "tessaform/importance_sums.hpp"
#include "tessaform/options.hpp"

namespace {

// Deterministic uniform numbers (64-bit LCG) so every run profiles the same data.
struct Lcg {
    std::uint64_t state = 88172645463325252ULL;
    double next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
    }
    // A standard normal number (Box-Muller), the noise of make_friedman1(noise=1).
    double normal() {
        const double u = 1.0 - next();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * M_PI * next());
    }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const Eigen::Index n = argc > 1 ? static_cast<Eigen::Index>(std::atof(argv[1])) : 100000;
    tessaform::BoostOptions options;
    options.n_rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    if (argc > 3) options.orma_model = tessaform::parse_partitioner_model(argv[3]);
    const Eigen::Index d = argc > 4 ? std::max(5, std::atoi(argv[4])) : 10;
    const std::string kind = argc > 5 ? argv[5] : "regressor";
    const bool classifier = kind == "classifier";
    const bool multiclass = kind == "multiclass";
    if (classifier) options.objective = tessaform::Objective::Logistic;
    if (multiclass) options.objective = tessaform::Objective::Softmax, options.n_classes = 10;
    // TessaformRegressor's and TessaformClassifier's defaults where they
    // differ from the engine's.
    if (classifier || multiclass) {
        options.min_split_gain = 4.0;
        options.alpha = 10.0;
        options.constant_partitions = true;
        options.min_partition_hessian = 2.0;
    } else {
        options.min_split_gain = 2.0;
    }
    if (argc > 6) options.n_jobs = std::atoi(argv[6]);
    const bool row_major = argc <= 7 || std::string(argv[7]) != "f";

    Lcg g;
    Eigen::MatrixXd X(n, d);
    for (Eigen::Index j = 0; j < d; ++j)
        for (Eigen::Index i = 0; i < n; ++i) X(i, j) = g.next();
    Eigen::VectorXd y(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        y[i] = 10.0 * std::sin(M_PI * X(i, 0) * X(i, 1)) + 20.0 * (X(i, 2) - 0.5) * (X(i, 2) - 0.5) + 10.0 * X(i, 3) +
               5.0 * X(i, 4) + g.normal();
    }

    if (classifier) y = (y.array() > y.mean()).cast<double>().matrix();
    if (multiclass) {
        const double low = y.minCoeff();
        const double width = (y.maxCoeff() - low) / 10.0;
        for (Eigen::Index i = 0; i < n; ++i) y[i] = std::min(9.0, std::floor((y[i] - low) / width));
    }

    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    using Strides = Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>;
    const RowMajor X_rows = row_major ? RowMajor(X) : RowMajor();
    // The rows in place, as the package maps a C-ordered array (no copy).
    const Eigen::Map<const Eigen::MatrixXd, 0, Strides> by_rows(X_rows.data(), n, d, Strides(1, d));
    const tessaform::InputMatrix input = row_major ? tessaform::InputMatrix(by_rows) : tessaform::InputMatrix(X);
    auto start = std::chrono::steady_clock::now();
    const auto model = tessaform::fit_model(options, input, y).model;
    const double fit_seconds = seconds_since(start);
    const orma::Threads threads(orma::threads_for_jobs(options.n_jobs));
    start = std::chrono::steady_clock::now();
    Eigen::VectorXd p;
    if (multiclass) {
        // The predicted class, compared with the true one below.
        const Eigen::MatrixXd scores = model->predict_scores(input, threads);
        p.resize(n);
        for (Eigen::Index i = 0; i < n; ++i) scores.row(i).maxCoeff(&p[i]);
    } else {
        p = classifier ? model->predict_proba(input, threads) : model->predict_raw(input, threads);
    }
    const double predict_seconds = seconds_since(start);
    // The feature importances' sums over at most 10,000 of the training
    // rows (every k-th row here), as the package measures them after a fit.
    const Eigen::Index step = std::max<Eigen::Index>(1, n / 10000);
    const Eigen::Index sampled = (n + step - 1) / step;
    Eigen::MatrixXd X_sample(sampled, d);
    for (Eigen::Index i = 0; i < sampled; ++i) X_sample.row(i) = X.row(i * step);
    const RowMajor sample_rows(X_sample);
    const Eigen::Map<const Eigen::MatrixXd, 0, Strides> sample_by_rows(sample_rows.data(), sampled, d, Strides(1, d));
    start = std::chrono::steady_clock::now();
    const auto sums =
        tessaform::importance_sums(*model, tessaform::InputMatrix(sample_by_rows), nullptr, true, threads);
    const Eigen::VectorXd credits = tessaform::importance_credits(*model, sums);
    const double importance_seconds = seconds_since(start);
    std::size_t partitions = 0;
    for (const auto& stage : model->stages) partitions += stage.partitions.size();
    // A checksum of the predictions' bits: equal checksums before and after
    // a change of the engine mean (all but surely) the same model.
    std::uint64_t checksum = 1469598103934665603ULL;
    for (Eigen::Index i = 0; i < n; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, &p[i], sizeof bits);
        checksum = (checksum ^ bits) * 1099511628211ULL;
    }
    std::printf(
        "n=%ld d=%ld rounds=%d threads=%d fit %.3fs predict %.3fs importances %.4fs mse %.4f "
        "partitions/stage %.1f checksum %016llx\n",
        static_cast<long>(n),
        static_cast<long>(d),
        options.n_rounds,
        threads.count(),
        fit_seconds,
        predict_seconds,
        importance_seconds,
        (p - y).squaredNorm() / static_cast<double>(n),
        static_cast<double>(partitions) / static_cast<double>(std::max<std::size_t>(1, model->stages.size())),
        static_cast<unsigned long long>(checksum));
    return 0;
}
