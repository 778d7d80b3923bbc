/*
 * Puts the waiting requests ahead of the new ones, sends them together as one message, and returns
 * only the new ones' answers, turned from part order into [request][part].
 */
#include "tessaform/parts_channel.hpp"

#include <stdexcept>
#include <utility>

namespace tessaform {

std::vector<Arrays> PartsChannel::ask(PartRequest request) {
    std::vector<PartRequest> one;
    one.push_back(std::move(request));
    return std::move(ask_all(std::move(one)).back());
}

std::vector<std::vector<Arrays>> PartsChannel::ask_all(std::vector<PartRequest> requests) {
    std::vector<PartRequest> sent = std::move(waiting_);
    // A moved-from vector has unspecified contents, so it is cleared before reuse.
    waiting_.clear();
    const std::size_t first = sent.size();
    for (PartRequest& r : requests) sent.push_back(std::move(r));
    if (sent.empty()) return {};
    std::vector<std::vector<Arrays>> out(sent.size() - first);
    // A lone request needs no batch. If it had been waiting, first is 1 and out is empty, so its
    // answer is dropped.
    if (sent.size() == 1) {
        std::vector<Arrays> answers = parts_.ask(sent[0]);
        if (first == 0) out[0] = std::move(answers);
        return out;
    }
    const std::vector<Arrays> answers = parts_.ask(batch_request(sent));
    for (const Arrays& answer : answers) {
        std::vector<Arrays> each = batch_answers(answer, sent.size());
        for (std::size_t k = first; k < sent.size(); ++k) out[k - first].push_back(std::move(each[k]));
    }
    return out;
}

void PartsChannel::flush() {
    if (!waiting_.empty()) ask_all({});
}

}  // namespace tessaform
