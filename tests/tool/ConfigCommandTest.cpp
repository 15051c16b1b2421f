// qelmor config: the effective configuration with its sources, and the
// warnings for common mistakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "tests/tool/ToolHarness.h"

namespace qelmor::tooltest {
namespace {

struct ConfigCase {
    const char* name;
    std::string ini;                    // empty: no file
    std::vector<std::string> rows;      // "Key source value", blanks collapsed
    // Each in one line, in order: "refused: ..." where the filter would not
    // register with the file, else a warning.
    std::vector<std::string> warnings;
    std::string serverName = {};        // --server-name, when not empty
};

std::string Collapsed(const std::string& line) {
    std::istringstream words(line);
    std::string key, source, value;
    words >> key >> source >> std::ws;
    std::getline(words, value);
    return key + " " + source + " " + value;
}

class ToolConfigTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ToolConfigTest, PrintsEveryKeyAndWarns) {
    const ConfigCase& c = GetParam();
    Folder folder;
    if (!c.ini.empty()) folder.Write("site.ini", c.ini);
    std::vector<std::string> args = {"config", "--ini", "site.ini"};
    if (!c.serverName.empty()) args.insert(args.end(), {"--server-name", c.serverName});
    const RunResult run = RunTool(args, {folder.Path()});
    const bool refused = std::any_of(c.warnings.begin(), c.warnings.end(),
                                     [](const std::string& w) { return w.starts_with("refused: "); });
    EXPECT_EQ(run.exitCode, refused ? 3 : c.warnings.empty() ? 0 : 1) << run.out;

    const std::vector<std::string> lines = Lines(run.out);
    // The file and 26 keys, then the warnings.
    const size_t keyLines = 27;
    ASSERT_GE(lines.size(), keyLines) << run.out;
    EXPECT_TRUE(lines[keyLines - 1].starts_with("SignedLinks ")) << run.out;
    EXPECT_EQ(lines[0], "file: site.ini");
    std::vector<std::string> rows;
    std::transform(lines.begin() + 1, lines.begin() + long(keyLines), std::back_inserter(rows), Collapsed);
    for (const std::string& row : c.rows)
        EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end()) << row << "\n" << run.out;
    ASSERT_EQ(lines.size() - keyLines, c.warnings.size()) << run.out;
    for (size_t i = 0; i < c.warnings.size(); ++i) {
        const std::string& line = lines[keyLines + i];
        const bool refusal = c.warnings[i].starts_with("refused: ");
        EXPECT_EQ(line.rfind(refusal ? "refused: " : "warning: ", 0), 0u) << line;
        EXPECT_NE(line.find(refusal ? c.warnings[i].substr(9) : c.warnings[i]), std::string::npos)
            << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ToolConfigTest,
    ::testing::Values(
        ConfigCase{"Clean",
                   "; site\n[KAVRO]\nDomainName=www.a.test\nMediaExt=.wmv .mp4\nEncryptMode=0x2\n"
                   "PauseTime=\nMediaAction=0\nTitle=\"Hi\"\nPubKey=tool-test-key-0123456789\n",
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
                    "unexamined"}},
        ConfigCase{"ServerBoundToTheDomainWithAPort",
                   "[KAVRO]\nDomainName=www.a.test\n",
                   {},
                   {},
                   "WWW.A.TEST.:8080"},
        ConfigCase{"ServerBoundToAnotherName",
                   "[KAVRO]\nDomainName=www.a.test\n",
                   {},
                   {"the server answers \"a.test\" but DomainName is \"www.a.test\": requests "
                    "for \"a.test\" are served unexamined"},
                   "a.test"},
        ConfigCase{"MissingFile", "", {"OpenSecurity default 0"}, {"refused: not found; the servers run on the defaults"}},
        ConfigCase{"NoSection",
                   "[kavro2]\nPubKey=x\n",
                   {"PubKey default \"ruftal\""},
                   {"refused: it has no [KAVRO] section"}},
        ConfigCase{"MisspeltKey",
                   "[KAVRO]\nMediaction=0\n",
                   {"Mediaaction default 1"},
                   {"refused: unknown key \"Mediaction\" looks like Mediaaction mistyped"}},
        ConfigCase{"TransposedKey", "[KAVRO]\nTitel=x\n", {}, {"refused: \"Titel\" looks like Title"}},
        ConfigCase{"KeyThreeEditsAway", "[KAVRO]\nMediaExtras=1\n", {},
                   {"unknown key \"MediaExtras\"; the filter ignores it"}},
        ConfigCase{"NulInAValue", std::string("[KAVRO]\nAlert=a\0b\n", 17), {},
                   {"refused: the value of \"Alert\" holds a NUL byte"}},
        ConfigCase{"MediaWithoutAKey", "[KAVRO]\nMediaExt=.mp4\nEncryptMode=2\n", {},
                   {"refused: MediaExt needs tokens, but PubKey is not set"}},
        ConfigCase{"AdvancedWithTheDefaultKey", "[KAVRO]\nAdvancedExt=.zip\nPubKey=ruftal\n", {},
                   {"refused: AdvancedExt needs tokens, but PubKey is the default"}},
        ConfigCase{"PackagedFileWithoutKeys", "; every key at its default\n[KAVRO]\n", {},
                   {"section has no keys: the filter guards nothing"}},
        ConfigCase{"UnrelatedKey",
                   "[KAVRO]\nColour=red\n",
                   {},
                   {"unknown key \"Colour\"; the filter ignores it"}},
        ConfigCase{"KeyTwice",
                   "[KAVRO]\nPubKey=one\npubkey=two\n",
                   {"PubKey file \"one\""},
                   {"PubKey is given more than once; the filter reads the first"}},
        ConfigCase{"ShortKeyForTokens",
                   "[KAVRO]\nPubKey=one\nAdvancedExt=.zip\n",
                   {},
                   {"PubKey is 3 bytes long"}},
        ConfigCase{"TextCut",
                   "[KAVRO]\nDomainName=" + std::string(60, 'd') + "\n",
                   {"DomainName file \"" + std::string(50, 'd') + "\""},
                   {"DomainName is 60 bytes long; the filter keeps the first 50"},
                   std::string(50, 'd')},
        ConfigCase{"WordsForNumbers",
                   "[KAVRO]\nOpenSecurity=true\nPauseTime=five\n",
                   {"OpenSecurity default 0", "PauseTime default 3"},
                   {"OpenSecurity: \"true\" is not a number, so the default 0 applies (write 1",
                    "PauseTime: \"five\" is not a number, so the default 3 applies"}},
        ConfigCase{"NumbersTheFilterReads",
                   "[KAVRO]\nPauseTime=$1F\nUrlLength=1e3\nOpenSecurity=-5\n",
                   {"PauseTime file 31", "UrlLength default 0", "OpenSecurity file 1"},
                   {"UrlLength: \"1e3\" is not a number"}},
        ConfigCase{"TwoLists",
                   "[KAVRO]\nCommonExt=.jpg\nMediaExt=.JPG.wmv\nPubKey=tool-test-key-0123456789\n",
                   {},
                   {"\".jpg\" is in CommonExt and MediaExt; the filter applies CommonExt"}},
        ConfigCase{"ShorterInEarlierEntry",
                   "[KAVRO]\nSuperExt=.rmvb\nMediaExt=.rm\nPubKey=tool-test-key-0123456789\n",
                   {},
                   {"\".rm\" is in SuperExt and MediaExt; the filter applies SuperExt"}},
        ConfigCase{"RmTakenByRmvb",
                   "[KAVRO]\nMediaExt=.rmvb.wmv\nPubKey=tool-test-key-0123456789\n",
                   {},
                   {"MediaExt: \".rm\" is contained in \".rmvb\", so \".rm\" files are taken"}},
        ConfigCase{"RmListedToo", "[KAVRO]\nMediaExt=.rm .rmvb\nPubKey=tool-test-key-0123456789\n", {}, {}},
        ConfigCase{"NoDots", "[KAVRO]\nCommonExt=jpg,*.png\n", {}, {"\"jpg\" has no dot"}},
        // A friend is a whole host name in the list, so "d.test" inside
        // "www.friend.test" is nobody's friend.
        ConfigCase{"FriendShortHosts",
                   "[KAVRO]\nFriendDomain=www.friend.test, 10.0.0.1 x.test\n",
                   {},
                   {}},
        ConfigCase{"DomainNameBlank",
                   "[KAVRO]\nDomainName=\"www.a.test \"\n",
                   {},
                   {"DomainName \"www.a.test \" has blanks: no Host header equals it",
                    "the server answers \"www.a.test\" but DomainName is \"www.a.test \""},
                   "www.a.test"},
        ConfigCase{"NegativeUrlLength",
                   "[KAVRO]\nUrlLength=-1\n",
                   {"UrlLength file -1"},
                   {"every request gets the length message, even one without a query string "
                    "(OpenSecurity is 0 now)"}},
        ConfigCase{"GraceWithinTheWarning", "[KAVRO]\nEncryptMode=2\nTokenGrace=10\n",
                   {"TokenGrace file 10"}, {}},
        ConfigCase{"GraceAboveTen",
                   "[KAVRO]\nEncryptMode=2\nTokenGrace=11\n",
                   {"TokenGrace file 11"},
                   {"TokenGrace 11: a copied link works for up to 12 minutes"}},
        ConfigCase{"GraceAboveTheMost",
                   "[KAVRO]\nEncryptMode=1\nTokenGrace=0x100\n",
                   {"TokenGrace file 60"},
                   {"TokenGrace 256 is outside 0 to 60: taken as 60",
                    "TokenGrace 60: a copied link works for up to 61 minutes"}},
        ConfigCase{"GraceNegative", "[KAVRO]\nEncryptMode=1\nTokenGrace=-3\n",
                   {"TokenGrace file 0"}, {"TokenGrace -3 is outside 0 to 60: taken as 0"}},
        ConfigCase{"GraceWithoutTime",
                   "[KAVRO]\nEncryptMode=0\nTokenGrace=2\nReasonHeader=1\n",
                   {"TokenGrace file 2", "ReasonHeader file 1"},
                   {"TokenGrace has no effect with EncryptMode 0"}},
        // With signed links TokenGrace is the allowance past a link's
        // expiry, whatever EncryptMode says.
        ConfigCase{"GraceWithSignedLinks",
                   "[KAVRO]\nSignedLinks=1\nTokenGrace=2\n",
                   {"TokenGrace file 2", "SignedLinks file 1", "EncryptMode default 0"},
                   {}},
        ConfigCase{"GraceAboveTenWithSignedLinks",
                   "[KAVRO]\nSignedLinks=1\nTokenGrace=11\n",
                   {},
                   {"TokenGrace 11: a signed link is taken up to 11 minutes past its expiry"}},
        ConfigCase{"EncryptModeBesideSignedLinks",
                   "[KAVRO]\nSignedLinks=1\nEncryptMode=2\n",
                   {"EncryptMode file 2"},
                   {"EncryptMode 2 is not used with SignedLinks=1"}},
        ConfigCase{"EncryptModeOutsideBesideSignedLinks",
                   "[KAVRO]\nSignedLinks=1\nEncryptMode=9\n",
                   {},
                   {"EncryptMode 9 is not used with SignedLinks=1"}},
        ConfigCase{"SignedLinksOff",
                   "[KAVRO]\nSignedLinks=0\nEncryptMode=2\nTokenGrace=1\n",
                   {"SignedLinks file 0"},
                   {}},
        ConfigCase{"OldKeyKept",
                   "[KAVRO]\nSignedLinks=1\nPubKeyOld=retiring-key-0123456789\n",
                   {"PubKeyOld file \"retiring-key-0123456789\""},
                   {"PubKeyOld is set: tokens and links of the old key"}},
        ConfigCase{"OldKeyIsTheDefault",
                   "[KAVRO]\nPubKeyOld=ruftal\n",
                   {},
                   {"refused: PubKeyOld is the default"}},
        ConfigCase{"EncryptModeOutside",
                   "[KAVRO]\nEncryptMode=-1\n",
                   {"EncryptMode file -1"},
                   {"EncryptMode -1 is outside 0 to 3: no token can be valid"}},
        ConfigCase{"UnprintableBytes",
                   "[KAVRO]\nTitle=\xb2\xbb\\x\n",
                   {"Title file \"\\xb2\\xbb\\\\x\""},
                   {}}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace qelmor::tooltest
