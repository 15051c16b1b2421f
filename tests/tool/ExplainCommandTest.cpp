// qelmor explain: one request through the filter's policy, the deciding
// step in words and what the client receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "tests/support/LinkSigner.h"
#include "tests/tool/ToolHarness.h"

namespace qelmor::tooltest {
namespace {

// Site settings that every test starts from, as one [KAVRO] section whose values the expected
// lines quote back: UrlLength 100 for the query-length cases, BadChar %27, PubKey s3cr3t for
// tokens and links, and the extension lists that pick a class (RmIsInRmvb expects .rm in the media
// class although MediaExt names only .wmv.rmvb). Tests that put their own lines first use
// kSiteIni.substr(8), which drops exactly "[KAVRO]\n", so the header must stay first and
// unchanged.
const std::string kSiteIni =
    "[KAVRO]\nDomainName=www.site.test\nFriendDomain=www.friend.test\nPubFile=logo.png\n"
    "OpenSecurity=1\nUrlLength=100\nBadChar=%27\nPubKey=s3cr3t\nSuperExt=.mdb\n"
    "CommonExt=.css\nAdvancedExt=.zip\nAdvancedAction=0\nMediaExt=.wmv.rmvb\nAlert=<b>Stop</b>\n"
    "PauseTime=5\nRedirectUrl=http://www.site.test/\n";

// The default block page, piece by piece, for the values above.
const std::string kBlockPage =
    "<html><head><meta http-equiv=\"Refresh\" content=\"5;URL=http://www.site.test/\" /><title>"
    "</title></head><body><b>Stop</b><p><iframe height=200 width=560 frameborder=0 scrolling=No "
    "src=http://ads.qelmor.invalid/guangg/guangg.asp></iframe></p></body></html>    ";
// The line printed just before a block page. Its byte count is taken from kBlockPage, the four
// trailing blanks included, so editing the page keeps this count in step.
const std::string kPage = "receives: block page, " + std::to_string(kBlockPage.size()) + " bytes:";
// The time token the filter should expect for the defaults of WithDefaults: MD5 in upper-case hex
// of a text that joins PubKey, the --addr address and the --at date and minute. Cases at other
// minutes hash the same text with only its end changed, and Mode1NotForAnAddress hashes it without
// the address.
const std::string kToken = Md5UpperHex("s3cr3t127.0.0.112/8/261041");

// Lower-cases byte by byte; the cast to unsigned char keeps bytes above 127 from reaching
// std::tolower as negative values. LowerCaseTokenInCookie uses it to show that the token is
// reported upper-cased whatever case it arrives in.
std::string Lower(std::string text) {
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The request of a case, with the defaults it does not give itself.
std::vector<std::string> WithDefaults(const std::vector<std::string>& request) {
    // The subcommand comes first, the defaults follow, and the case's own arguments come last.
    std::vector<std::string> args{"explain"};
    // Each default (a fixed minute, the site's DomainName as host, a loopback address) is added
    // only when no request argument starts with its option name. So both the split "--at" "10:42"
    // and the joined "--at=2026-12-08 10:42" suppress it.
    for (const auto& [option, value] :
         {std::pair<std::string, std::string>{"--at", "2026-12-08 10:41"},
          {"--host", "www.site.test"},
          {"--addr", "127.0.0.1"}}) {
        if (std::none_of(request.begin(), request.end(),
                         [&](const std::string& a) { return a.rfind(option, 0) == 0; })) {
            args.insert(args.end(), {option, value});
        }
    }
    // Because a default is skipped whenever the case names that option, a case's own value is
    // never paired with a default of the same option.
    args.insert(args.end(), request.begin(), request.end());
    return args;
}

// One run of explain: the extra settings, the request options, and the leading output lines it
// must print.
struct ExplainCase {
    const char* name;
    // Appended after kSiteIni, so these lines fall inside its [KAVRO] section; an empty string
    // leaves EncryptMode unset, as Mode0HasNoMinute relies on.
    std::string modeLines;  // added to the site's file
    std::vector<std::string> request;
    // Only this many leading lines of standard output are compared; a case may stop after the
    // reason and leave the rest unchecked.
    std::vector<std::string> expected;  // the first lines printed
};

// Runs each ExplainCase below as a test of its own, named after the case.
class ToolExplainTest : public ::testing::TestWithParam<ExplainCase> {};

TEST_P(ToolExplainTest, SaysWhatTheFilterDecidesAndSends) {
    const ExplainCase& c = GetParam();
    Folder folder;
    // A fresh folder per case, so one case's settings never reach another.
    folder.Write("KAVRO.ini", kSiteIni + c.modeLines);
    // Runs the request with its defaults filled in, giving the tool the folder that holds
    // KAVRO.ini.
    const RunResult run = RunTool(WithDefaults(c.request), {folder.Path()});
    // A refusal still exits 0 here because --exit-status is not passed; a non-zero status means
    // the tool itself failed, and its error text shows why.
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> lines = Lines(run.out);
    // Keeps only as many lines as the case expects; if the tool printed fewer, the vector stays
    // short and the comparison below fails with both lists shown.
    lines.resize(std::min(lines.size(), c.expected.size()));
    // On failure the full output is printed, including the lines beyond those compared.
    EXPECT_EQ(lines, c.expected) << run.out;
}

const std::string kMode2 = "EncryptMode=2\n";

// Signed links, made without the filter's code, around the moment the
// requests are made (--at of WithDefaults, read as UTC with SignedLinks=1).
const std::string kSigned = "SignedLinks=1\n";
// The default --at as seconds. Its seconds are 00, so kNow + 3600 prints as 11:41:00 and kNow - 1
// as 10:40:59.
const int64_t kNow = UtcSeconds("2026-12-08 10:41:00");
// A second key, accepted only where a case adds it as PubKeyOld.
const std::string kOldKey = "retiring-key";

// Links default to the /film/ scope, any address (empty client) and the site's PubKey; the expiry
// is in the same seconds as kNow.
std::string Link(int64_t expires, const std::string& scope = "/film/",
                 const std::string& client = "", const std::string& key = "s3cr3t") {
    return testing::OracleSignedLink(key, expires, scope, client);
}

// The same link with one bit of its MAC turned.
std::string WithMacChanged(std::string link) {
    // Changes the first character after the last '.'. An A becomes B and anything else becomes A,
    // so the result always differs from the input. With no '.', rfind gives npos, which plus one
    // wraps to 0, and the first character changes instead.
    char& c = link[link.rfind('.') + 1];
    c = c == 'A' ? 'B' : 'A';
    return link;
}

// Valid for an hour from kNow: the output reports it valid until 11:41:00, and
// SignedLinkAtSecondsPastExpiry, one second later, finds it expired.
const std::string kFilmLink = Link(kNow + 3600);
const std::string kBoundLink = Link(kNow + 3600, "/film/", "203.0.113.0/24");
// Key ids as the output names them, computed outside the tool, like the links themselves.
const std::string kId = testing::OracleKeyId("s3cr3t");
const std::string kOldId = testing::OracleKeyId(kOldKey);
// The step suffix for /film/p.zip from the default address and minute. It is shared by cases whose
// URL is /film/p.zip, whether given through --url or through a bare --path.
const std::string kFilmStep =
    "for \"/film/p.zip\" from 127.0.0.1 at 2026-12-08 10:41:00 UTC";
// What the output says of kFilmLink when it passes: the key and the setting it came from, the
// scope, the address rule, the expiry and the grace in force.
const std::string kFilmValid = "valid: key " + kId +
                               " (PubKey), scope /film/, any address, until 2026-12-08 11:41:00 "
                               "UTC (TokenGrace 0)";

// Formats the output's link line; source is "cookie" when the link was taken from the cookie
// instead of the query string.
std::string LinkLine(const std::string& link, const std::string& judgment,
                     const std::string& source = "query string") {
    return "link: \"" + link + "\" from the " + source + ", " + judgment;
}

// Limits these cases pin down: a token made at 10:41 fails at 10:42 with TokenGrace 0 and passes
// with TokenGrace 1, which also accepts a token made one minute ahead. With grace 0 it is reported
// expired at 11:41 and invalid at 11:42. A 100-byte query passes UrlLength 100, and 101 bytes are
// refused. A signed link 60 seconds past its expiry passes with TokenGrace 1, and 61 seconds past
// fails. The lambda names each test after its case, so the names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Requests, ToolExplainTest,
    ::testing::Values(
        ExplainCase{
            "MediaPlayerWithToken",
            kMode2,
            {"--path", "/s/f.wmv", "--query", "i=7&kavro=" + kToken, "--agent", "NSPlayer/9"},
            {"result: pass",
             "step: media class: token valid for 127.0.0.1 at 10:41 (player agent \"NSPlayer/9\")",
             "reason: token-valid",
             "token: \"" + kToken + "\" from the query string, valid; the filter expects " + kToken,
             "receives: file \"/s/f.wmv\""}},
        ExplainCase{"TokenOfTheMinuteBefore",
                    kMode2,
                    {"--path", "/s/f.wmv", "--query", "kavro=" + kToken, "--at=2026-12-08 10:42"},
                    {"result: refused", "step: media class: token invalid for 127.0.0.1 at 10:42",
                     "reason: token-expired",
                     "token: \"" + kToken +
                         "\" from the query string, expired: valid at 10:41 (TokenGrace 0); the "
                         "filter expects " +
                         Md5UpperHex("s3cr3t127.0.0.112/8/261042"),
                     kPage, kBlockPage}},
        ExplainCase{"BrowserAgent",
                    kMode2,
                    {"--path", "/s/f.wmv", "--query", "kavro=" + kToken, "--agent", "Mozilla/5.0"},
                    {"result: refused",
                     "step: media class: not a player agent (\"Mozilla/5.0\"; token valid for "
                     "127.0.0.1 at 10:41)",
                     "reason: not-player-agent"}},
        ExplainCase{"RmIsInRmvb",
                    kMode2,
                    {"--path", "/s/old.rm"},
                    {"result: refused", "step: media class: token invalid for 127.0.0.1 at 10:41",
                     "reason: token-missing"}},
        ExplainCase{
            "DivertedKeepsCase",
            kMode2,
            {"--path", "/s/Pack.ZIP"},
            {"result: refused", "step: advanced class: token invalid for 127.0.0.1 at 10:41",
             "reason: token-missing",
             "token: \"\" from the query string, missing: no \"kavro=\" in the query string; the "
             "filter expects " +
                 kToken,
             "receives: diverted path \"KAVRO.ZIP\""}},
        ExplainCase{
            "LowerCaseTokenInCookie",
            kMode2 + "PassMode=0\n",
            {"--path", "/s/p.zip", "--query", "kavro=1", "--cookie", "a=1; KAVRO=" + Lower(kToken)},
            {"result: pass", "step: advanced class: token valid for 127.0.0.1 at 10:41",
             "reason: token-valid",
             "token: \"" + kToken + "\" from the cookie, valid; the filter expects " + kToken}},
        ExplainCase{"Mode1NotForAnAddress",
                    "EncryptMode=1\n",
                    {"--path", "/s/p.zip", "--query", "kavro=" + Md5UpperHex("s3cr3t12/8/261041")},
                    {"result: pass", "step: advanced class: token valid at 10:41",
                     "reason: token-valid"}},
        ExplainCase{"Mode0HasNoMinute",
                    "",
                    {"--path", "/s/p.zip"},
                    {"result: refused", "step: advanced class: token invalid for 127.0.0.1",
                     "reason: token-missing"}},
        ExplainCase{"ModeOutOfRange",
                    "EncryptMode=9\n",
                    {"--path", "/s/p.zip"},
                    {"result: refused",
                     "step: advanced class: token invalid (EncryptMode 9: no token can be valid)",
                     "reason: token-missing",
                     "token: \"\" from the query string, missing: no \"kavro=\" in the query "
                     "string; the filter expects none"}},
        ExplainCase{"CommonForeignReferer",
                    kMode2,
                    {"--path", "/s/a.css", "--referer", "http://evil.test/p"},
                    {"result: refused",
                     "step: common class: foreign referer (referer host \"evil.test\", host "
                     "\"www.site.test\")",
                     "reason: foreign-referer", kPage, kBlockPage}},
        ExplainCase{"CommonSameHost",
                    kMode2,
                    {"--path", "/s/a.css", "--referer", "http://WWW.site.test/i.html"},
                    {"result: pass", "step: common class: same-host referer (\"WWW.site.test\")",
                     "reason: same-host-referer"}},
        ExplainCase{
            "FriendlyByContainment",
            kMode2,
            {"--path", "/s/d.mdb", "--referer", "http://friend.test/x"},
            {"result: pass", "step: friendly referer (\"friend.test\" is in FriendDomain)",
             "reason: friendly-referer"}},
        ExplainCase{"OtherHost",
                    kMode2,
                    {"--path", "/s/d.mdb", "--host", "site.test"},
                    {"result: pass",
                     "step: other host: not examined (host \"site.test\", DomainName "
                     "\"www.site.test\")",
                     "reason: other-host"}},
        ExplainCase{"PublicFile",
                    kMode2,
                    {"--path", "/s/LOGO.png"},
                    {"result: pass", "step: public file (\"LOGO.png\" is in PubFile)",
                     "reason: public-file"}},
        ExplainCase{
            "Super",
            kMode2,
            {"--path", "/s/d.mdb"},
            {"result: refused", "step: super class: always refused (\".mdb\" is in SuperExt)",
             "reason: super-class", kPage, kBlockPage}},
        ExplainCase{"NoExtension",
                    kMode2,
                    {"--path", "/s/media"},
                    {"result: pass", "step: no extension (path \"/s/media\")",
                     "reason: no-extension", "receives: file \"/s/media\""}},
        ExplainCase{"QueryAtTheLimit",
                    kMode2,
                    {"--path", "/s/a.mp4", "--query", std::string(100, 'q')},
                    {"result: pass", "step: no class (\".mp4\" is in no list)",
                     "reason: no-class"}},
        ExplainCase{"QueryOverTheLimit",
                    kMode2,
                    {"--path", "/s/a.mp4", "--query", std::string(101, 'q')},
                    {"result: refused",
                     "step: security check: query string too long (101 bytes, UrlLength 100)",
                     "reason: query-too-long", "receives: length message, 32 bytes:"}},
        ExplainCase{"BadChar",
                    kMode2,
                    {"--path", "/s/a.mp4", "--query", "q=%27"},
                    {"result: refused", "step: security check: query string has BadChar (\"%27\")",
                     "reason: query-bad-text", "receives: character message, 32 bytes:"}},
        ExplainCase{"GraceTakesTheMinuteBefore",
                    kMode2 + "TokenGrace=1\n",
                    {"--path", "/s/f.wmv", "--query", "kavro=" + kToken, "--agent", "NSPlayer/9",
                     "--at=2026-12-08 10:42"},
                    {"result: pass",
                     "step: media class: token valid for 127.0.0.1 at 10:42 (player agent "
                     "\"NSPlayer/9\")",
                     "reason: token-valid",
                     "token: \"" + kToken +
                         "\" from the query string, valid: made at 10:41, within TokenGrace 1; "
                         "the filter expects " + Md5UpperHex("s3cr3t127.0.0.112/8/261042")}},
        ExplainCase{"GraceTakesAPageServerAhead",
                    kMode2 + "TokenGrace=1\n",
                    {"--path", "/s/p.zip", "--query", "kavro=" + kToken, "--at=2026-12-08 10:40"},
                    {"result: pass", "step: advanced class: token valid for 127.0.0.1 at 10:40",
                     "reason: token-valid",
                     "token: \"" + kToken +
                         "\" from the query string, valid: made at 10:41, ahead of this clock, "
                         "within TokenGrace 1; the filter expects " +
                         Md5UpperHex("s3cr3t127.0.0.112/8/261040")}},
        ExplainCase{"ExpiredAcrossMidnight",
                    kMode2 + "TokenGrace=1\n",
                    {"--path", "/s/p.zip", "--query",
                     "kavro=" + Md5UpperHex("s3cr3t127.0.0.112/7/262358"), "--at=2026-12-08 00:00"},
                    {"result: refused", "step: advanced class: token invalid for 127.0.0.1 at 00:00",
                     "reason: token-expired",
                     "token: \"" + Md5UpperHex("s3cr3t127.0.0.112/7/262358") +
                         "\" from the query string, expired: valid at 23:58 on 2026-12-07 "
                         "(TokenGrace 1); the filter expects " +
                         Md5UpperHex("s3cr3t127.0.0.112/8/2600")}},
        ExplainCase{"TokenOfAnotherAddressIsInvalid",
                    kMode2 + "TokenGrace=1\n",
                    {"--path", "/s/p.zip", "--query", "kavro=" + kToken, "--addr", "10.0.0.9"},
                    {"result: refused", "step: advanced class: token invalid for 10.0.0.9 at 10:41",
                     "reason: token-invalid"}},
        ExplainCase{"TokenOlderThanAnHourIsInvalid",
                    kMode2,
                    {"--path", "/s/p.zip", "--query", "kavro=" + kToken, "--at=2026-12-08 11:42"},
                    {"result: refused", "step: advanced class: token invalid for 127.0.0.1 at 11:42",
                     "reason: token-invalid"}},
        ExplainCase{"TokenAnHourOldIsExpired",
                    kMode2,
                    {"--path", "/s/p.zip", "--query", "kavro=" + kToken, "--at=2026-12-08 11:41"},
                    {"result: refused", "step: advanced class: token invalid for 127.0.0.1 at 11:41",
                     "reason: token-expired"}},
        ExplainCase{"SignedLinkValid",
                    kSigned,
                    {"--path", "/srv/film/p.zip", "--url", "/film/p.zip", "--query",
                     "i=7&kavro=" + kFilmLink},
                    {"result: pass", "step: advanced class: token valid " + kFilmStep,
                     "reason: token-valid", LinkLine(kFilmLink, kFilmValid),
                     "receives: file \"/srv/film/p.zip\""}},
        ExplainCase{"SignedLinkForAPlayer",
                    kSigned,
                    {"--path", "/srv/film/f.wmv", "--url", "/film/f.wmv", "--query",
                     "kavro=" + kFilmLink, "--agent", "NSPlayer/9"},
                    {"result: pass",
                     "step: media class: token valid for \"/film/f.wmv\" from 127.0.0.1 at "
                     "2026-12-08 10:41:00 UTC (player agent \"NSPlayer/9\")",
                     "reason: token-valid"}},
        ExplainCase{"SignedLinkInTheCookie",
                    kSigned + "PassMode=0\n",
                    {"--path", "/srv/film/p.zip", "--url", "/film/p.zip", "--query",
                     "kavro=" + WithMacChanged(kFilmLink), "--cookie", "a=1; kavro=" + kFilmLink},
                    {"result: pass", "step: advanced class: token valid " + kFilmStep,
                     "reason: token-valid", LinkLine(kFilmLink, kFilmValid, "cookie")}},
        // Without --url the path is the URL: right for a server that maps
        // URLs from the root.
        ExplainCase{"SignedLinkUrlIsThePath",
                    kSigned,
                    {"--path", "/film/p.zip", "--query", "kavro=" + kFilmLink},
                    {"result: pass", "step: advanced class: token valid " + kFilmStep}},
        ExplainCase{"SignedLinkPathIsNoUrl",
                    kSigned,
                    {"--path", "/srv/film/p.zip", "--query", "kavro=" + kFilmLink},
                    {"result: refused",
                     "step: advanced class: token invalid for \"/srv/film/p.zip\" from 127.0.0.1 "
                     "at 2026-12-08 10:41:00 UTC",
                     "reason: token-out-of-scope",
                     LinkLine(kFilmLink, "outside its scope /film/ (URL /srv/film/p.zip, from "
                                         "--path; --url gives the URL)")}},
        ExplainCase{"SignedLinkOutOfScope",
                    kSigned,
                    {"--path", "/srv/tv/p.zip", "--url", "/tv/p.zip", "--query",
                     "kavro=" + kFilmLink},
                    {"result: refused",
                     "step: advanced class: token invalid for \"/tv/p.zip\" from 127.0.0.1 at "
                     "2026-12-08 10:41:00 UTC",
                     "reason: token-out-of-scope",
                     LinkLine(kFilmLink, "outside its scope /film/ (URL /tv/p.zip)"),
                     "receives: diverted path \"KAVRO.zip\""}},
        ExplainCase{"SignedLinkOfOnePathOnly",
                    kSigned,
                    {"--path", "/srv/film/p.zip", "--url", "/film/p.zip", "--query",
                     "kavro=" + Link(kNow + 60, "/film")},
                    {"result: refused", "step: advanced class: token invalid " + kFilmStep,
                     "reason: token-out-of-scope",
                     LinkLine(Link(kNow + 60, "/film"),
                              "outside its scope /film (URL /film/p.zip)")}},
        ExplainCase{"SignedLinkExpired",
                    kSigned,
                    {"--path", "/srv/film/p.zip", "--url", "/film/p.zip", "--query",
                     "kavro=" + Link(kNow - 1)},
                    {"result: refused", "step: advanced class: token invalid " + kFilmStep,
                     "reason: token-expired",
                     LinkLine(Link(kNow - 1),
                              "expired at 2026-12-08 10:40:59 UTC (TokenGrace 0)")}},
        ExplainCase{"SignedLinkWithinGrace",
                    kSigned + "TokenGrace=1\n",
                    {"--path", "/srv/film/p.zip", "--url", "/film/p.zip", "--query",
                     "kavro=" + Link(kNow - 60)},
                    {"result: pass", "step: advanced class: token valid " + kFilmStep,
                     "reason: token-valid"}},
        ExplainCase{"SignedLinkPastGrace",
                    kSigned + "TokenGrace=1\n",
                    {"--path", "/srv/film/p.zip", "--url", "/film/p.zip", "--query",
                     "kavro=" + Link(kNow - 61)},
                    {"result: refused", "step: advanced class: token invalid " + kFilmStep,
                     "reason: token-expired",
                     LinkLine(Link(kNow - 61),
                              "expired at 2026-12-08 10:39:59 UTC (TokenGrace 1)")}},
        ExplainCase{"SignedLinkAtSecondsPastExpiry",
                    kSigned,
                    {"--path", "/srv/film/p.zip", "--url", "/film/p.zip", "--query",
                     "kavro=" + kFilmLink, "--at", "@" + std::to_string(kNow + 3601)},
                    {"result: refused",
                     "step: advanced class: token invalid for \"/film/p.zip\" from 127.0.0.1 at "
                     "2026-12-08 11:41:01 UTC",
                     "reason: token-expired"}},
        ExplainCase{"SignedLinkOtherAddress",
                    kSigned,
                    {"--path", "/srv/film/p.zip", "--url", "/film/p.zip", "--query",
                     "kavro=" + kBoundLink, "--addr", "198.51.100.7"},
                    {"result: refused",
                     "step: advanced class: token invalid for \"/film/p.zip\" from 198.51.100.7 "
                     "at 2026-12-08 10:41:00 UTC",
                     "reason: token-other-address",
                     LinkLine(kBoundLink, "another address: 198.51.100.7 is not in 203.0.113.0/24")}},
        ExplainCase{"SignedLinkMappedAddress",
                    kSigned,
                    {"--path", "/srv/film/p.zip", "--url", "/film/p.zip", "--query",
                     "kavro=" + kBoundLink, "--addr", "::ffff:203.0.113.9"},
                    {"result: pass",
                     "step: advanced class: token valid for \"/film/p.zip\" from "
                     "::ffff:203.0.113.9 at 2026-12-08 10:41:00 UTC",
                     "reason: token-valid",
                     LinkLine(kBoundLink, "valid: key " + kId +
                                              " (PubKey), scope /film/, client 203.0.113.0/24, "
                                              "until 2026-12-08 11:41:00 UTC (TokenGrace 0)")}},
        ExplainCase{"SignedLinkOfTheOldKey",
                    kSigned + "PubKeyOld=" + kOldKey + "\n",
                    {"--path", "/srv/film/p.zip", "--url", "/film/p.zip", "--query",
                     "kavro=" + Link(kNow + 3600, "/film/", "", kOldKey)},
                    {"result: pass", "step: advanced class: token valid " + kFilmStep,
                     "reason: token-valid",
                     LinkLine(Link(kNow + 3600, "/film/", "", kOldKey),
                              "valid: key " + kOldId +
                                  " (PubKeyOld), scope /film/, any address, until 2026-12-08 "
                                  "11:41:00 UTC (TokenGrace 0)")}},
        ExplainCase{"SignedLinkOfARetiredKey",
                    kSigned,
                    {"--path", "/srv/film/p.zip", "--url", "/film/p.zip", "--query",
                     "kavro=" + Link(kNow + 3600, "/film/", "", kOldKey)},
                    {"result: refused", "step: advanced class: token invalid " + kFilmStep,
                     "reason: token-unknown-key",
                     LinkLine(Link(kNow + 3600, "/film/", "", kOldKey),
                              "unknown key " + kOldId + " (PubKey is " + kId +
                                  ", no PubKeyOld)")}},
        ExplainCase{"SignedLinkOfAnUnknownKey",
                    kSigned + "PubKeyOld=" + kOldKey + "\n",
                    {"--path", "/srv/film/p.zip", "--url", "/film/p.zip", "--query",
                     "kavro=" + Link(kNow + 3600, "/film/", "", "guessed")},
                    {"result: refused", "step: advanced class: token invalid " + kFilmStep,
                     "reason: token-unknown-key",
                     LinkLine(Link(kNow + 3600, "/film/", "", "guessed"),
                              "unknown key " + testing::OracleKeyId("guessed") + " (PubKey is " +
                                  kId + ", PubKeyOld is " + kOldId + ")")}},
        ExplainCase{"SignedLinkBadSignature",
                    kSigned,
                    {"--path", "/srv/film/p.zip", "--url", "/film/p.zip", "--query",
                     "kavro=" + WithMacChanged(kFilmLink)},
                    {"result: refused", "step: advanced class: token invalid " + kFilmStep,
                     "reason: token-invalid", LinkLine(WithMacChanged(kFilmLink), "bad signature")}},
        ExplainCase{"SignedLinkMalformed",
                    kSigned,
                    {"--path", "/srv/film/p.zip", "--url", "/film/p.zip", "--query",
                     "kavro=2" + kFilmLink.substr(1)},
                    {"result: refused", "step: advanced class: token invalid " + kFilmStep,
                     "reason: token-invalid",
                     LinkLine("2" + kFilmLink.substr(1), "not a signed link (malformed)")}},
        ExplainCase{"SignedLinkMissing",
                    kSigned,
                    {"--path", "/srv/film/f.wmv", "--url", "/film/f.wmv"},
                    {"result: refused",
                     "step: media class: token invalid for \"/film/f.wmv\" from 127.0.0.1 at "
                     "2026-12-08 10:41:00 UTC",
                     "reason: token-missing",
                     LinkLine("", "missing: no \"kavro=\" in the query string"), kPage}}),
    [](const auto& test) { return std::string(test.param.name); });

// The JSON read back by Python's parser; the body, encoded as Latin-1, must
// be the bytes sent, which Python then reads as GBK.
constexpr char kReadJson[] = R"(import json, sys
text = open(sys.argv[1], encoding="ascii").read()
assert text.count("\n") == 1 and text.endswith("\n"), "not one line"
d = json.loads(text)
body = d["body"]
token = d["token"] or {}
print(d["result"], d["receives"], d["path"], token.get("found"), d["reason"], token.get("state"),
      token.get("validAt"), sep="|")
print(d["step"])
print(None if body is None else body.encode("latin-1").decode("gbk"))
)";

// One --json run. expected is the whole output of kReadJson: the fields joined by '|', then the
// step, then the body or None.
struct JsonCase {
    const char* name;
    std::vector<std::string> request;
    std::string expected;
};

// Runs each JsonCase below as a test of its own, named after the case.
class ToolExplainJsonTest : public ::testing::TestWithParam<JsonCase> {};

TEST_P(ToolExplainJsonTest, IsOneObjectWithTheSameFacts) {
    const JsonCase& c = GetParam();
    Folder folder;
    // The first Title of the section counts: a quote, a backslash, a tab
    // and GBK bytes to escape.
    folder.Write("KAVRO.ini", "[KAVRO]\nTitle=\"Q\"\\\t\xb2\xbb\"\n" + kSiteIni.substr(8) + kMode2);
    // WithDefaults still supplies the missing --at, --host and --addr; --json goes after the
    // request.
    std::vector<std::string> args = WithDefaults(c.request);
    args.push_back("--json");
    const RunResult run = RunTool(args, {folder.Path()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Python's json module reads the result independently of the tool. The script asserts a single
    // line ending in a newline, prints the chosen fields, and turns the body back into the bytes
    // sent through Latin-1 before decoding it as GBK. PYTHONIOENCODING=utf-8 makes the printed
    // characters match the UTF-8 literals of the expected strings.
    const RunResult parsed =
        RunProgram(QELMOR_PYTHON, {"-c", kReadJson, folder.Write("out.json", run.out)},
                   {"", {{"PYTHONIOENCODING", "utf-8"}}});
    // On a mismatch, both Python's errors and the raw JSON are shown.
    EXPECT_EQ(parsed.out, c.expected) << parsed.err << run.out;
}

// BlockPageWithEscapes expects the Title, with its quote, backslash, tab and GBK bytes, between
// <title> and </title> of the block page, and expects the token text ab"c reported as found AB"C.
// DivertedPath shows a missing token as an empty found string, not None, while the quoted path is
// still diverted to KAVRO.zip. ExpiredToken reports validAt 10:41 for a request at 10:43.
INSTANTIATE_TEST_SUITE_P(
    Requests, ToolExplainJsonTest,
    ::testing::Values(JsonCase{"LengthMessage",
                               {"--path", "/s/a.mp4", "--query", std::string(101, 'q')},
                               "refused|length message|None|None|query-too-long|None|None\n"
                               "security check: query string too long (101 bytes, UrlLength 100)\n"
                               "本站开启了URL长度安全检测功能。 \n"},
                      JsonCase{"BlockPageWithEscapes",
                               {"--path", "/s/f.wmv", "--query", "kavro=ab\"c"},
                               "refused|block page|None|AB\"C|token-invalid|invalid|None\n"
                               "media class: token invalid for 127.0.0.1 at 10:41\n" +
                                   kBlockPage.substr(0, kBlockPage.find("</title>")) + "Q\"\\\t不" +
                                   kBlockPage.substr(kBlockPage.find("</title>")) + "\n"},
                      JsonCase{"DivertedPath",
                               {"--path", "/s/\"x\".zip"},
                               "refused|diverted path|KAVRO.zip||token-missing|missing|None\n"
                               "advanced class: token invalid for 127.0.0.1 at 10:41\nNone\n"},
                      JsonCase{"ExpiredToken",
                               {"--path", "/s/x.zip", "--query", "kavro=" + kToken,
                                "--at=2026-12-08 10:43"},
                               "refused|diverted path|KAVRO.zip|" + kToken +
                                   "|token-expired|expired|10:41\n"
                                   "advanced class: token invalid for 127.0.0.1 at 10:43\nNone\n"}),
    [](const auto& test) { return std::string(test.param.name); });

// Scripts tell a signed link's fault by "state" of the JSON object.
TEST(ToolExplainLinkStateTest, NamesTheStateOfASignedLink) {
    // Each case has a name for failure messages, the extra request options, and the state value
    // the JSON must carry.
    const struct {
        const char* name;
        std::vector<std::string> request;
        std::string state;
    } cases[] = {
        {"valid", {"--query", "kavro=" + kFilmLink}, "valid"},
        {"missing", {}, "missing"},
        {"malformed", {"--query", "kavro=1.2"}, "malformed"},
        {"bad signature", {"--query", "kavro=" + WithMacChanged(kFilmLink)}, "bad-signature"},
        {"unknown key", {"--query", "kavro=" + Link(kNow + 60, "/film/", "", "guessed")},
         "unknown-key"},
        {"expired", {"--query", "kavro=" + Link(kNow - 1)}, "expired"},
        {"out of scope", {"--query", "kavro=" + Link(kNow + 60, "/tv/")}, "out-of-scope"},
        {"other address", {"--query", "kavro=" + kBoundLink, "--addr", "10.0.0.1"},
         "other-address"},
    };
    // Each case gets its own folder with signed links turned on.
    for (const auto& c : cases) {
        Folder folder;
        folder.Write("KAVRO.ini", kSiteIni + kSigned);
        // With no --url the path is the URL, so kFilmLink is in scope and only the fault a case
        // adds applies.
        std::vector<std::string> request{"--path", "/film/p.zip", "--json"};
        request.insert(request.end(), c.request.begin(), c.request.end());
        const RunResult run = RunTool(WithDefaults(request), {folder.Path()});
        // c.name leads the message because the loop runs every case inside one test.
        ASSERT_EQ(run.exitCode, 0) << c.name << run.err;
        // Matches the raw text, so it relies on the order state, validAt, signedLink and on no
        // blanks between them; validAt is null for each signed-link case here.
        EXPECT_NE(run.out.find("\"state\":\"" + c.state + "\",\"validAt\":null,\"signedLink\":true"),
                  std::string::npos)
            << c.name << run.out;
    }
}

// A request and the status expected once --exit-status is added; without that option the status
// must be 0.
struct ExitCase {
    const char* name;
    std::vector<std::string> request;
    int withExitStatus;
};

// Scripts ask "was it refused?" through the exit status, only when they
// say so; without --exit-status a refusal explained is a success.
TEST(ToolExplainExitTest, ExitStatusSaysRefusedOnlyWhenAsked) {
    // a.mp4 is in no extension list and passes; d.mdb is in SuperExt and is refused, in text form
    // and in JSON form alike.
    const ExitCase cases[] = {
        {"pass", {"--path", "/s/a.mp4"}, 0},
        {"refused", {"--path", "/s/d.mdb"}, 1},
        {"refused, as JSON", {"--path", "/s/d.mdb", "--json"}, 1},
    };
    for (const ExitCase& c : cases) {
        // A new folder per case, holding kSiteIni with no EncryptMode line.
        Folder folder;
        folder.Write("KAVRO.ini", kSiteIni);
        std::vector<std::string> args = WithDefaults(c.request);
        // The same request without --exit-status exits 0 even when it is refused.
        EXPECT_EQ(RunTool(args, {folder.Path()}).exitCode, 0) << c.name;
        args.push_back("--exit-status");
        const RunResult run = RunTool(args, {folder.Path()});
        EXPECT_EQ(run.exitCode, c.withExitStatus) << c.name << run.err;
        // The explanation is still written when the status says refused.
        EXPECT_FALSE(run.out.empty()) << c.name;
    }
}

// Without --host the request is one for DomainName, as every request a
// server bound to that name hands the filter; the tool says so.
TEST(ToolExplainHostTest, DomainNameUnlessTheHostIsGiven) {
    // kSiteIni with its DomainName line cut out, newline included, so the section keeps every
    // other setting.
    const std::string withoutDomain =
        kSiteIni.substr(0, kSiteIni.find("DomainName=")) +
        kSiteIni.substr(kSiteIni.find('\n', kSiteIni.find("DomainName=")) + 1);
    const struct {
        const char* name;
        std::string ini;
        std::vector<std::string> host;  // the --host option, if any
        // The reason line expected somewhere in standard output.
        const char* reason;
        const char* hostLine;  // the second line of standard error; "" for none
    } cases[] = {
        {"DomainName", kSiteIni, {}, "reason: super-class", "qelmor: host: www.site.test (DomainName)"},
        {"given", kSiteIni, {"--host", "www.other.test"}, "reason: other-host", ""},
        {"given as the domain", kSiteIni, {"--host", "www.site.test"}, "reason: super-class", ""},
        {"no DomainName", withoutDomain, {}, "reason: super-class", ""},
        // A name with blanks matches no Host header: the request is not
        // examined, as on the server.
        {"DomainName with a blank", "[KAVRO]\nDomainName=\"www.site.test \"\n" + kSiteIni.substr(8),
         {}, "reason: other-host", "qelmor: host: www.site.test (DomainName)"},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE tags each failure, the ASSERTs included, with the case name.
        SCOPED_TRACE(c.name);
        Folder folder;
        folder.Write("KAVRO.ini", c.ini);
        // Built without WithDefaults, so no --host is added unless the case gives one, and no --at
        // is passed.
        std::vector<std::string> args{"explain", "--path", "/s/d.mdb", "--addr", "127.0.0.1"};
        args.insert(args.end(), c.host.begin(), c.host.end());
        const RunResult run = RunTool(args, {folder.Path()});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // The newlines on both sides make the reason match a whole line that follows at least one
        // other line.
        EXPECT_NE(run.out.find(std::string("\n") + c.reason + "\n"), std::string::npos) << run.out;
        const std::vector<std::string> err = Lines(run.err);
        // The ASSERT ends the case before err[0] could be read from an empty vector.
        ASSERT_FALSE(err.empty());
        // In each case, the first line of standard error names the settings file.
        EXPECT_EQ(err[0], "qelmor: settings from KAVRO.ini");
        // A missing second line compares as "", so a case with an empty hostLine requires standard
        // error to stop after its first line.
        EXPECT_EQ(err.size() > 1 ? err[1] : "", c.hostLine) << run.err;
    }
}

}  // namespace
}  // namespace qelmor::tooltest
