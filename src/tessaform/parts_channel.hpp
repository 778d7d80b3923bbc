// The driver's line to the parts of a fit over parts. Requests whose
// answers the driver does not read wait and travel with the next request
// it asks, in one message: each message is a round trip to every part.
#pragma once

#include <vector>

#include "tessaform/part_messages.hpp"

namespace tessaform {

// How the driver reaches the parts (a Dask layer, a test's loop).
class PartsAccess {
public:
    virtual ~PartsAccess() = default;
    // Every part's answer to the request, in part order.
    virtual std::vector<Arrays> ask(const PartRequest& request) = 0;
};

class PartsChannel {
public:
    explicit PartsChannel(PartsAccess& parts) : parts_(parts) {}

    // Sent with the next ask (or flush), before it; the answer is dropped.
    void later(PartRequest request) { waiting_.push_back(std::move(request)); }
    // Every part's answer to the request, in part order.
    std::vector<Arrays> ask(PartRequest request);
    // Every part's answer to each of the requests, answered in order in one
    // message: [request][part].
    std::vector<std::vector<Arrays>> ask_all(std::vector<PartRequest> requests);
    // Sends the waiting requests, if any.
    void flush();

private:
    PartsAccess& parts_;
    std::vector<PartRequest> waiting_;
};

}  // namespace tessaform
