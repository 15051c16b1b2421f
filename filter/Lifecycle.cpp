#include "filter/Lifecycle.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "filter/IsapiAdapter.h"
#include "filter/SettingsCheck.h"
#include "filter/SettingsLocation.h"
#include "platform/Platform.h"

namespace qelmor {
namespace {

// Constant-initialised, so that it is ready before the load step runs,
// whatever order the platform runs the module's initialisers in.
constinit SettingsPublication publication;

// The host's date settings, read once when the module is loaded.
const LocaleSettings* hostLocale = nullptr;

void Report(platform::MessageLevel level, const std::string& path, std::string_view text) {
    platform::ReportMessage(level, path + ": " + std::string(text));
}

// Reads, checks and publishes the settings of the file at `path`. False,
// with the reasons said and the settings in force unchanged, when the file
// is refused.
bool RegisterSettings(const std::string& path) {
    const platform::IniFile file(path);
    FilterSettings fresh;
    fresh.locale = *hostLocale;
    FilterConfig& config = fresh.config;
    LoadFilterConfig(config, file);
    const SettingsFileState state = SettingsFileStateOf(file.State());

    const std::vector<Finding> findings = CheckSettings(state, file.Text(), config);
    for (const Finding& finding : findings) {
        Report(finding.level == FindingLevel::Refusal ? platform::MessageLevel::Error
                                                      : platform::MessageLevel::Warning,
               path, finding.text);
    }
    {
        // Let go before publishing: a hold of its own would keep the
        // settings this registration replaces from being freed by its sweep.
        const SettingsHold previous(publication);
        if (RefusesSettings(findings)) {
            Report(platform::MessageLevel::Error, path,
                   previous.Settings() != nullptr
                       ? "refused: the filter does not register, and the settings in force stay"
                       : "refused: the filter does not register, and guards nothing until it does");
            return false;
        }
        if (previous.Settings() != nullptr) {
            if (const std::optional<Finding> fewer =
                    CompareGuarded(previous.Settings()->config, config)) {
                Report(platform::MessageLevel::Warning, path, fewer->text);
            }
        }
    }
    // Said once in force: storing them is the last step that can fail.
    const std::string summary = GuardSummary(config, state, path);
    PublishSettings(publication, std::move(fresh));
    platform::ReportMessage(platform::MessageLevel::Notice, summary);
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
    WithdrawSettings(publication);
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
    // meanwhile: held until the decision is made.
    const SettingsHold hold(publication);
    // A guarded file is never served because the decision could not be made.
    if (hold.Settings() == nullptr) return SF_STATUS_REQ_FINISHED;
    const FilterSettings& settings = *hold.Settings();
    try {
        return FilterNotification(context, notificationType, notification, settings.config,
                                  settings.locale,
                                  ClockReading(ReadTokenClock, platform::UtcSecondsNow))
            .status;
    } catch (...) {
        return SF_STATUS_REQ_FINISHED;
    }
}

}  // namespace qelmor
