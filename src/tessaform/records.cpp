/*
 * Joins a record's fields into one line of text, integers through std::to_string, doubles and
 * flags through the two formatters here.
 */
#include "tessaform/records.hpp"

#include <cstdio>

namespace tessaform {

std::string format_fixed(double value) {
    // "%f" of a large magnitude has hundreds of digits: size the buffer first.
    const int length = std::snprintf(nullptr, 0, "%f", value);
    std::string text(static_cast<std::size_t>(length), '\0');
    // The + 1 makes room for the terminating null, which lands on the string's own; without it the
    // last decimal would be cut off.
    std::snprintf(text.data(), text.size() + 1, "%f", value);
    return text;
}

const char* format_bool(bool value) { return value ? "True" : "False"; }

// Six decimals at most: a rate of 0.1 reads lr=0.100000, an alpha of 1e-7 reads alpha=0.000000.
std::string repr(const TessaformConfig& cfg) {
    return "<TessaformConfig n_rounds=" + std::to_string(cfg.n_rounds) + " lr=" + format_fixed(cfg.learning_rate) +
           " alpha=" + format_fixed(cfg.alpha) + " y_weight=" + format_fixed(cfg.y_weight) + ">";
}

std::string repr(const PartitionCoeffs& coeffs) {
    return "<PartitionCoeffs pid=" + std::to_string(coeffs.partition_id) + " n=" + std::to_string(coeffs.n_samples) +
           " fallback=" + format_bool(coeffs.fallback) + ">";
}

}  // namespace tessaform
