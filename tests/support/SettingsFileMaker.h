// Puts in a folder what a row of kSettingsFileCases asks for, for every
// test that runs a copy of the settings-file rule over those rows.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/SettingsLocationCases.h"

namespace qelmor::testing {

// Makes the row's KAVRO.ini in `folder`; returns the path to look at, or
// an empty path when the file system would not make it.
inline std::string MakeSettingsFile(SettingsFileMade made, const std::string& folder) {
    namespace fs = std::filesystem;
    const std::string path = folder + "/KAVRO.ini";
    std::error_code error;
    switch (made) {
        case SETTINGS_FILE_REGULAR:
            std::ofstream(path) << "[KAVRO]\n";
            break;
        case SETTINGS_FILE_NONE:
            break;
        case SETTINGS_FILE_FOLDER:
            fs::create_directory(path, error);
            break;
        case SETTINGS_FILE_FIFO:
            if (mkfifo(path.c_str(), 0600) != 0) return {};
            break;
        case SETTINGS_FILE_LINK:
            std::ofstream(folder + "/real.ini") << "[KAVRO]\n";
            fs::create_symlink(folder + "/real.ini", path, error);
            break;
        case SETTINGS_FILE_DANGLING:
            fs::create_symlink(folder + "/gone.ini", path, error);
            break;
        case SETTINGS_FILE_UNDER_A_FILE:
            std::ofstream(folder + "/plain") << "";
            return folder + "/plain/KAVRO.ini";
    }
    return error ? std::string() : path;
}

}  // namespace qelmor::testing
