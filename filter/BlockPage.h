// What a refused client receives: the redirecting block page, or one of the
// two fixed messages of the query-string checks.
#pragma once

#include <string>
#include <string_view>

#include "filter/FilterConfig.h"

namespace qelmor {

// The two messages, as their code-page-936 (GBK) bytes; 32 bytes each.
extern const std::string_view kLengthMessage;     // the URL length check is on
extern const std::string_view kCharacterMessage;  // the URL character check is on

// The block page filled in with the settings: the pause, the redirect, the
// title, the alert and the advertising frame's host (AdHost; an empty one
// leaves the frame out).
std::string BlockPageText(const FilterConfig& config);

}  // namespace qelmor
