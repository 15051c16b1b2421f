// Bad command lines end with exit status 2 and one line that names the bad
// argument; --help describes each command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "tests/support/LinkSigner.h"
#include "tests/tool/ToolHarness.h"

namespace qelmor::tooltest {
namespace {

// One bad command line: the settings the tool finds, the arguments it gets and the single error
// line it must print.
struct ErrorCase {
    // Becomes the test's name through the lambda at the end of the instantiation below, so each
    // name must be unique and made only of letters, digits and underscores.
    const char* name;
    std::string ini;  // the KAVRO.ini of the working folder
    // Passed as given; an empty vector runs the tool with no arguments at all, as NoCommand does.
    std::vector<std::string> args;
    std::string message;  // the whole of standard error, less its line end
};

// Holds no state of its own; each case builds its own folder inside the test body.
class ToolArgumentErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Checks all three outputs of one run: the status, the whole of standard error and the empty
// standard output.
TEST_P(ToolArgumentErrorTest, ExitsTwoWithOneLine) {
    const ErrorCase& c = GetParam();
    // A folder of this case's own, so the KAVRO.ini of one case is never seen by the next.
    Folder folder;
    // The section header is always written first, so c.ini holds only key lines and an empty c.ini
    // still gives a file with a [KAVRO] section; the errors then come from the arguments and these
    // keys, not from a missing file.
    folder.Write("KAVRO.ini", "[KAVRO]\n" + c.ini);
    // The tool runs with this folder as its working folder, which is where the KAVRO.ini above
    // sits.
    const RunResult run = RunTool(c.args, {folder.Path()});
    // Status 2 sets argument errors apart from 0 on success and, for config, 1 for warnings and 3
    // for refusals.
    EXPECT_EQ(run.exitCode, 2);
    // The whole of standard error is compared, so a second line, a trailing blank or a missing
    // newline each fail the case.
    EXPECT_EQ(run.err, c.message + "\n");
    // A failed command must print no partial result on standard output.
    EXPECT_EQ(run.out, "");
}

// Message tails shared by several cases; each is appended right after the quoted argument, and the
// leading blank separates the two, e.g. "\"2026-12-08 24:00\"" + kBadAt.
const std::string kBadAt = " is not a date and time \"YYYY-MM-DD HH:MM\"";
// Key lines that turn signed links on with a PubKey set; cases about signed links pass this as
// their ini, alone or with more keys after it.
const std::string kSigned = "SignedLinks=1\nPubKey=s3cr3t\n";
// The accepted forms of --expires, used in two messages: the one for a missing expiry and the one
// for a value the tool cannot read.
const std::string kWhen =
    "a duration (90s, 30m, 2h, 7d) or a UTC time \"YYYY-MM-DD HH:MM[:SS]\" or \"@SECONDS\"";
// This wider form, with seconds and "@SECONDS", is the expected --at message only in cases whose
// ini turns SignedLinks on; with it off, token and explain get kBadAt instead.
const std::string kBadUtc = " is not a UTC time \"YYYY-MM-DD HH:MM[:SS]\" or \"@SECONDS\"";

// Among the rules the cases pin down: an argument that starts with "--" is not taken as a value,
// "--client a" and "--client=b" both count as giving --client, an unknown option close to a known
// one gets a suggestion, and the settings in KAVRO.ini are checked against the options. The last
// argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ToolArgumentErrorTest,
    ::testing::Values(
        ErrorCase{"NoCommand", "", {}, "qelmor: no command given (see qelmor --help)"},
        ErrorCase{"VersionWithArguments",
                  "",
                  {"--version", "token"},
                  "qelmor: --version takes no arguments"},
        ErrorCase{"UnknownCommand",
                  "",
                  {"tokens"},
                  "qelmor: unknown command \"tokens\" (see qelmor --help)"},
        ErrorCase{
            "UnknownOption", "", {"token", "--mode", "2"}, "qelmor token: unknown option --mode"},
        ErrorCase{"MistypedOption",
                  "",
                  {"token", "--clinet", "1.2.3.4"},
                  "qelmor token: unknown option --clinet (did you mean --client?)"},
        ErrorCase{"StrayArgument",
                  "",
                  {"token", "1.2.3.4"},
                  "qelmor token: unexpected argument \"1.2.3.4\""},
        ErrorCase{"NoValue", "", {"token", "--client"}, "qelmor token: --client needs a value"},
        ErrorCase{"KeygenTakesNothing", "", {"keygen", "--ini", "x"},
                  "qelmor keygen: unknown option --ini"},
        ErrorCase{"CheckTakesNoServerName", "", {"config", "--check", "--server-name", "a.test"},
                  "qelmor config: --check takes no --server-name"},
        ErrorCase{"ValueIsAnOption",
                  "",
                  {"token", "--client", "--at=x"},
                  "qelmor token: --client needs a value"},
        ErrorCase{"Twice",
                  "",
                  {"token", "--client", "a", "--client=b"},
                  "qelmor token: --client is given twice"},
        ErrorCase{"FlagWithValue",
                  "",
                  {"token", "--client", "a", "--verbose=1"},
                  "qelmor token: --verbose takes no value"},
        ErrorCase{"ClientNeeded",
                  "EncryptMode=3\n",
                  {"token"},
                  "qelmor token: --client is needed: EncryptMode 3 digests the client's address"},
        ErrorCase{"ModeOutside",
                  "EncryptMode=4\n",
                  {"token", "--client", "a"},
                  "qelmor token: EncryptMode 4 in KAVRO.ini is outside 0 to 3: no token can be "
                  "valid"},
        ErrorCase{"AtNoLeapDay",
                  "",
                  {"token", "--client", "a", "--at", "2026-02-29 10:00"},
                  "qelmor token: --at: \"2026-02-29 10:00\"" + kBadAt},
        ErrorCase{"AtHour24",
                  "",
                  {"token", "--client", "a", "--at", "2026-12-08 24:00"},
                  "qelmor token: --at: \"2026-12-08 24:00\"" + kBadAt},
        ErrorCase{"AtShortHour",
                  "",
                  {"explain", "--path", "/a", "--at", "2026-12-08 9:05"},
                  "qelmor explain: --at: \"2026-12-08 9:05\"" + kBadAt},
        ErrorCase{"LinkWithCookieToken",
                  "PassMode=0\n",
                  {"token", "--client", "a", "--link", "/f"},
                  "qelmor token: --link: PassMode is 0 in KAVRO.ini, so the filter takes the token "
                  "from the cookie \"kavro=" +
                      Md5UpperHex("ruftala") + "\", not from the link"},
        ErrorCase{"LinkHidesToken",
                  "",
                  {"token", "--client", "a", "--link", "/f?mykavro=1"},
                  "qelmor token: --link: \"/f?mykavro=1\" already carries \"kavro=\" in its query "
                  "string; the filter would read that instead of the token"},
        ErrorCase{"PathWithoutSignedLinks",
                  "",
                  {"token", "--client", "a", "--path", "/a/"},
                  "qelmor token: --path: SignedLinks is off in KAVRO.ini, so the filter takes "
                  "tokens of EncryptMode, which carry no scope or expiry"},
        ErrorCase{"ExpiresWithoutSignedLinks",
                  "SignedLinks=0\n",
                  {"token", "--client", "a", "--expires", "2h"},
                  "qelmor token: --expires: SignedLinks is off in KAVRO.ini, so the filter takes "
                  "tokens of EncryptMode, which carry no scope or expiry"},
        ErrorCase{"SignedLinkWithoutPath",
                  kSigned,
                  {"token", "--expires", "2h"},
                  "qelmor token: --path is needed: SignedLinks is on in KAVRO.ini, and a signed "
                  "link opens only the URL path it names, e.g. --path /media/film/"},
        ErrorCase{"SignedLinkWithoutExpiry",
                  kSigned,
                  {"token", "--path", "/a/"},
                  "qelmor token: --expires is needed: SignedLinks is on in KAVRO.ini, and a "
                  "signed link ends at its expiry: " + kWhen},
        ErrorCase{"ScopeNotFromTheRoot",
                  kSigned,
                  {"token", "--path", "media/", "--expires", "2h"},
                  "qelmor token: --path \"media/\": the scope must be a path that starts with "
                  "\"/\", of at most 512 bytes and no control bytes"},
        ErrorCase{"ScopeWithALineEnd",
                  kSigned,
                  {"token", "--path", "/a\nscope:/", "--expires", "2h"},
                  "qelmor token: --path \"/a\\x0ascope:/\": the scope must be a path that "
                  "starts with \"/\", of at most 512 bytes and no control bytes"},
        ErrorCase{"ClientNotAnAddress",
                  kSigned,
                  {"token", "--path", "/a/", "--expires", "2h", "--client", "203.0.113.0/33"},
                  "qelmor token: --client \"203.0.113.0/33\": the client must be an IPv4 or "
                  "IPv6 address, with /BITS for a prefix"},
        ErrorCase{"ClientEmptyForALink",
                  kSigned,
                  {"token", "--path", "/a/", "--expires", "2h", "--client", ""},
                  "qelmor token: --client needs an address, or leave it out for a link of any "
                  "address"},
        ErrorCase{"ExpiresInWeeks",
                  kSigned,
                  {"token", "--path", "/a/", "--expires", "2w"},
                  "qelmor token: --expires: \"2w\" is not " + kWhen},
        ErrorCase{"ExpiresAtTheIssuingTime",
                  kSigned,
                  {"token", "--path", "/a/", "--expires", "0s", "--at", "2026-12-13 10:00"},
                  "qelmor token: --expires: 2026-12-13 10:00:00 UTC is not after the issuing "
                  "time 2026-12-13 10:00:00 UTC"},
        ErrorCase{"ExpiresBeforeIssued",
                  kSigned,
                  {"token", "--path", "/a/", "--expires", "2026-12-13 09:59:59", "--at",
                   "2026-12-13 10:00"},
                  "qelmor token: --expires: 2026-12-13 09:59:59 UTC is not after the issuing "
                  "time 2026-12-13 10:00:00 UTC"},
        ErrorCase{"ExpiresBeyondTwelveDigits",
                  kSigned,
                  {"token", "--path", "/a/", "--expires", "999999999d", "--at", "@0"},
                  "qelmor token: --expires: the expiry must be a time after 1970, in at most 12 "
                  "digits of seconds"},
        ErrorCase{"AtSecondsOutOfRange",
                  kSigned,
                  {"token", "--path", "/a/", "--expires", "1h", "--at", "2026-12-13 10:00:60"},
                  "qelmor token: --at: \"2026-12-13 10:00:60\"" + kBadUtc},
        ErrorCase{"AtSecondsNotDigits",
                  kSigned,
                  {"explain", "--path", "/a", "--at", "@12x"},
                  "qelmor explain: --at: \"@12x\"" + kBadUtc},
        ErrorCase{"KeyOldWithoutOldKey",
                  kSigned,
                  {"token", "--path", "/a/", "--expires", "1h", "--key", "old"},
                  "qelmor token: --key old: PubKeyOld is not set in KAVRO.ini"},
        ErrorCase{"KeyUnknown",
                  "PubKeyOld=retiring-key\n",
                  {"token", "--client", "a", "--key", "PubKeyOld"},
                  "qelmor token: --key: \"PubKeyOld\" is neither \"current\" (PubKey) nor "
                  "\"old\" (PubKeyOld)"},
        ErrorCase{"SignedLinkInACookie",
                  kSigned + "PassMode=0\n",
                  {"token", "--path", "/a/", "--expires", "1h", "--at", "@1800000000", "--link",
                   "/a/f.mp4"},
                  "qelmor token: --link: PassMode is 0 in KAVRO.ini, so the filter takes the "
                  "signed link from the cookie \"kavro=" +
                      testing::OracleSignedLink("s3cr3t", 1800003600, "/a/", "") +
                      "\", not from the link"},
        ErrorCase{"LinkHidesSignedLink",
                  kSigned,
                  {"token", "--path", "/a/", "--expires", "1h", "--link", "/a/f.mp4?KAVRO=x"},
                  "qelmor token: --link: \"/a/f.mp4?KAVRO=x\" already carries \"kavro=\" in its "
                  "query string; the filter would read that instead of the signed link"},
        ErrorCase{"ExplainEmptyUrl",
                  kSigned,
                  {"explain", "--path", "/a", "--url", ""},
                  "qelmor explain: --url needs the URL path, e.g. /media/film/a.mp4"},
        ErrorCase{"ExplainWithoutPath",
                  "",
                  {"explain", "--addr", "a"},
                  "qelmor explain: --path is needed: the physical path of the file"},
        ErrorCase{"CheckTakesNoJson", "", {"config", "--check", "--json"},
                  "qelmor config: --check takes no --json"},
        ErrorCase{"EmptyServerName", "", {"config", "--server-name", ""},
                  "qelmor config: --server-name needs a host name"},
        ErrorCase{"ConfigTakesNoClient",
                  "",
                  {"config", "--client", "a"},
                  "qelmor config: unknown option --client"}),
    [](const auto& test) { return std::string(test.param.name); });

// One help request and the first line of standard output it must give.
struct HelpCase {
    const char* name;
    std::vector<std::string> args;
    // Compared with standard output up to its first newline; the rest of the usage text is not
    // checked.
    std::string firstLine;
};

class ToolHelpTest : public ::testing::TestWithParam<HelpCase> {};

TEST_P(ToolHelpTest, PrintsUsageAndExitsZero) {
    // Called with the arguments alone and no folder, unlike the error cases; standard error is not
    // checked.
    const RunResult run = RunTool(GetParam().args);
    EXPECT_EQ(run.exitCode, 0);
    // find gives npos when there is no newline, and substr(0, npos) then takes the whole output,
    // so a one-line output without a newline still compares.
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), GetParam().firstLine);
}

// TokenHelpBeatsErrors puts -h after an unknown option: the usage is still printed with status 0
// instead of the status-2 error, and -h counts as well as --help. HelpExplain shows that "help
// explain" prints the explain usage.
INSTANTIATE_TEST_SUITE_P(
    Commands, ToolHelpTest,
    ::testing::Values(
        HelpCase{"TopLevel", {"--help"}, "Usage: qelmor COMMAND [OPTIONS]"},
        HelpCase{"TokenHelpBeatsErrors",
                 {"token", "--bogus", "-h"},
                 "Usage: qelmor token [--ini FILE] [--client ADDR] [--at \"YYYY-MM-DD HH:MM\"]"},
        HelpCase{"HelpExplain",
                 {"help", "explain"},
                 "Usage: qelmor explain [--ini FILE] --path PATH [--url PATH] [--host HOST]"},
        HelpCase{"Config",
                 {"config", "--help"},
                 "Usage: qelmor config [--ini FILE] [--server-name NAME] [--json]"}),
    [](const auto& test) { return std::string(test.param.name); });

// Keys from the system's random source: 32 letters and digits, never the
// same twice, and the filter takes them where tokens are needed.
TEST(ToolKeygenTest, PrintsANewKeyEachTime) {
    // Two runs, so the two keys can be compared below.
    std::vector<std::string> keys;
    for (int run = 0; run < 2; ++run) {
        const RunResult result = RunTool({"keygen"});
        // ASSERT stops the test here, since the checks below take characters out of the output.
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // 33 bytes: the 32 key characters and one newline.
        ASSERT_EQ(result.out.size(), 33u) << result.out;
        EXPECT_EQ(result.out.back(), '\n');
        const std::string key = result.out.substr(0, 32);
        // The cast to uint8_t keeps bytes above 0x7F from reaching isalnum as negative values,
        // which it does not accept; such bytes then fail the check.
        EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](char c) { return std::isalnum(uint8_t(c)); }))
            << key;
        keys.push_back(key);
    }
    // Two runs cannot prove the keys random, but equal keys show one the tool did not draw anew.
    EXPECT_NE(keys[0], keys[1]);
    Folder folder;
    // The first key goes in as PubKey beside a MediaExt entry, a list the config cases show needs
    // a PubKey that is set (MediaWithoutAKey).
    folder.Write("KAVRO.ini", "[KAVRO]\nMediaExt=.mp4\nPubKey=" + keys[0] + "\n");
    // Exit 0 with no output means no finding, so a 32-character key from keygen draws none of the
    // length warnings a short PubKey gets (ShortKeyForTokens).
    const RunResult check = RunTool({"config", "--check"}, {folder.Path()});
    EXPECT_EQ(check.exitCode, 0) << check.out;
    EXPECT_EQ(check.out, "") << "no finding for a key from keygen";
}

// The Debian packages take their version from CMake's project version, so
// this is the version of the package that holds the tool.
TEST(ToolVersionTest, PrintsTheProjectVersionAndExitsZero) {
    // --version alone; with any further argument the tool exits 2 instead (VersionWithArguments).
    const RunResult run = RunTool({"--version"});
    EXPECT_EQ(run.exitCode, 0);
    // QELMOR_PROJECT_VERSION is a string literal from the build; the expected line is the tool's
    // name, one blank, the version and a newline.
    EXPECT_EQ(run.out, std::string("qelmor ") + QELMOR_PROJECT_VERSION + "\n");
    EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace qelmor::tooltest
