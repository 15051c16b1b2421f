/*
 * Checks the access-token decision end to end: tokens are built by the test helpers with OpenSSL
 * over the key, address and clock texts of each mode. Each token is placed after "kavro=" in a
 * query, taken out with ExtractAccessToken, and judged by CheckAccessToken against a clock
 * reading. SetClock writes the shared fixedClock that Check and most direct checks read, so every
 * case sets the clock before it checks. Token times are normalised by timegm and gmtime_r, so
 * date, month and year boundaries are worked out apart from the code under test. Further tests pin
 * down where extraction takes the token, comparison, and how the short date text is cached across
 * threads and copies.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

#include "filter/AccessToken.h"
#include "filter/IsapiAdapter.h"
#include "filter/UrlMapPolicy.h"
#include "platform/Platform.h"
#include "tests/filter/TestHelpers.h"

namespace qelmor {
namespace {

// The moment the token checks are made at: a decision takes its clock as
// a value.
TokenClock fixedClock;

class TokenTest : public ::testing::Test {
  protected:
    // Seconds are fixed at 30 and milliseconds at 0, and minuteClock is copied from hourClock, so
    // the hour and minute texts always come from one instant.
    static void SetClock(int year, int month, int day, int hour, int minute) {
        fixedClock.date = {year, month, day};
        fixedClock.hourClock = {hour, minute, 30, 0};
        fixedClock.minuteClock = fixedClock.hourClock;
    }
    // Only the date, hour and minute are filled and seconds stay 0; the C fields are offset, so
    // TmOf(2026, 12, 8, 9, 5) gives tm_year 126 and tm_mon 11.
    static std::tm TmOf(int year, int month, int day, int hour, int minute) {
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        return t;
    }
    // Passes no cookie text and uses default LocaleSettings, so the date text follows the default
    // short pattern, e.g. "12/8/26".
    static TokenCheck Check(const FilterConfig& config, const std::string& token,
                            const std::string& address) {
        const AccessToken extracted = ExtractAccessToken("kavro=" + token, "", config);
        return CheckAccessToken(extracted, address, config, LocaleSettings{},
                                ClockReading(fixedClock));
    }
    // Only TokenState::Valid counts; Missing and Invalid both read as refused.
    static bool Accepts(const FilterConfig& config, const std::string& token,
                        const std::string& address) {
        return Check(config, token, address).state == TokenState::Valid;
    }
    // `minutes` before the given local time, normalised by the C library
    // rather than by the code under test.
    static std::tm Before(int year, int month, int day, int hour, int minute, int minutes) {
        // The minute may go below 0 or above 59 before normalising: Before(2026, 12, 9, 0, 1, 3)
        // starts at minute -2 and comes back as 2026-12-08 23:58. timegm and gmtime_r both work in
        // UTC, so no daylight-saving shift enters.
        std::tm t = TmOf(year, month, day, hour, minute - minutes);
        const time_t at = timegm(&t);
        gmtime_r(&at, &t);
        return t;
    }
};

// One row of the grace table; a negative madeBefore stands for a token from a later minute, as a
// page server with a clock ahead would make.
struct GraceCase {
    const char* name;
    int mode;
    int grace;
    int at[5];         // year, month, day, hour, minute of the check
    int madeBefore;    // the token was made this many minutes earlier (later when negative)
    bool accepted;
};

// TokenGrace minutes on either side of the current one are taken, and no
// more, across every boundary the date text and the clock texts change at.
TEST_F(TokenTest, GraceTakesTheMinutesAroundTheCurrentOne) {
    // The window is symmetric: at 00:01 with grace 3, a token made at 23:58 the day before passes
    // and one from 23:57 fails. Going forward, 23:59 on 2028-02-29 with grace 1 reaches 2028-03-01
    // 00:00.
    const GraceCase cases[] = {
        {"no grace: current minute", 2, 0, {2026, 12, 8, 9, 5}, 0, true},
        {"no grace: previous minute", 2, 0, {2026, 12, 8, 9, 5}, 1, false},
        {"grace 1: previous minute", 2, 1, {2026, 12, 8, 9, 5}, 1, true},
        {"grace 1: two minutes before", 2, 1, {2026, 12, 8, 9, 5}, 2, false},
        {"grace 5: five before", 1, 5, {2026, 12, 8, 9, 5}, 5, true},
        {"grace 5: six before", 1, 5, {2026, 12, 8, 9, 5}, 6, false},
        {"grace 3: mode 3", 3, 3, {2026, 12, 8, 9, 5}, 3, true},
        {"grace 3: mode 3, one too many", 3, 3, {2026, 12, 8, 9, 5}, 4, false},
        {"across the hour", 2, 2, {2026, 12, 8, 10, 0}, 1, true},
        {"across midnight", 2, 3, {2026, 12, 9, 0, 1}, 3, true},
        {"across midnight, one too many", 2, 3, {2026, 12, 9, 0, 1}, 4, false},
        {"across the month", 1, 2, {2026, 12, 1, 0, 0}, 1, true},
        {"across the new year", 3, 2, {2027, 1, 1, 0, 0}, 2, true},
        {"into a leap day", 2, 1, {2028, 3, 1, 0, 0}, 1, true},
        {"grace of sixty, an hour back", 2, 60, {2026, 12, 8, 0, 30}, 60, true},
        {"no grace: next minute", 2, 0, {2026, 12, 8, 9, 5}, -1, false},
        {"grace 1: next minute, a page server ahead", 2, 1, {2026, 12, 8, 9, 5}, -1, true},
        {"grace 1: two minutes ahead", 2, 1, {2026, 12, 8, 9, 5}, -2, false},
        {"grace 5: five ahead, mode 3", 3, 5, {2026, 12, 8, 9, 5}, -5, true},
        {"ahead across midnight", 2, 2, {2026, 12, 8, 23, 59}, -2, true},
        {"ahead across the new year", 1, 1, {2026, 12, 31, 23, 59}, -1, true},
        {"ahead out of a leap day", 2, 1, {2028, 2, 29, 23, 59}, -1, true},
    };
    // Each case starts from a fresh FilterConfig, so no mode or grace carries over from the row
    // before.
    for (const GraceCase& c : cases) {
        FilterConfig config;
        config.PubKey = "s3cret";
        config.EncryptMode = c.mode;
        config.TokenGrace = c.grace;
        SetClock(c.at[0], c.at[1], c.at[2], c.at[3], c.at[4]);
        // The token's minute comes from the C library, so it is right even where the code under
        // test would have to roll the day, month or year.
        const std::tm made = Before(c.at[0], c.at[1], c.at[2], c.at[3], c.at[4], c.madeBefore);
        const std::string token =
            testing::OpenSslUpperHex(testing::TokenInputAt(c.mode, "s3cret", "198.51.100.7", made));
        const TokenCheck check = Check(config, token, "198.51.100.7");
        EXPECT_EQ(check.state == TokenState::Valid, c.accepted) << c.name;
        if (c.accepted) {
            // minutesEarlier reports which offset in the window matched: 5 for a token five
            // minutes old, -1 for one a minute ahead.
            EXPECT_EQ(check.minutesEarlier, c.madeBefore) << c.name;
        }
        // Another address's token of an accepted minute stays refused.
        if (c.mode != 1) {
            const std::string elsewhere = testing::OpenSslUpperHex(
                testing::TokenInputAt(c.mode, "s3cret", "198.51.100.8", made));
            EXPECT_FALSE(Accepts(config, elsewhere, "198.51.100.7")) << c.name;
        }
    }
}

// Without a clock in the token, grace changes nothing.
TEST_F(TokenTest, GraceLeavesModeZeroAlone) {
    // PubKey is left at its default here; the token text is a fixed text followed by the address,
    // with no clock part.
    FilterConfig config;
    config.EncryptMode = 0;
    config.TokenGrace = 10;
    SetClock(2026, 12, 8, 9, 5);
    const std::string token = testing::OpenSslUpperHex("ruftal198.51.100.7");
    // Mode 0 has no minute to search, so even with TokenGrace 10 the match is reported at offset
    // 0.
    EXPECT_EQ(Check(config, token, "198.51.100.7").minutesEarlier, 0);
    EXPECT_TRUE(Accepts(config, token, "198.51.100.7"));
    EXPECT_FALSE(Accepts(config, token, "198.51.100.8"));
}

// A refused token is told apart: none at all, expired (and how long ago),
// or one of no minute within the hour.
TEST_F(TokenTest, RefusedTokensAreMissingExpiredOrInvalid) {
    // minutesSinceValid is what MinutesSinceValid should return: how long ago the token would have
    // been valid, or 0 when that is out of reach.
    struct Case {
        const char* name;
        std::string query;
        int grace;
        TokenState state;
        int minutesSinceValid;
    };
    SetClock(2026, 12, 8, 9, 5);
    // Builds a mode 2 token for the given number of minutes before 09:05 on 2026-12-08, the moment
    // SetClock sets above.
    const auto tokenBefore = [](int minutes) {
        return testing::OpenSslUpperHex(testing::TokenInputAt(
            2, "ruftal", "198.51.100.7", Before(2026, 12, 8, 9, 5, minutes)));
    };
    // An empty value after the name is Invalid, not Missing: only a query without the name gives
    // Missing. The look-back finds a token 60 minutes old and reports 0 for one 61 minutes old; a
    // 2-minute-old token stays Invalid even under grace 1, yet still reports 2.
    const Case cases[] = {
        {"no token", "page=2", 0, TokenState::Missing, 0},
        {"empty token", "kavro=", 0, TokenState::Invalid, 0},
        {"two minutes old, no grace", "kavro=" + tokenBefore(2), 0, TokenState::Invalid, 2},
        {"two minutes old, grace 1", "kavro=" + tokenBefore(2), 1, TokenState::Invalid, 2},
        {"an hour old", "kavro=" + tokenBefore(60), 0, TokenState::Invalid, 60},
        {"older than an hour", "kavro=" + tokenBefore(61), 0, TokenState::Invalid, 0},
        {"of nothing", "kavro=0123456789abcdef0123456789abcdef", 0, TokenState::Invalid, 0},
    };
    for (const Case& c : cases) {
        FilterConfig config;
        config.EncryptMode = 2;
        config.TokenGrace = c.grace;
        // The same extracted token feeds both the check and the expiry measure, so the two answers
        // describe one token.
        const AccessToken token = ExtractAccessToken(c.query, "", config);
        const ClockReading clock(fixedClock);
        EXPECT_EQ(CheckAccessToken(token, "198.51.100.7", config, LocaleSettings{}, clock).state,
                  c.state)
            << c.name;
        // kExpiryLookBack bounds how far back MinutesSinceValid searches; in these cases the
        // search reaches 60 minutes and not 61.
        EXPECT_EQ(MinutesSinceValid(token, "198.51.100.7", config, LocaleSettings{}, clock,
                                    kExpiryLookBack),
                  c.minutesSinceValid)
            << c.name;
    }
}

// Tokens computed independently, with OpenSSL over the documented input, are
// accepted in every mode; the previous minute and other addresses are not,
// where the mode binds them.
TEST_F(TokenTest, EveryModeAgainstIndependentDigest) {
    // bindsAddress and bindsMinute say which parts of the input each mode covers, and so which of
    // the three tokens below must be refused.
    struct Case {
        const char* name;
        int mode;
        bool bindsAddress;
        bool bindsMinute;
    } cases[] = {
        {"mode 0: key and address", 0, true, false},
        {"mode 1: key and clock", 1, false, true},
        {"mode 2: key, address, clock", 2, true, true},
        {"mode 3: key, clock, address", 3, true, true},
    };
    SetClock(2026, 12, 8, 9, 5);
    for (const Case& c : cases) {
        FilterConfig config;
        config.PubKey = "s3cret";
        config.EncryptMode = c.mode;
        // Three tokens per mode: the current minute at the right address, the minute before, and
        // the current minute at another address.
        const auto now = testing::OpenSslUpperHex(
            testing::TokenInputAt(c.mode, "s3cret", "198.51.100.7", TmOf(2026, 12, 8, 9, 5)));
        const auto before = testing::OpenSslUpperHex(
            testing::TokenInputAt(c.mode, "s3cret", "198.51.100.7", TmOf(2026, 12, 8, 9, 4)));
        const auto elsewhere = testing::OpenSslUpperHex(
            testing::TokenInputAt(c.mode, "s3cret", "198.51.100.8", TmOf(2026, 12, 8, 9, 5)));
        EXPECT_TRUE(Accepts(config, now, "198.51.100.7")) << c.name;
        // Lower-case hex passes as well, since extraction upper-cases the token before it is
        // compared.
        EXPECT_TRUE(Accepts(config, testing::Lowered(now), "198.51.100.7")) << c.name;
        // TokenGrace is left at its default, so the previous minute passes only where the mode
        // leaves the minute out.
        EXPECT_EQ(Accepts(config, before, "198.51.100.7"), !c.bindsMinute) << c.name;
        EXPECT_EQ(Accepts(config, elsewhere, "198.51.100.7"), !c.bindsAddress) << c.name;
    }
}

// A decision reads the local clock once: a request as the minute, hour
// or day turns takes its date, hour and minute from one instant, so the
// token of that instant passes. The clock below moves on a millisecond
// each time it is read, as a busy machine's would between reads.
int clockReads = 0;
// The instant before the first read; SteppingClock adds the milliseconds to it.
std::tm clockStart{};

// The first read is at .998, the second at .999, and the third at 1000 ms, which carries one
// second: starting from 09:59:59 the third read normalises to 10:00:00.000. A decision that read
// the clock more than once could mix minutes from before and after the turn.
LocalInstant SteppingClock() {
    std::tm t = clockStart;
    const int millisecond = 998 + clockReads++;
    t.tm_sec += millisecond / 1000;
    const time_t at = timegm(&t);
    gmtime_r(&at, &t);
    return {{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday},
            {t.tm_hour, t.tm_min, t.tm_sec, millisecond % 1000}};
}

TEST_F(TokenTest, ADecisionReadsOneInstant) {
    struct Case {
        const char* name;
        std::tm at;  // the second before the turn; the first read is at .998
    } cases[] = {
        {"the minute turns", TmOf(2026, 12, 13, 9, 59)},
        {"the hour turns", TmOf(2026, 12, 13, 10, 59)},
        {"the day turns", TmOf(2026, 12, 13, 23, 59)},
        {"the year turns", TmOf(2026, 12, 31, 23, 59)},
    };
    // The loop takes each case by reference because it sets tm_sec to 59, which TmOf leaves at 0.
    for (Case& c : cases) {
        c.at.tm_sec = 59;
        clockStart = c.at;
        clockReads = 0;
        // ReadTokenClock takes the clock as a function, so the count of calls shows whether the
        // date, hour and minute came from one read.
        const TokenClock clock = ReadTokenClock(SteppingClock);
        EXPECT_EQ(clockReads, 1) << c.name;
        FilterConfig config;
        config.PubKey = "s3cret";
        config.EncryptMode = 2;
        // The token is made for the minute before the turn, the only minute a single read at .998
        // can give.
        const std::string token = testing::OpenSslUpperHex(
            testing::TokenInputAt(2, "s3cret", "198.51.100.7", c.at));
        const AccessToken extracted = ExtractAccessToken("kavro=" + token, "", config);
        EXPECT_EQ(CheckAccessToken(extracted, "198.51.100.7", config, LocaleSettings{},
                                   ClockReading(clock))
                      .state,
                  TokenState::Valid)
            << c.name;
    }
}

// Settings live for many decisions and remember the clock texts of the
// last minute read: each step below checks with the same settings, in
// order, a token made by the independent digest.
TEST_F(TokenTest, SettingsRememberNoMinuteButTheOneRead) {
    // Each step checks at `at` a token made for `made`, with its own grace; steps run in order
    // against the same locale and config.
    struct Step {
        const char* name;
        int at[5];      // the check
        int made[5];    // the token's minute
        int grace;
        bool accepted;
    } steps[] = {
        {"first minute", {2026, 12, 8, 9, 5}, {2026, 12, 8, 9, 5}, 0, true},
        {"next minute, last minute's token", {2026, 12, 8, 9, 6}, {2026, 12, 8, 9, 5}, 0, false},
        {"next minute, its token", {2026, 12, 8, 9, 6}, {2026, 12, 8, 9, 6}, 0, true},
        {"grace looks at the minute before", {2026, 12, 8, 9, 7}, {2026, 12, 8, 9, 6}, 1, true},
        {"the current minute after a look back", {2026, 12, 8, 9, 7}, {2026, 12, 8, 9, 7}, 0, true},
        {"the same minute a day later", {2026, 12, 9, 9, 7}, {2026, 12, 8, 9, 7}, 0, false},
        {"a day later, its token", {2026, 12, 9, 9, 7}, {2026, 12, 9, 9, 7}, 0, true},
    };
    // Both patterns are run: a short one, and one longer than the short-date cache holds, which is
    // rendered every time.
    for (const char* pattern : {"m/d/yy", "dddd dddd dddd dddd dddd dddd dddd dddd dddd dddd"}) {
        LocaleSettings locale;
        locale.ShortPattern = pattern;
        FilterConfig config;
        config.PubKey = "s3cret";
        config.EncryptMode = 2;
        // The config and locale persist across steps, so any text remembered from an earlier
        // minute or day would show up as a wrong verdict.
        for (const Step& s : steps) {
            SetClock(s.at[0], s.at[1], s.at[2], s.at[3], s.at[4]);
            config.TokenGrace = s.grace;
            // Rebuilds the mode 2 input by hand, in the order key, address, date, hour and minute,
            // with the hour and minute unpadded, e.g. "9" and "5".
            const std::string token = testing::OpenSslUpperHex(
                "s3cret198.51.100.7" +
                RenderDatePattern(pattern, {s.made[0], s.made[1], s.made[2]}, locale) +
                std::to_string(s.made[3]) + std::to_string(s.made[4]));
            const AccessToken extracted = ExtractAccessToken("kavro=" + token, "", config);
            EXPECT_EQ(CheckAccessToken(extracted, "198.51.100.7", config, locale,
                                       ClockReading(fixedClock))
                              .state == TokenState::Valid,
                      s.accepted)
                << s.name << ", " << pattern;
        }
    }
}

// Mode 3 puts the clock before the address: key, short date, hour, minute, address, with the
// default short pattern giving "12/8/26" and no zero padding.
TEST_F(TokenTest, InputPiecesInOrder) {
    SetClock(2026, 12, 8, 9, 5);
    FilterConfig config;
    config.PubKey = "key";
    config.EncryptMode = 3;
    const TokenInput input = BuildTokenInput("10.0.0.1", fixedClock.date, fixedClock.hourClock,
                                             fixedClock.minuteClock, config, LocaleSettings{});
    EXPECT_EQ(ExpectedTokenText(input), testing::OpenSslUpperHex("key"
                                                                         "12/8/26"
                                                                         "9"
                                                                         "5"
                                                                         "10.0.0.1"));
}

// Hour 1 minute 15 and hour 11 minute 5 both write "115".
TEST_F(TokenTest, MinutesThatShareATextShareAToken) {
    // Mode 1 covers only the key and the clock, so the address ("" when made, "x" when checked)
    // has no part in the verdict.
    FilterConfig config;
    config.EncryptMode = 1;
    SetClock(2026, 12, 8, 1, 15);
    const std::string token =
        testing::OpenSslUpperHex(testing::TokenInputAt(1, "ruftal", "", TmOf(2026, 12, 8, 1, 15)));
    EXPECT_TRUE(Accepts(config, token, "x"));
    SetClock(2026, 12, 8, 11, 5);
    EXPECT_TRUE(Accepts(config, token, "x"));
}

TEST_F(TokenTest, ModesOutsideZeroToThreeAcceptNothing) {
    // Covers a value just past the range, a negative one and the largest int; a token of any valid
    // mode, or an empty one, is refused under each.
    for (int mode : {4, -1, 0x7fffffff}) {
        FilterConfig config;
        config.EncryptMode = mode;
        for (int candidate = 0; candidate <= 3; ++candidate) {
            const std::string token = testing::OpenSslUpperHex(
                testing::TokenInputAt(candidate, "ruftal", "1.2.3.4", TmOf(2026, 12, 8, 9, 5)));
            // Set inside the loop so each candidate's token matches the current minute, so only
            // the mode can cause a refusal.
            SetClock(2026, 12, 8, 9, 5);
            EXPECT_FALSE(Accepts(config, token, "1.2.3.4")) << mode << "/" << candidate;
        }
        EXPECT_FALSE(Accepts(config, "", "1.2.3.4")) << mode;
    }
}

// Extraction upper-cases the token and keeps at most 32 bytes. The name is matched without regard
// to case, even at the end of a longer name. With PassMode false only the cookie is read; with it
// true only the query is read.
TEST(TokenExtractTest, WhereTheTokenIsTaken) {
    const std::string digits = "0123456789abcdef0123456789ABCDEF";
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    struct Case {
        const char* name;
        bool passMode;
        std::string query;
        std::string cookie;
        std::string expected;
    } cases[] = {
        {"between other parameters", true, "a=1&kavro=" + digits + "&b=2", "", upper},
        {"name in mixed case", true, "KaVrO=" + digits, "", upper},
        {"name at end of a longer name", true, "xkavro=" + digits, "", upper},
        {"first occurrence wins", true, "kavro=" + digits + "&kavro=zz", "", upper},
        {"near names are passed over", true, "kavr0=1&kavro:2&Kavro-3&kavro=" + digits, "",
         upper},
        {"bytes that differ from letters by 0x20 alone", true, "\x0b\x01\x16\x12\x0f=" + digits,
         "", "=" + upper.substr(0, 31)},
        {"the name at the very end", true, "x=1&kavro=", "", ""},
        {"short token", true, "kavro=abc", "", "ABC"},
        {"name absent: from the sixth byte", true, "abcdefghij", "", "FGHIJ"},
        {"empty source", true, "", "kavro=" + digits, ""},
        {"cookie mode", false, "kavro=ffff", "sid=1; kavro=" + digits, upper},
        {"cookie mode ignores query", false, "kavro=" + digits, "", ""},
        {"bytes after 32 ignored", true, "kavro=" + digits + "EXTRA", "", upper},
    };
    // Only PassMode is set, so every other setting is at its default.
    for (const Case& c : cases) {
        FilterConfig config;
        config.PassMode = c.passMode;
        EXPECT_EQ(ExtractAccessToken(c.query, c.cookie, config).Text(), c.expected) << c.name;
    }
}

// As a const char*, "AB\0" ends at its zero byte and equals "AB"; "abc" and "ABC" differ, so the
// comparison is case-sensitive.
TEST(TokenCompareTest, ConstantTimeEqualsAgreesWithEquality) {
    const char* texts[] = {"", "A", "AB", "AC", "BA", "ABC", "AB\0", "abc"};
    for (const char* a : texts) {
        for (const char* b : texts) {
            EXPECT_EQ(ConstantTimeEquals(a, b), std::string_view(a) == std::string_view(b))
                << "'" << a << "' vs '" << b << "'";
        }
    }
}

// The short date text is remembered for the day; threads that ask for
// different days at once must each get the text of their own day, never a
// half-written or another day's text.
TEST(ShortDateConcurrencyTest, EveryThreadGetsItsOwnDaysText) {
    // The expected texts are rendered up front with RenderDatePattern, which does not go through
    // the cache.
    LocaleSettings locale;
    locale.ShortPattern = "dddd, d mmmm yyyy";  // long enough to span words
    const CalendarDate days[] = {{2026, 12, 10}, {2026, 12, 11}, {2027, 1, 1}, {2028, 2, 29}};
    std::vector<std::string> wanted;
    for (const CalendarDate& day : days)
        wanted.push_back(RenderDatePattern(locale.ShortPattern, day, locale));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Eight threads ask 20000 times each; thread t starts at day t modulo 4, so at any moment
    // threads are asking for different days.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                // For thread 1 at i 2, which is 3, the leap day.
                const size_t which = size_t(t + i) % std::size(days);
                if (ShortDateText(days[which], locale) != wanted[which]) ++wrong;
            }
        });
    }
    // Every thread is joined before the count is read, so all increments to wrong are seen.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
}

// The cache must follow the pattern of the settings it is given: a copy with another pattern, and
// an assignment back, each render with their own pattern.
TEST(ShortDateCacheTest, ACopyRendersWithItsOwnPattern) {
    LocaleSettings american;
    EXPECT_EQ(ShortDateText({2026, 12, 10}, american), "12/10/26");
    LocaleSettings iso = american;
    iso.ShortPattern = "yyyy-mm-dd";
    EXPECT_EQ(ShortDateText({2026, 12, 10}, iso), "2026-12-10");
    american = iso;
    EXPECT_EQ(ShortDateText({2026, 12, 10}, american), "2026-12-10");
    // Longer than the cache holds: rendered every time, never cut short.
    LocaleSettings wordy;
    wordy.ShortPattern = "dddd dddd dddd dddd dddd dddd dddd dddd dddd dddd";
    const std::string text = ShortDateText({2026, 12, 9}, wordy);
    // Ten nine-character pieces and nine spaces, 99 bytes in all.
    EXPECT_EQ(text.size(), 10 * 9 + 9);
    // A second call renders again and must give the same full text.
    EXPECT_EQ(ShortDateText({2026, 12, 9}, wordy), text);
}

}  // namespace
}  // namespace qelmor
