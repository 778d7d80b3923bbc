// Messages of a fit over parts: batches and packed arrays keep every
// request and answer as it was, and the channel sends the requests it
// holds back before the next one, in one message.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "tessaform/part_messages.hpp"
#include "tessaform/parts_channel.hpp"
#include "tessaform/row_part.hpp"
#include "test_support.hpp"

namespace {

using tessaform::Arrays;
using tessaform::PartAsk;
using tessaform::PartRequest;

// Builds message data from nested braces, one array per inner list in the order given. An inner {}
// makes an array of length zero, which is not the same as a message without arrays; the tests
// below rely on telling the two apart.
Arrays arrays(std::initializer_list<std::vector<double>> list) {
    Arrays out;
    for (const std::vector<double>& v : list) out.push_back(tessaform::message_array(v));
    return out;
}

// The size check is an ASSERT because the loop indexes got by want's count. It leaves only this
// helper when it fails, so the calling test carries on with its next comparison.
void expect_same_arrays(const Arrays& got, const Arrays& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_TRUE(test_support::same_bits(got[k], want[k])) << k;
}

TEST(PartMessages, BatchesAndPackedArraysKeepTheirContents) {
    // The requests differ in shape: no arrays, several with an empty one among them, and a single
    // one. The boundaries between requests and between arrays must both survive the batch.
    const std::vector<PartRequest> requests{{PartAsk::Size, {}},
                                            {PartAsk::LevelStats, arrays({{3}, {2, 1, 0}, {}, {-1.5, 1e300}})},
                                            {PartAsk::Start, arrays({{0.25}})}};
    const PartRequest batch = tessaform::batch_request(requests);
    EXPECT_EQ(batch.ask, PartAsk::Batch);
    const std::vector<PartRequest> back = tessaform::batch_requests(batch.data);
    ASSERT_EQ(back.size(), requests.size());
    for (std::size_t k = 0; k < requests.size(); ++k) {
        EXPECT_EQ(back[k].ask, requests[k].ask);
        expect_same_arrays(back[k].data, requests[k].data);
    }

    // The second answer has no arrays at all while the third begins with an empty one, so only
    // recorded counts can show where one answer ends. The 3 passed below is the number of answers
    // expected back.
    const std::vector<Arrays> answers{arrays({{1, 2}}), {}, arrays({{}, {4, 5, 6}, {7}})};
    const std::vector<Arrays> answers_back = tessaform::batch_answers(tessaform::batch_answer(answers), 3);
    ASSERT_EQ(answers_back.size(), answers.size());
    for (std::size_t k = 0; k < answers.size(); ++k) expect_same_arrays(answers_back[k], answers[k]);

    const Arrays message = arrays({{}, {1.0, -0.0}, {}, {3.5}});
    const tessaform::PackedArrays p = tessaform::packed(message);
    EXPECT_EQ(p.values.size(), 3);
    // Empty arrays leave no trace in the joined values 1.0, -0.0, 3.5; only the zeros among the
    // lengths keep their places.
    EXPECT_EQ(p.lengths, (std::vector<std::int64_t>{0, 2, 0, 1}));
    expect_same_arrays(tessaform::unpacked(p.values.data(), 3, p.lengths.data(), 4), message);

    // Buffers at odd addresses (a transport's frames may start anywhere).
    std::vector<unsigned char> bytes(1 + 3 * sizeof(double) + 4 * sizeof(std::int64_t));
    // The values start at byte 1 and the lengths at byte 1 + 24 = 25, both odd. Copying bytewise
    // avoids writing through misaligned double or integer pointers.
    std::memcpy(bytes.data() + 1, p.values.data(), 3 * sizeof(double));
    std::memcpy(bytes.data() + 1 + 3 * sizeof(double), p.lengths.data(), 4 * sizeof(std::int64_t));
    expect_same_arrays(tessaform::unpacked(bytes.data() + 1, 3, bytes.data() + 1 + 3 * sizeof(double), 4), message);
}

TEST(PartMessages, MalformedBatchesAndPacksAreRefused) {
    // A batch may not hold another batch, even a well-formed one such as this.
    const PartRequest inner = tessaform::batch_request({{PartAsk::Size, {}}});
    EXPECT_THROW(tessaform::batch_request({inner}), std::invalid_argument);
    // A batch's counts must match its arrays, and its kinds must be known.
    EXPECT_THROW(tessaform::batch_requests(arrays({{7, 2}, {1}})), std::invalid_argument);
    // The first array holds a kind and an array count for each request. Above, a count of 2 meets
    // one array; here a count of 0 leaves one array over.
    EXPECT_THROW(tessaform::batch_requests(arrays({{7, 0}, {1}})), std::invalid_argument);
    EXPECT_THROW(tessaform::batch_requests(arrays({{17, 0}})), std::invalid_argument);
    // A kind without its count, then a count that is not whole.
    EXPECT_THROW(tessaform::batch_requests(arrays({{7}})), std::invalid_argument);
    EXPECT_THROW(tessaform::batch_requests(arrays({{7, 0.5}})), std::invalid_argument);
    // For answers the first array holds only counts: here two of them where three answers are
    // expected, then one that claims two arrays when a single one follows.
    EXPECT_THROW(tessaform::batch_answers(arrays({{1, 0}, {2}}), 3), std::invalid_argument);
    EXPECT_THROW(tessaform::batch_answers(arrays({{2}, {2}}), 1), std::invalid_argument);
    const std::vector<double> values{1, 2, 3};
    // With three values, a length of 2 leaves one unused and 2 + 2 runs past the end. The lengths
    // -1 and 4 do add up to 3, so comparing the total alone would let them through.
    for (const std::vector<std::int64_t>& lengths :
         {std::vector<std::int64_t>{2}, std::vector<std::int64_t>{2, 2}, std::vector<std::int64_t>{-1, 4}}) {
        EXPECT_THROW(tessaform::unpacked(values.data(), 3, lengths.data(), lengths.size()), std::invalid_argument);
    }
}

// Parts that record what reaches them and answer each request with its kind.
class RecordingParts : public tessaform::PartsAccess {
public:
    // A batch is recorded as one entry, so the size of this list counts messages, not the requests
    // inside them.
    std::vector<PartRequest> received;
    std::size_t parts = 2;
    std::vector<Arrays> ask(const PartRequest& request) override {
        received.push_back(request);
        // The answer names the request's kind and the part's index, which lets a test see from the
        // numbers alone whether answers were mixed up between requests or parts.
        const auto answer = [](const PartRequest& r, std::size_t part) {
            return arrays({{static_cast<double>(r.ask), static_cast<double>(part)}});
        };
        std::vector<Arrays> out;
        for (std::size_t p = 0; p < parts; ++p) {
            if (request.ask != PartAsk::Batch) {
                out.push_back(answer(request, p));
                continue;
            }
            // Each part answers a batch as one message: the inner requests are unpacked, answered
            // in order and packed again, so the channel can split them by position.
            std::vector<Arrays> each;
            for (const PartRequest& r : tessaform::batch_requests(request.data)) each.push_back(answer(r, p));
            out.push_back(tessaform::batch_answer(each));
        }
        return out;
    }
};

TEST(PartsChannel, WaitingRequestsTravelWithTheNextOneInOrder) {
    RecordingParts parts;
    tessaform::PartsChannel channel(parts);
    // Nothing waiting: the request goes as it is.
    std::vector<Arrays> got = channel.ask({PartAsk::Size, {}});
    ASSERT_EQ(parts.received.size(), 1u);
    EXPECT_EQ(parts.received[0].ask, PartAsk::Size);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1][0][1], 1.0);

    channel.later({PartAsk::Start, {}});
    channel.later({PartAsk::ApplyStage, {}});
    EXPECT_EQ(parts.received.size(), 1u);  // held back
    // Two held requests and two asked ones must arrive as a single message of four, the held ones
    // first.
    const std::vector<std::vector<Arrays>> all =
        channel.ask_all({{PartAsk::BeginStage, {}}, {PartAsk::LevelStats, {}}});
    ASSERT_EQ(parts.received.size(), 2u);
    const std::vector<PartRequest> sent = tessaform::batch_requests(parts.received[1].data);
    ASSERT_EQ(sent.size(), 4u);
    const PartAsk order[] = {PartAsk::Start, PartAsk::ApplyStage, PartAsk::BeginStage, PartAsk::LevelStats};
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(sent[k].ask, order[k]);
    // Only the asked requests' answers come back, [request][part].
    ASSERT_EQ(all.size(), 2u);
    for (std::size_t r = 0; r < 2; ++r) {
        ASSERT_EQ(all[r].size(), 2u);
        for (std::size_t p = 0; p < 2; ++p) {
            // The asked requests sit behind the two held ones, hence 2 + r: all[0] must answer
            // BeginStage, not Start.
            EXPECT_EQ(all[r][p][0][0], static_cast<double>(order[2 + r]));
            EXPECT_EQ(all[r][p][0][1], static_cast<double>(p));
        }
    }

    // Flush sends what waits, and nothing when nothing does.
    channel.flush();
    // The count stays at 2 because ask_all already took the held requests with it; a flush must
    // not send them again.
    EXPECT_EQ(parts.received.size(), 2u);
    channel.later({PartAsk::ApplyStage, {}});
    channel.flush();
    ASSERT_EQ(parts.received.size(), 3u);
    // A lone waiting request travels under its own kind, without a batch around it.
    EXPECT_EQ(parts.received[2].ask, PartAsk::ApplyStage);
}

TEST(RowPart, ABatchAnswersAsItsRequestsOneByOne) {
    const Eigen::MatrixXd X = test_support::normal_matrix(40, 3, 5);
    Eigen::VectorXd y = X.col(0) + 0.5 * X.col(1);
    // Two parts over the same data, because requests build on the ones before them: BeginStage's
    // sums below depend on the value given to Start. Running both ways on one part would start the
    // second run from a changed state.
    tessaform::RowPart one_by_one(X, y, Eigen::VectorXd());
    tessaform::RowPart batched(X, y, Eigen::VectorXd());
    const std::vector<PartRequest> requests{
        {PartAsk::Size, {}},
        {PartAsk::Start, arrays({{0.5}})},
        {PartAsk::ColumnSums, {}},
        {PartAsk::BeginStage, arrays({{0, 0, 0}})},
        {PartAsk::StandardizeTarget, arrays({{0.1, 2.0}})},
        {PartAsk::Scores, {}},
    };
    std::vector<Arrays> want;
    for (const PartRequest& r : requests) want.push_back(one_by_one.handle(r));
    const std::vector<Arrays> got =
        tessaform::batch_answers(batched.handle(tessaform::batch_request(requests)), requests.size());
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) expect_same_arrays(got[k], want[k]);
    // The answers are the sums they claim: BeginStage's [W, S, Q] of the
    // residuals y - 0.5 about their own mean.
    const Eigen::VectorXd r = y.array() - 0.5;
    // Index 3 is BeginStage's place in requests. W comes to 40, one for each row.
    EXPECT_EQ(want[3][0][0], 40.0);
    EXPECT_NEAR(want[3][0][1], r.sum(), 1e-12);
    EXPECT_NEAR(want[3][0][2], (r.array() - r.mean()).square().sum(), 1e-10);
}

}  // namespace
