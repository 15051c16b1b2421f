// The h2o handler that answers every request: the request gathered as the
// client sent it, the rules, the mapping under the root, the filter's
// notification, and then what the server does with its outcome.
#pragma once

#include <h2o.h>
#include <sys/socket.h>

#include <cstddef>
#include <string>

#include "hosts/serve/FilterHost.h"
#include "hosts/serve/HttpServer.h"

namespace qelmor::serve {

// What one event loop knows of the requests it runs; the loop owns it.
struct LoopRequests {
    size_t inFlight = 0;    // requests whose response is not yet all written
    bool stopping = false;  // answers what it is asked and keeps no connection
};

// The loop that runs on this thread, set before it runs.
void UseLoopRequests(LoopRequests* loop);

// Answers every request under `path` with `filter` and `settings`, which
// outlive the configuration.
void RegisterRequestHandler(h2o_pathconf_t* path, const FilterHost& filter,
                            const ServerSettings& settings);

// The client's address as the filter saw it: the one a trusted proxy
// forwarded, or else the peer's.
std::string ClientAddressOf(h2o_req_t* req);

// The numeric address of `address`, a v4 client on a dual-stack socket as
// v4, and its port in `port`.
std::string AddressText(const sockaddr* address, int& port);

}  // namespace qelmor::serve
