// How the server hosts a filter: loading and registration, the services of
// the filter context, and what it does with each kind of result. A stub
// filter whose behaviour depends on the URL stands in for the real one.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/hosttest/HostHarness.h"

namespace qelmor::serve::testing {

using namespace qelmor::hosttest;
namespace {

// Every test starts the server with the stub filter, whose reply depends on the URL, over a fixed
// tree of files and stops it afterwards.
class HostingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Together these give each stub behaviour its target. KAVRO.wmv is a divert target,
        // notice.txt serves a next-divert, sub/ holds an index, empty/ holds none, and outside.txt
        // lies outside the root for the absolute divert.
        tree_.Write("site/index.html", "home\n");
        tree_.Write("site/KAVRO.wmv", "notice clip");
        tree_.Write("site/notice.txt", "notice text");
        tree_.Write("site/sub/index.html", "sub home");
        tree_.Write("site/plain.txt", "plain");
        tree_.Write("site/header/file.txt", "with a header");
        std::filesystem::create_directories(tree_.File("site/empty"));
        tree_.Write("outside.txt", "outside the root");
        // The stub reads no KAVRO.ini, and none lies where a renamed
        // filter would look.
        ASSERT_TRUE(server_.Start({"--root", tree_.File("site"), "--filter", StubFilterLibrary(),
                                   "--allow-default-config"}))
            << server_.Output() << server_.Errors();
    }

    void TearDown() override { EXPECT_EQ(server_.Stop(), 0) << server_.Errors(); }

    // Maps a request target to a full URL on the running server's port.
    std::string Url(const std::string& target) const { return server_.Url(target); }

    // The line of the stub's variable report that starts with `prefix`.
    static std::string ReportLine(const std::string& report, const std::string& prefix) {
        std::istringstream lines(report);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with(prefix)) return line;
        }
        return "(no line " + prefix + ")";
    }

    TempDir tree_;
    ServeProcess server_;
    // One client for the whole test, so later requests can show whether the connection was kept.
    HttpClient client_;
};

// Registration is logged with the filter's description, its version and its flags, both as a
// number and by name.
TEST_F(HostingTest, RegistrationOfTheStubIsLogged) {
    EXPECT_NE(server_.Output().find("\"stub filter\", version 4.0, flags 0x00021000 "
                                    "(URL_MAP|ORDER_LOW)"),
              std::string::npos)
        << server_.Output();
}

// The PATH and URL variables carry the decoded URL, while QUERY_STRING stays encoded. Repeated
// Cookie headers join with "; " and other repeats with ", ", and variable names match regardless
// of letter case. An unknown variable reports "!" and an error code. A buffer too small or missing
// reports the size needed, counting the terminating zero, with a different code, unless the
// variable is absent.
TEST_F(HostingTest, ServerVariablesAsIisGivesThem) {
    const HttpResponse response =
        client_.Get(Url("/vars/a%20b.txt?x=%41&y=2"),
                    {"Cookie: a=1", "Cookie: b=2", "X-Multi: one", "X-Multi: two", "X-Empty;",
                     "Referer: http://elsewhere.test/", "User-Agent: Tester/1.0"});
    ASSERT_EQ(response.status, 200) << response.body;
    const std::string& report = response.body;
    // The root is made canonical, so the expected path matches the resolved form the server
    // reports.
    const std::string root = std::filesystem::canonical(tree_.File("site")).string();
    const std::string port = std::to_string(server_.Port());

    struct Expected {
        const char* prefix;
        std::string line;
    } expected[] = {
        {"PATH=", "PATH=" + root + "/vars/a b.txt"},
        {"CB=", "CB=" + std::to_string(PATH_MAX)},
        {"SECURE=", "SECURE=0"},
        {"HTTP_HOST", "HTTP_HOST=127.0.0.1:" + port},
        {"HTTP_REFERER", "HTTP_REFERER=http://elsewhere.test/"},
        {"REMOTE_ADDR", "REMOTE_ADDR=127.0.0.1"},
        {"QUERY_STRING", "QUERY_STRING=x=%41&y=2"},
        {"HTTP_COOKIE", "HTTP_COOKIE=a=1; b=2"},
        {"HTTP_USER_AGENT", "HTTP_USER_AGENT=Tester/1.0"},
        {"HTTP_X_MULTI", "HTTP_X_MULTI=one, two"},
        {"HTTP_X_EMPTY", "HTTP_X_EMPTY="},
        {"HTTP_ABSENT", "HTTP_ABSENT!1413"},
        {"REQUEST_METHOD", "REQUEST_METHOD=GET"},
        {"URL", "URL=/vars/a b.txt"},
        {"SERVER_PORT", "SERVER_PORT=" + port},
        {"HTTPS", "HTTPS=off"},
        {"http_user_agent", "http_user_agent=Tester/1.0"},
        {"NO_SUCH_VARIABLE", "NO_SUCH_VARIABLE!1413"},
        // "Tester/1.0" needs 11 bytes with its terminating zero.
        {"SMALL HTTP_USER_AGENT", "SMALL HTTP_USER_AGENT ok=0 size=11 error=122"},
        {"NOBUFFER HTTP_USER_AGENT", "NOBUFFER HTTP_USER_AGENT ok=0 size=11 error=122"},
        {"SMALL HTTP_ABSENT", "SMALL HTTP_ABSENT ok=0 size=2 error=1413"},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.prefix);
        EXPECT_EQ(ReportLine(report, e.prefix), e.line);
    }
}

// The stub's /vars reply starts with a status line, so it is sent as written. next.connects being
// 0 shows the same connection served the next request.
TEST_F(HostingTest, BytesThatStartWithAStatusLineAreSentAsTheyAre) {
    const HttpResponse response = client_.Get(Url("/vars"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.Header("content-type"), "text/plain");
    EXPECT_TRUE(response.body.starts_with("PATH="));
    // The connection stays after a filter's own answer, which h2o framed.
    const HttpResponse next = client_.Get(Url("/plain.txt"));
    EXPECT_EQ(next.connects, 0);
    EXPECT_EQ(next.body, "plain");
}

// Bytes with no status line are sent as a 403 HTML page. The length of 26 is exactly "<p>refused
// by the stub</p>", and the connection is kept.
TEST_F(HostingTest, BareBytesBecomeAForbiddenPage) {
    const HttpResponse response = client_.Get(Url("/page"));
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.Header("content-type"), "text/html");
    EXPECT_EQ(response.Header("content-length"), "26");
    EXPECT_EQ(response.body, "<p>refused by the stub</p>");
    const HttpResponse next = client_.Get(Url("/plain.txt"));
    EXPECT_EQ(next.connects, 0) << "the connection should have been kept";
    EXPECT_EQ(next.body, "plain");
}

// The client gets no reply at all, while the access log records status 444 and the note
// FINISHED:closed. A later request on a new connection is still served.
TEST_F(HostingTest, FinishedWithNothingClosesWithoutAnAnswer) {
    const HttpResponse response = client_.Get(Url("/close"));
    EXPECT_EQ(response.curlCode, CURLE_GOT_NOTHING);
    EXPECT_TRUE(server_.WaitForOutput("\"GET /close HTTP/1.1\" 444 0 \"-\" \"-\" FINISHED:closed\n"))
        << server_.Output();
    EXPECT_EQ(client_.Get(Url("/plain.txt")).body, "plain");
}

// One request and its expected answer. The body is compared only when non-empty.
struct ResultCase {
    const char* name;
    std::string target;
    long status;
    std::string body;
};

// The server answers each stub result as IIS would: diverts to a file that is not there, and paths
// climbing out of the root, give 404. A filter error gives 500. A directory is served through its
// index file, or 404 without one.
TEST_F(HostingTest, EachResultIsAnsweredAsIisWould) {
    const ResultCase cases[] = {
        {"next: the mapped file", "/plain.txt", 200, "plain"},
        {"diverted to a file in the root", "/divert/movie.wmv", 200, "notice clip"},
        {"diverted to a file that is not there", "/divert/movie.flv", 404, ""},
        {"diverted by pointer to an absolute path", "/divert-alloc?" + tree_.File("outside.txt"),
         200, "outside the root"},
        {"diverted relative path climbing out", "/escape", 404, ""},
        {"next with a replaced path", "/next-divert/x.txt", 200, "notice text"},
        {"filter error", "/error", 500, ""},
        {"directory index", "/sub/", 200, "sub home"},
        {"directory without index", "/empty/", 404, ""},
        {"missing file", "/missing.txt", 404, ""},
    };
    for (const ResultCase& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse response = client_.Get(Url(c.target));
        EXPECT_EQ(response.status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(response.body, c.body);
        }
    }
}

// With an index file the filter sees that file's path. Without one it sees the directory's own
// path, trailing slash included.
TEST_F(HostingTest, FilterJudgesTheIndexFileOfADirectory) {
    const std::string root = std::filesystem::canonical(tree_.File("site")).string();
    tree_.Write("site/vars/with-index/index.html", "x");
    std::filesystem::create_directories(tree_.File("site/vars/without-index"));
    struct Case {
        const char* name;
        const char* target;
        std::string path;
    } cases[] = {
        {"directory with an index", "/vars/with-index/", root + "/vars/with-index/index.html"},
        {"directory without one", "/vars/without-index/", root + "/vars/without-index/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse response = client_.Get(Url(c.target));
        EXPECT_EQ(ReportLine(response.body, "PATH="), "PATH=" + c.path);
    }
}

// A directory named without its slash is redirected with 301 to the same path plus '/', keeping
// the query.
TEST_F(HostingTest, DirectoryWithoutSlashIsRedirected) {
    const HttpResponse response = client_.Get(Url("/sub?x=1"));
    EXPECT_EQ(response.status, 301);
    EXPECT_EQ(response.Header("location"), "/sub/?x=1");
}

// With an absolute-form target the filter sees the target's host and port as HTTP_HOST, not the
// Host header, and a decoded path. The access log keeps the target exactly as sent.
TEST_F(HostingTest, AbsoluteFormGivesTheFilterTheTargetsHostAndPath) {
    const RawResult result = RawExchange(
        server_.Port(),
        "GET http://Target.test:81/vars/a%20b.txt?x=%41 HTTP/1.1\r\nHost: header.test\r\n"
        "Connection: close\r\n\r\n");
    ASSERT_TRUE(result.received.starts_with("HTTP/1.1 200 OK")) << result.received;
    const std::string root = std::filesystem::canonical(tree_.File("site")).string();
    EXPECT_EQ(ReportLine(result.received, "HTTP_HOST"), "HTTP_HOST=Target.test:81");
    EXPECT_EQ(ReportLine(result.received, "URL"), "URL=/vars/a b.txt");
    EXPECT_EQ(ReportLine(result.received, "PATH="), "PATH=" + root + "/vars/a b.txt");
    EXPECT_EQ(ReportLine(result.received, "QUERY_STRING"), "QUERY_STRING=x=%41");
    EXPECT_TRUE(
        server_.WaitForOutput("\"GET http://Target.test:81/vars/a%20b.txt?x=%41 HTTP/1.1\" 200 "))
        << server_.Output();
}

// Trailing blanks on header values are dropped before the filter reads them.
TEST_F(HostingTest, BlanksAfterAHeaderValueAreNoPartOfIt) {
    const RawResult result =
        RawExchange(server_.Port(),
                    "GET /vars/x HTTP/1.1\r\nHost: site.test \r\nUser-Agent: Tester/1.0  \r\n"
                    "Connection: close\r\n\r\n");
    EXPECT_EQ(ReportLine(result.received, "HTTP_HOST"), "HTTP_HOST=site.test");
    EXPECT_EQ(ReportLine(result.received, "HTTP_USER_AGENT"), "HTTP_USER_AGENT=Tester/1.0");
}

// Headers the filter adds for /header/ reach the client both on a served file and on a 404. A
// request where the stub adds nothing shows no such header.
TEST_F(HostingTest, HeadersAddedByTheFilterReachTheClient) {
    const HttpResponse served = client_.Get(Url("/header/file.txt"));
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "with a header");
    EXPECT_EQ(served.Header("x-stub"), "added");

    const HttpResponse missing = client_.Get(Url("/header/missing.txt"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.Header("x-stub"), "added");

    EXPECT_EQ(client_.Get(Url("/plain.txt")).Header("x-stub"), "");
}

// Failing to load or find the library, or a bad root, exits with 1. A filter that refuses to
// register exits with 78. Bad or missing options exit with 2.
TEST(ServeStartTest, RefusesToStartWithAClearMessage) {
    TempDir tree;
    tree.Write("site/index.html", "x");
    tree.Write("file.txt", "x");
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int exitCode;
        std::string message;
    } cases[] = {
        {"no such library",
         {"--root", tree.File("site"), "--filter", tree.File("missing.so")},
         1,
         "filter library " + tree.File("missing.so") + ": No such file or directory"},
        {"library without entry points",
         {"--root", tree.File("site"), "--filter", NotAFilterLibrary()},
         1,
         "is not an ISAPI filter: it does not export GetFilterVersion"},
        {"not a library at all",
         {"--root", tree.File("site"), "--filter", tree.File("file.txt")},
         1,
         "cannot load filter library"},
        // Settings that restarting will not mend: the unit does not restart.
        {"registration refused",
         {"--root", tree.File("site"), "--filter", RefusingFilterLibrary()},
         78,
         "refused to register"},
        {"no such root",
         {"--root", tree.File("nothing"), "--filter", StubFilterLibrary()},
         1,
         "document root " + tree.File("nothing") + ": No such file or directory"},
        {"root is a file",
         {"--root", tree.File("file.txt"), "--filter", StubFilterLibrary()},
         1,
         "is not a directory"},
        {"unknown option", {"--root", tree.File("site"), "--colour"}, 2, "unknown option --colour"},
        {"no root", {"--filter", StubFilterLibrary()}, 2, "--root DIR is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramResult result = RunServeToExit(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

// A second server on the first one's address must exit with 1 and name that address.
TEST(ServeStartTest, PortInUseIsReported) {
    TempDir tree;
    tree.Write("site/index.html", "x");
    ServeProcess first;
    ASSERT_TRUE(first.Start(
        {"--root", tree.File("site"), "--filter", StubFilterLibrary(), "--allow-default-config"}));
    const std::string address = "127.0.0.1:" + std::to_string(first.Port());
    const ProgramResult second =
        RunServeToExit({"--root", tree.File("site"), "--filter", StubFilterLibrary(), "--listen",
                        address, "--allow-default-config"});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.err.find("cannot listen on " + address), std::string::npos) << second.err;
}

// The usage line comes first and every option is mentioned somewhere in the help output.
TEST(ServeStartTest, HelpExplainsTheOptions) {
    const ProgramResult result = RunServeToExit({"--help"});
    EXPECT_EQ(result.exitCode, 0);
    // The usage line first, then what the server does.
    EXPECT_TRUE(result.out.starts_with("Usage: qelmor-serve [OPTIONS]\n\nServes the static files"))
        << result.out;
    for (const char* option : {"--root", "--listen", "--filter", "--threads", "--quiet",
                               "--server-name", "--allow-default-config"}) {
        EXPECT_NE(result.out.find(option), std::string::npos) << option;
    }
}

// --quiet suppresses the access log line for a served request, and the server still stops with
// status 0.
TEST(ServeStartTest, StopsOnTerminationAndQuietLogsNothing) {
    TempDir tree;
    tree.Write("site/index.html", "x");
    ServeProcess server;
    ASSERT_TRUE(server.Start({"--root", tree.File("site"), "--filter", StubFilterLibrary(),
                              "--quiet", "--allow-default-config"}));
    HttpClient client;
    EXPECT_EQ(client.Get(server.Url("/index.html")).body, "x");
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(server.Output().find("\"GET /index.html"), std::string::npos) << server.Output();
}

}  // namespace
}  // namespace qelmor::serve::testing
