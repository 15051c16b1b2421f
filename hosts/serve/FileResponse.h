// A file under the document root as h2o sends it: validators and one byte
// range decided by StaticFile, the body read a piece at a time as the
// client takes it.
#pragma once

#include <h2o.h>

#include <string>
#include <string_view>

#include "hosts/serve/ClientRequest.h"

namespace qelmor::serve {

// What a directory serves; there are no listings.
inline constexpr const char* kIndexFile = "index.html";

// How long, on the loop of the calling thread, a file response waits for
// its client to take a piece before the connection is shut down; null: for
// ever. `timeout` lives as long as the loop.
void UseSendTimeout(h2o_timeout_t* timeout);

// Answers `request` with the file at `path`: GET and HEAD only (405
// otherwise), StatusForOpenError for a file that cannot be opened, a
// directory by its index file. With `redirectDirectory` a directory asked
// for without its final slash is redirected to it. `extraHeaders` ("Name:
// value\r\n" lines, the filter's) go out with every answer.
void ServeFile(h2o_req_t* req, const ClientRequest& request, std::string path,
               std::string_view extraHeaders, bool redirectDirectory);

}  // namespace qelmor::serve
