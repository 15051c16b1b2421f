// qelmor-serve: a static file server for Linux that hosts an ISAPI filter
// library as IIS hosts a filter DLL.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hosts/serve/FilterHost.h"
#include "hosts/serve/FilterSettings.h"
#include "hosts/serve/HttpServer.h"
#include "hosts/serve/Metrics.h"
#include "hosts/serve/MetricsServer.h"
#include "hosts/serve/ServeOptions.h"
#include "text/AsciiCase.h"

namespace {

using namespace qelmor::serve;

// The settings cannot be used (EX_CONFIG): restarting will not mend them,
// and the unit says so with RestartPreventExitStatus.
constexpr int kExitBadSettings = 78;

int Fail(const std::string& message, int status = 1) {
    std::fprintf(stderr, "qelmor-serve: %s\n", message.c_str());
    return status;
}

void Warn(const std::string& message) {
    std::fprintf(stderr, "qelmor-serve: warning: %s\n", message.c_str());
}

std::string ExecutablePath() {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    return length > 0 ? std::string(self, size_t(length)) : std::string();
}

// The filter this program was built with sits in the same folder.
std::string DefaultFilterPath() {
    const std::string self = ExecutablePath();
    if (self.empty()) return "qelmor.so";
    return self.substr(0, self.rfind('/') + 1) + "qelmor.so";
}

std::string Joined(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names)
        joined += (joined.empty() ? "" : ", ") + name;
    return joined;
}

// Says which KAVRO.ini the filter reads and what the server makes of it.
// False when the server must not start.
bool ReportFilterSettings(const FilterHost& filter, const ServeOptions& options) {
    const std::string path = FilterConfigPath(filter.Path(), ExecutablePath());
    const ConfigFileCheck check = CheckConfigFile(path);
    if (check.state != ConfigFileState::Present) {
        if (!options.allowDefaultConfig) {
            Fail("the filter reads its settings from " + path + ": " + check.reason +
                 ". Without them it runs on its defaults and lets every file through; put "
                 "KAVRO.ini there, or pass --allow-default-config to run on the defaults");
            return false;
        }
        std::printf(
            "qelmor-serve: settings: %s: %s; the filter runs on its defaults "
            "(--allow-default-config)\n",
            path.c_str(), check.reason.c_str());
        return true;
    }
    std::printf("qelmor-serve: settings: %s\n", path.c_str());

    // The filter examines DomainName's requests alone; a request for any
    // other name that reaches it gets its file without a look.
    const std::string domain = ConfiguredDomainName(path);
    if (domain.empty()) return true;
    const std::string lowerDomain = qelmor::LowerAscii(domain);
    if (options.serverNames.empty()) {
        Warn("KAVRO.ini sets DomainName=" + domain +
             ", and the filter examines requests for that host alone, but this server answers "
             "every host name: a request for any other (an address, another name, or none) is "
             "served unexamined. Bind it with --server-name " +
             domain);
        return true;
    }
    for (const std::string& name : options.serverNames) {
        if (name != lowerDomain) {
            const std::string examined = "DomainName=" + domain + " of KAVRO.ini";
            Warn("requests for " + name + " are served unexamined: the filter examines only " +
                 examined);
        }
    }
    return true;
}

// Lets this process hold as many connections as the system allows it.
void RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void Print(const std::string& line) {
    std::printf("qelmor-serve: %s\n", line.c_str());
    std::fflush(stdout);
}

// The filter named, or the one beside this program, registered; nothing,
// with `exitStatus`, when it cannot be loaded or will not register.
std::unique_ptr<FilterHost> LoadFilter(const ServeOptions& options, Counters& counters,
                                       int& exitStatus) {
    const std::string filterPath = options.filter.empty() ? DefaultFilterPath() : options.filter;
    std::string error;
    bool refused = false;
    auto filter = FilterHost::Load(filterPath, counters, error, refused);
    if (!filter) {
        exitStatus = Fail(error, refused ? kExitBadSettings : 1);
        return nullptr;
    }
    // The first line at start names this program's version, the package's,
    // so that the journal says which build ran before and after an upgrade.
    const FilterRegistration& registration = filter->Registration();
    std::printf("qelmor-serve %s: filter %s: \"%s\", version %u.%u, flags 0x%08X (%s)\n",
                QELMOR_VERSION, filter->Path().c_str(), registration.description.c_str(),
                registration.filterVersion >> 16, registration.filterVersion & 0xFFFF,
                registration.flags, DescribeFilterFlags(registration.flags).c_str());
    if ((registration.flags & SF_NOTIFY_URL_MAP) == 0) {
        std::fprintf(stderr,
                     "qelmor-serve: warning: the filter did not register for URL-map "
                     "notifications and will not be called\n");
    }
    return filter;
}

ServerSettings SettingsFor(const ServeOptions& options, const std::string& root) {
    ServerSettings settings;
    settings.root = root;
    settings.listen = options.listen;
    settings.threads = options.threads;
    settings.serverNames = options.serverNames;
    settings.trustedProxies = options.trustedProxies;
    settings.requestTimeoutSeconds = options.requestTimeoutSeconds;
    settings.drainSeconds = options.drainSeconds;
    settings.sendTimeoutSeconds = options.sendTimeoutSeconds;
    settings.maxConnections = options.maxConnections;
    return settings;
}

void PrintServing(const HttpServer& server, const MetricsServer* metrics,
                  const ServeOptions& options, const std::string& root) {
    Print("serving " + root + " with " + std::to_string(options.threads) +
          (options.threads == 1 ? " loop" : " loops"));
    if (options.serverNames.empty()) {
        Print("answering every host name");
    } else {
        Print("answering host names " + Joined(options.serverNames) + "; others get 421");
    }
    for (const std::string& url : server.Urls()) Print("listening on " + url);
    if (metrics != nullptr) Print("metrics on " + metrics->Url());
}

// The filter reads KAVRO.ini again; requests in it finish with the settings
// they began with.
void RegisterAgain(FilterHost& filter, const ServeOptions& options) {
    const std::string config = FilterConfigPath(filter.Path(), ExecutablePath());
    const ConfigFileCheck check = CheckConfigFile(config);
    std::string error;
    if (check.state != ConfigFileState::Present && !options.allowDefaultConfig) {
        // Registered now, the filter would run on its defaults and guard
        // nothing.
        Warn("SIGHUP: " + config + ": " + check.reason +
             "; the filter is not registered again and the settings in force stay");
    } else if (filter.Register(error)) {
        Print("SIGHUP: the filter registered again and read " + config);
    } else {
        Warn("SIGHUP: " + error + "; the settings in force stay");
    }
}

// Serves until SIGINT or SIGTERM; SIGHUP registers the filter again and
// SIGUSR1 reopens the access log.
void ServeUntilStopped(HttpServer& server, MetricsServer* metrics, FilterHost& filter,
                       AccessLog& log, const ServeOptions& options, const sigset_t& signals) {
    for (;;) {
        int received = 0;
        if (sigwait(&signals, &received) != 0) continue;
        if (received == SIGHUP) {
            RegisterAgain(filter, options);
            continue;
        }
        if (received == SIGUSR1) {
            std::string error;
            if (log.Reopen(error)) {
                Print("SIGUSR1: access log reopened");
            } else {
                Warn("SIGUSR1: " + error + "; still writing to the old file");
            }
            continue;
        }
        Print(std::string(strsignal(received)) + ", stopping once the responses in flight are sent");
        server.Stop();
        if (metrics != nullptr) metrics->Stop();
        Print("stopped");
        return;
    }
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// h2o keeps freed memory-pool chunks in a recycle list of each thread; the
// list of a loop's thread is dropped, unreleased, when the loop ends at a
// stop. That is h2o's design, not a leak of ours.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:h2o_mem_alloc_recycle\n";
}
#endif

int main(int argc, char** argv) {
    const ParsedOptions parsed = ParseServeOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "qelmor-serve: %s\nTry 'qelmor-serve --help'.\n",
                     parsed.error.c_str());
        return 2;
    }
    const ServeOptions& options = parsed.options;
    if (options.help) {
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("qelmor-serve %s\n", QELMOR_VERSION);
        return 0;
    }

    char root[PATH_MAX];
    struct stat rootInfo {};
    if (realpath(options.root.c_str(), root) == nullptr || stat(root, &rootInfo) != 0) {
        return Fail("document root " + options.root + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(rootInfo.st_mode))
        return Fail("document root " + options.root + " is not a directory");

    // The loops' threads inherit this mask, so these signals reach only the
    // sigwait of ServeUntilStopped.
    signal(SIGPIPE, SIG_IGN);
    sigset_t signals;
    sigemptyset(&signals);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&signals, number);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    RaiseOpenFileLimit();

    std::string error;
    AccessLog log;
    if (options.quiet) {
        log.Disable();
    } else if (!options.accessLog.empty() && !log.UseFile(options.accessLog, error)) {
        return Fail(error);
    }

    // The counts belong to the process: a reload of the filter's settings
    // keeps them.
    Counters counters;
    int exitStatus = 0;
    const std::unique_ptr<FilterHost> filter = LoadFilter(options, counters, exitStatus);
    if (!filter) return exitStatus;
    if (!ReportFilterSettings(*filter, options)) return kExitBadSettings;

    // Bound first, so that an address taken stops the start before any
    // public listener opens.
    std::unique_ptr<MetricsServer> metrics;
    if (options.metricsListen) {
        metrics = std::make_unique<MetricsServer>(counters, filter->Path(), *options.metricsListen);
        if (!metrics->Start(error)) return Fail(error);
    }
    HttpServer server(*filter, SettingsFor(options, root), log, counters);
    if (!server.Start(error)) return Fail(error);
    PrintServing(server, metrics.get(), options, root);
    ServeUntilStopped(server, metrics.get(), *filter, log, options, signals);
    return 0;
}
