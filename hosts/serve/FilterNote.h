// What the access log says of the filter's outcome: its result in a word or
// two, and the reason it noted for a refusal.
#pragma once

#include <string>

#include "hosts/serve/FilterHost.h"

namespace qelmor::serve {

// "NEXT", "FINISHED:wrote=363", "FINISHED:path=KAVRO.wmv",
// "FINISHED:closed", or "not-registered" when the filter was not called.
// The nginx module writes the same words for $qelmor_result.
std::string FilterNote(const FilterOutcome& outcome);

// The reason of a refusal whose note asks for it in the log (ReasonLog or
// ReasonHeader), or nothing. Passes are logged without one, as they were
// when the reason came from the header that refusals alone carry.
std::string FilterReason(const FilterOutcome& outcome);

}  // namespace qelmor::serve
