// qelmor token: the digest input as an issuing page builds it, MD5 by
// OpenSSL, against what the tool prints.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <optional>

#include "tests/support/LinkSigner.h"
#include "tests/tool/ToolHarness.h"

namespace qelmor::tooltest {
namespace {

// One parameter row: the INI text written as KAVRO.ini, the tool's arguments after the program
// name, and the exact text whose MD5 the tool must print. Each row pins down how the tool joins
// key, date, hour, minute and address.
struct TokenCase {
    const char* name;
    std::string ini;  // empty: no file
    std::vector<std::string> args;
    std::string digestInput;
};

class ToolTokenTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(ToolTokenTest, PrintsTheDigestOfThePageInput) {
    const TokenCase& c = GetParam();
    Folder folder;
    if (!c.ini.empty()) folder.Write("KAVRO.ini", c.ini);
    // The tool runs in the fresh folder, so the KAVRO.ini written there is the one it finds in its
    // working folder. Standard error is shown only when the exit code is wrong.
    const RunResult run = RunTool(c.args, {folder.Path()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The expected line is computed here by OpenSSL rather than stored, so a row states only the
    // input text. The 32 hex digits must be followed by a newline.
    EXPECT_EQ(run.out, Md5UpperHex(c.digestInput) + "\n");
}

// Shared settings prefix; rows append an EncryptMode line and sometimes PubKeyOld to it.
const std::string kKey = "[KAVRO]\nPubKey=s3cr3t\n";
// Shared arguments fixing both the client and the moment, so the clocked modes see date 12/8/26,
// hour 9 and minute 5, as the verbose test below spells out.
const std::vector<std::string> kAt0905{"token", "--client", "10.1.2.3", "--at", "2026-12-08 09:05"};

// Row names become test names through the final lambda. With an empty section the input is
// "ruftal" then the client. Mode 0 is key then address. Mode 1 is key, date, hour and minute with
// no address, so --client may be left out. Mode 2 puts the address before the date, and mode 3
// after the minute. Hour and minute have no leading zero and the year has two digits, so
// 2008-02-29 00:00 gives "2/29/08", "0", "0". A 60-character key is cut to its first 50.
INSTANTIATE_TEST_SUITE_P(
    Modes, ToolTokenTest,
    ::testing::Values(
        TokenCase{"EmptySectionGivesDefaults", "[KAVRO]\n", {"token", "--client", "::1"},
                  "ruftal::1"},
        TokenCase{"Mode0", kKey + "EncryptMode=0\n", kAt0905, "s3cr3t10.1.2.3"},
        TokenCase{"Mode1WithoutClient",
                  kKey + "EncryptMode=1\n",
                  {"token", "--at", "2026-12-08 09:05"},
                  "s3cr3t12/8/2695"},
        TokenCase{"Mode2", kKey + "EncryptMode=2\n", kAt0905, "s3cr3t10.1.2.312/8/2695"},
        TokenCase{"Mode3Hexadecimal", kKey + "EncryptMode=0x3\n", kAt0905,
                  "s3cr3t12/8/269510.1.2.3"},
        TokenCase{"LastMinuteOfYear",
                  kKey + "EncryptMode=1\n",
                  {"token", "--at", "2027-12-31 23:59"},
                  "s3cr3t12/31/272359"},
        TokenCase{"LeapDayYearWithZero",
                  kKey + "EncryptMode=1\n",
                  {"token", "--at", "2008-02-29 00:00"},
                  "s3cr3t2/29/0800"},
        TokenCase{"DatePattern",
                  kKey + "EncryptMode=1\n",
                  {"token", "--at", "2026-12-08 09:05", "--date-pattern", "yyyy-MM-dd"},
                  "s3cr3t2026-12-0895"},
        TokenCase{"OldKey",
                  kKey + "PubKeyOld=retiring-key\nEncryptMode=2\n",
                  {"token", "--client", "10.1.2.3", "--at", "2026-12-08 09:05", "--key", "old"},
                  "retiring-key10.1.2.312/8/2695"},
        TokenCase{"CurrentKeyNamed",
                  kKey + "PubKeyOld=retiring-key\nEncryptMode=0\n",
                  {"token", "--client", "10.1.2.3", "--key", "current"},
                  "s3cr3t10.1.2.3"},
        TokenCase{"KeyCutToFifty",
                  "[KAVRO]\nPubKey=" + std::string(60, 'k') + "\n",
                  {"token", "--client", "a"},
                  std::string(50, 'k') + "a"}),
    [](const auto& test) { return std::string(test.param.name); });

// One URL given to --link and the two strings expected around the token in the printed link.
struct LinkCase {
    const char* name;
    std::string url, before, after;  // the link is before + token + after
};

class ToolLinkTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ToolLinkTest, AppendsTheTokenParameter) {
    const LinkCase& c = GetParam();
    Folder folder;
    // The section is empty, so the input is "ruftal" followed by client "a", as in
    // EmptySectionGivesDefaults above.
    folder.Write("KAVRO.ini", "[KAVRO]\n");
    const RunResult run = RunTool({"token", "--client", "a", "--link", c.url}, {folder.Path()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, c.before + Md5UpperHex("ruftala") + c.after + "\n");
}

// The parameter is added as "?kavro=" when the URL has no query and as "&kavro=" after an existing
// query. No second "?" or "&" is added when the URL already ends in one. A "#" fragment is moved
// after the token so it stays last.
INSTANTIATE_TEST_SUITE_P(
    Urls, ToolLinkTest,
    ::testing::Values(LinkCase{"NoQuery", "http://h/a.wmv", "http://h/a.wmv?kavro=", ""},
                      LinkCase{"Query", "/a.wmv?p=2", "/a.wmv?p=2&kavro=", ""},
                      LinkCase{"EmptyQuery", "/a.wmv?", "/a.wmv?kavro=", ""},
                      LinkCase{"EndsInAmpersand", "/a.wmv?p=2&", "/a.wmv?p=2&kavro=", ""},
                      LinkCase{"Fragment", "/a.wmv?p=2#t", "/a.wmv?p=2&kavro=", "#t"}),
    [](const auto& test) { return std::string(test.param.name); });

// Signed links, against the ones an independent signer makes of the fields
// the options name.
struct SignedCase {
    const char* name;
    std::string ini;  // added to kSigned
    std::vector<std::string> args;
    // The key, expiry, scope and client handed to the independent signer; the tool must reach the
    // same fields from the arguments, e.g. the expiry from --at plus --expires.
    std::string key;
    // Always written with seconds, because UtcSeconds accepts only the full "%Y-%m-%d %H:%M:%S"
    // form and throws on anything shorter.
    std::string expires;  // UTC "YYYY-MM-DD HH:MM:SS"
    // The client is empty where the arguments give no --client, and the signer is then given the
    // empty string.
    std::string scope, client;
    // Both stay empty without --link, so the expected output is the bare signed value and a
    // newline.
    std::string before = {}, after = {};  // around the value, with --link
};

// With SignedLinks=1 the token command prints signed values instead of the MD5 tokens of the
// suites above.
const std::string kSigned = "[KAVRO]\nPubKey=s3cr3t\nSignedLinks=1\nMediaExt=.mp4\n";
// Issue moment for most rows; it has no seconds, so they count as :00 and "2h" expires at
// 12:00:00.
const std::string kIssued = "2026-12-13 10:00";

class ToolSignedLinkTest : public ::testing::TestWithParam<SignedCase> {};

TEST_P(ToolSignedLinkTest, PrintsTheLinkOfTheFields) {
    const SignedCase& c = GetParam();
    Folder folder;
    folder.Write("KAVRO.ini", kSigned + c.ini);
    std::vector<std::string> args{"token"};
    // The rows hold only what follows "token", so the subcommand is put first here.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = RunTool(args, {folder.Path()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The signer runs in the test process with the row's fields. UtcSeconds turns the expected
    // expiry into seconds since 1970, e.g. "2026-12-13 12:00:00" for 2h after kIssued.
    EXPECT_EQ(run.out, c.before +
                           testing::OracleSignedLink(c.key, UtcSeconds(c.expires), c.scope,
                                                     c.client) +
                           c.after + "\n");
    // Standard error carries only the note naming the settings file, and it names the relative
    // KAVRO.ini because the working folder holds one.
    EXPECT_EQ(run.err, "qelmor: settings from KAVRO.ini\n");
}

// Durations take an s, m, h or d suffix and may follow --expires after "=" or a space. 90s from
// 10:00 is 10:01:30, 7d from 2026-12-28 23:59:59 is 2027-01-04 23:59:59, and 1h from 2028-02-29
// 23:30 lands on 2028-03-01 00:30. An absolute expiry is a UTC time, with or without seconds, or
// "@" and seconds since 1970. "--at @1797163200" is 2026-12-13 12:00:00, so 45s gives 12:00:45.
// Scope and client pass through byte for byte, including prefixes and UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Fields, ToolSignedLinkTest,
    ::testing::Values(
        SignedCase{"Hours", "", {"--path", "/media/film/", "--expires", "2h", "--at", kIssued},
                   "s3cr3t", "2026-12-13 12:00:00", "/media/film/", ""},
        SignedCase{"Seconds", "", {"--path", "/a.mp4", "--expires", "90s", "--at", kIssued},
                   "s3cr3t", "2026-12-13 10:01:30", "/a.mp4", ""},
        SignedCase{"Minutes", "", {"--path", "/a.mp4", "--expires=30m", "--at", kIssued},
                   "s3cr3t", "2026-12-13 10:30:00", "/a.mp4", ""},
        SignedCase{"DaysIntoTheNextYear", "",
                   {"--path", "/a/", "--expires", "7d", "--at", "2026-12-28 23:59:59"},
                   "s3cr3t", "2027-01-04 23:59:59", "/a/", ""},
        SignedCase{"AcrossTheLeapDay", "",
                   {"--path", "/a/", "--expires", "1h", "--at", "2028-02-29 23:30"},
                   "s3cr3t", "2028-03-01 00:30:00", "/a/", ""},
        SignedCase{"AbsoluteTime", "",
                   {"--path", "/a/", "--expires", "2027-01-01 00:00", "--at", kIssued},
                   "s3cr3t", "2027-01-01 00:00:00", "/a/", ""},
        SignedCase{"AbsoluteTimeWithSeconds", "",
                   {"--path", "/a/", "--expires", "2026-12-13 10:00:01", "--at", kIssued},
                   "s3cr3t", "2026-12-13 10:00:01", "/a/", ""},
        SignedCase{"AbsoluteSeconds", "",
                   {"--path", "/media/film/", "--expires", "@1893456000", "--at", "@1700000000",
                    "--client", "203.0.113.0/24"},
                   "s3cr3t", "2030-01-01 00:00:00", "/media/film/", "203.0.113.0/24"},
        SignedCase{"IssuedAtSeconds", "",
                   {"--path", "/a/", "--expires", "45s", "--at", "@1797163200"},
                   "s3cr3t", "2026-12-13 12:00:45", "/a/", ""},
        SignedCase{"IssuedAtATimeWithSeconds", "",
                   {"--path", "/a/", "--expires", "90s", "--at", "2026-12-13 10:00:30"},
                   "s3cr3t", "2026-12-13 10:02:00", "/a/", ""},
        SignedCase{"ExactAddress", "",
                   {"--path", "/a.mp4", "--expires", "1h", "--at", kIssued, "--client",
                    "198.51.100.7"},
                   "s3cr3t", "2026-12-13 11:00:00", "/a.mp4", "198.51.100.7"},
        SignedCase{"IPv6Prefix", "",
                   {"--path", "/a/", "--expires", "1h", "--at", kIssued, "--client",
                    "2001:db8::/48"},
                   "s3cr3t", "2026-12-13 11:00:00", "/a/", "2001:db8::/48"},
        SignedCase{"ScopeBytesAsGiven", "",
                   {"--path", "/Media/caf\xc3\xa9 film/", "--expires", "1h", "--at", kIssued},
                   "s3cr3t", "2026-12-13 11:00:00", "/Media/caf\xc3\xa9 film/", ""},
        SignedCase{"OldKey", "PubKeyOld=retiring-key\n",
                   {"--path", "/a/", "--expires", "1h", "--at", kIssued, "--key", "old"},
                   "retiring-key", "2026-12-13 11:00:00", "/a/", ""},
        SignedCase{"CurrentKeyBesideAnOld", "PubKeyOld=retiring-key\n",
                   {"--path", "/a/", "--expires", "1h", "--at", kIssued},
                   "s3cr3t", "2026-12-13 11:00:00", "/a/", ""},
        SignedCase{"LinkWithQueryAndFragment", "",
                   {"--path", "/media/film/", "--expires", "1h", "--at", kIssued, "--link",
                    "http://h/media/film/a.mp4?p=2#t"},
                   "s3cr3t", "2026-12-13 11:00:00", "/media/film/", "",
                   "http://h/media/film/a.mp4?p=2&kavro=", "#t"},
        SignedCase{"LinkWithoutQuery", "",
                   {"--path", "/a.mp4", "--expires", "1h", "--at", kIssued, "--link", "/a.mp4"},
                   "s3cr3t", "2026-12-13 11:00:00", "/a.mp4", "", "/a.mp4?kavro=", ""}),
    [](const auto& test) { return std::string(test.param.name); });

// Without --at the link is issued now: its expiry is the duration after a
// moment between the tool's start and its end.
TEST(ToolSignedLinkClockTest, IssuesNowByDefault) {
    Folder folder;
    folder.Write("KAVRO.ini", kSigned);
    // Sampled before the run, and again after it, to bracket whatever second the tool reads as
    // now.
    const int64_t before = int64_t(std::time(nullptr));
    const RunResult run = RunTool({"token", "--path", "/a/", "--expires", "1h"}, {folder.Path()});
    const int64_t after = int64_t(std::time(nullptr));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    bool matched = false;
    // Every second in the window is tried, so a run that crosses a second boundary still matches.
    // For example, before 100 and after 101 tries expiries 3700 and 3701.
    for (int64_t at = before; at <= after; ++at) {
        // 1h is 3600 seconds; the client is empty because no --client is given.
        matched = matched || run.out == testing::OracleSignedLink("s3cr3t", at + 3600, "/a/", "") + "\n";
    }
    EXPECT_TRUE(matched) << run.out;
}

TEST(ToolSignedLinkVerboseTest, ShowsFieldsTextKeyAndExpiry) {
    Folder folder;
    // TokenGrace=2 shows up only in the accepted-until line. PubKeyOld is the key that --key old
    // selects.
    folder.Write("KAVRO.ini", kSigned + "TokenGrace=2\nPubKeyOld=retiring-key\n");
    const RunResult run =
        RunTool({"token", "--path", "/media/film/", "--expires", "2h", "--at", kIssued, "--client",
                 "203.0.113.0/24", "--key", "old", "--link", "/media/film/a.mp4", "--verbose"},
                {folder.Path()});
    // Two hours after kIssued: 10:00 plus 2h.
    const int64_t expires = UtcSeconds("2026-12-13 12:00:00");
    // The expected output names the key only by the id the signer derives from it. The same id is
    // also one line of the signed text.
    const std::string id = testing::OracleKeyId("retiring-key");
    const std::string value =
        testing::OracleSignedLink("retiring-key", expires, "/media/film/", "203.0.113.0/24");
    // The signed text is five lines: a version line, then expires, scope, client and key. Each
    // ends in a newline that the output shows escaped as \n. The grace adds minutes after expiry,
    // so 12:00 plus 2 gives 12:02. The link uses "?kavro=" because /media/film/a.mp4 has no query.
    const std::vector<std::string> expected{
        "signed link issued at 2026-12-13 10:00:00 UTC",
        "expires  " + std::to_string(expires) + " (2026-12-13 12:00:00 UTC)",
        "scope    \"/media/film/\" (this folder and every path under it)",
        "client   \"203.0.113.0/24\"",
        "key      " + id + " (PubKeyOld)",
        "text     \"qelmor-link-1\\n\"",
        "text     \"expires:" + std::to_string(expires) + "\\n\"",
        "text     \"scope:/media/film/\\n\"",
        "text     \"client:203.0.113.0/24\\n\"",
        "text     \"key:" + id + "\\n\"",
        "value    " + value,
        "accepted until 2026-12-13 12:02:00 UTC (TokenGrace 2)",
        "link     /media/film/a.mp4?kavro=" + value};
    // Lines drops the final newline, so the vector must match line for line with no empty tail.
    EXPECT_EQ(Lines(run.out), expected) << run.err;
    EXPECT_EQ(run.err, "qelmor: settings from KAVRO.ini\n");
}

TEST(ToolTokenVerboseTest, ShowsThePiecesInDigestOrder) {
    Folder folder;
    // Mode 3 uses every piece: key, date, hour, minute, then address.
    folder.Write("KAVRO.ini", "[KAVRO]\nPubKey=s3cr3t\nEncryptMode=3\n");
    const RunResult run =
        RunTool({"token", "--client", "10.1.2.3", "--at", "2026-12-08 09:05", "--verbose"},
                {folder.Path()});
    // Each piece is shown quoted as it enters the input, and joined they give the input line whose
    // MD5 is the token. Without TokenGrace only the issuing minute is accepted.
    const std::vector<std::string> expected{"EncryptMode 3 at 2026-12-08 09:05",
                                            "key      \"s3cr3t\"",
                                            "date     \"12/8/26\"",
                                            "hour     \"9\"",
                                            "minute   \"5\"",
                                            "address  \"10.1.2.3\"",
                                            "input    \"s3cr3t12/8/269510.1.2.3\"",
                                            "token    " + Md5UpperHex("s3cr3t12/8/269510.1.2.3"),
                                            "accepted 09:05 (TokenGrace 0)"};
    EXPECT_EQ(Lines(run.out), expected);
    EXPECT_EQ(run.err, "qelmor: settings from KAVRO.ini\n");
}

// The minutes a token is taken in, as the filter takes it: its own and
// TokenGrace more.
TEST(ToolTokenVerboseTest, SaysInWhichMinutesTheTokenIsTaken) {
    // The accepted range is the issuing minute, minus and plus TokenGrace. 09:05 with 2 is 09:03
    // to 09:07. 23:58 with 3 runs to 00:01 of the next day. 00:01 with 2 starts at 23:59 the day
    // before. 99 is held to 60, giving 08:05 to 10:05. Mode 0 uses no clock, so its grace plays no
    // part.
    struct Case {
        const char* name;
        std::string ini;
        std::string at;
        std::string accepted;
    } cases[] = {
        {"no grace", "EncryptMode=2\n", "2026-12-08 09:05", "accepted 09:05 (TokenGrace 0)"},
        {"grace 2", "EncryptMode=2\nTokenGrace=2\n", "2026-12-08 09:05",
         "accepted 09:03 to 09:07 (TokenGrace 2)"},
        {"into the next day", "EncryptMode=1\nTokenGrace=3\n", "2026-12-08 23:58",
         "accepted 23:55 to 00:01 of the next day (TokenGrace 3)"},
        {"from the day before", "EncryptMode=2\nTokenGrace=2\n", "2027-01-01 00:01",
         "accepted 23:59 of the day before to 00:03 (TokenGrace 2)"},
        {"beyond the most", "EncryptMode=3\nTokenGrace=99\n", "2026-12-08 09:05",
         "accepted 08:05 to 10:05 (TokenGrace 60)"},
        {"without a clock", "EncryptMode=0\nTokenGrace=5\n", "2026-12-08 09:05",
         "accepted at any time (EncryptMode 0)"},
    };
    // Each case gets its own folder, so one case's KAVRO.ini never reaches the next.
    for (const Case& c : cases) {
        Folder folder;
        folder.Write("KAVRO.ini", "[KAVRO]\n" + c.ini);
        const RunResult run = RunTool(
            {"token", "--client", "10.1.2.3", "--at", c.at, "--verbose"}, {folder.Path()});
        const std::vector<std::string> lines = Lines(run.out);
        // Only the last line is checked. An empty output compares as "", so the message shows the
        // case name and standard error instead of reading past an empty vector.
        EXPECT_EQ(lines.empty() ? "" : lines.back(), c.accepted) << c.name << run.err;
    }
}

// A KAVRO.ini that exists but is no file of settings (a FIFO such as
// "--ini <(printf ...)", a device, a folder) must neither hang the tool nor
// yield answers for the default key.
TEST(ToolUnreadableIniTest, RefusesWithoutWaiting) {
    struct Case {
        const char* name;
        std::vector<std::string> command;  // before "--ini FILE"
        int exitCode;
        const char* says;  // on standard error, or for config on standard output
    };
    // token and explain exit 1, while config exits 3 and may report on standard output. The
    // expected text is therefore looked for in both streams.
    const Case commands[] = {
        {"token", {"token", "--client", "10.1.2.3"}, 1, "cannot be read"},
        {"explain", {"explain", "--path", "/srv/a.wmv"}, 1, "cannot be read"},
        {"config", {"config"}, 3, "refused: it cannot be read"},
    };
    struct Kind {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    // Three things that exist but are not regular files. The first is a FIFO with no writer, which
    // blocks a plain open for reading. The others are a link to an endless device and a folder.
    const Kind kinds[] = {
        {"FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }},
        {"link to /dev/zero",
         [](const std::string& path) { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); }},
        {"folder", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }},
    };
    for (const Kind& kind : kinds) {
        for (const Case& c : commands) {
            SCOPED_TRACE(std::string(kind.name) + ", " + c.name);
            Folder folder;
            // The file is named by --ini, so the working-folder lookup plays no part.
            const std::string ini = folder.Path() + "/site.ini";
            kind.make(ini);
            // Arguments for timeout: the 30-second limit, then the tool and its own arguments.
            std::vector<std::string> args = {"30", QELMOR_TOOL_PROGRAM};
            args.insert(args.end(), c.command.begin(), c.command.end());
            args.insert(args.end(), {"--ini", ini});
            // timeout(1) ends a run that hangs with status 124.
            const RunResult run = RunProgram("/usr/bin/timeout", args, {folder.Path()});
            // A run that hangs ends with 124 and so fails this check instead of blocking the
            // suite.
            EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
            EXPECT_NE((run.err + run.out).find(c.says), std::string::npos) << run.out << run.err;
            // No "token" on standard output, so nothing was printed from the defaults.
            EXPECT_EQ(run.out.find("token"), std::string::npos) << run.out;
        }
    }
}

// Without --ini: KAVRO.ini here, else the installed filter's, whose
// qelmor.so QELMOR_FILTER names (lib/qelmor.so of the case's folder; the
// packages link lib/KAVRO.ini to etc/KAVRO.ini). No file at all is no
// answer from the defaults.
struct SettingsFileCase {
    const char* name;
    // here is the working folder's KAVRO.ini and installed is the one in lib; each is written only
    // when set.
    std::optional<std::string> here, installed;  // nullopt: nothing there
    std::vector<std::string> args;
    int exitCode;
    // Searched as a substring, so an empty value matches any output; the test then demands empty
    // output outright.
    std::string out;  // in standard output; "{lib}" and "{etc}" are the folders
    std::string err;  // the first line of standard error, likewise
    bool linked = false;           // lib/KAVRO.ini is a link to etc/KAVRO.ini
    bool installedFolder = false;  // lib/KAVRO.ini is a folder
};

// Replaces every "{lib}" and "{etc}" with root plus "/lib" or "/etc". 5 is the length of both
// placeholders, so under root /tmp/x, "{lib}/KAVRO.ini" becomes "/tmp/x/lib/KAVRO.ini". Each
// search restarts from the beginning because the text grows.
std::string InFolders(std::string text, const std::string& root) {
    for (const auto& [name, folder] : {std::pair{"{lib}", "/lib"}, std::pair{"{etc}", "/etc"}}) {
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name))
            text.replace(at, 5, root + folder);
    }
    return text;
}

// Message for no file at all, shared by the token and explain rows, which prefix it with their
// command name.
const std::string kNeither =
    "no settings: neither KAVRO.ini in this folder nor {lib}/KAVRO.ini (the installed filter's) "
    "exists; --ini FILE names one";

// The working folder's KAVRO.ini wins over the installed one. A linked installed file is reported
// with its target after "->". config without any file exits 3 and still names the lib path. A
// --ini naming a missing file is an error even when installed settings exist, and an installed
// folder is refused as not regular.
const SettingsFileCase kSettingsFileCases[] = {
    {"HereBeforeInstalled", "[KAVRO]\nPubKey=here\n", "[KAVRO]\nPubKey=installed\n",
     {"token", "--client", "a"}, 0, Md5UpperHex("herea"), "qelmor: settings from KAVRO.ini"},
    {"InstalledWhenNoneHere", std::nullopt, "[KAVRO]\nPubKey=installed\n",
     {"token", "--client", "a"}, 0, Md5UpperHex("installeda"),
     "qelmor: settings from {lib}/KAVRO.ini"},
    {"InstalledThroughTheLink", std::nullopt, "[KAVRO]\nPubKey=installed\n",
     {"token", "--client", "a"}, 0, Md5UpperHex("installeda"),
     "qelmor: settings from {lib}/KAVRO.ini -> {etc}/KAVRO.ini", true},
    {"ExplainFromInstalled", std::nullopt, "[KAVRO]\nSuperExt=.mdb\n",
     {"explain", "--path", "/s/a.mdb"}, 0, "reason: super-class",
     "qelmor: settings from {lib}/KAVRO.ini"},
    {"ConfigFromInstalled", std::nullopt, "[KAVRO]\nReasonHeader=1\n", {"config", "--json"}, 1,
     "\"file\":\"{lib}/KAVRO.ini\"",
     "qelmor: settings from {lib}/KAVRO.ini -> {etc}/KAVRO.ini", true},
    {"TokenWithoutEither", std::nullopt, std::nullopt, {"token", "--client", "a"}, 1, "",
     "qelmor token: " + kNeither},
    {"ExplainWithoutEither", std::nullopt, std::nullopt, {"explain", "--path", "/s/a.mdb"}, 1,
     "", "qelmor explain: " + kNeither},
    {"ConfigWithoutEither", std::nullopt, std::nullopt, {"config", "--check"}, 3,
     "{lib}/KAVRO.ini: refused: not found, nor a KAVRO.ini in this folder;",
     "qelmor: settings from {lib}/KAVRO.ini"},
    {"NamedFileMissing", std::nullopt, "[KAVRO]\nPubKey=installed\n",
     {"token", "--client", "a", "--ini", "gone.ini"}, 1, "", "qelmor token: gone.ini not found"},
    {"InstalledIsAFolder", std::nullopt, std::nullopt, {"token", "--client", "a"}, 1, "",
     "qelmor token: {lib}/KAVRO.ini cannot be read: it must be a regular file, or a link to one",
     false, true},
};

TEST(ToolSettingsFileTest, HereThenInstalledNeverTheDefaults) {
    for (const SettingsFileCase& c : kSettingsFileCases) {
        SCOPED_TRACE(c.name);
        Folder root;
        // work is the tool's working folder. lib stands for the installed filter's folder, and etc
        // for where the packages link its settings.
        for (const char* folder : {"/lib", "/etc", "/work"})
            ASSERT_EQ(mkdir((root.Path() + folder).c_str(), 0755), 0);
        if (c.here) root.Write("work/KAVRO.ini", *c.here);
        const std::string installed = root.Path() + "/lib/KAVRO.ini";
        if (c.installed && c.linked) {
            // Write returns the full path of etc/KAVRO.ini, so the link points at an absolute
            // name.
            ASSERT_EQ(symlink(root.Write("etc/KAVRO.ini", *c.installed).c_str(), installed.c_str()), 0);
        } else if (c.installed) {
            root.Write("lib/KAVRO.ini", *c.installed);
        }
        // No file is written in lib for such a row, so the folder takes its place.
        if (c.installedFolder) {
            ASSERT_EQ(mkdir(installed.c_str(), 0755), 0);
        }
        const RunResult run =
            RunTool(c.args, {root.Path() + "/work", InstalledIn(root.Path() + "/lib")});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_NE(run.out.find(InFolders(c.out, root.Path())), std::string::npos) << run.out;
        // An empty expected text is found at position 0 of any output, so these rows require the
        // output to be empty.
        if (c.out.empty()) {
            EXPECT_EQ(run.out, "");
        }
        // Only the first line of standard error is compared; if there is no newline, find gives
        // npos and substr takes everything.
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), InFolders(c.err, root.Path())) << run.err;
    }
}

// The installed file is root:qelmor 0640: a user outside the group gets an
// error that says why, never an answer from the defaults. As root the
// tool runs as nobody, whom root's 0600 file shuts out as well.
TEST(ToolSettingsFileTest, NoLeaveToReadIsAnError) {
    Folder root;
    ASSERT_EQ(mkdir((root.Path() + "/lib").c_str(), 0755), 0);
    const std::string installed =
        root.Write("lib/KAVRO.ini", "[KAVRO]\nPubKey=s3cr3t-0123456789ab\nMediaExt=.mp4\n");
    // Mode 0 shuts out an ordinary user. As root, permission bits do not stop reads, so the file
    // is 0600 and the tool runs below as uid and gid 65534 with no extra groups.
    ASSERT_EQ(chmod(installed.c_str(), geteuid() == 0 ? 0600 : 0), 0);
    const struct {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        const char* says;  // on standard error
    } cases[] = {
        {"token", {"token", "--client", "a"}, 1, "KAVRO.ini cannot be read: "},
        {"explain", {"explain", "--path", "/s/a.mp4"}, 1, "KAVRO.ini cannot be read: "},
        {"config", {"config"}, 3, "KAVRO.ini cannot be read: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        std::string program = QELMOR_TOOL_PROGRAM;
        // setpriv changes user before starting the tool, which becomes its final argument.
        if (geteuid() == 0) {
            args = {"--reuid=65534", "--regid=65534", "--clear-groups", program};
            program = "/usr/bin/setpriv";
        }
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult run =
            RunProgram(program, args, {root.Path(), InstalledIn(root.Path() + "/lib")});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // The error also states the owner and mode the file is expected to have.
        EXPECT_NE(run.err.find("root:qelmor, mode 0640"), std::string::npos) << run.err;
        // No token, no block page, no table of keys it does not hold.
        EXPECT_EQ(run.out.find("PubKey"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("result:"), std::string::npos) << run.out;
        // config exits 3 and may still print to standard output; the other commands must print
        // nothing.
        if (c.exitCode == 1) {
            EXPECT_EQ(run.out, "");
        }
    }
}

}  // namespace
}  // namespace qelmor::tooltest
