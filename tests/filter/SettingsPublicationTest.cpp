// Settings replaced by a registration are freed once no request can hold
// them, and never while one does.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "filter/SettingsPublication.h"

namespace qelmor {
namespace {

// Settings that say which registration made them, in two fields that must
// always agree, as a request's settings are always one whole registration.
std::string AlertOf(int number) {
    return std::string(64 + number % 7, char('a' + number % 26));
}

FilterSettings NumberedSettings(int number) {
    FilterSettings settings;
    settings.config.Title = "registration " + std::to_string(number);
    settings.config.Alert = AlertOf(number);
    return settings;
}

// The number of the registration that made `settings`; -1 when they are not
// one registration's whole.
int NumberOf(const FilterSettings& settings) {
    constexpr std::string_view kPrefix = "registration ";
    const std::string& title = settings.config.Title;
    if (title.compare(0, kPrefix.size(), kPrefix) != 0) return -1;
    const int number = std::stoi(title.substr(kPrefix.size()));
    return settings.config.Alert == AlertOf(number) ? number : -1;
}

// A run of registrations ('P'), requests that start ('H') and requests that
// end ('R', the earliest still running; 'L', the latest). After every step
// each running request still sees the settings it started with, whole, and
// those stay allocated; with no request running, a registration leaves
// only itself.
struct StepRun {
    const char* name;
    const char* steps;
};

const StepRun kRuns[] = {
    {"nothing published", ""},
    {"one registration", "P"},
    {"reloads with no request running", "PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP"},
    {"requests between reloads", "PHRPHRPHRPHRPHLP"},
    {"a request before the first registration", "HPPRP"},
    {"a request held across reloads", "PHPPPPPPPPRP"},
    {"two requests on the same settings", "PHHPPRPPLP"},
    {"two requests on different settings", "PHPHPPRPPLP"},
    {"ended in the order they started", "PHPHPHPRRRP"},
    {"ended latest first", "PHPHPHPLLLP"},
    {"one ends while the other runs on", "PHPHPPLPPPRP"},
    {"a request starting as the first ends", "PHPRHPPLP"},
};

TEST(SettingsPublicationTest, ReplacedSettingsGoOnceNoRequestHoldsThem) {
    for (const StepRun& run : kRuns) {
        SCOPED_TRACE(run.name);
        SettingsPublication publication;
        struct Running {
            std::unique_ptr<SettingsHold> hold;
            int number;  // of the registration in force when it started; 0: none
        };
        std::vector<Running> running;
        int published = 0;
        for (const char* step = run.steps; *step != '\0'; ++step) {
            const long at = step - run.steps;
            switch (*step) {
                case 'P':
                    PublishSettings(publication, NumberedSettings(++published));
                    break;
                case 'H':
                    running.push_back({std::make_unique<SettingsHold>(publication), published});
                    break;
                case 'R':
                    running.erase(running.begin());
                    break;
                case 'L':
                    running.pop_back();
                    break;
            }
            std::set<int> held;
            if (published > 0) held.insert(published);
            for (const Running& request : running) {
                const FilterSettings* settings = request.hold->Settings();
                if (request.number == 0) {
                    EXPECT_EQ(settings, nullptr) << "nothing was published when it started";
                    continue;
                }
                ASSERT_NE(settings, nullptr) << "step " << at;
                EXPECT_EQ(NumberOf(*settings), request.number)
                    << "a request's settings changed under it at step " << at;
                held.insert(request.number);
            }
            EXPECT_GE(LiveSettings(publication), held.size()) << "step " << at;
            if (*step == 'P' && running.empty()) {
                EXPECT_EQ(LiveSettings(publication), 1u) << "step " << at;
            }
        }
        running.clear();
        WithdrawSettings(publication);
        EXPECT_EQ(LiveSettings(publication), 0u);
        EXPECT_EQ(SettingsHold(publication).Settings(), nullptr) << "nothing is published";
    }
}

// Requests decide on several threads while registrations replace the
// settings thousands of times, as a host reloaded in a loop would: each
// request sees one whole registration's settings, nothing is freed under
// it (ThreadSanitizer, which runs this test, sees any such free), and at
// the end only the settings in force are left.
TEST(SettingsPublicationConcurrencyTest, ReloadStormUnderRequests) {
    SettingsPublication publication;
    PublishSettings(publication, NumberedSettings(1));
    constexpr int kThreads = 4;
    constexpr int kRegistrations = 3000;
    std::atomic<int> latest{1};
    std::atomic<bool> done{false};
    std::atomic<int> started{0};
    std::vector<std::string> failures(kThreads);
    std::vector<int> decided(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!done.load(std::memory_order_relaxed)) {
                const int before = latest.load(std::memory_order_acquire);
                const SettingsHold hold(publication);
                const int after = latest.load(std::memory_order_acquire);
                const int number = hold.Settings() ? NumberOf(*hold.Settings()) : -1;
                // No older than the registration counted before it started,
                // no newer than the one after the last counted once it had
                // its settings: `latest` is counted just after publishing.
                if (number < before || number > after + 1) {
                    failures[size_t(t)] = "saw " + std::to_string(number) + " between " +
                                          std::to_string(before) + " and " + std::to_string(after);
                }
                if (++decided[size_t(t)] == 1) started.fetch_add(1);
            }
        });
    }
    // Every thread deciding before the storm starts, however busy the machine.
    while (started.load() < kThreads)
        std::this_thread::yield();
    for (int number = 2; number <= kRegistrations; ++number) {
        PublishSettings(publication, NumberedSettings(number));
        latest.store(number, std::memory_order_release);
    }
    done = true;
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[size_t(t)], "") << "thread " << t;
        EXPECT_GT(decided[size_t(t)], 0) << "thread " << t;
    }
    PublishSettings(publication, NumberedSettings(kRegistrations + 1));
    EXPECT_EQ(LiveSettings(publication), 1u);
}

// Registrations on several threads at once, as IIS may make them, each
// between requests: whatever sweep a registration skips because another is
// sweeping, the next one does.
TEST(SettingsPublicationConcurrencyTest, RegistrationsOnSeveralThreads) {
    SettingsPublication publication;
    constexpr int kThreads = 3;
    constexpr int kEach = 500;
    std::vector<std::thread> threads;
    std::vector<std::string> failures(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                PublishSettings(publication, NumberedSettings(t * kEach + i + 1));
                const SettingsHold hold(publication);
                if (hold.Settings() == nullptr || NumberOf(*hold.Settings()) < 1) {
                    failures[size_t(t)] = "a request saw no whole settings";
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[size_t(t)], "") << "thread " << t;
    EXPECT_LE(LiveSettings(publication), size_t(1 + kThreads * 2));
    PublishSettings(publication, NumberedSettings(0));
    EXPECT_EQ(LiveSettings(publication), 1u);
}

}  // namespace
}  // namespace qelmor
