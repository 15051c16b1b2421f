// Input no browser sends: the server answers or closes cleanly, and keeps
// serving.
#include <gtest/gtest.h>

#include "tests/serve/SiteFixture.h"

namespace qelmor::serve::testing {
namespace {

// Sends a running qelmor-serve, set up by SiteTest, requests that a browser would not send, and
// checks each answer (a status, or a close without one) and that the server then still serves the
// index page whole. Raw socket exchanges carry bytes that libcurl would rewrite or refuse, and
// HttpClient with pathAsIs carries climbing targets. A token made by VideoToken for one address,
// sent with a player's User-Agent, shows which address the server took as the client: the clip
// means they matched, the notice means they did not. TrustedProxyTest starts the server itself,
// naming trusted proxies.
constexpr const char* kPlayer = "User-Agent: NSPlayer/9.0";

class BadInputTest : public SiteTest {
  protected:
    // After every bad request a good one must still be answered in full.
    void ExpectStillServing() {
        // Running alone would miss a server that is still up but answers wrongly. So a fresh
        // client on a new connection also fetches the page and compares the whole body.
        EXPECT_TRUE(server_.Running());
        HttpClient fresh;
        const HttpResponse page = fresh.Get(Url("/index.html"));
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.body, kVideoPage);
    }

    // Returns the text before the first CRLF. With no CRLF, find gives npos and substr keeps the
    // whole text.
    static std::string StatusLineOf(const std::string& received) {
        return received.substr(0, received.find("\r\n"));
    }
};

// One raw request and the answer it must draw.
struct RawCase {
    const char* name;
    std::string request;
    int status;  // 0: any 4xx answer, or closing without one
};

TEST_F(BadInputTest, MalformedRequestsAreRefusedCleanly) {
    const std::string host = "Host: 127.0.0.1\r\n";
    // The cases with status 0 may get any 4xx answer or none at all. A header of 64 KiB may be cut
    // off by a close rather than answered.
    const RawCase cases[] = {
        {"raw NUL in the path", std::string("GET /a\0b.html HTTP/1.1\r\n", 25) + host + "\r\n",
         400},
        {"encoded NUL", "GET /index%00.html HTTP/1.1\r\n" + host + "\r\n", 400},
        {"bad escape", "GET /index%zz.html HTTP/1.1\r\n" + host + "\r\n", 400},
        {"escape cut short", "GET /index.html%4 HTTP/1.1\r\n" + host + "\r\n", 400},
        {"dot-dot", "GET /../etc/passwd HTTP/1.1\r\n" + host + "\r\n", 400},
        {"deeper dot-dot", "GET /media/../../etc/passwd HTTP/1.1\r\n" + host + "\r\n", 400},
        {"encoded dot-dot", "GET /%2e%2e/etc/passwd HTTP/1.1\r\n" + host + "\r\n", 400},
        {"encoded slashes", "GET /media/..%2f..%2fetc%2fpasswd HTTP/1.1\r\n" + host + "\r\n", 400},
        {"not a request", "HELLO THERE\r\n\r\n", 0},
        {"header of 64 KiB",
         "GET /index.html HTTP/1.1\r\n" + host + "X-Big: " + std::string(64 * 1024, 'a') +
             "\r\n\r\n",
         0},
    };
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RawResult result = RawExchange(server_.Port(), c.request);
        // Whatever came back must be an HTTP/1.x status line. Characters 9 to 11 hold the code, so
        // "HTTP/1.1 400 Bad Request" gives "400". Only a status-0 case may get nothing back.
        if (c.status != 0 || !result.received.empty()) {
            ASSERT_TRUE(result.received.starts_with("HTTP/1.")) << result.received.substr(0, 80);
            const std::string status = result.received.substr(9, 3);
            if (c.status != 0) {
                EXPECT_EQ(status, std::to_string(c.status)) << StatusLineOf(result.received);
            } else {
                EXPECT_EQ(status[0], '4') << StatusLineOf(result.received);
            }
        }
        // "root:" is how the passwd file starts, so finding it would mean a climb read outside the
        // root.
        EXPECT_EQ(result.received.find("root:"), std::string::npos);
        ExpectStillServing();
    }
}

// A body whose end two readers could place differently: refused, and the
// connection closed, so the bytes after the head never pass for a request
// of their own.
TEST_F(BadInputTest, AmbiguousBodyFramingIsRefusedAndTheConnectionClosed) {
    const std::string head = "POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string smuggled = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"two lengths", head + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef" + smuggled},
        {"the same length twice",
         head + "Content-Length: 6\r\nContent-Length: 6\r\n\r\nabcdef" + smuggled},
        {"length and chunked",
         head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A full GET follows each body. If the server had picked one framing and kept the
        // connection, that GET would draw a second status line. Searching for "HTTP/1.1" from
        // position 1 catches it.
        const RawResult result = RawExchange(server_.Port(), c.request);
        EXPECT_EQ(StatusLineOf(result.received), "HTTP/1.1 400 Bad Request");
        EXPECT_TRUE(result.closedByServer);
        EXPECT_EQ(result.received.find("HTTP/1.1", 1), std::string::npos) << result.received;
        ExpectStillServing();
    }
}

// A forwarded address from a peer that is no trusted proxy is a forgery: the
// token must still be the peer's.
TEST_F(BadInputTest, ForwardedAddressFromAnyPeerIsIgnored) {
    const std::string forged = "X-Forwarded-For: 10.1.2.3";
    const HttpResponse foreign =
        client_.Get(Url("/media/clip.mp4?kavro=" + VideoToken("10.1.2.3")), {kPlayer, forged});
    EXPECT_EQ(foreign.body, kVideoNotice);
    const HttpResponse own =
        client_.Get(Url("/media/clip.mp4?kavro=" + VideoToken("127.0.0.1")), {kPlayer, forged});
    EXPECT_EQ(own.body, kVideoClip);
    // Logged in order: once the second request's line is there, so is the first's.
    ASSERT_TRUE(server_.WaitForOutput("kavro=" + VideoToken("127.0.0.1"))) << server_.Output();
    // An access log line begins with the client's address, so a line beginning with the forged one
    // would mean the header was believed.
    EXPECT_EQ(server_.Output().find("10.1.2.3 - - ["), std::string::npos) << server_.Output();
}

class TrustedProxyTest : public BadInputTest {
  protected:
    void SetUp() override {
        std::vector<std::string> arguments = site_.Arguments();
        arguments.insert(arguments.end(),
                         {"--trusted-proxy", "10.0.0.0/8", "--trusted-proxy", "127.0.0.1"});
        ASSERT_TRUE(server_.Start(arguments)) << server_.Output() << server_.Errors();
    }
};

TEST_F(TrustedProxyTest, ClientIsTheAddressTheProxyForwarded) {
    const struct {
        const char* name;
        std::string tokenAddress;
        std::vector<std::string> headers;
        int status;
        bool servesClip;
    } cases[] = {
        {"token of the forwarded address", "10.1.2.3", {"X-Forwarded-For: 10.1.2.3"}, 200, true},
        {"token of the proxy", "127.0.0.1", {"X-Forwarded-For: 10.1.2.3"}, 200, false},
        {"the last of a chain", "10.1.2.3",
         {"X-Forwarded-For: 127.0.0.1", "X-Forwarded-For: 192.0.2.1, 10.1.2.3"}, 200, true},
        {"the proxy's own request", "127.0.0.1", {}, 200, true},
        {"no address", "127.0.0.1", {"X-Forwarded-For: unknown"}, 400, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> headers = c.headers;
        headers.emplace_back(kPlayer);
        // The braces fill HttpRequest's url and headers; the method stays GET.
        const HttpResponse response =
            client_.Send({Url("/media/clip.mp4?kavro=" + VideoToken(c.tokenAddress)), headers});
        EXPECT_EQ(response.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(response.body, c.servesClip ? kVideoClip : kVideoNotice);
        }
    }
    // The forwarded address must reach the log as the client, not only into the token check.
    EXPECT_TRUE(server_.WaitForOutput("10.1.2.3 - - [")) << server_.Output();
}

TEST_F(BadInputTest, TraversalNeverReachesTheFilterOrTheDisk) {
    // A file beside the root that a climb would reach.
    site_.tree.Write("secret.txt", "outside the root");
    HttpClient raw;
    for (const char* target :
         {"/../secret.txt", "/%2e%2e/secret.txt", "/media/%2E%2E/../secret.txt"}) {
        SCOPED_TRACE(target);
        // The fourth field, pathAsIs, keeps libcurl from collapsing "/../" before sending. Without
        // it, the first target would go out as "/secret.txt" and test nothing.
        const HttpResponse response = raw.Send({Url(target), {}, "GET", true});
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(response.body.find("outside the root"), std::string::npos);
    }
    ExpectStillServing();
}

TEST_F(BadInputTest, BareLineFeedsAreUnderstood) {
    // Every line ends in a bare LF, with none of the CRs that HTTP asks for.
    const RawResult result = RawExchange(
        server_.Port(), "GET /index.html HTTP/1.1\nHost: 127.0.0.1\nConnection: close\n\n");
    EXPECT_EQ(StatusLineOf(result.received), "HTTP/1.1 200 OK");
    EXPECT_TRUE(result.received.ends_with(kVideoPage));
    ExpectStillServing();
}

TEST_F(BadInputTest, LongQueryWithSecurityOnIsRefusedNotPassed) {
    // The token matches the peer, but a query padded with 10000 characters must be refused with
    // kLengthMessage rather than passed through unchecked.
    const RawResult result = RawExchange(
        server_.Port(), "GET /media/clip.mp4?kavro=" + VideoToken("127.0.0.1") +
                            "&pad=" + std::string(10000, 'x') +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: NSPlayer/9.0\r\n\r\n"
                            // The refusal is whole, so the connection stays
                            // for the next request.
                            "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Connection: close\r\n\r\n");
    EXPECT_EQ(StatusLineOf(result.received), "HTTP/1.1 403 Forbidden");
    const size_t second = result.received.find("HTTP/1.1 200 OK");
    ASSERT_NE(second, std::string::npos) << result.received;
    // The refusal must end with its whole message before the next status line, or the second
    // answer would be read as part of it.
    EXPECT_TRUE(result.received.substr(0, second).ends_with("\r\n\r\n" + kLengthMessage));
    EXPECT_TRUE(result.received.ends_with("\r\n\r\n" + kVideoPage));
    // The second request asked for Connection: close, so the server hangs up after the page.
    EXPECT_TRUE(result.closedByServer);
    ExpectStillServing();
}

TEST_F(BadInputTest, ClientsThatHangUpMidway) {
    // Half a request line, half the headers, a body promised and not sent.
    SendAndHangUp(server_.Port(), "GET /index.ht");
    SendAndHangUp(server_.Port(), "GET /index.html HTTP/1.1\r\nHost: 127.");
    SendAndHangUp(server_.Port(),
                  "POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\nab");
    // A large answer abandoned after its first bytes.
    for (int i = 0; i < 4; ++i) {
        // With enough set to 1000, RawExchange hangs up after the first 1000 bytes of big.mp4. It
        // does this four times, each on a new connection, and only the start of each answer is
        // checked.
        const RawResult partial =
            RawExchange(server_.Port(),
                        "GET /media/big.mp4?kavro=" + VideoToken("127.0.0.1") +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: NSPlayer/9.0\r\n\r\n",
                        std::chrono::milliseconds(1500), 1000);
        EXPECT_TRUE(partial.received.starts_with("HTTP/1.1 200 OK"));
    }
    ExpectStillServing();
}

TEST_F(BadInputTest, OtherMethodsAreNotAllowed) {
    const RawResult result =
        RawExchange(server_.Port(),
                    "DELETE /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // DELETE is not refused as malformed. It gets 405, and the Allow header names the methods that
    // are served.
    EXPECT_EQ(StatusLineOf(result.received), "HTTP/1.1 405 Method Not Allowed");
    EXPECT_NE(result.received.find("Allow: GET, HEAD\r\n"), std::string::npos);
    ExpectStillServing();
}

}  // namespace
}  // namespace qelmor::serve::testing
