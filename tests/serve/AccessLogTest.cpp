// The access log when the disk fills and when a download is cut short: the
// file holds whole lines only, standard error says once that lines are
// lost and once that they are written again, and a body that did not all
// go out is logged with what did and marked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <sstream>
#include <thread>

#include "hosts/serve/AccessLog.h"
#include "tests/serve/SiteFixture.h"

namespace qelmor::serve::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Polls `done` until it holds or ten seconds pass.
bool Eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Line `n` of a run, all of one length, so that a file size limit can fall
// inside a line.
AccessRecord Numbered(int n) {
    AccessRecord record;
    record.client = "127.0.0.1";
    char target[32];
    std::snprintf(target, sizeof target, "GET /%02d HTTP/1.1", n);
    record.requestLine = target;
    record.status = 200;
    record.bytes = 3;
    record.filter = "NEXT";
    return record;
}

struct LimitedRun {
    int exitCode = -1;  // 128 + the signal that ended it
    std::string errors;
};

// Each step sets the file size limit (RLIMIT_FSIZE, in lines; 0: none) and
// writes that many numbered lines. In a child, since the limit holds for
// the whole process; a write past it fails with EFBIG, as on a full disk.
struct Step {
    double limitInLines;
    int lines;
};

LimitedRun WriteUnderLimits(const std::string& path, const std::vector<Step>& steps) {
    const size_t lineSize = FormatAccessLine(Numbered(1), 0).size();
    int errors[2];
    if (pipe(errors) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        dup2(errors[1], STDERR_FILENO);
        close(errors[0]);
        AccessLog log;
        std::string error;
        if (!log.UseFile(path, error)) _exit(2);
        int n = 1;
        for (const Step& step : steps) {
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = step.limitInLines > 0 ? rlim_t(step.limitInLines * double(lineSize))
                                                   : limit.rlim_max;
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
            for (int i = 0; i < step.lines; ++i)
                log.Write(Numbered(n++));
        }
        _exit(0);
    }
    close(errors[1]);
    LimitedRun run;
    char buffer[4096];
    for (ssize_t got; (got = read(errors[0], buffer, sizeof buffer)) > 0;)
        run.errors.append(buffer, size_t(got));
    close(errors[0]);
    int status = 0;
    waitpid(child, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

TEST(AccessLogFileTest, LinesThatCannotBeWrittenWholeAreLostWholeAndSaidOnce) {
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::vector<int> kept;            // the numbers of the lines in the file
        std::vector<std::string> errors;  // after "qelmor-serve: access log PATH: "
    } cases[] = {
        {"limit inside a line", {{2.5, 4}}, {1, 2}, {"File too large; 1 line lost so far"}},
        {"limit at a line's end", {{2, 3}}, {1, 2}, {"File too large; 1 line lost so far"}},
        {"written again once there is room",
         {{1.5, 3}, {0, 2}},
         {1, 4, 5},
         {"File too large; 1 line lost so far", "written again after 2 lines lost"}},
        {"a second time counts every line lost",
         {{1.5, 3}, {0, 1}, {2.5, 2}, {0, 1}},
         {1, 4, 7},
         {"File too large; 1 line lost so far", "written again after 2 lines lost",
          "File too large; 3 lines lost so far", "written again after 2 lines lost"}},
    };
    TempDir folder;
    const std::string wholeLine = FormatAccessLine(Numbered(1), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.File(std::string(c.name) + ".log");
        const LimitedRun run = WriteUnderLimits(path, c.steps);
        // Killed by SIGXFSZ (153) unless the log ignores it.
        EXPECT_EQ(run.exitCode, 0);

        const std::string text = ReadFile(path);
        EXPECT_TRUE(text.ends_with('\n')) << text;
        std::vector<int> kept;
        for (const std::string& line : Lines(text)) {
            EXPECT_EQ(line.size() + 1, wholeLine.size()) << "torn: " << line;
            int n = 0;
            if (std::sscanf(line.c_str(), "127.0.0.1 - - [%*[^]]] \"GET /%d ", &n) == 1)
                kept.push_back(n);
        }
        EXPECT_EQ(kept, c.kept) << text;

        std::vector<std::string> expected;
        for (const std::string& error : c.errors)
            expected.push_back("qelmor-serve: access log " + path + ": " + error);
        EXPECT_EQ(Lines(run.errors), expected);
    }
}

TEST(AccessLogFileTest, CutComesAfterEveryOtherField) {
    AccessRecord record = Numbered(1);
    record.cut = true;
    EXPECT_TRUE(FormatAccessLine(record, 0).ends_with("\"-\" \"-\" NEXT cut\n"));
    record.reason = "token-expired";
    EXPECT_TRUE(FormatAccessLine(record, 0).ends_with(" NEXT reason=token-expired cut\n"))
        << FormatAccessLine(record, 0);
}

// The server's log on a disk that fills up and frees again, the file size
// limit of the running server standing in for the disk.
TEST(ServeAccessLogTest, FullDiskLosesWholeLinesAndLoggingResumes) {
    Site site("[KAVRO]\n");
    const std::string log = site.AccessLog();
    ServeProcess server;
    std::vector<std::string> arguments = site.LoggingArguments();
    // One loop: the lines are written in the order of the requests.
    arguments.insert(arguments.end(), {"--threads", "1"});
    ASSERT_TRUE(server.Start(arguments)) << server.Output() << server.Errors();
    HttpClient client;
    const auto logged = [&](const std::string& text) {
        return Eventually([&] { return ReadFile(log).find(text) != std::string::npos; });
    };

    client.Get(server.Url("/index.html?n=1"));
    ASSERT_TRUE(logged("?n=1"));
    const rlim_t lineSize = ReadFile(log).size();
    rlimit full{lineSize + lineSize / 2, RLIM_INFINITY};
    ASSERT_EQ(prlimit(server.Pid(), RLIMIT_FSIZE, &full, nullptr), 0);
    for (const char* n : {"2", "3", "4"})
        client.Get(server.Url(std::string("/index.html?n=") + n));
    ASSERT_TRUE(Eventually([&] {
        return server.Errors().find("lost so far") != std::string::npos;
    })) << server.Errors();
    rlimit freed{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(prlimit(server.Pid(), RLIMIT_FSIZE, &freed, nullptr), 0);
    client.Get(server.Url("/index.html?n=5"));
    ASSERT_TRUE(logged("?n=5")) << ReadFile(log) << server.Errors();
    EXPECT_EQ(server.Stop(), 0) << server.Errors();

    // Lines 2 and 3 were written before the limit was lifted; line 4 may
    // have been written after.
    const std::string said = "qelmor-serve: access log " + log + ": ";
    const std::string errors = server.Errors();
    EXPECT_NE(errors.find(said + "File too large; 1 line lost so far\n"), std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("lost so far"), errors.rfind("lost so far")) << errors;
    int lost = 0;
    const size_t again = errors.find(said + "written again after ");
    ASSERT_NE(again, std::string::npos) << errors;
    std::sscanf(errors.c_str() + again + said.size(), "written again after %d", &lost);
    EXPECT_TRUE(lost == 2 || lost == 3) << errors;

    // A whole line: from the client's address to the filter's result.
    const std::vector<std::string> lines = Lines(ReadFile(log));
    EXPECT_EQ(int(lines.size()), 5 - lost) << ReadFile(log);
    for (const std::string& line : lines) {
        EXPECT_TRUE(line.starts_with("127.0.0.1 - - [")) << line;
        EXPECT_NE(line.find("] \"GET /index.html?n="), std::string::npos) << line;
        EXPECT_NE(line.find(" HTTP/1.1\" 200 "), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with("\" NEXT")) << line;
        EXPECT_EQ(line.find("127.0.0.1", 1), std::string::npos) << "two lines run together: " << line;
    }
}

// The reason of a refusal goes to the log when the settings ask for it
// (ReasonLog, ReasonHeader) and to the client with ReasonHeader alone; a
// pass is logged without one.
TEST(ServeAccessLogTest, ReasonIsLoggedAndSentAsTheSettingsAsk) {
    const struct {
        const char* name;
        const char* settings;  // after kVideoIni's
        bool sent;
        bool logged;
    } cases[] = {
        {"neither", "", false, false},
        {"ReasonHeader", "ReasonHeader=1\n", true, true},
        {"ReasonLog", "ReasonLog=1\n", false, true},
        {"ReasonLog off", "ReasonLog=0\n", false, false},
        {"both", "ReasonLog=1\nReasonHeader=1\n", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Site site(kVideoIni + c.settings);
        const std::string log = site.AccessLog();
        ServeProcess server;
        ASSERT_TRUE(server.Start(site.LoggingArguments())) << server.Output() << server.Errors();
        HttpClient client;
        const HttpResponse refused =
            client.Get(server.Url("/style.css?refused"), {"Referer: http://elsewhere.test/"});
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.Header("x-qelmor-reason"), c.sent ? "foreign-referer" : "");
        const HttpResponse passed =
            client.Get(server.Url("/style.css?passed"), {"Referer: " + server.Url("/")});
        EXPECT_EQ(passed.status, 200);
        EXPECT_EQ(passed.Header("x-qelmor-reason"), "");

        std::string refusedLine, passedLine;
        ASSERT_TRUE(Eventually([&] {
            for (const std::string& line : Lines(ReadFile(log))) {
                if (line.find("?refused ") != std::string::npos) refusedLine = line;
                if (line.find("?passed ") != std::string::npos) passedLine = line;
            }
            return !refusedLine.empty() && !passedLine.empty();
        })) << ReadFile(log);
        const std::string refusedEnd = "\" FINISHED:wrote=" +
                                       std::to_string(kVideoBlockPage.size()) +
                                       (c.logged ? " reason=foreign-referer" : "");
        EXPECT_TRUE(refusedLine.ends_with(refusedEnd)) << refusedLine;
        EXPECT_TRUE(passedLine.ends_with("\" NEXT")) << passedLine;
        EXPECT_EQ(server.Stop(), 0) << server.Errors();
    }
}

// A download on a connection that takes little at a time: the head and at
// least `before` bytes of the body are read, then `meanwhile` runs, then
// the rest is read to the end, or the client hangs up. The body bytes
// received.
size_t Download(int port, const std::string& target, size_t before,
                const std::function<void()>& meanwhile, bool hangUp) {
    const int fd = ConnectLoopback(port, 64 * 1024);
    if (fd < 0) return 0;
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n";
    std::string received;
    std::string buffer(16 * 1024, '\0');
    const auto readSome = [&] {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got > 0) received.append(buffer.data(), size_t(got));
        return got > 0;
    };
    size_t head = std::string::npos;
    if (write(fd, request.data(), request.size()) == ssize_t(request.size())) {
        while ((head = received.find("\r\n\r\n")) == std::string::npos ||
               received.size() - head - 4 < before) {
            if (!readSome()) break;
        }
        meanwhile();
        while (!hangUp && readSome()) {
        }
    }
    close(fd);
    return head == std::string::npos ? 0 : received.size() - head - 4;
}

TEST(ServeAccessLogTest, DownloadCutShortIsLoggedWithTheBytesSentAndMarked) {
    constexpr size_t kSize = 8 * 1024 * 1024;
    constexpr size_t kShrunk = 4 * 1024 * 1024;
    const struct {
        const char* name;
        bool hangUp;
        bool shrink;
        bool cut;
    } cases[] = {
        {"taken whole", false, false, false},
        {"client gone", true, false, true},
        {"file shrunk while sent", false, true, true},
    };
    Site site("[KAVRO]\n");
    for (int i = 0; i < 3; ++i)
        site.tree.Write("site/files/" + std::to_string(i) + ".bin", PatternBytes(kSize, 7));
    const std::string log = site.AccessLog();
    ServeProcess server;
    ASSERT_TRUE(server.Start(site.LoggingArguments())) << server.Output() << server.Errors();

    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = "files/" + std::to_string(row++) + ".bin";
        const std::string path = site.tree.File("site/" + file);
        const size_t received = Download(
            server.Port(), "/" + file, 64 * 1024,
            [&] {
                if (c.shrink) {
                    ASSERT_EQ(truncate(path.c_str(), kShrunk), 0);
                }
            },
            c.hangUp);

        std::string line;
        ASSERT_TRUE(Eventually([&] {
            for (const std::string& each : Lines(ReadFile(log)))
                if (each.find("GET /" + file + " ") != std::string::npos) line = each;
            return !line.empty();
        })) << ReadFile(log);
        uint64_t bytes = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%*[^\"]\"%*[^\"]\" 200 %" SCNu64, &bytes), 1) << line;
        EXPECT_EQ(line.ends_with(" cut"), c.cut) << line;
        if (c.hangUp) {
            // What the client read went out; what the kernel still held
            // for it may have too.
            EXPECT_GE(bytes, received) << line;
            EXPECT_LT(bytes, kSize) << line;
        } else {
            EXPECT_EQ(bytes, received) << line;
            EXPECT_EQ(bytes, c.shrink ? kShrunk : kSize) << line;
        }
    }
    EXPECT_EQ(server.Stop(), 0) << server.Errors();
}

}  // namespace
}  // namespace qelmor::serve::testing
