/*
 * Runs the shared table of policy cases through two hosts: the built qelmor.so through its
 * exported entry point, and the same policy linked in, which also reports the deciding step. Each
 * host is a CaseHost of callbacks (configure, run, token, minuteOfDay) that RunPolicyCase drives,
 * and an empty string back means the case held. Further tests check how paths are cut the way
 * Windows opens them, that the host gate reads only the host on other notifications, and that
 * concurrent decisions and re-registrations agree with single-thread ones.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filter/FilterConfig.h"
#include "filter/IsapiAdapter.h"
#include "filter/UrlMapPolicy.h"
#include "tests/filter/TestHelpers.h"
#include "tests/support/PolicyCases.h"

namespace qelmor::testing {
namespace {

// The name Windows opens: the leaf loses a stream suffix, then trailing dots
// and blanks; folders keep theirs.
TEST(PathAsWindowsOpensTest, LeafWithoutStreamAndTrailingDotsAndBlanks) {
    // Lead bytes 0x81 to 0xFE: in the last case the colon after 0x81 is the second byte of a
    // double-byte character, not a stream separator, so the path comes back whole.
    LeadByteSet gbk;
    gbk.AddRange(0x81, 0xFE);
    const struct {
        const char* name;
        std::string path;
        std::string opened;
        bool doubleByte = false;
    } cases[] = {
        {"plain", "/srv/www/film.mp4", "/srv/www/film.mp4"},
        {"trailing blank", "/srv/www/film.mp4 ", "/srv/www/film.mp4"},
        {"dots and blanks", "/srv/www/film.mp4. . ", "/srv/www/film.mp4"},
        {"main stream", "/srv/www/film.mp4::$DATA", "/srv/www/film.mp4"},
        {"named stream, Windows path", "C:\\site\\film.mp4:x:$DATA", "C:\\site\\film.mp4"},
        {"blank before the stream", "/srv/www/film.mp4 ::$DATA", "/srv/www/film.mp4"},
        {"colon in a folder", "/srv/a:b/film.mp4", "/srv/a:b/film.mp4"},
        {"no folder, stream only", ":x", ""},
        {"leaf of dots", "/srv/www/..", "/srv/www/"},
        {"colon after a lead byte", "/srv/\x81:.mp4", "/srv/\x81:.mp4", true},
    };
    // Other cases use an empty LeadByteSet, so every byte counts alone. For example, "film.mp4
    // ::$DATA" loses its stream first and then its blank, and "/srv/www/.." loses its whole leaf,
    // leaving "/srv/www/".
    for (const auto& c : cases) {
        const LeadByteSet leads = c.doubleByte ? gbk : LeadByteSet{};
        EXPECT_EQ(std::string(PathAsWindowsOpens(c.path, leads)), c.opened) << c.name;
    }
}

// gtest builds parameter names from this, so each case name must be unique and made only of
// letters, digits and '_'.
std::string CaseName(const ::testing::TestParamInfo<PolicyCase>& info) {
    return info.param.name;
}

// The real qelmor.so, registered anew for each case's KAVRO.ini.
CaseHost SharedLibraryHost(InstalledFilter& filter, FilterLibrary& library) {
    // The lambdas hold filter and library by reference, so the CaseHost must not outlive them;
    // both callers keep them in the same scope.
    CaseHost host;
    // Registration is repeated for each case's ini, and its result is returned, so a case can
    // expect a KAVRO.ini to be rejected.
    host.configure = [&](const std::string& ini) {
        filter.WriteIni(ini);
        HTTP_FILTER_VERSION version{};
        return library.Register(version) != 0;
    };
    // step is left unset: the exported entry point does not say which step decided.
    host.run = [&](FakeRequest& request, std::optional<PolicyStep>&) {
        return library.Run(request);
    };
    host.token = TokenNow;
    host.minuteOfDay = MinuteOfDayNow;
    return host;
}

// The same policy linked in, which also tells which step decided.
CaseHost InProcessHost(TempFolder& folder, FilterConfig& config) {
    CaseHost host;
    // The config is reset to a fresh object before each load, and this configure always reports
    // success.
    host.configure = [&](const std::string& ini) {
        folder.Write("KAVRO.ini", ini);
        config = FilterConfig{};
        LoadFilterConfig(config, folder.File("KAVRO.ini"));
        return true;
    };
    // RunRequest calls back once per notification, so step ends up holding the step of the last
    // notification that ran.
    host.run = [&](FakeRequest& request, std::optional<PolicyStep>& step) {
        return RunRequest(request, [&](HTTP_FILTER_CONTEXT* context, uint32_t type, void* map) {
            const Decision decision = FilterNotification(
                context, type, map, config, CurrentLocale(), ClockReading(ReadTokenClock));
            step = decision.step;
            return decision.status;
        });
    };
    host.token = TokenNow;
    host.minuteOfDay = MinuteOfDayNow;
    return host;
}

class PolicyTableTest : public ::testing::TestWithParam<PolicyCase> {};

// Each parameter gets its own installed library, so registrations from one case do not reach the
// next.
TEST_P(PolicyTableTest, ThroughTheExportedEntryPoint) {
    InstalledFilter filter;
    FilterLibrary library(filter.libraryPath);
    ASSERT_TRUE(library.Loaded()) << library.Error();
    EXPECT_EQ(RunPolicyCase(GetParam(), SharedLibraryHost(filter, library)), "");
}

TEST_P(PolicyTableTest, InProcessWithDecidingStep) {
    TempFolder folder;
    FilterConfig config;
    EXPECT_EQ(RunPolicyCase(GetParam(), InProcessHost(folder, config)), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, PolicyTableTest, ::testing::ValuesIn(AllPolicyCases()), CaseName);

// The host gate reads the host before it looks at the notification type.
TEST(PolicyGateTest, OtherNotificationReadsOnlyTheHost) {
    // SF_NOTIFY_LOG is passed untouched even for the .exe that SuperExt=.exe would divert, and the
    // Referer that is offered must never be read: variablesRead must hold HTTP_HOST alone.
    InstalledFilter filter;
    filter.WriteIni("[KAVRO]\nSuperExt=.exe\n");
    FilterLibrary library(filter.libraryPath);
    ASSERT_TRUE(library.Loaded()) << library.Error();
    HTTP_FILTER_VERSION version{};
    ASSERT_TRUE(library.Register(version));
    FakeRequest request;
    request.variables = {{"HTTP_HOST", "a.test"}, {"HTTP_REFERER", "http://b.test/"}};
    request.physicalPath = "/srv/x.exe";
    request.notificationType = SF_NOTIFY_LOG;
    EXPECT_EQ(library.Run(request), SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_EQ(request.variablesRead, std::vector<std::string>{"HTTP_HOST"});
}

// The whole outcome of one request; the defaulted == compares all three fields.
struct Observed {
    uint32_t status;
    std::string written;
    std::string path;
    bool operator==(const Observed&) const = default;
};

// Eight threads decide the same mixed table at once, through one loaded
// library, and must agree with the single-thread answers.
TEST(PolicyConcurrencyTest, EightThreadsAgreeWithOneThread) {
    InstalledFilter filter;
    FilterLibrary library(filter.libraryPath);
    ASSERT_TRUE(library.Loaded()) << library.Error();
    CaseHost host = SharedLibraryHost(filter, library);

    // Only cases whose config key is "secret" are kept, and the library is configured once with
    // the first one's ini, so these cases are assumed to share it; more than 40 are required.
    std::vector<const PolicyCase*> cases;
    for (const PolicyCase& c : AllPolicyCases()) {
        if (std::string_view(c.config->key) == "secret") cases.push_back(&c);
    }
    ASSERT_GT(cases.size(), 40u);
    ASSERT_TRUE(host.configure(cases.front()->config->ini));

    // Tokens depend on the minute. If the minute turns between the single-thread answers and the
    // end of the threads, the attempt is discarded and made again, up to three times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int minute = MinuteOfDayNow();
        std::vector<FakeRequest> requests;
        std::vector<Observed> expected;
        for (const PolicyCase* c : cases) {
            requests.push_back(BuildRequest(*c, host));
            // The baseline runs on a copy, so requests keeps untouched requests for the threads to
            // copy.
            FakeRequest request = requests.back();
            const uint32_t status = library.Run(request);
            expected.push_back({status, request.written, request.finalPath});
        }

        constexpr int kThreads = 8;
        constexpr int kRounds = 20;
        std::vector<std::string> failures(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < kRounds; ++round) {
                    for (size_t i = 0; i < requests.size(); ++i) {
                        // Each thread starts 7 cases further on, so different cases run at the
                        // same moment; with 50 cases, thread 2 starts at case 14.
                        const size_t k = (i + size_t(t) * 7) % requests.size();
                        FakeRequest request = requests[k];
                        const uint32_t status = library.Run(request);
                        if (!(Observed{status, request.written, request.finalPath} ==
                              expected[k])) {
                            // Each thread writes only its own slot, so no lock is needed; only the
                            // last mismatching case is kept.
                            failures[size_t(t)] = cases[k]->name;
                        }
                    }
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        if (MinuteOfDayNow() != minute) continue;
        for (int t = 0; t < kThreads; ++t)
            EXPECT_EQ(failures[size_t(t)], "") << "thread " << t;
        return;
    }
    FAIL() << "the minute changed during every attempt";
}

// A server registers the filter again (a reload) while requests run. Each
// request must be decided by one whole configuration, the old or the new,
// never a mixture or a configuration half replaced.
TEST(PolicyConcurrencyTest, RegistrationWhileEightThreadsDecide) {
    InstalledFilter filter;
    FilterLibrary library(filter.libraryPath);
    ASSERT_TRUE(library.Loaded()) << library.Error();
    // Title and Alert belong together; the block page shows both.
    const std::string configs[] = {
        "[KAVRO]\nSuperExt=.exe\nTitle=" + std::string(200, 'A') + "\nAlert=alert-of-A\n",
        "[KAVRO]\nSuperExt=.exe\nTitle=" + std::string(180, 'B') + "\nAlert=alert-of-B\n",
    };
    // A page is whole when it holds exactly one configuration's Title and Alert and none of the
    // other's; a mixture fails both branches.
    const auto whole = [&](const std::string& page) {
        const bool a = page.find(std::string(200, 'A')) != std::string::npos;
        const bool b = page.find(std::string(180, 'B')) != std::string::npos;
        return (a && !b && page.find("alert-of-A") != std::string::npos &&
                page.find("alert-of-B") == std::string::npos) ||
               (b && !a && page.find("alert-of-B") != std::string::npos &&
                page.find("alert-of-A") == std::string::npos);
    };
    HTTP_FILTER_VERSION version{};
    filter.WriteIni(configs[0]);
    ASSERT_NE(library.Register(version), 0);

    constexpr int kThreads = 8;
    constexpr int kRegistrations = 200;
    // Relaxed order is enough: done only ends the loops, and join orders everything written before
    // the results are read.
    std::atomic<bool> done{false};
    std::vector<std::string> failures(kThreads);
    std::vector<int> decided(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!done.load(std::memory_order_relaxed)) {
                FakeRequest request;
                request.recordReads = false;
                request.variables["HTTP_HOST"] = "www.example.test";
                request.physicalPath = "/srv/www/setup.exe";
                const uint32_t status = library.Run(request);
                // Under either configuration the .exe must be diverted with a whole page; the
                // first 300 bytes are kept as the failure.
                if (status != SF_STATUS_REQ_FINISHED || !whole(request.written)) {
                    failures[size_t(t)] = "status " + std::to_string(status) + ", wrote " +
                                          request.written.substr(0, 300);
                }
                ++decided[size_t(t)];
            }
        });
    }
    int registered = 0;
    // Starting at 1 makes the first re-registration configs[1], since configs[0] is already in
    // force; the two then alternate, 200 times.
    for (int i = 1; i <= kRegistrations; ++i) {
        filter.WriteIni(configs[i % 2]);
        registered += library.Register(version) != 0 ? 1 : 0;
    }
    done = true;
    for (auto& thread : threads)
        thread.join();
    // Every registration must succeed, and every thread must have decided at least one request.
    EXPECT_EQ(registered, kRegistrations);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[size_t(t)], "") << "thread " << t;
        EXPECT_GT(decided[size_t(t)], 0) << "thread " << t;
    }
}

}  // namespace
}  // namespace qelmor::testing
