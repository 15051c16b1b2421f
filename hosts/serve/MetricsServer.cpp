/*
 * Runs the metrics listener on one h2o loop, in a thread of its own. Start binds the address and
 * configures h2o with one host, whose handler reads the counters on each request. Start then waits
 * until that thread has made its loop and begun accepting. Stop sets a flag the loop checks
 * between turns, then joins the thread. The destructor calls Stop, then either frees what Start
 * made or, once a loop ran, keeps the Impl until the process ends.
 */
#include "hosts/serve/MetricsServer.h"

#include <h2o.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string_view>
#include <thread>
#include <vector>

#include "hosts/serve/HttpServer.h"
#include "hosts/serve/LoopClock.h"
#include "hosts/serve/Response.h"

namespace qelmor::serve {
namespace {

// How often the loop looks whether it is to stop.
constexpr int32_t kStopCheckMs = 200;
// A scraper sends its request at once and keeps its connection busy.
constexpr uint64_t kRequestTimeoutMs = 10000;

}  // namespace

struct MetricsServer::Impl {
    const Counters& counters;
    std::string filter;
    ListenAddress where;
    h2o_globalconf_t config{};
    // Tells the destructor whether h2o_config_init ran, and so whether the config must be
    // disposed.
    bool configured = false;
    int listenFd = -1;  // h2o's once the loop runs
    std::string url;
    h2o_context_t context{};
    h2o_accept_ctx_t accept{};
    std::atomic<bool> stopRequested{false};
    std::thread thread;
    // Set by Run once the listener reads; Start waits on it.
    std::promise<void> ready;

    Impl(const Counters& c, std::string f, ListenAddress w)
        : counters(c), filter(std::move(f)), where(std::move(w)) {}
};

namespace {

struct Handler {
    h2o_handler_t super;
    MetricsServer::Impl* server;
};

// Only /metrics by GET or HEAD gets the counts, read afresh on each request; any other path or
// method gets 404.
int OnRequest(h2o_handler_t* self, h2o_req_t* req) {
    const MetricsServer::Impl& server = *reinterpret_cast<Handler*>(self)->server;
    const std::string_view path(req->path_normalized.base, req->path_normalized.len);
    const std::string_view method(req->method.base, req->method.len);
    try {
        if (path == "/metrics" && (method == "GET" || method == "HEAD")) {
            AddHeader(req, "Content-Type", kExpositionType);
            SendBytes(req, 200, Exposition(server.counters.Read(), server.filter));
        } else {
            SendSimple(req, 404);
        }
    } catch (...) {
        // Nothing may unwind into h2o.
        if (req->_generator == nullptr) {
            // Sent only while no generator is set, that is, before any response has begun; the
            // connection closes after it.
            CloseAfter(req);
            SendSimple(req, 500);
        }
    }
    return 0;
}

void OnAccept(h2o_socket_t* listener, const char* error) {
    if (error != nullptr) return;
    auto* server = static_cast<MetricsServer::Impl*>(listener->data);
    if (h2o_socket_t* socket = h2o_evloop_socket_accept(listener))
        h2o_accept(&server->accept, socket);
}

// The loop and its sockets are made on the thread that runs them, as h2o
// wants (see HttpServer.cpp).
void Run(MetricsServer::Impl* server) {
    // The context, the accept context and the listener are all made here on the loop's own thread.
    h2o_evloop_t* loop = h2o_evloop_create();
    h2o_context_init(&server->context, loop, &server->config);
    server->accept.ctx = &server->context;
    server->accept.hosts = server->config.hosts;
    h2o_socket_t* listener =
        h2o_evloop_socket_create(loop, server->listenFd, H2O_SOCKET_FLAG_DONT_READ);
    listener->data = server;
    h2o_socket_read_start(listener, OnAccept);
    server->ready.set_value();
    LoopClock clock(loop);
    // The flag is checked only between turns, each waiting at most kStopCheckMs, so Stop waits
    // about that long for the join. AfterTurn keeps the timeouts right across a wall-clock jump.
    while (!server->stopRequested.load()) {
        h2o_evloop_run(loop, kStopCheckMs);
        clock.AfterTurn();
    }
    // Only the listener is closed; the loop and its connections stay, which is why the destructor
    // keeps the Impl.
    h2o_socket_read_stop(listener);
    h2o_socket_close(listener);
}

}  // namespace

MetricsServer::MetricsServer(const Counters& counters, std::string filter, ListenAddress where)
    : impl_(std::make_unique<Impl>(counters, std::move(filter), std::move(where))) {}

MetricsServer::~MetricsServer() {
    Stop();
    // No loop was made when Start failed or never ran, so the descriptor and config that Start may
    // have made are released here.
    if (impl_->context.loop == nullptr) {
        if (impl_->listenFd >= 0) close(impl_->listenFd);
        if (impl_->configured) h2o_config_dispose(&impl_->config);
        return;
    }
    // As with the public loops, h2o 2.2 cannot close the connections still
    // open on the loop: it is kept until the process ends.
    static auto* retained = new std::vector<std::unique_ptr<Impl>>;
    retained->push_back(std::move(impl_));
}

bool MetricsServer::Start(std::string& error) {
    Impl& server = *impl_;
    std::string url;
    server.listenFd = ListenOn(server.where, url, error);
    if (server.listenFd < 0) {
        error = "--metrics-listen: " + error;
        return false;
    }
    server.url = url + "metrics";
    h2o_config_init(&server.config);
    server.configured = true;
    server.config.server_name = h2o_iovec_init(H2O_STRLIT("qelmor-serve"));
    // Request heads must arrive within kRequestTimeoutMs. Upgrades to HTTP/2 are refused.
    server.config.http1.req_timeout = kRequestTimeoutMs;
    server.config.http1.upgrade_to_http2 = 0;
    h2o_hostconf_t* host =
        h2o_config_register_host(&server.config, h2o_iovec_init(H2O_STRLIT("metrics")), 65535);
    h2o_pathconf_t* path = h2o_config_register_path(host, "/", 0);
    // h2o_create_handler allocates sizeof(Handler), so the server pointer follows the
    // h2o_handler_t that comes first, and OnRequest casts back to Handler.
    auto* handler = reinterpret_cast<Handler*>(h2o_create_handler(path, sizeof(Handler)));
    handler->super.on_req = OnRequest;
    handler->server = &server;
    server.thread = std::thread(Run, &server);
    // Returns only after Run has set ready, so the listener is accepting when Start returns.
    server.ready.get_future().wait();
    return true;
}

void MetricsServer::Stop() {
    // A second call, as from the destructor after Stop, finds the thread no longer joinable and
    // returns.
    impl_->stopRequested = true;
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string MetricsServer::Url() const {
    return impl_->url;
}

}  // namespace qelmor::serve
