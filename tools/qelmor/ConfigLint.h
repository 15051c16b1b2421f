// The warnings of `qelmor config` beyond the filter's own checks: common
// mistakes in a KAVRO.ini that the filter accepts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filter/FilterConfig.h"
#include "tools/qelmor/Setting.h"

namespace qelmor::tool {

// How the file gave one key.
struct KeyReading {
    std::optional<std::string_view> raw;  // the value as written; nullopt when absent
    bool fromFile = false;                // false when the default applies
};

KeyReading ReadKey(std::string_view content, const ConfigKeyInfo& key);

struct LintWarning {
    std::string text;
    const char* key = nullptr;  // the key it is about, when one is
};

// `content` is the file's text (empty when it could not be read); `setting`
// holds what the filter's loader made of it; `serverName` is the host name
// the server is bound to, when the operator says so.
std::vector<LintWarning> LintConfig(std::string_view content, const Setting& setting,
                                    std::optional<std::string_view> serverName = std::nullopt);

}  // namespace qelmor::tool
