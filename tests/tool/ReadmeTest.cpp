// The tool examples of the README and the docs print what they show, the
// page snippets in PHP, Python, Node.js and Go build the tokens the tool
// prints, and the files they quote are ones the filter takes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <optional>

#include "tests/tool/DocBlocks.h"
#include "tests/tool/ToolHarness.h"

namespace qelmor::tooltest {
namespace {

// Directory of the doc pages, set by the build; each page path is formed as kDocs + "/" + page
// name.
const std::string kDocs = QELMOR_DOCS;

// The sections whose console examples run, in order: later ones use the
// files that earlier ones write.
const std::pair<const char*, const char*> kConsoleSections[] = {
    {"tokens.md", "## For site pages"},
    {"tokens.md", "## Why was it refused?"},
    {"configuration.md", "## Checking a file"},
    {"signed-links.md", "## Issuing links with qelmor token"},
};

// Runs every "$ " line of the listed console blocks through bash and compares its standard output
// with the lines the page shows under it.
TEST(ToolReadmeTest, ToolExamplesPrintWhatTheDocsShow) {
    // A single folder for every section, so files that an earlier section's commands write are
    // still there when later sections read them; a fresh folder per section would break that
    // order.
    Folder folder;  // one for every section
    // The built tool's directory goes ahead of the inherited PATH, so commands that name the tool
    // bare run this build.
    const std::string path = std::filesystem::path(QELMOR_TOOL_PROGRAM).parent_path().string() +
                             ":" + std::getenv("PATH");
    // Counts the commands actually run, so a page whose blocks yield too few prompts fails the
    // last check.
    size_t commands = 0;
    for (const auto& [page, heading] : kConsoleSections) {
        // Each console-fenced block under the heading, in page order; an empty list fails here and
        // the loop simply runs nothing for that section.
        const std::vector<std::string> consoles = Blocks(kDocs + "/" + page, heading, "console");
        EXPECT_FALSE(consoles.empty()) << page << ", " << heading;
        for (const std::string& console : consoles) {
            // `command` is the prompt waiting to run; `shown` collects the lines printed after it
            // until the next prompt.
            std::string command, shown;
            // "$ command" lines, each followed by what it prints.
            for (const std::string& line : Lines(console + "$ \n")) {
                // A line is a prompt only if "$ " is its prefix. The "$ \n" added to the block is
                // a last prompt that flushes the final command: for the block "$ a\nx\n" the lines
                // are "$ a", "x" and "$ ", so "a" runs when "$ " is reached and its output must be
                // "x\n".
                if (line.rfind("$ ", 0) != 0) {
                    shown += line + "\n";
                    continue;
                }
                // The first prompt of a block has nothing pending, so nothing runs; lines before
                // it are dropped when `shown` is cleared below.
                if (!command.empty()) {
                    // Passing the line to bash -c lets pipes and redirections in the docs work as
                    // written, in the shared folder.
                    const RunResult run =
                        RunProgram("/bin/bash", {"-c", command},
                                   {folder.Path(), {{"PATH", path}, {"QELMOR_FILTER", kNoInstalledFilter}}});
                    // Only standard output is compared, and the exit code is not, so a documented
                    // failing command passes as long as it prints what the page shows.
                    EXPECT_EQ(run.out, shown) << "$ " << command << "\n" << run.err;
                    ++commands;
                }
                // Strips "$ "; for the closing "$ " this leaves an empty command, so nothing
                // carries over into the next block.
                command = line.substr(2);
                shown.clear();
            }
        }
    }
    // At least ten commands must have run across all sections together.
    EXPECT_GE(commands, 10u);
}

// The reload line of "Checking a file" goes ahead for a file the filter
// takes, warnings or not, and for nothing else. nginx here is a stand-in
// that notes its arguments.
TEST(ToolReadmeTest, ReloadRecipeTakesWarningsAndStopsAtRefusals) {
    // The recipe's shell block is run as it stands, once per case.
    const std::vector<std::string> blocks = Blocks(kDocs + "/configuration.md", "## Checking a file", "sh");
    ASSERT_EQ(blocks.size(), 1u);
    const struct {
        const char* name;
        // When `next` holds no value, new.ini is not written.
        std::optional<std::string> next;  // new.ini; nullopt: none
        bool reloads;
    } cases[] = {
        {"clean", "[KAVRO]\nCommonExt=.css\nCommonAction=0\n", true},
        {"warnings only", "[KAVRO]\nDomainName=a.test\nCommonExt=.css\nCommonAction=0\n", true},
        {"refused", "[KAVRO]\nMediaExt=.mp4\n", false},
        {"no file", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        // The current file that must survive any case that does not reload.
        const std::string old = "[KAVRO]\nCommonExt=.old\n";
        folder.Write("KAVRO.ini", old);
        if (c.next) folder.Write("new.ini", *c.next);
        // A fresh folder per case, so mkdir succeeds and no earlier reloads file is left behind.
        const std::string bin = folder.Path() + "/bin";
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
        // An executable nginx script that appends its arguments as one line to "reloads" in the
        // folder, so the test can see whether the recipe called it and how.
        const std::string nginx = folder.Write("bin/nginx", "#!/bin/sh\necho \"$*\" >> reloads\n");
        ASSERT_EQ(chmod(nginx.c_str(), 0755), 0);
        // The script's directory comes first, so the recipe's nginx resolves to it, followed by
        // the tool's directory.
        const std::string path = bin + ":" +
                                 std::filesystem::path(QELMOR_TOOL_PROGRAM).parent_path().string() +
                                 ":" + std::getenv("PATH");
        // The exit status is ignored; the outcome is judged only by the files left behind.
        RunProgram("/bin/bash", {"-c", blocks[0]},
                   {folder.Path(), {{"PATH", path}, {"QELMOR_FILTER", kNoInstalledFilter}}});
        // A reload shows as exactly one "-s reload" line; any other case must leave nothing.
        EXPECT_EQ(ReadFile(folder.Path() + "/reloads"), c.reloads ? "-s reload\n" : "");
        // `*c.next` is read only when `reloads` is true, and every such case has a value; a reload
        // must install new.ini's text as KAVRO.ini.
        EXPECT_EQ(ReadFile(folder.Path() + "/KAVRO.ini"), c.reloads ? *c.next : old);
    }
}

// Each snippet with a driver that prints its token for the command line's
// key, address, mode and seconds since 1970.
struct Snippet {
    // Picks the fenced block in tokens.md.
    const char* language;  // the fence's
    const char* interpreter;
    // Extra interpreter arguments; PHP is given a UTC time zone.
    std::vector<std::string> options;
    // Driver code that RunBlock runs with the block. It reads the key, address, mode and epoch
    // seconds from the arguments in that order. Node multiplies the seconds by 1000 because Date
    // takes milliseconds.
    const char* call;
};

const Snippet kSnippets[] = {
    {"php",
     QELMOR_PHP,
     {"-d", "date.timezone=UTC"},
     "echo kavro_token($argv[1], $argv[2], (int) $argv[3], (int) $argv[4]), \"\\n\";\n"},
    {"python",
     QELMOR_PYTHON,
     {},
     "import sys\nprint(kavro_token(sys.argv[1], sys.argv[2], int(sys.argv[3]), "
     "int(sys.argv[4])))\n"},
    {"javascript",
     QELMOR_NODE,
     {},
     "const [key, address, mode, seconds] = process.argv.slice(2);\n"
     "console.log(kavroToken(key, address, Number(mode), new Date(Number(seconds) * 1000)));\n"},
    {"go", QELMOR_GO, {}, R"(package main

import (
	"fmt"
	"os"
	"strconv"
	"time"
)

func main() {
	mode, _ := strconv.Atoi(os.Args[3])
	seconds, _ := strconv.ParseInt(os.Args[4], 10, 64)
	fmt.Println(KavroToken(os.Args[1], os.Args[2], mode, time.Unix(seconds, 0)))
}
)"},
};

// Runs the page's single block for the language with its driver and returns its raw output,
// trailing newline included, so it can be compared with the tool's output.
std::string SnippetToken(const Snippet& snippet, const std::string& address, int mode,
                         const std::string& at) {
    const std::vector<std::string> blocks =
        Blocks(kDocs + "/tokens.md", "## For site pages", snippet.language);
    EXPECT_EQ(blocks.size(), 1u) << snippet.language;
    EXPECT_EQ(std::string(snippet.interpreter).find("NOTFOUND"), std::string::npos);
    // A wrong block count yields an empty string, which then fails the comparison rather than
    // running the wrong code.
    if (blocks.size() != 1) return {};
    // Zeroing `t` leaves the seconds at 0, so "HH:MM" becomes a whole minute. timegm reads the
    // fields as UTC, so the epoch value does not depend on the machine's zone.
    std::tm t{};
    strptime(at.c_str(), "%Y-%m-%d %H:%M", &t);
    Folder folder;
    const RunResult run = RunBlock(
        {snippet.language, snippet.interpreter, snippet.options, blocks[0], snippet.call}, folder,
        {"s3cr3t", address, std::to_string(mode), std::to_string(timegm(&t))}, {{"TZ", "UTC"}});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.out;
}

// One parameter set: `mode` goes into EncryptMode and into the snippet, and `at` is the minute
// both the tool and the snippet sign.
struct Moment {
    const char* name;
    int mode;
    const char* at;
};

class ToolSnippetTest : public ::testing::TestWithParam<Moment> {};

// The tool's token for the key, mode, client and minute is the reference; every language's snippet
// must print the same text.
TEST_P(ToolSnippetTest, BuildsTheToolsToken) {
    Folder folder;
    folder.Write("KAVRO.ini",
                 "[KAVRO]\nPubKey=s3cr3t\nEncryptMode=" + std::to_string(GetParam().mode) + "\n");
    const RunResult tool =
        RunTool({"token", "--client", "203.0.113.7", "--at", GetParam().at}, {folder.Path()});
    ASSERT_EQ(tool.exitCode, 0) << tool.err;
    for (const Snippet& snippet : kSnippets) {
        EXPECT_EQ(SnippetToken(snippet, "203.0.113.7", GetParam().mode, GetParam().at), tool.out)
            << snippet.language;
    }
}

// Covers each EncryptMode from 0 to 3, together with boundary minutes: the start of a year, a year
// containing a zero digit, and a leap day.
INSTANTIATE_TEST_SUITE_P(Moments, ToolSnippetTest,
                         ::testing::Values(Moment{"Mode0", 0, "2026-12-08 09:05"},
                                           Moment{"Mode1Midnight", 1, "2027-01-01 00:00"},
                                           Moment{"Mode2YearWithZero", 2, "2009-10-11 23:59"},
                                           Moment{"Mode3LeapDay", 3, "2028-02-29 13:07"}),
                         [](const auto& test) { return std::string(test.param.name); });

// The snippet's token is one the filter lets through in its minute only.
TEST(ToolSnippetPolicyTest, PythonTokenPassesInItsMinute) {
    // The key and mode match the snippet's arguments, and .zip is made an extension the filter
    // examines, so the token decides the result.
    Folder folder;
    folder.Write("KAVRO.ini", "[KAVRO]\nPubKey=s3cr3t\nEncryptMode=3\nAdvancedExt=.zip\n");
    // Index 1 is the Python entry by table order; reordering kSnippets changes which snippet this
    // test runs.
    std::string token = SnippetToken(kSnippets[1], "198.51.100.4", 3, "2026-12-08 21:37");
    // Drops trailing newlines before the token goes into a query. For "abc\n" the last other
    // character is at index 2, so the string is cut from index 3.
    token.erase(token.find_last_not_of('\n') + 1);
    // The same minute must pass and the next minute must be refused.
    for (const auto& [at, result] : {std::pair{"2026-12-08 21:37", "result: pass"},
                                     std::pair{"2026-12-08 21:38", "result: refused"}}) {
        const RunResult run = RunTool({"explain", "--path", "/s/p.zip", "--addr", "198.51.100.4",
                                       "--query", "kavro=" + token, "--at", at},
                                      {folder.Path()});
        // Only the first line of explain's output is compared; with no newline the whole output is
        // compared.
        EXPECT_EQ(run.out.substr(0, run.out.find('\n')), result) << at;
    }
}

// Every "kavro=" followed by 32 hexadecimal digits in `text`, in lower case,
// but the all-zero token a page shows as a wrong one.
std::vector<std::string> TokensIn(const std::string& text) {
    // Scans every occurrence, moving one character past each match, so an occurrence that overlaps
    // a rejected one is still found.
    std::vector<std::string> tokens;
    const std::string parameter = "kavro=";
    for (size_t at = text.find(parameter); at != std::string::npos;
         at = text.find(parameter, at + 1)) {
        // Near the end of the text, substr returns fewer than 32 characters, and those occurrences
        // are skipped.
        std::string token = text.substr(at + parameter.size(), 32);
        if (token.size() != 32 || token.find_first_not_of("0123456789abcdefABCDEF") !=
                                      std::string::npos) {
            continue;
        }
        for (char& c : token)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        if (token != std::string(32, '0')) tokens.push_back(token);
    }
    return tokens;
}

// The demo's links, in the README's quick start and on the demo's page,
// carry the token the filter accepts from 127.0.0.1 with the demo's own
// KAVRO.ini, and the filter takes that file.
TEST(ToolReadmeTest, DemoLinksCarryTheDemoKeysToken) {
    // The demo's files are found relative to the README's directory.
    const std::filesystem::path root = std::filesystem::path(QELMOR_README).parent_path();
    const std::string ini = (root / "examples" / "KAVRO.ini").string();
    Folder folder;
    // The demo's file must pass the check before its token is trusted.
    const RunResult check = RunTool({"config", "--check", "--ini", ini}, {folder.Path()});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    const RunResult tool =
        RunTool({"token", "--ini", ini, "--client", "127.0.0.1"}, {folder.Path()});
    ASSERT_EQ(tool.exitCode, 0) << tool.err;
    // The tool prints the bare token; adding "kavro=" lets the same parser read it, and it must
    // give exactly one token.
    const std::vector<std::string> expected = TokensIn("kavro=" + tool.out);
    ASSERT_EQ(expected.size(), 1u) << tool.out;

    const std::string quickStart = Section(QELMOR_README, "## Quick start");
    ASSERT_FALSE(quickStart.empty());
    const std::pair<const char*, std::string> places[] = {
        {"README.md, Quick start", quickStart},
        {"examples/site/index.html", ReadFile((root / "examples/site/index.html").string())},
    };
    // Each place must carry at least one token, and every token it carries must match the tool's.
    for (const auto& [place, text] : places) {
        const std::vector<std::string> tokens = TokensIn(text);
        EXPECT_FALSE(tokens.empty()) << place;
        for (const std::string& token : tokens)
            EXPECT_EQ(token, expected[0]) << place;
    }
}

// The KAVRO.ini for a video site of docs/recipes.md: the filter and the
// tool take it without a word, and it guards what its comments say.
struct VideoSiteRequest {
    const char* name;
    const char* path;
    const char* host;
    // Empty means no --referer argument is passed.
    const char* referer;      // "" for none
    // With an empty minute, no token is made and no query is sent.
    const char* tokenMinute;  // the minute the page made the token; "" for none
    const char* tokenAddress;
    const char* result;
    const char* reason;
};

// Every request comes from this address; a token made for another address must fail.
constexpr const char* kViewer = "203.0.113.7";
// Tokens from this minute and the one before pass, while a token two minutes older is expired, as
// the rows expect.
constexpr const char* kRequestMinute = "2026-12-08 09:06";

const VideoSiteRequest kVideoSiteRequests[] = {
    {"FilmWithoutToken", "/var/www/video/media/film.mp4", "video.example.com", "", "", "",
     "refused", "token-missing"},
    {"FilmWithTokenOfTheMinute", "/var/www/video/media/film.mp4", "video.example.com", "",
     "2026-12-08 09:06", kViewer, "pass", "token-valid"},
    {"FilmWithTokenOfTheMinuteBefore", "/var/www/video/media/film.webm", "video.example.com", "",
     "2026-12-08 09:05", kViewer, "pass", "token-valid"},
    {"FilmWithTokenTwoMinutesOld", "/var/www/video/media/film.mp4", "video.example.com", "",
     "2026-12-08 09:04", kViewer, "refused", "token-expired"},
    {"FilmWithAnotherViewersToken", "/var/www/video/media/film.m4v", "video.example.com", "",
     "2026-12-08 09:06", "198.51.100.4", "refused", "token-invalid"},
    {"PictureOnTheSitesPage", "/var/www/video/img/poster.jpg", "video.example.com",
     "http://video.example.com/watch/1", "", "", "pass", ""},
    {"PictureHotlinked", "/var/www/video/img/poster.jpg", "video.example.com",
     "http://elsewhere.example/", "", "", "refused", "foreign-referer"},
    {"DownloadWithoutToken", "/var/www/video/files/film.zip", "video.example.com", "", "", "",
     "refused", "token-missing"},
    {"DownloadWithTokenOfTheMinute", "/var/www/video/files/film.zip", "video.example.com", "",
     "2026-12-08 09:06", kViewer, "pass", "token-valid"},
    {"AnotherNameIsNotExamined", "/var/www/video/media/film.mp4", "www.video.example.com", "", "",
     "", "pass", "other-host"},
};

// The recipe's file, written into `folder`; empty when the recipe has not
// exactly one.
std::string WriteVideoSiteIni(const Folder& folder) {
    // Takes the single ini block under the recipe heading.
    const std::vector<std::string> inis =
        Blocks(kDocs + "/recipes.md", "## A KAVRO.ini for a video site", "ini");
    EXPECT_EQ(inis.size(), 1u);
    return inis.size() == 1 ? folder.Write("KAVRO.ini", inis[0]) : "";
}

// The check must print nothing, which means no warnings, and the config command must accept the
// file for the site's host name.
TEST(ToolVideoSiteIniTest, TakenWithoutAWarning) {
    Folder folder;
    const std::string ini = WriteVideoSiteIni(folder);
    ASSERT_FALSE(ini.empty());
    const RunResult check = RunTool({"config", "--check", "--ini", ini}, {folder.Path()});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_EQ(check.out, "");
    const RunResult config =
        RunTool({"config", "--ini", ini, "--server-name", "video.example.com"}, {folder.Path()});
    EXPECT_EQ(config.exitCode, 0) << config.out << config.err;
}

// CTest lists each row by its name rather than its bytes.
void PrintTo(const VideoSiteRequest& request, std::ostream* out) {
    *out << request.name;
}

class ToolVideoSiteTest : public ::testing::TestWithParam<VideoSiteRequest> {};

TEST_P(ToolVideoSiteTest, GuardsWhatItSays) {
    Folder folder;
    const std::string ini = WriteVideoSiteIni(folder);
    ASSERT_FALSE(ini.empty());
    const VideoSiteRequest& request = GetParam();
    // The host, address and minute are always given; the referer and query are added only when the
    // row has them.
    std::vector<std::string> args = {"explain", "--ini", ini, "--path", request.path, "--host",
                                     request.host, "--addr", kViewer, "--at", kRequestMinute};
    // Empty strings act as "none", so testing the first character is enough.
    if (*request.referer != '\0') args.insert(args.end(), {"--referer", request.referer});
    if (*request.tokenMinute != '\0') {
        // The tool makes the token for the row's minute and address; only its first line goes into
        // the query.
        const RunResult token = RunTool(
            {"token", "--ini", ini, "--client", request.tokenAddress, "--at", request.tokenMinute},
            {folder.Path()});
        ASSERT_EQ(token.exitCode, 0) << token.err;
        args.insert(args.end(), {"--query", "kavro=" + token.out.substr(0, token.out.find('\n'))});
    }
    const RunResult run = RunTool(args, {folder.Path()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_GE(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[0], std::string("result: ") + request.result) << run.out;
    // An empty reason skips the reason check, as for the picture shown on the site's own page.
    if (*request.reason != '\0') {
        EXPECT_EQ(lines[2], std::string("reason: ") + request.reason) << run.out;
    }
}

// Test names come from the rows' names.
INSTANTIATE_TEST_SUITE_P(Requests, ToolVideoSiteTest, ::testing::ValuesIn(kVideoSiteRequests),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace qelmor::tooltest
