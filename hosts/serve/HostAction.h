// What the server does once the filter has decided, as IIS does it after a
// URL-map notification: a plain value, so every outcome can be checked
// without a connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hosts/serve/FilterHost.h"
#include "hosts/serve/ResponseText.h"

namespace qelmor::serve {

struct HostAction {
    enum class Kind {
        ServeFile,    // the file at `path`
        SendStatus,   // a page of `status` of the server's own
        SendWritten,  // the whole response the filter wrote, in `written`
        SendPage,     // what the filter wrote, as the body of a 403
        Drop,         // the connection closed without an answer
    };
    Kind kind = Kind::SendStatus;
    int status = 0;
    std::string path;
    // A directory asked for without its final slash is redirected to it;
    // a path the filter put in place is served as it is.
    bool redirectDirectory = false;
    // The lines the filter added with AddResponseHeaders go out with it.
    bool filterHeaders = false;
    // No further request on this connection.
    bool closeConnection = false;
    // Views into the outcome's `written`, which must outlive the action.
    std::optional<WrittenResponse> written;
};

// `outcome` is the notification on a request mapped under `root`; its
// final path is the mapped file when the filter left it alone.
HostAction ActionFor(const FilterOutcome& outcome, std::string_view root);

}  // namespace qelmor::serve
