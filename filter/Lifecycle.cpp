#include "filter/Lifecycle.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "filter/IsapiAdapter.h"
#include "filter/SettingsCheck.h"
#include "filter/SettingsLocation.h"
#include "platform/Platform.h"

namespace qelmor {
namespace {

// Settings are chained to the ones they replaced. A request may still be
// deciding with an old object after a new one is published, and nothing
// tells when the last such request has ended without making every request
// pay for counting; registrations are rare (a start, an operator's reload),
// so every object lives until the module is unloaded, and the chain is how
// the unload finds them.
struct PublishedSettings {
    FilterSettings settings;
    const PublishedSettings* previous = nullptr;
};

std::atomic<const PublishedSettings*> current{nullptr};

// The host's date settings, read once when the module is loaded.
const LocaleSettings* hostLocale = nullptr;

void Publish(std::unique_ptr<PublishedSettings> fresh) {
    const PublishedSettings* expected = current.load(std::memory_order_acquire);
    do {
        fresh->previous = expected;
    } while (!current.compare_exchange_weak(expected, fresh.get(), std::memory_order_acq_rel,
                                            std::memory_order_acquire));
    fresh.release();
}

void Report(platform::MessageLevel level, const std::string& path, std::string_view text) {
    platform::ReportMessage(level, path + ": " + std::string(text));
}

// Reads, checks and publishes the settings of the file at `path`. False,
// with the reasons said and the settings in force unchanged, when the file
// is refused.
bool RegisterSettings(const std::string& path) {
    const platform::IniFile file(path);
    auto fresh = std::make_unique<PublishedSettings>();
    fresh->settings.locale = *hostLocale;
    FilterConfig& config = fresh->settings.config;
    LoadFilterConfig(config, file);
    const SettingsFileState state = SettingsFileStateOf(file.State());

    const std::vector<Finding> findings = CheckSettings(state, file.Text(), config);
    for (const Finding& finding : findings) {
        Report(finding.level == FindingLevel::Refusal ? platform::MessageLevel::Error
                                                      : platform::MessageLevel::Warning,
               path, finding.text);
    }
    const PublishedSettings* previous = current.load(std::memory_order_acquire);
    if (RefusesSettings(findings)) {
        Report(platform::MessageLevel::Error, path,
               previous != nullptr
                   ? "refused: the filter does not register, and the settings in force stay"
                   : "refused: the filter does not register, and guards nothing until it does");
        return false;
    }
    if (previous != nullptr) {
        if (const std::optional<Finding> fewer = CompareGuarded(previous->settings.config, config)) {
            Report(platform::MessageLevel::Warning, path, fewer->text);
        }
    }
    platform::ReportMessage(platform::MessageLevel::Notice, GuardSummary(config, state, path));
    Publish(std::move(fresh));
    return true;
}

}  // namespace

bool LoadModule() {
    try {
        LocaleSettings locale;
        try {
            locale = ReadLocaleSettings(platform::ReadHostLocale());
        } catch (...) {
            // The defaults stay in place; the load does not depend on the locale.
        }
        // Nothing is published until a registration has checked a file:
        // until then every request is refused.
        hostLocale = new LocaleSettings(std::move(locale));
        return true;
    } catch (...) {
        UnloadModule();
        return false;
    }
}

void UnloadModule() {
    const PublishedSettings* settings = current.exchange(nullptr, std::memory_order_acq_rel);
    while (settings != nullptr) {
        const PublishedSettings* previous = settings->previous;
        delete settings;
        settings = previous;
    }
    delete hostLocale;
    hostLocale = nullptr;
}

int32_t RegisterFilter(HTTP_FILTER_VERSION* version) {
    if (version == nullptr) return 0;
    // Without its storage the filter cannot guard anything: a host that sees
    // FALSE refuses to run with it.
    if (hostLocale == nullptr) return 0;
    try {
        if (!RegisterSettings(ConfigFileName(hostLocale->LeadBytes))) return 0;
    } catch (...) {
        // A KAVRO.ini that memory cannot hold is not a missing one: its
        // defaults guard nothing, so the filter does not register at all and
        // the server refuses to run with it. The settings in force stay.
        platform::ReportMessage(platform::MessageLevel::Error,
                                "the settings could not be read into memory: the filter does not "
                                "register, and the settings in force stay");
        return 0;
    }
    version->dwFilterVersion = HTTP_FILTER_REVISION;
    std::memset(version->lpszFilterDesc, 0, sizeof version->lpszFilterDesc);
    std::memcpy(version->lpszFilterDesc, kFilterDescription, sizeof kFilterDescription - 1);
    version->dwFlags = SF_NOTIFY_ORDER_HIGH | SF_NOTIFY_URL_MAP;
    return ~int32_t(0);  // TRUE with all bits set
}

uint32_t HandleNotification(HTTP_FILTER_CONTEXT* context, uint32_t notificationType,
                            void* notification) {
    // One object from start to end, whatever a registration publishes
    // meanwhile.
    const PublishedSettings* published = current.load(std::memory_order_acquire);
    // A guarded file is never served because the decision could not be made.
    if (published == nullptr) return SF_STATUS_REQ_FINISHED;
    const FilterSettings& settings = published->settings;
    try {
        return FilterNotification(context, notificationType, notification, settings.config,
                                  settings.locale, ClockReading(ReadTokenClock))
            .status;
    } catch (...) {
        return SF_STATUS_REQ_FINISHED;
    }
}

}  // namespace qelmor
