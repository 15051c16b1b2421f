#include "hosts/serve/HostAction.h"

#include "hosts/serve/RequestPath.h"

namespace qelmor::serve {
namespace {

HostAction Status(int status, bool filterHeaders, bool closeConnection) {
    HostAction action;
    action.kind = HostAction::Kind::SendStatus;
    action.status = status;
    action.filterHeaders = filterHeaders;
    action.closeConnection = closeConnection;
    return action;
}

// The file the filter put in place, or 404 when it stands for none.
HostAction ServeReplacedPath(const FilterOutcome& outcome, std::string_view root) {
    std::optional<std::string> path = ResolveFilterPath(root, outcome.finalPath);
    if (!path) return Status(404, true, false);
    HostAction action;
    action.kind = HostAction::Kind::ServeFile;
    action.path = std::move(*path);
    action.filterHeaders = true;
    return action;
}

// IIS sends what the filter wrote and ends the connection; here the
// connection is kept, since the response is whole and framed by h2o (its
// length known), as a server's own 403 is. A hotlink flood then costs a
// response per request, not a handshake. HTTP/1.0 without keep-alive still
// closes, as h2o decides for every response.
//
// IIS puts those bytes on the connection as they are, so a filter that
// writes "HTTP/1.1 302 Found\r\n...\r\n\r\n<body>" has answered the request
// itself. Here h2o frames every response: it writes the status line, Date,
// the length or the chunks and Connection, and over HTTP/2 frames of its
// own, so bytes put on the socket raw would break an HTTP/2 stream and the
// next response on a kept-alive connection. A whole response is therefore
// read apart and handed to h2o as status, reason, headers and body, the
// filter's own framing headers left for h2o's. Other bytes become the body
// of a 403, since a browser shows nothing of an answer without a status
// line.
//
// The nginx module reads no head: it answers through nginx's own header
// filter, which writes the status line, and sends every written byte,
// status line included, as the body of its 403. qelmor.so writes pages
// only (its block page or a fixed message), never a status line, so both
// hosts send what it writes alike.
HostAction SendWritten(const FilterOutcome& outcome) {
    HostAction action;
    action.written = ParseWrittenResponse(outcome.written);
    if (action.written) {
        action.kind = HostAction::Kind::SendWritten;
        action.status = action.written->status;
        return action;
    }
    action.kind = HostAction::Kind::SendPage;
    action.status = 403;
    action.filterHeaders = true;
    return action;
}

}  // namespace

HostAction ActionFor(const FilterOutcome& outcome, std::string_view root) {
    switch (outcome.status) {
        case SF_STATUS_REQ_NEXT_NOTIFICATION:
        case SF_STATUS_REQ_HANDLED_NOTIFICATION: {
            if (outcome.pathReplaced) return ServeReplacedPath(outcome, root);
            HostAction action;
            action.kind = HostAction::Kind::ServeFile;
            action.path = outcome.finalPath;
            action.redirectDirectory = true;
            action.filterHeaders = true;
            return action;
        }
        case SF_STATUS_REQ_FINISHED:
        case SF_STATUS_REQ_FINISHED_KEEP_CONN: {
            if (!outcome.written.empty()) return SendWritten(outcome);
            if (outcome.pathReplaced) return ServeReplacedPath(outcome, root);
            // Finished with nothing to say: IIS just drops the connection,
            // and so does this server, since no answer can be framed.
            HostAction action;
            action.kind = HostAction::Kind::Drop;
            action.closeConnection = true;
            return action;
        }
        default:
            return Status(500, false, true);
    }
}

}  // namespace qelmor::serve
