// The nginx module's C copy of where the filter reads KAVRO.ini and how the
// file there stands, over the rows the filter's own rule is checked against
// (tests/filter/SettingsLocationTest.cpp): nginx names the file that will
// guard a site, and refuses a site that nothing would guard, by this copy.
#include <gtest/gtest.h>

#include <string>

#include "hosts/nginx/ngx_qelmor_settings_file.h"
#include "tests/hosttest/HostHarness.h"
#include "tests/support/SettingsFileMaker.h"
#include "tests/support/SettingsLocationCases.h"

namespace qelmor::e2e {
namespace {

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
        const hosttest::TempDir folder;
        const std::string path = testing::MakeSettingsFile(c.made, folder.Path());
        ASSERT_FALSE(path.empty());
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
