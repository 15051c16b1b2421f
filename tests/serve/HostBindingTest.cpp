// The ways around the filter that a server must close, through real
// sockets: host binding, one Host and no more, the request forms and size
// limits of HTTP/1.1, a redirect that stays on the site, and a start that
// refuses to run without the filter's KAVRO.ini.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "tests/serve/SiteFixture.h"

namespace qelmor::serve::testing {
namespace {

// Used both as the DomainName line of the settings and as --server-name, so the filter's host and
// the server's binding agree.
constexpr const char* kSiteName = "www.example.test";

// Everything before the first CRLF. With no CRLF, find returns npos and substr keeps the whole
// reply.
std::string StatusLineOf(const std::string& received) {
    return received.substr(0, received.find("\r\n"));
}

// The bytes after the first empty line, or "" when the head never ended, so a body check fails on
// a cut-off reply.
std::string BodyOf(const std::string& received) {
    const size_t end = received.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : received.substr(end + 4);
}

// The head is cut just after the CRLF that ends its last line, and the search wraps the line in
// CRLFs. A hit is therefore a whole header line: "Connection: close" does not match "Connection:
// closed". The status line before the first header supplies its leading CRLF.
bool HasHeaderLine(const std::string& received, const std::string& line) {
    const std::string head = received.substr(0, received.find("\r\n\r\n") + 2);
    return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

// One request and the reply expected for it. A body is compared only when given.
struct Exchange {
    const char* name;
    std::string request;
    std::string statusLine;
    std::string body = {};  // the exact body, when not empty
};

// Each request on a fresh connection; the protected bytes never come back
// in what is refused. The server's own refusals close the connection, so no
// byte after the head is read as a request; the filter's 403 is whole and
// keeps it, as a served page does.
void Check(int port, const std::vector<Exchange>& exchanges, const std::string& secret) {
    // Each exchange runs on a fresh connection, so one row's reply cannot leak into the next.
    for (const Exchange& e : exchanges) {
        SCOPED_TRACE(e.name);
        const RawResult result = RawExchange(port, e.request);
        EXPECT_EQ(StatusLineOf(result.received), e.statusLine);
        if (!e.body.empty()) {
            EXPECT_EQ(BodyOf(result.received), e.body);
        }
        // Any status other than 200 must not carry the protected file's bytes, which are passed in
        // as `secret`.
        if (!e.statusLine.ends_with(" 200 OK")) {
            EXPECT_EQ(result.received.find(secret), std::string::npos) << "the file came back";
        }
        // Refusals by the server itself must announce the close, while a served page or the
        // filter's 403 may keep the connection.
        if (!e.statusLine.ends_with(" 200 OK") && !e.statusLine.ends_with(" 403 Forbidden")) {
            EXPECT_TRUE(HasHeaderLine(result.received, "Connection: close"));
        }
    }
}

// The video site with DomainName set, bound to that one name.
class BoundSiteTest : public ::testing::Test {
  protected:
    // The video site's settings gain a DomainName line, so the filter examines only requests for
    // kSiteName.
    BoundSiteTest() : site_(kVideoIni + "DomainName=" + kSiteName + "\n") {}

    void SetUp() override {
        std::vector<std::string> arguments = site_.Arguments();
        // The server is bound to the same name, so other host names get 421 instead of being
        // served unexamined.
        arguments.insert(arguments.end(), {"--server-name", kSiteName});
        // A failed start stops the test and prints what the server wrote, to explain why.
        ASSERT_TRUE(server_.Start(arguments)) << server_.Output() << server_.Errors();
    }
    // A clean stop must end with exit status 0.
    void TearDown() override { EXPECT_EQ(server_.Stop(), 0) << server_.Errors(); }

    Site site_;
    ServeProcess server_;
};

// The bound name matches regardless of letter case or a trailing blank. Other names, an address
// with its port, a name merely ending in the bound one, and HTTP/1.0 with no Host get 421. Two
// Hosts in either order, or HTTP/1.1 with none, get 400. An absolute-form target's host outranks
// the Host header, both ways.
TEST_F(BoundSiteTest, OnlyTheBoundHostReachesTheSite) {
    // Every request closes its connection and ends its head with this empty line.
    const std::string close = "Connection: close\r\n\r\n";
    const std::string get = "GET /data.mdb HTTP/1.1\r\n";
    const std::string named = std::string("Host: ") + kSiteName + "\r\n";
    const std::string misdirected = "HTTP/1.1 421 Misdirected Request";
    const std::string bad = "HTTP/1.1 400 Bad Request";
    // A 403 here shows the filter saw the request, since /data.mdb is what its block page answers.
    const std::string examined = "HTTP/1.1 403 Forbidden";
    Check(
        server_.Port(),
        {
            {"the bound name: examined", get + named + close, examined, kVideoBlockPage},
            {"capitals: examined", get + "Host: WWW.EXAMPLE.Test\r\n" + close, examined},
            {"a blank after the name: examined",
             get + named.substr(0, named.size() - 2) + " \r\n" + close, examined, kVideoBlockPage},
            {"the page of the site", "GET /index.html HTTP/1.1\r\n" + named + close,
             "HTTP/1.1 200 OK", kVideoPage},
            {"another name", get + "Host: evil.test\r\n" + close, misdirected},
            {"an address",
             get + "Host: 127.0.0.1:" + std::to_string(server_.Port()) + "\r\n" + close,
             misdirected},
            {"one letter", get + "Host: x\r\n" + close, misdirected},
            {"a name that ends in the bound one", get + "Host: evil." + kSiteName + "\r\n" + close,
             misdirected},
            {"HTTP/1.0 without a host", "GET /data.mdb HTTP/1.0\r\n\r\n",
             "HTTP/1.1 421 Misdirected Request"},
            {"two hosts", get + "Host: evil.test\r\n" + named + close, bad},
            {"two hosts, the bound one first", get + named + "Host: evil.test\r\n" + close, bad},
            {"HTTP/1.1 without a host", get + close, bad},
            {"absolute form naming the site",
             "GET http://www.example.test/data.mdb HTTP/1.1\r\n"
             "Host: evil.test\r\n" +
                 close,
             examined, kVideoBlockPage},
            {"absolute form naming another host",
             "GET http://evil.test/data.mdb HTTP/1.1\r\n" + named + close, misdirected},
            {"OPTIONS * for another host", "OPTIONS * HTTP/1.1\r\nHost: evil.test\r\n" + close,
             misdirected},
        },
        "secret");
}

// The start-up log states the binding, and nothing warns, because DomainName and --server-name
// agree.
TEST_F(BoundSiteTest, StartUpNamesTheBindingWithoutWarning) {
    EXPECT_NE(server_.Output().find("answering host names www.example.test; others get 421"),
              std::string::npos)
        << server_.Output();
    // Searching the error output for the warning prefix catches any warning, whatever its text.
    EXPECT_EQ(server_.Errors().find("qelmor-serve: warning"), std::string::npos)
        << server_.Errors();
}

// The video site without DomainName, answering every host.
class UnboundSiteTest : public SiteTest {};

// With no binding any host is served. Two Hosts, none on HTTP/1.1, or a Host holding a '/' still
// give 400. The asterisk form is accepted only for OPTIONS, and an absolute form only with the
// http scheme, whatever host it names.
TEST_F(UnboundSiteTest, HostRulesAndRequestForms) {
    // Most rows close. The "kept alive" row sends only the empty line, to show an absolute-form
    // request is still answered in full on a kept connection.
    const std::string close = "Connection: close\r\n\r\n";
    const std::string host = "Host: any.test\r\n";
    Check(server_.Port(),
          {
              {"any host", "GET /index.html HTTP/1.1\r\nHost: evil.test\r\n" + close,
               "HTTP/1.1 200 OK", kVideoPage},
              {"HTTP/1.0 without a host", "GET /index.html HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK",
               kVideoPage},
              {"two hosts", "GET /index.html HTTP/1.1\r\nHost: a\r\nHost: a\r\n" + close,
               "HTTP/1.1 400 Bad Request"},
              {"HTTP/1.1 without a host", "GET /index.html HTTP/1.1\r\n" + close,
               "HTTP/1.1 400 Bad Request"},
              {"a host that is no host", "GET /index.html HTTP/1.1\r\nHost: a/b\r\n" + close,
               "HTTP/1.1 400 Bad Request"},
              {"absolute form", "GET http://other.test:1/index.html HTTP/1.1\r\n" + host + close,
               "HTTP/1.1 200 OK", kVideoPage},
              {"absolute form kept alive",
               "GET http://other.test/index.html HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK",
               kVideoPage},
              {"asterisk form for another method", "GET * HTTP/1.1\r\n" + host + close,
               "HTTP/1.1 400 Bad Request"},
              {"absolute form of another scheme",
               "GET ftp://any.test/index.html HTTP/1.1\r\n" + host + close,
               "HTTP/1.1 400 Bad Request"},
          },
          "secret");
}

// The server answers OPTIONS * itself with an empty 200 naming the allowed methods. Its log line
// ends in "-" where other requests show a filter note.
TEST_F(UnboundSiteTest, OptionsForTheWholeServer) {
    const RawResult result =
        RawExchange(server_.Port(), "OPTIONS * HTTP/1.1\r\nHost: any.test\r\n\r\n");
    EXPECT_EQ(StatusLineOf(result.received), "HTTP/1.1 200 OK");
    EXPECT_TRUE(HasHeaderLine(result.received, "Allow: GET, HEAD, OPTIONS")) << result.received;
    EXPECT_TRUE(HasHeaderLine(result.received, "Content-Length: 0")) << result.received;
    EXPECT_EQ(BodyOf(result.received), "");
    EXPECT_TRUE(server_.WaitForOutput("\"OPTIONS * HTTP/1.1\" 200 0 \"-\" \"-\" -\n")) << server_.Output();
}

// The target limit is 16 KiB. A target of exactly 16384 bytes reaches the filter, and one byte
// more gets 414. Far larger heads get 400 or 431 before any filter sees them.
TEST_F(UnboundSiteTest, OverlongTargetsAndHeadersAreAnswered) {
    const std::string host = "Host: any.test\r\n";
    // A target at the limit still reaches the filter, whose length check
    // answers it with its own message.
    const std::string atLimit = "/index.html?" + std::string(16 * 1024 - 12, 'q');
    Check(server_.Port(),
          {
              {"target at the limit", "GET " + atLimit + " HTTP/1.1\r\n" + host + "\r\n",
               "HTTP/1.1 403 Forbidden", kLengthMessage},
              {"target one byte over", "GET " + atLimit + "q HTTP/1.1\r\n" + host + "\r\n",
               "HTTP/1.1 414 URI Too Long"},
              // Past what h2o reads of a head at all, it refuses the request
              // itself.
              {"target of a megabyte",
               "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
               "HTTP/1.1 400 Bad Request"},
              {"header of 40 KiB",
               "GET /index.html HTTP/1.1\r\n" + host + "Cookie: " + std::string(40 * 1024, 'c') +
                   "\r\n\r\n",
               "HTTP/1.1 431 Request Header Fields Too Large"},
          },
          "secret");

    // Sixty-two X-Line headers plus Host give 63 header lines, which pass. Adding X-Line-62 makes
    // 64, which gets 431.
    std::string lines;
    for (int i = 0; i < 62; ++i)
        lines += "X-Line-" + std::to_string(i) + ": v\r\n";
    Check(server_.Port(),
          {
              {"63 header lines", "GET /index.html HTTP/1.1\r\n" + host + lines + "\r\n",
               "HTTP/1.1 200 OK", kVideoPage},
              {"64 header lines",
               "GET /index.html HTTP/1.1\r\n" + host + lines + "X-Line-62: v\r\n\r\n",
               "HTTP/1.1 431 Request Header Fields Too Large"},
          },
          "secret");
}

// Each Location is a path that begins with a single slash and keeps the query and the
// percent-encoding as sent. A target that starts with "//", or an absolute form, cannot send the
// client to another host.
TEST_F(UnboundSiteTest, DirectoryRedirectStaysOnTheSite) {
    // A directory name with a space, so "/a%20dir" must come back as "/a%20dir/", still encoded.
    std::filesystem::create_directories(site_.tree.File("site/a dir"));
    // This tail holds the Host line, the close and the empty line ending the head, so each target
    // line only needs it appended.
    const std::string host = "Host: any.test\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* name;
        std::string target;
        std::string location;
    } cases[] = {
        {"a path that names another host", "//elsewhere.test/..%2fmedia", "/media/"},
        {"a query is kept", "/media?x=1&y=%41", "/media/?x=1&y=%41"},
        {"an encoded name stays encoded", "/a%20dir", "/a%20dir/"},
        {"absolute form", "http://any.test//elsewhere.test/../media", "/media/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RawResult result =
            RawExchange(server_.Port(), "GET " + c.target + " HTTP/1.1\r\n" + host);
        EXPECT_EQ(StatusLineOf(result.received), "HTTP/1.1 301 Moved Permanently");
        EXPECT_TRUE(HasHeaderLine(result.received, "Location: " + c.location)) << result.received;
    }
}

// Where the filter's settings are, and a start that refuses without them.
class StartUpTest : public ::testing::Test {
  protected:
    // The site root must exist, with a file in it, so only the filter's settings decide whether
    // start-up succeeds.
    void SetUp() override { tree_.Write("site/index.html", "x"); }

    // The real filter as `leaf` in filter/, with `ini` beside it unless empty.
    std::string Filter(const std::string& leaf, const std::string& ini) {
        // The library is copied under the chosen name. The settings are written beside it only
        // when `ini` is non-empty, so "" sets up the missing-file case.
        tree_.Copy(FilterLibrary(), "filter/" + leaf);
        if (!ini.empty()) tree_.Write("filter/KAVRO.ini", ini);
        return tree_.File("filter/" + leaf);
    }

    std::vector<std::string> Arguments(const std::string& filter,
                                       std::vector<std::string> more = {}) {
        // Every run needs a root and a filter, and `more` adds the options a case is about.
        std::vector<std::string> arguments{"--root", tree_.File("site"), "--filter", filter};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    }

    TempDir tree_;
};

// The folder qelmor-serve runs from, where a renamed filter looks.
std::string ProgramFolder() {
    // Keeps the trailing slash so "KAVRO.ini" can be appended directly. A path with no '/' gives
    // "", as npos + 1 wraps to 0.
    const std::string program = ServeProgram();
    return program.substr(0, program.rfind('/') + 1);
}

// Every case exits with 78. --allow-default-config forgives only a missing file, while a folder or
// a FIFO in its place is refused either way. The cases run in order on one tree, each changing
// what the one before left.
TEST_F(StartUpTest, RefusesWithoutTheFilterSettings) {
    const std::string filter = Filter("qelmor.so", "");
    const std::string expected = tree_.File("filter/KAVRO.ini");
    std::filesystem::create_directories(tree_.File("elsewhere"));
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string reason;
    } cases[] = {
        {"missing", [] {}, "No such file or directory"},
        // The filter itself refuses a file it cannot read.
        {"a folder", [&] { std::filesystem::create_directory(expected); }, "not a regular file"},
        {"a FIFO, which must not hold the start up",
         [&] {
             // The previous case left an empty folder there, which must go before the FIFO can
             // take its name.
             std::filesystem::remove(expected);
             // A fatal assertion here only returns from the lambda, so the run below still happens
             // and reports the failure.
             ASSERT_EQ(mkfifo(expected.c_str(), 0600), 0);
         },
         "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        for (const bool allowDefaults : {false, true}) {
            // Leave to run on the defaults covers a missing file only.
            if (allowDefaults && std::string(c.name) == "missing") continue;
            const ProgramResult result = RunServeToExit(
                allowDefaults ? Arguments(filter, {"--allow-default-config"}) : Arguments(filter));
            EXPECT_EQ(result.exitCode, 78);
            // A missing file names where the filter looks and suggests the option. An unreadable
            // one says it cannot be read, with the filter's reason.
            if (std::string(c.name) == "missing") {
                EXPECT_NE(result.err.find("the filter reads its settings from " + expected + ": " +
                                          c.reason),
                          std::string::npos)
                    << result.err;
                EXPECT_NE(result.err.find("--allow-default-config"), std::string::npos)
                    << result.err;
            } else {
                EXPECT_NE(result.err.find(expected + ": it cannot be read (" + c.reason),
                          std::string::npos)
                    << result.err;
            }
        }
    }
}

// A file the filter refuses stops the start with a status the unit does not
// restart on, and the filter's own reason.
TEST_F(StartUpTest, RefusesSettingsThatCannotBeMeant) {
    // Each settings file is read but refused by the filter. The start stops with 78, giving the
    // filter's own words and the registration refusal.
    const struct {
        const char* name;
        const char* ini;
        const char* says;
    } cases[] = {
        {"the default key", "[KAVRO]\nMediaExt=.mp4\nEncryptMode=2\n", "PubKey is not set"},
        {"a typo", "[KAVRO]\nPubKey=0123456789abcdefXYZ\nMediaExtt=.mp4\n",
         "\"MediaExtt\" looks like MediaExt mistyped"},
        {"half saved", " \n", "nothing but blanks"},
        {"no section", "[KAVR0]\nSuperExt=.mdb\n", "no [KAVRO] section"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filter copies the library and rewrites KAVRO.ini afresh for every case.
        const ProgramResult result = RunServeToExit(Arguments(Filter("qelmor.so", c.ini)));
        EXPECT_EQ(result.exitCode, 78);
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("refused to register"), std::string::npos) << result.err;
    }
}

// A library not named qelmor.so looks for KAVRO.ini in the server program's folder, not in its
// own.
TEST_F(StartUpTest, RenamedFilterLooksBesideTheProgram) {
    const std::string expected = ProgramFolder() + "KAVRO.ini";
    // A KAVRO.ini already beside the program would make the refusal below impossible, so it is
    // ruled out first.
    ASSERT_FALSE(std::filesystem::exists(expected)) << "a KAVRO.ini lies beside the program";
    // Its own folder holds a KAVRO.ini that the renamed library never reads.
    const std::string filter = Filter("guard.so", "[KAVRO]\n");
    const ProgramResult refused = RunServeToExit(Arguments(filter));
    EXPECT_EQ(refused.exitCode, 78);
    EXPECT_NE(refused.err.find("the filter reads its settings from " + expected + ": "),
              std::string::npos)
        << refused.err;

    ServeProcess server;
    // With defaults allowed, the same missing file only earns a line in the start-up output naming
    // the path and the option.
    ASSERT_TRUE(server.Start(Arguments(filter, {"--allow-default-config"})))
        << server.Output() << server.Errors();
    EXPECT_NE(server.Output().find("settings: " + expected +
                                   ": No such file or directory; the filter runs on its "
                                   "defaults (--allow-default-config)"),
              std::string::npos)
        << server.Output();
    EXPECT_EQ(server.Stop(), 0) << server.Errors();
}

// A start-up case. An empty warning means the error output must hold no warning at all.
struct WarningCase {
    const char* name;
    std::string ini;
    std::vector<std::string> arguments;
    std::string warning;  // empty: none
};

// DomainName is written in mixed case, and binding to its lower-case spelling raises no warning,
// so the names are compared regardless of letter case. An extra bound name is warned about by
// name, and no binding at all earns the longer warning with the option to use.
TEST_F(StartUpTest, NamesItsSettingsAndWarnsOfUnexaminedHosts) {
    const std::string domain = "[KAVRO]\nDomainName=WWW.Example.test\n";
    const WarningCase cases[] = {
        {"DomainName without a binding",
         domain,
         {},
         "KAVRO.ini sets DomainName=WWW.Example.test, and the filter examines requests for that "
         "host alone, but this server answers every host name: a request for any other (an "
         "address, another name, or none) is served unexamined. Bind it with --server-name "
         "WWW.Example.test"},
        {"bound to DomainName", domain, {"--server-name", "www.example.test"}, ""},
        {"bound to another name as well",
         domain,
         {"--server-name", "www.example.test", "--server-name", "example.test"},
         "requests for example.test are served unexamined: the filter examines only "
         "DomainName=WWW.Example.test of KAVRO.ini"},
        {"no DomainName", "[KAVRO]\nPubKey=x\n", {}, ""},
    };
    for (const WarningCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string filter = Filter("qelmor.so", c.ini);
        ServeProcess server;
        ASSERT_TRUE(server.Start(Arguments(filter, c.arguments)))
            << server.Output() << server.Errors();
        // Each start names the settings file it read, as a line of its own.
        EXPECT_NE(server.Output().find("settings: " + tree_.File("filter/KAVRO.ini") + "\n"),
                  std::string::npos)
            << server.Output();
        // The server is stopped before its error output is searched, so a warning written at any
        // point is included.
        EXPECT_EQ(server.Stop(), 0) << server.Errors();
        if (c.warning.empty()) {
            EXPECT_EQ(server.Errors().find("qelmor-serve: warning"), std::string::npos)
                << server.Errors();
        } else {
            EXPECT_NE(server.Errors().find("warning: " + c.warning), std::string::npos)
                << server.Errors();
        }
    }
}

}  // namespace
}  // namespace qelmor::serve::testing
