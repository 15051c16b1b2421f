// qelmor config: the effective configuration with its sources, and the
// warnings for common mistakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "tests/tool/ToolHarness.h"

namespace qelmor::tooltest {
namespace {

// One settings file given to config, the key rows that must be among its output and every finding
// it must print.
struct ConfigCase {
    // Names the test through the lambda at the end of the instantiation, so each must be unique
    // and a valid test name.
    const char* name;
    std::string ini;                    // empty: no file
    std::vector<std::string> rows;      // "Key source value", blanks collapsed
    // Each in one line, in order: "refused: ..." where the filter would not
    // register with the file, else a warning.
    std::vector<std::string> warnings;
    std::string serverName = {};        // --server-name, when not empty
};

// Warnings that most small files here earn besides the one they are about.
const std::string kNothingGuarded = "no list names an extension (SuperExt, CommonExt, AdvancedExt, "
                                    "MediaExt): the filter guards nothing";
// This and the other constants here are matched as parts of a finding line, so each can be the
// start of a longer warning.
const std::string kDefaultRedirect =
    "RedirectUrl is the default \"http://localhost/\": the block page sends a refused visitor";
// Expected when MediaExt lists ".mp4" while PlayOnline keeps its default 1;
// BrowserFormatsForPlayersOnly shows the full line for several formats.
const std::string kPlayOnlineBrowsers =
    "PlayOnline is 1 and MediaExt takes \".mp4\", which browsers play themselves";

// Brings a key row to the form of ConfigCase::rows: key and source are read as words, blanks
// before the value skipped, and the value taken whole to the line end, so blanks inside it stay.
// For example "PauseTime   default   3" gives "PauseTime default 3".
std::string Collapsed(const std::string& line) {
    std::istringstream words(line);
    std::string key, source, value;
    // On a line with only a key, source and value come out empty and the result ends in two
    // blanks, which matches no expected row.
    words >> key >> source >> std::ws;
    std::getline(words, value);
    return key + " " + source + " " + value;
}

class ToolConfigTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ToolConfigTest, PrintsEveryKeyAndWarns) {
    const ConfigCase& c = GetParam();
    Folder folder;
    // With an empty ini nothing is written, so --ini names a file that is not there and the tool
    // must refuse it (MissingFile).
    if (!c.ini.empty()) folder.Write("site.ini", c.ini);
    // A relative --ini name, looked up in the folder the tool runs in; the first output line
    // repeats it as written, "file: site.ini".
    std::vector<std::string> args = {"config", "--ini", "site.ini"};
    // The option is added only for the cases that give a server name.
    if (!c.serverName.empty()) args.insert(args.end(), {"--server-name", c.serverName});
    const RunResult run = RunTool(args, {folder.Path()});
    // A case counts as a refusal when any of its expected findings starts with "refused: ".
    const bool refused = std::any_of(c.warnings.begin(), c.warnings.end(),
                                     [](const std::string& w) { return w.starts_with("refused: "); });
    // Exit status: 3 for a refusal, whatever warnings come with it, else 1 for warnings, else 0;
    // MisspeltKey, with one refusal and one warning, expects 3.
    EXPECT_EQ(run.exitCode, refused ? 3 : c.warnings.empty() ? 0 : 1) << run.out;

    const std::vector<std::string> lines = Lines(run.out);
    // The file and every key, from DomainName on (28 keys or more as keys
    // are added), then the findings.
    const size_t keyLines = size_t(std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
                                       return line.starts_with("refused: ") ||
                                              line.starts_with("warning: ");
                                   }) -
                                   lines.begin());
    // At least 29 lines: the file line and 28 keys. ASSERT also keeps lines[1] below in range.
    ASSERT_GE(keyLines, 29u) << run.out;
    // Key rows start with DomainName, right after the file line.
    EXPECT_TRUE(lines[1].starts_with("DomainName ")) << run.out;
    EXPECT_EQ(lines[0], "file: site.ini");
    std::vector<std::string> rows;
    std::transform(lines.begin() + 1, lines.begin() + long(keyLines), std::back_inserter(rows), Collapsed);
    // Each expected row must be present somewhere; order and all other rows go unchecked, so a
    // case lists only the keys it is about.
    for (const std::string& row : c.rows)
        EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end()) << row << "\n" << run.out;
    // The number of finding lines must equal the expected count exactly; ASSERT stops here, before
    // the matching below, when one is missing or extra.
    ASSERT_EQ(lines.size() - keyLines, c.warnings.size()) << run.out;
    // Each expected line once, in any order.
    std::vector<std::string> left(lines.begin() + long(keyLines), lines.end());
    for (const std::string& expected : c.warnings) {
        const bool refusal = expected.starts_with("refused: ");
        const std::string prefix = refusal ? "refused: " : "warning: ";
        // substr(9) drops "refused: ", nine characters, from the expected text; a warning is
        // listed without its "warning: " prefix, which the output line must still carry.
        const std::string text = refusal ? expected.substr(9) : expected;
        const auto found = std::find_if(left.begin(), left.end(), [&](const std::string& line) {
            // A substring match: the expected text can be any part of the finding, as with "PubKey
            // is 3 bytes long" or the start of a longer warning.
            return line.starts_with(prefix) && line.find(text) != std::string::npos;
        });
        EXPECT_NE(found, left.end()) << expected << "\n" << run.out;
        // Erased only when found, so a missing finding does not remove another line.
        if (found != left.end()) left.erase(found);
    }
}

// The cases show how config reads values: EncryptMode=0x2 gives 2, PauseTime=$1F gives 31,
// TokenGrace outside 0 to 60 is clamped and reported, a key close to a known one (Mediaction,
// Titel) is refused while MediaExtras only warns, and --server-name, the fifth field, matches
// DomainName despite letter case, a trailing dot and a port.
INSTANTIATE_TEST_SUITE_P(
    Files, ToolConfigTest,
    ::testing::Values(
        ConfigCase{"Clean",
                   "; site\n[KAVRO]\nDomainName=www.a.test\nMediaExt=.wmv .mp4\nEncryptMode=0x2\n"
                   "PauseTime=\nMediaAction=0\nTitle=\"Hi\"\nPubKey=tool-test-key-0123456789\n"
                   "PlayOnline=0\n",
                   {"DomainName file \"www.a.test\"", "EncryptMode file 2", "PauseTime default 3",
                    "Mediaaction file 0", "Title file \"Hi\"",
                    "PubKey file \"tool-test-key-0123456789\"",
                    "RedirectUrl default \"http://localhost/\""},
                   {},
                   "www.a.test"},
        // The filter passes other host names unexamined; only the server's
        // binding keeps them from the files.
        ConfigCase{"DomainNameOnAnUnboundServer",
                   "[KAVRO]\nDomainName=www.a.test\n",
                   {},
                   {"DomainName is \"www.a.test\": requests for any other host name are served "
                    "unexamined", kNothingGuarded}},
        ConfigCase{"ServerBoundToTheDomainWithAPort",
                   "[KAVRO]\nDomainName=www.a.test\n",
                   {},
                   {kNothingGuarded},
                   "WWW.A.TEST.:8080"},
        ConfigCase{"ServerBoundToAnotherName",
                   "[KAVRO]\nDomainName=www.a.test\n",
                   {},
                   {"the server answers \"a.test\" but DomainName is \"www.a.test\": requests "
                    "for \"a.test\" are served unexamined", kNothingGuarded},
                   "a.test"},
        ConfigCase{"MissingFile", "", {"OpenSecurity default 0"}, {"refused: not found; the servers run on the defaults"}},
        ConfigCase{"NoSection",
                   "[kavro2]\nPubKey=x\n",
                   {"PubKey default \"ruftal\""},
                   {"refused: it has no [KAVRO] section"}},
        ConfigCase{"MisspeltKey",
                   "[KAVRO]\nMediaction=0\n",
                   {"Mediaaction default 1"},
                   {"refused: unknown key \"Mediaction\" looks like Mediaaction mistyped", kNothingGuarded}},
        ConfigCase{"TransposedKey", "[KAVRO]\nTitel=x\n", {}, {"refused: \"Titel\" looks like Title", kNothingGuarded}},
        ConfigCase{"KeyThreeEditsAway", "[KAVRO]\nMediaExtras=1\n", {},
                   {"unknown key \"MediaExtras\"; the filter ignores it", kNothingGuarded}},
        ConfigCase{"NulInAValue", std::string("[KAVRO]\nAlert=a\0b\n", 17), {},
                   {"refused: the value of \"Alert\" holds a NUL byte", kNothingGuarded}},
        ConfigCase{"MediaWithoutAKey", "[KAVRO]\nMediaExt=.mp4\nEncryptMode=2\n", {},
                   {"refused: MediaExt needs tokens, but PubKey is not set", kPlayOnlineBrowsers, kDefaultRedirect}},
        ConfigCase{"AdvancedWithTheDefaultKey", "[KAVRO]\nAdvancedExt=.zip\nPubKey=ruftal\n", {},
                   {"refused: AdvancedExt needs tokens, but PubKey is the default", kDefaultRedirect}},
        ConfigCase{"PackagedFileWithoutKeys", "; every key at its default\n[KAVRO]\n", {},
                   {"section has no keys: the filter guards nothing"}},
        ConfigCase{"UnrelatedKey",
                   "[KAVRO]\nColour=red\n",
                   {},
                   {"unknown key \"Colour\"; the filter ignores it", kNothingGuarded}},
        ConfigCase{"KeyTwice",
                   "[KAVRO]\nPubKey=one\npubkey=two\n",
                   {"PubKey file \"one\""},
                   {"PubKey is given more than once; the filter reads the first", kNothingGuarded}},
        ConfigCase{"ShortKeyForTokens",
                   "[KAVRO]\nPubKey=one\nAdvancedExt=.zip\n",
                   {},
                   {"PubKey is 3 bytes long", kDefaultRedirect}},
        ConfigCase{"TextCut",
                   "[KAVRO]\nDomainName=" + std::string(60, 'd') + "\n",
                   {"DomainName file \"" + std::string(50, 'd') + "\""},
                   {"DomainName is 60 bytes long; the filter keeps the first 50", kNothingGuarded},
                   std::string(50, 'd')},
        ConfigCase{"WordsForNumbers",
                   "[KAVRO]\nOpenSecurity=true\nPauseTime=five\n",
                   {"OpenSecurity default 0", "PauseTime default 3"},
                   {"OpenSecurity: \"true\" is not a number, so the default 0 applies (write 1",
                    "PauseTime: \"five\" is not a number, so the default 3 applies", kNothingGuarded}},
        ConfigCase{"NumbersTheFilterReads",
                   "[KAVRO]\nPauseTime=$1F\nUrlLength=1e3\nOpenSecurity=-5\n",
                   {"PauseTime file 31", "UrlLength default 0", "OpenSecurity file 1"},
                   {"UrlLength: \"1e3\" is not a number", kNothingGuarded}},
        ConfigCase{"TwoLists",
                   "[KAVRO]\nCommonExt=.jpg\nMediaExt=.JPG.wmv\nPubKey=tool-test-key-0123456789\n",
                   {},
                   {"\".jpg\" is in CommonExt and MediaExt; the filter applies CommonExt", kDefaultRedirect}},
        ConfigCase{"ShorterInEarlierEntry",
                   "[KAVRO]\nSuperExt=.rmvb\nMediaExt=.rm\nPubKey=tool-test-key-0123456789\n",
                   {},
                   {"\".rm\" is listed in MediaExt, but SuperExt's \".rmvb\" contains it; the filter "
                    "applies SuperExt",
                    kDefaultRedirect}},
        // ".rm" files are media here too, as the operator wrote nothing
        // of them: only a listed extension's class is held to its list.
        ConfigCase{"RmTakenByRmvb",
                   "[KAVRO]\nMediaExt=.rmvb.wmv\nPubKey=tool-test-key-0123456789\n",
                   {},
                   {kDefaultRedirect}},
        // Containment that gives no listed extension another class is no
        // mistake: ".m3u" beside ".m3u8", ".rm" listed before ".rmvb".
        ConfigCase{"PlaylistsSideBySide",
                   "[KAVRO]\nMediaExt=.m3u .m3u8 .ts\nPubKey=tool-test-key-0123456789\nPlayOnline=0\n"
                   "RedirectUrl=http://www.a.test/\n",
                   {},
                   {}},
        ConfigCase{"ShorterInTheEarlierList",
                   "[KAVRO]\nCommonExt=.rm\nMediaExt=.rmvb\nPubKey=tool-test-key-0123456789\n"
                   "RedirectUrl=http://www.a.test/\n",
                   {},
                   {}},
        ConfigCase{"LongerInTheEarlierList",
                   "[KAVRO]\nCommonExt=.m3u8\nMediaExt=.m3u\nPubKey=tool-test-key-0123456789\n"
                   "RedirectUrl=http://www.a.test/\n",
                   {},
                   {"\".m3u\" is listed in MediaExt, but CommonExt's \".m3u8\" contains it; the "
                    "filter applies CommonExt"}},
        // A browser is no media player: with PlayOnline=1 its <video> and
        // hls.js are refused.
        ConfigCase{"BrowserFormatsForPlayersOnly",
                   "[KAVRO]\nMediaExt=.wmv.mp4.webm.m3u8.mpd\nPubKey=tool-test-key-0123456789\n"
                   "RedirectUrl=http://www.a.test/\n",
                   {"PlayOnline default 1"},
                   {"PlayOnline is 1 and MediaExt takes \".mp4\", \".webm\", \".m3u8\", \".mpd\", "
                    "which browsers play themselves (<video>, hls.js): a browser is no media "
                    "player, so every one is refused (not-player-agent); set PlayOnline=0"}},
        ConfigCase{"BrowserFormatsForBrowsers",
                   "[KAVRO]\nMediaExt=.mp4.webm\nPlayOnline=0\nPubKey=tool-test-key-0123456789\n"
                   "RedirectUrl=http://www.a.test/\n",
                   {},
                   {}},
        ConfigCase{"BrowserFormatOfAnotherClass",
                   "[KAVRO]\nCommonExt=.mp4\nMediaExt=.wmv\nPubKey=tool-test-key-0123456789\n"
                   "RedirectUrl=http://www.a.test/\n",
                   {},
                   {}},
        ConfigCase{"DefaultRedirectWritten",
                   "[KAVRO]\nCommonExt=.jpg\nRedirectUrl=http://localhost/\n",
                   {"RedirectUrl file \"http://localhost/\""},
                   {kDefaultRedirect}},
        // Without a block page the redirect is never followed.
        ConfigCase{"DefaultRedirectWithoutBlockPage",
                   "[KAVRO]\nCommonExt=.jpg\nCommonAction=0\n",
                   {},
                   {}},
        ConfigCase{"OnlyDotlessEntries",
                   "[KAVRO]\nCommonExt=jpg\n",
                   {},
                   {"\"jpg\" has no dot", kNothingGuarded}},
        ConfigCase{"NoRefererAllowed",
                   "[KAVRO]\nCommonExt=.jpg\nAllowNoReferer=1\nRedirectUrl=http://www.a.test/\n",
                   {"AllowNoReferer file 1"},
                   {"AllowNoReferer is 1: any page can show the common files by adding "
                    "referrerpolicy=\"no-referrer\" to its links"}},
        // As the package installs it: every key commented out.
        ConfigCase{"PackagedFile", ReadFile(QELMOR_PACKAGED_INI), {"CommonExt default \"\""},
                   {"section has no keys: the filter guards nothing"}},
        ConfigCase{"RmListedToo", "[KAVRO]\nMediaExt=.rm .rmvb\nPubKey=tool-test-key-0123456789\n", {}, {kDefaultRedirect}},
        ConfigCase{"NoDots", "[KAVRO]\nCommonExt=jpg,*.png\n", {}, {"\"jpg\" has no dot", kDefaultRedirect}},
        // A friend is a whole host name in the list, so "d.test" inside
        // "www.friend.test" is nobody's friend.
        ConfigCase{"FriendShortHosts",
                   "[KAVRO]\nFriendDomain=www.friend.test, 10.0.0.1 x.test\n",
                   {},
                   {kNothingGuarded}},
        ConfigCase{"DomainNameBlank",
                   "[KAVRO]\nDomainName=\"www.a.test \"\n",
                   {},
                   {"DomainName \"www.a.test \" has blanks: no Host header equals it",
                    "the server answers \"www.a.test\" but DomainName is \"www.a.test \"", kNothingGuarded},
                   "www.a.test"},
        ConfigCase{"NegativeUrlLength",
                   "[KAVRO]\nUrlLength=-1\n",
                   {"UrlLength file -1"},
                   {"every request gets the length message, even one without a query string "
                    "(OpenSecurity is 0 now)", kNothingGuarded}},
        ConfigCase{"GraceWithinTheWarning", "[KAVRO]\nEncryptMode=2\nTokenGrace=10\n",
                   {"TokenGrace file 10"}, {kNothingGuarded}},
        ConfigCase{"GraceAboveTen",
                   "[KAVRO]\nEncryptMode=2\nTokenGrace=11\n",
                   {"TokenGrace file 11"},
                   {"TokenGrace 11: a copied link works for up to 12 minutes", kNothingGuarded}},
        ConfigCase{"GraceAboveTheMost",
                   "[KAVRO]\nEncryptMode=1\nTokenGrace=0x100\n",
                   {"TokenGrace file 60"},
                   {"TokenGrace 256 is outside 0 to 60: taken as 60",
                    "TokenGrace 60: a copied link works for up to 61 minutes", kNothingGuarded}},
        ConfigCase{"GraceNegative", "[KAVRO]\nEncryptMode=1\nTokenGrace=-3\n",
                   {"TokenGrace file 0"}, {"TokenGrace -3 is outside 0 to 60: taken as 0", kNothingGuarded}},
        ConfigCase{"GraceWithoutTime",
                   "[KAVRO]\nEncryptMode=0\nTokenGrace=2\nReasonHeader=1\n",
                   {"TokenGrace file 2", "ReasonHeader file 1"},
                   {"TokenGrace has no effect with EncryptMode 0", kNothingGuarded}},
        // With signed links TokenGrace is the allowance past a link's
        // expiry, whatever EncryptMode says.
        ConfigCase{"GraceWithSignedLinks",
                   "[KAVRO]\nSignedLinks=1\nTokenGrace=2\n",
                   {"TokenGrace file 2", "SignedLinks file 1", "EncryptMode default 0"},
                   {kNothingGuarded}},
        ConfigCase{"GraceAboveTenWithSignedLinks",
                   "[KAVRO]\nSignedLinks=1\nTokenGrace=11\n",
                   {},
                   {"TokenGrace 11: a signed link is taken up to 11 minutes past its expiry", kNothingGuarded}},
        ConfigCase{"EncryptModeBesideSignedLinks",
                   "[KAVRO]\nSignedLinks=1\nEncryptMode=2\n",
                   {"EncryptMode file 2"},
                   {"EncryptMode 2 is not used with SignedLinks=1", kNothingGuarded}},
        ConfigCase{"EncryptModeOutsideBesideSignedLinks",
                   "[KAVRO]\nSignedLinks=1\nEncryptMode=9\n",
                   {},
                   {"EncryptMode 9 is not used with SignedLinks=1", kNothingGuarded}},
        ConfigCase{"SignedLinksOff",
                   "[KAVRO]\nSignedLinks=0\nEncryptMode=2\nTokenGrace=1\n",
                   {"SignedLinks file 0"},
                   {kNothingGuarded}},
        ConfigCase{"OldKeyKept",
                   "[KAVRO]\nSignedLinks=1\nPubKeyOld=retiring-key-0123456789\n",
                   {"PubKeyOld file \"retiring-key-0123456789\""},
                   {"PubKeyOld is set: tokens and links of the old key", kNothingGuarded}},
        ConfigCase{"OldKeyIsTheDefault",
                   "[KAVRO]\nPubKeyOld=ruftal\n",
                   {},
                   {"refused: PubKeyOld is the default", kNothingGuarded}},
        ConfigCase{"EncryptModeOutside",
                   "[KAVRO]\nEncryptMode=-1\n",
                   {"EncryptMode file -1"},
                   {"EncryptMode -1 is outside 0 to 3: no token can be valid", kNothingGuarded}},
        ConfigCase{"UnprintableBytes",
                   "[KAVRO]\nTitle=\xb2\xbb\\x\n",
                   {"Title file \"\\xb2\\xbb\\\\x\""},
                   {kNothingGuarded}}),
    [](const auto& test) { return std::string(test.param.name); });

// Scripts read the findings, the keys and the exit status from --json.
TEST(ToolConfigJsonTest, FindingsAndKeysAsConfigPrintsThem) {
    // One file for --json, the exit status it must give, and the lines the Python reader must
    // print from the JSON.
    struct Case {
        const char* name;
        std::string ini;
        int exitCode;
        std::string expected;  // what the reader below prints
    };
    // The three statuses in turn: warnings only (1), a refusal (3) and no finding (0).
    const Case cases[] = {
        {"warnings with their keys",
         "[KAVRO]\nMediaExt=.mp4\nPubKey=tool-test-key-0123456789\nTitle=\"\xb2\xbb\"\n", 1,
         "site.ini\nwarning PlayOnline\nwarning RedirectUrl\n"
         "True MediaExt file .mp4\nTitle file \xc2\xb2\xc2\xbb\nPlayOnline default 1\n"},
        {"a refusal about a key",
         "[KAVRO]\nAdvancedExt=.zip\nRedirectUrl=http://a.test/\nAdvancedAction=0\n", 3,
         "site.ini\nrefused AdvancedExt\nTrue AdvancedExt file .zip\nTitle default \n"
         "PlayOnline default 1\n"},
        {"clean", "[KAVRO]\nCommonExt=.css\nCommonAction=0\n", 0,
         "site.ini\nTrue CommonExt file .css\nTitle default \nPlayOnline default 1\n"},
    };
    // Prints the file name, the level and key of each finding in order, whether there are 28 keys
    // or more, the first key ending in Ext whose source is file, and the source and value of Title
    // and PlayOnline. Python prints the count check as True, and an empty value leaves a trailing
    // blank, as in "Title default ". The assert fails the reader when PlayOnline's value is not a
    // JSON number.
    constexpr char kRead[] = R"(import json, sys
d = json.load(open(sys.argv[1]))
print(d["file"])
for f in d["findings"]:
    print(f["level"], f["key"])
keys = {k["name"]: k for k in d["keys"]}
listed = [k for k in d["keys"] if k["name"].endswith("Ext") and k["source"] == "file"][0]
print(len(d["keys"]) >= 28, listed["name"], listed["source"], listed["value"])
for name in ("Title", "PlayOnline"):
    print(name, keys[name]["source"], keys[name]["value"])
assert isinstance(keys["PlayOnline"]["value"], int)
)";
    for (const Case& c : cases) {
        // Adds the case's name to every failure reported inside this iteration.
        SCOPED_TRACE(c.name);
        Folder folder;
        // The file is written as given, with no section header added.
        folder.Write("site.ini", c.ini);
        const RunResult run = RunTool({"config", "--ini", "site.ini", "--json"}, {folder.Path()});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
        // Write's result is passed as the reader's argv[1], the file json.load opens.
        // PYTHONIOENCODING=utf-8 fixes Python's output encoding, so each of the two high Title
        // bytes comes out as the two-byte UTF-8 sequence the expected text holds.
        const RunResult read = RunProgram(QELMOR_PYTHON, {"-c", kRead, folder.Write("out.json", run.out)},
                                          {"", {{"PYTHONIOENCODING", "utf-8"}}});
        // read.err carries Python's traceback when the assert or a key lookup fails, and run.out
        // shows the JSON it read.
        EXPECT_EQ(read.out, c.expected) << read.err << run.out;
    }
}

}  // namespace
}  // namespace qelmor::tooltest
