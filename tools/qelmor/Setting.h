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

// Loads --ini (KAVRO.ini by default; a missing file gives the defaults, as
// in the filter) with the filter's own loader, reading the file once and
// never blocking on it: a FIFO, a device or a folder is never opened.
Setting LoadSetting(const Arguments& args);

// Throws SettingError when the INI file exists but cannot be read: the
// filter would run on the defaults there, and an answer computed from them
// (a token for the default key) would mislead.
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

// One line on standard error when the INI file could not be read.
void NoteIniState(std::string_view command, const Setting& setting);

}  // namespace qelmor::tool
