// The logistic function shared by the classifier's loss and its predictions.
#pragma once

#include <cmath>

namespace tessaform {

// 1 / (e^-z + 1): very negative scores give 0 (the exponential overflows to
// infinity), very positive ones 1.
inline double sigmoid(double z) { return 1.0 / (std::exp(-z) + 1.0); }

}  // namespace tessaform
