#include "hosts/serve/RequestLogger.h"

#include <sys/socket.h>

#include <charconv>
#include <string>

#include "hosts/serve/RequestHandler.h"
#include "hosts/serve/Response.h"

namespace qelmor::serve {
namespace {

// The body bytes sent by a response cut short, in decimal.
constexpr std::string_view kCutShortKey = "qelmor.cut";

struct Logger {
    h2o_logger_t super;
    AccessLog* log;
    Counters* counters;
};

std::string HeaderText(const h2o_req_t* req, const h2o_token_t* token) {
    const ssize_t at = h2o_find_header(&req->headers, token, -1);
    if (at < 0) return {};
    return std::string(req->headers.entries[at].value.base, req->headers.entries[at].value.len);
}

// "GET /a?b HTTP/1.1", or "HTTP/2" for the second version.
std::string LoggedRequestLine(const h2o_req_t* req) {
    std::string line(req->input.method.base, req->input.method.len);
    line += ' ';
    line.append(req->input.path.base, req->input.path.len);
    line += " HTTP/";
    line += char('0' + ((req->version >> 8) & 0x7));
    if (req->version < 0x200) {
        line += '.';
        line += char('0' + (req->version & 0x7));
    }
    return line;
}

void LogAccess(h2o_logger_t* self, h2o_req_t* req) {
    auto* logger = reinterpret_cast<Logger*>(self);
    // Counted before anything that allocates, so that a line lost to an
    // exhausted heap is still counted.
    const bool dropped = GetEnv(req, kDroppedKey).has_value();
    const int status = dropped ? 0 : req->res.status;
    uint64_t bytes = dropped ? 0 : req->bytes_sent;
    const auto sent = dropped ? std::nullopt : GetEnv(req, kCutShortKey);
    if (sent) std::from_chars(sent->data(), sent->data() + sent->size(), bytes);
    logger->counters->CountRequest(status == 0 ? kClosedWithoutAnswer : status, bytes);
    try {
        AccessRecord record;
        record.client = ClientAddressOf(req);
        record.requestLine = LoggedRequestLine(req);
        record.status = status;
        record.bytes = bytes;
        record.cut = sent.has_value();
        record.filter = std::string(GetEnv(req, kFilterNoteKey).value_or("-"));
        record.reason = std::string(GetEnv(req, kFilterReasonKey).value_or(""));
        record.referer = HeaderText(req, H2O_TOKEN_REFERER);
        record.userAgent = HeaderText(req, H2O_TOKEN_USER_AGENT);
        logger->log->Write(record);
    } catch (...) {
        // A line lost to an exhausted heap is not worth the request.
    }
}

}  // namespace

void NoteCutShort(h2o_req_t* req, uint64_t bytesSent) {
    // Called from h2o's callbacks, so without an allocation that could throw.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, bytesSent).ptr;
    SetEnv(req, kCutShortKey, std::string_view(digits, size_t(end - digits)));
}

void RegisterRequestLogger(h2o_pathconf_t* path, AccessLog& log, Counters& counters) {
    auto* logger = reinterpret_cast<Logger*>(h2o_create_logger(path, sizeof(Logger)));
    logger->super.log_access = LogAccess;
    logger->log = &log;
    logger->counters = &counters;
}

}  // namespace qelmor::serve
