// A signing key rolled while a client streams: links of the old key are
// taken throughout, those of the new one from the reload on, and the old
// key is refused only once PubKeyOld is gone. On each host, through its own
// reload.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/Hosts.h"
#include "tests/e2e/Scenarios.h"
#include "tests/support/LinkSigner.h"

namespace qelmor::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKeyA = kRetiringLinkKey;
constexpr const char* kKeyB = kLinkKey;
constexpr const char* kSegment = "/media/film/seg1.ts";

// A request of the stream: its status, and the reason of a refusal.
struct Refusal {
    long status = 0;
    std::string reason;
    bool newKey = false;
};

// KAVRO.ini replaced whole, as an operator's deployment does, so that no
// reload reads it half written.
void WriteSettings(const SiteFolder& site, const std::string& ini) {
    const std::filesystem::path file =
        std::filesystem::path(site.Filter()).parent_path() / "KAVRO.ini";
    const std::filesystem::path next = file.string() + ".next";
    std::ofstream(next) << ini;
    std::filesystem::rename(next, file);
}

std::string LinkOf(const std::string& key) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const int64_t expires = std::chrono::duration_cast<std::chrono::seconds>(now).count() + 3600;
    return testing::OracleSignedLink(key, expires, "/media/film/", "");
}

bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return done();
}

// Starts `host` on a site whose only key is A, rolls to B with A kept as
// PubKeyOld while one client on one kept-alive connection asks as fast as
// it goes (with links of A, and of B once the reload is done), then
// retires A.
void RollTheKey(Host& host) {
    SiteFolder site(Layout(SiteKind::Signed));
    WriteSettings(site, SignedLinksIni(kKeyA, ""));
    std::string error;
    ASSERT_TRUE(host.Start(site, error)) << error;
    const std::string url =
        "http://127.0.0.1:" + std::to_string(host.Port()) + kSegment + "?kavro=";
    const std::string segment = Layout(SiteKind::Signed).files.at("media/film/seg1.ts");
    const std::string linkA = LinkOf(kKeyA), linkB = LinkOf(kKeyB);

    std::atomic<bool> rolled{false}, stop{false};
    std::atomic<int> requests{0}, afterRoll{0}, withB{0};
    std::vector<Refusal> refusals;  // the client's own until it is joined
    std::thread client([&] {
        HttpClient http;
        for (int i = 0; !stop; ++i) {
            const bool useB = rolled && i % 2 == 0;
            const HttpResponse response = http.Get(url + (useB ? linkB : linkA));
            if (response.status != 200 || response.body != segment) {
                refusals.push_back({response.status, response.Header("x-qelmor-reason"), useB});
            }
            ++requests;
            if (rolled) ++afterRoll;
            if (useB) ++withB;
        }
    });
    // Stops the client however the test leaves.
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joiner() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } joiner{stop, client};

    EXPECT_TRUE(WaitUntil([&] { return requests >= 100; }));
    WriteSettings(site, SignedLinksIni(kKeyB, kKeyA));
    EXPECT_EQ(host.ReloadSettings(), "");
    rolled = true;
    EXPECT_TRUE(WaitUntil([&] { return afterRoll >= 200; }));
    stop = true;
    client.join();

    EXPECT_GT(requests, 100);
    EXPECT_GE(withB, 100);
    EXPECT_EQ(refusals.size(), 0u)
        << "first refusal: status " << refusals.front().status << ", reason "
        << refusals.front().reason << ", key " << (refusals.front().newKey ? "B" : "A");

    // A retired: its links are refused, B's still taken.
    WriteSettings(site, SignedLinksIni(kKeyB, ""));
    EXPECT_EQ(host.ReloadSettings(), "");
    HttpClient http;
    const HttpResponse old = http.Get(url + linkA);
    EXPECT_EQ(old.status, 403);
    EXPECT_EQ(old.Header("x-qelmor-reason"), "token-unknown-key");
    const HttpResponse current = http.Get(url + linkB);
    EXPECT_EQ(current.status, 200);
    EXPECT_EQ(current.body, segment);

    EXPECT_EQ(host.Problems(), "");
    if (::testing::Test::HasFailure()) std::cerr << host.Logs() << "\n";
    EXPECT_EQ(host.Stop(), "");
}

TEST(KeyRoll, OnQelmorServeRefusesNoRequest) {
    RollTheKey(*MakeServeHost());
}

TEST(KeyRoll, OnNginxRefusesNoRequest) {
    const std::string unavailable = NginxUnavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    RollTheKey(*MakeNginxHost());
}

}  // namespace
}  // namespace qelmor::e2e
