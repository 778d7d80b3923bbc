// The Cholesky factor of a symmetric positive definite matrix, in place,
// the same to the last bit as Eigen's LLT gives it. Below 32 columns, where
// Eigen factors column by column, the same operations in the same order
// without the overhead of its dynamic-size products and of the norm it
// keeps for condition estimates: pruning factors one small matrix for
// every node of every tree. From 32 columns on, Eigen's own blocked LLT.
#pragma once

#include <cmath>

#include <Eigen/Dense>

namespace tessaform {

// Overwrites the lower triangle of P (read from it alone) with L, P = L L^T.
// Returns false where a pivot is not positive (P not positive definite),
// the columns from there on left as they are, as Eigen's LLT leaves them.
inline bool cholesky_lower_in_place(Eigen::Ref<Eigen::MatrixXd> P) {
    const Eigen::Index p = P.rows();
    constexpr Eigen::Index kBlockedFrom = 32;
    if (p >= kBlockedFrom) {
        const Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(P);  // factors P where it lies
        return llt.info() == Eigen::Success;
    }
    for (Eigen::Index k = 0; k < p; ++k) {
        double x = P(k, k);
        if (k > 0) {
            // |row k of L so far|^2, summed in order.
            double squares = P(k, 0) * P(k, 0);
            for (Eigen::Index j = 1; j < k; ++j) squares += P(k, j) * P(k, j);
            x -= squares;
        }
        if (x <= 0.0) return false;
        x = std::sqrt(x);
        P(k, k) = x;
        for (Eigen::Index i = k + 1; i < p; ++i) {
            if (k > 0) {
                // Row i of L so far times row k, from 0 and in order, then taken off.
                double dot = 0.0;
                for (Eigen::Index j = 0; j < k; ++j) dot += P(i, j) * P(k, j);
                P(i, k) -= dot;
            }
            P(i, k) /= x;
        }
    }
    return true;
}

}  // namespace tessaform
