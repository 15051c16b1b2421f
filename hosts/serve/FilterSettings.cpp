#include "hosts/serve/FilterSettings.h"

#include <exception>
#include <iterator>
#include <utility>

#include "filter/FilterConfig.h"
#include "filter/SettingsLocation.h"

namespace qelmor::serve {

// FilterHost loads the resolved path, which is the name the module is then
// known by; on Linux no byte of a path is a lead byte.
std::string FilterConfigPath(std::string_view library, std::string_view executable) {
    return SettingsFilePath(library, executable, LeadByteSet{});
}

ConfigFileCheck CheckConfigFile(const std::string& path) {
    SettingsFileLook look = LookAtSettingsFile(path);
    // The filter's states, in its order, under the names this server's
    // messages use.
    constexpr ConfigFileState kStates[] = {ConfigFileState::Present, ConfigFileState::Missing,
                                           ConfigFileState::NotARegularFile,
                                           ConfigFileState::Unreadable};
    static_assert(size_t(SettingsFileState::Unreadable) + 1 == std::size(kStates));
    return {kStates[size_t(look.state)], std::move(look.reason)};
}

std::string ConfiguredDomainName(const std::string& path) {
    try {
        FilterConfig config;
        LoadFilterConfig(config, path);
        return config.DomainName;
    } catch (const std::exception&) {
        // The filter cannot read it either, and runs on its defaults.
        return {};
    }
}

}  // namespace qelmor::serve
