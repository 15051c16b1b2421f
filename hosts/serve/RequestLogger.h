// h2o's logger for the access log: one record per request once it is done,
// with what the filter decided.
#pragma once

#include <h2o.h>

#include "hosts/serve/AccessLog.h"

namespace qelmor::serve {

// Every request under `path` is written to `log`, which outlives the
// configuration.
void RegisterRequestLogger(h2o_pathconf_t* path, AccessLog& log);

}  // namespace qelmor::serve
