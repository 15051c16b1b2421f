// The nginx module's C copy of where the filter reads KAVRO.ini and how the
// file there stands, over the rows the filter's own rule is checked against
// (tests/filter/SettingsLocationTest.cpp): nginx names the file that will
// guard a site, and refuses a site that nothing would guard, by this copy.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "hosts/nginx/ngx_qelmor_settings_file.h"
#include "tests/support/SettingsLocationCases.h"

namespace qelmor::e2e {
namespace {

namespace fs = std::filesystem;

// The path, written into a buffer that just holds it; a buffer one byte
// short (no room for the zero) is left as it was rather than cut.
std::string SettingsPath(const char* library, const char* executable) {
    const size_t length = ngx_qelmor_settings_path(library, executable, nullptr, 0);
    std::string shortBuffer(length, '#');
    EXPECT_EQ(ngx_qelmor_settings_path(library, executable, shortBuffer.data(), length), length);
    EXPECT_EQ(shortBuffer, std::string(length, '#'));
    std::string path(length + 1, '#');
    EXPECT_EQ(ngx_qelmor_settings_path(library, executable, path.data(), path.size()), length);
    EXPECT_EQ(path.back(), '\0');
    path.pop_back();
    return path;
}

TEST(NginxSettingsFile, BesideTheLibraryOrTheProgram) {
    for (const SettingsPathCase& c : kSettingsPathCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SettingsPath(c.library, c.executable), c.expected);
    }
}

class Folder {
  public:
    Folder() {
        std::string name = (fs::temp_directory_path() / "qelmor-settings-XXXXXX").string();
        path_ = mkdtemp(name.data()) != nullptr ? name : std::string();
        EXPECT_FALSE(path_.empty());
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Puts at the folder's KAVRO.ini what the row asks for; the path to look at.
std::string Make(SettingsFileMade made, const Folder& folder) {
    const std::string path = folder.File("KAVRO.ini");
    switch (made) {
        case SETTINGS_FILE_REGULAR:
            std::ofstream(path) << "[KAVRO]\n";
            break;
        case SETTINGS_FILE_NONE:
            break;
        case SETTINGS_FILE_FOLDER:
            fs::create_directory(path);
            break;
        case SETTINGS_FILE_FIFO:
            EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
            break;
        case SETTINGS_FILE_LINK:
            std::ofstream(folder.File("real.ini")) << "[KAVRO]\n";
            fs::create_symlink(folder.File("real.ini"), path);
            break;
        case SETTINGS_FILE_DANGLING:
            fs::create_symlink(folder.File("gone.ini"), path);
            break;
        case SETTINGS_FILE_UNDER_A_FILE:
            std::ofstream(folder.File("plain")) << "";
            return folder.File("plain") + "/KAVRO.ini";
    }
    return path;
}

SettingsFileExpected Reported(ngx_qelmor_settings_state_e state) {
    switch (state) {
        case NGX_QELMOR_SETTINGS_PRESENT:
            return SETTINGS_FILE_IS_PRESENT;
        case NGX_QELMOR_SETTINGS_MISSING:
            return SETTINGS_FILE_IS_MISSING;
        case NGX_QELMOR_SETTINGS_NOT_REGULAR:
            return SETTINGS_FILE_IS_NOT_REGULAR;
        case NGX_QELMOR_SETTINGS_UNEXAMINED:
        case NGX_QELMOR_SETTINGS_UNREADABLE:
            break;
    }
    return SETTINGS_FILE_IS_UNREADABLE;
}

// Looked at, never opened: a FIFO would hang the test here.
TEST(NginxSettingsFile, HowTheFileStands) {
    for (const SettingsFileCase& c : kSettingsFileCases) {
        SCOPED_TRACE(c.name);
        const Folder folder;
        const std::string path = Make(c.made, folder);
        int err = -1;
        const ngx_qelmor_settings_state_e state = ngx_qelmor_settings_state(path.c_str(), &err);
        EXPECT_EQ(Reported(state), c.expected);
        // What nginx -t says: nothing of a file there to be read.
        EXPECT_EQ(ngx_qelmor_settings_problem(state) == nullptr,
                  c.expected == SETTINGS_FILE_IS_PRESENT);
        EXPECT_EQ(err != 0, c.expected == SETTINGS_FILE_IS_MISSING) << err;
    }
}

}  // namespace
}  // namespace qelmor::e2e
