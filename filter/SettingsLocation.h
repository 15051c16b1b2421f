// Where the filter reads KAVRO.ini, and how the file there stands: the one
// rule for the filter itself and for the hosts that name the file to their
// operators before the filter reads it. The nginx module keeps a C copy of
// it, checked against the same rows (tests/support/SettingsLocationCases.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "text/TextRules.h"

namespace qelmor {

// KAVRO.ini in the folder of `library` when the library goes by the filter's
// own file name (kFilterModuleName; on Windows in any letter case), else in
// the folder of `executable`: a renamed library reads its settings beside
// the program that loaded it. Both are full paths, split by the platform's
// separators (`leads` are the host code page's lead bytes). A folder keeps
// its final separator; a path without one gives "KAVRO.ini" alone.
std::string SettingsFilePath(std::string_view library, std::string_view executable,
                             const LeadByteSet& leads);

// The KAVRO.ini of the filter running in this process: SettingsFilePath of
// the module of the filter's name that the platform finds loaded and of the
// host executable.
std::string ConfigFileName(const LeadByteSet& leads);

namespace platform {
enum class FileState : uint8_t;
}

// How the settings file was found, looked at or read.
enum class SettingsFileState : uint8_t {
    Read,             // read; from a look: there to be read
    Missing,          // nothing by that name
    NotARegularFile,  // a folder, a FIFO, a device: never opened
    Unreadable,       // it cannot be examined or read, or this process may not read it
};

SettingsFileState SettingsFileStateOf(platform::FileState state);

struct SettingsFileLook {
    SettingsFileState state = SettingsFileState::Missing;
    std::string reason;  // why it cannot be read, in the system's words; empty when Read
};

// How the file at `path` stands, looked at without opening it, so that a
// FIFO in its place cannot hold anyone up. The filter's own reading makes
// the same look before it opens the file.
SettingsFileLook LookAtSettingsFile(const std::string& path);

}  // namespace qelmor
