/*
 * Writes responses into h2o's request: headers, status and reason, whole bodies sent inline, and
 * small key/value notes in the request's environment that the access logger reads later. Each
 * string given to h2o is first copied into the request's pool, so it lasts as long as the request
 * rather than the caller's buffer. DropConnection sets kDroppedKey before anything else, and the
 * logger uses that mark to count the request as closed without an answer.
 */
#include "hosts/serve/Response.h"

#include <sys/socket.h>

#include <string>

#include "text/AsciiCase.h"

namespace qelmor::serve {
namespace {

h2o_iovec_t PoolCopy(h2o_req_t* req, std::string_view text) {
    return h2o_strdup(&req->pool, text.data(), text.size());
}

void AddHeaders(h2o_req_t* req, const std::vector<HeaderField>& fields) {
    for (const HeaderField& field : fields) AddHeader(req, field.name, field.value);
}

}  // namespace

const char* ReasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 414: return "URI Too Long";
        case 416: return "Range Not Satisfiable";
        case 421: return "Misdirected Request";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        // Any status not listed, including codes a filter writes itself, reads as "Unknown".
        // SendWrittenResponse prefers the filter's own reason text when it has one.
        default: return "Unknown";
    }
}

void AddHeader(h2o_req_t* req, std::string_view name, std::string_view value) {
    // h2o finds its own tokens by the lower-case name and keeps the case as
    // given for the wire.
    const h2o_iovec_t lowered = PoolCopy(req, LowerAscii(name));
    const h2o_iovec_t original = PoolCopy(req, name);
    const h2o_iovec_t copied = PoolCopy(req, value);
    // The 1 lets h2o match the lowered name against its own tokens.
    h2o_add_header_by_str(&req->pool, &req->res.headers, lowered.base, lowered.len, 1,
                          original.base, copied.base, copied.len);
}

void AddHeaderLines(h2o_req_t* req, std::string_view lines) {
    AddHeaders(req, ParseHeaderLines(lines));
}

void SetEnv(h2o_req_t* req, std::string_view key, std::string_view value) {
    // The environment is a flat list of key, value, key, value, and the reserve makes room for
    // both before either is stored. A key set twice is appended again, and GetEnv then returns its
    // first value.
    h2o_vector_reserve(&req->pool, &req->env, req->env.size + 2);
    req->env.entries[req->env.size++] = PoolCopy(req, key);
    req->env.entries[req->env.size++] = PoolCopy(req, value);
}

std::optional<std::string_view> GetEnv(const h2o_req_t* req, std::string_view key) {
    // Steps by pairs and stops before an unpaired last entry.
    for (size_t i = 0; i + 1 < req->env.size; i += 2) {
        const h2o_iovec_t& name = req->env.entries[i];
        if (std::string_view(name.base, name.len) == key) {
            return std::string_view(req->env.entries[i + 1].base, req->env.entries[i + 1].len);
        }
    }
    return std::nullopt;
}

void CloseAfter(h2o_req_t* req) {
    req->http1_is_persistent = 0;
}

bool IsHead(const h2o_req_t* req) {
    return std::string_view(req->method.base, req->method.len) == "HEAD";
}

void SendBytes(h2o_req_t* req, int status, std::string_view body) {
    req->res.status = status;
    req->res.reason = ReasonPhrase(status);
    req->res.content_length = body.size();
    h2o_send_inline(req, body.data(), body.size());
}

void SendSimple(h2o_req_t* req, int status, std::string_view extraHeaders) {
    // For 404 the title reads "404 Not Found", used as both the page title and its heading.
    const std::string title = std::to_string(status) + " " + ReasonPhrase(status);
    const std::string body =
        "<html><head><title>" + title + "</title></head><body><h1>" + title + "</h1></body></html>\n";
    // The server's Content-Type is added before the caller's extra lines, so those follow it.
    AddHeader(req, "Content-Type", "text/html");
    AddHeaderLines(req, extraHeaders);
    SendBytes(req, status, body);
}

void SendWrittenResponse(h2o_req_t* req, const WrittenResponse& response) {
    AddHeaders(req, response.headers);
    req->res.status = response.status;
    // res.reason is a C string, while the filter's reason is a view into its text without a
    // terminator, so the reason is copied into the pool. An empty reason falls back to the table.
    req->res.reason =
        PoolCopy(req, response.reason.empty() ? ReasonPhrase(response.status) : response.reason)
            .base;
    req->res.content_length = response.body.size();
    h2o_send_inline(req, response.body.data(), response.body.size());
}

// The socket is shut down under h2o, which then fails to send the empty
// answer it is given and closes the connection as it does for any client
// that went away.
void DropConnection(h2o_req_t* req) {
    SetEnv(req, kDroppedKey, "1");
    CloseAfter(req);
    // Either get_socket is missing or it returns null. In that case the request is still marked
    // dropped and answered empty, only without the shutdown.
    if (req->conn->callbacks->get_socket != nullptr) {
        if (h2o_socket_t* socket = req->conn->callbacks->get_socket(req->conn))
            shutdown(h2o_socket_get_fd(socket), SHUT_RDWR);
    }
    // A placeholder status: the logger sees kDroppedKey and records 0 instead.
    req->res.status = 500;
    req->res.reason = ReasonPhrase(500);
    req->res.content_length = 0;
    h2o_send_inline(req, "", 0);
}

}  // namespace qelmor::serve
