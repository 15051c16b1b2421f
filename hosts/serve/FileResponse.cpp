#include "hosts/serve/FileResponse.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <memory>

#include "hosts/serve/RequestLogger.h"
#include "hosts/serve/RequestPath.h"
#include "hosts/serve/Response.h"
#include "hosts/serve/StaticFile.h"

namespace qelmor::serve {
namespace {

// Read and sent a piece at a time, so that a thousand slow viewers hold a
// thousand small buffers, not a thousand files.
constexpr size_t kBodyChunk = 32 * 1024;

// Validation on every use: whether a client may have a file depends on its
// referer, token and clock, so no shared cache may keep one and a browser
// asks again (cheaply, with its validators) before reusing what it has.
constexpr std::string_view kStaticCacheControl = "private, no-cache";

// The send timeout of this thread's loop (UseSendTimeout).
thread_local h2o_timeout_t* sendTimeout = nullptr;

// The body of a file response, read a piece at a time as the client takes
// it. h2o calls Proceed when the last piece is on its way and Stop when the
// client is gone.
//
// The next piece waits for the loop's next turn: a write into a socket
// buffer with room completes at once, and sending on from there would let
// a thousand downloads fill every kernel buffer they have before the loop
// looks for a new request again.
//
// A piece handed to h2o starts the send timeout; Proceed, the piece taken
// by the socket, ends it. A client that stops reading would otherwise hold
// its socket, its file and this body for as long as it stays connected.
// The body lives in the request's pool, and the pool's disposal unlinks
// its timers: after the last piece h2o calls neither Proceed nor Stop.
struct FileBody {
    h2o_generator_t generator;
    h2o_timeout_entry_t nextTurn;
    h2o_timeout_entry_t stalled;
    h2o_req_t* req;
    int fd;
    uint64_t offset;
    uint64_t remaining;
    char* buffer;
    // Body bytes the connection has taken, and those of the piece it is
    // taking: a body cut short is logged with what was sent, not handed on.
    uint64_t sent;
    uint64_t inFlight;

    void Close() {
        if (h2o_timeout_is_linked(&nextTurn)) h2o_timeout_unlink(&nextTurn);
        if (h2o_timeout_is_linked(&stalled)) h2o_timeout_unlink(&stalled);
        if (fd < 0) return;
        close(fd);
        fd = -1;
    }

    static void Proceed(h2o_generator_t* generator, h2o_req_t*) {
        auto* body = reinterpret_cast<FileBody*>(generator);
        body->sent += body->inFlight;
        body->inFlight = 0;
        if (h2o_timeout_is_linked(&body->stalled)) h2o_timeout_unlink(&body->stalled);
        h2o_context_t* context = body->req->conn->ctx;
        h2o_timeout_link(context->loop, &context->zero_timeout, &body->nextTurn);
    }
    static void OnNextTurn(h2o_timeout_entry_t* entry) {
        auto* body = reinterpret_cast<FileBody*>(reinterpret_cast<char*>(entry) -
                                                 offsetof(FileBody, nextTurn));
        body->SendNext();
    }
    static void Stop(h2o_generator_t* generator, h2o_req_t* req) {
        NoteCutShort(req, reinterpret_cast<FileBody*>(generator)->sent);
        reinterpret_cast<FileBody*>(generator)->Close();
    }
    static void Dispose(void* memory) { static_cast<FileBody*>(memory)->Close(); }
    // Shutting the socket down fails the write h2o is waiting on, and h2o
    // closes the connection as for any client gone.
    static void OnStalled(h2o_timeout_entry_t* entry) {
        auto* body = reinterpret_cast<FileBody*>(reinterpret_cast<char*>(entry) -
                                                 offsetof(FileBody, stalled));
        h2o_conn_t* conn = body->req->conn;
        h2o_socket_t* socket =
            conn->callbacks->get_socket != nullptr ? conn->callbacks->get_socket(conn) : nullptr;
        if (socket != nullptr) shutdown(h2o_socket_get_fd(socket), SHUT_RDWR);
    }
    void AwaitTaken() {
        if (sendTimeout != nullptr) h2o_timeout_link(req->conn->ctx->loop, sendTimeout, &stalled);
    }

    void SendNext() {
        const size_t want = remaining < kBodyChunk ? size_t(remaining) : kBodyChunk;
        const ssize_t got = pread(fd, buffer, want, off_t(offset));
        if (got <= 0) {
            // The file shrank under us: the promised length cannot be kept.
            NoteCutShort(req, sent);
            Close();
            h2o_send(req, nullptr, 0, H2O_SEND_STATE_ERROR);
            return;
        }
        offset += uint64_t(got);
        inFlight = uint64_t(got);
        remaining -= uint64_t(got);
        h2o_iovec_t piece = h2o_iovec_init(buffer, size_t(got));
        if (remaining == 0) {
            Close();
            AwaitTaken();
            h2o_send(req, &piece, 1, H2O_SEND_STATE_FINAL);
        } else {
            AwaitTaken();
            h2o_send(req, &piece, 1, H2O_SEND_STATE_IN_PROGRESS);
        }
    }
};

// An open file and what we know of it; `error` is errno of the failed step.
struct OpenedFile {
    int fd = -1;
    int error = 0;
    struct stat info {};

    explicit OpenedFile(const std::string& path) {
        // O_NONBLOCK so that a FIFO under the root cannot hold the loop; it
        // is refused as not a regular file.
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0 || fstat(fd, &info) != 0) error = errno;
    }
    ~OpenedFile() {
        if (fd >= 0) close(fd);
    }
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    int Release() {
        const int released = fd;
        fd = -1;
        return released;
    }
};

// The regular file to send for `path` (a directory by its index file), or
// nothing once the request is answered otherwise.
std::unique_ptr<OpenedFile> OpenToServe(h2o_req_t* req, const ClientRequest& request,
                                        std::string& path, std::string_view extraHeaders,
                                        bool redirectDirectory) {
    if (request.method != "GET" && request.method != "HEAD") {
        AddHeader(req, "Allow", "GET, HEAD");
        SendSimple(req, 405, extraHeaders);
        return nullptr;
    }
    auto file = std::make_unique<OpenedFile>(path);
    if (file->error == 0 && S_ISDIR(file->info.st_mode)) {
        if (redirectDirectory && !request.url.ends_with('/')) {
            // Relative links in the index page need the slash. The path
            // as sent may begin with "//", which a client reads as a host.
            AddHeader(req, "Location", DirectoryLocation(request.url, request.rawQuery));
            SendSimple(req, 301, extraHeaders);
            return nullptr;
        }
        if (!path.ends_with('/')) path += '/';
        path += kIndexFile;
        file = std::make_unique<OpenedFile>(path);
    }
    if (file->error != 0) {
        SendSimple(req, StatusForOpenError(file->error), extraHeaders);
        return nullptr;
    }
    if (!S_ISREG(file->info.st_mode)) {
        SendSimple(req, 404, extraHeaders);
        return nullptr;
    }
    return file;
}

ResponsePlan PlanFor(const ClientRequest& request, const FileValidators& validators) {
    RequestConditions conditions;
    conditions.ifNoneMatch = HeaderValue(request, "If-None-Match");
    conditions.ifModifiedSince = HeaderValue(request, "If-Modified-Since");
    conditions.range = HeaderValue(request, "Range");
    conditions.ifRange = HeaderValue(request, "If-Range");
    conditions.rangesApply = request.method == "GET";
    return PlanFileResponse(conditions, validators);
}

void AddFileHeaders(h2o_req_t* req, const ResponsePlan& plan, const FileValidators& validators,
                    const std::string& path) {
    AddHeader(req, "Last-Modified", HttpDate(validators.modified));
    AddHeader(req, "ETag", validators.entityTag);
    AddHeader(req, "Cache-Control", kStaticCacheControl);
    if (plan.status != 304) AddHeader(req, "Accept-Ranges", "bytes");
    if (plan.status == 200 || plan.status == 206) AddHeader(req, "Content-Type", MimeTypeFor(path));
    if (plan.status == 206) {
        char range[96];
        std::snprintf(range, sizeof range, "bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64, plan.first,
                      plan.first + plan.length - 1, validators.size);
        AddHeader(req, "Content-Range", range);
    } else if (plan.status == 416) {
        AddHeader(req, "Content-Range", "bytes */" + std::to_string(validators.size));
    }
}

// The body of `plan` from `fd`, which the body then owns.
void SendFileBody(h2o_req_t* req, int fd, const ResponsePlan& plan) {
    auto* body = static_cast<FileBody*>(
        h2o_mem_alloc_shared(&req->pool, sizeof(FileBody), FileBody::Dispose));
    body->generator = {FileBody::Proceed, FileBody::Stop};
    body->nextTurn = {};
    body->nextTurn.cb = FileBody::OnNextTurn;
    body->stalled = {};
    body->stalled.cb = FileBody::OnStalled;
    body->req = req;
    body->fd = fd;
    body->offset = plan.first;
    body->remaining = plan.length;
    body->buffer = static_cast<char*>(h2o_mem_alloc_pool(&req->pool, kBodyChunk));
    body->sent = 0;
    body->inFlight = 0;
    h2o_start_response(req, &body->generator);
    body->SendNext();
}

}  // namespace

void UseSendTimeout(h2o_timeout_t* timeout) {
    sendTimeout = timeout;
}

void ServeFile(h2o_req_t* req, const ClientRequest& request, std::string path,
               std::string_view extraHeaders, bool redirectDirectory) {
    const std::unique_ptr<OpenedFile> file =
        OpenToServe(req, request, path, extraHeaders, redirectDirectory);
    if (!file) return;

    FileValidators validators;
    validators.size = uint64_t(file->info.st_size);
    validators.modified = file->info.st_mtim.tv_sec;
    validators.entityTag = EntityTagFor(validators.size, file->info.st_mtim);
    const ResponsePlan plan = PlanFor(request, validators);

    AddFileHeaders(req, plan, validators, path);
    AddHeaderLines(req, extraHeaders);
    req->res.status = plan.status;
    req->res.reason = ReasonPhrase(plan.status);
    if (plan.status == 304) {
        h2o_send_inline(req, "", 0);
        return;
    }
    req->res.content_length = plan.length;
    if (IsHead(req) || plan.length == 0) {
        static h2o_generator_t nothing = {nullptr, nullptr};
        h2o_start_response(req, &nothing);
        h2o_send(req, nullptr, 0, H2O_SEND_STATE_FINAL);
        return;
    }
    SendFileBody(req, file->Release(), plan);
}

}  // namespace qelmor::serve
