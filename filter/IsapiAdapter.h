// The filter's one meeting point with the server: it turns a filter context
// and a URL-map record into the facts of a request, and a verdict into
// writes, a replaced path and a status. Nothing else of the filter touches
// the context.
#pragma once

#include <cstdint>

#include "filter/AccessToken.h"
#include "filter/FilterConfig.h"
#include "filter/UrlMapPolicy.h"
#include "isapi/Isapi4.h"
#include "text/DateRules.h"

namespace qelmor {

// The filter's work on one notification: gathers the facts, decides with
// `clock` as the time of the request, and carries the verdict out. Throws
// std::bad_alloc or ServerVarUnavailable when a fact cannot be had or the
// answer cannot be built; the entry point then ends the request.
Decision FilterNotification(HTTP_FILTER_CONTEXT* context, uint32_t notificationType,
                            void* notification, const FilterConfig& config,
                            const LocaleSettings& locale, const ClockReading& clock);

// One reading of the local clock.
struct LocalInstant {
    CalendarDate date;
    TimeOfDay time;
    int64_t utcSeconds = 0;
};

// The clock of a timed token from one reading of `read`: the date, the
// hour and the minute of one instant. Read one by one, a request at
// 09:59:59.9999 could take hour 9 from one reading and minute 0 from the
// next, and refuse the tokens of both 09:59 and 10:00.
TokenClock ReadTokenClock(LocalInstant (*read)());
// The same with the host's local clock.
TokenClock ReadTokenClock();

}  // namespace qelmor
