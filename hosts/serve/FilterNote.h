// What the access log says of the filter's outcome: its result in a word or
// two, and the reason it gave for a refusal.
#pragma once

#include <string>

#include "hosts/serve/FilterHost.h"

namespace qelmor::serve {

// "NEXT", "FINISHED:wrote=363", "FINISHED:path=KAVRO.wmv",
// "FINISHED:closed", or "not-registered" when the filter was not called.
// The nginx module writes the same words for $qelmor_result.
std::string FilterNote(const FilterOutcome& outcome);

// The value of the X-Qelmor-Reason line among the headers the filter
// added, or nothing.
std::string FilterReason(const FilterOutcome& outcome);

}  // namespace qelmor::serve
