// The messages of a fit over rows held in parts (by separate processes): a
// driver asks every part the same question and combines their answers, in
// part order. A message is a kind and a list of vectors of doubles (counts,
// indices and flags as whole numbers, exact far beyond any row count), so
// that any transport (a Dask task, a test's loop) carries it as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Dense>

namespace tessaform {

using Arrays = std::vector<Eigen::VectorXd>;

enum class PartAsk : std::int32_t {
    // -> [rows, weight]: the part's rows and their total sample weight.
    Size = 0,
    // -> [w, s] per column: weight and weighted sum of the non-missing values.
    ColumnSums = 1,
    // [center] -> [q]: per column, the weighted sum of (x - center)^2 over non-missing values.
    ColumnSpreads = 2,
    // [center, scale, [limit]] -> per column [distinct whitened values,
    // their weights, missing flag]; a column of more than `limit` distinct
    // values sends a sketch of at most `limit` of them instead, each point
    // carrying the weight of the values up to it since the previous point.
    ColumnSummaries = 3,
    // [n_bins, missing codes?, binned features, binary features, binary thresholds,
    //  then per binned feature its edges] -> []: the part bins its rows.
    SetLayout = 4,
    // [n_outputs] -> [s]: per output, the weighted sum of the targets (per
    // class for softmax, the weight of its rows), then the total weight.
    LabelSums = 5,
    // [base scores] -> []: the running scores start there.
    Start = 6,
    // [output, objective, newton] -> [W, S, Q]: the stage's residuals become
    // the split target; its weight, weighted sum and the weighted sum of
    // squared deviations from the part's own mean S / W (0 without weight).
    BeginStage = 7,
    // [mean, sd] -> [W, S, Q]: the split target standardised; the same sums.
    StandardizeTarget = 8,
    // [width, asked, moves of the previous level] -> per node of the level
    // [binned, binary, (n, s1, s2, lo, hi)]: its squared-error statistics,
    // the bins as (count, sum, sum of squares) without SquaredErrorStats'
    // padding. `asked` per node: 0 nothing (three empty arrays), 1 the
    // totals only (two empty arrays, then the totals), 2 everything.
    LevelStats = 9,
    // [moves of the last level, [leaf count]] -> per partition (leaf id
    // ascending over all leaves): [rows, size, per column weight and
    // weighted sum of non-missing values].
    PartitionSums = 10,
    // [fill values, leaf count x width] -> per partition [W, per column sum
    // of w x, sum of w r, per column min, per column max] over the filled design.
    PartitionMeans = 11,
    // [x means, y means] -> per partition [xx (width x width), xy].
    PartitionMoments = 12,
    // [output, learning rate, per partition: fallback, intercept, coef,
    //  lower, upper, and with held-out rows the stage's tree: per node its
    //  feature, threshold, left, right, leaf flag, leaf id, missing left]
    //  -> []: the stage's output added to the running scores of the rows
    //  (routed by their bins) and of the held-out rows (routed by the tree).
    ApplyStage = 13,
    // [binned features, then per binned feature its edges] -> per binned
    // feature, for each edge the largest whitened value below it (-inf
    // where none).
    ValuesBelowEdges = 14,
    // [] -> per output, the running scores of the part's rows.
    Scores = 15,
    // [objective] -> [loss sum, weight, held-out loss sum, held-out weight]:
    // the weighted loss of the running scores over the rows and over the
    // held-out rows.
    Losses = 16,
    // Several requests in one message, answered in order (see batch_request).
    Batch = 17,
};

struct PartRequest {
    PartAsk ask;
    Arrays data;
};

// Message arrays of a few values, of a vector of doubles and of whole numbers.
inline Eigen::VectorXd message_values(std::initializer_list<double> v) {
    Eigen::VectorXd out(static_cast<Eigen::Index>(v.size()));
    Eigen::Index k = 0;
    for (const double x : v) out[k++] = x;
    return out;
}

template <class Number>
Eigen::VectorXd message_array(const std::vector<Number>& v) {
    Eigen::VectorXd out(static_cast<Eigen::Index>(v.size()));
    for (std::size_t k = 0; k < v.size(); ++k) out[static_cast<Eigen::Index>(k)] = static_cast<double>(v[k]);
    return out;
}

// A message's arrays as one array of values and one of lengths (a
// transport then carries two arrays, whatever the message).
struct PackedArrays {
    Eigen::VectorXd values;
    std::vector<std::int64_t> lengths;
};
PackedArrays packed(const Arrays& arrays);
// The arrays of a packed message (std::invalid_argument where the lengths
// do not add up to the values). The values and lengths are read byte by
// byte: a transport may hand over buffers at any address.
Arrays unpacked(const void* values, std::size_t n_values, const void* lengths, std::size_t n_lengths);

// A batch of requests as one message: its first array holds each request's
// kind and array count, the requests' arrays follow in order. A batch does
// not hold batches.
PartRequest batch_request(const std::vector<PartRequest>& requests);
// The requests of a batch (std::invalid_argument for a malformed one).
std::vector<PartRequest> batch_requests(const Arrays& data);
// The answers of a batch's requests as one answer: the answers' array
// counts first, their arrays after them.
Arrays batch_answer(const std::vector<Arrays>& answers);
// The answers of a batch of `count` requests out of its answer
// (std::invalid_argument for a malformed one).
std::vector<Arrays> batch_answers(const Arrays& answer, std::size_t count);

}  // namespace tessaform
