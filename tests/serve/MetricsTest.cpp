// What qelmor-serve counts, read back as a scraper reads it: the counters
// in process (codes beyond the room, a thread's block per object), the
// exposition's text, and the server end to end, whose counts must equal
// what a known set of requests made, across reloads and under concurrent
// clients on every loop.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "hosts/serve/Metrics.h"
#include "tests/serve/SiteFixture.h"

namespace qelmor::serve::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// ---- Counters and exposition, in process ------------------------------------

std::vector<std::string> Codes(size_t count) {
    // Names them "code-0", "code-1" and on up to count - 1, each different, so each takes a room
    // of its own unless the room is full.
    std::vector<std::string> codes;
    for (size_t i = 0; i < count; ++i)
        codes.push_back("code-" + std::to_string(i));
    return codes;
}

// Each case counts its codes in a fresh Counters and compares what Read gives back, summed by
// reason, with what the case expects.
TEST(CountersTest, CodesBeyondTheRoomAreCountedAsOther) {
    if (!kCounting) GTEST_SKIP() << "built without counting";
    // A code one character shorter than kReasonRoom is still kept whole; one exactly kReasonRoom
    // long is too long and falls into "other".
    const std::string longest(kReasonRoom - 1, 'x');
    const std::string tooLong(kReasonRoom, 'x');
    std::map<std::string, uint64_t> roomFull;
    // The room holds kReasonSlots - 1 codes of their own. With kReasonSlots of 4, for example,
    // code-0 to code-2 are kept once each.
    for (const std::string& code : Codes(kReasonSlots - 1))
        roomFull[code] = 1;
    // The three codes past those kept land in "other". In the example of 4 slots, those are
    // code-3, code-4 and code-5.
    roomFull["other"] = 3;
    // kReasonSlots + 2 distinct codes, then code-0 once more, which must still reach its own entry
    // after the room is full, so it ends at 2.
    std::vector<std::string> overflowing = Codes(kReasonSlots + 2);
    overflowing.push_back("code-0");
    ++roomFull["code-0"];
    const struct {
        const char* name;
        std::vector<std::string> codes;
        std::map<std::string, uint64_t> counted;
    } cases[] = {
        {"one code", {"token-valid"}, {{"token-valid", 1}}},
        {"a code again", {"a", "b", "a"}, {{"a", 2}, {"b", 1}}},
        {"a code that starts like another", {"token", "token-valid"}, {{"token", 1}, {"token-valid", 1}}},
        {"empty", {""}, {{"", 1}}},
        {"as long as kept", {longest}, {{longest, 1}}},
        {"too long to keep", {tooLong, "a"}, {{"other", 1}, {"a", 1}}},
        {"more codes than the room; a known one still counted", overflowing, roomFull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Counters counters;
        for (const std::string& code : c.codes)
            counters.CountDecision(QELMOR_CLASS_NONE, false, code);
        std::map<std::string, uint64_t> counted;
        // Counts are summed per reason, so the check holds whether Read gives one entry per reason
        // or several.
        for (const DecisionCount& decision : counters.Read().decisions)
            counted[decision.reason] += decision.count;
        EXPECT_EQ(counted, c.counted);
    }
}

// Each thread keeps a block per object: a thread that counts in two, or in
// one made where another was, must not count in the wrong one.
TEST(CountersTest, ObjectsKeepTheirOwnCountsOnOneThread) {
    if (!kCounting) GTEST_SKIP() << "built without counting";
    // Counts to the two objects are interleaved on one thread; a thread's block kept per thread
    // alone would give both 5.
    Counters first, second;
    first.CountConnection();
    second.CountConnection();
    second.CountConnection();
    first.CountConnection();
    first.CountConnection();
    EXPECT_EQ(first.Read().connections, 3u);
    EXPECT_EQ(second.Read().connections, 2u);

    // Each round frees the last object and makes a new one, often where the old one was; a block
    // left over from it would show 2 or more.
    for (int round = 0; round < 3; ++round) {
        auto again = std::make_unique<Counters>();
        again->CountConnection();
        EXPECT_EQ(again->Read().connections, 1u) << "round " << round;
    }
}

// The lines of samples, without HELP and TYPE.
std::vector<std::string> SampleLines(const std::string& text) {
    // Blank lines and lines starting with '#' (HELP and TYPE) are dropped, leaving only "name
    // value" samples in the order written.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    }
    return lines;
}

constexpr const char* kFamilies[] = {"qelmor_decisions_total", "qelmor_registrations_total",
                                     "qelmor_serve_connections_total",
                                     "qelmor_serve_requests_total",
                                     "qelmor_serve_sent_bytes_total"};

TEST(ExpositionTest, EveryFamilyIsDescribedAndOnlyCountedSeriesShown) {
    // An empty snapshot: no decisions, no registrations, every number zero.
    const std::string text = Exposition(CountsSnapshot{}, "/f.so");
    for (const char* family : kFamilies) {
        SCOPED_TRACE(family);
        EXPECT_NE(text.find(std::string("# HELP ") + family + " "), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("# TYPE ") + family + " counter\n"), std::string::npos)
            << text;
    }
    // Families with labels have no series until something is counted, so only the two unlabelled
    // counters show, at 0.
    EXPECT_EQ(SampleLines(text), (std::vector<std::string>{"qelmor_serve_connections_total 0",
                                                           "qelmor_serve_sent_bytes_total 0"}));
}

// Labels of each family come out in a fixed order: filter first, then class, result and reason, or
// status.
TEST(ExpositionTest, LabelsNameEveryClassAndStatusAndAreEscaped) {
    CountsSnapshot counts;
    for (uint32_t fileClass = 0; fileClass < QELMOR_CLASS_COUNT; ++fileClass)
        counts.decisions.push_back({"r", fileClass, fileClass % 2 == 0, fileClass + 1});
    counts.decisions.push_back({"a\"b\\c\nd", QELMOR_CLASS_MEDIA, false, 9});
    counts.registrationsAccepted = 2;
    counts.registrationsRefused = 1;
    counts.connections = 7;
    // Slot i stands for the status class i + 1, so slot 0 is 1xx at 10 and slot 4 is 5xx at 14.
    for (uint64_t i = 0; i < kStatusClasses; ++i)
        counts.requests[i] = 10 + i;
    // Larger than 32 bits, so a narrowed count would show.
    counts.sentBytes = 12345678901234ull;
    // The filter's path carries the same three characters to escape, in the filter label of every
    // series that has one.
    const std::string f = "filter=\"/srv/\\\"q\\\\\\n.so\"";
    EXPECT_EQ(SampleLines(Exposition(counts, "/srv/\"q\\\n.so")),
              (std::vector<std::string>{
                  "qelmor_decisions_total{" + f + ",class=\"none\",result=\"pass\",reason=\"r\"} 1",
                  "qelmor_decisions_total{" + f + ",class=\"common\",result=\"refuse\",reason=\"r\"} 2",
                  "qelmor_decisions_total{" + f + ",class=\"advanced\",result=\"pass\",reason=\"r\"} 3",
                  "qelmor_decisions_total{" + f + ",class=\"media\",result=\"refuse\",reason=\"r\"} 4",
                  "qelmor_decisions_total{" + f + ",class=\"super\",result=\"pass\",reason=\"r\"} 5",
                  "qelmor_decisions_total{" + f +
                      ",class=\"other-host\",result=\"refuse\",reason=\"r\"} 6",
                  "qelmor_decisions_total{" + f +
                      ",class=\"media\",result=\"refuse\",reason=\"a\\\"b\\\\c\\nd\"} 9",
                  "qelmor_registrations_total{" + f + ",result=\"accepted\"} 2",
                  "qelmor_registrations_total{" + f + ",result=\"refused\"} 1",
                  "qelmor_serve_connections_total 7",
                  "qelmor_serve_requests_total{status=\"1xx\"} 10",
                  "qelmor_serve_requests_total{status=\"2xx\"} 11",
                  "qelmor_serve_requests_total{status=\"3xx\"} 12",
                  "qelmor_serve_requests_total{status=\"4xx\"} 13",
                  "qelmor_serve_requests_total{status=\"5xx\"} 14",
                  "qelmor_serve_sent_bytes_total 12345678901234",
              }));
}

// ---- The server, end to end -------------------------------------------------

// Every kind of decision the test site makes, its reasons asked for in the
// log so that an expired token is told from an invalid one.
const std::string kCountedIni =
    "[KAVRO]\n"
    "PubKey=e2e-key\n"
    "EncryptMode=2\n"
    "CommonExt=.css\n"
    "CommonAction=1\n"
    "MediaExt=.mp4\n"
    "PlayOnline=0\n"
    "Mediaaction=0\n"
    "SuperExt=.mdb\n"
    "SuperAction=1\n"
    "OpenSecurity=1\n"
    "UrlLength=200\n"
    "ReasonLog=1\n";

// A header of this text is swapped for a Referer of the server's own page when sent.
constexpr const char* kSameHost = "{same-host}";
// The one decision that may change between sending and judging; see Send.
constexpr const char* kValidDecision = "media pass token-valid";

// A request and the decision the filter makes of it: "CLASS RESULT REASON".
// "{token:M}" in the target is the token of the minute M minutes from the
// moment it is sent; kSameHost as a header is a Referer of the site.
struct Visit {
    const char* name;
    std::string target;
    std::vector<std::string> headers;
    const char* decision;
};

// Built once and shared by every client thread; function-local static initialisation is
// thread-safe, and nothing writes to it after.
const std::vector<Visit>& Visits() {
    static const std::vector<Visit> visits = {
        {"page", "/index.html", {}, "none pass no-class"},
        {"same-host style sheet", "/style.css", {kSameHost}, "common pass same-host-referer"},
        {"hotlinked style sheet",
         "/style.css",
         {"Referer: http://elsewhere.test/page.html"},
         "common refuse foreign-referer"},
        {"super class", "/data.mdb", {kSameHost}, "super refuse super-class"},
        {"query too long", "/index.html?" + std::string(201, 'q'), {}, "none refuse query-too-long"},
        {"media without a token", "/media/clip.mp4", {}, "media refuse token-missing"},
        {"media with a token of now", "/media/clip.mp4?kavro={token:0}", {}, kValidDecision},
        {"media with an expired token",
         "/media/clip.mp4?kavro={token:-2}",
         {},
         "media refuse token-expired"},
        {"media with an invalid token",
         "/media/clip.mp4?kavro=" + std::string(32, '0'),
         {},
         "media refuse token-invalid"},
    };
    return visits;
}

// What the requests sent should have been counted as.
struct Tally {
    // Keys are the Visit decision text, read back by Expected as three words.
    std::map<std::string, uint64_t> decisions;  // by "CLASS RESULT REASON"
    uint64_t requests = 0;
    uint64_t connections = 0;
    uint64_t bytes = 0;
    // The key is the status divided by 100, e.g. 404 gives 4.
    std::map<long, uint64_t> statusClasses;  // 2 for 2xx

    // Merges a thread's own tally, so threads need the lock only once each.
    void Add(const Tally& other) {
        for (const auto& [decision, count] : other.decisions)
            decisions[decision] += count;
        for (const auto& [status, count] : other.statusClasses)
            statusClasses[status] += count;
        requests += other.requests;
        connections += other.connections;
        bytes += other.bytes;
    }
};

// "name value" for every sample of an exposition.
std::map<std::string, uint64_t> Samples(const std::string& text) {
    std::map<std::string, uint64_t> samples;
    for (const std::string& line : SampleLines(text)) {
        // The value follows the last space, so a space inside a label value stays in the name;
        // stoull throws on a value that is not a number.
        const size_t space = line.rfind(' ');
        samples[line.substr(0, space)] = std::stoull(line.substr(space + 1));
    }
    return samples;
}

std::string ResolvedPath(const std::string& path) {
    char resolved[PATH_MAX];
    // Falls back to the path as given when it cannot be resolved; the expected filter label is the
    // path with links resolved.
    return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

class ServeMetricsTest : public ::testing::Test {
  protected:
    ServeMetricsTest() : site_(kCountedIni) {}

    void SetUp() override {
        // Skipping here leaves started_ false, so TearDown stops nothing.
        if (!kCounting) GTEST_SKIP() << "built without counting";
        std::vector<std::string> arguments = site_.Arguments();
        // Port 0 lets the system choose a free port, which the server reports on its output.
        arguments.insert(arguments.end(), {"--quiet", "--metrics-listen", "127.0.0.1:0"});
        ASSERT_TRUE(server_.Start(arguments)) << server_.Output() << server_.Errors();
        started_ = true;
        constexpr std::string_view kMetricsOn = "metrics on ";
        // The line reporting the metrics URL ends in "/metrics"; the URL is cut from after
        // "metrics on " up to that line's end.
        ASSERT_TRUE(server_.WaitForOutput("/metrics\n")) << server_.Output();
        const std::string out = server_.Output();
        const size_t at = out.find(kMetricsOn) + kMetricsOn.size();
        metricsUrl_ = out.substr(at, out.find('\n', at) - at);
        ASSERT_TRUE(metricsUrl_.starts_with("http://127.0.0.1:")) << out;
        // Kept to build the filter label the counts must carry.
        filter_ = ResolvedPath(site_.tree.File("filter/qelmor.so"));
    }

    void TearDown() override {
        // A failed or skipped start leaves no process to stop.
        if (started_) {
            EXPECT_EQ(server_.Stop(), 0) << server_.Errors();
        }
    }

    std::string Token(int minutes) const {
        // The token is the MD5 of the video key, the client's address and the clock texts of the
        // chosen minute, e.g. -2 for two minutes ago.
        const ClockTexts texts = ClockTextsAt(system_clock::now() + std::chrono::minutes(minutes));
        return Md5Hex(kVideoKey + std::string("127.0.0.1") + texts.date + texts.hour +
                      texts.minute);
    }

    // Sends `visit` and tallies what the server should count of it.
    void Send(HttpClient& client, const Visit& visit, Tally& tally) {
        std::string target = visit.target;
        // "{token:-2}" is replaced through its closing brace; stoi reads "-2" and stops at the
        // brace.
        if (const size_t at = target.find("{token:"); at != std::string::npos) {
            const size_t end = target.find('}', at);
            target.replace(at, end + 1 - at, Token(std::stoi(target.substr(at + 7))));
        }
        HttpRequest request{server_.Url(target)};
        for (const std::string& header : visit.headers)
            request.headers.push_back(header == kSameHost ? "Referer: " + server_.Url("/index.html")
                                                          : header);
        const HttpResponse response = client.Send(request);
        EXPECT_EQ(response.curlCode, 0) << visit.name;
        // ReasonLog tells the log, never the client.
        EXPECT_EQ(response.Header("x-qelmor-reason"), "") << visit.name;
        std::string decision = visit.decision;
        // A token of the minute that turned on its way was a minute old
        // when the filter judged it.
        if (decision == kValidDecision && response.body != kVideoClip)
            decision = "media refuse token-expired";
        ++tally.decisions[decision];
        ++tally.requests;
        ++tally.statusClasses[response.status / 100];
        // Zero when the request reused a kept-alive connection, so connections can be fewer than
        // requests.
        tally.connections += uint64_t(response.connects);
        // The sent-bytes count must equal the bodies alone, as HEAD and error bodies are counted
        // by what arrived.
        tally.bytes += response.body.size();
    }

    std::map<std::string, uint64_t> Scrape() {
        HttpClient client;
        const HttpResponse response = client.Get(metricsUrl_);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.Header("content-type"), kExpositionType);
        return Samples(response.body);
    }

    // The counts once every request sent is counted: a request is counted
    // as it is logged, after its response is all sent.
    std::map<std::string, uint64_t> ScrapeWhenCounted(uint64_t requests) {
        // Polls every 20 ms until the status counts add up to at least requests, or 10 s pass; it
        // then returns what it saw, so a shortfall shows as a failed comparison.
        std::map<std::string, uint64_t> samples;
        const auto until = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            samples = Scrape();
            uint64_t counted = 0;
            for (const auto& [name, value] : samples) {
                if (name.starts_with("qelmor_serve_requests_total{")) counted += value;
            }
            if (counted >= requests || std::chrono::steady_clock::now() > until) return samples;
            std::this_thread::sleep_for(20ms);
        }
    }

    // Every sample the server should show after `tally`.
    std::map<std::string, uint64_t> Expected(const Tally& tally, uint64_t accepted,
                                             uint64_t refused = 0) const {
        // Decisions and registrations carry the filter label; connections, requests and sent bytes
        // do not.
        const std::string filter = "filter=\"" + filter_ + "\"";
        std::map<std::string, uint64_t> samples;
        for (const auto& [decision, count] : tally.decisions) {
            std::istringstream words(decision);
            std::string fileClass, result, reason;
            words >> fileClass >> result >> reason;
            samples["qelmor_decisions_total{" + filter + ",class=\"" + fileClass +
                    "\",result=\"" + result + "\",reason=\"" + reason + "\"}"] = count;
        }
        // A zero registration count has no series, as in the exposition, so it must be absent here
        // too.
        if (accepted > 0)
            samples["qelmor_registrations_total{" + filter + ",result=\"accepted\"}"] = accepted;
        if (refused > 0)
            samples["qelmor_registrations_total{" + filter + ",result=\"refused\"}"] = refused;
        samples["qelmor_serve_connections_total"] = tally.connections;
        for (const auto& [status, count] : tally.statusClasses)
            samples["qelmor_serve_requests_total{status=\"" + std::to_string(status) + "xx\"}"] =
                count;
        samples["qelmor_serve_sent_bytes_total"] = tally.bytes;
        return samples;
    }

    Site site_;
    ServeProcess server_;
    bool started_ = false;
    std::string metricsUrl_;
    std::string filter_;
};

TEST_F(ServeMetricsTest, CountsEqualAKnownSetOfRequests) {
    // Before any request, only the filter's registration at start is counted, and connections and
    // bytes show 0.
    EXPECT_EQ(Scrape(), Expected(Tally{}, 1));

    Tally tally;
    HttpClient client;
    // Two rounds count each decision twice, and the second reuses the client's connection.
    for (int round = 0; round < 2; ++round) {
        for (const Visit& visit : Visits())
            Send(client, visit, tally);
    }
    EXPECT_EQ(ScrapeWhenCounted(tally.requests), Expected(tally, 1));
}

TEST_F(ServeMetricsTest, OnlyGetMetricsIsAnsweredThere) {
    const struct {
        const char* name;
        std::string url;
        const char* method;
        long status;
    } cases[] = {
        {"the metrics", metricsUrl_, "GET", 200},
        {"with a query", metricsUrl_ + "?name[]=x", "GET", 200},
        {"their head", metricsUrl_, "HEAD", 200},
        {"posted to", metricsUrl_, "POST", 404},
        {"the root", metricsUrl_.substr(0, metricsUrl_.rfind('/') + 1), "GET", 404},
        {"a longer path", metricsUrl_ + "x", "GET", 404},
        {"a folder of that name", metricsUrl_ + "/", "GET", 404},
        {"a file of the site", metricsUrl_.substr(0, metricsUrl_.rfind('/')) + "/index.html",
         "GET", 404},
        // The public listener knows nothing of them.
        {"on the public port", server_.Url("/metrics"), "GET", 404},
    };
    HttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request{c.url};
        request.method = c.method;
        const HttpResponse response = client.Send(request);
        EXPECT_EQ(response.status, c.status);
        // Only a GET answered 200 carries the exposition; HEAD gets the status and type without
        // the body.
        const bool exposition =
            response.body.find("# TYPE qelmor_decisions_total counter\n") != std::string::npos;
        EXPECT_EQ(exposition, c.status == 200 && std::string(c.method) == "GET") << response.body;
        if (c.status == 200) {
            EXPECT_EQ(response.Header("content-type"), kExpositionType);
        }
    }
}

// The counts belong to the server: a reload of the settings, taken or
// refused, keeps them, and is counted itself.
TEST_F(ServeMetricsTest, CountsSurviveReloads) {
    Tally tally;
    HttpClient client;
    const auto visitAll = [&] {
        for (const Visit& visit : Visits())
            Send(client, visit, tally);
    };
    // The first visits, before any reload, must still be counted after it.
    visitAll();

    // The settings are unchanged, so the filter registers again and accepted becomes 2.
    kill(server_.Pid(), SIGHUP);
    ASSERT_TRUE(server_.WaitForOutput("SIGHUP: the filter registered again")) << server_.Output();
    visitAll();
    EXPECT_EQ(ScrapeWhenCounted(tally.requests), Expected(tally, 2));

    // A mistyped key, which the filter refuses: refused becomes 1 while the settings in force and
    // all counts stay.
    site_.tree.Write("filter/KAVRO.ini", "[KAVRO]\nSuperExtt=.mdb\n");
    kill(server_.Pid(), SIGHUP);
    // The refusal is only told on standard error, so it is polled for up to 10 s.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (server_.Errors().find("the settings in force stay") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(server_.Errors().find("the settings in force stay"), std::string::npos)
        << server_.Errors();
    visitAll();
    EXPECT_EQ(ScrapeWhenCounted(tally.requests), Expected(tally, 2, 1));
}

TEST_F(ServeMetricsTest, CountsStayExactUnderConcurrentClients) {
    // 6 clients of 150 requests each make 900 requests.
    constexpr int kClients = 6;
    constexpr int kRequestsEach = 150;
    std::mutex mutex;
    Tally tally;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            HttpClient client;
            Tally own;
            for (int i = 0; i < kRequestsEach; ++i)
                Send(client, Visits()[size_t(i * 5 + c) % Visits().size()], own);
            // Each client merges its own tally once, after all its requests.
            std::lock_guard lock(mutex);
            tally.Add(own);
        });
    }
    for (std::thread& client : clients)
        client.join();
    ASSERT_EQ(tally.requests, uint64_t(kClients * kRequestsEach));

    const std::map<std::string, uint64_t> samples = ScrapeWhenCounted(tally.requests);
    // Each request sent must have exactly one decision, so the decision counts add up to the
    // requests.
    uint64_t decided = 0;
    for (const auto& [name, value] : samples) {
        if (name.starts_with("qelmor_decisions_total{")) decided += value;
    }
    EXPECT_EQ(decided, tally.requests);
    EXPECT_EQ(samples, Expected(tally, 1));
}

}  // namespace
}  // namespace qelmor::serve::testing
