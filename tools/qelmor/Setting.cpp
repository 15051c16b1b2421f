/*
 * Loads the INI the tool works from, fixes the locale and the moment a check is made at, and
 * parses and prints those moments. LoadSettingAtMoment sets the order of steps: read the file,
 * refuse an unreadable one, then fix the locale and the clock, because whether --at is read as UTC
 * depends on SignedLinks in the loaded config. The date helpers convert between calendar dates and
 * UTC seconds with proleptic Gregorian arithmetic.
 */
#include "tools/qelmor/Setting.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "filter/SettingsCheck.h"

namespace qelmor::tool {
namespace {

// Reads exactly `digits` decimal digits at `at`; for example ReadNumber("2026-12-13 10:00", 5, 2)
// gives 12. It fails on short text or on any character that is not a digit.
bool ReadNumber(std::string_view text, size_t at, size_t digits, int& out) {
    if (at + digits > text.size()) return false;
    out = 0;
    for (size_t i = at; i < at + digits; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

int DaysInMonth(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian leap years: 2024 and 2000 give February 29 days, 1900 gives 28. Month must be from
    // 1 to 12.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads the whole text as an unsigned decimal; empty text fails. The caller limits it to 12
// digits, so the value always fits in int64_t.
bool ReadDigits(std::string_view text, int64_t& out) {
    out = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return !text.empty();
}

// Days from 1970-01-01 to `date`: the inverse of DateFromUnixDays, counted
// the same way in 400-year eras from 0000-03-01.
int64_t UnixDaysOf(const CalendarDate& date) {
    // January and February count as months 10 and 11 of the previous year, so each leap day falls
    // at the end of a year. An era is 400 years of 146097 days. Checked with 1970-01-01: year
    // 1969, era 4, yearOfEra 369, dayOfYear 306, dayOfEra 135080; 4*146097 + 135080 = 719468,
    // which the subtraction brings to 0.
    const int64_t year = date.year - (date.month <= 2 ? 1 : 0);
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t monthFromMarch = date.month > 2 ? date.month - 3 : date.month + 9;
    const int64_t dayOfYear = (153 * monthFromMarch + 2) / 5 + date.day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

constexpr int64_t kSecondsPerDay = 86400;
// "@" and 12 digits: every expiry a signed link can carry.
constexpr size_t kMaxSecondsDigits = 12;

}  // namespace

// Accepts "@" with 1 to 12 digits, "YYYY-MM-DD HH:MM:SS", or "YYYY-MM-DD HH:MM" with second 0. For
// example "1970-01-02 00:01:05" gives 86400 + 60 + 5 = 86465. Any other length is left to
// ParseMoment, which rejects it.
std::optional<int64_t> ParseUtcMoment(std::string_view text) {
    if (text.starts_with('@')) {
        int64_t seconds = 0;
        if (text.size() - 1 > kMaxSecondsDigits || !ReadDigits(text.substr(1), seconds)) {
            return std::nullopt;
        }
        return seconds;
    }
    int second = 0;
    if (text.size() == 19) {
        if (text[16] != ':' || !ReadNumber(text, 17, 2, second) || second > 59) return std::nullopt;
        text = text.substr(0, 16);
    }
    const std::optional<platform::LocalClock> moment = ParseMoment(text);
    if (!moment) return std::nullopt;
    return UnixDaysOf(moment->date) * kSecondsPerDay + moment->time.hour * 3600 +
           moment->time.minute * 60 + second;
}

platform::LocalClock UtcClockOf(int64_t seconds) {
    // Floors toward minus infinity so that times before 1970 work: -1 gives days -1 and within
    // 86399, that is 1969-12-31 23:59:59.
    const int64_t days = (seconds >= 0 ? seconds : seconds - (kSecondsPerDay - 1)) / kSecondsPerDay;
    const int64_t within = seconds - days * kSecondsPerDay;
    platform::LocalClock clock;
    clock.date = DateFromUnixDays(days);
    clock.time.hour = int(within / 3600);
    clock.time.minute = int(within / 60 % 60);
    clock.time.second = int(within % 60);
    return clock;
}

std::string UtcText(int64_t seconds) {
    const platform::LocalClock clock = UtcClockOf(seconds);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", clock.date.year,
                  clock.date.month, clock.date.day, clock.time.hour, clock.time.minute,
                  clock.time.second);
    return text;
}

// Parses a local "YYYY-MM-DD HH:MM" with no seconds, rejecting impossible dates such as 2025-02-29
// and years below 1.
std::optional<platform::LocalClock> ParseMoment(std::string_view text) {
    // YYYY-MM-DD HH:MM
    if (text.size() != 16 || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
        text[13] != ':') {
        return std::nullopt;
    }
    platform::LocalClock clock;
    if (!ReadNumber(text, 0, 4, clock.date.year) || !ReadNumber(text, 5, 2, clock.date.month) ||
        !ReadNumber(text, 8, 2, clock.date.day) || !ReadNumber(text, 11, 2, clock.time.hour) ||
        !ReadNumber(text, 14, 2, clock.time.minute)) {
        return std::nullopt;
    }
    if (clock.date.year < 1 || clock.date.month < 1 || clock.date.month > 12 ||
        clock.date.day < 1 || clock.date.day > DaysInMonth(clock.date.year, clock.date.month) ||
        clock.time.hour > 23 || clock.time.minute > 59) {
        return std::nullopt;
    }
    return clock;
}

std::string InstalledIniPath() {
    const char* named = std::getenv(kFilterVariable);
    // A non-empty kFilterVariable in the environment names the filter library in place of the
    // built-in path; the INI path is then worked out from that library's path.
    const std::string library =
        named != nullptr && *named != '\0' ? named : QELMOR_INSTALLED_FILTER;
    return SettingsFilePath(library, platform::ExecutableFileName(), LeadByteSet{});
}

std::string DefaultIniPath() {
    const std::string here(kDefaultIni);
    // A KAVRO.ini here that cannot be read is still the one meant: said so,
    // rather than passed over for another.
    if (LookAtSettingsFile(here).state != SettingsFileState::Missing) return here;
    return InstalledIniPath();
}

// Keeps the default FilterConfig unless the file was read; callers that need real settings check
// iniState, for example through RequireReadableIni.
Setting LoadSetting(const Arguments& args) {
    Setting setting;
    const std::string* ini = args.Value("--ini");
    setting.iniNamed = ini != nullptr;
    setting.iniPath = ini ? *ini : DefaultIniPath();
    if (setting.iniPath.empty()) throw UsageError("--ini needs a file name");
    platform::FileText file = platform::ReadRegularFile(setting.iniPath);
    setting.iniState = SettingsFileStateOf(file.state);
    setting.iniText = std::move(file.text);
    if (setting.iniState == SettingsFileState::Read) {
        LoadFilterConfig(setting.config, platform::IniFile::FromText(setting.iniText));
    }
    return setting;
}

// Returns an empty string for a file that was read; otherwise it gives a message fitted to the
// state, and only the unreadable case asks the file system why.
std::string IniProblem(const Setting& setting) {
    switch (setting.iniState) {
        case SettingsFileState::Read:
            return {};
        case SettingsFileState::Missing:
            if (setting.iniNamed) return setting.iniPath + " not found";
            return "no settings: neither " + std::string(kDefaultIni) + " in this folder nor " +
                   setting.iniPath + " (the installed filter's) exists; --ini FILE names one";
        case SettingsFileState::NotARegularFile:
            return setting.iniPath + " cannot be read: it must be a regular file, or a link to one";
        case SettingsFileState::Unreadable:
            break;
    }
    const SettingsFileLook look = LookAtSettingsFile(setting.iniPath);
    return setting.iniPath + " cannot be read" + (look.reason.empty() ? "" : ": " + look.reason) +
           " (the installed file is root:qelmor, mode 0640: run as root or as a member of the "
           "group qelmor)";
}

void RequireReadableIni(const Setting& setting) {
    if (setting.iniState != SettingsFileState::Read) throw SettingError(IniProblem(setting));
}

// Shows a symlinked INI together with its resolved target; if resolving fails, only the path as
// given is shown.
std::string IniSource(const Setting& setting) {
    std::error_code error;
    const std::filesystem::path path(setting.iniPath);
    if (!std::filesystem::is_symlink(path, error)) return setting.iniPath;
    const std::filesystem::path target = std::filesystem::canonical(path, error);
    return error ? setting.iniPath : setting.iniPath + " -> " + target.string();
}

// Installs the host locale, with --date-pattern replacing its short date pattern, before the clock
// is fixed. Then --at, if given, becomes the clock: as UTC when SignedLinks is set, else as local
// time. Without --at, both the local clock and UTC seconds come from now.
void FixDateAndClock(const Arguments& args, Setting& setting) {
    HostLocale host = platform::ReadHostLocale();
    if (const std::string* pattern = args.Value("--date-pattern")) {
        if (pattern->empty()) throw UsageError("--date-pattern needs a pattern, e.g. \"yyyy-M-d\"");
        host.shortPattern = {true, *pattern};
    }
    InstallLocale(ReadLocaleSettings(host));

    const std::string* at = args.Value("--at");
    if (at == nullptr) {
        setting.clock = platform::ReadLocalClock();
        setting.utcSeconds = platform::UtcSecondsNow();
    } else if (setting.config.SignedLinks) {
        // A link's expiry is a UTC moment, to the second, the same on every
        // server whatever its zone.
        const std::optional<int64_t> seconds = ParseUtcMoment(*at);
        if (!seconds) {
            throw UsageError("--at: \"" + *at +
                             "\" is not a UTC time \"YYYY-MM-DD HH:MM[:SS]\" or \"@SECONDS\"");
        }
        setting.utcSeconds = *seconds;
        // The clock is set to the same UTC moment, so its date and minute agree with the seconds.
        setting.clock = UtcClockOf(*seconds);
    } else {
        const auto moment = ParseMoment(*at);
        if (!moment) {
            throw UsageError("--at: \"" + *at + "\" is not a date and time \"YYYY-MM-DD HH:MM\"");
        }
        setting.clock = *moment;
        // Timed tokens read the local clock only; the UTC moment is that of
        // this host's clock, which no answer of theirs depends on.
        setting.utcSeconds = platform::UtcSecondsNow();
    }
}

// Throws when the INI cannot be read, so FixDateAndClock always sees the config as the filter
// loads it.
Setting LoadSettingAtMoment(const Arguments& args) {
    Setting setting = LoadSetting(args);
    RequireReadableIni(setting);
    FixDateAndClock(args, setting);
    return setting;
}

// Always names the settings source on stderr; for a file that was read, it also lists only the
// findings at Refusal level, that is settings the filter would not run with.
void NoteIniState(std::string_view command, const Setting& setting) {
    std::fprintf(stderr, "qelmor: settings from %s\n", IniSource(setting).c_str());
    if (setting.iniState != SettingsFileState::Read) return;
    // The answer is worked out all the same, but no server would give it.
    for (const Finding& finding :
         CheckSettings(SettingsFileState::Read, setting.iniText, setting.config)) {
        if (finding.level != FindingLevel::Refusal) continue;
        std::fprintf(stderr, "qelmor %.*s: note: the filter refuses %s: %s\n", int(command.size()),
                     command.data(), setting.iniPath.c_str(), finding.text.c_str());
    }
}

}  // namespace qelmor::tool
