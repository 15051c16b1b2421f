// The checks a KAVRO.ini must pass before the filter guards with it, and
// what it then guards. One list for the filter, the hosts and the tool, so
// that none of them takes a file another refuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filter/FilterConfig.h"
#include "filter/SettingsLocation.h"
#include "filter/SignedLink.h"

namespace qelmor {

enum class FindingLevel : uint8_t {
    Refusal,  // the filter does not register with the file
    Warning,  // it registers, and says so
};

struct Finding {
    FindingLevel level;
    std::string text;
};

// The findings for the file at `path`, whose bytes are `text` (when it was
// read) and from which the loader made `config`. A missing file is no
// finding: every key takes its default, and the hosts decide whether that
// may run.
std::vector<Finding> CheckSettings(SettingsFileState state, std::string_view text,
                                   const FilterConfig& config);

bool RefusesSettings(const std::vector<Finding>& findings);

// The known key that `name`, an unknown one, looks like a typo of: within
// an edit distance of 2, ASCII case ignored. Null when none is.
const char* MistypedKeyOf(std::string_view name);

// The classes with an extension list, in the order the policy tests them:
// "super", "common", "advanced", "media".
std::vector<std::string_view> GuardedClasses(const FilterConfig& config);

// The warning for settings `next` that guard a class `previous` guarded;
// nothing when every class guarded before still is.
std::optional<Finding> CompareGuarded(const FilterConfig& previous, const FilterConfig& next);

// The line a registration writes: what is guarded, by which key
// (fingerprint only) and from which file.
std::string GuardSummary(const FilterConfig& config, SettingsFileState state,
                         std::string_view path);

}  // namespace qelmor
