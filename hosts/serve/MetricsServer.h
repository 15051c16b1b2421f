// The metrics listener: GET /metrics answers the counts in the Prometheus
// text format, on an address apart from the public ones and on a loop of
// its own, so that a scrape never waits behind downloads and no public
// listener ever answers it.
#pragma once

#include <memory>
#include <string>

#include "hosts/serve/Metrics.h"
#include "hosts/serve/ServeOptions.h"

namespace qelmor::serve {

class MetricsServer {
  public:
    // `counters` outlive the server; `filter` labels the filter's series.
    MetricsServer(const Counters& counters, std::string filter, ListenAddress where);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Binds the address, then starts the loop.
    bool Start(std::string& error);
    // Stops accepting; the loop ends within a fraction of a second.
    void Stop();
    // "http://127.0.0.1:9101/metrics", with the port actually bound.
    std::string Url() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qelmor::serve
