/*
 * Turns lists of vectors into flat messages and back, at two levels. Packing joins a message's
 * vectors into one value array plus a length array, while batching joins several requests or
 * answers into one vector list whose first vector says how to divide the rest. Each encoder has a
 * decoder that walks the same order with a running position and throws std::invalid_argument
 * unless the counts use up the input exactly. No state is kept between calls.
 */
#include "tessaform/part_messages.hpp"

#include <cstring>
#include <stdexcept>

namespace tessaform {

namespace {

std::size_t count_of(double v) {
    // The negated comparison also catches NaN, and it runs before the cast. A value of 2.5
    // truncates to 2, differs from itself and is refused.
    if (!(v >= 0.0) || v != static_cast<double>(static_cast<std::size_t>(v))) {
        throw std::invalid_argument("a batch message with a count that is not a whole number");
    }
    return static_cast<std::size_t>(v);
}

// Arrays [first, first + count) of `data`, checked against its end.
Arrays slice(const Arrays& data, std::size_t first, std::size_t count) {
    if (first + count > data.size()) throw std::invalid_argument("a batch message is shorter than its counts say");
    return Arrays(data.begin() + static_cast<std::ptrdiff_t>(first),
                  data.begin() + static_cast<std::ptrdiff_t>(first + count));
}

}  // namespace

PackedArrays packed(const Arrays& arrays) {
    PackedArrays out;
    // Sizes are summed first so that values is allocated once. Vectors of 2, 0 and 3 elements give
    // lengths [2, 0, 3] and five values, so empty vectors survive the round trip.
    Eigen::Index total = 0;
    for (const Eigen::VectorXd& a : arrays) {
        out.lengths.push_back(a.size());
        total += a.size();
    }
    out.values.resize(total);
    Eigen::Index at = 0;
    for (const Eigen::VectorXd& a : arrays) {
        out.values.segment(at, a.size()) = a;
        at += a.size();
    }
    return out;
}

Arrays unpacked(const void* values, std::size_t n_values, const void* lengths, std::size_t n_lengths) {
    const auto* value_bytes = static_cast<const unsigned char*>(values);
    const auto* length_bytes = static_cast<const unsigned char*>(lengths);
    Arrays out;
    out.reserve(n_lengths);
    std::size_t at = 0;
    for (std::size_t k = 0; k < n_lengths; ++k) {
        std::int64_t length = 0;
        std::memcpy(&length, length_bytes + k * sizeof(length), sizeof(length));
        // The sign is tested before the cast, which would turn a negative length into a huge one.
        // Since at never exceeds n_values, the subtraction cannot wrap.
        if (length < 0 || static_cast<std::size_t>(length) > n_values - at) {
            throw std::invalid_argument("a packed message's lengths do not match its values");
        }
        Eigen::VectorXd v(static_cast<Eigen::Index>(length));
        if (length > 0)
            std::memcpy(v.data(), value_bytes + at * sizeof(double), static_cast<std::size_t>(length) * sizeof(double));
        out.push_back(std::move(v));
        at += static_cast<std::size_t>(length);
    }
    if (at != n_values) throw std::invalid_argument("a packed message's lengths do not match its values");
    return out;
}

PartRequest batch_request(const std::vector<PartRequest>& requests) {
    Eigen::VectorXd heads(2 * static_cast<Eigen::Index>(requests.size()));
    // Element 0 holds the place of the heads, so the requests' arrays start at index 1.
    Arrays data{Eigen::VectorXd()};
    for (std::size_t k = 0; k < requests.size(); ++k) {
        if (requests[k].ask == PartAsk::Batch) throw std::invalid_argument("a batch does not hold batches");
        heads[static_cast<Eigen::Index>(2 * k)] = static_cast<double>(requests[k].ask);
        heads[static_cast<Eigen::Index>(2 * k + 1)] = static_cast<double>(requests[k].data.size());
        data.insert(data.end(), requests[k].data.begin(), requests[k].data.end());
    }
    data[0] = std::move(heads);
    return {PartAsk::Batch, std::move(data)};
}

std::vector<PartRequest> batch_requests(const Arrays& data) {
    // An empty first array is accepted and yields no requests.
    if (data.empty() || data[0].size() % 2 != 0) throw std::invalid_argument("a batch message without its heads");
    std::vector<PartRequest> out;
    std::size_t at = 1;
    // Heads [0, 0, 2, 1] give a Size request without arrays, then a ColumnSpreads request taking
    // data[1]; at ends at 2, the size data must have.
    for (Eigen::Index k = 0; k < data[0].size(); k += 2) {
        const std::size_t kind = count_of(data[0][k]);
        // Batch is the highest kind, so this bound refuses nested batches as well as unknown
        // kinds.
        if (kind >= static_cast<std::size_t>(PartAsk::Batch)) {
            throw std::invalid_argument("a batch message holds a request of unknown kind");
        }
        const std::size_t count = count_of(data[0][k + 1]);
        out.push_back({static_cast<PartAsk>(kind), slice(data, at, count)});
        at += count;
    }
    if (at != data.size()) throw std::invalid_argument("a batch message is longer than its counts say");
    return out;
}

Arrays batch_answer(const std::vector<Arrays>& answers) {
    Arrays out{Eigen::VectorXd(static_cast<Eigen::Index>(answers.size()))};
    for (std::size_t k = 0; k < answers.size(); ++k) {
        // Indexed afresh each round because the insert below may reallocate out.
        out[0][static_cast<Eigen::Index>(k)] = static_cast<double>(answers[k].size());
        out.insert(out.end(), answers[k].begin(), answers[k].end());
    }
    return out;
}

std::vector<Arrays> batch_answers(const Arrays& answer, std::size_t count) {
    // The caller's count must match the header, so that answer k belongs to request k.
    if (answer.empty() || static_cast<std::size_t>(answer[0].size()) != count) {
        throw std::invalid_argument("a batch answer does not answer every request of the batch");
    }
    std::vector<Arrays> out;
    std::size_t at = 1;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t n = count_of(answer[0][static_cast<Eigen::Index>(k)]);
        out.push_back(slice(answer, at, n));
        at += n;
    }
    if (at != answer.size()) throw std::invalid_argument("a batch answer is longer than its counts say");
    return out;
}

}  // namespace tessaform
