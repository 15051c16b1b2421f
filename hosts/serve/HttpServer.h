// The HTTP side: h2o's event loops accept connections and parse requests;
// every request is mapped under the document root, shown to the filter and
// then answered as IIS would answer it after the filter's decision.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hosts/serve/AccessLog.h"
#include "hosts/serve/ClientAddress.h"
#include "hosts/serve/FilterHost.h"
#include "hosts/serve/Metrics.h"
#include "hosts/serve/ServeOptions.h"

namespace qelmor::serve {

struct ServerSettings {
    std::string root;  // absolute, resolved
    std::vector<ListenAddress> listen{ListenAddress{}};
    int threads = 1;
    // Canonical host names answered; empty: every host.
    std::vector<std::string> serverNames;
    // Peers whose X-Forwarded-For names the client; empty: none.
    std::vector<AddressPrefix> trustedProxies;
    int requestTimeoutSeconds = 10;
    int drainSeconds = 10;
    int sendTimeoutSeconds = 60;
    // 0: MaxConnectionsFor the open-file limit in force at Start.
    int maxConnections = 0;
};

// The connections that `openFileLimit` descriptors hold when a download
// takes two (its socket and its file) and the loops, their listeners and
// wake pipes, the log and the filter keep a reserve. At least 1.
int MaxConnectionsFor(uint64_t openFileLimit, int threads, int listeners);

// A listening socket on `where` (nonblocking, close-on-exec), or -1 with
// `error` saying why; `url` is "http://ADDR:PORT/" with the port bound.
int ListenOn(const ListenAddress& where, std::string& url, std::string& error);

class HttpServer {
  public:
    // `log` may be written from every loop and `counters` counted in from
    // every loop; both outlive the server.
    HttpServer(const FilterHost& filter, ServerSettings settings, AccessLog& log,
               Counters& counters);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds every address, then starts the loops.
    bool Start(std::string& error);
    // Stops accepting, lets the responses in flight finish (for at most the
    // drain time) and closes every connection.
    void Stop();
    // "http://127.0.0.1:8080/" for every address, with the ports actually
    // bound.
    std::vector<std::string> Urls() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qelmor::serve
