// What the server does when the machine or its clients fail it: descriptors
// run out, a connection cap is reached, a client stops reading, a stop
// comes while downloads run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "hosts/serve/StaticFile.h"
#include "hosts/serve/HttpServer.h"
#include "hosts/serve/ServeOptions.h"
#include "tests/serve/SiteFixture.h"

namespace qelmor::serve::testing {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBigFile = 4 * 1024 * 1024;  // site/media/big.mp4

// A TCP connection to 127.0.0.1:`port` with a small receive buffer, so that
// a client that does not read soon holds the server up; -1 with errno.
int Connect(int port) {
    const int fd = ConnectLoopback(port, 16 * 1024);
    // Every read of these tests ends; a server that never closes fails
    // them instead of hanging them.
    timeval limit{20, 0};
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

struct Connections {
    std::vector<int> fds;
    ~Connections() { CloseAll(); }
    void CloseAll() {
        for (int fd : fds) close(fd);
        fds.clear();
    }
};

// The body bytes of a response read until the server closes, pausing
// `between` after every read; `received`, what was read of it before.
size_t ReadBody(int fd, std::chrono::milliseconds between, std::string received = {}) {
    char buffer[16 * 1024];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
        received.append(buffer, size_t(got));
        std::this_thread::sleep_for(between);
    }
    const size_t bodyAt = received.find("\r\n\r\n");
    return bodyAt == std::string::npos ? 0 : received.size() - (bodyAt + 4);
}

void AskForBigFile(int fd) {
    const std::string request =
        "GET /media/big.mp4 HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
}

// Seconds of processor time `pid` has used, from /proc.
double ProcessorSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // After the name: state is field 3; utime and stime are 14 and 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) user = std::stoull(field);
        if (number == 15) system = std::stoull(field);
    }
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

bool WaitForErrors(ChildProcess& process, const std::string& text,
                   std::chrono::seconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (process.Errors().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// qelmor-serve under `prefix` (a program that execs it, or nothing) on a
// port it picks; the port, or 0.
int StartServe(ChildProcess& process, const std::vector<std::string>& prefix,
               const std::vector<std::string>& arguments) {
    static const std::string kListening = "listening on http://127.0.0.1:";
    std::vector<std::string> argv(prefix);
    argv.push_back(ServeProgram());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.insert(argv.end(), {"--listen", "127.0.0.1:0", "--quiet"});
    if (!process.Start(argv)) return 0;
    const auto listening = [](const std::string& out) {
        const size_t at = out.find(kListening);
        return at != std::string::npos && out.find('/', at + kListening.size()) != std::string::npos;
    };
    if (!process.WaitForOutput(listening, 30s)) return 0;
    const std::string out = process.Output();
    return std::atoi(out.c_str() + out.find(kListening) + kListening.size());
}

// Connections beyond what the server may take wait in its listen queue; it
// stops watching the listener instead of spinning on it, says so once, and
// takes them again as soon as some close.
TEST(ServeFaultsTest, AcceptingPausesAtALimitAndResumesWhenConnectionsClose) {
    const struct {
        const char* name;
        std::vector<std::string> prefix;
        std::vector<std::string> arguments;
        const char* says;
    } cases[] = {
        {"out of descriptors",
         {"/usr/bin/prlimit", "--nofile=128:128"},
         {"--max-connections", "1000"},
         "qelmor-serve: accept: Too many open files; not accepting until a connection closes"},
        {"connection cap",
         {},
         {"--max-connections", "20"},
         "qelmor-serve: 20 connections open (--max-connections); not accepting"},
        {"cap from the descriptor limit",
         {"/usr/bin/prlimit", "--nofile=128:128"},
         {},
         "connections open (--max-connections); not accepting"},
    };
    Site site("[KAVRO]\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess process;
        std::vector<std::string> arguments = site.Arguments();
        arguments.insert(arguments.end(), {"--threads", "1", "--request-timeout", "60"});
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const int port = StartServe(process, c.prefix, arguments);
        ASSERT_GT(port, 0) << process.Output() << process.Errors();

        Connections open;
        for (int i = 0; i < 300; ++i) {
            const int fd = Connect(port);
            ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
            open.fds.push_back(fd);
        }
        ASSERT_TRUE(WaitForErrors(process, c.says)) << process.Errors();
        // A loop that spins on its listener burns a core; a paused one
        // sleeps. Half a core is far from both.
        const double before = ProcessorSeconds(process.Pid());
        std::this_thread::sleep_for(2s);
        EXPECT_LT(ProcessorSeconds(process.Pid()) - before, 1.0);
        EXPECT_EQ(Count(process.Errors(), "not accepting"), 1u) << process.Errors();

        open.CloseAll();
        HttpClient client;
        const HttpResponse response = client.Get(
            "http://127.0.0.1:" + std::to_string(port) + "/index.html");
        EXPECT_EQ(response.status, 200) << response.curlCode;
        EXPECT_EQ(response.body, kVideoPage);
        EXPECT_TRUE(WaitForErrors(process, "qelmor-serve: accepting connections again"))
            << process.Errors();
        EXPECT_EQ(process.Stop(SIGTERM, 30s), 0) << process.Errors();
    }
}

// A client that stops taking a download is closed once the send timeout
// passes, with its socket and file; one that reads slowly, but reads, gets
// all of it.
TEST(ServeFaultsTest, AReaderThatStopsIsClosedAndASlowOneIsNot) {
    const struct {
        const char* name;
        std::chrono::milliseconds pause;    // before the first read
        std::chrono::milliseconds between;  // after every read
        bool whole;
    } cases[] = {
        {"stops reading", 6s, 0ms, false},
        {"reads slowly", 0ms, 15ms, true},
    };
    Site site("[KAVRO]\n");
    ServeProcess server;
    std::vector<std::string> arguments = site.Arguments();
    arguments.insert(arguments.end(), {"--send-timeout", "2"});
    ASSERT_TRUE(server.Start(arguments)) << server.Output() << server.Errors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = Connect(server.Port());
        ASSERT_GE(fd, 0);
        AskForBigFile(fd);
        std::this_thread::sleep_for(c.pause);
        const size_t body = ReadBody(fd, c.between);
        close(fd);
        if (c.whole) {
            EXPECT_EQ(body, kBigFile);
        } else {
            EXPECT_LT(body, kBigFile);
        }
    }
    EXPECT_EQ(server.Stop(), 0) << server.Errors();
}

// A stop shuts the listeners before it waits for the downloads: a new
// connection is refused, not queued until the process leaves, and the
// download in flight still arrives whole.
TEST(ServeFaultsTest, ANewConnectionIsRefusedWhileDownloadsDrain) {
    Site site("[KAVRO]\n");
    ServeProcess server;
    ASSERT_TRUE(server.Start(site.Arguments())) << server.Output() << server.Errors();
    const int download = Connect(server.Port());
    ASSERT_GE(download, 0);
    AskForBigFile(download);
    std::string first(1024, '\0');
    const ssize_t got = read(download, first.data(), first.size());
    ASSERT_GT(got, 0);  // under way, and held up by us
    first.resize(size_t(got));

    std::thread stopper([&] { EXPECT_EQ(server.Stop(), 0) << server.Errors(); });
    bool refused = false;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!refused && std::chrono::steady_clock::now() < until) {
        const int fd = Connect(server.Port());
        refused = fd < 0 && errno == ECONNREFUSED;
        if (fd >= 0) close(fd);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(refused);
    const size_t body = ReadBody(download, 0ms, first);
    close(download);
    stopper.join();
    EXPECT_EQ(body, kBigFile);
    EXPECT_NE(server.Output().find("stopping once the responses in flight are sent"),
              std::string::npos);
}

TEST(ServeFaultsTest, AFileThatCannotBeOpenedForWantOfDescriptorsIsUnavailable) {
    const struct {
        const char* name;
        int error;
        int status;
    } cases[] = {
        {"no such file", ENOENT, 404},
        {"a file on the way is no folder", ENOTDIR, 404},
        {"not readable", EACCES, 403},
        {"process out of descriptors", EMFILE, 503},
        {"system out of descriptors", ENFILE, 503},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StatusForOpenError(c.error), c.status);
    }
}

// Every connection a cap allows may hold a socket and a file with the
// loops' own descriptors still in.
TEST(ServeFaultsTest, TheDefaultCapFitsUnderTheDescriptorLimit) {
    const struct {
        const char* name;
        uint64_t limit;
        int threads, listeners;
    } cases[] = {
        {"small limit", 128, 1, 1},
        {"many loops", 1024, 64, 2},
        {"the usual hard limit", 1048576, 2, 1},
        {"every descriptor reserved", 40, 8, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int cap = MaxConnectionsFor(c.limit, c.threads, c.listeners);
        EXPECT_GE(cap, 1);
        const uint64_t loops = uint64_t(c.threads) * (3 + uint64_t(c.listeners));
        if (cap > 1) {
            EXPECT_LE(2 * uint64_t(cap) + loops, c.limit);
        }
        EXPECT_GT(MaxConnectionsFor(c.limit * 2, c.threads, c.listeners), cap / 2);
    }
    EXPECT_GT(MaxConnectionsFor(128, 1, 1), 16);
}

TEST(ServeFaultsTest, TimeoutsAndCapsMustBePositive) {
    const struct {
        std::vector<std::string> arguments;
        bool ok;
    } cases[] = {
        {{"--send-timeout", "1"}, true},
        {{"--send-timeout", "0"}, false},
        {{"--max-connections", "1"}, true},
        {{"--max-connections", "0"}, false},
        {{"--max-connections", "-5"}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments{"--root", "/srv"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        SCOPED_TRACE(arguments.back());
        EXPECT_EQ(ParseServeOptions(arguments).error.empty(), c.ok);
    }
}

}  // namespace
}  // namespace qelmor::serve::testing
