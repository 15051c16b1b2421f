/*
 * Checks the date rules. RenderDatePattern expands a pattern of letter runs for a CalendarDate
 * under LocaleSettings, and ReadLocaleSettings turns what the host reports in a HostLocale into
 * those settings. DateFromUnixDays converts day counts, and the platform clock reads local time.
 * Rendering tests build LocaleSettings directly, while the locale tests go through
 * ReadLocaleSettings and then render. Two tests change process-wide state, the installed locale
 * and the TZ variable, and put it back at the end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include "platform/Platform.h"
#include "text/DateRules.h"

namespace qelmor {
namespace {

// The date most rows render; it falls on a Tuesday, as the names row shows.
constexpr CalendarDate kDec8{2026, 12, 8};

// Only the separator differs from a default LocaleSettings.
LocaleSettings WithSeparator(char separator) {
    LocaleSettings locale;
    locale.SeparatorChar = separator;
    return locale;
}

TEST(DateRenderTest, PatternRuns) {
    // A slash renders as the locale separator, and a zero separator drops it. Quoted text in
    // either kind of quote is copied without the quotes, and an unclosed quote runs to the end. A
    // run is one letter in one case, so dD is two runs. y and yy give two digits, yyy and longer
    // four. ddd and dddd give the weekday names, ddddd and ddddddd the short and long patterns in
    // place. mmmm and longer give the full month. An m run right after an h run means minutes; any
    // other letter between makes it the month again.
    struct Case {
        const char* name;
        std::string pattern;
        CalendarDate date;
        char separator;
        std::string expected;
    } cases[] = {
        {"default", "m/d/yy", kDec8, '/', "12/8/26"},
        {"dash separator", "m/d/yy", kDec8, '-', "12-8-26"},
        {"zero separator", "m/d/yy", kDec8, '\0', "12826"},
        {"iso-like", "yyyy-M-d", kDec8, '.', "2026-12-8"},
        {"padded", "yyyy/MM/dd", kDec8, '.', "2026.12.08"},
        {"quoted word", "'Day' d", kDec8, '/', "Day 8"},
        {"double quotes keep all", "\"d/m\" d", kDec8, '-', "d/m 8"},
        {"unclosed quote", "d 'mm", kDec8, '/', "8 mm"},
        {"two-digit year", "m/d/yy", {2005, 1, 3}, '/', "1/3/05"},
        {"y and yyy", "y yyy yyyy", {5, 1, 3}, '/', "05 0005 0005"},
        {"case splits runs", "dD mM", kDec8, '/', "88 1212"},
        {"names", "ddd dddd mmm mmmm mmmmmm", kDec8, '/', "Tue Tuesday Dec December December"},
        {"short in place", "[ddddd]", kDec8, '-', "[12-8-26]"},
        {"long in place", "ddddddd", kDec8, '/', "December 8, 2026"},
        {"clock is midnight", "h:n:s hh:nn:ss z zzz t tt", kDec8, '/', "0:0:0 00:00:00 0 000 A AM"},
        {"m after h is minutes", "hh:mm m", kDec8, '/', "00:00 12"},
        {"letter breaks hour", "h x m", kDec8, '/', "0 x 12"},
        {"other letters copied", "ac Q b", kDec8, '/', "ac Q b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RenderDatePattern(c.pattern, c.date, WithSeparator(c.separator)), c.expected)
            << c.name;
    }
}

TEST(DateRenderTest, WeekdayOfProlepticGregorianDates) {
    // Rows cover the first year, a leap day in a century year, a day just past February in a
    // century year without one, the last year 9999, and a Saturday and Sunday. Together they test
    // weekdays across the proleptic Gregorian range.
    const std::pair<CalendarDate, const char*> cases[] = {
        {{1, 1, 1}, "Mon"},      {{2000, 2, 29}, "Tue"},  {{1900, 3, 1}, "Thu"},
        {{9999, 12, 31}, "Fri"}, {{2026, 12, 12}, "Sat"}, {{2026, 12, 13}, "Sun"},
    };
    for (const auto& [date, day] : cases) {
        // {} is a default LocaleSettings, whose built-in day names are all ddd needs.
        EXPECT_EQ(RenderDatePattern("ddd", date, {}), day) << date.year << "-" << date.month;
    }
}

TEST(DateRenderTest, InPlaceDoubleByteAndLength) {
    LocaleSettings locale;
    locale.ShortPattern = "<d ddddd dddddd>";
    // Inside the short pattern, the nested ddddd and dddddd render nothing rather than expanding
    // again, leaving only the d and the spaces.
    EXPECT_EQ(RenderDatePattern("ddddd", kDec8, locale), "<8  >") << "one level deep only";

    // With 0x81 to 0xFE as lead bytes, the byte after a lead byte is copied as part of its
    // character, so that m is no month. Without them, 0x81 is an ordinary byte and m renders the
    // month 12.
    locale.LeadBytes.AddRange(0x81, 0xFE);
    EXPECT_EQ(RenderDatePattern("\x81m d", kDec8, locale), "\x81m 8");
    EXPECT_EQ(RenderDatePattern("\x81m d", kDec8, {}), "\x81\x31\x32 8");
    // The quote after 0x81 is a trail byte, so it neither closes the quoted text nor is dropped.
    // The next quote closes it, and the d inside stays literal.
    EXPECT_EQ(RenderDatePattern("'\x81'd' d", kDec8, locale), "\x81'd 8");

    // Forty mmmm runs would render to 40 × 9 = 360 bytes; the result is cut at 256.
    std::string pattern;
    for (int i = 0; i < 40; ++i)
        pattern += "mmmm ";
    const std::string rendered = RenderDatePattern(pattern, kDec8, {});
    EXPECT_EQ(rendered.size(), 256u);
    EXPECT_EQ(rendered.substr(0, 18), "December December ");
}

TEST(DateEraTest, EraLettersUseTheLatestStartedEra) {
    LocaleSettings locale;
    // Each era has a start date, a name and an abbreviation, and an empty abbreviation falls back
    // to the name. g gives the abbreviation, gg and ggg the name. e and eee give the year in the
    // era (2019 − 1989 + 1 = 31 under Heisei), and ee gives it in two digits. Before any era the g
    // runs are empty, e is the year modulo 100 unpadded, ee is the same padded, and eee is the
    // full year.
    locale.Eras = {{{1989, 1, 8}, "Heisei", "H"}, {{2019, 5, 1}, "Reiwa", ""}};
    const std::pair<CalendarDate, const char*> cases[] = {
        {{2019, 4, 30}, "H|Heisei|Heisei|31|31|31"},
        {{2019, 5, 1}, "Reiwa|Reiwa|Reiwa|1|01|1"},
        {kDec8, "Reiwa|Reiwa|Reiwa|8|08|8"},
        {{1905, 3, 1}, "|||5|05|1905"},
    };
    for (int order = 0; order < 2; ++order) {
        for (const auto& [date, expected] : cases) {
            EXPECT_EQ(RenderDatePattern("g|gg|ggg|e|ee|eee", date, locale), expected) << order;
        }
        // The host's listing order must not matter.
        std::swap(locale.Eras[0], locale.Eras[1]);
    }
}

TEST(LocaleSettingsTest, HostTextsAndDefaults) {
    // An empty HostLocale falls back to the built-in short pattern of month, day and two-digit
    // year with a slash.
    EXPECT_EQ(ShortDateText({2005, 1, 3}, ReadLocaleSettings(HostLocale{})), "1/3/05");

    HostLocale host;
    host.separator = {true, "."};
    // Names are indexed from zero: month 11 is the twelfth, and day 2 is Tuesday, so the day list
    // starts at Sunday.
    host.monthAbbrevs[11] = {true, "Dez"};
    host.dayFullNames[2] = {true, "Dienstag"};
    host.longPattern = {true, std::string(300, 'x')};
    host.leadByteRanges = {{0x81, 0xFE}};
    LocaleSettings locale = ReadLocaleSettings(host);
    // Only the overridden names change; mmmm keeps the built-in full name, and the slash renders
    // as the host's '.'.
    EXPECT_EQ(RenderDatePattern("dddd mmm mmmm/", kDec8, locale), "Dienstag Dez December.");
    // A host pattern longer than 255 bytes is cut to 255.
    EXPECT_EQ(locale.LongPattern.size(), 255u);
    EXPECT_TRUE(locale.LeadBytes.Empty()) << "lead bytes need a double-byte system";
    host.dbcsEnabled = true;
    EXPECT_TRUE(ReadLocaleSettings(host).LeadBytes.Contains(0xFE));

    // A separator text of exactly one character is taken as is, and an empty one gives '\0', which
    // drops separators when rendering. Missing or longer texts fall back to '/'.
    const std::pair<HostText, char> separators[] = {
        {{false, "-"}, '/'}, {{true, ""}, '\0'}, {{true, "-"}, '-'}, {{true, ". "}, '/'}};
    for (const auto& [separator, expected] : separators) {
        host.separator = separator;
        EXPECT_EQ(ReadLocaleSettings(host).SeparatorChar, expected) << separator.text;
    }
}

TEST(LocaleSettingsTest, PatternTranslation) {
    // For non-era calendar kinds, including none or an unreadable one, Chinese, Korean and
    // Japanese patterns lose their g runs; other languages keep them. Era kinds 3, 4 and 5 turn a
    // two-letter g run into ggg and each y run into an e run of the same length, whatever the
    // case. With double-byte text on, the y after a lead byte is kept as its trail byte.
    struct Case {
        const char* name;
        int language;
        const char* calendar;  // null: the host gives no calendar kind
        bool dbcs;
        std::string hostPattern, stored;
    } cases[] = {
        {"chinese gregorian", kLangChinese, "1", false, "gg yyyy-M-d", " yyyy-M-d"},
        {"korean drops G", kLangKorean, nullptr, false, "Gyy", "yy"},
        {"japanese non-era", kLangJapanese, "2", false, "gyyyy", "yyyy"},
        {"english keeps g", 0x09, "1", false, "gg yyyy", "gg yyyy"},
        {"era", kLangJapanese, "3", false, "gg yy/MM/dd", "ggg ee/MM/dd"},
        {"era any case", 0x09, "4", false, "Gg YyYy", "ggg eeee"},
        {"era y runs", kLangKorean, "5", false, "g y yyy yyyyy", "g e eee eeeee"},
        {"era skips trail byte", kLangJapanese, "3", true, "\x81yy", "\x81ye"},
        {"era without dbcs", kLangJapanese, "3", false, "\x81yy", "\x81\x65\x65"},
        {"unreadable kind", kLangChinese, "era", false, "gy", "y"},
    };
    for (const Case& c : cases) {
        HostLocale host;
        host.primaryLanguage = c.language;
        // Rows with a null calendar leave calendarType at its default.
        if (c.calendar != nullptr) host.calendarType = {true, c.calendar};
        host.dbcsEnabled = c.dbcs;
        // The lead-byte ranges are always given, so only dbcs decides whether they count.
        host.leadByteRanges = {{0x81, 0xFE}};
        host.shortPattern = {true, c.hostPattern};
        host.longPattern = {true, c.hostPattern};
        const LocaleSettings locale = ReadLocaleSettings(host);
        EXPECT_EQ(locale.ShortPattern, c.stored) << c.name;
        EXPECT_EQ(locale.LongPattern, c.stored) << c.name;
    }
}

TEST(LocaleSettingsTest, HostPatternsRender) {
    HostLocale chinese;
    chinese.primaryLanguage = kLangChinese;
    chinese.shortPattern = {true, "gg yyyy-M-d"};
    // Dropping the g run keeps the space that followed it.
    EXPECT_EQ(ShortDateText(kDec8, ReadLocaleSettings(chinese)), " 2026-12-8");

    HostLocale japanese;
    japanese.primaryLanguage = kLangJapanese;
    japanese.calendarType = {true, "3"};
    japanese.shortPattern = {true, "gg yy/MM/dd"};
    japanese.eras = {{{2019, 5, 1}, "Reiwa", "R"}};
    // The era calendar turns gg yy into ggg ee, showing the era name and the two-digit year within
    // the era.
    EXPECT_EQ(ShortDateText(kDec8, ReadLocaleSettings(japanese)), "Reiwa 08/12/08");

    HostLocale empty;
    empty.shortPattern = {true, ""};
    // An empty host pattern is kept and renders as empty text rather than falling back to the
    // default.
    EXPECT_EQ(ShortDateText(kDec8, ReadLocaleSettings(empty)), "");
}

TEST(DateClockTest, ClockAndInstalledLocale) {
    // The installed locale is process-wide, so it is saved here and put back after the loop.
    const LocaleSettings saved = CurrentLocale();
    InstallLocale(WithSeparator('-'));
    const std::pair<TimeOfDay, const char*> cases[] = {
        {{9, 5, 30, 0}, "9 5"}, {{0, 0, 0, 0}, "0 0"}, {{23, 59, 59, 999}, "23 59"}};
    for (const auto& [time, expected] : cases) {
        // Hours and minutes render without padding, so 9:05 prints as "9 5".
        EXPECT_EQ(DecimalText(HourOfDay(time)) + " " + DecimalText(MinuteOfHour(time)), expected);
        EXPECT_EQ(ShortDateText(kDec8, CurrentLocale()), "12-8-26");
    }
    InstallLocale(saved);
}

// Rows cover the epoch, both kinds of century year, days before the epoch, and a 13-day stride
// across eight centuries.
TEST(DateFromUnixDaysTest, MatchesTheCLibraryOverFourCenturies) {
    struct Case {
        const char* name;
        int64_t firstDay, lastDay, step;
    };
    const Case cases[] = {
        {"the epoch and the days around it", -3, 3, 1},
        {"every day of 1999 to 2001 (a century's leap year)", 10592, 11687, 1},
        {"every day of 2099 to 2101 (a century without one)", 47117, 48211, 1},
        {"every day of 1899 to 1901, before the epoch", -25932, -24838, 1},
        {"every thirteenth day of 1600 to 2400", -135140, 157419, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int64_t days = c.firstDay; days <= c.lastDay; days += c.step) {
            // Day counts are from the Unix epoch; times 86400 they give the midnight second that
            // gmtime_r converts for reference.
            const std::time_t second = std::time_t(days * 86400);
            std::tm utc{};
            ASSERT_NE(gmtime_r(&second, &utc), nullptr);
            const CalendarDate date = DateFromUnixDays(days);
            ASSERT_EQ(date.year, utc.tm_year + 1900) << "day " << days;
            ASSERT_EQ(date.month, utc.tm_mon + 1) << "day " << days;
            ASSERT_EQ(date.day, utc.tm_mday) << "day " << days;
        }
    }
}

// The clock remembers the offset of the last second it converted, and
// works out the rest; readings taken across changes of second, in zones
// with odd offsets on either side of UTC, must match the C library's own
// conversion.
TEST(DateClockTest, RealClockMatchesLocaltimeAcrossSeconds) {
    // time() may lag the precise clock by a tick, so bracket with the clock
    // the filter reads.
    const auto secondNow = [] {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return now.tv_sec;
    };
    // TZ is saved to restore it at the end. The value is copied into a string because setenv may
    // replace what getenv returned.
    const char* const saved = std::getenv("TZ");
    const std::string savedZone = saved != nullptr ? saved : "";
    // POSIX zone strings in which the offset's sign is inverted: UTC, then plus 5:30 and minus
    // 3:45, so odd offsets on both sides of UTC are tried.
    for (const char* zone : {"UTC0", "<+0530>-5:30", "<-0345>3:45"}) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        // tzset makes localtime_r and the clock pick up the new zone.
        tzset();
        // A second remembered under the zone before counts only until the
        // second turns: the readings start there, a conversion and then the
        // remembered offset, and go on for a fifth of a second.
        const std::time_t start = secondNow();
        // Spin until the second turns, so the readings begin at a fresh second.
        while (secondNow() == start) {
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (std::chrono::steady_clock::now() < end) {
            const std::time_t before = secondNow();
            const platform::LocalClock clock = platform::ReadLocalClock();
            const std::time_t after = secondNow();
            // A reading that straddles a change of second is skipped, since no single second can
            // then serve as its reference.
            if (before != after) continue;
            std::tm local{};
            localtime_r(&before, &local);
            ASSERT_EQ(clock.date.year, local.tm_year + 1900);
            ASSERT_EQ(clock.date.month, local.tm_mon + 1);
            ASSERT_EQ(clock.date.day, local.tm_mday);
            ASSERT_EQ(clock.time.hour, local.tm_hour);
            ASSERT_EQ(clock.time.minute, local.tm_min);
            ASSERT_EQ(clock.time.second, local.tm_sec);
            // The same instant in UTC: a signed link's expiry is held
            // against the second the timed token's minute came from.
            ASSERT_EQ(clock.utcSeconds, int64_t(before));
        }
    }
    if (saved != nullptr) {
        setenv("TZ", savedZone.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    // tzset again so later tests see the restored zone.
    tzset();
}

}  // namespace
}  // namespace qelmor
