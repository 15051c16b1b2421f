// The command line of qelmor-serve.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hosts/serve/ClientAddress.h"

namespace qelmor::serve {

struct ListenAddress {
    std::string address = "127.0.0.1";  // numeric; IPv6 in brackets, "[::1]"
    int port = 8080;                     // 0: any free port
};

// Whether two addresses cannot both be listened on: the same port (not 0,
// which picks a free one each time) and the same address, or a wildcard of
// the same family. Numeric addresses only, as ParseServeOptions takes them.
bool SameEndpoint(const ListenAddress& a, const ListenAddress& b);

// The number of cores, at least 1.
int LoopsPerCore();

struct ServeOptions {
    std::string root;
    // Every address listened on; one, 127.0.0.1:8080, when none is given.
    std::vector<ListenAddress> listen;
    // Where GET /metrics is answered, apart from every public address;
    // none by default.
    std::optional<ListenAddress> metricsListen;
    std::string filter;  // empty: qelmor.so beside the executable
    // Event loops, each on a thread of its own; every loop serves any number
    // of connections. One per core, so that a page is not queued behind the
    // pieces of many downloads on one loop.
    int threads = LoopsPerCore();
    // Connections open at once; 0: as many as the descriptor limit leaves
    // room for (MaxConnectionsFor).
    int maxConnections = 0;
    // How long a response may wait for its client to take a byte before the
    // connection is closed.
    int sendTimeoutSeconds = 60;
    // The host names answered, canonical (see CanonicalServerName); empty:
    // every host.
    std::vector<std::string> serverNames;
    // Proxies whose X-Forwarded-For names the client (see
    // TakeForwardedClient); empty: the peer is always the client.
    std::vector<AddressPrefix> trustedProxies;
    // Run even when the filter's KAVRO.ini is not there.
    bool allowDefaultConfig = false;
    bool quiet = false;
    std::string accessLog;  // empty: standard output
    // How long a connection may take to send a request head, and how long a
    // kept-alive one may sit idle.
    int requestTimeoutSeconds = 10;
    // How long a stop waits for responses in flight.
    int drainSeconds = 10;
    bool help = false;
    bool version = false;
};

struct ParsedOptions {
    ServeOptions options;
    std::string error;  // empty when the command line was understood
};

// `arguments` without the program name. Both "--name value" and
// "--name=value" are understood.
ParsedOptions ParseServeOptions(const std::vector<std::string>& arguments);

std::string UsageText();

}  // namespace qelmor::serve
