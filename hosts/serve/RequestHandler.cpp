#include "hosts/serve/RequestHandler.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <utility>

#include "hosts/serve/ClientAddress.h"
#include "hosts/serve/ClientRequest.h"
#include "hosts/serve/FileResponse.h"
#include "hosts/serve/FilterNote.h"
#include "hosts/serve/HostAction.h"
#include "hosts/serve/RequestPath.h"
#include "hosts/serve/RequestRules.h"
#include "hosts/serve/Response.h"

namespace qelmor::serve {
namespace {

thread_local LoopRequests* tLoop = nullptr;

// The client's address when a trusted proxy forwarded it, for the access log.
constexpr std::string_view kForwardedClientKey = "qelmor.client";

struct Handler {
    h2o_handler_t super;
    const FilterHost* filter;
    const ServerSettings* settings;
};

// The request as the client sent it. An HTTP/1 head is read again from the
// connection's input, where h2o keeps it until the response is done: h2o
// itself keeps one Host header and takes none for the first hostconf's
// name, and the filter and the rules must see what came. An HTTP/2 request
// has no repeated or missing authority to hide.
bool GatherRequest(h2o_req_t* req, ClientRequest& request) {
    const std::string_view method(req->input.method.base, req->input.method.len);
    const std::string_view target(req->input.path.base, req->input.path.len);
    if (req->version < 0x200) {
        h2o_socket_t* socket = req->conn->callbacks->get_socket != nullptr
                                   ? req->conn->callbacks->get_socket(req->conn)
                                   : nullptr;
        if (socket == nullptr || socket->input == nullptr) return false;
        const std::string_view input(socket->input->bytes, socket->input->size);
        if (!ReadRequestHead(input, request)) return false;
        if (request.method != method || request.target != target) return false;
    } else {
        request.method = std::string(method);
        request.target = std::string(target);
        request.httpVersion.assign(1, '2');
        request.headers.emplace_back(
            "Host", std::string(req->input.authority.base, req->input.authority.len));
        for (size_t i = 0; i < req->headers.size; ++i) {
            const h2o_header_t& header = req->headers.entries[i];
            request.headers.emplace_back(std::string(header.name->base, header.name->len),
                                         std::string(header.value.base, header.value.len));
        }
    }
    sockaddr_storage address{};
    if (req->conn->callbacks->get_peername(req->conn, reinterpret_cast<sockaddr*>(&address)) > 0)
        request.remoteAddr = AddressText(reinterpret_cast<sockaddr*>(&address), request.remotePort);
    address = {};
    if (req->conn->callbacks->get_sockname(req->conn, reinterpret_cast<sockaddr*>(&address)) > 0)
        AddressText(reinterpret_cast<sockaddr*>(&address), request.serverPort);
    request.secure = false;
    return true;
}

// The default document is what the client will get, so it is what the
// filter judges, as IIS maps it before the notification.
std::string PhysicalPath(const MappedPath& mapped) {
    if (!mapped.url.ends_with('/')) return mapped.physical;
    const std::string index = mapped.physical + kIndexFile;
    struct stat info {};
    if (index.size() < PATH_MAX && stat(index.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        return index;
    return mapped.physical;
}

void Perform(h2o_req_t* req, const ClientRequest& request, HostAction action,
             const FilterOutcome& outcome) {
    const std::string_view added =
        action.filterHeaders ? std::string_view(outcome.responseHeaders) : std::string_view();
    if (action.closeConnection) CloseAfter(req);
    switch (action.kind) {
        case HostAction::Kind::ServeFile:
            ServeFile(req, request, std::move(action.path), added, action.redirectDirectory);
            return;
        case HostAction::Kind::SendStatus:
            SendSimple(req, action.status, added);
            return;
        case HostAction::Kind::SendWritten:
            SendWrittenResponse(req, *action.written);
            return;
        case HostAction::Kind::SendPage:
            AddHeader(req, "Content-Type", "text/html");
            AddHeaderLines(req, added);
            SendBytes(req, action.status, outcome.written);
            return;
        case HostAction::Kind::Drop:
            DropConnection(req);
            return;
    }
}

void Answer(h2o_req_t* req, const Handler& handler, ClientRequest& request) {
    const ServerSettings& settings = *handler.settings;
    const std::string peer = request.remoteAddr;
    if (!TakeForwardedClient(request, settings.trustedProxies)) {
        CloseAfter(req);
        SendSimple(req, 400);
        return;
    }
    if (request.remoteAddr != peer) SetEnv(req, kForwardedClientKey, request.remoteAddr);
    const Admission admission = AdmitRequest(request, settings.serverNames);
    if (admission == Admission::ServerOptions) {
        AddHeader(req, "Allow", "GET, HEAD, OPTIONS");
        SendBytes(req, 200, "");
        return;
    }
    if (admission != Admission::Proceed) {
        CloseAfter(req);
        SendSimple(req, StatusOf(admission));
        return;
    }

    const MappedPath mapped = MapRequestPath(settings.root, request.rawPath, PATH_MAX);
    if (mapped.verdict != PathVerdict::Mapped) {
        // A client that sends such paths gets no second request on this
        // connection.
        CloseAfter(req);
        SendSimple(req, mapped.verdict == PathVerdict::TooLong ? 414 : 400);
        return;
    }
    request.url = mapped.url;

    const FilterOutcome outcome = handler.filter->RunUrlMap(request, PhysicalPath(mapped));
    SetEnv(req, kFilterNoteKey, FilterNote(outcome));
    if (const std::string reason = FilterReason(outcome); !reason.empty()) {
        SetEnv(req, kFilterReasonKey, reason);
    }
    Perform(req, request, ActionFor(outcome, settings.root), outcome);
}

// h2o clears a request's pool once its response is all written (or its
// client gone), which is when a stop may let it go.
void OnRequestDone(void* data) {
    --(*static_cast<LoopRequests**>(data))->inFlight;
}

int OnRequest(h2o_handler_t* self, h2o_req_t* req) {
    const auto& handler = *reinterpret_cast<Handler*>(self);
    *static_cast<LoopRequests**>(
        h2o_mem_alloc_shared(&req->pool, sizeof(LoopRequests*), OnRequestDone)) = tLoop;
    ++tLoop->inFlight;
    if (tLoop->stopping) CloseAfter(req);
    try {
        ClientRequest request;
        if (!GatherRequest(req, request)) {
            // Without the request as sent there is nothing to show the filter.
            CloseAfter(req);
            SendSimple(req, 400);
            return 0;
        }
        Answer(req, handler, request);
    } catch (...) {
        // Nothing may unwind into h2o. A response already started can only
        // be cut off, which h2o does when the connection closes.
        if (req->_generator == nullptr) {
            CloseAfter(req);
            SendSimple(req, 500);
        }
    }
    return 0;
}

}  // namespace

void UseLoopRequests(LoopRequests* loop) {
    tLoop = loop;
}

void RegisterRequestHandler(h2o_pathconf_t* path, const FilterHost& filter,
                            const ServerSettings& settings) {
    auto* handler = reinterpret_cast<Handler*>(h2o_create_handler(path, sizeof(Handler)));
    handler->super.on_req = OnRequest;
    handler->filter = &filter;
    handler->settings = &settings;
}

std::string ClientAddressOf(h2o_req_t* req) {
    if (const auto forwarded = GetEnv(req, kForwardedClientKey)) return std::string(*forwarded);
    sockaddr_storage address{};
    auto* peer = reinterpret_cast<sockaddr*>(&address);
    int port = 0;
    if (req->conn->callbacks->get_peername(req->conn, peer) <= 0) return {};
    return AddressText(peer, port);
}

std::string AddressText(const sockaddr* address, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
        // A v4 client on a dual-stack socket is a v4 client.
        const std::string_view shown(text);
        if (shown.starts_with("::ffff:") && shown.find('.') != std::string_view::npos)
            return std::string(shown.substr(7));
    }
    return text;
}

}  // namespace qelmor::serve
