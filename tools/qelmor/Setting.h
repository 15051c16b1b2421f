// What every subcommand starts from: the configuration as the filter loads
// it, the host's date settings, and one fixed minute of the local clock.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "filter/FilterConfig.h"
#include "filter/SettingsLocation.h"
#include "platform/Platform.h"
#include "text/DateRules.h"
#include "tools/qelmor/Arguments.h"

namespace qelmor::tool {

inline constexpr std::string_view kDefaultIni = "KAVRO.ini";
// Names the qelmor.so whose KAVRO.ini is the installed one, for a filter
// installed elsewhere (and for the tests, which install none).
inline constexpr char kFilterVariable[] = "QELMOR_FILTER";

// The options that the token and explain commands share.
inline constexpr OptionInfo kIniOption{"--ini", true};
inline constexpr OptionInfo kAtOption{"--at", true};
inline constexpr OptionInfo kDatePatternOption{"--date-pattern", true};

// A configuration the command cannot work from; the tool prints it after
// "qelmor <command>: " and exits with status 1.
struct SettingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Setting {
    std::string iniPath;
    bool iniNamed = false;  // --ini named it, rather than the default rule
    SettingsFileState iniState = SettingsFileState::Read;
    std::string iniText;  // the file as read, once
    FilterConfig config;
    platform::LocalClock clock;
    // The same moment in seconds since 1970 UTC: what signed links are
    // issued and checked at. With SignedLinks on, --at is read as UTC and
    // `clock` holds its UTC date and time.
    int64_t utcSeconds = 0;
};

// "YYYY-MM-DD HH:MM" as a local date and clock at the start of that minute;
// nullopt when the text is not such a moment.
std::optional<platform::LocalClock> ParseMoment(std::string_view text);

// "@SECONDS" (since 1970, at most 12 digits) or "YYYY-MM-DD HH:MM[:SS]" read
// as UTC, in seconds since 1970; nullopt for any other text.
std::optional<int64_t> ParseUtcMoment(std::string_view text);

// The UTC date and time of `seconds` since 1970.
platform::LocalClock UtcClockOf(int64_t seconds);

// "2026-12-13 12:00:00 UTC".
std::string UtcText(int64_t seconds);

// The KAVRO.ini of the installed filter: the one the filter reads beside
// qelmor.so (filter/SettingsLocation.h), for the qelmor.so that
// QELMOR_FILTER names or else the one the packages install.
std::string InstalledIniPath();

// The file the tool reads without --ini: KAVRO.ini in this folder when
// there is anything by that name, else InstalledIniPath().
std::string DefaultIniPath();

// Loads --ini (DefaultIniPath() without it) with the filter's own loader,
// reading the file once and never blocking on it: a FIFO, a device or a
// folder is never opened. A missing file leaves every key at its default.
Setting LoadSetting(const Arguments& args);

// Why the file cannot be answered from, naming it; empty when it was read.
std::string IniProblem(const Setting& setting);

// The file's name, and where it leads when it is a link:
// "/usr/lib/qelmor/KAVRO.ini -> /etc/qelmor/KAVRO.ini".
std::string IniSource(const Setting& setting);

// Throws SettingError when the INI file is missing or cannot be read: an
// answer computed from the defaults (a token for the default key, a pass
// for a file of no class) would mislead.
void RequireReadableIni(const Setting& setting);

// Installs the host's date settings, with --date-pattern as the short date
// pattern when given, and fixes the clock at --at or at this minute, so
// that the filter's code and the tool's report read the same moment. With
// SignedLinks on, --at is a UTC moment (ParseUtcMoment).
// Throws UsageError for a malformed --at or --date-pattern.
void FixDateAndClock(const Arguments& args, Setting& setting);

// What the token and explain commands answer from: LoadSetting, then
// RequireReadableIni and FixDateAndClock.
Setting LoadSettingAtMoment(const Arguments& args);

// "qelmor: settings from FILE" on standard error, and a line for each of
// the filter's refusals of the file: said as a command answers, so that a
// bad command line still ends with its one line.
void NoteIniState(std::string_view command, const Setting& setting);

}  // namespace qelmor::tool
