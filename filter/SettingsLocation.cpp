/*
 * Finds where KAVRO.ini lives and maps the platform's file states onto the filter's own.
 * SettingsFilePath takes the library's folder when the library still bears the filter module's
 * name, else the executable's. ConfigFileName supplies the paths the platform reports for this
 * process.
 */
#include "filter/SettingsLocation.h"

#include <utility>

#include "filter/FilterConfig.h"
#include "platform/Platform.h"
#include "text/AsciiCase.h"

namespace qelmor {
namespace {

// Windows opens a file by its name in any letter case; POSIX only by the
// name as written.
bool IsFilterModuleName(std::string_view leaf) {
#ifdef _WIN32
    return EqualsNoCase(leaf, kFilterModuleName);
#else
    return leaf == kFilterModuleName;
#endif
}

}  // namespace

std::string SettingsFilePath(std::string_view library, std::string_view executable,
                             const LeadByteSet& leads) {
    // A renamed library makes the executable's folder the choice, so its settings sit beside the
    // program that loaded it.
    const std::string_view beside =
        IsFilterModuleName(PathFileName(library, leads)) ? library : executable;
    std::string path(PathDirectory(beside, leads));
    path += kConfigFileLeaf;
    return path;
}

std::string ConfigFileName(const LeadByteSet& leads) {
    return SettingsFilePath(platform::LoadedModuleFileName(kFilterModuleName),
                            platform::ExecutableFileName(), leads);
}

SettingsFileState SettingsFileStateOf(platform::FileState state) {
    switch (state) {
        case platform::FileState::Read:
            return SettingsFileState::Read;
        case platform::FileState::Missing:
            return SettingsFileState::Missing;
        case platform::FileState::NotARegularFile:
            return SettingsFileState::NotARegularFile;
        case platform::FileState::Unreadable:
            // Unreadable, and any value not named in the switch, fall through to Unreadable.
            break;
    }
    return SettingsFileState::Unreadable;
}

SettingsFileLook LookAtSettingsFile(const std::string& path) {
    platform::FileLook look = platform::LookAtFile(path);
    return {SettingsFileStateOf(look.state), std::move(look.reason)};
}

}  // namespace qelmor
