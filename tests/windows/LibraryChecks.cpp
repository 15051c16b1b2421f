// qelmor.dll as IIS runs it: loaded with LoadLibraryA from a folder of its
// own, registered, and asked to decide the shared table of policy cases,
// then the cases whose outcome depends on the host's locale.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "digest/Md5.h"
#include "filter/FilterConfig.h"
#include "platform/Platform.h"
#include "tests/support/FakeServer.h"
#include "tests/support/PolicyCases.h"
#include "tests/windows/Checks.h"

namespace qelmor::wintest {
namespace {

using testing::CaseConfig;
using testing::CaseHost;
using testing::FakeRequest;
using testing::FilterLibrary;
using testing::Outcome;
using testing::PolicyCase;
using testing::TempFolder;
using testing::TokenMaker;

// A copy of the library under `leaf` in a fresh folder. The folder outlives
// the loaded library: Windows cannot delete a DLL that is still loaded.
struct LoadedFilter {
    // Declared first so it is built before path, whose initializer asks it for a file name, and
    // destroyed last, after library has unloaded the copy inside it.
    TempFolder folder;
    std::string path;
    // Held by pointer so it can be created in the constructor body, once the copy exists.
    std::unique_ptr<FilterLibrary> library;

    // Load failure is not reported here; callers ask library->Loaded() and Error().
    LoadedFilter(const std::string& source, const std::string& leaf) : path(folder.File(leaf)) {
        folder.CopyIn(source, leaf);
        library = std::make_unique<FilterLibrary>(path);
    }
};

// Shifts the current local time by whole minutes through FILETIME, whose unit is 100 ns, so one
// minute is 60 * 10,000,000 ticks; converting back lets Windows carry the change into hour, day,
// month and year. A negative offset wraps around in the unsigned addition and so subtracts.
SYSTEMTIME LocalTimeIn(int minuteOffset) {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    FILETIME asFile{};
    SystemTimeToFileTime(&now, &asFile);
    ULARGE_INTEGER ticks{};
    ticks.LowPart = asFile.dwLowDateTime;
    ticks.HighPart = asFile.dwHighDateTime;
    // Widened to int64 before multiplying: four minutes is already 2.4 billion ticks, past the
    // range of int.
    ticks.QuadPart += int64_t(minuteOffset) * 60 * 10000000;
    asFile.dwLowDateTime = ticks.LowPart;
    asFile.dwHighDateTime = ticks.HighPart;
    SYSTEMTIME shifted{};
    FileTimeToSystemTime(&asFile, &shifted);
    return shifted;
}

// Minutes since local midnight, 0 to 1439; 13:05 gives 785.
int MinuteOfDay() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return now.wHour * 60 + now.wMinute;
}

// The digest as hex, with a to f raised to A to F by subtracting 32, the ASCII case gap; digits
// stay as they are.
std::string UpperHexDigest(const std::string& input) {
    std::string hex = DigestToHex(DigestText(input));
    for (char& c : hex) {
        if (c >= 'a' && c <= 'f') c = char(c - 32);
    }
    return hex;
}

// The digest input as the site's pages build it: the date text, then the
// hour and the minute without leading zeros.
std::string TokenFor(int mode, const std::string& key, const std::string& address,
                     const std::string& date, const SYSTEMTIME& at) {
    // For date text "1/3/05" at 9:05 the clock text is "1/3/0595". The mode chooses which parts
    // follow the key and in what order; any other mode gets the digest of a fixed text that
    // involves neither key, address nor time.
    const std::string clock = date + std::to_string(at.wHour) + std::to_string(at.wMinute);
    switch (mode) {
        case 0:
            return UpperHexDigest(key + address);
        case 1:
            return UpperHexDigest(key + clock);
        case 2:
            return UpperHexDigest(key + address + clock);
        case 3:
            return UpperHexDigest(key + clock + address);
        default:
            return UpperHexDigest("no token is valid in this mode");
    }
}

// Dates as Windows renders the host's short date pattern.
std::string HostPatternToken(int mode, const std::string& key, const std::string& address,
                             int minuteOffset) {
    // Date, hour and minute all come from the same shifted moment, so an offset across midnight
    // moves the date as well.
    const SYSTEMTIME at = LocalTimeIn(minuteOffset);
    return TokenFor(mode, key, address, HostShortDate(at.wYear, at.wMonth, at.wDay), at);
}

// Dates in the pattern of a host without date settings (m/d/yy).
std::string DefaultPatternToken(int mode, const std::string& key, const std::string& address,
                                int minuteOffset) {
    const SYSTEMTIME at = LocalTimeIn(minuteOffset);
    char date[32];
    // Month and day unpadded, year as two padded digits: wMonth 1, wDay 3 and wYear 2005 give
    // "1/3/05".
    std::snprintf(date, sizeof date, "%u/%u/%02u", at.wMonth, at.wDay, at.wYear % 100u);
    return TokenFor(mode, key, address, date, at);
}

// The closures hold filter by reference, so filter must outlive the host. Configuring writes
// KAVRO.ini beside the loaded copy and registers again, succeeding when Register returns nonzero;
// running hands the request to the DLL and leaves the step argument unset.
CaseHost LibraryHost(LoadedFilter& filter, TokenMaker token) {
    CaseHost host;
    host.configure = [&filter](const std::string& ini) {
        filter.folder.Write("KAVRO.ini", ini);
        HTTP_FILTER_VERSION version{};
        return filter.library->Register(version) != 0;
    };
    host.run = [&filter](FakeRequest& request, std::optional<PolicyStep>&) {
        return filter.library->Run(request);
    };
    host.token = std::move(token);
    host.minuteOfDay = MinuteOfDay;
    host.windowsPaths = true;
    return host;
}

// Expands short path components so two spellings of one path compare equal, keeping the path as
// given when the call fails (0) or needs more than MAX_PATH (it then returns the size needed).
// Letters are lowered in ASCII only.
std::string LongLowered(const std::string& path) {
    char full[MAX_PATH];
    const DWORD length = GetLongPathNameA(path.c_str(), full, MAX_PATH);
    std::string text = length > 0 && length < MAX_PATH ? std::string(full, length) : path;
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    }
    return text;
}

void CheckRegistration(Report& report, LoadedFilter& filter) {
    HTTP_FILTER_VERSION version{};
    // Filled with a nonzero pattern so any byte the library leaves unwritten shows up instead of
    // passing as zero.
    std::memset(&version, 0x5A, sizeof version);
    const int32_t registered = filter.library->Register(version);
    std::string failure;
    if (registered == 0) failure += " returned FALSE;";
    if (version.dwFilterVersion != 0x00040000) failure += " version not 4.0;";
    if (version.dwFlags != 0x00081000) failure += " flags " + std::to_string(version.dwFlags) + ";";
    // The whole fixed-size array is compared: the text, then zeros to the end of its 257 bytes, so
    // stray pattern bytes after the terminator also fail. Only the first 16 bytes are printed.
    const std::string description(version.lpszFilterDesc, sizeof version.lpszFilterDesc);
    if (description != std::string("qelmor.0") + std::string(257 - 8, '\0')) {
        failure += " description " + Printable(description.substr(0, 16)) + ";";
    }
    report.Check("registration_fields", failure);

    // The lookup by module name must find the copy loaded from the temporary folder, compared in
    // long, lowercase form.
    const std::string found = LongLowered(platform::LoadedModuleFileName("qelmor.dll"));
    const std::string expected = LongLowered(filter.path);
    report.Check(
        "module_lookup_finds_the_loaded_library",
        found == expected ? "" : "got " + Printable(found) + ", expected " + Printable(expected));
}

// A file the filter refuses leaves it unregistered with the settings in
// force; what it says goes to the event log, which Wine only pretends to
// keep.
void CheckRefusedSettings(Report& report, LoadedFilter& filter) {
    HTTP_FILTER_VERSION version{};
    // A file diverting .exe requests is accepted first and becomes the settings in force. Each
    // file after it must be refused while a .exe request still finishes as KAVRO.exe: an empty
    // file, blank lines only, a section spelled with a zero, a MediaExt file with EncryptMode=2,
    // and a misspelled key.
    filter.folder.Write("KAVRO.ini", "[KAVRO]\r\nSuperExt=.exe\r\nSuperAction=0\r\n");
    std::string failure;
    if (filter.library->Register(version) == 0) failure += " the guarding file was refused;";
    for (const char* ini : {"", "\r\n \r\n", "[KAVR0]\r\nSuperExt=.zip\r\n",
                            "[KAVRO]\r\nMediaExt=.wmv\r\nEncryptMode=2\r\n",
                            "[KAVRO]\r\nSuperExtt=.zip\r\n"}) {
        filter.folder.Write("KAVRO.ini", ini);
        // The request runs whether or not registration was refused, so a wrongly accepted file is
        // also checked for what it did to the settings.
        if (filter.library->Register(version) != 0) {
            failure += " registered with " + Printable(ini) + ";";
        }
        FakeRequest request;
        request.physicalPath = "C:\\srv\\setup.exe";
        if (filter.library->Run(request) != SF_STATUS_REQ_FINISHED ||
            request.finalPath != "KAVRO.exe") {
            failure += " the settings in force were lost after " + Printable(ini) + ";";
        }
    }
    report.Check("refused_settings_keep_the_ones_in_force", failure);
}

// Every shared case runs against the DLL with tokens dated in the host's own pattern, each
// reported as policy_ followed by the case name.
void CheckSharedTable(Report& report, LoadedFilter& filter) {
    const CaseHost host = LibraryHost(filter, HostPatternToken);
    for (const PolicyCase& c : testing::AllPolicyCases()) {
        report.Check(std::string("policy_") + c.name, testing::RunPolicyCase(c, host));
    }
}

// Double-byte characters whose second byte is 0x5C ("\"): under a code page
// with lead bytes they stay whole, under a single-byte one the 0x5C splits
// the path.
const CaseConfig kTrailByteExtension{"[KAVRO]\nSuperExt=.\x95\x5c\nSuperAction=0\n", 0, "ruftal"};
// PubFile names movie.exe, so whether the file name is read as movie.exe decides between passing
// it as public and diverting it by SuperExt.
const CaseConfig kPublicTail{"[KAVRO]\nPubFile=movie.exe\nSuperExt=.exe\nSuperAction=0\n", 0,
                             "ruftal"};
// Used only by the two dated-token cases below, whose requests differ only in the date pattern of
// their tokens.
const CaseConfig kDatedTokens{"[KAVRO]\nPubKey=dated\nEncryptMode=1\nAdvancedExt=.zip\n", 1,
                              "dated"};

// One situation with two expectations; CheckLocaleCases keeps the one for the host's code page.
struct LocaleCase {
    PolicyCase onDoubleByteHost;
    PolicyCase onSingleByteHost;
};

// On a double-byte host 0x95 is a lead byte, so 0x5C stays in the extension, SuperExt matches and
// the request is diverted; on a single-byte host 0x5C splits the path and leaves no extension.
// Likewise the second name stays whole under lead bytes and is not the public movie.exe, while a
// single-byte host cuts it to movie.exe and passes it.
const LocaleCase kLocaleCases[] = {
    {{.name = "dbcs_extension_ending_in_trail_byte",
      .config = &kTrailByteExtension,
      .path = "/srv/www/movie.\x95\x5c",
      .outcome = Outcome::Diverted,
      .step = PolicyStep::SuperClass,
      .expected = "KAVRO.\x95\x5c"},
     {.name = "dbcs_extension_ending_in_trail_byte",
      .config = &kTrailByteExtension,
      .path = "/srv/www/movie.\x95\x5c",
      .outcome = Outcome::Pass,
      .step = PolicyStep::NoExtension}},
    {{.name = "dbcs_file_name_with_trail_byte_stays_whole",
      .config = &kPublicTail,
      .path = "/srv/www/\x95\x5c"
              "movie.exe",
      .outcome = Outcome::Diverted,
      .step = PolicyStep::SuperClass,
      .expected = "KAVRO.exe"},
     {.name = "dbcs_file_name_with_trail_byte_stays_whole",
      .config = &kPublicTail,
      .path = "/srv/www/\x95\x5c"
              "movie.exe",
      .outcome = Outcome::Pass,
      .step = PolicyStep::PublicFile}},
};

// The host pick uses expected.dbcs; the dated-token pair below checks that the library reads dates
// in the host's pattern and not in m/d/yy.
void CheckLocaleCases(Report& report, LoadedFilter& filter, const LocaleExpectation& expected) {
    const CaseHost host = LibraryHost(filter, HostPatternToken);
    for (const LocaleCase& c : kLocaleCases) {
        const PolicyCase& which = expected.dbcs ? c.onDoubleByteHost : c.onSingleByteHost;
        report.Check(which.name, testing::RunPolicyCase(which, host));
    }

    // Both locales write the date differently from m/d/yy: a token dated
    // that way must not pass.
    const PolicyCase defaultDate{.name = "token_dated_by_default_pattern_refused",
                                 .config = &kDatedTokens,
                                 .query = "kavro={TOKEN}",
                                 .path = "/srv/www/f.zip",
                                 .outcome = Outcome::BlockPage,
                                 .step = PolicyStep::AdvancedInvalidToken};
    report.Check(defaultDate.name,
                 testing::RunPolicyCase(defaultDate, LibraryHost(filter, DefaultPatternToken)));
    const PolicyCase hostDate{.name = "token_dated_by_host_pattern_accepted",
                              .config = &kDatedTokens,
                              .query = "kavro={TOKEN}",
                              .path = "/srv/www/f.zip",
                              .step = PolicyStep::AdvancedValidToken};
    report.Check(hostDate.name, testing::RunPolicyCase(hostDate, host));
}

// The file the renamed library must read; removed again afterwards.
struct IniBesideExecutable {
    std::string path;
    IniBesideExecutable(const std::string& folder, const std::string& content)
        : path(folder + "KAVRO.ini") {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file != nullptr) {
            std::fwrite(content.data(), 1, content.size(), file);
            std::fclose(file);
        }
    }
    ~IniBesideExecutable() { DeleteFileA(path.c_str()); }
};

void CheckRenamedLibrary(Report& report, const std::string& library,
                         const std::string& executableFolder) {
    const IniBesideExecutable besideServer(executableFolder,
                                           "[KAVRO]\nSuperExt=.exe\nSuperAction=0\n");
    LoadedFilter renamed(library, "renamed.dll");
    renamed.folder.Write("KAVRO.ini", "[KAVRO]\nSuperExt=.txt\nSuperAction=0\n");
    if (!renamed.library->Loaded()) {
        report.Check("renamed_library_loads", renamed.library->Error());
        return;
    }
    HTTP_FILTER_VERSION version{};
    // The return value is not checked; the two runs below show what was read.
    renamed.library->Register(version);

    FakeRequest exe;
    exe.physicalPath = "C:\\srv\\www\\setup.exe";
    const uint32_t exeStatus = renamed.library->Run(exe);
    report.Check("renamed_library_reads_ini_beside_executable",
                 exeStatus == SF_STATUS_REQ_FINISHED && exe.finalPath == "KAVRO.exe"
                     ? ""
                     : "status " + std::to_string(exeStatus) + ", path " + exe.finalPath);

    FakeRequest txt;
    txt.physicalPath = "C:\\srv\\www\\notes.txt";
    const uint32_t txtStatus = renamed.library->Run(txt);
    // Passing unchanged means NEXT_NOTIFICATION with the final path still equal to the physical
    // one.
    report.Check("renamed_library_ignores_ini_beside_itself",
                 txtStatus == SF_STATUS_REQ_NEXT_NOTIFICATION && txt.finalPath == txt.physicalPath
                     ? ""
                     : "status " + std::to_string(txtStatus) + ", path " + txt.finalPath);
}

// IIS with a filter of its own for each site loads several files named
// qelmor.dll into one worker process; each must read the KAVRO.ini beside
// itself, not the one beside the copy that was loaded first.
void CheckCopiesReadTheirOwnIni(Report& report, const std::string& library) {
    // Both copies share the leaf name but live in different temporary folders, and each folder's
    // file diverts a different extension.
    LoadedFilter first(library, "qelmor.dll");
    LoadedFilter second(library, "qelmor.dll");
    first.folder.Write("KAVRO.ini", "[KAVRO]\nSuperExt=.exe\nSuperAction=0\n");
    second.folder.Write("KAVRO.ini", "[KAVRO]\nSuperExt=.txt\nSuperAction=0\n");
    if (!first.library->Loaded() || !second.library->Loaded()) {
        report.Check("copies_load", first.library->Error() + second.library->Error());
        return;
    }
    HTTP_FILTER_VERSION version{};
    first.library->Register(version);
    second.library->Register(version);

    std::string failure;
    // Expected refusals: the first copy turns away .exe and lets .txt through, the second the
    // reverse; status FINISHED counts as refused.
    const struct {
        LoadedFilter* filter;
        const char* path;
        bool refused;
    } runs[] = {
        {&first, "C:\\srv\\www\\setup.exe", true},
        {&first, "C:\\srv\\www\\notes.txt", false},
        {&second, "C:\\srv\\www\\setup.exe", false},
        {&second, "C:\\srv\\www\\notes.txt", true},
    };
    for (const auto& run : runs) {
        FakeRequest request;
        request.physicalPath = run.path;
        const uint32_t status = run.filter->library->Run(request);
        const bool refused = status == SF_STATUS_REQ_FINISHED;
        if (refused != run.refused) {
            failure += std::string(run.filter == &first ? " first" : " second") + " copy " +
                       (refused ? "refused " : "passed ") + run.path + ";";
        }
    }
    report.Check("copies_read_their_own_ini", failure);
}

// The 24 keys the sample must name, spelled as in the ini file; Mediaaction differs in case from
// the MediaAction field it fills.
const char* const kConfigKeys[] = {
    "DomainName",  "FriendDomain", "PubFile",      "OpenSecurity", "PubKey",         "PassMode",
    "EncryptMode", "CommonExt",    "CommonAction", "AdvancedExt",  "AdvancedAction", "MediaExt",
    "PlayOnline",  "Mediaaction",  "SuperExt",     "SuperAction",  "UrlLength",      "BadChar",
    "Title",       "Alert",        "PauseTime",    "RedirectUrl",  "TokenGrace",     "ReasonHeader"};

// Names of the fields that differ, comma-separated and in ini spelling; empty when all 24 fields
// agree.
std::string ConfigDifferences(const FilterConfig& got, const FilterConfig& wanted) {
    std::string differ;
    auto field = [&differ](const char* name, bool same) {
        if (!same) differ += std::string(differ.empty() ? "" : ", ") + name;
    };
    field("DomainName", got.DomainName == wanted.DomainName);
    field("FriendDomain", got.FriendDomain == wanted.FriendDomain);
    field("PubFile", got.PubFile == wanted.PubFile);
    field("OpenSecurity", got.OpenSecurity == wanted.OpenSecurity);
    field("PubKey", got.PubKey == wanted.PubKey);
    field("PassMode", got.PassMode == wanted.PassMode);
    field("EncryptMode", got.EncryptMode == wanted.EncryptMode);
    field("CommonExt", got.CommonExt == wanted.CommonExt);
    field("CommonAction", got.CommonAction == wanted.CommonAction);
    field("AdvancedExt", got.AdvancedExt == wanted.AdvancedExt);
    field("AdvancedAction", got.AdvancedAction == wanted.AdvancedAction);
    field("MediaExt", got.MediaExt == wanted.MediaExt);
    field("PlayOnline", got.PlayOnline == wanted.PlayOnline);
    field("Mediaaction", got.MediaAction == wanted.MediaAction);
    field("SuperExt", got.SuperExt == wanted.SuperExt);
    field("SuperAction", got.SuperAction == wanted.SuperAction);
    field("UrlLength", got.UrlLength == wanted.UrlLength);
    field("BadChar", got.BadChar == wanted.BadChar);
    field("Title", got.Title == wanted.Title);
    field("Alert", got.Alert == wanted.Alert);
    field("PauseTime", got.PauseTime == wanted.PauseTime);
    field("RedirectUrl", got.RedirectUrl == wanted.RedirectUrl);
    field("TokenGrace", got.TokenGrace == wanted.TokenGrace);
    field("ReasonHeader", got.ReasonHeader == wanted.ReasonHeader);
    return differ;
}

// The sample shipped in the release package, as packed (Windows line ends):
// it names every key, and as shipped it changes nothing.
void CheckSampleIni(Report& report, const std::string& executableFolder) {
    // The package folder follows the build: x64 when pointers are 8 bytes, x86 otherwise.
    const std::string sample = executableFolder + "package\\qelmor-windows-" +
                               (sizeof(void*) == 8 ? "x64" : "x86") + "\\KAVRO.ini";
    if (GetFileAttributesA(sample.c_str()) == INVALID_FILE_ATTRIBUTES) {
        report.Check("sample_ini_present", "no file " + sample);
        return;
    }
    std::string missing;
    for (const char* key : kConfigKeys) {
        // A one-byte control fallback: a present key, even one with an empty value, reads
        // differently, so only an absent key returns it.
        if (platform::ReadIniString(sample, kConfigSection, key, "\x01", kIniReadBuffer) ==
            "\x01") {
            missing += std::string(missing.empty() ? "" : ", ") + key;
        }
    }
    report.Check("sample_ini_names_every_key", missing.empty() ? "" : "missing " + missing);

    // These fields start away from their defaults, so any of them the sample leaves unset stays
    // different and shows up in the comparison.
    FilterConfig loaded;
    loaded.PubKey = "not the default";
    loaded.PauseTime = -7;
    loaded.CommonAction = false;
    loaded.TokenGrace = 7;
    loaded.ReasonHeader = true;
    LoadFilterConfig(loaded, sample);
    // PubKey is left empty for the operator's own: the default key is
    // known to everyone, and the filter refuses it where tokens are needed.
    FilterConfig expected;
    expected.PubKey.clear();
    const std::string differ = ConfigDifferences(loaded, expected);
    report.Check("sample_ini_gives_the_defaults_but_the_key",
                 differ.empty() ? "" : "differs in " + differ);
}

}  // namespace

// The block scope unloads the first copy and deletes its folder before the renamed-library check;
// the sample check loads no library.
void RunLibraryChecks(Report& report, const std::string& library,
                      const std::string& executableFolder, const LocaleExpectation& expected) {
    {
        LoadedFilter filter(library, "qelmor.dll");
        report.Check("library_loads", filter.library->Loaded() ? "" : filter.library->Error());
        // Every later check in this block calls into the loaded library.
        if (!filter.library->Loaded()) return;
        CheckRegistration(report, filter);
        CheckRefusedSettings(report, filter);
        CheckSharedTable(report, filter);
        CheckLocaleCases(report, filter, expected);
    }
    // Only once no module named qelmor.dll is loaded any more.
    CheckRenamedLibrary(report, library, executableFolder);
    CheckCopiesReadTheirOwnIni(report, library);
    CheckSampleIni(report, executableFolder);
}

}  // namespace qelmor::wintest
