// Where the filter reads KAVRO.ini and how it finds the file there, over
// the rows that the nginx module's C copy of the rule is checked against.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "filter/FilterConfig.h"
#include "filter/SettingsLocation.h"
#include "platform/Platform.h"
#include "tests/filter/TestHelpers.h"
#include "tests/support/SettingsFileMaker.h"
#include "tests/support/SettingsLocationCases.h"

namespace qelmor::testing {
namespace {

TEST(SettingsLocationTest, BesideTheLibraryOrTheProgram) {
    for (const SettingsPathCase& c : kSettingsPathCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SettingsFilePath(c.library, c.executable, LeadByteSet{}), c.expected);
    }
}

SettingsFileState StateOf(SettingsFileExpected expected) {
    switch (expected) {
        case SETTINGS_FILE_IS_PRESENT:
            return SettingsFileState::Read;
        case SETTINGS_FILE_IS_MISSING:
            return SettingsFileState::Missing;
        case SETTINGS_FILE_IS_NOT_REGULAR:
            return SettingsFileState::NotARegularFile;
        case SETTINGS_FILE_IS_UNREADABLE:
            break;
    }
    return SettingsFileState::Unreadable;
}

// The look and the filter's own reading agree, and neither opens a FIFO
// (which would hang here without a writer).
TEST(SettingsLocationTest, HowTheFileStands) {
    for (const SettingsFileCase& c : kSettingsFileCases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string path = MakeSettingsFile(c.made, folder.Path());
        ASSERT_FALSE(path.empty());

        const SettingsFileLook look = LookAtSettingsFile(path);
        const SettingsFileState expected = StateOf(c.expected);
        EXPECT_EQ(look.state, expected);
        EXPECT_EQ(look.reason.empty(), expected == SettingsFileState::Read) << look.reason;

        const platform::FileText read = platform::ReadRegularFile(path);
        EXPECT_EQ(SettingsFileStateOf(read.state), expected);
        EXPECT_EQ(read.text, expected == SettingsFileState::Read ? "[KAVRO]\n" : "");
    }
}

// The filter in this process reads the file beside the loaded library of
// its name, and beside this program when none is loaded.
TEST(SettingsLocationTest, ThisProcessFindsTheLoadedLibrary) {
    const std::string program = platform::ExecutableFileName();
    ASSERT_FALSE(program.empty());
    const std::string besideProgram = program.substr(0, program.rfind('/') + 1) + "KAVRO.ini";
    EXPECT_EQ(ConfigFileName(LeadByteSet{}), besideProgram);
    // A library once loaded may stay so after dlclose: the renamed one first.
    InstalledFilter renamed("renamed.so");
    FilterLibrary renamedLibrary(renamed.libraryPath);
    ASSERT_TRUE(renamedLibrary.Loaded()) << renamedLibrary.Error();
    EXPECT_EQ(ConfigFileName(LeadByteSet{}), besideProgram);

    InstalledFilter filter;
    FilterLibrary library(filter.libraryPath);
    ASSERT_TRUE(library.Loaded()) << library.Error();
    EXPECT_EQ(ConfigFileName(LeadByteSet{}), filter.folder.File("KAVRO.ini"));
}

// Loaded by a relative name through a link, the filter reads the file
// beside the link, as it does when loaded by the link's full path; the
// link's target has a name of its own, which would make it a renamed filter.
TEST(SettingsLocationTest, ARelativeLinkKeepsItsName) {
    if (!platform::LoadedModuleFileName(kFilterModuleName).empty())
        GTEST_SKIP() << "a filter library is loaded in this process already";
    namespace fs = std::filesystem;
    TempFolder folder;
    fs::create_directory(folder.File("site"));
    folder.CopyIn(QELMOR_LIBRARY_PATH, "filter-1.0.so");
    fs::create_symlink(folder.File("filter-1.0.so"), folder.File("site/qelmor.so"));
    const fs::path before = fs::current_path();
    fs::current_path(folder.Path());
    FilterLibrary library("site/qelmor.so");
    const std::string found = ConfigFileName(LeadByteSet{});
    fs::current_path(before);
    ASSERT_TRUE(library.Loaded()) << library.Error();
    EXPECT_EQ(found, fs::canonical(folder.Path()).string() + "/site/KAVRO.ini");
}

}  // namespace
}  // namespace qelmor::testing
