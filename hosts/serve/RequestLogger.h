// h2o's logger for the access log: one record per request once it is done,
// with what the filter decided.
#pragma once

#include <h2o.h>

#include <cstdint>

#include "hosts/serve/AccessLog.h"
#include "hosts/serve/Metrics.h"

namespace qelmor::serve {

// Every request under `path` is written to `log` and counted in
// `counters` by its status and body bytes, as its line has them; both
// outlive the configuration.
void RegisterRequestLogger(h2o_pathconf_t* path, AccessLog& log, Counters& counters);

// A body that ended before all of it was sent, the client gone or the file
// shrunk under it: its line shows `bytesSent`, the body bytes the
// connection took, rather than what h2o was handed, and is marked cut.
void NoteCutShort(h2o_req_t* req, uint64_t bytesSent);

}  // namespace qelmor::serve
