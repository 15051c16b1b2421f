// The nginx module's counters, read back through "qelmor_metrics" as
// Prometheus reads them: every decision under its class, result and reason,
// each filter copy under its own series set, through reloads, and exact
// when two workers take concurrent clients.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/e2e/Hosts.h"
#include "tests/e2e/Scenarios.h"
#include "tests/hosttest/VideoSite.h"

namespace qelmor::e2e {
namespace {

using namespace std::chrono_literals;

struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;
    uint64_t value = 0;
};

// The samples of an exposition in the text format; what breaks the format
// (a sample without HELP and TYPE before it, a label value badly escaped, a
// line without its end) in `fault`.
std::vector<Sample> ParseExposition(const std::string& text, std::string& fault) {
    std::vector<Sample> samples;
    std::map<std::string, int> described;  // 1: HELP, 2: and TYPE counter
    if (!text.ends_with('\n')) fault += "the exposition does not end with a newline\n";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("# HELP ")) {
            described[line.substr(7, line.find(' ', 7) - 7)] |= 1;
            continue;
        }
        if (line.starts_with("# TYPE ")) {
            if (line.ends_with(" counter")) described[line.substr(7, line.find(' ', 7) - 7)] |= 2;
            continue;
        }
        Sample sample;
        const size_t brace = line.find('{');
        if (brace == std::string::npos) {
            fault += "a sample without labels: " + line + "\n";
            continue;
        }
        sample.name = line.substr(0, brace);
        if (described[sample.name] != 3) fault += "no HELP and TYPE before " + line + "\n";
        size_t at = brace + 1;
        while (at < line.size() && line[at] != '}') {
            const size_t equals = line.find("=\"", at);
            if (equals == std::string::npos) break;
            const std::string name = line.substr(at, equals - at);
            std::string value;
            at = equals + 2;
            for (; at < line.size() && line[at] != '"'; ++at) {
                if (line[at] != '\\') {
                    value += line[at];
                    continue;
                }
                const char escaped = ++at < line.size() ? line[at] : '?';
                if (escaped == 'n') {
                    value += '\n';
                } else if (escaped == '\\' || escaped == '"') {
                    value += escaped;
                } else {
                    fault += "a bad escape in " + line + "\n";
                }
            }
            sample.labels[name] = value;
            at += 1;
            if (at < line.size() && line[at] == ',') ++at;
        }
        if (at >= line.size() || line.compare(at, 2, "} ") != 0) {
            fault += "labels not closed in " + line + "\n";
            continue;
        }
        sample.value = std::stoull(line.substr(at + 2));
        samples.push_back(sample);
    }
    return samples;
}

// "class/result/reason", as the expectations are written.
using Counts = std::map<std::string, uint64_t>;

struct Reading {
    Counts decisions;      // of the filter asked for
    Counts registrations;  // "accepted", "refused"
    Counts others;         // decisions of the other filters, "filter|class/result/reason"
};

Reading ReadingFor(const std::vector<Sample>& samples, const std::string& filter) {
    Reading reading;
    for (const Sample& sample : samples) {
        const auto label = [&](const char* name) {
            const auto found = sample.labels.find(name);
            return found == sample.labels.end() ? std::string("?") : found->second;
        };
        if (sample.name == "qelmor_registrations_total") {
            if (label("filter") == filter) reading.registrations[label("result")] += sample.value;
            continue;
        }
        EXPECT_EQ(sample.name, "qelmor_decisions_total");
        const std::string key = label("class") + "/" + label("result") + "/" + label("reason");
        if (label("filter") == filter) {
            reading.decisions[key] += sample.value;
        } else {
            reading.others[label("filter") + "|" + key] += sample.value;
        }
    }
    return reading;
}

// Named, so that requests for 127.0.0.1 reach the site rather than a server
// a test adds before it.
const std::string kMetricsLocation =
    "        server_name 127.0.0.1;\n"
    "        location = /metrics { qelmor_metrics; allow 127.0.0.1; deny all; }\n";

struct Request {
    const char* name;
    std::string target;
    std::vector<std::string> headers;
    std::string counted;  // "class/result/reason"
};

// The Video site's requests on `port`, one decision each, through every
// class.
std::vector<Request> KnownRequests(int port) {
    const std::string player = "User-Agent: NSPlayer/9.0";
    const std::string token = "?kavro=" + VideoToken("127.0.0.1");
    return {
        {"page", "/index.html", {}, "none/pass/no-class"},
        {"style sheet for a page of the site", "/style.css",
         {"Referer: http://127.0.0.1:" + std::to_string(port) + "/index.html"},
         "common/pass/same-host-referer"},
        {"hotlinked style sheet", "/style.css", {"Referer: http://elsewhere.test/"},
         "common/refuse/foreign-referer"},
        {"clip without a token", "/media/clip.mp4", {player}, "media/refuse/token-missing"},
        {"clip with its token", "/media/clip.mp4" + token, {player}, "media/pass/token-valid"},
        {"clip with a wrong token", "/media/clip.mp4?kavro=" + std::string(32, '0'), {player},
         "media/refuse/token-invalid"},
        {"clip in a browser", "/media/clip.mp4" + token, {"User-Agent: Mozilla/5.0"},
         "media/refuse/not-player-agent"},
        {"download without a token", "/files/guide.zip", {}, "advanced/refuse/token-missing"},
        {"database", "/data.mdb", {}, "super/refuse/super-class"},
        {"query too long", "/index.html?q=" + std::string(250, 'a'), {},
         "none/refuse/query-too-long"},
    };
}

class NginxMetrics : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string unavailable = NginxUnavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        if (!QELMOR_NGINX_COUNTING) GTEST_SKIP() << "the module is built without counting";
        site_ = std::make_unique<SiteFolder>(Layout(SiteKind::Video));
        // Counting needs neither ReasonHeader nor ReasonLog.
        WriteSettings(kVideoIni);
    }

    void TearDown() override {
        if (host_) {
            EXPECT_EQ(host_->Stop(), "");
        }
    }

    void WriteSettings(const std::string& ini) const {
        std::ofstream(std::filesystem::path(site_->Filter()).parent_path() / "KAVRO.ini") << ini;
    }

    void Start(const std::string& httpDirectives = {}) {
        host_ = std::make_unique<NginxHost>(httpDirectives, false, kMetricsLocation);
        std::string error;
        ASSERT_TRUE(host_->Start(*site_, error)) << error;
    }

    std::string Url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(host_->Port()) + target;
    }

    // Sends `request` `times` times, each on a connection of its own.
    void Send(const Request& request, int times) {
        HttpClient client;
        std::vector<std::string> headers = request.headers;
        headers.push_back("Connection: close");
        for (int i = 0; i < times; ++i) {
            const HttpResponse response = client.Get(Url(request.target), headers);
            EXPECT_NE(response.status, 0) << request.name;
        }
    }

    std::vector<Sample> Scrape() {
        const HttpResponse response = HttpClient().Get(Url("/metrics"));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
        std::string fault;
        std::vector<Sample> samples = ParseExposition(response.body, fault);
        EXPECT_EQ(fault, "") << response.body;
        return samples;
    }

    Reading Read() { return ReadingFor(Scrape(), site_->Filter()); }

    std::unique_ptr<SiteFolder> site_;
    std::unique_ptr<NginxHost> host_;
};

// Each known request sent a different number of times, so that a count in
// another's place shows; the page itself is never judged nor counted.
TEST_F(NginxMetrics, EachDecisionIsCountedUnderItsClassResultAndReason) {
    Start();
    const std::vector<Request> requests = KnownRequests(host_->Port());
    Counts expected;
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i].name);
        Send(requests[i], int(i) + 1);
        expected[requests[i].counted] += i + 1;
    }
    const Reading reading = Read();
    EXPECT_EQ(reading.decisions, expected);
    EXPECT_EQ(reading.registrations, (Counts{{"accepted", 1}}));
    EXPECT_EQ(reading.others, Counts{});
    EXPECT_EQ(Read().decisions, expected) << "a scrape was counted";
    EXPECT_EQ(host_->Problems(), "");
}

struct PageCase {
    const char* name;
    std::string method;
    long status;
    bool body;
};

TEST_F(NginxMetrics, PageAnswersGetAndHeadOnly) {
    Start();
    const PageCase cases[] = {
        {"GET", "GET", 200, true},
        {"HEAD", "HEAD", 200, false},
        {"POST", "POST", 405, false},
    };
    for (const PageCase& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request;
        request.url = Url("/metrics");
        request.method = c.method;
        const HttpResponse response = HttpClient().Send(request);
        EXPECT_EQ(response.status, c.status);
        // Before anything is counted: the two descriptions and the
        // registration.
        EXPECT_EQ(response.body.find("# TYPE qelmor_registrations_total counter\n") !=
                      std::string::npos,
                  c.body)
            << response.body;
    }
}

struct ReloadCase {
    const char* name;
    std::string ini;  // KAVRO.ini at the reload
    bool committed;   // nginx takes the new configuration
};

// The zone is handed to each configuration nginx commits with what it
// holds; one it rejects, after the forked check refused the file, registers
// nothing and counts nothing.
TEST_F(NginxMetrics, CountsSurviveReloads) {
    Start();
    const std::vector<Request> requests = KnownRequests(host_->Port());
    std::string rotated = kVideoIni;
    rotated.replace(rotated.find("PubKey=e2e-key"), 14, "PubKey=rotated-key");
    const ReloadCase cases[] = {
        {"reload", kVideoIni, true},
        {"reload of a file the filter refuses", " \n", false},
        {"reload with another key", rotated, true},
    };
    Counts expected;
    uint64_t accepted = 1;
    std::string emergencies;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const ReloadCase& c = cases[i];
        SCOPED_TRACE(c.name);
        Send(requests[i], 2);
        expected[requests[i].counted] += 2;
        WriteSettings(c.ini);
        if (c.committed) {
            ASSERT_EQ(host_->ReloadSettings(), "");
            ++accepted;
        } else {
            const size_t before = host_->ErrorLog().size();
            host_->Reload();
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (host_->ErrorLog().find("[emerg]", before) == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
            ASSERT_NE(host_->ErrorLog().find("[emerg]", before), std::string::npos);
        }
        // Counted by the workers of the configuration in force.
        Send(requests.back(), 1);
        expected[requests.back().counted] += 1;
        const Reading reading = Read();
        EXPECT_EQ(reading.decisions, expected);
        EXPECT_EQ(reading.registrations, (Counts{{"accepted", accepted}}));
    }
    // What went wrong is what the test did: the rejected reload.
    std::istringstream problems(host_->Stop());
    host_.reset();
    for (std::string line; std::getline(problems, line);) {
        if (line.find("[emerg]") == std::string::npos) ADD_FAILURE() << line;
    }
}

struct RegistrationCase {
    const char* name;
    int registrations;  // that the filter accepts, the check of the file included
    bool reload;
    Counts counted;
};

// The registration at each commit is counted, accepted or refused; the
// check of the file while the configuration is read is not.
TEST_F(NginxMetrics, RegistrationsAreCountedAtEachCommit) {
    const RegistrationCase cases[] = {
        {"refused at the start", 1, false, {{"refused", 1}}},
        {"accepted at the start", 2, false, {{"accepted", 1}}},
        {"refused at a reload", 3, true, {{"accepted", 1}, {"refused", 1}}},
    };
    for (const RegistrationCase& c : cases) {
        SCOPED_TRACE(c.name);
        site_ = std::make_unique<SiteFolder>(Layout(SiteKind::Video));
        std::filesystem::copy_file(QELMOR_RATIONED_FILTER_LIBRARY, site_->Filter(),
                                   std::filesystem::copy_options::overwrite_existing);
        std::ofstream(std::filesystem::path(site_->Filter()).parent_path() / "registrations")
            << c.registrations;
        Start();
        if (c.reload) {
            host_->Reload();
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (host_->ErrorLog().find("[alert]") == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(Read().registrations, c.counted);
        // The refusal is an alert, and the only problem.
        std::istringstream problems(host_->Stop());
        host_.reset();
        for (std::string line; std::getline(problems, line);) {
            if (line.find("refused to register") == std::string::npos) ADD_FAILURE() << line;
        }
    }
}

// Two workers take clients that connect at once; no add is lost.
TEST_F(NginxMetrics, CountsAreExactWithTwoWorkersAndConcurrentClients) {
    Start();
    const std::vector<Request> requests = KnownRequests(host_->Port());
    const Request& pass = requests[4];    // the clip with its token
    const Request& refuse = requests[8];  // the database
    constexpr int kClients = 6, kEach = 40;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] { Send(i % 2 ? pass : refuse, kEach); });
    }
    for (std::thread& client : clients)
        client.join();
    const uint64_t half = kClients / 2 * kEach;
    EXPECT_EQ(Read().decisions, (Counts{{pass.counted, half}, {refuse.counted, half}}));
    EXPECT_EQ(host_->Problems(), "");
}

// Each copy of the library its own series set, its path the filter label,
// escaped as the text format has it.
TEST_F(NginxMetrics, EachFilterCopyHasItsOwnSeries) {
    const TempDir second(WorkFolder(), "metrics-copy-");
    const std::string folder = "odd \"name\\";
    second.Copy(FilterLibrary(), folder + "/qelmor.so");
    second.Write(folder + "/KAVRO.ini", kVideoIni);
    second.Write("site/data.mdb", "secret");
    const std::string library = second.File(folder + "/qelmor.so");
    std::string quoted;
    for (const char c : library) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    Start("    server {\n        listen 127.0.0.1:{port};\n        server_name second.test;\n"
          "        root " + second.File("site") + ";\n        qelmor_filter \"" + quoted +
          "\";\n        qelmor on;\n    }\n");
    Send({"first", "/data.mdb", {}, ""}, 3);
    Send({"second", "/data.mdb", {"Host: second.test"}, ""}, 2);
    const std::vector<Sample> samples = Scrape();
    const Reading first = ReadingFor(samples, site_->Filter());
    EXPECT_EQ(first.decisions, (Counts{{"super/refuse/super-class", 3}}));
    EXPECT_EQ(first.others, (Counts{{library + "|super/refuse/super-class", 2}}));
    EXPECT_EQ(ReadingFor(samples, library).registrations, (Counts{{"accepted", 1}}));
    EXPECT_EQ(host_->Problems(), "");
}

// Past the copies the zone has room for, the rest count together under
// filter="overflow", and nginx says which.
TEST_F(NginxMetrics, CopiesPastTheRoomCountAsOverflow) {
    constexpr int kRoom = 64;  // the site's own copy is the first
    const TempDir copies(WorkFolder(), "metrics-copies-");
    std::string servers;
    for (int i = 1; i <= kRoom; ++i) {
        const std::string name = "copy" + std::to_string(i);
        copies.Copy(FilterLibrary(), name + "/qelmor.so");
        copies.Write(name + "/KAVRO.ini", kVideoIni);
        servers += "    server {\n        listen 127.0.0.1:{port};\n        server_name " + name +
                   ".test;\n        root " + site_->Root() + ";\n        qelmor_filter " +
                   copies.File(name + "/qelmor.so") + ";\n        qelmor on;\n    }\n";
    }
    Start(servers);
    const std::string last = copies.File("copy" + std::to_string(kRoom - 1) + "/qelmor.so");
    const std::string beyond = copies.File("copy" + std::to_string(kRoom) + "/qelmor.so");
    Send({"the last copy with room", "/data.mdb", {"Host: copy63.test"}, ""}, 2);
    Send({"the copy beyond", "/data.mdb", {"Host: copy64.test"}, ""}, 3);
    const std::vector<Sample> samples = Scrape();
    EXPECT_EQ(ReadingFor(samples, last).decisions, (Counts{{"super/refuse/super-class", 2}}));
    EXPECT_EQ(ReadingFor(samples, "overflow").decisions,
              (Counts{{"super/refuse/super-class", 3}}));
    EXPECT_EQ(ReadingFor(samples, "overflow").registrations, (Counts{{"accepted", 1}}));
    EXPECT_EQ(ReadingFor(samples, beyond).registrations, Counts{});
    EXPECT_NE(host_->ErrorLog().find("the decisions of the filter \"" + beyond +
                                     "\" are counted under filter=\"overflow\""),
              std::string::npos)
        << host_->ErrorLog();
    EXPECT_EQ(host_->Problems(), "");
}

}  // namespace
}  // namespace qelmor::e2e
