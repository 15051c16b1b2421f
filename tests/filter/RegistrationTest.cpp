/*
 * Loads the built filter library and checks what its registration call reports and how it reads
 * KAVRO.ini. Some tests call it in process through FilterLibrary and FakeRequest. Others run a
 * separate probe program through a shell, so each set of loaded libraries starts in a fresh
 * process. StandardErrorOf captures the filter's standard error around one registration, so that
 * warnings, refusals and the summary line can be checked. Tests that rewrite the file register
 * again before running a request, because a request sees only the settings of the latest
 * registration that accepted its file.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/filter/TestHelpers.h"

namespace qelmor::testing {
namespace {

TEST(RegistrationTest, DescriptionFlagsAndRevision) {
    InstalledFilter filter;
    FilterLibrary library(filter.libraryPath);
    ASSERT_TRUE(library.Loaded()) << library.Error();

    // Registering twice must fill the structure the same way both times.
    for (int call = 1; call <= 2; ++call) {
        HTTP_FILTER_VERSION version;
        // Filling the structure with a non-zero pattern means any field or description byte the
        // filter leaves unwritten keeps that pattern, and the checks below catch it.
        std::memset(&version, 0xAB, sizeof version);
        version.dwServerFilterVersion = HTTP_FILTER_REVISION;
        EXPECT_EQ(library.Register(version), -1) << "call " << call;
        EXPECT_EQ(version.dwFilterVersion, 0x00040000u);
        EXPECT_EQ(version.dwFlags, 0x00081000u);
        EXPECT_EQ(std::string(version.lpszFilterDesc), "qelmor.0");
        // The description is eight characters long, so every byte from index 8 to the end of the
        // buffer must have been cleared, not just the terminator.
        for (size_t i = 8; i < sizeof version.lpszFilterDesc; ++i) {
            ASSERT_EQ(version.lpszFilterDesc[i], 0) << "byte " << i << ", call " << call;
        }
    }
}

// The second registration must see the file as it is then.
TEST(RegistrationTest, SecondRegistrationRereadsTheFile) {
    InstalledFilter filter;
    FilterLibrary library(filter.libraryPath);
    ASSERT_TRUE(library.Loaded()) << library.Error();
    // The same zeroed structure is passed to both registrations, so only the rewritten file can
    // change the second outcome.
    HTTP_FILTER_VERSION version{};

    FakeRequest first;
    first.physicalPath = "/srv/www/setup.exe";
    ASSERT_TRUE(library.Register(version));
    // The file as first installed does not divert setup.exe, so the request passes on to the next
    // notification.
    EXPECT_EQ(library.Run(first), SF_STATUS_REQ_NEXT_NOTIFICATION);

    filter.WriteIni("[KAVRO]\nSuperExt=.exe\nSuperAction=0\n");
    FakeRequest second;
    second.physicalPath = "/srv/www/setup.exe";
    ASSERT_TRUE(library.Register(version));
    // Only a registration that rereads the rewritten file diverts the same path to KAVRO.exe.
    EXPECT_EQ(library.Run(second), SF_STATUS_REQ_FINISHED);
    EXPECT_EQ(second.finalPath, "KAVRO.exe");
}

// Runs the probe with each library path and then the request path as arguments, and returns its
// standard output; the probe's standard error is discarded.
std::string RunProbe(const std::string& probe, const std::vector<std::string>& libraries,
                     const std::string& path) {
    // Each argument is wrapped in single quotes so the shell passes paths with spaces as one word.
    std::string command = "'" + probe + "'";
    for (const std::string& library : libraries) command += " '" + library + "'";
    command += " '" + path + "' 2>/dev/null";
    // The pclose deleter closes the pipe on every return. If popen fails the pointer is null, the
    // loop never runs, and the result is empty.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    std::array<char, 256> chunk;
    // fgets stops at 255 characters or at a newline, so a longer line arrives in several chunks
    // that concatenate back unchanged.
    while (pipe && std::fgets(chunk.data(), int(chunk.size()), pipe.get()))
        output += chunk.data();
    return output;
}

// A renamed library finds no module named qelmor.so and reads the KAVRO.ini
// beside the host executable instead.
TEST(RegistrationTest, RenamedLibraryReadsIniBesideTheExecutable) {
    // Each case says where the library is installed under which name, which folder holds
    // KAVRO.ini, and the probe output that results: the diverted name when the file was found, the
    // original path when it was not.
    struct Case {
        const char* name;
        const char* libraryLeaf;
        bool iniBesideLibrary;
        bool iniBesideHost;
        const char* expected;
    } cases[] = {
        {"named, ini beside library", "qelmor.so", true, false, "08000000 KAVRO.exe\n"},
        {"named, ini only beside host", "qelmor.so", false, true, "08000002 /x/setup.exe\n"},
        {"renamed, ini beside host", "guard.so", false, true, "08000000 KAVRO.exe\n"},
        {"renamed, ini only beside library", "guard.so", true, false, "08000002 /x/setup.exe\n"},
    };
    for (const Case& c : cases) {
        // Fresh folders for each case, so no ini file from an earlier case is seen.
        TempFolder host, libraryFolder;
        // The probe is copied into the host folder so that folder is beside the executable.
        host.CopyIn(QELMOR_PROBE_PATH, "probe");
        libraryFolder.CopyIn(QELMOR_LIBRARY_PATH, c.libraryLeaf);
        const std::string ini = "[KAVRO]\nSuperExt=.exe\nSuperAction=0\n";
        if (c.iniBesideLibrary) libraryFolder.Write("KAVRO.ini", ini);
        if (c.iniBesideHost) host.Write("KAVRO.ini", ini);
        EXPECT_EQ(RunProbe(host.File("probe"), {libraryFolder.File(c.libraryLeaf)}, "/x/setup.exe"),
                  c.expected)
            << c.name;
    }
}

// A server that gives each site its own copy of the library loads several
// files named qelmor.so into one process; each copy must read the KAVRO.ini
// beside itself, not the one beside whichever copy was loaded first.
TEST(RegistrationTest, CopiesInOneProcessReadTheirOwnIni) {
    struct Case {
        const char* name;
        std::vector<const char*> inis;  // per copy, in load order; "" for none
        const char* expected;
    } cases[] = {
        {"first refuses, second passes",
         {"[KAVRO]\nSuperExt=.exe\nSuperAction=0\n", "[KAVRO]\nSuperExt=.zip\n"},
         "08000000 KAVRO.exe\n08000002 /x/setup.exe\n"},
        {"first passes, second refuses",
         {"[KAVRO]\nSuperExt=.zip\n", "[KAVRO]\nSuperExt=.exe\nSuperAction=0\n"},
         "08000002 /x/setup.exe\n08000000 KAVRO.exe\n"},
        {"three copies, the middle one refuses",
         {"", "[KAVRO]\nSuperExt=.exe\nSuperAction=0\n", ""},
         "08000002 /x/setup.exe\n08000000 KAVRO.exe\n08000002 /x/setup.exe\n"},
    };
    for (const Case& c : cases) {
        TempFolder host;
        host.CopyIn(QELMOR_PROBE_PATH, "probe");
        // Each folder sits behind a unique_ptr and stays alive until the probe has run.
        std::vector<std::unique_ptr<TempFolder>> folders;
        std::vector<std::string> libraries;
        for (const char* ini : c.inis) {
            folders.push_back(std::make_unique<TempFolder>());
            folders.back()->CopyIn(QELMOR_LIBRARY_PATH, "qelmor.so");
            // An empty string leaves that copy's folder without KAVRO.ini.
            if (*ini != '\0') folders.back()->Write("KAVRO.ini", ini);
            libraries.push_back(folders.back()->File("qelmor.so"));
        }
        // The probe prints one line per library, in load order, so each line shows which ini that
        // copy read.
        EXPECT_EQ(RunProbe(host.File("probe"), libraries, "/x/setup.exe"), c.expected) << c.name;
    }
}

// What the library writes on standard error while `call` runs.
template <typename Call>
std::string StandardErrorOf(Call call) {
    // Flushing first keeps earlier buffered output out of the capture.
    std::fflush(stderr);
    FILE* capture = std::tmpfile();
    // The original descriptor is saved so standard error can be restored after the call.
    const int saved = dup(STDERR_FILENO);
    dup2(fileno(capture), STDERR_FILENO);
    // An ASSERT inside the lambda returns only from the lambda, so the descriptor is still
    // restored below.
    call();
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    // The temporary file's position is at its end after the writes, so it is rewound before
    // reading.
    std::rewind(capture);
    for (int c = std::fgetc(capture); c != EOF; c = std::fgetc(capture)) text += char(c);
    std::fclose(capture);
    return text;
}

// Hex of the first four bytes of the key's SHA-256, for example "1a2b3c4d". The buffer holds those
// eight characters plus the terminator.
std::string Fingerprint(const std::string& key) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
    return hex;
}

// Settings that cannot be meant keep the filter from registering, and the
// settings in force stay; others register with a warning. Every case runs
// after a registration that diverts setup.exe, so a refused file shows as
// the diversion going on.
TEST(RegistrationTest, SettingsThatCannotBeMeantAreRefused) {
    // The baseline registration, which diverts setup.exe to KAVRO.exe; each refused case must
    // leave it in force.
    constexpr char kGuard[] = "[KAVRO]\nSuperExt=.exe\nSuperAction=0\n";
    const std::string key = "a-key-of-the-site-0123456789";
    struct Case {
        const char* name;
        std::string ini;
        bool registers;
        const char* says;  // a part of what it writes on standard error
    } cases[] = {
        {"empty file", "", false, "nothing but blanks"},
        {"nothing but blanks", " \r\n\t\n", false, "nothing but blanks"},
        {"no KAVRO section", "[KAVR0]\nSuperExt=.exe\n", false, "no [KAVRO] section"},
        {"mistyped key", "[KAVRO]\nPubKey=" + key + "\nMediaExtt=.mp4\n", false,
         "\"MediaExtt\" looks like MediaExt mistyped"},
        {"mistyped key in another case", "[KAVRO]\nsuperext=.exe\nMEDIACTION=0\n", false,
         "looks like Mediaaction mistyped"},
        {"media without a key", "[KAVRO]\nMediaExt=.mp4\nEncryptMode=2\n", false,
         "PubKey is not set"},
        {"advanced with an empty key", "[KAVRO]\nAdvancedExt=.zip\nPubKey=\n", false,
         "PubKey is empty"},
        {"media with the default key", "[KAVRO]\nMediaExt=.mp4\nPubKey=ruftal\n", false,
         "PubKey is the default"},
        {"NUL in a value", std::string("[KAVRO]\nTitle=a\0b\nSuperExt=.exe\n", 30), false,
         "\"Title\" holds a NUL byte"},
        {"section without keys", "; every key at its default\n[KAVRO]\n", true,
         "section has no keys"},
        {"unknown key far from every known one", "[KAVRO]\nSuperExt=.exe\nMediaExtras=1\n", true,
         "unknown key \"MediaExtras\"; the filter ignores it"},
        {"repeated key", "[KAVRO]\nSuperExt=.exe\nSuperExt=.zip\n", true,
         "SuperExt is given more than once"},
        {"second section", "[KAVRO]\nSuperExt=.exe\n[other]\n[kavro]\nSuperExt=.zip\n", true,
         "a second [KAVRO] section"},
        {"short key", "[KAVRO]\nPubKey=short\nAdvancedExt=.zip\n", true,
         "PubKey is 5 bytes long"},
        {"media with a key of its own", "[KAVRO]\nMediaExt=.mp4\nPubKey=" + key + "\n", true,
         "guarding media"},
        {"ad host that ends the attribute", "[KAVRO]\nSuperExt=.exe\nAdHost=a.test onload=x\n",
         false, "AdHost \"a.test onload=x\" is not a host name"},
        {"ad host with markup", "[KAVRO]\nSuperExt=.exe\nAdHost=a.test><script>\n", false,
         "is not a host name"},
        {"ad host with a port", "[KAVRO]\nSuperExt=.exe\nAdHost=ads.example.test:8080\n", true,
         "guarding super"},
        {"old key the default one", "[KAVRO]\nMediaExt=.mp4\nPubKey=" + key + "\nPubKeyOld=ruftal\n",
         false, "PubKeyOld is the default"},
        {"old key kept", "[KAVRO]\nMediaExt=.mp4\nPubKey=" + key + "\nPubKeyOld=old-" + key + "\n",
         true, "PubKeyOld is set: tokens and links of the old key"},
        {"old key the same as the key",
         "[KAVRO]\nMediaExt=.mp4\nPubKey=" + key + "\nPubKeyOld=" + key + "\n", true,
         "PubKeyOld is the same as PubKey"},
        {"signed links say so", "[KAVRO]\nMediaExt=.mp4\nSignedLinks=1\nPubKey=" + key + "\n",
         true, "guarding media; signed links;"},
        {"signed links with the default key", "[KAVRO]\nMediaExt=.mp4\nSignedLinks=1\n", false,
         "PubKey is not set"},
    };
    // Each case gets its own installed filter, so no case's settings carry into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstalledFilter filter;
        FilterLibrary library(filter.libraryPath);
        ASSERT_TRUE(library.Loaded()) << library.Error();
        HTTP_FILTER_VERSION version{};
        filter.WriteIni(kGuard);
        ASSERT_TRUE(library.Register(version));

        // Every case is written after the baseline has been registered, so a refusal can be told
        // apart from the filter's starting state.
        filter.WriteIni(c.ini);
        bool registered = false;
        const std::string said =
            StandardErrorOf([&] { registered = library.Register(version) != 0; });
        EXPECT_EQ(registered, c.registers) << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        // Every line of what was captured, not just the first, must start with the filter's
        // prefix.
        for (size_t at = 0; at < said.size(); at = said.find('\n', at) + 1) {
            EXPECT_EQ(said.compare(at, 8, "qelmor: "), 0) << "every line is the filter's: " << said;
        }

        FakeRequest request;
        request.physicalPath = "/srv/www/setup.exe";
        const uint32_t status = library.Run(request);
        // A registering case installs other settings, so its request outcome is not checked here.
        if (!c.registers) {
            EXPECT_EQ(status, SF_STATUS_REQ_FINISHED);
            EXPECT_EQ(request.finalPath, "KAVRO.exe") << "the settings in force must stay";
        }
    }
}

// The summary line names what is guarded and the key's fingerprint, never
// the key; a reload that guards less than before says so.
TEST(RegistrationTest, EveryRegistrationSaysWhatItGuards) {
    const std::string key = "summary-line-key-0123456789abcdef";
    InstalledFilter filter;
    FilterLibrary library(filter.libraryPath);
    ASSERT_TRUE(library.Loaded()) << library.Error();
    HTTP_FILTER_VERSION version{};

    filter.WriteIni("[KAVRO]\nDomainName=www.site.test\nSuperExt=.mdb\nMediaExt=.mp4\n"
                    "EncryptMode=2\nPubKey=" + key + "\n");
    std::string said = StandardErrorOf([&] { ASSERT_TRUE(library.Register(version)); });
    // The summary lists the classes guarded, the EncryptMode, the domain, the key's fingerprint
    // and the file read.
    EXPECT_NE(said.find("guarding super, media; EncryptMode 2; DomainName \"www.site.test\"; key " +
                        Fingerprint(key) + "; from " + filter.folder.File("KAVRO.ini")),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find(key), std::string::npos) << "the key itself is never written";

    // This file drops the media class, so the reload guards less than the settings it replaces.
    filter.WriteIni("[KAVRO]\nSuperExt=.mdb\n");
    said = StandardErrorOf([&] { ASSERT_TRUE(library.Register(version)); });
    EXPECT_NE(said.find("guard fewer classes than the ones they replace: no longer media"),
              std::string::npos)
        << said;
    // This file sets neither EncryptMode nor DomainName, and the summary reports EncryptMode 0 and
    // every host.
    EXPECT_NE(said.find("guarding super; EncryptMode 0; every host"), std::string::npos) << said;
}

}  // namespace
}  // namespace qelmor::testing
