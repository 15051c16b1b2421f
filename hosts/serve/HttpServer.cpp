// The loops, their listeners, start and stop. What a request gets is the
// request handler's (RequestHandler.h), its log line the logger's
// (RequestLogger.h).
#include "hosts/serve/HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <h2o.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "hosts/serve/LoopClock.h"
#include "hosts/serve/FileResponse.h"
#include "hosts/serve/RequestHandler.h"
#include "hosts/serve/RequestLogger.h"

namespace qelmor::serve {
namespace {

// SO_SNDBUF of every connection (the kernel doubles it for its bookkeeping).
constexpr int kSendBuffer = 256 * 1024;
// Only GET and HEAD are served; a body that comes with another method is
// read before the 405, and no more of it than this.
constexpr size_t kMaxRequestBody = 64 * 1024;
// How many connections one readiness of a listener takes at once, so that a
// flood of new connections cannot starve the ones already open.
constexpr int kAcceptBurst = 64;
// While accepting is paused, how often a loop tries again on its own: a
// descriptor freed by another loop or by the filter tells no one.
constexpr uint64_t kAcceptRetryMillis = 250;
// Descriptors kept from the connections besides the loops' own: standard
// streams, the access log, the filter library and what it opens.
constexpr uint64_t kReservedDescriptors = 32;

struct Worker;

}  // namespace

struct HttpServer::Impl {
    const FilterHost& filter;
    ServerSettings settings;
    AccessLog& log;
    Counters& counters;
    h2o_globalconf_t config{};
    bool configured = false;
    std::vector<int> listenFds;
    std::vector<std::string> urls;
    std::vector<std::unique_ptr<Worker>> workers;
    int maxConnections = 1;
    std::atomic<int> openConnections{0};
    // Set while some loop cannot accept, so that an episode is told once.
    std::atomic<bool> acceptPaused{false};

    Impl(const FilterHost& f, ServerSettings s, AccessLog& l, Counters& c)
        : filter(f), settings(std::move(s)), log(l), counters(c) {}
};

namespace {

// One event loop on a thread of its own.
struct Worker {
    HttpServer::Impl* server = nullptr;
    h2o_context_t context{};
    h2o_accept_ctx_t accept{};
    std::vector<h2o_socket_t*> listeners;
    int wakeFds[2] = {-1, -1};
    h2o_socket_t* wake = nullptr;
    h2o_timeout_t sendTimeout{};
    h2o_timeout_t acceptRetry{};
    struct RetryEntry {
        h2o_timeout_entry_t entry{};  // first, so that the entry leads back here
        Worker* worker = nullptr;
    } acceptRetryEntry;
    bool accepting = true;
    std::atomic<bool> stopRequested{false};
    LoopRequests requests;
    std::thread thread;
    // Set by the thread once its loop and sockets exist.
    std::promise<void> ready;
};

// ---- Loops ------------------------------------------------------------------

void OnAccept(h2o_socket_t* listener, const char* error);

// Watches the listeners again and takes what waits on them now: only a try
// tells whether their queues emptied while the loop was not looking, and so
// whether the episode is over.
void ResumeAccepting(Worker& worker) {
    if (worker.accepting || worker.requests.stopping) return;
    worker.accepting = true;
    if (h2o_timeout_is_linked(&worker.acceptRetryEntry.entry))
        h2o_timeout_unlink(&worker.acceptRetryEntry.entry);
    for (h2o_socket_t* listener : worker.listeners) h2o_socket_read_start(listener, OnAccept);
    for (h2o_socket_t* listener : worker.listeners) {
        if (worker.accepting) OnAccept(listener, nullptr);
    }
}

void OnAcceptRetry(h2o_timeout_entry_t* entry) {
    ResumeAccepting(*reinterpret_cast<Worker::RetryEntry*>(entry)->worker);
}

// A listener with connections waiting stays readable: were it watched while
// none can be taken, the loop would spin on it. `why` is told once for the
// whole episode, however many loops pause in it.
void PauseAccepting(Worker& worker, const std::string& why) {
    if (worker.accepting) {
        worker.accepting = false;
        for (h2o_socket_t* listener : worker.listeners) h2o_socket_read_stop(listener);
        h2o_timeout_link(worker.context.loop, &worker.acceptRetry, &worker.acceptRetryEntry.entry);
    }
    if (!worker.server->acceptPaused.exchange(true))
        std::fprintf(stderr, "qelmor-serve: %s; not accepting until a connection closes\n",
                     why.c_str());
}

// The queue of a listener emptied: the episode, if there was one, is over.
void NoteQueueTaken(HttpServer::Impl& server) {
    if (server.acceptPaused.exchange(false))
        std::fprintf(stderr, "qelmor-serve: accepting connections again\n");
}

// Accepting resumes on the loop's next turn, not inside the close of
// another socket.
void OnConnectionClosed(void* data) {
    auto* worker = static_cast<Worker*>(data);
    --worker->server->openConnections;
    if (worker->accepting || worker->requests.stopping) return;
    h2o_timeout_entry_t* retry = &worker->acceptRetryEntry.entry;
    if (h2o_timeout_is_linked(retry)) h2o_timeout_unlink(retry);
    h2o_timeout_link(worker->context.loop, &worker->context.zero_timeout, retry);
}

void OnAccept(h2o_socket_t* listener, const char* error) {
    if (error != nullptr) return;
    auto* worker = static_cast<Worker*>(listener->data);
    HttpServer::Impl& server = *worker->server;
    for (int i = 0; i < kAcceptBurst; ++i) {
        if (server.openConnections.load() >= server.maxConnections) {
            PauseAccepting(*worker, std::to_string(server.maxConnections) +
                                        " connections open (--max-connections)");
            return;
        }
        const int fd = accept4(h2o_socket_get_fd(listener), nullptr, nullptr,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int failure = errno;
            if (failure == EAGAIN || failure == EWOULDBLOCK) {
                NoteQueueTaken(server);
                return;
            }
            // That one connection failed, reset while it was queued.
            if (failure == ECONNABORTED || failure == EPROTO || failure == EINTR) continue;
            // Out of descriptors or of kernel memory: nothing can be taken
            // until something is given back. Anything else is a listener
            // that a stop has shut down.
            if (failure == EMFILE || failure == ENFILE || failure == ENOBUFS || failure == ENOMEM)
                PauseAccepting(*worker, std::string("accept: ") + std::strerror(failure));
            return;
        }
        ++server.openConnections;
        server.counters.CountConnection();
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        h2o_socket_t* socket = h2o_evloop_socket_create(worker->context.loop, fd,
                                                        H2O_SOCKET_FLAG_IS_ACCEPTED_CONNECTION);
        socket->on_close.cb = OnConnectionClosed;
        socket->on_close.data = worker;
        h2o_accept(&worker->accept, socket);
    }
}

void OnWake(h2o_socket_t* socket, const char* error) {
    auto* worker = static_cast<Worker*>(socket->data);
    if (error == nullptr) h2o_buffer_consume(&socket->input, socket->input->size);
    if (!worker->stopRequested.load() || worker->requests.stopping) return;
    worker->requests.stopping = true;
    if (h2o_timeout_is_linked(&worker->acceptRetryEntry.entry))
        h2o_timeout_unlink(&worker->acceptRetryEntry.entry);
    for (h2o_socket_t* listener : worker->listeners) {
        if (worker->accepting) h2o_socket_read_stop(listener);
        h2o_socket_close(listener);
    }
    worker->listeners.clear();
    // Kept-alive connections are not closed here: h2o 2.2 closing them from
    // outside can free a socket buffer under a read it has pending. They
    // get "Connection: close" on their next response (LoopRequests::stopping), and
    // those still idle end with the process.
}

bool Idle(const Worker& worker) {
    return worker.requests.inFlight == 0;
}

// h2o keeps the memory of a loop's sockets and pools in lists of the
// thread that made them, without locks: a loop and every socket on it are
// made on the thread that runs the loop, or two threads closing sockets at
// a stop would share one list and hand one buffer to two sockets.
void OpenLoop(Worker* worker, const std::vector<int>& listenFds) {
    h2o_evloop_t* loop = h2o_evloop_create();
    h2o_context_init(&worker->context, loop, &worker->server->config);
    worker->accept.ctx = &worker->context;
    worker->accept.hosts = worker->server->config.hosts;
    for (int fd : listenFds) {
        // Every loop watches every listener; the first to take a new
        // connection serves it.
        const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        h2o_socket_t* listener = h2o_evloop_socket_create(loop, own, H2O_SOCKET_FLAG_DONT_READ);
        listener->data = worker;
        h2o_socket_read_start(listener, OnAccept);
        worker->listeners.push_back(listener);
    }
    worker->wake = h2o_evloop_socket_create(loop, worker->wakeFds[0], 0);
    worker->wake->data = worker;
    h2o_socket_read_start(worker->wake, OnWake);
    h2o_timeout_init(loop, &worker->acceptRetry, kAcceptRetryMillis);
    worker->acceptRetryEntry.entry.cb = OnAcceptRetry;
    worker->acceptRetryEntry.worker = worker;
    h2o_timeout_init(loop, &worker->sendTimeout,
                     uint64_t(worker->server->settings.sendTimeoutSeconds) * 1000);
    UseSendTimeout(&worker->sendTimeout);
}

void RunWorker(Worker* worker, std::vector<int> listenFds, int drainSeconds) {
    UseLoopRequests(&worker->requests);
    OpenLoop(worker, listenFds);
    worker->ready.set_value();
    LoopClock clock(worker->context.loop);
    while (!worker->requests.stopping) {
        h2o_evloop_run(worker->context.loop, kLoopClockTurnMs);
        clock.AfterTurn();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(drainSeconds);
    while (!Idle(*worker) && std::chrono::steady_clock::now() < deadline) {
        h2o_evloop_run(worker->context.loop, 100);
        clock.AfterTurn();
    }
}

bool ParseAddress(const ListenAddress& listen, sockaddr_storage& address, socklen_t& length) {
    std::string host = listen.address;
    address = {};
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(uint16_t(listen.port));
        length = sizeof *v6;
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) == 1;
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(uint16_t(listen.port));
    length = sizeof *v4;
    return inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1;
}

}  // namespace

int ListenOn(const ListenAddress& where, std::string& url, std::string& error) {
    const ListenAddress& listen = where;
    const std::string shown = listen.address + ":" + std::to_string(listen.port);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!ParseAddress(listen, address, length)) {
        error = "cannot listen on " + shown + ": not a numeric address";
        return -1;
    }
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = "cannot listen on " + shown + ": " + std::strerror(errno);
        return -1;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // What the kernel may hold of one response ahead of its client; accepted
    // connections inherit it. Left to itself it grows to megabytes a
    // connection, and a thousand viewers would have the loop copy gigabytes
    // into socket buffers before it looks at a new request again. At 100 ms
    // of round trip this still carries 5 MB/s to a viewer.
    const int sendBuffer = kSendBuffer;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    // [::] means IPv6 alone, so that 0.0.0.0 can be listened on beside it.
    if (address.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        error = "cannot listen on " + shown + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    int port = 0;
    AddressText(reinterpret_cast<sockaddr*>(&bound), port);
    url = "http://" + listen.address + ":" + std::to_string(port) + "/";
    return fd;
}

int MaxConnectionsFor(uint64_t openFileLimit, int threads, int listeners) {
    // A loop holds its poller, its wake pipe and a copy of every listener;
    // the listeners themselves stay open beside them.
    const uint64_t loops = uint64_t(threads) * (3 + uint64_t(listeners)) + uint64_t(listeners);
    const uint64_t reserved = kReservedDescriptors + loops;
    if (openFileLimit <= reserved + 2) return 1;
    const uint64_t connections = (openFileLimit - reserved) / 2;
    return connections > uint64_t(INT32_MAX) ? INT32_MAX : int(connections);
}

namespace {

// The cap asked for, or what the open-file limit in force holds.
int ConnectionCap(const ServerSettings& settings) {
    if (settings.maxConnections > 0) return settings.maxConnections;
    rlimit limit{};
    const bool limited = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
    return MaxConnectionsFor(limited ? uint64_t(limit.rlim_cur) : uint64_t(INT32_MAX),
                             settings.threads, int(settings.listen.size()));
}

}  // namespace

HttpServer::HttpServer(const FilterHost& filter, ServerSettings settings, AccessLog& log,
                       Counters& counters)
    : impl_(std::make_unique<Impl>(filter, std::move(settings), log, counters)) {}

HttpServer::~HttpServer() {
    Stop();
    if (impl_->workers.empty()) {
        if (impl_->configured) h2o_config_dispose(&impl_->config);
        return;
    }
    // h2o 2.2 cannot close the connections still open on a loop, and its
    // loops cannot be destroyed with connections on them. They are kept,
    // unused, until the process ends, which it does once the server is gone.
    static auto* retained = new std::vector<std::unique_ptr<Impl>>;
    retained->push_back(std::move(impl_));
}

bool HttpServer::Start(std::string& error) {
    Impl& server = *impl_;
    for (const ListenAddress& listen : server.settings.listen) {
        std::string url;
        const int fd = ListenOn(listen, url, error);
        if (fd < 0) return false;
        server.listenFds.push_back(fd);
        server.urls.push_back(url);
    }

    server.maxConnections = ConnectionCap(server.settings);
    h2o_config_init(&server.config);
    server.configured = true;
    server.config.server_name = h2o_iovec_init(H2O_STRLIT("qelmor-serve"));
    server.config.max_request_entity_size = kMaxRequestBody;
    const uint64_t timeout = uint64_t(server.settings.requestTimeoutSeconds) * 1000;
    server.config.http1.req_timeout = timeout;
    server.config.http2.idle_timeout = timeout;
    server.config.http1.upgrade_to_http2 = 0;
    // One host configuration takes every host name: the rules and the filter
    // judge the host, not h2o.
    h2o_hostconf_t* host =
        h2o_config_register_host(&server.config, h2o_iovec_init(H2O_STRLIT("qelmor-serve")), 65535);
    h2o_pathconf_t* path = h2o_config_register_path(host, "/", 0);
    RegisterRequestHandler(path, server.filter, server.settings);
    RegisterRequestLogger(path, server.log, server.counters);

    for (int i = 0; i < server.settings.threads; ++i) {
        auto worker = std::make_unique<Worker>();
        worker->server = &server;
        if (pipe2(worker->wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
            error = std::string("cannot start a loop: ") + std::strerror(errno);
            return false;
        }
        server.workers.push_back(std::move(worker));
    }
    for (auto& worker : server.workers) {
        worker->thread = std::thread(RunWorker, worker.get(), server.listenFds,
                                     server.settings.drainSeconds);
    }
    for (auto& worker : server.workers) worker->ready.get_future().wait();
    return true;
}

void HttpServer::Stop() {
    Impl& server = *impl_;
    for (auto& worker : server.workers) {
        worker->stopRequested = true;
        const char byte = 0;
        (void)!write(worker->wakeFds[1], &byte, 1);
    }
    // Shut down, a listening socket leaves the listening state for every
    // descriptor of it, the loops' copies included: a new connection is
    // refused at once instead of waiting out the drain in the queue.
    for (int fd : server.listenFds) shutdown(fd, SHUT_RDWR);
    for (auto& worker : server.workers) {
        if (worker->thread.joinable()) worker->thread.join();
    }
    for (int fd : server.listenFds) close(fd);
    server.listenFds.clear();
    // The loops stay: h2o has no way to close the connections still open on
    // them, which end with the process.
}

std::vector<std::string> HttpServer::Urls() const {
    return impl_->urls;
}

}  // namespace qelmor::serve
